// One real browser for a whole test suite: launched offline with HOME and TMPDIR in a private
// directory (the profile and everything the browser writes outside it go there and leave with
// it), with one CDP client. The browser is never launched as root; such a suite is skipped.
//
// THREAD-SAFETY: made and destroyed on the test's main thread (SetUpTestSuite and
// TearDownTestSuite); the client may be used from any thread in between.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser.h"
#include "browser_test_support.h"
#include "cdp/cdp.h"

namespace yx::browser::testing {

class SuiteBrowser {
 public:
  // Launches the browser and connects to it; error() tells what failed.
  SuiteBrowser() {
    if (::geteuid() == 0) {
      error_ =
          "the browser is never launched as root; run this test as an unprivileged user "
          "(scripts/test does)";
      return;
    }
    for (const char* name : {"HOME", "TMPDIR"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::setenv(name, home_.path().c_str(), 1);
    }
    LaunchConfig config;
    config.Profile = Desktop();
    config.RestrictEgress = true;
    config.ExtraArgs = {"--disable-component-update", "--disable-sync"};
    auto launched = Launch(Context().withTimeout(std::chrono::seconds(60)), config);
    if (!launched) {
      error_ = "launch: " + launched.error().message();
      return;
    }
    instance_ = std::move(*launched);
    auto conn = cdp::DialWS(Context().withTimeout(std::chrono::seconds(20)), instance_->WSURL());
    if (!conn) {
      error_ = "dial: " + conn.error().message();
      return;
    }
    client_ = cdp::New(std::move(*conn));
  }

  ~SuiteBrowser() {
    if (client_) (void)client_->Close();
    if (instance_) {
      EXPECT_TRUE(instance_->Close().has_value());
      (void)instance_->RemoveDataDir();
    }
    ::unsetenv("HOME");
    ::unsetenv("TMPDIR");
    for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  SuiteBrowser(const SuiteBrowser&) = delete;
  SuiteBrowser& operator=(const SuiteBrowser&) = delete;

  // Empty when the browser runs and the client is connected.
  const std::string& error() const { return error_; }
  bool ready() const { return error_.empty(); }
  cdp::Client& client() const { return *client_; }
  const std::shared_ptr<cdp::Client>& clientPtr() const { return client_; }
  Instance& instance() const { return *instance_; }

 private:
  std::string error_;
  TempDir home_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::unique_ptr<Instance> instance_;
  std::shared_ptr<cdp::Client> client_;
};

}  // namespace yx::browser::testing
