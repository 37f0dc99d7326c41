// Launch with a fake browser: a shell script that records what it was given, writes the
// "DevToolsActivePort" record for a stub endpoint and sleeps. It shows what no real browser can
// be made to show on demand: the exact arguments and environment it received, a start that
// fails, an endpoint that never comes up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "browser/browser.h"
#include "browser_test_support.h"

namespace yx::browser {
namespace {

using namespace std::chrono_literals;

using testing::describe;
using testing::liveGroupMembers;
using testing::ourGuards;
using testing::readFile;
using testing::StubHTTPServer;
using testing::TempDir;
using testing::versionReply;
using testing::waitUntil;
using testing::writeFile;

// getline drops the final newline, so text ending in "\n" gives no empty last element and compares
// element for element with Args().
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs Launch against fake browsers written under bin_; TMPDIR points at tmp_ during each test, so
// every profile directory Launch creates can be counted and checked for removal.
class FakeBrowserLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ValidateSandboxPolicy refuses euid 0 on linux, so as root no launch here could succeed.
    if (::geteuid() == 0) {
      GTEST_SKIP() << "the browser is never launched as root; run this test as an unprivileged "
                      "user";
    }
    // The previous value is saved so TearDown can restore it, or unset TMPDIR if there was none.
    if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // The "yx-profile-*" directories in the temporary directory Launch uses.
  std::vector<std::string> profileDirs() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      // Full paths are collected, so a running instance's list can be compared with its DataDir().
      if (e.path().filename().string().starts_with("yx-profile-")) out.push_back(e.path());
    }
    return out;
  }

  // A fake browser: records its arguments, environment and pid, runs body, then sleeps.
  std::string fakeBrowser(const std::string& body) {
    // The counter gives each fake its own file. In the script, $2 is the --user-data-dir flag,
    // second in Args(), so dir is the profile directory; arguments are written there one per line,
    // the pid goes to bin_/pid (overwritten by each new fake), and exec sleep keeps that pid for
    // the sleeping process.
    std::string path = bin_ / ("browser" + std::to_string(++scripts_));
    writeFile(path,
              "#!/bin/sh\n"
              "dir=${2#--user-data-dir=}\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args\"\n"
              "env > \"$dir/env\"\n"
              "echo $$ > " +
                  bin_ / "pid" + "\n" + body + "\nexec sleep 300\n",
              0755);
    return path;
  }
  // The record holds the port on its first line and the browser's WebSocket path on its second.
  std::string writesRecord(int port, const std::string& browserPath) {
    return "printf '%s\\n%s\\n' " + std::to_string(port) + " " + browserPath +
           " > \"$dir/DevToolsActivePort\"";
  }
  pid_t fakePid() const { return std::stoi(readFile(bin_ / "pid")); }

  TempDir tmp_, bin_;
  std::optional<std::string> oldTmp_;
  int scripts_ = 0;
};

