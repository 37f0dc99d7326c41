// The command executor against a scripted Caller, for what a real browser cannot be made to show
// on demand: refused enables, accessibility trees of any shape, elements that cannot be tagged,
// a reload refused while the frame is between documents.
#include "command/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cdp/cdp.h"
#include "core/format.h"

namespace yx::command {
namespace {

using namespace std::chrono_literals;

// Answers each command with the handler's result text, or its error; records every command.
class FakeCaller final : public Caller {
 public:
  using Handler = std::function<Result<std::string>(std::string_view method, const Json& params)>;
  explicit FakeCaller(Handler h) : h_(std::move(h)) {}
  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view /*sessionID*/, std::string* result) override {
    if (auto e = ctx.err()) return fail(*e);
    {
      std::lock_guard lock(mu_);
      sent_.emplace_back(method);
    }
    auto r = h_(method, params);
    if (!r) return fail(r.error());
    if (result) *result = *r;
    return {};
  }
  // One command after the other, each answered as Call answers it.
  std::vector<Result<std::string>> CallBatch(const Context& ctx,
                                             std::span<const cdp::Command> commands,
                                             std::string_view sessionID) override {
    std::vector<Result<std::string>> out;
    for (const auto& c : commands) {
      std::string raw;
      auto st = Call(ctx, c.method, c.params, sessionID, &raw);
      out.push_back(st ? Result<std::string>(std::move(raw)) : fail(st.error()));
    }
    return out;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  Handler h_;
  mutable std::mutex mu_;  // guards sent_
  std::vector<std::string> sent_;
};

Error protocolError(std::string message) {
  return cdp::ProtocolError{.code = -32000, .message = std::move(message)}.toError();
}

std::string evalValue(const Json& v) { return toJSON(Json{{"result", {{"value", v}}}}); }

Json axNode(std::string id, std::string parent, std::string role, std::string name,
            std::vector<std::string> children, int64_t backend = 0) {
  Json n = {{"nodeId", id},
            {"role", {{"type", "role"}, {"value", role}}},
            {"name", {{"type", "computedString"}, {"value", name}}},
            {"childIds", children}};
  if (!parent.empty()) n["parentId"] = parent;
  if (backend) n["backendDOMNodeId"] = backend;
  return n;
}

TEST(OpenTest, EnablesFourDomainsInOrderAndNamesTheOneRefused) {
  auto ok = std::make_shared<FakeCaller>([](auto, auto&) { return std::string("{}"); });
  auto ex = Open(Context(), ok, "S", nullptr, "s_x");
  ASSERT_TRUE(ex.has_value());
  EXPECT_EQ(ok->sent(), (std::vector<std::string>{"Page.enable", "DOM.enable", "Runtime.enable",
                                                  "Accessibility.enable"}));

  auto refusing =
      std::make_shared<FakeCaller>([](std::string_view m, auto&) -> Result<std::string> {
        if (m == "Runtime.enable") return fail(protocolError("nope"));
        return std::string("{}");
      });
  auto bad = Open(Context(), refusing, "S", nullptr, "s_x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "command: enabling Runtime.enable: cdp: nope (code -32000)");
  EXPECT_NE(bad.error().as<cdp::ProtocolError>(), nullptr);
  EXPECT_EQ(refusing->sent().size(), 3u);
}

// The reply to the observer's start: its remote object.
std::string observer() {
  return toJSON(Json{
      {"result", {{"type", "object"}, {"className", "MutationObserver"}, {"objectId", "obs"}}}});
}

bool isObserverStart(std::string_view method, const Json& p) {
  return method == "Runtime.evaluate" &&
         p.value("expression", "").find("new MutationObserver") != std::string::npos;
}

// A "DOMSnapshot.captureSnapshot" reply for the main document's nodes, each {parent index, node
// type, name, backend id}, plus the indexes of pseudo-elements and shadow roots.
struct SnapNodeSpec {
  int64_t parent;
  int64_t type;
  std::string name;
  int64_t backend;
};
std::string capture(const std::vector<SnapNodeSpec>& nodes, std::vector<int64_t> pseudo = {},
                    std::vector<int64_t> shadow = {}) {
  Json strings = Json::array(), parents = Json::array(), types = Json::array(),
       names = Json::array(), backends = Json::array();
  for (const auto& n : nodes) {
    parents.push_back(n.parent);
    types.push_back(n.type);
    names.push_back(strings.size());
    strings.push_back(n.name);
    backends.push_back(n.backend);
  }
  auto rare = [](const std::vector<int64_t>& index) {
    Json values = Json::array();
    for (size_t i = 0; i < index.size(); ++i) values.push_back(0);
    return Json{{"index", index}, {"value", values}};
  };
  Json tree = {{"parentIndex", parents},     {"nodeType", types},
               {"nodeName", names},          {"backendNodeId", backends},
               {"pseudoType", rare(pseudo)}, {"shadowRootType", rare(shadow)}};
  return toJSON(Json{{"documents", Json::array({Json{{"nodes", tree}}})}, {"strings", strings}});
}

// document > html > body > [button 11, ::before pseudo of it, template > fragment > button 98,
// input 13, link 12]: the document's elements are html 0, body 1, button 2, template 3,
// input 4, link 5.
std::string pageCapture(std::vector<int64_t> shadow = {}) {
  return capture({{-1, 9, "#document", 1},
                  {0, 1, "HTML", 2},
                  {1, 1, "BODY", 3},
                  {2, 1, "BUTTON", 11},
                  {3, 1, "::before", 50},
                  {2, 1, "TEMPLATE", 60},
                  {5, 11, "#document-fragment", 61},
                  {6, 1, "BUTTON", 98},
                  {2, 1, "INPUT", 13},
                  {2, 1, "A", 12}},
                 {4}, std::move(shadow));
}

// A tree with an ignored node, a node without a backend id, a number value, a node whose element
// is not in the document's element list and cannot be resolved, and a child id that does not
// exist; the root is the node without a parent even when it is not listed first. The listed
// elements are tagged by their index among the document's elements, in the same call that removes
// the stale refs.
TEST(SnapshotTest, WalksTheTreeAndNumbersRefsWithGapsForUntaggedElements) {
  Json nodes = Json::array();
  nodes.push_back(axNode("2", "1", "generic", "", {"3", "9", "4"}));
  nodes.back()["ignored"] = true;
  nodes.push_back(axNode("1", "", "RootWebArea", "T \"q\"", {"2", "6"}));
  nodes.push_back(axNode("3", "2", "button", "OK", {"5"}, 11));
  nodes.push_back(axNode("4", "2", "button", "Lost", {}, 14));
  nodes.push_back(axNode("5", "3", "StaticText", "OK", {}));
  nodes.push_back(axNode("6", "1", "slider", "", {"7"}, 13));
  nodes.back()["value"] = {{"type", "number"}, {"value", 42}};
  nodes.push_back(axNode("7", "6", "link", "nowhere", {}));
  nodes.push_back(axNode("8", "1", "none", "x", {}));
  std::vector<Json> tagged;
  auto c =
      std::make_shared<FakeCaller>([&](std::string_view m, const Json& p) -> Result<std::string> {
        if (isObserverStart(m, p)) return observer();
        if (m == "Accessibility.getFullAXTree") return toJSON(Json{{"nodes", nodes}});
        if (m == "DOMSnapshot.captureSnapshot") return pageCapture();
        if (m == "DOM.resolveNode") return fail(protocolError("No node with given id found"));
        if (m == "Runtime.callFunctionOn") {
          tagged.push_back(p);
          return evalValue(Json::array({true, true}));
        }
        return evalValue(nullptr);
      });
  Executor ex(c, "S", nullptr);
  auto snap = ex.Snapshot(Context());
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(snap->String(),
            "RootWebArea \"T \\\"q\\\"\"\n"
            "    [e1] button \"OK\"\n"
            "      StaticText \"OK\"\n"
            "    button \"Lost\"\n"
            "  [e3] slider =\"42\"\n"
            "    link \"nowhere\"\n");
  // e2's element could not be resolved: it is not tagged, and its number is not reused.
  EXPECT_EQ(snap->nodes[3].ref, "");
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0]["objectId"], "obs");
  EXPECT_EQ(tagged[0]["arguments"], (Json{{{"value", {2, 4}}},
                                          {{"value", {"e1", "e3"}}},
                                          {{"value", {"BUTTON", "INPUT"}}},
                                          {{"value", 6}}}));
  EXPECT_TRUE(ex.knownRef("e1"));
  EXPECT_FALSE(ex.knownRef("e2"));
  EXPECT_TRUE(ex.knownRef("e3"));
  EXPECT_EQ(snap->nodes[4].json(), R"({"ref":"e3","role":"slider","value":"42","indent":1})");
  EXPECT_EQ(c->sent(),
            (std::vector<std::string>{"Runtime.evaluate", "Accessibility.getFullAXTree",
                                      "DOMSnapshot.captureSnapshot", "Runtime.callFunctionOn",
                                      "Runtime.releaseObjectGroup", "DOM.resolveNode"}));
}

TEST(SnapshotTest, FailedRemovalOfStaleRefsFailsAndKeepsTheOldRefs) {
  bool fresh = true;
  auto c =
      std::make_shared<FakeCaller>([&](std::string_view m, const Json& p) -> Result<std::string> {
        if (isObserverStart(m, p)) return observer();
        if (m == "Accessibility.getFullAXTree") {
          return toJSON(Json{{"nodes", {axNode("1", "", "button", "B", {}, 5)}}});
        }
        if (m == "DOMSnapshot.captureSnapshot") {
          return capture({{-1, 9, "#document", 1}, {0, 1, "BUTTON", 5}});
        }
        if (m == "Runtime.callFunctionOn") {
          if (!fresh) return fail(protocolError("gone"));
          return evalValue(Json::array({true}));
        }
        return evalValue(nullptr);
      });
  Executor ex(c, "S", nullptr);
  ASSERT_TRUE(ex.Snapshot(Context()).has_value());
  fresh = false;
  auto again = ex.Snapshot(Context());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "command: clear stale snapshot refs: cdp: gone (code -32000)");
  EXPECT_TRUE(ex.knownRef("e1"));
  // The objects of the failed snapshot are released all the same.
  auto sent = c->sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "Runtime.releaseObjectGroup"), 2);
}

