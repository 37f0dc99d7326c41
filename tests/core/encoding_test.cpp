/*
 * Checks the base64 codecs, in standard and URL-safe form, the hex codec, and the prefixed random
 * identifiers from newID. Standard base64 pads with '=' and uses '+' and '/', while the URL form
 * drops padding and uses '-' and '_'. Each decoder returns std::nullopt for text outside its own
 * alphabet or padding rules.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include "core/id.h"

namespace yx {
namespace {

TEST(EncodingTest, Base64KnownVectors) {
  // RFC 4648 section 10, plus bytes that differ between the two alphabets.
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.std);
    EXPECT_EQ(base64URLEncode(c.in), c.url);
    EXPECT_EQ(base64Decode(c.std), c.in);
    EXPECT_EQ(base64URLDecode(c.url), c.in);
  }
}

TEST(EncodingTest, Base64RejectsMalformedText) {
  // Standard decoding requires full padding, so "Zg" and "Zg=" both fail, and URL-alphabet
  // characters are refused.
  for (std::string bad : {"Zg=", "Zg", "Z===", "Zm9v!", "-_-_"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
  // URL decoding refuses '=' and the standard alphabet, and a lone "Z" carries only six bits, too
  // few for a byte.
  for (std::string bad : {"Zg==", "+/+/", "Z"}) EXPECT_EQ(base64URLDecode(bad), std::nullopt) << bad;
}

TEST(EncodingTest, HexRoundTripAndErrors) {
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  // An odd digit count leaves half a byte, so "abc" fails.
  EXPECT_EQ(hexDecode("abc"), std::nullopt);
  EXPECT_EQ(hexDecode("zz"), std::nullopt);
}

TEST(IDTest, PrefixAndTwentyFourHexDigits) {
  auto a = newID("run");
  auto b = newID("run");
  ASSERT_TRUE(a && b);
  // That is four characters for "run_" plus 24 lowercase hex digits; two calls must also differ.
  ASSERT_EQ(a->size(), 4u + 24u) << *a;
  EXPECT_EQ(a->substr(0, 4), "run_");
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 4), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace yx