// port is captured by reference because the server must exist before its port is known; the
// handler reads it when a request arrives.
TEST_F(FakeBrowserLaunchTest, StartsVerifiesAndClosesTheBrowser) {
  int port = 0;
  StubHTTPServer server([&](const std::string&) {
    return versionReply("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/fk");
  });
  port = server.port();

  ::setenv("YX_TEST_SECRET", "s", 1);
  ::setenv("aws_test_key", "k", 1);
  ::setenv("DISPLAY", ":0", 1);
  ::setenv("KEEP_ME", "1", 1);
  LaunchConfig config;
  config.BinaryPath = fakeBrowser(writesRecord(port, "/devtools/browser/fk"));
  config.Display = ":42";
  // The variables are unset right after this call, before any ASSERT could return early and leave
  // them set for later tests.
  auto inst = Launch(Context(), config);
  for (const char* name : {"YX_TEST_SECRET", "aws_test_key", "DISPLAY", "KEEP_ME"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(inst) << inst.error().message();
  Instance& b = **inst;

  EXPECT_EQ(b.Port(), port);
  EXPECT_EQ(b.WSURL(), "ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/fk");
  EXPECT_GT(b.BootTime(), Duration::zero());
  EXPECT_EQ(b.Profile().Name, "desktop");  // an unset profile means Desktop
  ASSERT_EQ(profileDirs(), std::vector<std::string>{b.DataDir()});
  EXPECT_EQ(b.ProcessID(), fakePid());
  // The browser leads its own process group.
  EXPECT_EQ(::getpgid(b.ProcessID()), b.ProcessID());
  EXPECT_FALSE(b.Exited().fired());

  LaunchConfig used = config;
  used.UserDataDir = b.DataDir();
  used.Profile = Desktop();
  // The expected arguments come from the same config, with the generated profile directory and the
  // Desktop profile filled in.
  EXPECT_EQ(lines(readFile(b.DataDir() + "/args")), used.Args());

  auto env = lines(readFile(b.DataDir() + "/env"));
  auto has = [&](std::string_view prefix) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.starts_with(prefix); });
  };
  // "YX_TEST_SECRET" and the lower-case "aws_test_key" are dropped, while DISPLAY appears once,
  // with the config's ":42" replacing the inherited ":0".
  EXPECT_EQ(has("YX_TEST_SECRET="), 0);
  EXPECT_EQ(has("aws_test_key="), 0);
  EXPECT_EQ(has("KEEP_ME=1"), 1);
  EXPECT_EQ(has("DISPLAY="), 1);
  EXPECT_EQ(has("DISPLAY=:42"), 1);

  pid_t pid = b.ProcessID();
  // With ProcessID() now pointing elsewhere, Close is checked against the saved real pid.
  b.SetTestProcessID(4242);
  EXPECT_EQ(b.ProcessID(), 4242);

  Status st = b.Close();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(b.Exited().fired());
  EXPECT_FALSE(b.ExitErr().has_value());
  EXPECT_TRUE(liveGroupMembers(pid).empty()) << describe(liveGroupMembers(pid));
  EXPECT_TRUE(ourGuards().empty()) << describe(ourGuards());
  EXPECT_TRUE(b.Close()) << "closing twice";

  EXPECT_TRUE(std::filesystem::exists(b.DataDir()));  // kept until removed
  EXPECT_TRUE(b.RemoveDataDir());
  EXPECT_FALSE(std::filesystem::exists(b.DataDir()));
  EXPECT_TRUE(profileDirs().empty());
}

// The first launch creates its own profile directory and must remove it on failure; the second is
// given one, which must survive, and no guard may remain.
TEST_F(FakeBrowserLaunchTest, FailedStartRemovesOnlyTheDirectoryItCreated) {
  const std::string missing = bin_ / "no-browser-here";
  LaunchConfig config;
  config.BinaryPath = missing;
  auto inst = Launch(Context(), config);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().message(), "browser: starting " + missing + ": no such file or directory");
  EXPECT_TRUE(profileDirs().empty());

  TempDir given;
  config.UserDataDir = given.path();
  inst = Launch(Context(), config);
  ASSERT_FALSE(inst);
  EXPECT_TRUE(std::filesystem::exists(given.path()));
  EXPECT_TRUE(ourGuards().empty()) << describe(ourGuards());
}

