/*
 * Tests LoadFile, which turns a JSON object of named credentials into a store, or into an error
 * that names the file and the cause. They also test how that store registers, logs in and redacts.
 * Each test builds its own store, from a file in a temporary directory or with NewStore, and
 * drives a FakePage whose typed map records what Login entered. Values are armed for a session by
 * a login or by armPassword, and the redaction tests check that one session's values never mask
 * text in another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_page.h"
#include "testfs/temp_dir.h"
#include "vault/vault.h"

namespace yx::vault {
namespace {

using testing::armPassword;
using ::testing::ElementsAre;
using testing::FakePage;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

constexpr std::string_view kRedactedText = "\u00abredacted\u00bb";

using ::yx::testing::TempDir;

TEST(LoadFileTest, ReadsCredentialsAndUsesThemForLogin) {
  TempDir dir;
  auto path = dir.write("secrets.json", R"({
    "github": {"username": "octo", "password": "pw-1", "totp_secret": "JBFHX9CSUMMI2IFV",
               "origins": ["https://github.com"], "note": "unknown keys are ignored"},
    "intranet": {"password": "pw-2", "origins": ["http://127.0.0.1:8080"]}
  })");
  auto store = LoadFile(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_THAT((*store)->Names(), ElementsAre("github", "intranet"));

  FakePage page;
  // The page origin matches the one origin listed for "intranet", so that credential applies to
  // this page.
  page.origin = "http://127.0.0.1:8080";
  page.fields = {"input[type=\"text\"]", "input[type=\"password\"]", "input[name=\"otp\"]"};
  auto r = (*store)->Login({}, page, "s1", "intranet");
  ASSERT_TRUE(r) << r.error().message();
  // A missing user name and one-time secret are empty: only the password is typed.
  EXPECT_THAT(r->injected, ElementsAre("password"));
  EXPECT_EQ(page.typed["input[type=\"password\"]"], "pw-2");
}

// A literal null, an empty object, and an empty object padded with whitespace all load as a store
// with no credentials.
TEST(LoadFileTest, NullAndEmptyObjectGiveAnEmptyStore) {
  TempDir dir;
  for (const char* text : {"null", "{}", " \n{ }\n"}) {
    auto store = LoadFile(dir.write("s.json", text));
    ASSERT_TRUE(store) << text << ": " << store.error().message();
    EXPECT_THAT((*store)->Names(), IsEmpty()) << text;
  }
}

// A null credential and null members are accepted and read as empty values, not rejected.
TEST(LoadFileTest, NullMembersAreEmpty) {
  TempDir dir;
  auto store = LoadFile(dir.write(
      "s.json", R"({"a": null, "b": {"username": null, "password": null, "origins": null}})"));
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_THAT((*store)->Names(), ElementsAre("a", "b"));
}

TEST(LoadFileTest, RejectsWhatIsNotAnObjectOfCredentials) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* cause;  // expected start of the text after "vault: parsing PATH: "
  };
  // Each cause is checked only as a prefix of the text after the path, so a parse error is pinned
  // down only as far as its line and column.
  const Case cases[] = {
      {"", "parse error at line 1, column 1: "},
      {"{\"a\": {", "parse error at line 1, column 8: "},
      {"[]", "expected an object of credentials, not array"},
      {"\"x\"", "expected an object of credentials, not string"},
      {R"({"a": 5})", "credential \"a\": must be an object, not number"},
      {R"({"a": {"password": 5}})", "credential \"a\": \"password\" must be a string, not number"},
      {R"({"a": {"origins": "https://x"}})", "credential \"a\": \"origins\" must be a list"},
      {R"({"a": {"origins": [1]}})", "credential \"a\": \"origins\" must hold strings"},
  };
  for (const Case& c : cases) {
    // The same file name is rewritten for every case, so each load sees only that case's content.
    auto path = dir.write("bad.json", c.content);
    auto store = LoadFile(path);
    ASSERT_FALSE(store) << c.content;
    std::string prefix = "vault: parsing " + path + ": ";
    const std::string& msg = store.error().message();
    // rfind(prefix, 0) == 0 is a starts-with test: it can only match at position 0.
    ASSERT_EQ(msg.rfind(prefix, 0), 0) << msg;
    EXPECT_EQ(msg.substr(prefix.size()).rfind(c.cause, 0), 0) << msg;
  }
}

// Failures to open or read carry the operation, the path and the system's message. A file one byte
// over kMaxFileSize is refused before parsing.
TEST(LoadFileTest, ReadFailuresAreTheSystemsErrors) {
  TempDir dir;
  auto missing = LoadFile(dir.path() + "/missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.path() + "/missing.json: no such file or directory");

  auto directory = LoadFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");

  auto big = LoadFile(dir.write("big.json", std::string(kMaxFileSize + 1, ' ')));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("file is larger than"), std::string::npos);
}

TEST(StoreTest, NamesOfAnEmptyStoreIsEmpty) { EXPECT_THAT(NewStore()->Names(), IsEmpty()); }

// Registering a name again replaces its credential, so "new" is what gets typed. Changing the
// caller's Credential afterwards must not touch the stored copy.
TEST(StoreTest, RegisterReplacesAndKeepsItsOwnCopy) {
  auto store = NewStore();
  Credential c{"u", "old", "", {"https://app.example"}};
  store->Register("x", c);
  c.password = "new";
  store->Register("x", c);
  c.origins[0] = "https://elsewhere.example";  // must not reach the stored copy
  store->Register("y", Credential{});
  EXPECT_THAT(store->Names(), ElementsAre("x", "y"));

  FakePage page;
  page.fields = {"input[type=\"password\"]"};
  auto r = store->Login({}, page, "s", "x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(page.typed["input[type=\"password\"]"], "new");
}

// The user name is armed in s1 only. Every occurrence is masked, including one inside another
// word, while another session, an empty session name and empty text all pass through unchanged.
TEST(RedactTest, ReplacesEveryOccurrenceOnlyInItsOwnSession) {
  auto store = NewStore();
  FakePage page;
  page.fields = {"input[type=\"email\"]"};
  store->Register("u", Credential{"alice", "", "", {"https://app.example"}});
  ASSERT_TRUE(store->Login({}, page, "s1", "u"));

  EXPECT_EQ(store->Redact("s1", "alice and alice, malice"),
            "«redacted» and «redacted», m«redacted»");
  EXPECT_EQ(store->Redact("s2", "alice and alice"), "alice and alice");
  EXPECT_EQ(store->Redact("", "alice"), "alice");
  EXPECT_EQ(store->Redact("s1", ""), "");
  EXPECT_FALSE(store->Armed("s2"));
}

// A value that needs escaping inside a JSON string is armed both raw and escaped, with the raw
// form first. An invalid byte is armed in the form a JSON encoder substitutes for it.
TEST(RedactTest, ValuesNeedingJSONEscapesAreArmedInBothSpellings) {
  struct Case {
    std::string password;
    std::string escaped;  // how it appears inside a JSON string
  };
  const Case cases[] = {
      {"pa\"ss", "pa\\\"ss"},         {"a&b", "a\\u0026b"},        {"back\\slash", "back\\\\slash"},
      {"<tag>", "\\u003ctag\\u003e"}, {"tab\there", "tab\\there"}, {"sep\u2028x", "sep\\u2028x"},
      {"bad\xff", "bad\\ufffd"},
  };
  for (const Case& c : cases) {
    auto store = NewStore();
    armPassword(*store, "s", c.password);
    EXPECT_THAT(store->Canaries("s"), IsSupersetOf({c.password, c.escaped}));
    EXPECT_EQ(store->Canaries("s").front(), c.password);
    EXPECT_EQ(store->Redact("s", "raw=" + c.password + " json=\"" + c.escaped + "\""),
              "raw=" + std::string(kRedactedText) + " json=\"" + std::string(kRedactedText) + "\"")
        << c.escaped;
  }
}

// The password contains the user name, so it must be masked as a whole rather than as a mask
// followed by the rest of the password.
TEST(RedactTest, PasswordContainingTheUserNameIsHiddenWhole) {
  auto store = NewStore();
  FakePage page;
  page.fields = {"input[type=\"email\"]", "input[type=\"password\"]"};
  store->Register("u", Credential{"john", "xjohn1234!", "", {"https://app.example"}});
  ASSERT_TRUE(store->Login({}, page, "s", "u"));
  EXPECT_EQ(store->Redact("s", "user john pass xjohn1234! end"),
            "user «redacted» pass «redacted» end");
  // Occurrences of two values that overlap without one containing the other.
  store->Register("v", Credential{"abcd", "cdef", "", {"https://app.example"}});
  ASSERT_TRUE(store->Login({}, page, "t", "v"));
  // Matches of "abcd" and "cdef" that overlap merge into one mask covering their union. Adjacent
  // matches that do not overlap stay two masks.
  EXPECT_EQ(store->Redact("t", "[abcdef]"), "[«redacted»]");
  EXPECT_EQ(store->Redact("t", "abcdcdef"), "«redacted»«redacted»");
}

// Disarming s1 leaves s2 armed, and disarming a session that was never armed does nothing. s2
// masks only its own value.
TEST(RedactTest, ArmedValuesAreIndependentPerSession) {
  auto store = NewStore();
  armPassword(*store, "s1", "one");
  armPassword(*store, "s2", "two");
  EXPECT_THAT(store->Canaries("s1"), ElementsAre("one"));
  EXPECT_THAT(store->Canaries("s2"), ElementsAre("two"));
  store->Disarm("s1");
  EXPECT_FALSE(store->Armed("s1"));
  EXPECT_TRUE(store->Armed("s2"));
  store->Disarm("never-armed");
  EXPECT_EQ(store->Redact("s2", "one two"), "one «redacted»");
}

// The returned list is a copy, so editing it leaves the armed value as it was.
TEST(RedactTest, CanariesAreCopies) {
  auto store = NewStore();
  armPassword(*store, "s", "secret-value");
  auto canaries = store->Canaries("s");
  ASSERT_EQ(canaries.front(), "secret-value");
  canaries[0][0] = 'X';
  EXPECT_EQ(store->Canaries("s").front(), "secret-value");
}

}  // namespace
}  // namespace yx::vault
