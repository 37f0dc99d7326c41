// The context pool and the credential vault against the real browser: Debian's chromium,
// launched once per suite as the unprivileged user running the tests, with fixture pages served
// on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser_test_support.h"
#include "cdp/cdp.h"
#include "core/json.h"
#include "fixture/chromium.h"
#include "server/adapters.h"
#include "session/pool.h"
#include "vault/vault.h"

namespace yx {
namespace {

using namespace std::chrono_literals;
using browser::testing::readFile;
using browser::testing::StubHTTPServer;
using browser::testing::waitUntil;

// One browser for the whole suite; each test makes the pools it needs and closes them again, and
// every test ends with no browser context left over.
class E2ETest : public ::testing::Test {
 protected:
  // A failed browser start is kept in setupError_ instead of asserting here, so each test's SetUp
  // reports it.
  static void SetUpTestSuite() {
    auto started = fixture::Chromium::start();
    if (!started) {
      *setupError_ = started.error().message();
      return;
    }
    // The suite owns the raw pointer from here until TearDownTestSuite deletes it.
    browser_ = started->release();
    server_ = new StubHTTPServer([](const std::string& target) {
      // The query string is cut off before matching. With no '?' the whole target is kept.
      std::string name = target.substr(0, target.find('?'));
      if (name == "/login.html" || name == "/password-only.html") {
        return browser::testing::reply(readFile(std::string(YX_VAULT_FIXTURES) + name), 200,
                                       {{"Content-Type", "text/html; charset=utf-8"}});
      }
      if (name == "/page.html") {
        return browser::testing::reply("<!doctype html><title>page</title><p>page</p>", 200,
                                       {{"Content-Type", "text/html; charset=utf-8"}});
      }
      return browser::testing::reply("not found", 404, {{"Content-Type", "text/plain"}});
    });

    // Points at the browser's own shared_ptr rather than a copy, so it is valid only while
    // browser_ lives.
    client_ = &browser_->shared();
  }

  static void TearDownTestSuite() {
    // Cleared first so that nothing reaches the client once the browser that owns it is deleted.
    client_ = nullptr;
    delete browser_;
    browser_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Running as root the test is skipped, not failed, carrying whatever start error was recorded.
    if (::geteuid() == 0) GTEST_SKIP() << *setupError_;
    // A failed browser start fails every test with the start's message.
    ASSERT_TRUE(setupError_->empty()) << *setupError_;
    ASSERT_NE(client_, nullptr);
  }

  void TearDown() override {
    // Closes every pool made through newPool. Then the browser's list must be empty, which catches
    // contexts leaked by any test.
    if (IsSkipped() || client_ == nullptr) return;
    for (auto& p : pools_) EXPECT_TRUE(p->Close(ctx()).has_value());
    pools_.clear();
    auto left = contexts();
    EXPECT_TRUE(left.empty()) << "browser contexts left over: " << left.size();
  }

  // Each call gets a fresh 30-second deadline of its own.
  static Context ctx() { return Context().withTimeout(30s); }
  // client_ points at a shared_ptr, hence the double dereference.
  static cdp::Client& client() { return **client_; }
  static std::string origin() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  static std::string url(std::string_view path) { return origin() + std::string(path); }

  // The pool is kept in pools_ so TearDown closes it. The returned reference lives as long as that
  // entry.
  session::Pool& newPool(int warm) {
    session::Config cfg;
    cfg.WarmContexts = warm;
    cfg.TenantID = "t_e2e";
    pools_.push_back(
        session::NewPool(std::make_shared<server::PoolCaller>(*client_), nullptr, cfg));
    return *pools_.back();
  }

  // The browser's own list of (non-default) contexts.
  static std::vector<std::string> contexts() {
    std::string raw;
    // The list comes from the browser itself, independent of what any pool believes it holds.
    auto st = client().Call(ctx(), "Target.getBrowserContexts", nullptr, "", &raw);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    std::vector<std::string> ids;
    // A failed call or an unexpected reply yields an empty list. Only the failed call also fails
    // the test.
    if (!st) return ids;
    auto j = parseJSON(raw);
    if (!j) return ids;
    const Json& listed = (*j)["browserContextIds"];
    if (!listed.is_array()) return ids;
    for (size_t i = 0; i < listed.size(); ++i) ids.push_back(listed[i].get<std::string>());
    return ids;
  }

  static bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  // The value of expr in the session's page; a failed evaluation fails the test and gives null.
  static Json eval(const std::string& sess, const std::string& expr) {
    std::string raw;
    auto st = client().Call(ctx(), "Runtime.evaluate",
                            Json{{"expression", expr}, {"returnByValue", true}}, sess, &raw);
    EXPECT_TRUE(st.has_value()) << expr << ": " << st.error().message();
    if (!st) return nullptr;
    auto j = parseJSON(raw);
    EXPECT_TRUE(j.has_value());
    if (!j) return nullptr;
    // An exception in the page fails the test, but any value present is still returned.
    EXPECT_FALSE(j->contains("exceptionDetails")) << expr << ": " << raw;
    auto r = j->find("result");
    if (r == j->end() || !r->is_object()) return nullptr;
    auto v = r->find("value");
    // A result without "value", such as undefined, gives null Json.
    return v == r->end() ? Json() : *v;
  }

