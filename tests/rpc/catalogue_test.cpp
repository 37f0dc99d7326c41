/*
 * Checks the published tool catalogue against the two tables it is built from, the tool specs and
 * the per-tool annotations. The checks cover the count and order of the definitions, the shape of
 * each one, the required input arguments, the shared session_id property, the output item types,
 * and annotations and scopes. defs() fetches the catalogue on every call and def() searches it by
 * name. buildToolDefs is also called directly with altered copies of the annotation table, to
 * confirm that a disagreement between the tables fails the build with a named error.
 */
#include "rpc/catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace yx::rpc {
namespace {

// Returns a reference, so the catalogue result can only be checked non-fatally: gtest's ASSERT
// macros need a void function.
const Json& defs() {
  auto c = Catalogue::get();
  EXPECT_TRUE(c);
  return (*c)->defs();
}

// Linear search by name. On a miss it records a failure and returns a null Json, so the caller can
// keep indexing without crashing.
const Json& def(std::string_view name) {
  for (const Json& d : defs()) {
    if (d["name"] == name) return d;
  }
  // Static, so the returned reference stays valid after this function returns.
  static const Json none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

// Pinning indexes 0, 19, 38 and 56 fixes the published order as well as the count.
TEST(CatalogueTest, PublishesFiftySevenToolsInOrderWithoutScopes) {
  ASSERT_EQ(defs().size(), 57u);
  EXPECT_EQ(defs()[0]["name"], "yx_new_session");
  EXPECT_EQ(defs()[19]["name"], "yx_screenshot");
  EXPECT_EQ(defs()[38]["name"], "yx_status");
  EXPECT_EQ(defs()[56]["name"], "yx_resume_from_takeover");
  std::set<std::string> names;
  for (const Json& d : defs()) {
    names.insert(d["name"]);
    EXPECT_EQ(d.size(), 5u)
        << d["name"];  // name, description, inputSchema, annotations, outputSchema
    // Five annotation entries are published per tool, and the scope is not among them, although
    // toolAnnotations carries one.
    EXPECT_EQ(d["annotations"].size(), 5u) << d["name"];
    EXPECT_FALSE(d["annotations"].contains("scopes"));
    EXPECT_EQ(d["inputSchema"]["type"], "object");
    EXPECT_EQ(d["outputSchema"]["required"], Json({"content"}));
  }
  // A set the same size as the list proves that every tool name is unique.
  EXPECT_EQ(names.size(), 57u);
}

TEST(CatalogueTest, ToolsWithoutArgumentsHaveEmptyProperties) {
  // The names are std::string so that def(name) receives a string_view of a living object.
  for (std::string name : {"yx_new_session", "yx_secrets"}) {
    EXPECT_EQ(def(name)["inputSchema"], Json::parse(R"({"type":"object","properties":{}})"));
  }
}

TEST(CatalogueTest, RequiredArguments) {
  struct Case {
    std::string tool;
    Json required;
  } cases[] = {
      {"yx_drag", {"x", "y", "to_x", "to_y"}},
      {"yx_click_at", {"x", "y"}},
      {"yx_move_to", {"x", "y"}},
      {"yx_expect", {"kind", "arg"}},
      {"yx_navigate", {"url"}},
  };
  // The required arrays are compared whole, so their order matters as well as their contents.
  for (const auto& c : cases) EXPECT_EQ(def(c.tool)["inputSchema"]["required"], c.required);
  // A tool with no required arguments has no "required" key at all, not an empty array.
  EXPECT_FALSE(def("yx_click")["inputSchema"].contains("required"));
}

TEST(CatalogueTest, SharedSessionPropertyIsIdenticalAndNeverRequired) {
  int withSession = 0;
  for (const Json& d : defs()) {
    const Json& schema = d["inputSchema"];
    if (!schema["properties"].contains("session_id")) continue;
    ++withSession;
    EXPECT_EQ(
        schema["properties"]["session_id"],
        Json::parse(
            R"({"type":"string","description":"The session id returned by yx_new_session."})"));
    if (schema.contains("required")) {
      for (const Json& r : schema["required"]) EXPECT_NE(r, "session_id");
    }
  }
  // The two tools with empty properties, yx_new_session and yx_secrets, lack session_id, so 57 - 2
  // = 55.
  EXPECT_EQ(withSession, 55);
}

TEST(CatalogueTest, OutputSchemasMatchWhatToolsReturn) {
  // Gives "oneOf" when the content items allow several types; otherwise gives the const of the
  // item's type property.
  auto itemType = [](const Json& d) -> Json {
    const Json& items = d["outputSchema"]["properties"]["content"]["items"];
    return items.contains("oneOf") ? Json("oneOf") : items["properties"]["type"]["const"];
  };
  EXPECT_EQ(itemType(def("yx_click")), "text");
  EXPECT_EQ(itemType(def("yx_screenshot")), "image");
  EXPECT_EQ(itemType(def("yx_pdf")), "resource");
  EXPECT_EQ(itemType(def("yx_mark")), "oneOf");
  // yx_mark declares mixed items and at least two of them.
  EXPECT_EQ(def("yx_mark")["outputSchema"]["properties"]["content"]["minItems"], 2);
  // Downloads and response bodies are resources of any media type.
  for (std::string name : {"yx_get_download", "yx_get_response_body"}) {
    EXPECT_EQ(itemType(def(name)), "resource");
    // Only a string type is required, with no fixed media-type value.
    EXPECT_EQ(def(name)["outputSchema"]["properties"]["content"]["items"]["properties"]["resource"]
                       ["properties"]["mimeType"],
              Json::parse(R"({"type":"string"})"));
  }
  EXPECT_TRUE(def("yx_click")["outputSchema"]["properties"].contains("isError"));
}

TEST(CatalogueTest, AnnotationsAndScopes) {
  // The source table, keyed by tool name, where each entry carries a scope and an optional
  // outputSchema.
  const auto& a = toolAnnotations();
  EXPECT_EQ(a.size(), 57u);
  EXPECT_EQ(a.at("yx_new_session").scope, "browser:admin");
  EXPECT_EQ(a.at("yx_snapshot").scope, "browser:read");
  EXPECT_EQ(a.at("yx_import_storage_state").scope, "browser:write");
  EXPECT_EQ(def("yx_evaluate")["annotations"],
            Json::parse(R"({"title":"Evaluate JavaScript","readOnlyHint":false,
                "destructiveHint":true,"idempotentHint":false,"openWorldHint":true})"));
}

TEST(CatalogueTest, RefusesToBuildWhenTablesDisagree) {
  // A copy, so erasing an entry leaves the shared table intact for the other tests.
  auto annotations = toolAnnotations();
  annotations.erase("yx_hover");
  auto r = buildToolDefs(toolSpecs(), annotations);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "yx-mcp: tool yx_hover has no entry in toolAnnotations");

  annotations = toolAnnotations();
  // Keeps the entry itself and only clears its optional outputSchema, which yields a different
  // error from the missing entry above.
  annotations["yx_pdf"].outputSchema.reset();
  r = buildToolDefs(toolSpecs(), annotations);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "yx-mcp: tool yx_pdf has no outputSchema in toolAnnotations");
}

}  // namespace
}  // namespace yx::rpc
