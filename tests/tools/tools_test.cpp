// The call frame's pure parts and what it does without any session: argument decoding, the URL
// gate, target labels, the selector guard, truncation of long replies, the action slot.
#include "tools/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/json.h"

namespace yx::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DecodeArgsTest, EmptyTextAndNullLeaveEveryMemberAtZero) {
  // Empty text, an empty object, a top-level null and explicit null members all decode
  // successfully, leaving strings empty and optional members unset.
  for (std::string_view raw :
       {"", "{}", "null", R"({"url":null,"tab_index":null,"checked":null,"signals":null})"}) {
    auto a = decodeArgs(raw);
    ASSERT_TRUE(a) << raw << ": " << a.error().message();
    EXPECT_EQ(a->url, "") << raw;
    EXPECT_FALSE(a->tabIndex) << raw;
    EXPECT_FALSE(a->checked) << raw;
    EXPECT_FALSE(a->signals) << raw;
  }
}

TEST(DecodeArgsTest, KeysMatchExactlyThenIgnoringCase) {
  // Exact keys match first; keys such as "URL", "Session_ID" and "Timeout_MS" still match when
  // case is ignored. The unknown key is ignored, and a null storage_state is kept as the raw text
  // "null".
  auto a = decodeArgs(R"({"URL":"http://a/","Session_ID":"s_1","tab_index":0,"X":1.5,"to_y":-2,
                          "Timeout_MS":250,"checked":true,"storage_state":null,"unknown":[1]})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->url, "http://a/");
  EXPECT_EQ(a->sessionID, "s_1");
  ASSERT_TRUE(a->tabIndex);  // 0 is present, unlike absent or null
  EXPECT_EQ(*a->tabIndex, 0);
  EXPECT_EQ(a->x, 1.5);
  EXPECT_EQ(a->toY, -2);
  EXPECT_EQ(a->timeoutMS, 250);
  EXPECT_TRUE(a->checked);
  EXPECT_EQ(a->storageState, "null");
}

TEST(DecodeArgsTest, NestedRecords) {
  // signals nests a signal record plus a threshold; storage_state is kept as compact raw JSON
  // text.
  auto a = decodeArgs(R"({"signals":{"Role":"button","name":"Save","test_id":"t","threshold":0.5},
      "fields":{"title":"h1"},"patterns":["*.png"],"cookies":[{"name":"a","value":"b"}],
      "overrides":[{"url_pattern":"*","set":{"X-A":"1"},"remove":["Cookie"]}],
      "storage_state":{"cookies":[]}})");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->signals);
  EXPECT_EQ(a->signals->signals.role, "button");
  EXPECT_EQ(a->signals->signals.testID, "t");
  EXPECT_EQ(a->signals->threshold, 0.5);
  EXPECT_EQ(a->fields.at("title"), "h1");
  EXPECT_EQ(a->patterns, std::vector<std::string>{"*.png"});
  ASSERT_EQ(a->cookies.size(), 1u);
  ASSERT_EQ(a->overrides.size(), 1u);
  EXPECT_EQ(a->overrides[0].set.at("X-A"), "1");
  EXPECT_EQ(a->storageState, R"({"cookies":[]})");
}

TEST(DecodeArgsTest, WrongTypesAndNonObjectsFail) {
  // Each input fails: a string where a number is expected and the reverse, 1.5 where an integer is
  // required, a value that overflows dx, a non-object top level, and text that is not JSON.
  for (std::string_view raw :
       {R"({"url":5})", R"({"timeout_ms":1.5})", R"({"checked":"yes"})", R"({"tab_index":"0"})",
        R"({"x":"1"})", R"({"fields":{"a":1}})", R"({"patterns":"a"})", R"({"signals":{"role":1}})",
        R"({"dx":18446744073709551615})", "[]", "\"x\"", "{", "not json"}) {
    EXPECT_FALSE(decodeArgs(raw)) << raw;
  }
  auto bad = decodeArgs(R"({"url":5})");
  ASSERT_FALSE(bad);
  // The error names the key that had the wrong type.
  EXPECT_THAT(bad.error().message(), HasSubstr("\"url\""));
}