  // Navigates the session's page and waits until the new document has loaded.
  static void navigate(const std::string& sess, const std::string& to) {
    std::string raw;
    // Fails when the browser reports errorText, which is how navigate signals that a page could
    // not be loaded.
    auto st = client().Call(ctx(), "Page.navigate", Json{{"url", to}}, sess, &raw);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto j = parseJSON(raw);
    ASSERT_TRUE(j.has_value());
    ASSERT_FALSE(j->contains("errorText")) << raw;
    // dump() yields a quoted, escaped string, which is a valid JavaScript string literal for the
    // comparison.
    Json target = to;
    // Polled because Page.navigate can return before the new document exists. Both the URL and
    // readyState must match.
    bool loaded = waitUntil(
        [&] {
          return eval(sess, "location.href === " + target.dump() +
                                " && document.readyState === 'complete'") == Json(true);
        },
        20s);
    ASSERT_TRUE(loaded) << "page did not load: " << to;
  }

  // window.__state() of a fixture page.
  static Json state(const std::string& sess) {
    // __state() returns JSON text. A non-string or unparsable result gives null.
    Json text = eval(sess, "window.__state()");
    if (!text.is_string()) return nullptr;
    auto j = parseJSON(text.get<std::string>());
    return j ? *j : Json();
  }

  std::vector<std::shared_ptr<session::Pool>> pools_;

  static inline fixture::Chromium* browser_ = nullptr;
  static inline std::string* setupError_ = new std::string();
  static inline StubHTTPServer* server_ = nullptr;
  static inline const std::shared_ptr<cdp::Client>* client_ = nullptr;
};

// ---- Pool ----

using PoolE2ETest = E2ETest;

// With one warm context configured, the first acquisition is cold and the pool then fills its warm
// slot. The second acquisition takes that warm context, and each is a separate browser context.
TEST_F(PoolE2ETest, ColdThenWarmAndContextsDisposed) {
  auto& pool = newPool(1);
  auto a = pool.Acquire(ctx(), "");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_FALSE(a->Warm);

  // The warm context appears only after the first Acquire returns, so the test polls instead of
  // checking once.
  ASSERT_TRUE(waitUntil([&] { return pool.stats().warm == 1; }, 30s))
      << "no warm context after the first acquisition";
  auto b = pool.Acquire(ctx(), "");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_TRUE(b->Warm);
  EXPECT_NE(a->ContextID, b->ContextID);

  auto listed = contexts();
  EXPECT_TRUE(contains(listed, a->ContextID));
  EXPECT_TRUE(contains(listed, b->ContextID));

  // Releasing a disposes of a's browser context and leaves b's in place.
  ASSERT_TRUE(pool.Release(ctx(), a->ID).has_value());
  listed = contexts();
  EXPECT_FALSE(contains(listed, a->ContextID));
  EXPECT_TRUE(contains(listed, b->ContextID));

  // Close disposes of the active session and of the warm context replenished meanwhile.
  ASSERT_TRUE(pool.Close(ctx()).has_value());
  EXPECT_TRUE(contexts().empty());
}

// Both pages are on the same origin, so any sharing would show. Isolation comes only from the
// separate browser contexts.
TEST_F(PoolE2ETest, SessionsOnOneOriginShareNoCookiesOrStorage) {
  auto& pool = newPool(0);
  auto a = pool.Acquire(ctx(), "");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto b = pool.Acquire(ctx(), "");
  ASSERT_TRUE(b.has_value()) << b.error().message();

  ASSERT_NO_FATAL_FAILURE(navigate(a->CDPSess, url("/page.html")));
  eval(a->CDPSess, "document.cookie = 'yx=from-a; path=/'; localStorage.setItem('yx', 'from-a')");
  // The values did stick in A, so their absence in B is isolation, not a failed write.
  EXPECT_EQ(eval(a->CDPSess, "document.cookie"), Json("yx=from-a"));
  EXPECT_EQ(eval(a->CDPSess, "localStorage.getItem('yx')"), Json("from-a"));

  ASSERT_NO_FATAL_FAILURE(navigate(b->CDPSess, url("/page.html")));
  EXPECT_EQ(eval(b->CDPSess, "document.cookie"), Json(""));
  // getItem's null comes back as null Json.
  EXPECT_EQ(eval(b->CDPSess, "localStorage.getItem('yx')"), Json());
}

// ---- Vault ----

class VaultE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    // Stops when the base SetUp skipped or failed, so no pool is made without a browser.
    if (IsSkipped() || HasFatalFailure()) return;
    // A pool without warm contexts, so the session is created cold. Its CDP session is what Login
    // and Redact are keyed on.
    auto s = newPool(0).Acquire(ctx(), "");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    sess_ = s->CDPSess;
    callerPtr_ = std::make_unique<cdp::CallerFor<vault::Caller>>(*client_);
  }

