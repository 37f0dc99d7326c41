// Errors from system calls, with the system's text for errno in lower case ("no such file or
// directory"); ESRCH is ErrNoSuchProcess itself so that callers can recognise it.
//
// THREAD-SAFETY: pure functions.
#pragma once

#include "core/error.h"

namespace yx::browser {

Error errnoError(int err);

}  // namespace yx::browser
