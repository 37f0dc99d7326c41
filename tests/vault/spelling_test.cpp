// An armed value is redacted in every spelling in which the server can return or record it, and
// the armed set stays as small as what is live, whatever the number of logins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "core/encoding.h"
#include "fake_page.h"
#include "stderr_capture.h"
#include "vault/vault.h"

namespace yx::vault {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::armPassword;
using ::testing::Contains;
using testing::FakePage;
using ::testing::Not;
using testing::StderrCapture;

// Copied into a std::string so that the expected outputs below can be built with operator+.
const std::string kMask(kRedacted);

// Fails once for each needle found anywhere in text, and names the source through where, so a leak
// of several spellings is reported needle by needle.
void expectNoneIn(const std::string& text, const std::vector<std::string>& needles,
                  std::string_view where) {
  for (const std::string& n : needles) {
    EXPECT_EQ(text.find(n), std::string::npos) << where << " holds " << n;
  }
}

// For each case a fresh store arms only the password, under session "s". The spelling must then be
// masked there, returned as given in any other session, and listed among that session's canaries.
TEST(SpellingTest, EverySpellingOfAnArmedValueIsRedacted) {
  struct Case {
    const char* how;
    std::string password;
    std::string spelling;  // the value as that producer writes it
  };
  const std::vector<Case> cases = {
      {"as typed", "p\u00e4ss<&>\u20ac", "p\u00e4ss<&>\u20ac"},
      {"wire JSON", "p\u00e4ss<&>\u20ac", "p\u00e4ss\\u003c\\u0026\\u003e\u20ac"},
      {"browser JSON", "p\u00e4ss<&>\u20ac", "p\\u00e4ss<&>\\u20ac"},
      {"browser JSON, upper-case hex", "p\u00e4ss<&>\u20ac", "p\\u00E4ss<&>\\u20AC"},
      {"JSON, everything escaped", "p\u00e4ss<&>\u20ac", "p\\u00e4ss\\u003c\\u0026\\u003e\\u20ac"},
      {"JSON, surrogate pair", "k\U0001F600y", "k\\ud83d\\ude00y"},
      {"JSON, surrogate pair, upper-case hex", "k\U0001F600y", "k\\uD83D\\uDE00y"},
      {"JSON, quotation mark and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"form body", "p\u00e4ss<&>\u20ac", "p%C3%A4ss%3C%26%3E%E2%82%AC"},
      {"form body, lower-case hex", "p\u00e4ss<&>\u20ac", "p%c3%a4ss%3c%26%3e%e2%82%ac"},
      {"form body, space as +", "P@ss w+rd!", "P%40ss+w%2Brd%21"},
      {"form body, space as %20", "P@ss w+rd!", "P%40ss%20w%2Brd%21"},
      {"form body, lower-case hex", "P@ss w+rd!", "P%40ss+w%2brd%21"},
      {"encodeURIComponent", "P@ss w+rd!", "P%40ss%20w%2Brd!"},
      {"encodeURIComponent, space as +", "P@ss w+rd!", "P%40ss+w%2Brd!"},
      {"RFC 3986 unreserved", "a~b*c", "a~b%2Ac"},
      {"URL query", "P@ss w+rd!", "P@ss%20w+rd!"},
      {"URL query, non-ASCII", "p\u00e4ss<&>\u20ac", "p%C3%A4ss%3C&%3E%E2%82%AC"},
      {"URL query inside JSON", "a\\b c", "a\\\\b%20c"},
      {"quoted", "a\"b\\c", "a\\\"b\\\\c"},
      {"quoted, controls", "so\u00adft\x01\x7f", "so\\u00adft\\x01\\x7f"},
      {"quoted, invalid UTF-8", "bad\xff", "bad\\xff"},
      {"JSON, invalid UTF-8 as received", "bad\xff", "bad\\ufffd"},
      {"invalid UTF-8 as received", "bad\xff", "bad\xef\xbf\xbd"},
  };
  // Started before the first store is made, so the check at the end covers whatever arming or
  // redacting wrote to standard error across all cases.
  StderrCapture capture;
  for (const Case& c : cases) {
    auto store = NewStore();
    armPassword(*store, "s", c.password);
    // The brackets check that only the spelling is replaced and the characters around it survive.
    EXPECT_EQ(store->Redact("s", "[" + c.spelling + "]"), "[" + kMask + "]") << c.how;
    // Arming is per session: nothing was armed for "other", so the text comes back unchanged.
    EXPECT_EQ(store->Redact("other", "[" + c.spelling + "]"), "[" + c.spelling + "]") << c.how;
    EXPECT_THAT(store->Canaries("s"), Contains(c.spelling)) << c.how;
  }
  std::vector<std::string> needles;
  for (const Case& c : cases) needles.push_back(c.spelling);
  expectNoneIn(capture.text(), needles, "stderr");
}

// Several producers can write a value identically; a plain ASCII password reads the same as typed,
// in JSON and in a form body. Equal spellings must therefore be collapsed into one canary.
TEST(SpellingTest, EachSpellingIsArmedOnce) {
  for (const char* password : {"plain-Pa55", "p\u00e4ss <&>\"\\\u20ac", "k\U0001F600y"}) {
    auto store = NewStore();
    armPassword(*store, "s", password);
    auto canaries = store->Canaries("s");
    ASSERT_FALSE(canaries.empty());
    // The value as typed always comes first in the list.
    EXPECT_EQ(canaries.front(), password);
    std::set<std::string> distinct(canaries.begin(), canaries.end());
    EXPECT_EQ(distinct.size(), canaries.size()) << password;
    // The store holds no more spellings than it lists, so no duplicates are kept where the
    // canaries cannot show them.
    EXPECT_EQ(store->HeldSpellings("s"), canaries.size()) << password;
  }
}

// Network events carry request bodies base64-encoded; wherever the value sits in the body, the
// base64 characters made of its bits alone are replaced.
TEST(SpellingTest, ValueInsideABase64RequestBodyIsRedacted) {
  struct Case {
    std::string password;
    std::string before, carried, after;  // the body: before + carried + after
  };
  const std::string pw = "Hunter2-S3cret";
  // The before strings are 0, 2, 4 and 13 bytes long, and then 2, 3 and 4 bytes long. The carried
  // bytes therefore start at every offset modulo 3 within a three-byte base64 group.
  const std::string odd = "p\u00e4ss w?";
  const std::vector<Case> cases = {
      {pw, "", pw, "&remember=1"},
      {pw, "p=", pw, "&remember=1"},
      {pw, "pwd=", pw, ""},
      {pw, "{\"password\":\"", pw, "\"}"},
      {odd, "a=", "p%C3%A4ss+w%3F", "&b=1"},
      {odd, "ab=", "p%C3%A4ss%20w%3F", "&b=1"},
      {odd, "abc=", "p\u00e4ss w?", ""},
  };
  StderrCapture capture;
  for (const Case& c : cases) {
    auto store = NewStore();
    armPassword(*store, "s", c.password);
    const std::string body = c.before + c.carried + c.after;
    // The characters that depend on the carried bytes only.
    size_t first = (8 * c.before.size() + 5) / 6;
    // This is the exclusive end, one past the last character whose six bits all lie inside the
    // carried bytes. For "p=" and the 14-byte password it is 8*(2+14)/6 = 21, so characters 3 to
    // 20 become the mask and the mixed characters at each edge stay.
    size_t last = 8 * (c.before.size() + c.carried.size()) / 6;
    // The standard and the URL-safe alphabet must both be recognised.
    for (const std::string& b64 : {base64Encode(body), base64URLEncode(body)}) {
      EXPECT_EQ(store->Redact("s", b64), b64.substr(0, first) + kMask + b64.substr(last))
          << c.before << c.carried << c.after;
    }
  }
  // Twelve base64 characters encode exactly the first nine bytes of the password, so that prefix
  // would show up in any leaked encoding of it.
  expectNoneIn(capture.text(), {pw, base64Encode(pw).substr(0, 12)}, "stderr");
}

// A match of one armed spelling found inside a match of another must collapse into a single mask.
TEST(SpellingTest, OverlappingSpellingsBecomeOnePlaceholder) {
  auto store = NewStore();
  // The percent form of one value contains the other value.
  store->Register("u", Credential{"C3%A4", "x\u00e4y", "", {"https://app.example"}});
  FakePage page;
  page.fields = {"input[type=\"email\"]", "input[type=\"password\"]"};
  // Login types both values into the page's two fields and arms them, with all their spellings,
  // for session "s".
  ASSERT_TRUE(store->Login({}, page, "s", "u"));
  // The password's percent form contains the user name, yet the result is one mask, not a mask
  // with a masked middle.
  EXPECT_EQ(store->Redact("s", "(x%C3%A4y)"), "(" + kMask + ")");
  EXPECT_EQ(store->Redact("s", "(C3%A4)"), "(" + kMask + ")");
}

// The fixture's store reads time from now_, so a test moves the clock by adding seconds. The three
// credentials are a full one, one without the code secret, and one holding only the secret.
class ArmedSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = NewStore([this] { return system_clock::time_point(seconds(now_.load())); });
    store_->Register(
        "app",
        Credential{
            "alice@example.com", "p\u00e4ss w0rd", "JBFHX9CSUMMI2IFV", {"https://app.example"}});
    store_->Register(
        "user-pass",
        Credential{"alice@example.com", "p\u00e4ss w0rd", "", {"https://app.example"}});
    store_->Register("code", Credential{"", "", "JBFHX9CSUMMI2IFV", {"https://app.example"}});
  }
  // An ASSERT here returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test itself.
  void login(std::string_view sess, std::string_view name) {
    FakePage page;
    // The page has a field for every value a credential can supply, so a login with the full
    // credential types and arms all three.
    page.fields = {"input[type=\"email\"]", "input[type=\"password\"]", "input[name=\"otp\"]"};
    auto r = store_->Login({}, page, sess, name);
    ASSERT_TRUE(r) << r.error().message();
  }
  // This is the code for the present fake time. It equals the one a login typed only while the
  // clock has not moved since that login, as in each use below.
  std::string codeNow() const {
    return *TOTP("JBFHX9CSUMMI2IFV", std::chrono::sys_seconds(seconds(now_.load())));
  }

