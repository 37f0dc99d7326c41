// Binary-to-text encodings: base64 (standard with padding; URL-safe without) and lower-case hex.
//
// THREAD-SAFETY: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yx {

std::string base64Encode(std::string_view data);
std::string base64URLEncode(std::string_view data);  // URL-safe alphabet, no "="
// Nothing when the text is not valid in that alphabet (or, for the standard form, badly padded).
std::optional<std::string> base64Decode(std::string_view text);
std::optional<std::string> base64URLDecode(std::string_view text);

std::string hexEncode(std::string_view data);
std::optional<std::string> hexDecode(std::string_view text);

}  // namespace yx
