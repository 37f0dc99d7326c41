/*
 * Thin wrappers that turn system calls into the program's Status errors. mkdirAll stats the path,
 * recurses into the parent, then makes its own directory, so directories are created from the root
 * down.
 */
#include "core/sys.h"

#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace yx {

std::string errnoText(int err) {
  const char* desc = ::strerrordesc_np(err);  // unlike strerror, safe from any thread
  std::string text = desc ? desc : "errno " + std::to_string(err);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void raiseOpenFileLimit() {
  rlimit lim{};
  // Nothing to do when the soft limit already equals the hard one; otherwise a soft 1024 is raised
  // to the hard value.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail("mkdir " + dir + ": " + errnoText(ENOTDIR));
  }
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    parent.resize(slash);
    if (auto ok = mkdirAll(parent, mode); !ok) return ok;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // EEXIST from a concurrent creator counts as success only when the path is now a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail("mkdir " + dir + ": " + errnoText(err));
  }
  return {};
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoText(errno));
    if (n == 0) return fail(errnoText(EIO));  // a descriptor that takes nothing never will
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace yx
