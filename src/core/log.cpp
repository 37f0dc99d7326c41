#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace yx {

void logf(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 9);
  line.append("yx-mcp: ").append(text).push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing standard error
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace yx
