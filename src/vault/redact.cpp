/*
 * Builds, for one secret value, the texts it can appear as once quoted, JSON-escaped,
 * percent-encoded or base64-encoded, and a Matcher that replaces any of a set of such texts in one
 * scan. spellingsOf chains the helpers below: raw and UTF-8-repaired forms are quoted and
 * percent-encoded, each result is JSON-escaped several ways, base64 runs of four body forms are
 * added, and empty or repeated texts are dropped. The Matcher constructor files each pattern under
 * its first four, two or one bytes; longestAt looks up one position and replace merges overlapping
 * hits into one placeholder.
 */
#include "vault/redact.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "core/format.h"
#include "core/json.h"
#include "core/utf8.h"

namespace yx::vault::detail {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// How a JSON spelling writes characters beyond ASCII.
enum class NonASCII { kKept, kLowerEscape, kUpperEscape };

// Always writes exactly four hex digits, high nibble first, so unit must fit in 16 bits; code
// points above that are split into surrogates before this is called.
void appendUnit(std::string& out, uint32_t unit, const char* hex) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 15]);
}

// The body of a JSON string literal for s with the short escapes JSON has, other controls as
// \u00XX, and optionally the HTML-sensitive characters and everything beyond ASCII escaped.
std::string jsonBody(std::string_view s, bool htmlSafe, NonASCII nonASCII) {
  // kKept still uses lower-case hex for control characters and, with htmlSafe, for the escaped < >
  // &.
  const char* hex = nonASCII == NonASCII::kUpperEscape ? kUpperHex : kLowerHex;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
            appendUnit(out, c, hex);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [rune, len] = decodeRune(s.substr(i));
    if (len == 0) {  // callers pass valid UTF-8; this only keeps the loop going
      rune = 0xfffd;
      len = 1;
    }
    if (nonASCII == NonASCII::kKept) {
      out.append(s.substr(i, len));
    } else if (rune < 0x10000) {
      appendUnit(out, rune, hex);
    } else {
      appendUnit(out, 0xd800 + ((rune - 0x10000) >> 10), hex);
      appendUnit(out, 0xdc00 + ((rune - 0x10000) & 0x3ff), hex);
    }
    i += len;
  }
  return out;
}

using ByteSet = std::array<bool, 256>;

constexpr ByteSet keepSet(std::string_view extra) {
  ByteSet keep{};
  for (int c = '0'; c <= '9'; ++c) keep[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) keep[c] = keep[c + 'a' - 'A'] = true;
  for (char c : extra) keep[static_cast<unsigned char>(c)] = true;
  return keep;
}

// The bytes each percent-encoding leaves as they are.
constexpr ByteSet kFormSet = keepSet("*-._");            // application/x-www-form-urlencoded
constexpr ByteSet kComponentSet = keepSet("-_.!~*'()");  // encodeURIComponent
constexpr ByteSet kUnreservedSet = keepSet("-._~");      // RFC 3986 unreserved
// Keeps every printable byte from '!' to '~' except the five listed; space never reaches this set
// because percent decides it first.
constexpr ByteSet kQuerySet = [] {                       // what the URL parser leaves in a query
  ByteSet keep{};
  for (int c = 0x21; c < 0x7f; ++c) keep[c] = true;
  for (char c : std::string_view("\"#<>'")) keep[static_cast<unsigned char>(c)] = false;
  return keep;
}();

// Space is handled before the set, so it becomes '+' or %20 under every set; any other unkept
// byte, including each byte of a multi-byte character, becomes %XX. Example: "a b/" with kFormSet,
// plus and upper hex gives "a+b%2F".
std::string percent(std::string_view s, const ByteSet& keep, bool plusForSpace, const char* hex) {
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += plusForSpace ? "+" : "%20";
    } else if (keep[c]) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Drops the first and last character of quote's result, leaving the inner escaped text.
std::string unquoted(std::string_view s) {
  std::string q = quote(s);
  return q.substr(1, q.size() - 2);
}

