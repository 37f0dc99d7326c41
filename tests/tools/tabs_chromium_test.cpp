// Tabs and JavaScript dialogs against the real browser: every call goes through the real request
// frame (the dispatcher) into the tool host, whose sessions come from a real context pool of
// Debian's chromium, run as the unprivileged user running the tests. Fixture pages are served on
// 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <span>
#include <thread>

#include "cdp/cdp.h"
#include "core/format.h"
#include "core/json.h"
#include "fixture/chromium.h"
#include "fixture/fixture_server.h"
#include "host_fixture.h"
#include "rpc/rpc.h"
#include "tools/tools.h"
#include "vault/vault.h"

namespace yx::tools {
namespace {

using namespace std::chrono_literals;
using hosttest::kHead;
using hosttest::PoolCaller;
using hosttest::Reply;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// SetUpTestSuite returns early when startSuite reports false, so no pages are registered then;
// otherwise the four fixture pages are registered once for the whole suite.
class TabsChromiumTest : public hosttest::HostChromiumTest {
 protected:
  static void SetUpTestSuite() {
    if (!startSuite()) return;
    // Each dialog button ends by writing into #out, so the text there shows how its dialog was
    // answered: "alert:done", "confirm:" plus true or false, or "prompt:" plus the entered text or
    // null.
    const std::string out = "document.getElementById('out').textContent=";
    server_->page("/dialogs.html",
                  "<!doctype html><meta charset=\"utf-8\"><title>dialogs</title><body>"
                  "<button id=\"alert\" onclick=\"alert('hello'); " +
                      out +
                      "'alert:done'\">a"
                      "</button><button id=\"confirm\" onclick=\"" +
                      out +
                      "'confirm:' + confirm('sure?')\">c</button><button id=\"prompt\" onclick=\"" +
                      out + "'prompt:' + prompt('name?', 'def')\">p</button><p id=\"out\"></p>");
    // The beforeunload handler calls preventDefault, so leaving this page after a user gesture (a
    // click on #touch) raises a leave-page question.
    server_->page("/leave.html",
                  "<!doctype html><meta charset=\"utf-8\"><title>leave</title><body>"
                  "<button id=\"touch\" onclick=\"" +
                      out +
                      "'touched'\">t</button><p id=\"out\">"
                      "</p><script>addEventListener('beforeunload', e => { e.preventDefault(); "
                      "e.returnValue = ''; });</script>");
    // Both controls open popup.html in a new tab, one through window.open and one through a
    // target=_blank link; the "via" query tells the two apart.
    server_->page("/opener.html",
                  kHead +
                      "<button id=\"open\" onclick=\"window.open('/popup.html?via=script')\">"
                      "o</button><a id=\"blank\" href=\"/popup.html?via=link\" "
                      "target=\"_blank\">link</a>");
    server_->page("/popup.html",
                  "<!doctype html><meta charset=\"utf-8\"><title>popup</title><body>popup");
  }
  static void TearDownTestSuite() { stopSuite(); }

