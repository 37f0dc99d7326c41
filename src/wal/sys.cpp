/*
 * Turns a failed system call into an "op path: text" error, and closes FdCloser's descriptor, when
 * non-negative, at scope end.
 */
#include "wal/sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace yx::wal {

Error sysError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + errnoText(err));
}

FdCloser::~FdCloser() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace yx::wal