// For each byte alignment of s inside a longer base64-encoded body, the run of base64 characters
// that only bits of s make up.
void appendBase64(std::vector<std::string>& out, std::string_view s) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The lead zero bytes and two trailing zero bytes keep every window below in range. first rounds
  // 8*lead/6 up and last rounds the end bit of s down, so only characters whose six bits all come
  // from s are kept. Six bytes at lead 1: first 2, last 9, seven characters.
  for (size_t lead = 0; lead < 3; ++lead) {
    std::string buf(lead, '\0');
    buf.append(s).append(2, '\0');
    size_t first = (8 * lead + 5) / 6;
    size_t last = 8 * (lead + s.size()) / 6;
    if (last < first + kMinBase64Spelling) continue;
    for (const char* alphabet : {kStd, kURL}) {
      std::string text;
      for (size_t i = first; i < last; ++i) {
        size_t bit = 6 * i;
        // Character i covers bits 6i to 6i+5; shifting the 16-bit window of their two bytes by 10
        // minus the bit offset brings those six bits to the bottom.
        unsigned window = static_cast<unsigned char>(buf[bit / 8]) << 8 |
                          static_cast<unsigned char>(buf[bit / 8 + 1]);
        text.push_back(alphabet[(window >> (10 - bit % 8)) & 63]);
      }
      out.push_back(std::move(text));
    }
  }
}

// Host byte order; only compared with other load32 results, so only consistency matters.
uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t load16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) << 8 |
                               static_cast<unsigned char>(p[1]));
}

}  // namespace

// Yields 37 carried texts (value, repaired value, both quote insides, the JSON.stringify body and
// 2 bases times 4 sets times 2 space forms times 2 hex cases), 8 JSON forms of each, then up to 24
// base64 runs, before duplicates go.
std::vector<std::string> spellingsOf(std::string_view value) {
  const std::string valid = toValidUTF8(value);

  // The texts the value is carried as, before any JSON escaping.
  // JSON.stringify's form is among them: a page that logs or stores it as text has it escaped
  // once more in the event that carries that text.
  std::vector<std::string> carried = {std::string(value), valid, unquoted(value), unquoted(valid),
                                      jsonBody(valid, false, NonASCII::kKept)};
  for (std::string_view base : {std::string_view(value), std::string_view(valid)}) {
    for (const ByteSet* set : {&kFormSet, &kComponentSet, &kUnreservedSet, &kQuerySet}) {
      for (bool plus : {true, false}) {
        for (const char* hex : {kUpperHex, kLowerHex}) {
          carried.push_back(percent(base, *set, plus, hex));
        }
      }
    }
  }

  std::vector<std::string> candidates;
  for (const std::string& c : carried) {
    candidates.push_back(c);
    std::string wire = quoteJSON(c);
    candidates.push_back(wire.substr(1, wire.size() - 2));
    const std::string cv = toValidUTF8(c);
    for (bool htmlSafe : {false, true}) {
      for (NonASCII n : {NonASCII::kKept, NonASCII::kLowerEscape, NonASCII::kUpperEscape}) {
        candidates.push_back(jsonBody(cv, htmlSafe, n));
      }
    }
  }
  for (const std::string& body :
       {valid, percent(valid, kFormSet, true, kUpperHex),
        percent(valid, kComponentSet, false, kUpperHex), jsonBody(valid, false, NonASCII::kKept)}) {
    appendBase64(candidates, body);
  }

  // The first copy of each spelling wins, so a non-empty value stays first and order is stable.
  std::vector<std::string> out;
  for (std::string& c : candidates) {
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end())
      out.push_back(std::move(c));
  }
  return out;
}

