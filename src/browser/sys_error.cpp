/*
 * Turns an errno value into an Error, mapping ESRCH to the shared ErrNoSuchProcess sentinel.
 */
#include "browser/sys_error.h"

#include <string.h>

#include <cctype>
#include <string>

#include "browser/browser.h"
#include "core/sys.h"

namespace yx::browser {

Error errnoError(int err) {
  if (err == ESRCH) return ErrNoSuchProcess;
  return Error(errnoText(err));
}

}  // namespace yx::browser
