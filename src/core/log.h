// Diagnostics: one line per message on standard error, "yx-mcp: " plus the text. No levels and no
// log file; standard output is never used.
//
// THREAD-SAFETY: each line is written with a single write call, so lines from several threads
// never interleave.
#pragma once

#include <string_view>

namespace yx {

void logf(std::string_view text);

}  // namespace yx
