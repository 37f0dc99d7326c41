// Helpers shared by the command executor's source files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yx::command {

// Fails with ErrActionOutputTooLarge when size is greater than limit.
Status checkBudget(std::string_view verb, size_t size, int64_t limit);

// Runs fn(0) .. fn(n-1), each once, on up to `width` threads (the caller's among them), so that
// that many CDP calls are in flight together. Returns when all have run.
void fanOut(size_t n, size_t width, const std::function<void(size_t)>& fn);

// head + literal as a JSON string literal + tail.
std::string scriptCall(std::string_view head, std::string_view literal, std::string_view tail);

}  // namespace yx::command
