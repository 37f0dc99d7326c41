#include "browser/sys_error.h"

#include <string.h>

#include <cctype>
#include <string>

#include "browser/browser.h"

namespace yx::browser {

Error errnoError(int err) {
  if (err == ESRCH) return ErrNoSuchProcess;
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc ? desc : "errno " + std::to_string(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text));
}

}  // namespace yx::browser