  std::atomic<int64_t> now_{1700000000};
  std::unique_ptr<Store> store_;
};

// Five thousand logins of one credential into one session must leave the canaries and the held
// count exactly as they were after the first login.
TEST_F(ArmedSetTest, RepeatedLoginsKeepOneCopyOfEachSpelling) {
  StderrCapture capture;
  ASSERT_NO_FATAL_FAILURE(login("s", "user-pass"));
  const auto once = store_->Canaries("s");
  const size_t held = store_->HeldSpellings("s");
  for (int i = 1; i < 5000; ++i) ASSERT_NO_FATAL_FAILURE(login("s", "user-pass"));
  EXPECT_EQ(store_->Canaries("s"), once);
  EXPECT_EQ(store_->HeldSpellings("s"), held);
  expectNoneIn(capture.text(), once, "stderr");
}

// Session "user-pass" is a baseline holding only the user name and password spellings. "s" holds
// those plus a code, and "code-only" holds just a code.
TEST_F(ArmedSetTest, ExpiredCodesLeaveTheStore) {
  StderrCapture capture;
  ASSERT_NO_FATAL_FAILURE(login("user-pass", "user-pass"));
  ASSERT_NO_FATAL_FAILURE(login("s", "app"));
  const std::string code = codeNow();
  EXPECT_GT(store_->HeldSpellings("s"), store_->HeldSpellings("user-pass"));
  ASSERT_NO_FATAL_FAILURE(login("code-only", "code"));

  // Ninety-one seconds on, the code typed at the start is no longer live, while the user name and
  // password stay armed.
  now_ += 91;
  EXPECT_EQ(store_->Redact("s", "code " + code), "code " + code);
  EXPECT_EQ(store_->HeldSpellings("s"), store_->HeldSpellings("user-pass"));
  EXPECT_THAT(store_->Canaries("s"), Not(Contains(code)));
  // A session whose only value was the code is disarmed altogether and holds nothing.
  EXPECT_FALSE(store_->Armed("code-only"));
  EXPECT_EQ(store_->HeldSpellings("code-only"), 0u);
  expectNoneIn(capture.text(), {code, "p\u00e4ss w0rd", "alice@example.com"}, "stderr");
}

