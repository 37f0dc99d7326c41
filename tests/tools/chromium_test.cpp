// The tool layer against the real browser: every call goes through the real request frame
// (the dispatcher) into the tool host, whose sessions come from a real context pool of Debian's
// chromium, launched once per test process as the unprivileged user running the tests. Fixture
// pages are served on 127.0.0.1.
#include "fixture/chromium.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "cdp/cdp.h"
#include "core/format.h"
#include "core/json.h"
#include "fixture/fixture_server.h"
#include "host_fixture.h"
#include "rpc/rpc.h"
#include "stderr_capture.h"
#include "testfs/temp_dir.h"
#include "tools/tools.h"
#include "vault/vault.h"

namespace yx::tools {
namespace {

using namespace std::chrono_literals;
using hosttest::kHead;
using hosttest::PoolCaller;
using hosttest::Reply;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// A password with a quotation mark, a backslash, "&", "<" and characters beyond ASCII, and a
// prefix no page text contains, so that any spelling of it that leaks is found by the prefix.
const std::string kPassword = "Zq9Kw\"p\\a&s<s\u00e4\u20ac!";
// Like the password, it starts with a prefix no page contains; the final scan looks for that
// prefix.
const std::string kUser = "Zq7user@example.com";
// Registered as the credential's TOTP secret; the login reply lists totp among the injected
// fields.
const std::string kTOTPSecret = "JBFHX9CSUMMI2IFV";

// Mirrors every typed value into its text, its value attribute, the title and the console.
const std::string kMirrorPage =
    kHead +
    "<form onsubmit=\"return false\"><input type=\"email\" id=\"email\" name=\"email\">"
    "<input type=\"password\" id=\"password\" name=\"password\">"
    "<input type=\"text\" id=\"otp\" name=\"otp\" autocomplete=\"one-time-code\">"
    "<button type=\"button\">Sign in</button></form><p id=\"mirror\"></p>"
    "<script>for (const el of document.querySelectorAll('input')) el.addEventListener('input', "
    "() => { el.setAttribute('value', el.value); document.title = el.value; "
    "console.log('typed ' + el.value); document.getElementById('mirror').textContent = "
    "[...document.querySelectorAll('input')].map(i => i.value).join(' | '); });</script>";

// Tools tests against the shared browser. Every test uses the same three fixture pages and the
// same "site" credential.
class ToolsChromiumTest : public hosttest::HostChromiumTest {
 protected:
  static void SetUpTestSuite() {
    // When the suite cannot start, no pages are registered.
    if (!startSuite()) return;
    // Clicking Go writes "clicked:" plus the textbox value into #out. The 3000px spacer pushes
    // #far below the fold for the scroll-into-view case.
    server_->page("/form.html",
                  kHead +
                      "<input id=\"q\"><button id=\"go\" onclick=\"document.getElementById("
                      "'out').textContent='clicked:'+document.getElementById('q').value\">Go"
                      "</button><p id=\"out\"></p><div style=\"height:3000px\"></div>"
                      "<p id=\"far\">far</p>");
    server_->page("/login.html", kMirrorPage);
    // #late is added 300ms after load, so an appear expectation has to wait for it.
    server_->page("/late.html",
                  kHead +
                      "<script>setTimeout(() => { const p = document.createElement('p'); "
                      "p.id = 'late'; p.textContent = 'arrived'; document.body.append(p); "
                      "}, 300)</script>");
  }
  static void TearDownTestSuite() { stopSuite(); }