  // The lines of the yx_tabs listing after its heading.
  std::vector<std::string> tabLines(const std::string& s) {
    // The reply is a heading line followed by one line per tab; an error reply fails the test but
    // its text is still split.
    Reply r = call("yx_tabs", {{"session_id", s}});
    EXPECT_FALSE(r.isError) << r.text;
    std::vector<std::string> lines;
    // Each pass takes the text between this newline and the next. For "H\nA\nB" it yields "A" and
    // then "B": the last find returns npos, and end - start - 1 wraps around so substr runs to the
    // end. A trailing newline stops the loop without adding an empty line.
    size_t start = r.text.find('\n');
    while (start != std::string::npos && start + 1 < r.text.size()) {
      size_t end = r.text.find('\n', start + 1);
      lines.push_back(r.text.substr(start + 1, end - start - 1));
      start = end;
    }
    return lines;
  }
  // Listing lines end with "  id=<hex>", so everything after the last "id=" is the bare target id.
  static std::string idOf(const std::string& line) { return line.substr(line.rfind("id=") + 3); }
  // The id a reply such as "opened tab id=X url=Y" names.
  static std::string idIn(const std::string& text) {
    // The id ends at the first space or comma, so "closed tab id=X, switched to id=Y" gives X, and
    // "opened tab id=X url=U" also gives X.
    size_t at = text.find("id=") + 3;
    return text.substr(at, text.find_first_of(" ,", at) - at);
  }
  Json dialog(const std::string& s) {
    Reply r = call("yx_get_dialog", {{"session_id", s}});
    EXPECT_FALSE(r.isError) << r.text;
    // Text that does not parse becomes an empty Json, so later comparisons fail instead of
    // dereferencing an empty result.
    return parseJSON(r.text).value_or(Json());
  }
  // Polls the dialog record until pred holds (at most 15 s).
  Json dialogWhen(const std::string& s, const std::function<bool(const Json&)>& pred) {
    // The last record read is returned even when pred never held in 15 s, so the caller's
    // expectations report the state actually seen.
    Json d;
    for (auto until = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      d = dialog(s);
      if (pred(d)) break;
    }
    return d;
  }
  // Waits (at most 20 s) for a call running in the background; cancels it when it hangs.
  Reply finish(std::future<Reply>& f, const std::string& s) {
    // After a 20 s timeout, yx_cancel is sent so that f.get() can return instead of blocking the
    // test forever; the reply still comes from the original call.
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the call is still blocked";
      call("yx_cancel", {{"session_id", s}});
    }
    return f.get();
  }
  std::future<Reply> async(std::string_view name, Json args) {
    // The name is copied into a std::string because the caller's string_view may not outlive the
    // new thread. std::launch::async forces a separate thread, so a blocking call runs beside the
    // dialog tools on the test thread.
    return std::async(std::launch::async, [this, name = std::string(name), args = std::move(args)] {
      return call(name, args);
    });
  }
};

// --- Tabs -----------------------------------------------------------------------------------

TEST_F(TabsChromiumTest, TabsAreListedAndIndexedByTargetID) {
  std::string s = open();
  std::vector<std::string> lines = tabLines(s);
  ASSERT_EQ(lines.size(), 1u);
  // The leading '*' marks the active tab, followed by the index in brackets, the quoted title, the
  // URL, two spaces and a 32-digit uppercase hex target id.
  EXPECT_THAT(lines[0], MatchesRegex(R"(\*\[0\] ".*" about:blank  id=[0-9A-F]{32})"));
  std::string first = idOf(lines[0]);
  EXPECT_EQ(call("yx_current_tab", {{"session_id", s}}).text, first);
  EXPECT_THAT(call("yx_tabs", {{"session_id", s}}).text,
              StartsWith("1 tab(s) (switch with yx_switch_tab tab_id=\u2026 or "
                         "tab_index=\u2026):\n"));

  // A new tab becomes the active tab, and yx_current_tab replies with its bare id.
  Reply opened = call("yx_new_tab", {{"session_id", s}, {"url", url("/popup.html")}});
  ASSERT_THAT(opened.text, MatchesRegex("opened tab id=[0-9A-F]{32} url=.*/popup.html"));
  std::string second = idIn(opened.text);
  EXPECT_EQ(call("yx_current_tab", {{"session_id", s}}).text, second);
  // Page tools follow the active tab.
  EXPECT_EQ(call("yx_evaluate", {{"session_id", s}, {"expression", "document.title"}}).text,
            "\"popup\"");

  lines = tabLines(s);
  ASSERT_EQ(lines.size(), 2u);
  // Indexes follow ascending target ids, not the order of opening.
  EXPECT_LT(idOf(lines[0]), idOf(lines[1]));
  // secondAt is the listing index of the tab opened second, 0 or 1 depending on how the two ids
  // sort.
  size_t secondAt = idOf(lines[0]) == second ? 0 : 1;
  EXPECT_THAT(lines[secondAt], MatchesRegex(R"(\*\[)" + std::to_string(secondAt) +
                                            R"(\] "popup" http://.*/popup.html  id=)" + second));
  // An inactive tab's line starts with a space where the active one has '*'.
  EXPECT_THAT(lines[1 - secondAt], StartsWith(" [" + std::to_string(1 - secondAt) + "] "));

  // Switching by index to the other line lands on the first tab, which still shows about:blank.
  EXPECT_EQ(call("yx_switch_tab", {{"session_id", s}, {"tab_index", 1 - secondAt}}).text,
            "switched to tab id=" + first);
  EXPECT_EQ(call("yx_evaluate", {{"session_id", s}, {"expression", "location.href"}}).text,
            "\"about:blank\"");
  EXPECT_EQ(call("yx_switch_tab", {{"session_id", s}, {"tab_id", second}}).text,
            "switched to tab id=" + second);

  struct BadSwitch {
    Json args;
    std::string want;
  };
  // With two tabs open, index 2 and index -1 are both out of range. A null tab_index counts as
  // absent, exactly like an empty argument object.
  const std::vector<BadSwitch> bad = {
      {{{"tab_index", 2}}, "error: tab_index 2 out of range (2 tabs open)"},
      {{{"tab_index", -1}}, "error: tab_index -1 out of range (2 tabs open)"},
      {{{"tab_id", "NOPE"}}, "error: tab \"NOPE\" is not an open tab in this session"},
      {{{"tab_index", nullptr}}, "error: provide tab_id or tab_index"},
      {Json::object(), "error: provide tab_id or tab_index"},
  };
  for (const BadSwitch& b : bad) {
    // Each case gets a copy of its args so that session_id can be added without changing the
    // table.
    Json args = b.args;
    args["session_id"] = s;
    EXPECT_EQ(call("yx_switch_tab", args).text, b.want) << args.dump();
  }
  EXPECT_EQ(call("yx_close_tab", {{"session_id", s}, {"tab_id", "NOPE"}}).text,
            "error: tab \"NOPE\" is not an open tab in this session");
  // tab_id wins over a bad index.
  EXPECT_EQ(call("yx_switch_tab", {{"session_id", s}, {"tab_id", first}, {"tab_index", 7}}).text,
            "switched to tab id=" + first);
  // An address the server may not open opens nothing.
  EXPECT_THAT(call("yx_new_tab", {{"session_id", s}, {"url", "file:///etc/passwd"}}).text,
              StartsWith("error: yx_navigate: only http(s) URLs are allowed (refused scheme "
                         "\"file\""));
  // The refused file: URL opened no tab, so two remain.
  EXPECT_EQ(tabLines(s).size(), 2u);
  // yx_status replies with a JSON record; after the switch back, active_tab is the first tab.
  auto status = parseJSON(call("yx_status", {{"session_id", s}}).text);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["tab_count"], 2);
  EXPECT_EQ((*status)["active_tab"], first);
  EXPECT_EQ(call("yx_tabs", {{"session_id", "s_nope"}}).text, "error: unknown session \"s_nope\"");
}

