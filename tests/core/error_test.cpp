/*
 * Exercises Error and Result. wrap prefixes a label and ": " to a cause's message, join combines
 * several errors with line feeds, and is() searches every cause for a sentinel by identity.
 * withKind attaches a typed payload that as<T>() finds through wraps and joins. Result<T> holds
 * either a value or an Error built by fail().
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace yx {
namespace {

const Error ErrSentinel("sentinel");

struct NotFound {
  std::string what;
};

TEST(ErrorTest, WrapPrefixesMessageAndKeepsCause) {
  Error e = Error::wrap("outer", Error::wrap("inner", ErrSentinel));
  EXPECT_EQ(e.message(), "outer: inner: sentinel");
  EXPECT_TRUE(e.is(ErrSentinel));
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  Error lookalike("sentinel");
  // The identity travels with copies, so it cannot be the object's address: a copy still matches,
  // but an Error with the same text does not.
  EXPECT_FALSE(lookalike.is(ErrSentinel));
  EXPECT_TRUE(ErrSentinel.is(ErrSentinel));
  Error copy = ErrSentinel;
  EXPECT_TRUE(copy.is(ErrSentinel));
}

TEST(ErrorTest, FullTextConstructorKeepsCause) {
  // This constructor takes the whole message as given and adds no prefix of its own, while still
  // keeping the cause for is().
  Error e("cdp: writing Page.navigate: " + ErrSentinel.message(), ErrSentinel);
  EXPECT_EQ(e.message(), "cdp: writing Page.navigate: sentinel");
  EXPECT_TRUE(e.is(ErrSentinel));
}

TEST(ErrorTest, JoinSeparatesByLineFeedAndSearchesEveryPart) {
  Error e = Error::join({Error("first"), Error::wrap("second", ErrSentinel)});
  EXPECT_EQ(e.message(), "first\nsecond: sentinel");
  EXPECT_TRUE(e.is(ErrSentinel));
  // A join with a single part adds no separator.
  EXPECT_EQ(Error::join({Error("only")}).message(), "only");
}

TEST(ErrorTest, KindsCarryDataThroughWrapsAndJoins) {
  Error kind = Error::withKind(NotFound{"#submit"}, "not found: #submit");
  Error e = Error::join({Error("other"), Error::wrap("click", kind)});
  ASSERT_NE(e.as<NotFound>(), nullptr);
  EXPECT_EQ(e.as<NotFound>()->what, "#submit");
  // as<T>() returns nullptr when no part of the chain carries a T.
  EXPECT_EQ(Error("plain").as<NotFound>(), nullptr);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail("odd");
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().message(), "odd");
}

}  // namespace
}  // namespace yx