Matcher::Matcher(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
  std::vector<uint32_t> quads, pairs;
  for (uint32_t i = 0; i < patterns_.size(); ++i) {
    const std::string& p = patterns_[i];
    if (p.size() >= 4) {
      quads.push_back(i);
    } else if (p.size() >= 2) {
      pairs.push_back(i);
    } else if (p.size() == 1) {
      singles_[static_cast<unsigned char>(p[0])] = true;
    }
  }
  // Ties on the key go to the longer pattern, so the first full match under a key is the longest.
  auto longerFirst = [&](auto key) {
    return [this, key](uint32_t a, uint32_t b) {
      auto ka = key(patterns_[a].data()), kb = key(patterns_[b].data());
      return ka != kb ? ka < kb : patterns_[a].size() > patterns_[b].size();
    };
  };
  std::sort(quads.begin(), quads.end(), longerFirst(load32));
  std::sort(pairs.begin(), pairs.end(), longerFirst(load16));
  // Keys are pushed in sorted order, keeping quadKeys_ ready for lower_bound and parallel to
  // quadOrder_; the hashed bit only filters, and keys sharing a slot are told apart by the key
  // search.
  for (uint32_t i : quads) {
    uint32_t key = load32(patterns_[i].data());
    quads_[quadSlot(key)] = true;
    quadKeys_.push_back(key);
  }
  for (uint32_t i : pairs) {
    uint16_t key = load16(patterns_[i].data());
    pairs_[key] = true;
    pairKeys_.push_back(key);
  }
  quadOrder_ = std::move(quads);
  pairOrder_ = std::move(pairs);
}

// Requires i < text.size(), since the single-byte check reads text[i]. Longer tables are tried
// first, so the first length returned is the longest match.
size_t Matcher::longestAt(std::string_view text, size_t i) const {
  const char* at = text.data() + i;
  const size_t left = text.size() - i;
  auto firstFit = [&](const auto& keys, const std::vector<uint32_t>& order, auto key) -> size_t {
    auto it = std::lower_bound(keys.begin(), keys.end(), key);
    for (; it != keys.end() && *it == key; ++it) {
      const std::string& p = patterns_[order[static_cast<size_t>(it - keys.begin())]];
      if (p.size() <= left && std::memcmp(at, p.data(), p.size()) == 0) return p.size();
    }
    return 0;
  };
  if (left >= 4 && !quadKeys_.empty()) {
    uint32_t key = load32(at);
    // A set bit can be a hash collision; then firstFit finds no equal key, returns 0, and the
    // shorter tables are tried.
    if (quads_[quadSlot(key)]) {
      if (size_t n = firstFit(quadKeys_, quadOrder_, key)) return n;
    }
  }
  if (left >= 2 && !pairKeys_.empty()) {
    uint16_t key = load16(at);
    if (pairs_[key]) {
      if (size_t n = firstFit(pairKeys_, pairOrder_, key)) return n;
    }
  }
  return singles_[static_cast<unsigned char>(*at)] ? 1 : 0;
}

std::string Matcher::replace(std::string_view text, std::string_view placeholder) const {
  if (patterns_.empty()) return std::string(text);
  std::string out;
  bool replaced = false;
  size_t copied = 0;  // text before this is in out
  size_t begin = 0, end = 0;
  bool open = false;  // [begin, end) is an occurrence, possibly still growing
  // Copies the text since the last occurrence, then the placeholder, and skips [begin, end); the
  // first call reserves the text's length.
  auto close = [&] {
    if (!replaced) out.reserve(text.size());
    replaced = true;
    out.append(text.substr(copied, begin - copied)).append(placeholder);
    copied = end;
    open = false;
  };
  // Usually every pattern has four bytes or more: then a position whose first four bytes are not
  // in the table is passed over at the cost of one lookup.
  const bool longOnly = singles_.none() && pairKeys_.empty();
  for (size_t i = 0; i < text.size(); ++i) {
    // Closing before looking at i keeps touching hits apart: [0,4) and a hit at 4 give two
    // placeholders, while [0,5) and [3,7) merge into [0,7).
    if (open && i >= end) close();
    if (longOnly) {
      // No long pattern can start in the last three bytes; an open occurrence is closed after the
      // loop.
      if (text.size() - i < 4) break;
      if (!quads_[quadSlot(load32(text.data() + i))]) continue;
    }
    size_t n = longestAt(text, i);
    if (n == 0) continue;
    if (open) {
      // A shorter hit inside the occurrence never shrinks it.
      end = std::max(end, i + n);
    } else {
      begin = i;
      end = i + n;
      open = true;
    }
  }
  if (open) close();
  if (!replaced) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace yx::vault::detail
