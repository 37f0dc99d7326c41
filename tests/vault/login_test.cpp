/*
 * Drives Store::Login against FakePage to pin down how a login runs over CDP. First comes one
 * origin read. Then, for each non-empty credential member, a focus script is tried per selector in
 * a fixed order, and Input.insertText goes into the first field that takes focus. Each typed value
 * is armed for redaction in the session. Further tests cover exact origin matching, the bounded
 * audit log, how long values stay armed, and failing or odd replies. Each LoginTest has a fresh
 * Store whose clock reads now_, so a test moves time by adding seconds to now_.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/sync.h"
#include "fake_page.h"
#include "vault/vault.h"

namespace yx::vault {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakePage;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using testing::Reply;

constexpr std::string_view kSess = "CDP-SESSION-1";
// Must equal the secret registered in SetUp, so that codeNow() reproduces the code Login typed.
constexpr std::string_view kTOTPSecret = "JBFHX9CSUMMI2IFV";

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock reads now_ on every call. now_ is atomic because the store also reads it from the
    // login thread in StoreAnswersWhileAnInsertIsInFlight.
    store_ = NewStore([this] { return system_clock::time_point(seconds(now_.load())); });
    // The page's default origin is the second entry, which shows that any listed origin is
    // accepted, not just the first.
    store_->Register("app", Credential{"alice@example.com",
                                       "s3cret!",
                                       std::string(kTOTPSecret),
                                       {"https://other.example", "https://app.example"}});
  }

  // Equals the typed code only while now_ has not moved since the login.
  std::string codeNow() const {
    return *TOTP(kTOTPSecret, std::chrono::sys_seconds(seconds(now_.load())));
  }

  std::atomic<int64_t> now_{1700000000};
  std::unique_ptr<Store> store_;
  FakePage page_;
};

TEST_F(LoginTest, FillsAllThreeFieldsAndArmsWhatItTyped) {
  page_.fields = {"input[type=\"email\"]", "input[type=\"password\"]", "input[name=\"otp\"]"};
  auto r = store_->Login({}, page_, kSess, "app");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->origin, "https://app.example");
  EXPECT_TRUE(r->allowed);
  EXPECT_THAT(r->injected, ElementsAre("username", "password", "totp"));
  EXPECT_EQ(page_.typed["input[type=\"email\"]"], "alice@example.com");
  EXPECT_EQ(page_.typed["input[type=\"password\"]"], "s3cret!");
  EXPECT_EQ(page_.typed["input[name=\"otp\"]"], codeNow());
  EXPECT_TRUE(store_->Armed(kSess));
  auto canaries = store_->Canaries(kSess);
  ASSERT_FALSE(canaries.empty());
  // The user name is armed first because it is typed first; the list may hold more spellings after
  // the plain values.
  EXPECT_EQ(canaries.front(), "alice@example.com");  // arming order, each value as typed first
  EXPECT_THAT(canaries,
              IsSupersetOf(std::vector<std::string>{"alice@example.com", "s3cret!", codeNow()}));
  // Every command, including the origin read, must carry the session that Login was given.
  for (const auto& c : page_.calls) EXPECT_EQ(c.session, kSess) << c.method;
}

TEST_F(LoginTest, SendsTheOriginReadAndFocusScriptsAsWritten) {
  page_.fields = {"input[type=\"email\"]"};
  ASSERT_TRUE(store_->Login({}, page_, kSess, "app"));
  ASSERT_GE(page_.calls.size(), 3u);
  EXPECT_EQ(page_.calls[0].method, "Runtime.evaluate");
  EXPECT_EQ(toJSON(page_.calls[0].params),
            R"({"awaitPromise":true,"expression":"location.origin","returnByValue":true})");
  // The script checks the origin again inside the page, so a navigation after the origin read
  // makes it return false. Selector and origin are embedded as JSON string literals, hence the
  // escaped quotes in the selector. FakePage::parseFocusScript relies on these exact markers. The
  // field is cleared before text is inserted.
  EXPECT_EQ(page_.calls[1].params["expression"],
            "(()=>{if(location.origin!==\"https://app.example\")return false;"
            "const el=document.querySelector(\"input[type=\\\"email\\\"]\");if(!el)return false;"
            "el.focus();el.value='';return document.activeElement===el;})()");
  EXPECT_EQ(page_.calls[2].method, "Input.insertText");
  EXPECT_EQ(toJSON(page_.calls[2].params), R"({"text":"alice@example.com"})");
}

TEST_F(LoginTest, UserNameGoesIntoTheFirstSelectorInListOrder) {
  const std::vector<std::string> order = {
      "input[type=\"email\"]",    "input[autocomplete=\"username\"]",
      "input[name=\"username\"]", "input[name=\"email\"]",
      "input[name=\"user\"]",     "input[id=\"username\"]",
      "input[id=\"email\"]",      "input[type=\"text\"]"};
  // For i = 2, only name="username" and the five selectors after it exist, so that selector must
  // be filled and none of the later ones.
  for (size_t i = 0; i < order.size(); ++i) {
    FakePage page;
    // This selector and every later one match; the first of them must win.
    page.fields.insert(order.begin() + static_cast<std::ptrdiff_t>(i), order.end());
    page.fields.insert("input[type=\"password\"]");
    auto r = store_->Login({}, page, "s-order", "app");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(page.typed[order[i]], "alice@example.com") << order[i];
    // FakePage creates a typed entry on each successful focus, so a size of 2 proves no later
    // matching user-name selector was even focused once the first one took the text.
    EXPECT_EQ(page.typed.size(), 2u) << order[i];  // that field and the password
  }
}

TEST_F(LoginTest, CodeGoesIntoTheFirstCodeSelectorInListOrder) {
  const std::vector<std::string> order = {"input[autocomplete=\"one-time-code\"]",
                                          "input[name=\"otp\"]",
                                          "input[name=\"code\"]",
                                          "input[name=\"totp\"]",
                                          "input[id=\"otp\"]",
                                          "input[id=\"code\"]"};
  for (size_t i = 0; i < order.size(); ++i) {
    FakePage page;
    // No user-name or password field exists, so only the code is typed.
    page.fields.insert(order.begin() + static_cast<std::ptrdiff_t>(i), order.end());
    auto r = store_->Login({}, page, "s-code", "app");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->injected, ElementsAre("totp"));
    EXPECT_EQ(page.typed[order[i]], codeNow()) << order[i];
  }
}

TEST_F(LoginTest, PasswordOnlyPageInjectsOnlyThePassword) {
  page_.fields = {"input[type=\"password\"]"};
  auto r = store_->Login({}, page_, kSess, "app");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->injected, ElementsAre("password"));
  EXPECT_THAT(store_->Canaries(kSess), Contains("s3cret!"));
  // The credential has a user name, but with no field for it nothing is typed and so nothing is
  // armed for it.
  EXPECT_THAT(store_->Canaries(kSess), Not(Contains("alice@example.com")));
  EXPECT_EQ(page_.count("Input.insertText"), 1u);
}

// Finding no field is still a success and is audited as allowed; the count below is 1 origin read
// plus 8 user-name, 1 password and 6 code selectors.
TEST_F(LoginTest, PageWithoutFieldsStillSucceedsWithNothingArmed) {
  auto r = store_->Login({}, page_, kSess, "app");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->allowed);
  EXPECT_THAT(r->injected, IsEmpty());
  EXPECT_FALSE(store_->Armed(kSess));
  EXPECT_EQ(page_.count("Input.insertText"), 0u);
  // One origin read and one focus attempt per selector of the three lists.
  EXPECT_EQ(page_.count("Runtime.evaluate"), 1u + 8u + 1u + 6u);
  auto audit = store_->Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_TRUE(audit[0].allowed);
  EXPECT_THAT(audit[0].injected, IsEmpty());
}

TEST_F(LoginTest, EmptyMembersAreNotFilled) {
  // Empty user name and empty secret mean their selectors are never tried, leaving only the origin
  // read and one focus script.
  store_->Register("pw-only", Credential{"", "s3cret!", "", {"https://app.example"}});
  page_.fields = {"input[type=\"email\"]", "input[type=\"password\"]", "input[name=\"otp\"]"};
  auto r = store_->Login({}, page_, kSess, "pw-only");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->injected, ElementsAre("password"));
  EXPECT_EQ(page_.count("Runtime.evaluate"), 2u);  // origin, password field
}

TEST_F(LoginTest, FieldThatCannotTakeFocusFallsThroughToTheNextSelector) {
  page_.fields = {"input[type=\"email\"]", "input[name=\"username\"]"};
  // The focus script finds this field but reports focus elsewhere, so Login moves to
  // name="username". No typed entry appears because FakePage writes one only when focus succeeds.
  page_.unfocusable = {"input[type=\"email\"]"};
  auto r = store_->Login({}, page_, kSess, "app");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->injected, ElementsAre("username"));
  EXPECT_EQ(page_.typed["input[name=\"username\"]"], "alice@example.com");
  EXPECT_EQ(page_.typed.count("input[type=\"email\"]"), 0u);
}

TEST_F(LoginTest, FocusScriptThatThrowsOrAnswersOddlyCountsAsNotFound) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"call fails", {fail("cdp: connection closed")}},
      {"exception", {{}, R"({"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught"}})"}},
      {"not a boolean", FakePage::value("yes")},
      {"no value", {{}, R"({"result":{"type":"undefined"}})"}},
      {"not JSON", {{}, "{"}},
  };
  // Each reply is given only to the email field's focus script; every reply must make Login fall
  // through to name="username" as if the field were missing.
  for (const Case& c : cases) {
    FakePage page;
    page.fields = {"input[type=\"email\"]", "input[name=\"username\"]"};
    // c is captured by reference, which is safe to use since the hook only runs inside this
    // iteration's Login call.
    page.hook = [&](const testing::CallRecord& call) -> std::optional<Reply> {
      auto focus = FakePage::parseFocusScript(call.params.value("expression", ""));
      if (focus && focus->first == "input[type=\"email\"]") return c.reply;
      return std::nullopt;
    };
    auto r = store_->Login({}, page, "s-odd", "app");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_THAT(r->injected, ElementsAre("username")) << c.name;
    EXPECT_EQ(page.typed["input[name=\"username\"]"], "alice@example.com") << c.name;
  }
}

TEST_F(LoginTest, FailedInsertTriesTheNextSelectorAndKeepsTheValueArmed) {
  page_.fields = {"input[type=\"email\"]", "input[name=\"username\"]"};
  int inserts = 0;
  page_.hook = [&](const testing::CallRecord& call) -> std::optional<Reply> {
    // inserts counts every insert, so only the first one fails and the second, into
    // name="username", succeeds.
    if (call.method == "Input.insertText" && ++inserts == 1) {
      return Reply{fail("context deadline exceeded")};
    }
    return std::nullopt;
  };
  auto r = store_->Login({}, page_, kSess, "app");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->injected, ElementsAre("username"));
  EXPECT_EQ(inserts, 2);
  // Armed once although it was sent twice.
  auto canaries = store_->Canaries(kSess);
  // Retrying with the next selector must not add the same value to the canaries a second time.
  EXPECT_EQ(std::count(canaries.begin(), canaries.end(), "alice@example.com"), 1);
}

TEST_F(LoginTest, InsertThatNeverSucceedsIsNotReportedButStaysArmed) {
  // The browser may have typed it before the reply was lost.
  page_.fields = {"input[type=\"password\"]"};
  page_.hook = [](const testing::CallRecord& call) -> std::optional<Reply> {
    if (call.method == "Input.insertText") return Reply{fail("context canceled")};
    return std::nullopt;
  };
  auto r = store_->Login({}, page_, kSess, "app");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->injected, IsEmpty());
  EXPECT_TRUE(store_->Armed(kSess));
  // An armed value is replaced in text by the marker «redacted».
  EXPECT_EQ(store_->Redact(kSess, "pw=s3cret!"), "pw=\u00abredacted\u00bb");
}

TEST_F(LoginTest, StoreAnswersWhileAnInsertIsInFlight) {
  // While the browser holds "Input.insertText" (an alert() raised by the page's input handler
  // blocks it), other tools of the session and the event path keep running: they must neither
  // wait for the login nor see the value unredacted.
  page_.fields = {"input[type=\"password\"]"};
  yx::Signal inserting, release;
  page_.hook = [&](const testing::CallRecord& call) -> std::optional<Reply> {
    if (call.method != "Input.insertText") return std::nullopt;
    inserting.fire();
    // The wait is bounded, so the login thread cannot hang forever if the test body stops before
    // firing release.
    release.waitFor(std::chrono::seconds(10));
    return std::nullopt;
  };
  // Starts as a failure, so a thread that never assigned r shows "not run".
  yx::Result<Result> r = fail("not run");
  std::thread login([&] { r = store_->Login({}, page_, kSess, "app"); });
  // Once this returns, the login thread is blocked inside the insert, holding whatever Login holds
  // at that point.
  ASSERT_TRUE(inserting.waitFor(std::chrono::seconds(10)));
  // The value is already armed before its insert returns, so output produced by the page during
  // the insert is redacted.
  EXPECT_TRUE(store_->Armed(kSess));
  EXPECT_EQ(store_->Redact(kSess, "alert: s3cret!"), "alert: \u00abredacted\u00bb");
  // A store call that waited for the login would stall until the hook's 10-second wait ran out,
  // because release fires only after these calls.
  store_->Register("other", Credential{});
  EXPECT_THAT(store_->Names(), ElementsAre("app", "other"));
  store_->Disarm("another-session");
  release.fire();
  login.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->injected, ElementsAre("password"));
}

TEST_F(LoginTest, NothingIsTypedAfterThePageLeavesTheCheckedOrigin) {
  page_.fields = {"input[type=\"email\"]", "input[type=\"password\"]", "input[name=\"otp\"]"};
  page_.hook = [&](const testing::CallRecord& call) -> std::optional<Reply> {
    if (call.params.value("expression", "") == "location.origin") {
      auto reply = FakePage::value(page_.origin);
      // The hook changes the origin after answering, so every later focus script compares against
      // the new origin and returns false.
      page_.origin = "https://evil.example";  // a redirect lands right after the check
      return reply;
    }
    return std::nullopt;
  };
  auto r = store_->Login({}, page_, kSess, "app");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->injected, IsEmpty());
  EXPECT_EQ(page_.count("Input.insertText"), 0u);
  // Nothing was typed, so nothing is armed.
  EXPECT_FALSE(store_->Armed(kSess));
}

TEST_F(LoginTest, OriginMustMatchExactly) {
  struct Case {
    std::string pageOrigin;
    bool allowed;
  };
  // Origins are compared as exact strings: a trailing slash, a case change, an explicit port,
  // another scheme, a suffix, "null" and "" are all denied.
  const Case cases[] = {
      {"https://app.example", true},
      {"https://other.example", true},
      {"https://app.example/", false},
      {"https://APP.example", false},
      {"https://app.example:443", false},
      {"http://app.example", false},
      {"https://app.example.evil", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) {
    FakePage page;
    page.origin = c.pageOrigin;
    page.fields = {"input[type=\"password\"]"};
    // store_ is shared across iterations, so the audit is counted before the login and checked for
    // exactly one new entry.
    auto before = store_->Audit().size();
    auto r = store_->Login({}, page, "s-origin", "app");
    auto audit = store_->Audit();
    ASSERT_EQ(audit.size(), before + 1) << c.pageOrigin;
    EXPECT_EQ(audit.back().origin, c.pageOrigin);
    EXPECT_EQ(audit.back().allowed, c.allowed);
    if (c.allowed) {
      ASSERT_TRUE(r) << c.pageOrigin << ": " << r.error().message();
      EXPECT_EQ(r->origin, c.pageOrigin);
      continue;
    }
    ASSERT_FALSE(r) << c.pageOrigin;
    EXPECT_TRUE(r.error().is(ErrOriginDenied));
    EXPECT_EQ(r.error().message(), "vault: origin not allowed for this secret");
    // On denial only the origin read may reach the page.
    EXPECT_EQ(page.calls.size(), 1u) << "nothing but the origin read may be sent";
    EXPECT_THAT(audit.back().injected, IsEmpty());
  }
}

TEST_F(LoginTest, OriginListWithTrailingSlashIsDenied) {
  // location.origin never ends in a slash, so this listed origin can match no page.
  store_->Register("slash", Credential{"bob", "pw", "", {"https://app.example/"}});
  page_.fields = {"input[type=\"password\"]"};
  auto r = store_->Login({}, page_, kSess, "slash");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrOriginDenied));
  EXPECT_FALSE(store_->Armed(kSess));
  ASSERT_EQ(store_->Audit().size(), 1u);
  EXPECT_FALSE(store_->Audit()[0].allowed);
}

TEST_F(LoginTest, CredentialWithoutOriginsIsNeverUsed) {
  store_->Register("nowhere", Credential{"bob", "pw", "", {}});
  // An empty origin list denies every page, including the default one.
  auto r = store_->Login({}, page_, kSess, "nowhere");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrOriginDenied));
}

TEST_F(LoginTest, UnknownNameSendsNothingAndWritesNoAudit) {
  // Names are compared exactly, so "App" and "" are unknown. The lookup comes before any call, so
  // neither the page nor the audit is touched.
  for (const char* name : {"nope", "App", ""}) {
    auto r = store_->Login({}, page_, kSess, name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(ErrUnknownSecret));
    EXPECT_EQ(r.error().message(), "vault: unknown secret");
  }
  EXPECT_THAT(page_.calls, IsEmpty());
  EXPECT_THAT(store_->Audit(), IsEmpty());
}

TEST_F(LoginTest, UnreadableOriginFailsWithoutAudit) {
  const Error cause("cdp: Runtime.evaluate: session closed");
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  // Each message is the cause's text after the prefix "vault: reading origin: ", which makes the
  // underlying failure visible.
  const Case cases[] = {
      {"call fails", {fail(cause)}, "vault: reading origin: cdp: Runtime.evaluate: session closed"},
      {"page throws",
       {{}, R"({"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught"}})"},
       "vault: reading origin: vault: evaluate: Uncaught"},
      {"number", FakePage::value(7),
       "vault: reading origin: vault: decode string evaluation: cannot decode JSON number as "
       "string"},
      {"no value",
       {{}, R"({"result":{"type":"undefined"}})"},
       "vault: reading origin: vault: decode string evaluation: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    FakePage page;
    page.fields = {"input[type=\"password\"]"};
    page.hook = [&](const testing::CallRecord&) { return std::optional<Reply>(c.reply); };
    auto r = store_->Login({}, page, kSess, "app");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // The origin read fails, so nothing else is sent. Unlike a denial, this failure writes no
    // audit entry, which is checked below.
    EXPECT_EQ(page.calls.size(), 1u) << c.name;
  }
  // The caller's own error stays testable through the wrapping.
  FakePage page;
  page.hook = [&](const testing::CallRecord&) { return std::optional<Reply>(Reply{fail(cause)}); };
  // Wrapping keeps the caller's error identifiable through is(cause).
  EXPECT_TRUE(store_->Login({}, page, kSess, "app").error().is(cause));
  EXPECT_THAT(store_->Audit(), IsEmpty());
  EXPECT_FALSE(store_->Armed(kSess));
}

TEST_F(LoginTest, SecretThatDoesNotDecodeSkipsOnlyTheCode) {
  // "Q" does not decode as a secret, so only the code is skipped while the user name and password
  // are still typed and armed.
  store_->Register("badotp", Credential{"bob", "pw", "Q", {"https://app.example"}});
  page_.fields = {"input[type=\"email\"]", "input[type=\"password\"]", "input[name=\"otp\"]"};
  auto r = store_->Login({}, page_, kSess, "badotp");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->injected, ElementsAre("username", "password"));
  EXPECT_EQ(page_.typed.count("input[name=\"otp\"]"), 0u);
  EXPECT_THAT(store_->Canaries(kSess), IsSupersetOf({"bob", "pw"}));
}

TEST_F(LoginTest, OneTimeCodeStopsBeingArmedAfterNinetySeconds) {
  store_->Register("otp-only",
                   Credential{"", "", std::string(kTOTPSecret), {"https://app.example"}});
  page_.fields = {"input[name=\"otp\"]"};
  auto r = store_->Login({}, page_, kSess, "otp-only");
  ASSERT_TRUE(r) << r.error().message();
  const std::string code = page_.typed["input[name=\"otp\"]"];
  ASSERT_EQ(code.size(), 6u);
  const std::string text = "code " + code;

  // The code was typed at the start, so at +89 s it is still within 90 s, and at +91 s it is past
  // that.
  now_ += 89;
  EXPECT_TRUE(store_->Armed(kSess));
  EXPECT_EQ(store_->Redact(kSess, text), "code \u00abredacted\u00bb");
  EXPECT_THAT(store_->Canaries(kSess), Contains(code));

  now_ += 2;  // 91 s after typing
  EXPECT_FALSE(store_->Armed(kSess));
  EXPECT_EQ(store_->Redact(kSess, text), text);
  EXPECT_THAT(store_->Canaries(kSess), IsEmpty());
}

TEST_F(LoginTest, UserNameAndPasswordStayArmedUntilDisarm) {
  page_.fields = {"input[type=\"email\"]", "input[type=\"password\"]", "input[name=\"otp\"]"};
  ASSERT_TRUE(store_->Login({}, page_, kSess, "app"));
  const std::string code = codeNow();
  // Even a year later the user name and password stay armed, while the one-time code has long
  // expired.
  now_ += 365 * 24 * 3600;
  EXPECT_TRUE(store_->Armed(kSess));
  EXPECT_THAT(store_->Canaries(kSess), IsSupersetOf({"alice@example.com", "s3cret!"}));
  EXPECT_THAT(store_->Canaries(kSess), Not(Contains(code)));
  store_->Disarm(kSess);
  EXPECT_FALSE(store_->Armed(kSess));
  EXPECT_EQ(store_->Redact(kSess, "s3cret!"), "s3cret!");
  EXPECT_THAT(store_->Canaries(kSess), IsEmpty());
}

TEST_F(LoginTest, AuditKeepsOnlyTheMostRecentAttempts) {
  page_.origin = "https://denied.example";
  // Logs N + 5 denied logins, where N is kMaxAuditEntries, one second apart at start+1 through
  // start+N+5. The last N kept are start+6 through start+N+5, so the front entry is now - N + 1.
  for (size_t i = 0; i < kMaxAuditEntries + 5; ++i) {
    page_.calls.clear();
    now_ += 1;
    ASSERT_FALSE(store_->Login({}, page_, kSess, "app"));
  }
  auto audit = store_->Audit();
  ASSERT_EQ(audit.size(), kMaxAuditEntries);
  EXPECT_EQ(audit.back().ts, system_clock::time_point(seconds(now_.load())));
  EXPECT_EQ(audit.front().ts,
            system_clock::time_point(seconds(now_.load() - int64_t(kMaxAuditEntries) + 1)));
}

TEST(AuditEntryTest, WritesItsMembersInDeclaredOrder) {
  AuditEntry denied{"app",
                    "https://x.example",
                    false,
                    {},
                    system_clock::time_point(std::chrono::milliseconds(1700000000250))};
  std::string json = denied.toJSON();
  // rfind(prefix, 0) == 0 tests that json starts with prefix. An entry with nothing injected
  // writes "injected" as null.
  EXPECT_EQ(json.rfind(R"({"name":"app","origin":"https://x.example","allowed":false,)"
                       R"("injected":null,"ts":"2023-11-)",
                       0),
            0)
      << json;
  // The 250 ms in the time stamp must show as a fraction of a second.
  EXPECT_NE(json.find(".25"), std::string::npos) << json;
  AuditEntry allowed{"a<b", "o", true, {"username", "password"}, {}};
  EXPECT_NE(allowed.toJSON().find(R"("name":"a\u003cb")"), std::string::npos);
  EXPECT_NE(allowed.toJSON().find(R"("allowed":true,"injected":["username","password"],"ts":)"),
            std::string::npos);
}

}  // namespace
}  // namespace yx::vault
