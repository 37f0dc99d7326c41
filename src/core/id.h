// Random identifiers from the operating system's secure random source.
//
// THREAD-SAFETY: thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace yx {

// Fills `n` bytes from the secure random source.
Result<std::string> secureRandomBytes(size_t n);

// prefix + "_" + 24 lower-case hex digits (96 random bits), e.g. "run_5f0c...".
Result<std::string> newID(std::string_view prefix);

}  // namespace yx
