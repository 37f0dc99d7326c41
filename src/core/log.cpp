#include "core/log.h"

#include <unistd.h>

#include <string>

#include "core/sys.h"

namespace yx {

void logf(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 9);
  line.append("yx-mcp: ").append(text).push_back('\n');
  (void)writeAll(STDERR_FILENO, line);  // nowhere to report a failing standard error
}

}  // namespace yx
