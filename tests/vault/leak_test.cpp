// No error text and no diagnostic line of the vault may carry a credential value, whatever fails.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "fake_page.h"
#include "stderr_capture.h"
#include "vault/redact.h"
#include "vault/vault.h"

namespace yx::vault {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::CallRecord;
using testing::FakePage;
using testing::Reply;
using testing::StderrCapture;

const std::string kUser = "leak.user@example.com";
const std::string kPass = "Hunter2-S3cret";
const std::string kTOTPSecret = "JBFHX9CSUMMI2IFV";
const system_clock::time_point kNow{seconds(1700000000)};

// Nothing creates this temporary directory except mkdtemp, which replaces the trailing XXXXXX in
// place, so the template must be a writable array and not a string literal.
class LeakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yx-vault-leak-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The one-time code for kNow becomes a needle as well, so an error that echoed the typed code
    // would be caught; floor<seconds> gives the same whole-second time a Store built by store()
    // reads from its clock.
    code_ = *TOTP(kTOTPSecret, std::chrono::floor<seconds>(kNow));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds a fresh Store for each call, so no case sees values armed or audit entries left behind
  // by another case.
  std::unique_ptr<Store> store() {
    auto s = NewStore([] { return kNow; });
    s->Register("app", Credential{kUser, kPass, kTOTPSecret, {"https://app.example"}});
    return s;
  }
  // Each call truncates the same file, so no case reads what an earlier one wrote. It returns
  // LoadFile's error message, or an empty string when the content loads.
  std::string loadError(const std::string& content) {
    std::string path = dir_ + "/secrets.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    auto s = LoadFile(path);
    return s ? std::string() : s.error().message();
  }
  // Only "app" is registered by store(), so any other name takes the unknown-secret path before
  // the page is touched.
  std::string loginError(FakePage& page, std::string_view name = "app") {
    auto s = store();
    auto r = s->Login({}, page, "s", name);
    return r ? std::string() : r.error().message();
  }
  // Every spelling of every credential value, and pieces of them, that must never appear.
  std::vector<std::string> needles() const {
    // Seven-character prefixes catch a value cut short inside a message. For example, kPass yields
    // "Hunter2" and kUser yields "leak.us".
    std::vector<std::string> out = {kTOTPSecret, kUser.substr(0, 7), kPass.substr(0, 7),
                                    kTOTPSecret.substr(0, 7)};
    for (const std::string& v : {kUser, kPass, code_}) {
      for (std::string& s : detail::spellingsOf(v)) out.push_back(std::move(s));
    }
    return out;
  }

  std::string dir_;
  std::string code_;
};

