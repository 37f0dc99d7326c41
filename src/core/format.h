// Text forms shared by every module: quoted strings, durations, times, numbers and
// comma-separated settings, written the way the program's messages and records expect them.
//
// THREAD-SAFETY: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace yx {

// Double-quoted with backslash escapes: \" \\ \n \t ..., \xNN for invalid UTF-8 bytes and ASCII
// control characters, \uNNNN / \UNNNNNNNN for other unprintable characters.
std::string quote(std::string_view s);

// "0s", "250ms", "1.5s", "30s", "1m30s", "2h0m0s", "1.5µs", "-3s".
std::string formatDuration(std::chrono::nanoseconds d);

// RFC 3339 with up to nine fractional digits, trailing zeros of the fraction dropped (no fraction
// when it is zero). utc: zone "Z"; otherwise the offset of the local time zone ("Z" when zero).
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc);

// Shortest decimal form that reads back as the same double: 2, 1.5, 2.625, 1e+06, 1e-05.
std::string formatG(double v);

// The pieces of s between separators, each trimmed of white space, empty pieces dropped.
std::vector<std::string> splitNonEmpty(std::string_view s, char sep);

// Leading and trailing ASCII white space removed.
std::string_view trimSpace(std::string_view s);

}  // namespace yx
