// File-system helpers of the log (internal to the module).
//
// THREAD-SAFETY: pure functions over their arguments.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sys.h"

namespace yx::wal {

// "<op> <path>: <system error text>", the text in lower case as the program's messages are.
Error sysError(std::string_view op, std::string_view path, int err);

// Closes fd when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser();
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace yx::wal