// Neither fake ever offers a matching endpoint: one writes no record, the other names a path the
// stub's version reply does not carry. Launch therefore waits until the 500ms deadline, and must
// then kill the group and remove its directory.
TEST_F(FakeBrowserLaunchTest, EndpointThatNeverComesUpStopsTheBrowserAndRemovesTheDirectory) {
  int port = 0;
  StubHTTPServer server([&](const std::string&) {
    return versionReply("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/x");
  });
  port = server.port();
  struct Case {
    const char* name;
    std::string body;  // what the fake does before it sleeps
  };
  const Case cases[] = {
      {"no record", ""},
      {"another browser's endpoint", writesRecord(port, "/devtools/browser/mine")},
  };
  for (const Case& c : cases) {
    LaunchConfig config;
    config.BinaryPath = fakeBrowser(c.body);
    auto inst = Launch(Context().withTimeout(500ms), config);
    ASSERT_FALSE(inst) << c.name;
    EXPECT_TRUE(inst.error().is(ErrDeadlineExceeded)) << c.name << ": " << inst.error().message();
    // The pid file is written before the body runs, so the fake's pid is there in both cases.
    pid_t pid = fakePid();
    EXPECT_TRUE(liveGroupMembers(pid).empty()) << c.name << ": " << describe(liveGroupMembers(pid));
    EXPECT_TRUE(profileDirs().empty()) << c.name;
    EXPECT_TRUE(ourGuards().empty()) << c.name << ": " << describe(ourGuards());
  }
}

// The refusal comes before anything starts: there is no profile directory and no pid file, which
// the fake would write first thing.
TEST_F(FakeBrowserLaunchTest, SandboxRefusalStartsAndCreatesNothing) {
  LaunchConfig config;
  config.BinaryPath = fakeBrowser("");
  config.ExtraArgs = {"--lang=de", "--no-sandbox"};
  auto inst = Launch(Context(), config);
  ASSERT_FALSE(inst);
  EXPECT_TRUE(inst.error().is(ErrUnsafeSandbox));
  EXPECT_EQ(
      inst.error().message(),
      R"(browser: unsafe sandbox configuration: Chrome argument "--no-sandbox" is forbidden)");
  EXPECT_TRUE(profileDirs().empty());
  EXPECT_FALSE(std::filesystem::exists(bin_ / "pid"));
}

TEST_F(FakeBrowserLaunchTest, DroppingARunningInstanceStopsItsBrowser) {
  int port = 0;
  StubHTTPServer server([&](const std::string&) {
    return versionReply("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/d");
  });
  port = server.port();
  LaunchConfig config;
  config.BinaryPath = fakeBrowser(writesRecord(port, "/devtools/browser/d"));
  auto inst = Launch(Context(), config);
  ASSERT_TRUE(inst) << inst.error().message();
  pid_t pid = (*inst)->ProcessID();
  std::string dir = (*inst)->DataDir();
  // Destroying the instance without Close must still stop its group.
  inst->reset();
  EXPECT_TRUE(liveGroupMembers(pid).empty()) << describe(liveGroupMembers(pid));
  EXPECT_TRUE(ourGuards().empty()) << describe(ourGuards());
  // The test removes the directory itself; only the stopped group and the collected guards are
  // checked.
  std::filesystem::remove_all(dir);
}

// The fake waits for a "go" file in its profile directory before exiting with status 3, so it
// exits only after Launch has returned.
TEST_F(FakeBrowserLaunchTest, BrowserThatExitsOnItsOwnFiresTheExitSignal) {
  int port = 0;
  StubHTTPServer server([&](const std::string&) {
    return versionReply("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/e");
  });
  port = server.port();
  LaunchConfig config;
  // Exits with status 3 once its endpoint has been checked.
  config.BinaryPath = fakeBrowser(writesRecord(port, "/devtools/browser/e") +
                                  "\nwhile [ ! -e \"$dir/go\" ]; do sleep 0.02; done; exit 3");
  auto inst = Launch(Context(), config);
  ASSERT_TRUE(inst) << inst.error().message();
  // Creating "go" releases the fake.
  writeFile((*inst)->DataDir() + "/go", "");
  ASSERT_TRUE((*inst)->Exited().waitFor(10s));
  EXPECT_FALSE((*inst)->ExitErr().has_value());  // an ordinary exit, whatever its status
  // Close and RemoveDataDir still succeed after the browser has exited on its own.
  EXPECT_TRUE((*inst)->Close());
  EXPECT_TRUE((*inst)->RemoveDataDir());
}

}  // namespace
}  // namespace yx::browser