// The elements the page's list leaves out, or the call could not find again (the page changed
// meanwhile), are resolved and tagged each on its own, after the removal; one that throws stays
// untagged. Without an element list, or on a page with shadow roots (whose snapshot follows the
// composed tree), that is every element.
TEST(SnapshotTest, ElementsTheIndexCannotReachAreTaggedOnTheirOwn) {
  struct Case {
    const char* name;
    Result<std::string> capture;
    Json found;  // the indexed call's answer
    std::vector<std::string> want;
  };
  const std::vector<std::string> alone = {"o11", "o13"};
  std::vector<Case> cases;
  cases.push_back({"no list", fail(protocolError("'DOMSnapshot.captureSnapshot' wasn't found")),
                   Json::array(), alone});
  cases.push_back({"shadow roots", pageCapture({7}), Json::array(), alone});
  cases.push_back({"moved", pageCapture(), Json::array({false, false}), alone});
  cases.push_back({"one moved", pageCapture(), Json::array({true, false}), {"o13"}});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> order;
    auto c =
        std::make_shared<FakeCaller>([&](std::string_view m, const Json& p) -> Result<std::string> {
          if (isObserverStart(m, p)) return observer();
          if (m == "Accessibility.getFullAXTree") {
            return toJSON(Json{{"nodes",
                                {axNode("1", "", "RootWebArea", "", {"2", "3"}),
                                 axNode("2", "1", "button", "A", {}, 11),
                                 axNode("3", "1", "textbox", "B", {}, 13)}}});
          }
          if (m == "DOMSnapshot.captureSnapshot") return k.capture;
          if (m == "DOM.resolveNode") {
            return toJSON(Json{{"object", {{"objectId", "o" + toJSON(p["backendNodeId"])}}}});
          }
          if (m == "Runtime.callFunctionOn") {
            order.push_back(p["objectId"]);
            if (p["objectId"] == "obs") return evalValue(k.found);
            if (p["objectId"] == "o13") {
              return toJSON(Json{{"exceptionDetails", {{"text", "Uncaught"}}}});
            }
            return evalValue(nullptr);
          }
          if (m == "Runtime.releaseObjectGroup") order.emplace_back(m);
          return evalValue(nullptr);
        });
    Executor ex(c, "S", nullptr);
    auto snap = ex.Snapshot(Context());
    ASSERT_TRUE(snap.has_value());
    const bool aTagged = k.found.size() == 2 && k.found[0] == true;
    EXPECT_EQ(snap->String(), "  [e1] button \"A\"\n  textbox \"B\"\n");
    std::vector<std::string> want = {"obs", "Runtime.releaseObjectGroup"};
    for (const auto& o : k.want) want.push_back(o);
    want.emplace_back("Runtime.releaseObjectGroup");
    EXPECT_EQ(order, want) << (aTagged ? "A tagged by index" : "A tagged on its own");
  }
}