TEST_F(TabsChromiumTest, ClosingTabs) {
  std::string s = open();
  std::string first = call("yx_current_tab", {{"session_id", s}}).text;
  // a loads popup.html, and b is opened with no url; b, opened last, is the active tab.
  std::string a = idIn(call("yx_new_tab", {{"session_id", s}, {"url", url("/popup.html")}}).text);
  std::string b = idIn(call("yx_new_tab", {{"session_id", s}}).text);
  ASSERT_EQ(tabLines(s).size(), 3u);
  ASSERT_EQ(call("yx_current_tab", {{"session_id", s}}).text, b);

  // Closing the active tab switches to the remaining tab with the lowest id.
  std::string next = std::min(first, a);
  std::string other = std::max(first, a);
  EXPECT_EQ(call("yx_close_tab", {{"session_id", s}}).text,
            "closed tab id=" + b + ", switched to id=" + next);
  EXPECT_EQ(call("yx_current_tab", {{"session_id", s}}).text, next);
  // Only popup.html has the title "popup"; the first tab, still on about:blank, has an empty
  // title.
  std::string title = next == a ? "\"popup\"" : "\"\"";
  EXPECT_EQ(call("yx_evaluate", {{"session_id", s}, {"expression", "document.title"}}).text, title);

  // Closing another tab leaves the active one.
  EXPECT_EQ(call("yx_close_tab", {{"session_id", s}, {"tab_id", other}}).text,
            "closed tab id=" + other);
  EXPECT_EQ(call("yx_current_tab", {{"session_id", s}}).text, next);
  ASSERT_EQ(tabLines(s).size(), 1u);

  // The last tab is never closed, and the session remains usable until it is closed.
  EXPECT_EQ(call("yx_close_tab", {{"session_id", s}}).text,
            "error: cannot close the last open tab in a session");
  EXPECT_EQ(tabLines(s).size(), 1u);
  EXPECT_EQ(call("yx_evaluate", {{"session_id", s}, {"expression", "1+1"}}).text, "2");
  EXPECT_EQ(call("yx_close_session", {{"session_id", s}}).text, "session " + s + " closed");
}