  static vault::Credential credential(std::string origin) {
    vault::Credential c;
    c.username = "agent@example.com";
    // The quote, ampersand, angle brackets and apostrophe test that filling the field does not
    // mangle special characters.
    c.password = "p\"w&<x>'1";
    c.totpSecret = "JBFHX9CSUMMI2IFV";
    c.origins = {std::move(origin)};
    return c;
  }

  static std::string code(std::chrono::system_clock::time_point t) {
    // The code for t floored to whole seconds. Comparing against both before and after covers a
    // login that spans a TOTP step boundary.
    auto c = vault::TOTP("JBFHX9CSUMMI2IFV", std::chrono::floor<std::chrono::seconds>(t));
    EXPECT_TRUE(c.has_value());
    return c ? *c : std::string();
  }

  std::unique_ptr<vault::Store> store_ = vault::NewStore();
  // Made in SetUp: the client does not exist when the suite is skipped.
  std::unique_ptr<cdp::CallerFor<vault::Caller>> callerPtr_;
  cdp::CallerFor<vault::Caller>* caller() { return callerPtr_.get(); }
  std::string sess_;
};

TEST_F(VaultE2ETest, LoginFillsTheRealForm) {
  store_->Register("site", credential(origin()));
  ASSERT_NO_FATAL_FAILURE(navigate(sess_, url("/login.html")));
  ASSERT_EQ(state(sess_).value("email", ""), "stale@example.com");

  auto before = std::chrono::system_clock::now();
  auto res = store_->Login(ctx(), *caller(), sess_, "site");
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->origin, origin());
  EXPECT_TRUE(res->allowed);
  // Lists what was typed, in order. The third entry is the one-time code.
  EXPECT_EQ(res->injected, (std::vector<std::string>{"username", "password", "totp"}));

  Json st = state(sess_);
  EXPECT_EQ(st.value("email", ""), "agent@example.com") << st.dump();  // replaced, not appended
  EXPECT_EQ(st.value("password", ""), "p\"w&<x>'1");
  std::string otp = st.value("otp", "");
  EXPECT_TRUE(otp == code(before) || otp == code(after)) << otp;
  // The search field must stay empty, and its input count stays 0.
  EXPECT_EQ(st.value("search", "x"), "");
  // The page saw trusted input events, as a framework listening for them would.
  Json inputs = st.value("inputs", Json::object());
  for (const char* field : {"email", "password", "otp"}) {
    // Each field filled must have seen at least one input event.
    EXPECT_GT(inputs.value(field, 0), 0) << field;
  }
  EXPECT_EQ(inputs.value("q", -1), 0);

  std::string text = "typed p\"w&<x>'1 into the form";
  // The password is masked in text tied to this session. Another session's text is returned
  // unchanged.
  EXPECT_EQ(store_->Redact(sess_, text),
            "typed " + std::string(vault::kRedacted) + " into the form");
  EXPECT_EQ(store_->Redact("another-session", text), text);
}

TEST_F(VaultE2ETest, PasswordOnlyPageGetsThePasswordOnly) {
  store_->Register("site", credential(origin()));
  ASSERT_NO_FATAL_FAILURE(navigate(sess_, url("/password-only.html")));

  auto res = store_->Login(ctx(), *caller(), sess_, "site");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  // With no username or code field on the page, only the password is typed.
  EXPECT_EQ(res->injected, (std::vector<std::string>{"password"}));
  EXPECT_EQ(state(sess_).value("password", ""), "p\"w&<x>'1");
}

TEST_F(VaultE2ETest, OtherOriginIsRefusedAndNothingTyped) {
  // Same host and port under another name: a different origin.
  store_->Register("site", credential("http://localhost:" + std::to_string(server_->port())));
  ASSERT_NO_FATAL_FAILURE(navigate(sess_, url("/login.html")));

  auto res = store_->Login(ctx(), *caller(), sess_, "site");
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(vault::ErrOriginDenied)) << res.error().message();

  Json st = state(sess_);
  // The page is untouched: the stale email is still there, and no field received input.
  EXPECT_EQ(st.value("email", ""), "stale@example.com");
  EXPECT_EQ(st.value("password", "x"), "");
  EXPECT_EQ(st.value("otp", "x"), "");
  Json inputs = st.value("inputs", Json::object());
  for (const char* field : {"q", "email", "password", "otp"}) {
    EXPECT_EQ(inputs.value(field, -1), 0) << field;
  }
  // The refused login leaves the session not armed.
  EXPECT_FALSE(store_->Armed(sess_));
}

}  // namespace
}  // namespace yx