  // The credential is bound to the fixture server's origin only.
  void configure(Host& h) override {
    h.vault->Register("site",
                      vault::Credential{kUser, kPassword, kTOTPSecret, {server_->origin()}});
  }
};

TEST_F(ToolsChromiumTest, SessionLifecycle) {
  std::string a = open();
  std::string b = open();
  // Ids are "s_" followed by 24 lowercase hex digits.
  ASSERT_THAT(a, MatchesRegex("s_[0-9a-f]{24}"));
  EXPECT_NE(a, b);
  // With two sessions open, an omitted session_id is an error that reports the count.
  EXPECT_EQ(call("yx_snapshot").text, "error: session_id is required (2 sessions open)");

  Reply st = call("yx_status", {{"session_id", a}});
  ASSERT_FALSE(st.isError) << st.text;
  auto doc = parseJSON(st.text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["id"], a);
  EXPECT_EQ((*doc)["active"], false);
  EXPECT_EQ((*doc)["action_id"], "");
  EXPECT_EQ((*doc)["recording"], false);
  EXPECT_EQ((*doc)["tab_count"], 1);
  // The single tab's id is 32 uppercase hex digits.
  EXPECT_THAT((*doc)["active_tab"].get<std::string>(), MatchesRegex("[0-9A-F]{32}"));
  EXPECT_EQ((*doc)["waiting_for_human"], false);
  EXPECT_EQ((*doc)["takeover_reason"], "");
  // Cancel with nothing running reports an empty action id and false.
  EXPECT_EQ(call("yx_cancel", {{"session_id", a}}).text, R"({"action_id":"","canceled":false})");

  EXPECT_EQ(call("yx_close_session", {{"session_id", a}}).text, "session " + a + " closed");
  EXPECT_EQ(call("yx_status", {{"session_id", a}}).text, "error: unknown session " + quote(a));
  // One session left: the id may be omitted.
  EXPECT_FALSE(call("yx_status").isError);
  EXPECT_EQ(call("yx_close_session").text, "session " + b + " closed");
  EXPECT_EQ(call("yx_nope").text, "error: no open session (call yx_new_session first)");
}

TEST_F(ToolsChromiumTest, PageToolsOnAForm) {
  std::string s = open();
  EXPECT_EQ(call("yx_nope").text, "error: unknown tool \"yx_nope\"");
  // The padded URL is accepted, and the reply echoes it as given, spaces included.
  EXPECT_EQ(call("yx_navigate", {{"url", " " + url("/form.html") + " "}}).text,
            "navigated to  " + url("/form.html") + " ");
  EXPECT_THAT(call("yx_navigate", {{"url", "file:///etc/passwd"}}).text,
              HasSubstr("refused scheme \"file\""));

  Reply snap = call("yx_snapshot");
  ASSERT_FALSE(snap.isError) << snap.text;
  // Refs are numbered in document order: the textbox is e1, the button e2.
  EXPECT_THAT(snap.text, HasSubstr("[e1] textbox"));
  EXPECT_THAT(snap.text, HasSubstr("[e2] button \"Go\""));

  EXPECT_EQ(call("yx_type", {{"ref", "e1"}, {"text", "a\u00e9b"}}).text, "typed 3 chars into e1");
  EXPECT_EQ(call("yx_click", {{"ref", "e2"}}).text, "clicked e2");
  EXPECT_EQ(call("yx_extract", {{"selector", "#out"}}).text, "clicked:a\u00e9b");
  // A selector that matches nothing yields null; keys come back sorted.
  EXPECT_EQ(call("yx_extract_all", {{"fields", {{"out", "#out"}, {"none", "#missing"}}}}).text,
            R"({"none":null,"out":"clicked:aéb"})");
  EXPECT_EQ(call("yx_extract_all").text,
            "error: yx_extract_all: fields is required and must be non-empty");
  EXPECT_EQ(call("yx_evaluate", {{"expression", "undefined"}}).text, "null");
  EXPECT_EQ(call("yx_evaluate", {{"expression", "({b: 1, a: '<'})"}}).text,
            R"({"a":"\u003c","b":1})");
  EXPECT_EQ(call("yx_press", {{"key", "Tab"}}).text, "pressed Tab");
  // Coordinates are rounded: 1.5 becomes 2 and 2.4 becomes 2.
  EXPECT_EQ(call("yx_click_at", {{"x", 1.5}, {"y", 2.4}}).text, "clicked at (2,2)");
  EXPECT_EQ(call("yx_wait_for", {{"predicate", "true"}}).text, "condition met");
  EXPECT_EQ(
      call("yx_set_cookies", {{"cookies", {{{"name", "k"}, {"value", "v"}, {"url", url("/")}}}}})
          .text,
      "set 1 cookie(s)");
  EXPECT_THAT(call("yx_get_cookies").text, HasSubstr(R"("name":"k")"));

  Reply shot = call("yx_screenshot");
  ASSERT_FALSE(shot.isError) << shot.text;
  EXPECT_EQ(shot.content[0]["type"], "image");
  EXPECT_EQ(shot.content[0]["mimeType"], "image/png");
  Reply pdf = call("yx_pdf");
  ASSERT_FALSE(pdf.isError) << pdf.text;
  EXPECT_EQ(pdf.content[0]["resource"]["uri"], "yx://pdf/current.pdf");
  Reply mark = call("yx_mark");
  ASSERT_FALSE(mark.isError) << mark.text;
  ASSERT_EQ(mark.content.size(), 2u);
  EXPECT_EQ(mark.content[0]["type"], "image");
  // Two marks, one for the textbox and one for the button; the reply is an image plus a text
  // legend starting at e1.
  EXPECT_THAT(mark.content[1]["text"].get<std::string>(),
              StartsWith("2 marks (act with yx_click ref=\u2026):\n[e1] input \"\" @ 8,8 "));
  // The overlay used for marking is gone from the page afterwards.
  EXPECT_EQ(call("yx_evaluate", {{"expression", "!!document.getElementById('__yxSoM')"}}).text,
            "false");
  EXPECT_EQ(call("yx_scroll", {{"dx", 0}, {"dy", 500}}).text, "scrolled by (0,500)");
  // With a selector, the element is scrolled into view and dy plays no part in the reply.
  EXPECT_EQ(call("yx_scroll", {{"selector", "#far"}, {"dy", 5}}).text, "scrolled #far into view");
  EXPECT_EQ(call("yx_back").text, "navigated back");
  EXPECT_EQ(call("yx_forward").text, "navigated forward");
  EXPECT_EQ(call("yx_reload").text, "reloaded");
  (void)s;
}

TEST_F(ToolsChromiumTest, Expect) {
  open();
  ASSERT_FALSE(call("yx_navigate", {{"url", url("/late.html")}}).isError);
  EXPECT_THAT(call("yx_expect", {{"kind", "appear"}, {"arg", "#late"}, {"timeout_ms", 5000}}).text,
              MatchesRegex("fired: .* matched after [0-9]+ms"));
  EXPECT_EQ(call("yx_expect", {{"kind", "appear"}, {"arg", "#never"}, {"timeout_ms", 200}}).text,
            "condition \"appear\" \"#never\" did not occur within 200ms");
}

// Each case is sent with the same selector, and the reply is compared exactly, so the order of
// checks (required, exists, directory, forbidden, regular file) shows.
TEST_F(ToolsChromiumTest, SetFileInputRefusals) {
  open();
  testing::TempDir dir("yx-tools");
  std::string file = dir.write("up.txt", "x");
  std::string secrets = dir.write("secrets.json", "{}");
  // A symlink to the secrets file must be refused just like the file itself.
  ASSERT_EQ(::symlink(secrets.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Makes secrets.json the file the host treats as its secrets path.
  host_->secretsPath = secrets;
  ASSERT_FALSE(call("yx_navigate", {{"url", "about:blank"}}).isError);
  // Replaces the page body with a single file input #f.
  ASSERT_FALSE(call("yx_evaluate", {{"expression",
                                     "document.body.innerHTML = "
                                     "'<input type=file id=f>'"}})
                   .isError);

  struct Case {
    std::string path;
    std::string reply;
  };
  const Case cases[] = {
      {"", "error: yx_set_file_input: path is required"},
      {dir / "missing",
       "error: yx_set_file_input: stat " + dir / "missing" + ": no such file or directory"},
      {dir.path(),
       "error: yx_set_file_input: " + quote(dir.path()) + " is a directory, not a file"},
      {secrets, "error: yx_set_file_input: " + quote(secrets) + " may not be uploaded"},
      {dir / "link", "error: yx_set_file_input: " + quote(dir / "link") + " may not be uploaded"},
      {"/proc/self/environ",
       "error: yx_set_file_input: \"/proc/self/environ\" may not be uploaded"},
      {"/dev/null", "error: yx_set_file_input: \"/dev/null\" may not be uploaded"},
      {dir / "fifo", "error: yx_set_file_input: " + quote(dir / "fifo") + " is not a regular file"},
      {dir.path() + "/./up.txt", "set file input #f to " + file},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("yx_set_file_input", {{"selector", "#f"}, {"path", c.path}}).text, c.reply)
        << c.path;
  }
  // The accepted path "dir/./up.txt" is reported as the plain path, and the page sees the file's
  // name.
  EXPECT_EQ(
      call("yx_evaluate", {{"expression", "document.getElementById('f').files[0].name"}}).text,
      "\"up.txt\"");
}

// A wait on a predicate that is never true occupies the session until it is canceled.
TEST_F(ToolsChromiumTest, StatusAndCancelAnswerWhileAWaitHoldsTheSession) {
  std::string s = open();
  auto wait = std::async(std::launch::async, [&] {
    return call("yx_wait_for", {{"session_id", s}, {"predicate", "false"}});
  });
  // The wait registers as the session's action; status and cancel skip its lock.
  std::string actionID;
  // Polls status up to 100 times at 20ms, about 2s, until the wait shows up as the session's
  // action.
  for (int i = 0; i < 100 && actionID.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    auto doc = parseJSON(call("yx_status", {{"session_id", s}}).text);
    ASSERT_TRUE(doc);
    actionID = (*doc)["action_id"].get<std::string>();
  }
  ASSERT_THAT(actionID, StartsWith("action-"));
  auto start = std::chrono::steady_clock::now();
  // Cancel names the running action and reports true; the wait must then end within 5s.
  EXPECT_EQ(call("yx_cancel", {{"session_id", s}}).text,
            R"({"action_id":")" + actionID + R"(","canceled":true})");
  Reply waited = wait.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(waited.isError);
  EXPECT_THAT(waited.text, HasSubstr("context canceled"));
  // The session goes on.
  EXPECT_EQ(call("yx_evaluate", {{"session_id", s}, {"expression", "1+1"}}).text, "2");
  // Once the wait has ended, no action is left to cancel.
  EXPECT_EQ(call("yx_cancel", {{"session_id", s}}).text, R"({"action_id":"","canceled":false})");
}

// While session a is stuck in an endless wait, session b must still answer within 5s.
TEST_F(ToolsChromiumTest, TwoSessionsNeverWaitForEachOther) {
  std::string a = open();
  std::string b = open();
  auto slow = std::async(std::launch::async, [&] {
    return call("yx_wait_for", {{"session_id", a}, {"predicate", "false"}});
  });
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("yx_evaluate", {{"session_id", b}, {"expression", "'b'"}}).text, "\"b\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The wait on a is still running after b answered.
  EXPECT_TRUE(slow.wait_for(0s) == std::future_status::timeout);
  // Cancel ends the endless wait so the test can finish.
  call("yx_cancel", {{"session_id", a}});
  EXPECT_TRUE(slow.get().isError);
}

TEST_F(ToolsChromiumTest, TakeoverGate) {
  std::string s = open();
  EXPECT_EQ(call("yx_resume_from_takeover").text,
            "error: session is not waiting for human takeover");
  EXPECT_EQ(call("yx_request_human_takeover").text,
            "error: yx_request_human_takeover: reason is required");
  EXPECT_EQ(call("yx_request_human_takeover", {{"reason", "captcha"}}).text,
            R"({"reason":"captcha","waiting_for_human":true})");
  // A second request keeps the first reason, "captcha", instead of replacing it.
  EXPECT_EQ(call("yx_request_human_takeover", {{"reason", "other"}}).text,
            R"({"reason":"captcha","waiting_for_human":true})");
  // Page tools are refused while the session waits for a human.
  EXPECT_EQ(call("yx_navigate", {{"url", "about:blank"}}).text,
            "error: session " + quote(s) + " is waiting for human takeover: captcha");
  auto doc = parseJSON(call("yx_status").text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["waiting_for_human"], true);
  EXPECT_EQ((*doc)["takeover_reason"], "captcha");
  EXPECT_EQ(call("yx_resume_from_takeover").text, "resumed from human takeover");
  EXPECT_EQ(call("yx_navigate", {{"url", "about:blank"}}).text, "navigated to about:blank");
}

TEST_F(ToolsChromiumTest, ACallQueuedBehindACloseFindsTheSessionClosed) {
  std::string s = open();
  // The predicate becomes true about 2s after its first evaluation, because window.__until is set
  // only once.
  auto wait = std::async(std::launch::async, [&] {
    return call(
        "yx_wait_for",
        {{"session_id", s},
         {"predicate", "Date.now() > (window.__until = window.__until || Date.now() + 2000)"}});
  });
  // The wait holds the session's lock once it is registered as the session's action.
  for (int i = 0;
       i < 250 &&
       parseJSON(call("yx_status", {{"session_id", s}}).text).value_or(Json())["active"] != true;
       ++i) {
    // Polls up to 250 times at 20ms, about 5s, until the session reports itself active.
    std::this_thread::sleep_for(20ms);
  }
  auto close = std::async(std::launch::async, [&] {
    return call("yx_close_session", {{"session_id", s}});
  });
  std::this_thread::sleep_for(200ms);  // the close asks for the lock first
  // Queued behind the close, this call finds the session closed rather than running.
  Reply queued = call("yx_evaluate", {{"session_id", s}, {"expression", "1"}});
  EXPECT_EQ(queued.text, "error: session " + quote(s) + " was closed");
  // The close waits for the running wait to finish instead of canceling it.
  EXPECT_EQ(wait.get().text, "condition met");
  EXPECT_EQ(close.get().text, "session " + s + " closed");
}

// The credential never leaves through a reply, an error or a log line, in any spelling, while
// the page mirrors it everywhere it can.
TEST_F(ToolsChromiumTest, LoggedInCredentialsNeverLeave) {
  // Captures stderr for the whole test, so log lines are scanned as well.
  vault::testing::StderrCapture stderrCapture;
  std::string s = open();
  std::string other = open();
  ASSERT_FALSE(call("yx_navigate", {{"session_id", s}, {"url", url("/login.html")}}).isError);
  // The login fills email, password and one-time code on the mirror page.
  Reply login = call("yx_login", {{"session_id", s}, {"name", "site"}});
  ASSERT_EQ(login.text, "logged in as \"site\" on " + server_->origin() +
                            " (injected: username+password+totp)");

  std::vector<Reply> replies;
  // Collects replies for the final scan while passing each through unchanged.
  auto keep = [&](Reply r) {
    replies.push_back(r);
    return r;
  };
  const std::string mirror =
      keep(call("yx_extract", {{"session_id", s}, {"selector", "#mirror"}})).text;
  EXPECT_THAT(mirror, HasSubstr(std::string(vault::kRedacted)));
  EXPECT_THAT(keep(call("yx_snapshot", {{"session_id", s}})).text,
              HasSubstr(std::string(vault::kRedacted)));
  keep(call("yx_read_page", {{"session_id", s}}));
  keep(call("yx_extract_all",
            {{"session_id", s}, {"fields", {{"m", "#mirror"}, {"p", "#password"}}}}));
  keep(call("yx_extract", {{"session_id", s}, {"selector", "title"}}));
  // An error text that carries the secret, quoted.
  Reply err = keep(call("yx_click", {{"session_id", s}, {"selector", "#nope-" + kPassword}}));
  EXPECT_TRUE(err.isError);
  keep(call("yx_status", {{"session_id", s}}));

  // The tools whose output cannot be scrubbed are refused, on this session only.
  for (std::string_view tool : {"yx_evaluate", "yx_screenshot", "yx_pdf", "yx_mark",
                                "yx_get_cookies", "yx_wait_for", "yx_expect", "yx_record_start"}) {
    // The same arguments serve every listed tool; each must be refused before any argument is
    // used.
    Reply r = keep(call(tool, {{"session_id", s}, {"expression", "1"}, {"predicate", "true"}}));
    EXPECT_EQ(r.text, "error: " + std::string(tool) +
                          " is disabled while a credential is injected in this session: it could "
                          "exfiltrate the secret (transformed text or captured pixels the redactor "
                          "cannot scrub). Start a new session to re-enable it");
  }
  // The refusal applies only to the session with the injected credential.
  EXPECT_FALSE(call("yx_screenshot", {{"session_id", other}}).isError);
  // A selector that would test the password one character at a time is refused; exact ones work.
  Reply probe =
      keep(call("yx_extract", {{"session_id", s}, {"selector", "#password[value^=\"Z\"]"}}));
  EXPECT_THAT(probe.text, HasSubstr("is refused while a credential is injected"));
  EXPECT_FALSE(call("yx_extract", {{"session_id", s}, {"selector", "input[value=\"x\"]"}}).isError);
  EXPECT_FALSE(call("yx_extract", {{"session_id", other}, {"selector", "[value^=\"Z\"]"}}).isError);
  EXPECT_FALSE(call("yx_click", {{"session_id", s}, {"selector", "button"}}).isError);

  std::string log = stderrCapture.text();
  // Items without a text member, such as images, are scanned as empty text.
  for (const Reply& r : replies) {
    for (const Json& item : r.content) {
      std::string text = item.value("text", "");
      EXPECT_THAT(text, AllOf(Not(HasSubstr("Zq9Kw")), Not(HasSubstr("Zq7user"))));
    }
    EXPECT_THAT(r.line, AllOf(Not(HasSubstr("Zq9Kw")), Not(HasSubstr("Zq7user"))));
  }
  // Both prefixes are searched in replies, reply lines and stderr, so any spelling of the secret
  // that keeps its start is caught.
  EXPECT_THAT(log, AllOf(Not(HasSubstr("Zq9Kw")), Not(HasSubstr("Zq7user"))));
}

}  // namespace
}  // namespace yx::tools