TEST(SafeNavURLTest, OnlyHTTPAndAboutBlank) {
  struct Case {
    std::string_view url;
    std::string_view err;  // empty: accepted
  };
  // Whitespace is trimmed and scheme case is ignored. An empty or blank url is missing; a bare
  // host has an empty scheme and is refused; a space in the host makes the url invalid.
  const Case cases[] = {
      {"  ABOUT:BLANK  ", ""},
      {"HTTPS://Example.com/x", ""},
      {"http://127.0.0.1:8080/", ""},
      {"", "yx_navigate: url is required"},
      {" \t ", "yx_navigate: url is required"},
      {"example.com", "refused scheme \"\""},
      {"javascript:alert(1)", "refused scheme \"javascript\""},
      {"FILE:///etc/passwd", "refused scheme \"file\""},
      {"http://a b/", "yx_navigate: invalid url"},
  };
  for (const Case& c : cases) {
    Status st = safeNavURL(c.url);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.url;
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_THAT(st.error().message(), HasSubstr(std::string(c.err))) << c.url;
    }
  }
  EXPECT_EQ(safeNavURL("data:text/html,x").error().message(),
            "yx_navigate: only http(s) URLs are allowed (refused scheme \"data\" \u2014 file:, "
            "chrome:, data:, view-source:, etc. can read local files and inherited secrets)");
}

TEST(TargetLabelTest, RefThenSelectorThenSignals) {
  command::Target t;
  // An empty target has an empty label; ref takes precedence over selector, and selector over
  // signals.
  EXPECT_EQ(targetLabel(t), "");
  t.signals = resolve::Signals{.role = "button", .name = "Save"};
  EXPECT_EQ(targetLabel(t), "signals(role=\"button\" name=\"Save\")");
  t.selector = "#go";
  EXPECT_EQ(targetLabel(t), "#go");
  t.ref = "e3";
  EXPECT_EQ(targetLabel(t), "e3");
}