TEST_F(TabsChromiumTest, PopupsOpenedByScriptAndByLinks) {
  std::string s = open();
  std::string first = call("yx_current_tab", {{"session_id", s}}).text;
  // opener.html is loaded in the session's first tab.
  ASSERT_FALSE(call("yx_navigate", {{"session_id", s}, {"url", url("/opener.html")}}).isError);

  ASSERT_FALSE(call("yx_click", {{"session_id", s}, {"selector", "#open"}}).isError);
  // yx_wait_for_popup reports the new tab and makes it the active one.
  Reply popup = call("yx_wait_for_popup", {{"session_id", s}});
  ASSERT_THAT(popup.text, MatchesRegex("popup opened id=[0-9A-F]{32} url=.*"));
  std::string byScript = idIn(popup.text);
  EXPECT_EQ(call("yx_current_tab", {{"session_id", s}}).text, byScript);
  // The popup may still be loading when it is picked up.
  EXPECT_FALSE(
      call("yx_wait_for", {{"session_id", s}, {"predicate", "location.search === '?via=script'"}})
          .isError);

  ASSERT_EQ(call("yx_switch_tab", {{"session_id", s}, {"tab_id", first}}).text,
            "switched to tab id=" + first);
  ASSERT_FALSE(call("yx_click", {{"session_id", s}, {"selector", "#blank"}}).isError);
  // A popup from a target=_blank link is waited for with an explicit 10 s timeout.
  popup = call("yx_wait_for_popup", {{"session_id", s}, {"timeout_ms", 10000}});
  ASSERT_THAT(popup.text, StartsWith("popup opened id="));
  std::string byLink = idIn(popup.text);
  EXPECT_NE(byLink, byScript);
  EXPECT_EQ(call("yx_current_tab", {{"session_id", s}}).text, byLink);
  EXPECT_FALSE(
      call("yx_wait_for", {{"session_id", s}, {"predicate", "location.search === '?via=link'"}})
          .isError);

  // Both popups were already picked up, so this wait finds none and errors after 300 ms.
  EXPECT_EQ(call("yx_wait_for_popup", {{"session_id", s}, {"timeout_ms", 300}}).text,
            "error: no popup opened within 300ms");
  auto status = parseJSON(call("yx_status", {{"session_id", s}}).text);
  ASSERT_TRUE(status);
  // Three tabs: the opener tab plus the two popups.
  EXPECT_EQ((*status)["tab_count"], 3);
}

// A browser that accepts "Target.closeTarget" and keeps the page (as a page asking whether to
// leave does in a headed browser): the close fails after its wait and the tab stays usable.
class CloseIgnoringCaller final : public cdp::Caller {
 public:
  // Target.closeTarget is answered with an empty Status and never sent; every other single call,
  // and every batch unchanged, goes to the wrapped client. A closeTarget sent inside a batch is
  // therefore not intercepted.
  explicit CloseIgnoringCaller(std::shared_ptr<cdp::Client> c) : c_(std::move(c)) {}
  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string* result) override {
    if (method == "Target.closeTarget") return {};
    return c_->Call(ctx, method, params, sessionID, result);
  }
  std::vector<Result<std::string>> CallBatch(const Context& ctx,
                                             std::span<const cdp::Command> commands,
                                             std::string_view sessionID) override {
    return c_->CallBatch(ctx, commands, sessionID);
  }

 private:
  std::shared_ptr<cdp::Client> c_;
};