TEST_F(LeakTest, NoFailurePathRepeatsACredentialValue) {
  struct Case {
    std::string name;
    std::function<std::string()> run;  // the error text, empty when the path succeeds
    bool fails;
  };
  // The page has all three fields, so a login goes through user name, password and code unless the
  // hook answers a call itself.
  auto pageWith = [](std::function<std::optional<Reply>(const CallRecord&)> hook) {
    FakePage page;
    page.fields = {"input[type=\"email\"]", "input[type=\"password\"]", "input[name=\"otp\"]"};
    page.hook = std::move(hook);
    return page;
  };
  // Each loadError case wraps a value in JSON that is broken or of the wrong type right next to
  // it. A parser error that quoted the text around the fault would then carry the value.
  const std::vector<Case> cases = {
      {"bad escape in password",
       [&] { return loadError(R"({"a":{"password":")" + kPass + R"(\q"}})"); }, true},
      {"unterminated password", [&] { return loadError(R"({"a":{"password":")" + kPass); }, true},
      {"control character in password",
       [&] { return loadError(R"({"a":{"password":")" + kPass + "\tx\"}}"); }, true},
      {"invalid UTF-8 in password",
       [&] { return loadError(R"({"a":{"password":")" + kPass + "\xff\"}}"); }, true},
      {"bad unicode escape in password",
       [&] { return loadError(R"({"a":{"password":")" + kPass + R"(\u12x"}})"); }, true},
      {"unquoted password", [&] { return loadError(R"({"a":{"password":)" + kPass + "}}"); }, true},
      {"unquoted secret in origins",
       [&] { return loadError(R"({"a":{"origins":["x",)" + kTOTPSecret + "]}}"); }, true},
      {"user name of the wrong type",
       [&] { return loadError(R"({"a":{"username":{"v":")" + kUser + R"("}}})"); }, true},
      {"password of the wrong type next to a secret",
       [&] {
         // The password sits in an array, so its type is wrong, right after a well-formed
         // totp_secret that the error must not repeat either.
         return loadError(R"({"a":{"totp_secret":")" + kTOTPSecret + R"(","password":[")" + kPass +
                          R"("]}})");
       },
       true},
      {"garbage after the credentials",
       [&] { return loadError(R"({"a":{"password":")" + kPass + R"("}} )" + kPass); }, true},
      {"TOTP secret not base32",
       [&] {
         // Swaps the last of the sixteen characters for '1', which is outside the base32 alphabet,
         // so decoding fails on input that otherwise equals the secret.
         auto r = TOTP(kTOTPSecret.substr(0, 15) + "1", std::chrono::floor<seconds>(kNow));
         return r ? std::string() : r.error().message();
       },
       true},
      {"unknown credential",
       [&] {
         FakePage page;
         return loginError(page, "nope");
       },
       true},
      {"origin read fails",
       [&] {
         // Every call fails, so the first one, the origin read, already fails.
         auto page = pageWith([](const CallRecord&) {
           return std::optional<Reply>(Reply{fail("cdp: connection closed")});
         });
         return loginError(page);
       },
       true},
      {"origin denied",
       [&] {
         // This origin is not in the credential's list, so the login is denied after the origin
         // read.
         FakePage page;
         page.origin = "https://evil.example";
         return loginError(page);
       },
       true},
      {"origin of the wrong type",
       [&] {
         auto page = pageWith([](const CallRecord&) {
           // The array cannot be decoded as a string, so reading the origin fails.
           return std::optional<Reply>(FakePage::value(Json::array({1, 2})));
         });
         return loginError(page);
       },
       true},
      // The page throws with the typed user name while the password field is looked up.
      {"page echoes a typed value in an exception",
       [&] {
         // Login still succeeds because a throwing focus script counts as a missing field. The
         // user name carried in exceptionDetails may then only leak through stderr.
         auto page = pageWith([](const CallRecord& c) -> std::optional<Reply> {
           auto focus = FakePage::parseFocusScript(c.params.value("expression", ""));
           if (focus && focus->first == "input[type=\"password\"]") {
             return Reply{{}, toJSON(Json{{"exceptionDetails", {{"text", "Uncaught " + kUser}}}})};
           }
           return std::nullopt;
         });
         return loginError(page);
       },
       false},
      // A verbose caller whose error repeats the command's parameters.
      {"insert fails naming its parameters",
       [&] {
         // Every insert fails with an error that holds the JSON params, and so the typed text.
         // Login still succeeds, so what this case checks is that no logged line repeats that
         // error.
         auto page = pageWith([](const CallRecord& c) -> std::optional<Reply> {
           if (c.method != "Input.insertText") return std::nullopt;
           return Reply{fail("cdp: Input.insertText " + toJSON(c.params) + ": timed out")};
         });
         return loginError(page);
       },
       false},
  };

  // The capture spans all cases, since a diagnostic line cannot be tied to the case that wrote it.
  StderrCapture capture;
  std::vector<std::pair<std::string, std::string>> errors;
  for (const Case& c : cases) errors.emplace_back(c.name, c.run());
  std::string logged = capture.text();

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, err] = errors[i];
    // This guards the needle check below, which would pass trivially on an empty message from a
    // path that was meant to fail.
    EXPECT_EQ(!err.empty(), cases[i].fails) << name << ": " << err;
    for (const std::string& needle : needles()) {
      EXPECT_EQ(err.find(needle), std::string::npos) << name << " leaks " << needle << ": " << err;
    }
  }
  // stderr is searched once as a whole because every case wrote into the same capture.
  for (const std::string& needle : needles()) {
    EXPECT_EQ(logged.find(needle), std::string::npos) << "stderr leaks " << needle;
  }
}

}  // namespace
}  // namespace yx::vault