TEST(SelectorProbesValueTest, PartialMatchesOfTheValueAttribute) {
  struct Case {
    std::string_view selector;
    bool probes;
  };
  // The partial-match operators ^=, $=, *=, ~= and |= on the value attribute are caught in any
  // letter case, with spaces, a namespace prefix, nesting inside :is(), or CSS escapes in the
  // name. Exact matches, presence tests, other attributes, text inside quoted strings and an id
  // selector are not.
  const Case cases[] = {
      {R"(input[type=password][value^="a"])", true},
      {R"([VALUE$='z'])", true},
      {R"([ value *= "b" ])", true},
      {R"([value~=a])", true},
      {R"([value|=a])", true},
      {R"([*|value^=a])", true},
      {R"(:is(form [value^=a]))", true},
      {R"([val\75 e^=a])", true},  // an escaped letter is still the attribute "value"
      {R"([va\lue^=a])", true},
      {R"(input[value="Sign in"])", false},  // an exact match reveals nothing new
      {R"([value])", false},
      {R"([data-value^=a])", false},
      {R"([valuex^=a])", false},
      {R"([title="[value^=a]"])", false},  // inside a quoted value
      {R"(#value)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(selectorProbesValue(c.selector), c.probes) << c.selector;
}

TEST(ToolNamesTest, Sets) {
  // yx_new_session and yx_secrets take no session; yx_click does.
  EXPECT_TRUE(toolUsesSession("yx_click"));
  EXPECT_FALSE(toolUsesSession("yx_new_session"));
  EXPECT_FALSE(toolUsesSession("yx_secrets"));
  Host host;
  struct Case {
    std::string_view name;
    bool cancelable;
  };
  // The tools that skip the session lock run beside the call they would otherwise displace.
  const Case cases[] = {
      {"yx_click", true},        {"yx_wait_for", true},       {"yx_close_session", false},
      {"yx_new_session", false}, {"yx_status", false},        {"yx_cancel", false},
      {"yx_get_dialog", false},  {"yx_handle_dialog", false}, {"yx_wait_for_dialog", false},
      {"yx_secrets", false}};
  for (const Case& c : cases)
    EXPECT_EQ(host.toolIsCancelableAction(c.name), c.cancelable) << c.name;
}

TEST(HostTest, WithoutSessions) {
  Host host;
  host.vault = vault::NewStore();
  // A successful result is rendered as JSON text; a failure as "error: " plus its message.
  auto call = [&](std::string_view name, std::string_view args) {
    auto r = host.callTool(Context(), name, args);
    return r ? toJSON(*r) : "error: " + r.error().message();
  };
  EXPECT_EQ(call("yx_click", R"({"selector":"#a"})"),
            "error: session_id is required (0 sessions open)");
  EXPECT_EQ(call("yx_status", R"({"session_id":"s_x"})"), "error: unknown session \"s_x\"");
  // With no session open, an unknown tool name gets the no-open-session reply.
  EXPECT_EQ(call("yx_nope", ""), "error: no open session (call yx_new_session first)");
  EXPECT_THAT(call("yx_click", R"({"url":1})"), StartsWith("error: invalid arguments: "));
  EXPECT_EQ(
      call("yx_secrets", ""),
      R"x([{"text":"no secrets configured (set YX_SECRETS to a credentials file)","type":"text"}])x");
  // Logins are registered out of order and listed sorted by name.
  host.vault->Register("b", vault::Credential{"u", "p", "", {"http://x"}});
  host.vault->Register("a", vault::Credential{"u", "p", "", {"http://x"}});
  EXPECT_EQ(call("yx_secrets", ""), R"([{"text":"available logins: a, b","type":"text"}])");
  // No vault session resolves for a tool that takes no session, nor for a call with no session_id.
  EXPECT_EQ(host.toolVaultSession("yx_new_session", R"({"session_id":"s_x"})"), "");
  EXPECT_EQ(host.toolVaultSession("yx_click", ""), "");
  EXPECT_THAT(host.refuseWhileArmed("", "yx_pdf").error().message(),
              "yx_pdf is disabled because its browser session could not be resolved");
  // Params recorded for "cdp-1" come back unchanged.
  EXPECT_EQ(host.redactRecordedParams("cdp-1", R"({"a": 1})"), R"({"a": 1})");
}

TEST(HostTest, LongTextItemsAreCutOnACharacterBoundary) {
  Host host;
  const std::string note = "\n\u2026 [truncated, ";
  Json image = {{"type", "image"}, {"data", std::string(200000, 'A')}, {"mimeType", "image/png"}};

  // The first 100000 bytes are kept, followed by a note counting the 50000 dropped characters; the
  // image item passes through untouched.
  Json ascii = Json::array({Json{{"type", "text"}, {"text", std::string(150000, 'x')}}, image});
  Json out = host.redactContent("", ascii);
  EXPECT_EQ(out[0]["text"].get<std::string>(),
            std::string(100000, 'x') + note + "50000 more chars]");
  EXPECT_EQ(out[1], image);

  // "é" is two bytes; the 100000th byte falls on its first one.
  std::string text = std::string(99999, 'x') + "\u00e9" + "yz";
  // The cut backs off to 99999 bytes so the two-byte é stays whole, and the note counts the
  // dropped é, y and z as 3 characters.
  out = host.redactContent("", Json::array({Json{{"type", "text"}, {"text", text}}}));
  EXPECT_EQ(out[0]["text"].get<std::string>(), std::string(99999, 'x') + note + "3 more chars]");

  // Text exactly kTextItemLimit bytes long is not cut.
  std::string exact(kTextItemLimit, 'x');
  out = host.redactContent("", Json::array({Json{{"type", "text"}, {"text", exact}}}));
  EXPECT_EQ(out[0]["text"].get<std::string>(), exact);
}

TEST(HostTest, ActionSlot) {
  Host host;
  auto a = std::make_shared<SessionState>();
  auto b = std::make_shared<SessionState>();
  // With nothing registered, cancelAction returns an empty id and false.
  EXPECT_EQ(host.cancelAction(*a), (std::pair<std::string, bool>{"", false}));
  int canceled = 0;
  std::string first = host.beginAction(a, [&] { ++canceled; });
  std::string second = host.beginAction(b, [] {});
  ASSERT_THAT(first, StartsWith("action-"));
  // Action ids come from one counter shared across sessions, so b's id is a's plus one.
  EXPECT_EQ(std::stoull(second.substr(7)), std::stoull(first.substr(7)) + 1);  // across sessions

  // A second registration on a replaces the first; canceled reaching 20 shows only third's
  // callback ran, once for each cancelAction, and the first's never did.
  std::string third = host.beginAction(a, [&] { canceled += 10; });
  host.endAction(a, first);  // an earlier call's end never clears a later registration
  EXPECT_EQ(host.cancelAction(*a), (std::pair<std::string, bool>{third, true}));
  EXPECT_EQ(host.cancelAction(*a), (std::pair<std::string, bool>{third, true}));
  EXPECT_EQ(canceled, 20);
  host.endAction(a, third);
  // Ending the current registration empties the slot.
  EXPECT_EQ(host.cancelAction(*a), (std::pair<std::string, bool>{"", false}));
}

TEST(HostTest, Takeover) {
  Host host;
  SessionState s;
  EXPECT_EQ(host.resumeFromTakeover(s).error().message(),
            "session is not waiting for human takeover");
  // A second takeover request keeps the first reason and returns it.
  EXPECT_EQ(host.requestHumanTakeover(s, "captcha"), "captcha");
  EXPECT_EQ(host.requestHumanTakeover(s, "2fa"), "captcha");
  EXPECT_EQ(host.takeoverState(s), (std::pair<std::string, bool>{"captcha", true}));
  EXPECT_TRUE(host.resumeFromTakeover(s));
  EXPECT_EQ(host.takeoverState(s), (std::pair<std::string, bool>{"", false}));
}

TEST(SessionLockTest, AWaiterLeavesWhenItsContextEnds) {
  SessionLock lock;
  // The lock is held, so the next lock call waits until its 50 ms deadline and then fails.
  ASSERT_TRUE(lock.lock(Context()));
  Context ctx = Context().withTimeout(std::chrono::milliseconds(50));
  Status waited = lock.lock(ctx);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "context deadline exceeded");
  lock.unlock();
  EXPECT_TRUE(lock.lock(Context().withTimeout(std::chrono::seconds(1))));
  lock.unlock();
}

TEST(SessionLockTest, TurnsComeInOrderAndSkipWaitersThatLeft) {
  SessionLock lock;
  ASSERT_TRUE(lock.lock(Context()));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  Context leaving = Context().withCancel();
  // Four waiters queue 30 ms apart, in order 0 to 3; waiter 1 waits on a context that is canceled
  // before the lock is released.
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      Context ctx = i == 1 ? leaving : Context();
      if (!lock.lock(ctx)) return;
      {
        std::lock_guard l(mu);
        order.push_back(i);
      }
      lock.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // queue in this order
  }
  leaving.cancel();
  // The pause gives waiter 1 time to leave the queue before the lock is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  lock.unlock();
  // Clearing the jthreads joins them, so every waiter has finished before the order is checked.
  waiters.clear();
  // Turns follow queue order and skip waiter 1, which left.
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
}

}  // namespace
}  // namespace yx::tools