// Without the observer (the page threw) nothing can be tagged by index: a plain removal comes
// first, then every element on its own.
TEST(SnapshotTest, WithoutTheObserverEveryElementIsTaggedOnItsOwn) {
  std::vector<std::string> order;
  auto c =
      std::make_shared<FakeCaller>([&](std::string_view m, const Json& p) -> Result<std::string> {
        if (isObserverStart(m, p)) {
          return toJSON(
              Json{{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "Uncaught"}}}});
        }
        if (m == "Accessibility.getFullAXTree") {
          return toJSON(Json{{"nodes", {axNode("1", "", "button", "B", {}, 5)}}});
        }
        if (m == "DOMSnapshot.captureSnapshot") {
          return capture({{-1, 9, "#document", 1}, {0, 1, "BUTTON", 5}});
        }
        if (m == "DOM.resolveNode") return std::string(R"({"object":{"objectId":"o5"}})");
        if (m == "Runtime.evaluate") order.push_back(p["expression"]);
        if (m == "Runtime.callFunctionOn") order.push_back(p["objectId"]);
        if (m == "Runtime.releaseObjectGroup") order.emplace_back(m);
        return evalValue(nullptr);
      });
  Executor ex(c, "S", nullptr);
  auto snap = ex.Snapshot(Context());
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->String(), "[e1] button \"B\"\n");
  ASSERT_EQ(order.size(), 4u);
  EXPECT_THAT(order[0], ::testing::HasSubstr("removeAttribute('data-yx-ref')"));
  EXPECT_EQ(order[1], "Runtime.releaseObjectGroup");
  EXPECT_EQ(order[2], "o5");
  EXPECT_EQ(order[3], "Runtime.releaseObjectGroup");
}

