#include <gtest/gtest.h>

#include "core/json.h"

namespace yx {
namespace {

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

TEST(JSONTest, ScanObjectKeepsRawMembers) {
  auto obj = scanObject(R"( {"id": 7, "result": {"b": [1, 2]}, "id": 8} )");
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(obj->find("id"), "8");
  EXPECT_EQ(obj->find("result"), R"({"b": [1, 2]})");
  EXPECT_FALSE(scanObject("[1]"));
  EXPECT_FALSE(scanObject(R"({"a":1} trailing)"));
}

}  // namespace
}  // namespace yx
