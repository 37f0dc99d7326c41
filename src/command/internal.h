// Helpers shared by the command executor's source files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yx::command {

// Fails with ErrActionOutputTooLarge when size is greater than limit.
Status checkBudget(std::string_view verb, size_t size, int64_t limit);

// head + literal as a JSON string literal + tail.
std::string scriptCall(std::string_view head, std::string_view literal, std::string_view tail);

}  // namespace yx::command
