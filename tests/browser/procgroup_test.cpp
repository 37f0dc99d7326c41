// Process groups: starting a group, stopping it politely or by force, and the guard that kills
// the group when its owner dies. Shells and sleeps stand in for the browser's process tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "browser/browser.h"
#include "browser_test_support.h"

namespace yx::browser {
namespace {

using namespace std::chrono_literals;

using testing::Child;
using testing::currentEnvironment;
using testing::describe;
using testing::LeaderWaiter;
using testing::liveGroupMembers;
using testing::ourGuards;
using testing::waitUntil;

// A shell leading a group with two sleeping children; trapTerm makes all three ignore SIGTERM.
Result<pid_t> startTree(bool ignoreTerm) {
  std::string script = "sleep 300 & sleep 300 & wait";
  if (ignoreTerm) script = "trap '' TERM; " + script;
  return StartInNewProcessGroup(Command{"/bin/sh", {"-c", script}, currentEnvironment()});
}

bool treeRunning(pid_t pgid) { return liveGroupMembers(pgid).size() >= 3; }

TEST(ProcessGroupTest, PoliteStopEndsTheWholeGroupWithoutForce) {
  auto pid = startTree(false);
  ASSERT_TRUE(pid) << pid.error().message();
  LeaderWaiter leader(*pid);
  ASSERT_TRUE(waitUntil([&] { return treeRunning(*pid); }, 10s));
  EXPECT_EQ(::getpgid(*pid), *pid);
  EXPECT_EQ(ourGuards().size(), 1u);

  auto start = SteadyClock::now();
  Status st = killProcessGroupUntilExited(*pid, leader.exited, 10s, 5s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_LT(SteadyClock::now() - start, 10s);  // force was never needed
  EXPECT_TRUE(leader.exited.fired());
  EXPECT_TRUE(liveGroupMembers(*pid).empty()) << describe(liveGroupMembers(*pid));
  // Forgotten, and its guard collected.
  EXPECT_FALSE(processGroupExists(*pid));
  EXPECT_TRUE(signalGroup(*pid, 15).error().is(ErrNoSuchProcess));
  EXPECT_TRUE(ourGuards().empty()) << describe(ourGuards());
}

TEST(ProcessGroupTest, GroupIgnoringTheTerminationRequestIsKilled) {
  auto pid = startTree(true);
  ASSERT_TRUE(pid) << pid.error().message();
  LeaderWaiter leader(*pid);
  ASSERT_TRUE(waitUntil([&] { return treeRunning(*pid); }, 10s));

  auto start = SteadyClock::now();
  Status st = killProcessGroupUntilExited(*pid, leader.exited, 300ms, 5s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GE(SteadyClock::now() - start, 300ms);
  EXPECT_TRUE(liveGroupMembers(*pid).empty()) << describe(liveGroupMembers(*pid));
  EXPECT_TRUE(ourGuards().empty());
}

TEST(ProcessGroupTest, GroupNeverSeenEmptyIsReportedAfterBothGraces) {
  auto pid = startTree(false);
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(waitUntil([&] { return treeRunning(*pid); }, 10s));
  Signal neverWaited;  // the leader's exit is never reported, so the group never counts as gone

  Status st = killProcessGroupUntilExited(*pid, neverWaited, 50ms, 100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "browser: process group " + std::to_string(*pid) + " remained populated after SIGKILL");
  // The entry stays until someone finds the group empty.
  while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(waitUntil([&] { return !processGroupExists(*pid); }, 10s));
  EXPECT_TRUE(ourGuards().empty());
}

TEST(ProcessGroupTest, PidNeverStartedHereCountsAsGone) {
  Signal exited;
  exited.fire();
  for (pid_t pid : {0, 1, ::getpid(), 999999}) {
    EXPECT_TRUE(signalGroup(pid, 9).error().is(ErrNoSuchProcess)) << pid;
    EXPECT_FALSE(processGroupExists(pid)) << pid;
    auto start = SteadyClock::now();
    EXPECT_TRUE(killProcessGroupUntilExited(pid, exited, 10s, 5s)) << pid;
    EXPECT_LT(SteadyClock::now() - start, 1s) << pid;
  }
}

TEST(ProcessGroupTest, FailedStartLeavesNothingRunning) {
  auto missing = StartInNewProcessGroup(Command{"/nonexistent/browser", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such file or directory");
  auto unknown = StartInNewProcessGroup(Command{"no-such-browser-anywhere", {}, {}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            R"(exec: "no-such-browser-anywhere": executable file not found in $PATH)");
  EXPECT_TRUE(ourGuards().empty()) << describe(ourGuards());
}

TEST(ProcessGroupTest, ChildGetsCleanStreamsSignalsAndDescriptors) {
  // Our ignored SIGPIPE, a blocked signal and an inheritable descriptor must not reach the
  // browser.
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
  int leaked = ::open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  auto pid = StartInNewProcessGroup(Command{"/bin/sleep", {"300"}, {"A=1", "B=2"}});
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(pid) << pid.error().message();
  LeaderWaiter leader(*pid);

  const std::string proc = "/proc/" + std::to_string(*pid);
  // The start returns as soon as the new program replaces the old; its environment shows a
  // moment later, and the loader holds a descriptor of its own for a moment.
  std::string environ;
  waitUntil([&] { return !(environ = testing::readFile(proc + "/environ")).empty(); }, 5s);
  EXPECT_EQ(environ, std::string("A=1\0B=2\0", 8));

  auto descriptors = [&] {
    std::vector<std::string> fds;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec) fds.push_back(e.path().filename().string() + " " + target.string());
    }
    std::sort(fds.begin(), fds.end());
    return fds;
  };
  const std::vector<std::string> want = {"0 /dev/null", "1 /dev/null", "2 /dev/null"};
  waitUntil([&] { return descriptors() == want; }, 5s);
  EXPECT_EQ(descriptors(), want);

  // Standard signals (1 to 31) neither ignored nor blocked; the C library keeps its own
  // real-time signals to itself.
  std::istringstream status(testing::readFile(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    for (const char* field : {"SigIgn:", "SigBlk:"}) {
      if (line.starts_with(field)) {
        EXPECT_EQ(std::stoull(line.substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << line;
      }
    }
  }
  EXPECT_TRUE(killProcessGroupUntilExited(*pid, leader.exited, 10s, 5s));
}

// A launcher (standing in for the server) starts a group and is then killed with SIGKILL: alone,
// or together with its whole process group as a supervisor would. The group must not survive it.
TEST(ProcessGroupTest, GroupDiesWithItsOwnerEvenOnSIGKILL) {
  for (bool wholeGroup : {false, true}) {
    Child launcher({YX_BROWSER_LAUNCHER, "group"}, currentEnvironment());
    auto line = launcher.readLine(10s);
    ASSERT_TRUE(line) << "launcher gave no pid";
    pid_t pgid = std::stoi(*line);
    ASSERT_GT(pgid, 1) << *line;
    ASSERT_TRUE(waitUntil([&] { return treeRunning(pgid); }, 10s));

    ::kill(wholeGroup ? -launcher.pid() : launcher.pid(), SIGKILL);
    launcher.wait();
    EXPECT_TRUE(waitUntil([&] { return liveGroupMembers(pgid).empty(); }, 10s))
        << (wholeGroup ? "group killed: " : "launcher killed: ")
        << describe(liveGroupMembers(pgid));
    ::kill(-pgid, SIGKILL);  // whatever the outcome, leave nothing behind
  }
}

// The guard removes the directory it was given once it has killed the group: the whole tree, but
// nothing a symbolic link inside it points to.
TEST(ProcessGroupTest, GuardRemovesTheOwnersDirectoryAfterKillingTheGroup) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("yx-guard-test-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path dir = root / "profile", outside = root / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  fs::path deep = dir;
  for (int i = 0; i < 20; ++i) deep /= "d" + std::to_string(i);
  fs::create_directories(deep);
  for (int i = 0; i < 300; ++i) std::ofstream(dir / ("f" + std::to_string(i))) << i;
  std::ofstream(deep / "cookies") << "secret";
  fs::create_directory_symlink(outside, dir / "link");

  Child launcher({YX_BROWSER_LAUNCHER, "group", dir.string()}, currentEnvironment());
  auto line = launcher.readLine(10s);
  ASSERT_TRUE(line) << "launcher gave no pid";
  pid_t pgid = std::stoi(*line);
  ASSERT_TRUE(waitUntil([&] { return treeRunning(pgid); }, 10s));
  ::kill(launcher.pid(), SIGKILL);
  launcher.wait();
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(dir); }, 10s)) << dir;
  EXPECT_TRUE(liveGroupMembers(pgid).empty()) << describe(liveGroupMembers(pgid));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  ::kill(-pgid, SIGKILL);
  fs::remove_all(root);
}

}  // namespace
}  // namespace yx::browser