// A snapshot whose caller gave up sends nothing more than stopping its observer and releasing
// what it made.
TEST(SnapshotTest, CancelledSnapshotOnlyLetsGoOfWhatItHolds) {
  Context ctx = Context().withCancel();
  auto c =
      std::make_shared<FakeCaller>([&](std::string_view m, const Json& p) -> Result<std::string> {
        if (isObserverStart(m, p)) return observer();
        if (m == "Accessibility.getFullAXTree") {
          return toJSON(Json{{"nodes", {axNode("1", "", "button", "B", {}, 5)}}});
        }
        if (m == "DOMSnapshot.captureSnapshot") {
          ctx.cancel();
          return capture({{-1, 9, "#document", 1}, {0, 1, "BUTTON", 5}});
        }
        return evalValue(nullptr);
      });
  Executor ex(c, "S", nullptr);
  auto snap = ex.Snapshot(ctx);
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().message(), "command: clear stale snapshot refs: context canceled");
  EXPECT_EQ(c->sent(),
            (std::vector<std::string>{"Runtime.evaluate", "Accessibility.getFullAXTree",
                                      "DOMSnapshot.captureSnapshot", "Runtime.callFunctionOn",
                                      "Runtime.releaseObjectGroup"}));
}

TEST(SnapshotTest, EmptyTreeGivesAnEmptyOutline) {
  auto c = std::make_shared<FakeCaller>([&](std::string_view m, auto&) -> Result<std::string> {
    if (m == "Accessibility.getFullAXTree") return std::string(R"({"nodes":[]})");
    return evalValue(nullptr);
  });
  Executor ex(c, "S", nullptr);
  auto snap = ex.Snapshot(Context());
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->String(), "");
}