// Each of 5000 logins types a fresh code 30 s after the previous one. The armed set must hold only
// the codes still live, so it does not grow with the number of logins.
TEST_F(ArmedSetTest, ThousandsOfCodeLoginsHoldOnlyTheLiveCodes) {
  std::vector<std::string> codes;
  for (int i = 0; i < 5000; ++i) {
    now_ += 30;  // a new code each time
    ASSERT_NO_FATAL_FAILURE(login("s", "code"));
    codes.push_back(codeNow());
  }
  // Codes typed 30 and 60 s ago are live; the one typed 90 s ago expires now.
  auto canaries = store_->Canaries("s");
  EXPECT_EQ(store_->HeldSpellings("s"), canaries.size());
  // back = 1, 2 and 3 are the codes typed 0, 30 and 60 seconds ago.
  for (size_t back = 1; back <= 3; ++back) {
    EXPECT_THAT(canaries, Contains(codes[codes.size() - back])) << back;
  }
  for (size_t back = 4; back <= 10; ++back) {
    const std::string& old = codes[codes.size() - back];
    // Six-digit codes can repeat, and an old code equal to a live one is rightly still armed, so
    // it is skipped.
    if (std::find(codes.end() - 3, codes.end(), old) != codes.end()) continue;
    EXPECT_THAT(canaries, Not(Contains(old))) << back;
  }
  // Ninety more seconds expire the newest code as well, which leaves "s" with nothing armed.
  now_ += 90;
  EXPECT_FALSE(store_->Armed("s"));
  EXPECT_EQ(store_->HeldSpellings("s"), 0u);
}

