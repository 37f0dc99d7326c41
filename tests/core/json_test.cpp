#include "core/json.h"

#include <gtest/gtest.h>

namespace yx {
namespace {

TEST(WireJSONTest, EncodesAsTheWireExpects) {
  struct Case {
    Json v;
    std::string want;
  } cases[] = {
      {Json{{"b", 1}, {"a", {1, "x", nullptr, true}}}, R"({"a":[1,"x",null,true],"b":1})"},
      {Json{{"\xc3\xa9", 1}, {"Z", 2}, {"a", 3}}, "{\"Z\":2,\"a\":3,\"\xc3\xa9\":1}"},
      {Json("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {Json("line\u2028para\u2029"), R"("line\u2028para\u2029")"},
      {Json("tab\tnl\ncr\r\x01\x1f\\"), R"("tab\tnl\ncr\r\u0001\u001f\\")"},
      {Json(std::string("ok\xff\xc3(")), R"("ok\ufffd\ufffd(")"},
      {Json("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\""},
      {Json(0.5), "0.5"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e-7), "1e-7"},
      {Json(-0.000001), "-0.000001"},
      {Json(int64_t{-42}), "-42"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
  };
  // Keys are ordered by byte, so "Z" comes before "a" and the key starting with 0xc3 comes last.
  // In "\xff\xc3(" each bad byte becomes its own U+FFFD. 1e20 prints in full, while 1e21 switches
  // to exponent form.
  for (const auto& c : cases) EXPECT_EQ(toJSON(c.v), c.want);
}

TEST(WireJSONTest, ObjectWriterKeepsDeclaredOrder) {
  ObjectWriter w;
  w.str("z", "<").num("a", 7).boolean("m", false).raw("r", R"({"k":[1]})").json("j", Json{{"y", 1}, {"x", 2}});
  // ObjectWriter keeps members in call order, unlike Json objects, whose keys come out sorted, as
  // the nested "j" shows. raw inserts its text unchanged.
  EXPECT_EQ(w.finish(), R"({"z":"\u003c","a":7,"m":false,"r":{"k":[1]},"j":{"x":2,"y":1}})");
}

TEST(ParseJSONTest, RefusesDeepNestingWithoutCrashing) {
  // A million open brackets must fail with a depth error instead of overflowing the stack.
  // validateJSON's default limit lies between 100 levels, which pass, and 20,000, which fail.
  std::string deep(1'000'000, '[');
  auto r = parseJSON(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("depth"), std::string::npos) << r.error().message();
  EXPECT_FALSE(validateJSON(std::string(20'000, '[') + std::string(20'000, ']')));
  EXPECT_TRUE(validateJSON(std::string(100, '[') + std::string(100, ']')));
}

TEST(ParseJSONTest, ReportsSyntaxErrors) {
  // The bad inputs cover empty text, a truncated object, a missing value, a trailing comma, a
  // partial literal, two documents, and invalid UTF-8 inside a string.
  for (std::string bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} {}", "\"\xff\""}) {
    EXPECT_FALSE(parseJSON(bad)) << bad;
  }
  // Whitespace, including a trailing CR LF, is allowed around the single document.
  auto ok = parseJSON(" {\"a\":[1,2]}\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1], 2);
}

TEST(JSONTest, ValidateAcceptsOneDocumentWithinTheDepthLimit) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string deep = std::string(20, '[') + std::string(20, ']');
  Case cases[] = {
      {R"({"a":[1,2.5e3,true,null,"\u00e9\ud83d\ude00"]})", true},
      {" {}\n", true},
      {"{} x", false},   // data after the document
      {"{}{}", false},
      {"", false},
      {"[1,]", false},
      {R"(["\ud800"])", false},  // half a surrogate pair
      {"[\"\xff\"]", false},     // invalid UTF-8
      {"/*c*/{}", false},
      {deep, false},  // deeper than the limit of 10 below
      {std::string(10, '[') + std::string(10, ']'), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateJSON(c.text, 10).has_value(), c.ok) << c.text;
  }
  auto tooDeep = validateJSON(deep, 10);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().message(), "exceeded max depth of 10");
}

TEST(ScanObjectTest, KeepsMemberTextByteForByte) {
  std::string text =
      R"( {"id" : 123456789012345678901234567890, "s":"a\"b\u00e9", "n":null,)"
      R"( "o":{"x":[1,{"y":"}"}]}, "f":1.50e3, "k\u0041":true} )";
  auto obj = scanObject(text);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->find("id"), "123456789012345678901234567890");
  EXPECT_EQ(obj->find("s"), R"("a\"b\u00e9")");
  EXPECT_EQ(obj->find("n"), "null");
  EXPECT_EQ(obj->find("o"), R"({"x":[1,{"y":"}"}]})");
  EXPECT_EQ(obj->find("f"), "1.50e3");
  EXPECT_EQ(obj->find("kA"), "true");
  EXPECT_EQ(obj->find("missing"), std::nullopt);
}

TEST(ScanObjectTest, LastDuplicateWinsAndNonObjectsFail) {
  // With a repeated name, the later value replaces the earlier one.
  auto obj = scanObject(R"({"a":1,"a":2})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->find("a"), "2");
  EXPECT_FALSE(scanObject("[1]"));
  EXPECT_FALSE(scanObject("\"x\""));
  // An object with no closing brace fails, as do values that are not objects.
  EXPECT_FALSE(scanObject("{\"a\":1"));
  EXPECT_TRUE(scanObject("{}"));
}

TEST(ScanObjectTest, RawStringReadsTextMembers) {
  auto obj = scanObject(R"({"s":"x\ny","n":null,"i":3})");
  ASSERT_TRUE(obj);
  // rawString decodes escapes, treats null and an absent member alike as "", and fails on other
  // types with the member name in the message.
  EXPECT_EQ(*rawString(*obj, "s"), "x\ny");
  EXPECT_EQ(*rawString(*obj, "n"), "");
  EXPECT_EQ(*rawString(*obj, "absent"), "");
  ASSERT_FALSE(rawString(*obj, "i"));
  EXPECT_EQ(rawString(*obj, "i").error().message(), "i: expected a string");
}

}  // namespace
}  // namespace yx
