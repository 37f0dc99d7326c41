// UTF-8 decoding helpers.
//
// THREAD-SAFETY: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace yx {

// The first character of s and its length in bytes; length 0 when s starts with an invalid or
// incomplete sequence (or is empty). Surrogates and overlong forms are invalid.
inline std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) {
    if (!cont(1)) return {0, 0};
    return {char32_t(c & 0x1f) << 6 | (b(1) & 0x3f), 2};
  }
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return {0, 0};
    char32_t r = char32_t(c & 0x0f) << 12 | char32_t(b(1) & 0x3f) << 6 | (b(2) & 0x3f);
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return {0, 0};
    return {r, 3};
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0, 0};
    char32_t r = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3f) << 12 |
                 char32_t(b(2) & 0x3f) << 6 | (b(3) & 0x3f);
    if (r < 0x10000 || r > 0x10ffff) return {0, 0};
    return {r, 4};
  }
  return {0, 0};
}

// True when every byte of s belongs to a valid UTF-8 sequence.
inline bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = decodeRune(s.substr(i)).second;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// s with every invalid byte replaced by U+FFFD.
inline std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decodeRune(s.substr(i)).second;
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace yx
