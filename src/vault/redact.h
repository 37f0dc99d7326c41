// What Store::Redact is built from: every spelling an armed value can take in what the server
// returns or records, and a matcher that finds a set of spellings in a text in one pass. Internal
// to the vault.
//
// THREAD-SAFETY: spellingsOf is a pure function; a Matcher is immutable once built and may be
// used by any number of threads at once.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace yx::vault::detail {

// The distinct spellings of value, the value itself first:
//   - the value, and the value with invalid UTF-8 replaced by U+FFFD (what the page received);
//   - the inside of the quote() quoting of error texts and outlines;
//   - percent-encoded as form bodies and URLs carry it: the x-www-form-urlencoded, the
//     encodeURIComponent, the RFC 3986 unreserved and the URL query sets of characters left
//     unescaped, space as "+" or "%20", hex digits in either case;
//   - each of those inside a JSON string: the wire encoder's form, and minimal escaping with
//     non-ASCII characters kept or written as \u escapes (the browser's form; surrogate pairs
//     beyond the BMP), with and without "<" ">" "&" escaped, hex digits in either case;
//   - the base64 text that a request body holding the value (as typed, form-encoded or in JSON)
//     shows at each of the three byte alignments, as far as it depends on the value alone, in
//     the standard and the URL alphabet: network events carry request bodies in base64.
std::vector<std::string> spellingsOf(std::string_view value);

// Base64 spellings shorter than this are not armed: so short a text turns up by chance in any
// large base64 blob (screencast frames), and replacing it there would only corrupt the blob.
inline constexpr size_t kMinBase64Spelling = 6;

// Finds the occurrences of a fixed set of byte strings in one pass. Each position of the text is
// looked up in a bit table of the patterns' first four bytes (hashed; first two bytes for
// patterns of two or three bytes, the byte itself for one-byte patterns); only the rare
// positions that pass are compared with the patterns, longest first.
class Matcher {
 public:
  Matcher() = default;
  explicit Matcher(std::vector<std::string> patterns);

  // text with every occurrence of a pattern replaced by placeholder. Occurrences that overlap
  // (a password that contains the user name, two spellings sharing bytes) become one
  // placeholder; occurrences that only touch stay two.
  std::string replace(std::string_view text, std::string_view placeholder) const;

 private:
  static constexpr int kQuadBits = 18;

  // Length of the longest pattern that occurs at text[i], 0 for none.
  size_t longestAt(std::string_view text, size_t i) const;
  static uint32_t quadSlot(uint32_t quad) { return (quad * 0x9E3779B1u) >> (32 - kQuadBits); }

  std::vector<std::string> patterns_;
  // Patterns of four bytes or more, ordered by their first four bytes and longest first within
  // equal ones; quadKeys_[i] holds the first four bytes of patterns_[quadOrder_[i]].
  std::bitset<size_t{1} << kQuadBits> quads_;
  std::vector<uint32_t> quadKeys_;
  std::vector<uint32_t> quadOrder_;
  // Patterns of two or three bytes, the same way by their first two bytes.
  std::bitset<65536> pairs_;
  std::vector<uint16_t> pairKeys_;
  std::vector<uint32_t> pairOrder_;
  std::bitset<256> singles_;  // one-byte patterns
};

}  // namespace yx::vault::detail