TEST_F(TabsChromiumTest, ATabStillOpenIsNotReportedClosed) {
  // The host's CDP caller is replaced before open(), so the new session drives the browser through
  // the close-ignoring wrapper.
  host_->cdp = std::make_shared<CloseIgnoringCaller>(browser_->shared());
  std::string s = open();
  std::string first = call("yx_current_tab", {{"session_id", s}}).text;
  std::string other =
      idIn(call("yx_new_tab", {{"session_id", s}, {"url", url("/popup.html")}}).text);

  auto start = std::chrono::steady_clock::now();
  // The active tab (other) is the one asked to close; the tool waits about 3 s for it to go before
  // reporting failure.
  EXPECT_EQ(call("yx_close_tab", {{"session_id", s}}).text,
            "error: tab " + other + " did not close within 3s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  // Its entry is kept: still the active tab, still counted and still driven.
  EXPECT_EQ(call("yx_current_tab", {{"session_id", s}}).text, other);
  auto status = parseJSON(call("yx_status", {{"session_id", s}}).text);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["tab_count"], 2);
  EXPECT_EQ(tabLines(s).size(), 2u);
  EXPECT_EQ(call("yx_evaluate", {{"session_id", s}, {"expression", "document.title"}}).text,
            "\"popup\"");
  EXPECT_EQ(call("yx_switch_tab", {{"session_id", s}, {"tab_id", first}}).text,
            "switched to tab id=" + first);
}

// --- Dialogs --------------------------------------------------------------------------------

TEST_F(TabsChromiumTest, NoDialogIsAClearErrorAndTheSessionGoesOn) {
  std::string s = open();
  // With no dialog yet, each dialog tool returns its own error and leaves the session working.
  EXPECT_EQ(call("yx_get_dialog", {{"session_id", s}}).text,
            "error: yx_get_dialog: no dialog has occurred on this session");
  EXPECT_EQ(call("yx_handle_dialog", {{"session_id", s}, {"accept", true}}).text,
            "error: no dialog is currently pending");
  EXPECT_EQ(call("yx_wait_for_dialog", {{"session_id", s}, {"timeout_ms", 200}}).text,
            "error: no dialog opened within 200ms");
  EXPECT_EQ(call("yx_evaluate", {{"session_id", s}, {"expression", "1+1"}}).text, "2");
}

