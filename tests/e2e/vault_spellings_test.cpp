// A typed credential comes back from the real browser in spellings of its own: CDP results write
// characters beyond ASCII as \u escapes, a submitted form carries it percent-encoded (and base64
// in the request's post data entries). Redact must leave none of them readable. Debian's
// chromium, launched once as the unprivileged user running the tests, fixture pages on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser_test_support.h"
#include "cdp/cdp.h"
#include "core/json.h"
#include "fixture/chromium.h"
#include "stderr_capture.h"
#include "vault/redact.h"
#include "vault/vault.h"

namespace yx {
namespace {

using namespace std::chrono_literals;
using browser::testing::StubHTTPServer;
using browser::testing::waitUntil;

// Quotation mark, backslash, space, "<&>", Latin-1, the euro sign and a character beyond the BMP.
const std::string kPassword = "p\u00e4ss \"w\\<&>\u20ac\U0001F600!";
const std::string kUser = "agent+x@example.com";

const char kLoginPage[] = R"(<!doctype html>
<meta charset="utf-8"><title>Sign in</title>
<form id="login" method="post" action="/done">
  <input type="email" id="email" name="email">
  <input type="password" id="password" name="password">
</form>)";

class VaultSpellingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = fixture::Chromium::start();
    if (!started) {
      *setupError_ = started.error().message();
      return;
    }
    browser_ = started->release();
    server_ = new StubHTTPServer([](const std::string& target) {
      const auto html = std::vector<std::pair<std::string, std::string>>{
          {"Content-Type", "text/html; charset=utf-8"}};
      if (target == "/login.html") return browser::testing::reply(kLoginPage, 200, html);
      if (target == "/done") return browser::testing::reply("<!doctype html><p>done", 200, html);
      return browser::testing::reply("not found", 404, {{"Content-Type", "text/plain"}});
    });
    client_ = &browser_->shared();
  }

  static void TearDownTestSuite() {
    client_ = nullptr;
    delete browser_;
    browser_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  // A page of its own in a fresh browser context, attached with a CDP session.
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << *setupError_;
    ASSERT_TRUE(setupError_->empty()) << *setupError_;
    ASSERT_NE(client_, nullptr);
    Json created = call("Target.createBrowserContext", Json::object());
    contextID_ = created.value("browserContextId", "");
    ASSERT_FALSE(contextID_.empty());
    Json target =
        call("Target.createTarget", Json{{"url", "about:blank"}, {"browserContextId", contextID_}});
    Json attached = call("Target.attachToTarget",
                         Json{{"targetId", target.value("targetId", "")}, {"flatten", true}});
    sess_ = attached.value("sessionId", "");
    ASSERT_FALSE(sess_.empty());
    store_->Register("site", vault::Credential{kUser, kPassword, "", {origin()}});
    caller_ = std::make_unique<cdp::CallerFor<vault::Caller>>(*client_);
  }

  void TearDown() override {
    if (IsSkipped() || client_ == nullptr) return;
    client().OnEvent(nullptr);
    if (!contextID_.empty()) {
      call("Target.disposeBrowserContext", Json{{"browserContextId", contextID_}});
    }
  }

  static cdp::Client& client() { return **client_; }
  static Context ctx() { return Context().withTimeout(30s); }
  static std::string origin() { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // The command's result; a failure fails the test and gives an empty object.
  Json call(std::string_view method, const Json& params, std::string_view sess = "") {
    std::string raw;
    auto st = client().Call(ctx(), method, params, sess, &raw);
    EXPECT_TRUE(st.has_value()) << method << ": " << st.error().message();
    if (!st) return Json::object();
    auto j = parseJSON(raw);
    return j ? *j : Json::object();
  }

  // The raw text of the "Runtime.evaluate" result, exactly as the browser sent it.
  std::string evalRaw(const std::string& expr) {
    std::string raw;
    auto st = client().Call(ctx(), "Runtime.evaluate",
                            Json{{"expression", expr}, {"returnByValue", true}}, sess_, &raw);
    EXPECT_TRUE(st.has_value()) << expr << ": " << st.error().message();
    return raw;
  }

  void navigate(const std::string& path) {
    call("Page.navigate", Json{{"url", origin() + path}}, sess_);
    std::string want = quoteJSON(origin() + path);
    bool loaded = waitUntil(
        [&] {
          auto r = parseJSON(
              evalRaw("location.href === " + want + " && document.readyState === 'complete'"));
          return r && (*r)["result"].value("value", false);
        },
        20s);
    ASSERT_TRUE(loaded) << "page did not load: " << path;
  }

  void login() {
    ASSERT_NO_FATAL_FAILURE(navigate("/login.html"));
    auto res = store_->Login(ctx(), *caller_, sess_, "site");
    ASSERT_TRUE(res.has_value()) << store_->Redact(sess_, res.error().message());
    ASSERT_EQ(res->injected, (std::vector<std::string>{"username", "password"}));
  }

  // Every spelling of both values, none of which may be readable after redaction.
  static std::vector<std::string> needles() {
    std::vector<std::string> out;
    for (const std::string& v : {kUser, kPassword}) {
      for (std::string& s : vault::detail::spellingsOf(v)) out.push_back(std::move(s));
    }
    // The readable stretches of the password, whatever escaping surrounds them.
    for (const char* piece : {"p\u00e4ss", "\\u00e4ss", "%C3%A4ss"}) out.push_back(piece);
    return out;
  }

  static void expectMasked(const std::string& text, std::string_view where) {
    for (const std::string& n : needles()) {
      EXPECT_EQ(text.find(n), std::string::npos) << where << " shows " << n << " in " << text;
    }
  }

  std::unique_ptr<vault::Store> store_ = vault::NewStore();
  // Made in SetUp: the client does not exist when the suite is skipped.
  std::unique_ptr<cdp::CallerFor<vault::Caller>> caller_;
  std::string contextID_;
  std::string sess_;

  static inline fixture::Chromium* browser_ = nullptr;
  static inline std::string* setupError_ = new std::string();
  static inline StubHTTPServer* server_ = nullptr;
  static inline const std::shared_ptr<cdp::Client>* client_ = nullptr;
};