// The frame commits a navigation of its own just as the reload is sent: the browser refuses the
// reload, which is sent again (after marking the new document) and then waited for.
TEST(NavigationTest, ReloadRefusedBetweenDocumentsIsSentAgain) {
  int reloads = 0;
  std::vector<std::string> scripts;
  auto c =
      std::make_shared<FakeCaller>([&](std::string_view m, const Json& p) -> Result<std::string> {
        if (m == "Page.reload") {
          if (++reloads == 1) return fail(protocolError("Not attached to an active page"));
          return std::string("{}");
        }
        if (m == "Runtime.evaluate") {
          std::string expr = p["expression"];
          scripts.push_back(expr);
          if (expr.starts_with("(window.__yxNav")) return evalValue("http://a/");
          return evalValue("committed");
        }
        return std::string("{}");
      });
  Executor ex(c, "S", nullptr);
  auto st = ex.Reload(Context().withTimeout(10s));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(reloads, 2);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], "(window.__yxNav = \"1\", location.href)");
  EXPECT_EQ(scripts[1], scripts[0]);
}

// Some browser versions answer a navigation within the document with the document's own loader
// id rather than none: the mark stays, so only the load state is waited for.
TEST(NavigationTest, NavigationAnsweredWithTheCurrentLoaderWaitsOnlyForTheLoad) {
  auto c =
      std::make_shared<FakeCaller>([&](std::string_view m, const Json& p) -> Result<std::string> {
        if (m == "Page.getFrameTree")
          return std::string(R"({"frameTree":{"frame":{"loaderId":"L1"}}})");
        if (m == "Page.navigate") return std::string(R"({"frameId":"F","loaderId":"L1"})");
        if (p.is_object() && p.value("expression", "") == "document.readyState") {
          return evalValue("complete");
        }
        return evalValue(false);  // the mark is still there
      });
  Executor ex(c, "S", nullptr);
  auto st = ex.Navigate(Context().withTimeout(5s), "http://a/#x");
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

TEST(NavigationTest, OtherReloadRefusalsAreReturnedAtOnce) {
  auto c = std::make_shared<FakeCaller>([&](std::string_view m, auto&) -> Result<std::string> {
    if (m == "Page.reload") return fail(protocolError("boom"));
    return evalValue("http://a/");
  });
  Executor ex(c, "S", nullptr);
  auto st = ex.Reload(Context().withTimeout(10s));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cdp: boom (code -32000)");
  auto sent = c->sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "Page.reload"), 1);
}

TEST(NavigationTest, WaitsWithoutTimeFailAtOnceWithoutEvaluating) {
  auto c = std::make_shared<FakeCaller>([&](auto, auto&) { return evalValue(true); });
  Executor ex(c, "S", nullptr);
  auto st = ex.WaitFor(Context(), "x === \"y\"", 0s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "command: condition never became true in 0s: x === \"y\"");
  EXPECT_TRUE(c->sent().empty());
}

TEST(CollapseTextTest, TrimsLinesAndFoldsBlankRuns) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"a", "a"},
           {"  a \t\n\n\n \t \nb  \n", "a\n\nb"},
           {"\n\n x\n\n", "x"},
           {"a\n\tb\n \n\nc", "a\n\tb\n\nc"},
       }) {
    EXPECT_EQ(collapseText(c.in), c.want) << quote(c.in);
  }
}

}  // namespace
}  // namespace yx::command