// A dialog opened by a click blocks the click; the dialog tools answer beside it.
TEST_F(TabsChromiumTest, DialogsAnsweredWhileTheClickIsBlocked) {
  // Each case pairs a button with the record its dialog must produce, the answer to give, and the
  // text #out must show afterwards.
  struct Case {
    std::string button, type, message, defaultPrompt;
    bool accept;
    std::string promptText, out;
  };
  // Confirm runs twice, once dismissed and once accepted. A dismissed prompt yields null even
  // though prompt_text is given.
  const std::vector<Case> cases = {
      {"#alert", "alert", "hello", "", true, "", "alert:done"},
      {"#confirm", "confirm", "sure?", "", false, "", "confirm:false"},
      {"#confirm", "confirm", "sure?", "", true, "", "confirm:true"},
      {"#prompt", "prompt", "name?", "def", true, "abc", "prompt:abc"},
      {"#prompt", "prompt", "name?", "def", false, "abc", "prompt:null"},
  };
  std::string s = open();
  ASSERT_FALSE(call("yx_navigate", {{"session_id", s}, {"url", url("/dialogs.html")}}).isError);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // The click runs on its own thread because it does not return while the dialog is open.
    auto click = async("yx_click", {{"session_id", s}, {"selector", c.button}});
    Reply waited = call("yx_wait_for_dialog", {{"session_id", s}});
    ASSERT_FALSE(waited.isError) << waited.text;
    auto open = parseJSON(waited.text);
    ASSERT_TRUE(open);
    // The record of a dialog still open has handled, accepted and auto_handled all false and an
    // empty prompt_text.
    EXPECT_EQ(*open, (Json{{"type", c.type},
                           {"message", c.message},
                           {"url", url("/dialogs.html")},
                           {"default_prompt", c.defaultPrompt},
                           {"handled", false},
                           {"accepted", false},
                           {"prompt_text", ""},
                           {"auto_handled", false}}));
    // The click is still blocked 200 ms after the dialog was seen.
    EXPECT_EQ(click.wait_for(200ms), std::future_status::timeout) << "the click returned early";
    EXPECT_EQ(dialog(s), *open);

    Reply handled = call("yx_handle_dialog",
                         {{"session_id", s}, {"accept", c.accept}, {"prompt_text", c.promptText}});
    auto doc = parseJSON(handled.text);
    ASSERT_TRUE(doc) << handled.text;
    EXPECT_EQ((*doc)["handled"], true);
    EXPECT_EQ((*doc)["accepted"], c.accept);
    EXPECT_EQ((*doc)["prompt_text"], c.promptText);
    EXPECT_EQ((*doc)["auto_handled"], false);
    EXPECT_EQ(finish(click, s).text, "clicked " + c.button);
    EXPECT_EQ(call("yx_extract", {{"session_id", s}, {"selector", "#out"}}).text, c.out);
    // After the click returns, yx_get_dialog keeps reporting the record as handled.
    EXPECT_EQ(dialog(s), *doc);
  }
  // Once every dialog has been answered, none is pending.
  EXPECT_EQ(call("yx_handle_dialog", {{"session_id", s}, {"accept", true}}).text,
            "error: no dialog is currently pending");
}

// A dialog answered outside the tools (here straight over CDP, as a person at the window would)
// is recorded from the browser's closing event.
TEST_F(TabsChromiumTest, ADialogAnsweredOutsideTheToolsIsRecorded) {
  std::string s = open();
  ASSERT_FALSE(call("yx_navigate", {{"session_id", s}, {"url", url("/dialogs.html")}}).isError);
  // toolVaultSession yields the CDP session id that the dialog tools use for this session, so the
  // dialog can be answered over CDP directly.
  std::string cdpSess = host_->toolVaultSession("yx_get_dialog", toJSON(Json{{"session_id", s}}));
  ASSERT_FALSE(cdpSess.empty());
  auto click = async("yx_click", {{"session_id", s}, {"selector", "#prompt"}});
  ASSERT_FALSE(call("yx_wait_for_dialog", {{"session_id", s}}).isError);
  ASSERT_TRUE(browser_->call(Context().withTimeout(10s), "Page.handleJavaScriptDialog",
                             {{"accept", true}, {"promptText", "xyz"}}, cdpSess));
  // The record changes only when the browser's closing event arrives, so it is polled rather than
  // read once.
  Json d = dialogWhen(s, [](const Json& d) { return d.value("handled", false); });
  EXPECT_EQ(d["handled"], true);
  EXPECT_EQ(d["accepted"], true);
  EXPECT_EQ(d["prompt_text"], "xyz");
  EXPECT_EQ(d["auto_handled"], false);
  EXPECT_EQ(finish(click, s).text, "clicked #prompt");
  EXPECT_EQ(call("yx_handle_dialog", {{"session_id", s}, {"accept", true}}).text,
            "error: no dialog is currently pending");
}

