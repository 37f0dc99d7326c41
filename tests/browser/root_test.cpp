// Run as root (CTest label "root"): the launch refuses, before it creates or starts anything.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "browser/browser.h"
#include "browser_test_support.h"

namespace yx::browser {
namespace {

using namespace std::chrono_literals;

TEST(RootTest, LaunchRefusesToRunTheBrowserAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "checks the refusal as root; scripts/test runs it so";
  testing::TempDir tmp;
  std::optional<std::string> oldTmp;
  // TMPDIR points into the private directory, so any file Launch wrote to a temporary location
  // would show up in the listing at the end; the old value is kept and put back afterwards.
  if (const char* t = std::getenv("TMPDIR")) oldTmp = t;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);

  // The refusal is checked with no extra arguments and with one, so it cannot depend on the
  // argument list.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--lang=de"}}) {
    LaunchConfig config;
    config.BinaryPath = tmp / "browser";  // would leave a mark if it were ever run
    testing::writeFile(config.BinaryPath, "#!/bin/sh\ntouch " + tmp / "started" + "\n", 0755);
    config.ExtraArgs = extra;
    auto inst = Launch(Context(), config);
    ASSERT_FALSE(inst);
    EXPECT_TRUE(inst.error().is(ErrUnsafeSandbox));
    EXPECT_EQ(inst.error().message(),
              "browser: unsafe sandbox configuration: direct Linux Chrome must run as a non-root "
              "service user");
  }
  // TMPDIR is restored before the listing, whether or not an earlier assertion failed inside the
  // loop.
  if (oldTmp) {
    ::setenv("TMPDIR", oldTmp->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // Only the script may remain: a "started" file would mean it ran, and any other entry would mean
  // a profile or other data was created.
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<std::string>{tmp / "browser"}) << "no profile, no start";
}

}  // namespace
}  // namespace yx::browser
