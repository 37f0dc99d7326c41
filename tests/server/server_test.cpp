/*
 * Tests the server's version and usage handling, the watcher that ends the process when the
 * browser dies or its connection drops, and the run loop. StderrCapture points standard error at a
 * temporary file so the tests can compare the watcher's exact messages. WatcherTest gives each
 * test fresh signals and an exitProcess that records the status instead of exiting, so -1 means
 * exit was never requested. The run tests pass an assembly function and pipes, closing the input's
 * write end so that input ends at once.
 */
#include "server/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace yx::server {
namespace {

using namespace std::chrono_literals;

// Sends this process's standard error to a temporary file while alive.
class StderrCapture {
 public:
  // mkstemp fills in the XXXXXX suffix and opens the file. dup keeps the real standard error
  // before dup2 points descriptor 2 at the file. The file's own descriptor can then be closed,
  // since descriptor 2 keeps the file open.
  StderrCapture() {
    std::snprintf(path_, sizeof(path_), "/tmp/yx-stderr-XXXXXX");
    int fd = mkstemp(path_);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() {
    restore();
    unlink(path_);
  }
  // Reopens the file on each call, so it returns everything written up to now.
  std::string text() {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Running this a second time does nothing, because saved_ is reset to -1. Tests call it before
  // text() so that assertion output printed afterwards reaches the real standard error, and the
  // destructor calls it again harmlessly.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

 private:
  char path_[64];
  // -1 once the real standard error has been put back.
  int saved_ = -1;
};

TEST(MetadataCommandTest, VersionUsageAndServe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The outer result holds an error; the inner bool says whether the arguments were consumed, here
  // by writing the version to p[1].
  auto handled = handleMetadataCommand({"--version"}, p[1]);
  ASSERT_TRUE(handled);
  EXPECT_TRUE(*handled);
  char buf[64] = {};
  // One byte is left unread so the buffer stays null-terminated for EXPECT_STREQ.
  ASSERT_GT(read(p[0], buf, sizeof(buf) - 1), 0);
  EXPECT_STREQ(buf, "yx-mcp 0.2.0\n");
  close(p[0]);
  close(p[1]);

  // With no arguments nothing is handled, and the caller goes on to serve; descriptor 1 is never
  // written.
  EXPECT_FALSE(*handleMetadataCommand({}, 1));
  // Every other argument list, including a repeated flag or an empty string, gets the same usage
  // error.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--version", "extra"}, {"-version"}, {"help"}, {""}, {"--version", "--version"}}) {
    auto r = handleMetadataCommand(args, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "usage: yx-mcp [--version]");
  }
}

TEST(MetadataCommandTest, FailedVersionWriteIsReported) {
  // A read-only descriptor makes the version write fail, and that failure must come back as an
  // error.
  int fd = open("/dev/null", O_RDONLY);
  auto r = handleMetadataCommand({"--version"}, fd);
  close(fd);
  EXPECT_FALSE(r);
}

struct WatcherTest : ::testing::Test {
  std::shared_ptr<Signal> exited = std::make_shared<Signal>();
  std::shared_ptr<Signal> shuttingDown = std::make_shared<Signal>();
  std::atomic<int> exitStatus{-1};
  std::function<void(int)> exitProcess = [this](int s) { exitStatus = s; };
};

TEST_F(WatcherTest, BrowserExitEndsProcessAfterGraceWindow) {
  StderrCapture err;
  auto start = SteadyClock::now();
  // The exit has already fired when the watcher starts, yet the watcher still waits the whole
  // grace window before it reports and exits with status 1.
  exited->fire();
  watchBrowserExit({exited, [] { return std::optional<Error>(Error("signal: killed")); }},
                   shuttingDown, exitProcess);
  EXPECT_GE(SteadyClock::now() - start, kBrowserExitGraceWindow);
  EXPECT_EQ(exitStatus, 1);
  err.restore();
  EXPECT_EQ(
      err.text(),
      "yx-mcp: browser process exited unexpectedly (signal: killed) \u2014 exiting so the MCP "
      "client can restart this server\n");
}

TEST_F(WatcherTest, OrdinaryExitPrintsNil) {
  StderrCapture err;
  exited->fire();
  // An exit with no error is printed as "<nil>" inside the parentheses.
  watchBrowserExit({exited, [] { return std::optional<Error>(); }}, shuttingDown, exitProcess);
  err.restore();
  EXPECT_NE(err.text().find("(<nil>)"), std::string::npos) << err.text();
}

TEST_F(WatcherTest, ShuttingDownWithinGraceWindowIsNotReported) {
  StderrCapture err;
  // The watcher blocks, so it runs on its own thread. Shutdown fires 20 ms after the exit, inside
  // the grace window, which suppresses both the report and the exit.
  std::thread t([&] { watchBrowserExit({exited}, shuttingDown, exitProcess); });
  exited->fire();
  std::this_thread::sleep_for(20ms);
  shuttingDown->fire();
  t.join();
  EXPECT_EQ(exitStatus, -1);
  err.restore();
  EXPECT_EQ(err.text(), "");
}

TEST_F(WatcherTest, ShuttingDownFirstReturnsAndNoBrowserReturnsAtOnce) {
  // Shutdown before any exit makes the watcher return, and a later exit signal is then ignored. An
  // empty BrowserLife has nothing to watch and returns at once.
  std::thread t([&] { watchBrowserExit({exited}, shuttingDown, exitProcess); });
  shuttingDown->fire();
  t.join();
  exited->fire();
  EXPECT_EQ(exitStatus, -1);
  watchBrowserExit({}, shuttingDown, exitProcess);
  EXPECT_EQ(exitStatus, -1);
}

struct ConnectionLossCase {
  const char* name;
  bool browserExitsInGrace;  // the browser's own exit shows up within the grace window
  // Shutdown fires after the connection loss but within the grace window.
  bool shutdownInGrace;
  // Status expected from exitProcess; -1 means it must not be called.
  int status;
  const char* line;  // what the watcher writes to standard error
};

TEST_F(WatcherTest, LostConnectionEndsProcessUnlessTheBrowserExitOrShutdownExplainsIt) {
  const ConnectionLossCase cases[] = {
      {"connection lost, browser alive", false, false, 1,
       "yx-mcp: browser connection lost (cdp: peer went away) \u2014 exiting so the MCP client "
       "can restart this server\n"},
      {"browser exited too", true, false, 1,
       "yx-mcp: browser process exited unexpectedly (signal: killed) \u2014 exiting so the MCP "
       "client can restart this server\n"},
      {"shutting down", false, true, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto browserExited = std::make_shared<Signal>();
    auto lost = std::make_shared<Signal>();
    auto down = std::make_shared<Signal>();
    std::atomic<int> status{-1};
    // In order: the exit signal, the exit's error, the connection-lost signal and the loss's
    // error.
    BrowserLife life{browserExited, [] { return std::optional<Error>(Error("signal: killed")); },
                     lost, [] { return Error("cdp: peer went away"); }};
    StderrCapture err;
    std::thread t([&] { watchBrowserExit(life, down, [&](int s) { status = s; }); });
    // The loss always fires first. An exit inside the grace window switches the report to the exit
    // message, and a shutdown inside it suppresses everything.
    lost->fire();
    if (c.browserExitsInGrace) browserExited->fire();
    if (c.shutdownInGrace) down->fire();
    t.join();
    err.restore();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err.text(), c.line);
  }
}

TEST(RunTest, ShutsDownInOrderAtEndOfInput) {
  std::vector<std::string> order;
  auto shutdownSeen = std::make_shared<Signal>();
  NewServerFn assemble = [&](const Context&, const std::string&) -> Result<Assembly> {
    Assembly a;
    a.server = std::make_shared<McpServer>();
    // The cleanup fires this signal, so the browser "exits" while the server is already shutting
    // down, and the watcher must not report it.
    a.server->browser.exited = shutdownSeen;  // a browser that exits during cleanup
    a.cleanup = [&, s = shutdownSeen] {
      order.push_back("cleanup");
      s->fire();
    };
    return a;
  };
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // With the write end closed, run reads end of input straight away and begins its shutdown.
  close(in[1]);
  StderrCapture err;
  EXPECT_TRUE(run(assemble, in[0], out[1]));
  std::this_thread::sleep_for(kBrowserExitGraceWindow + 100ms);  // the watcher stays silent
  err.restore();
  EXPECT_EQ(order, std::vector<std::string>{"cleanup"});
  EXPECT_EQ(err.text(), "");
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

TEST(RunTest, AssemblyFailureIsReturned) {
  NewServerFn assemble = [](const Context&, const std::string&) -> Result<Assembly> {
    return fail("launch browser: no browser");
  };
  // The descriptors are invalid, and the assembly error is returned unchanged.
  auto r = run(assemble, -1, -1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "launch browser: no browser");
}

}  // namespace
}  // namespace yx::server