TEST_F(TabsChromiumTest, ForgottenDialogsAreAnsweredByTheServer) {
  // A 300 ms auto-resolve timeout lets dialogs nobody answers be settled by the host within the
  // test's waits.
  host_->dialogAutoResolveTimeout = 300ms;
  std::string s = open();
  ASSERT_FALSE(call("yx_navigate", {{"session_id", s}, {"url", url("/dialogs.html")}}).isError);

  // A forgotten confirm is dismissed.
  auto click = async("yx_click", {{"session_id", s}, {"selector", "#confirm"}});
  // No dialog tool is called; the click returns only after the host dismisses the confirm.
  EXPECT_EQ(finish(click, s).text, "clicked #confirm");
  Json d = dialogWhen(s, [](const Json& d) { return d.value("handled", false); });
  EXPECT_EQ(d["type"], "confirm");
  EXPECT_EQ(d["handled"], true);
  EXPECT_EQ(d["accepted"], false);
  EXPECT_EQ(d["auto_handled"], true);
  EXPECT_EQ(call("yx_extract", {{"session_id", s}, {"selector", "#out"}}).text, "confirm:false");

  // A forgotten leave-page question is accepted: the navigation goes ahead.
  ASSERT_FALSE(call("yx_navigate", {{"session_id", s}, {"url", url("/leave.html")}}).isError);
  // The click gives the page the user activation the browser requires before it shows a
  // beforeunload question.
  ASSERT_FALSE(call("yx_click", {{"session_id", s}, {"selector", "#touch"}}).isError);
  // This navigation is held by the leave-page question until the host accepts it.
  auto nav = async("yx_navigate", {{"session_id", s}, {"url", url("/popup.html")}});
  EXPECT_EQ(finish(nav, s).text, "navigated to " + url("/popup.html"));
  d = dialogWhen(s, [](const Json& d) { return d.value("type", "") == "beforeunload"; });
  EXPECT_EQ(d["type"], "beforeunload");
  EXPECT_EQ(d["handled"], true);
  EXPECT_EQ(d["accepted"], true);
  EXPECT_EQ(d["auto_handled"], true);
  EXPECT_EQ(call("yx_evaluate", {{"session_id", s}, {"expression", "document.title"}}).text,
            "\"popup\"");
}

// A dialog in another tab is answered by the server too, so that tab never stays blocked; the
// dialog tools keep to the first page.
TEST_F(TabsChromiumTest, DialogsOfOtherTabsAreAnsweredByTheServer) {
  host_->dialogAutoResolveTimeout = 300ms;
  std::string s = open();
  ASSERT_FALSE(call("yx_new_tab", {{"session_id", s}, {"url", url("/dialogs.html")}}).isError);
  // The click waits for the new tab to finish loading so that #confirm exists.
  ASSERT_FALSE(
      call("yx_wait_for", {{"session_id", s}, {"predicate", "document.readyState === 'complete'"}})
          .isError);
  auto click = async("yx_click", {{"session_id", s}, {"selector", "#confirm"}});
  EXPECT_EQ(finish(click, s).text, "clicked #confirm");
  EXPECT_EQ(call("yx_extract", {{"session_id", s}, {"selector", "#out"}}).text, "confirm:false");
  // The confirm was answered by the host, yet no record exists, because the dialog tools report
  // only the session's first page.
  EXPECT_EQ(call("yx_get_dialog", {{"session_id", s}}).text,
            "error: yx_get_dialog: no dialog has occurred on this session");
}

// Closing a session, or the host, while an automatic answer waits ends that wait at once.
TEST_F(TabsChromiumTest, PendingAutomaticAnswersEndWithTheSession) {
  // With a ten-minute auto-resolve timeout, any wait that ends quickly was ended by the session
  // close or the host shutdown.
  host_->dialogAutoResolveTimeout = 10min;
  std::string s = open();
  std::string t = open();
  for (const std::string& id : {s, t}) {
    ASSERT_FALSE(call("yx_navigate", {{"session_id", id}, {"url", url("/dialogs.html")}}).isError);
    // setTimeout lets the evaluation return 1 before the alert blocks the page.
    ASSERT_FALSE(call("yx_evaluate", {{"session_id", id},
                                      {"expression", "setTimeout(() => alert('later'), 0); 1"}})
                     .isError);
    ASSERT_FALSE(call("yx_wait_for_dialog", {{"session_id", id}}).isError);
  }
  // Neither waits for the ten minutes.
  EXPECT_EQ(call("yx_close_session", {{"session_id", s}}).text, "session " + s + " closed");
  auto start = std::chrono::steady_clock::now();
  // Shutdown must end session t's pending automatic answer; the two-second bound shows it did not
  // wait out the timeout.
  host_->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace yx::tools