TEST_F(VaultSpellingsTest, ValueReadBackThroughEvaluateIsMaskedInTheRawResult) {
  vault::testing::StderrCapture capture;
  ASSERT_NO_FATAL_FAILURE(login());

  std::string raw = evalRaw("document.getElementById('password').value");
  // The browser's own spelling: characters beyond ASCII as \u escapes.
  EXPECT_NE(raw.find("\\u00e4"), std::string::npos) << "raw result: " << raw;
  EXPECT_EQ(store_->Redact(sess_, raw),
            R"({"result":{"type":"string","value":")" + std::string(vault::kRedacted) + R"("}})");

  // The page's own encodings of the typed values, as a script or a URL would carry them.
  for (const char* expr : {
           "encodeURIComponent(document.getElementById('password').value)",
           "new URLSearchParams({p: document.getElementById('password').value}).toString()",
           "new URLSearchParams({e: document.getElementById('email').value}).toString()",
           "JSON.stringify({p: document.getElementById('password').value})",
           "new URL('http://h/?p=' + document.getElementById('password').value).search",
       }) {
    std::string r = evalRaw(expr);
    std::string redacted = store_->Redact(sess_, r);
    EXPECT_NE(redacted.find(vault::kRedacted), std::string::npos) << expr << ": " << r;
    expectMasked(redacted, expr);
  }
  expectMasked(capture.text(), "stderr");
}

TEST_F(VaultSpellingsTest, SubmittedFormBodyInNetworkEventsIsMasked) {
  vault::testing::StderrCapture capture;
  std::mutex mu;
  std::vector<std::string> posts;  // guarded by mu: raw params of POST requests of the session
  client().OnEvent(
      [&](std::string_view method, std::string_view sessionID, std::string_view params) {
        if (method != "Network.requestWillBeSent" || sessionID != sess_) return;
        auto j = parseJSON(params);
        if (!j || (*j)["request"].value("method", "") != "POST") return;
        std::lock_guard lock(mu);
        posts.emplace_back(params);
      });
  call("Network.enable", Json::object(), sess_);
  ASSERT_NO_FATAL_FAILURE(login());
  evalRaw("document.getElementById('login').submit()");
  // Ended by the request's event or the deadline.
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !posts.empty();
      },
      20s))
      << "no POST request seen";

  std::string raw;
  {
    std::lock_guard lock(mu);
    raw = posts.front();
  }
  auto event = parseJSON(raw);
  ASSERT_TRUE(event.has_value());
  const Json& request = (*event)["request"];
  ASSERT_TRUE(request.contains("postData")) << raw;
  // Form-encoded as the browser sent it: the redactor must know this spelling.
  EXPECT_NE(request["postData"].get<std::string>().find("password=p%C3%A4ss+"), std::string::npos)
      << raw;

  std::string redacted = store_->Redact(sess_, raw);
  expectMasked(redacted, "event");
  auto back = parseJSON(redacted);
  ASSERT_TRUE(back.has_value()) << "redaction broke the event's JSON";
  const std::string mask(vault::kRedacted);
  EXPECT_EQ((*back)["request"].value("postData", ""), "email=" + mask + "&password=" + mask);
  expectMasked(capture.text(), "stderr");
}

}  // namespace
}  // namespace yx
