// Small system-call helpers shared by every module.
//
// THREAD-SAFETY: pure functions over their arguments (writeAll: one writer per descriptor at a
// time, as the descriptor demands).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace yx {

// The system's text for err with its first letter in lower case, as the program's messages are
// ("no such file or directory"); "errno N" for a number the system does not know.
std::string errnoText(int err);

// Raises this process's soft limit on open descriptors to its hard limit (the soft default, often
// 1024, is too low for hundreds of connections each holding a socket). Best effort.
void raiseOpenFileLimit();

// Creates dir and any missing parents with `mode`; an existing directory is fine. The error is
// "mkdir <the directory that could not be made>: <errnoText>".
Status mkdirAll(const std::string& dir, mode_t mode);

// Writes all of data to fd, resuming after interruptions and partial writes. The error is the
// system's text of the failing write (errnoText).
Status writeAll(int fd, std::string_view data);

}  // namespace yx
