/*
 * Table tests for the text helpers. quote makes a double-quoted literal with escapes.
 * formatDuration renders hours, minutes and fractional seconds, with smaller units below a second.
 * formatRFC3339Nano prints UTC timestamps with a trimmed fraction. formatG gives a shortest number
 * form, and splitNonEmpty splits text, trims the fields and drops empty ones.
 */
#include "core/format.h"

#include <gtest/gtest.h>

namespace yx {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(FormatTest, Duration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {2h, "2h0m0s"},
      {1h + 2min + 3s + 400ms, "1h2m3.4s"},
      {1500us, "1.5ms"},
      {1500ns, "1.5\xc2\xb5s"},
      {999ns, "999ns"},
      {-3s, "-3s"},
      {200ms, "200ms"},
  };
  // Below one second the unit changes: 250ms prints as "250ms" but 1500ms as "1.5s". From an hour
  // up every lower unit appears even when zero, as in "2h0m0s".
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(FormatTest, RFC3339DropsTrailingZerosOfTheFraction) {
  using namespace std::chrono;
  auto base = sys_days{2026y / 12 / 16} + 6h + 21min + 18s;
  EXPECT_EQ(formatRFC3339Nano(base, true), "2026-12-16T06:21:18Z");
  // 120ms prints as ".12", not ".120000000", because trailing zeros of the nine-digit fraction are
  // dropped, while 1ns keeps all nine digits.
  EXPECT_EQ(formatRFC3339Nano(base + 120ms, true), "2026-12-16T06:21:18.12Z");
  EXPECT_EQ(formatRFC3339Nano(base + 1ns, true), "2026-12-16T06:21:18.000000001Z");
  // Before the epoch the fraction still counts forward from the whole second.
  EXPECT_EQ(formatRFC3339Nano(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms, true),
            "1969-12-31T23:59:59.5Z");
}

TEST(FormatTest, ShortestNumberForm) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {2, "2"},           {1.5, "1.5"},     {2.625, "2.625"}, {0, "0"},
      {100000, "100000"}, {1e6, "1e+06"},   {1e-5, "1e-05"},  {0.0001, "0.0001"},
      {-0.5, "-0.5"},     {1.25e21, "1.25e+21"},
  };
  // Exponent form starts at 1e6 and below 1e-4, the same thresholds printf's %g uses with its
  // default precision of six.
  for (const auto& c : cases) EXPECT_EQ(formatG(c.v), c.want) << c.v;
}

TEST(FormatTest, SplitNonEmpty) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  a  , , b ,", {"a", "b"}},
      {"https://x.test", {"https://x.test"}},
      {",,,", {}},
      {"c,b,a", {"c", "b", "a"}},
  };
  // Spaces around fields are trimmed and empty fields dropped, so ",,," yields nothing; the order
  // of the kept fields is preserved.
  for (const auto& c : cases) EXPECT_EQ(splitNonEmpty(c.in, ','), c.want) << c.in;
}

}  // namespace
}  // namespace yx