// Redact runs on the event thread while logins arm new values on tool threads: a value whose
// login has returned is redacted by every later call, in every spelling.
TEST_F(ArmedSetTest, RedactSeesEveryValueArmedBeforeIt) {
  constexpr int kLogins = 200;
  // This holds -1 until the first login returns, then the index of the latest login that has
  // returned, and finally kLogins.
  std::atomic<int> done{-1};
  auto password = [](int i) { return "pw \u00e4-" + std::to_string(i) + "-x"; };
  std::thread armer([&] {
    for (int i = 0; i < kLogins; ++i) {
      std::string name = "c" + std::to_string(i);
      store_->Register(name, Credential{"", password(i), "", {"https://app.example"}});
      FakePage page;
      page.fields = {"input[type=\"password\"]"};
      auto r = store_->Login({}, page, "s", name);
      // A failed login ends the loop early. The store of kLogins below still ends the reader's
      // loop.
      if (!r) break;
      done = i;
    }
    done = kLogins;  // ends the reader's loop even when a login failed
  });
  // Each pass tests the value of a login that returned before this Redact call began. It checks
  // three spellings: as typed, JSON-escaped, and form-encoded with + for the space.
  for (int seen = done.load(); seen < kLogins; seen = done.load()) {
    // No login has returned yet, so nothing has to be masked.
    if (seen < 0) continue;
    const std::string pw = password(seen);
    const std::string text = "a=" + pw + " j=pw \\u00e4-" + std::to_string(seen) +
                             "-x f=pw+%C3%A4-" + std::to_string(seen) + "-x";
    EXPECT_EQ(store_->Redact("s", text), "a=" + kMask + " j=" + kMask + " f=" + kMask);
  }
  armer.join();
  // After the join, the last password's login has returned, so it must be masked as well.
  EXPECT_EQ(store_->Redact("s", password(kLogins - 1)), kMask);
}

}  // namespace
}  // namespace yx::vault
