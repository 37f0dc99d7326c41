// The real browser: Debian's chromium, launched as the unprivileged user running the tests.
// HOME and TMPDIR point into a private directory, so every process of the browser, including
// the crash handlers that leave its process group, names that directory on its command line and
// can be found.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/websocket.hpp>
#include <filesystem>

#include "browser/browser.h"
#include "browser_test_support.h"

namespace yx::browser {
namespace {

using namespace std::chrono_literals;

using testing::Child;
using testing::describe;
using testing::liveGroupMembers;
using testing::liveProcessesMentioning;
using testing::TempDir;
using testing::waitUntil;

LaunchConfig offlineConfig() {
  LaunchConfig config;
  config.RestrictEgress = true;
  config.ExtraArgs = {"--disable-component-update", "--disable-sync"};
  return config;
}

// The HTTP status of a WebSocket handshake to url sent with the given Origin.
unsigned handshakeStatus(const std::string& wsURL, const std::string& origin) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = boost::asio::ip::tcp;
  auto hostPort = wsURL.substr(5, wsURL.find('/', 5) - 5);
  auto path = wsURL.substr(wsURL.find('/', 5));
  auto port = static_cast<unsigned short>(std::stoi(hostPort.substr(hostPort.find(':') + 1)));

  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval limit{5, 0};  // a browser that never answers must not hang the test
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, hostPort, path, ec);
  if (!ec) ws.next_layer().close();
  return res.result_int();
}

class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) {
      GTEST_SKIP() << "the browser is never launched as root; run this test as an unprivileged "
                      "user (scripts/test does)";
    }
    for (const char* name : {"HOME", "TMPDIR"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::setenv(name, private_.path().c_str(), 1);
    }
  }
  void TearDown() override {
    ::unsetenv("HOME");
    ::unsetenv("TMPDIR");
    for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Nothing of the browser is alive: no member of its group, no process naming our directory.
  ::testing::AssertionResult browserGone(pid_t pgid) {
    bool gone = waitUntil(
        [&] {
          return liveGroupMembers(pgid).empty() && liveProcessesMentioning(private_.path()).empty();
        },
        15s);
    if (gone) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "group: " << describe(liveGroupMembers(pgid))
           << "; others: " << describe(liveProcessesMentioning(private_.path()));
  }

  TempDir private_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ChromiumTest, DiscoversChromiumOnTheSearchPath) {
  const char* path = std::getenv("PATH");
  std::string found = discoverBrowser("linux", "", path ? path : "");
  EXPECT_TRUE(found.starts_with("/")) << found;
  EXPECT_TRUE(std::filesystem::exists(found)) << found;
}

TEST_F(ChromiumTest, LaunchesAndCloseLeavesNoProcessAndNoProfile) {
  auto inst = Launch(Context(), offlineConfig());
  ASSERT_TRUE(inst) << inst.error().message();
  Instance& b = **inst;
  pid_t pgid = b.ProcessID();

  const std::string prefix = "ws://127.0.0.1:" + std::to_string(b.Port()) + "/devtools/browser/";
  EXPECT_TRUE(b.WSURL().starts_with(prefix)) << b.WSURL();
  EXPECT_TRUE(b.DataDir().starts_with(private_ / "yx-profile-")) << b.DataDir();
  EXPECT_GT(b.BootTime(), Duration::zero());
  EXPECT_GE(liveGroupMembers(pgid).size(), 2u) << "a browser is a tree of processes";

  // The origin given to the browser is the one the dialer sends; any other is refused.
  EXPECT_EQ(handshakeStatus(b.WSURL(), std::string(kCDPOrigin)), 101u);
  EXPECT_EQ(handshakeStatus(b.WSURL(), "http://127.0.0.1"), 403u);

  Status st = b.Close();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(b.Exited().fired());
  EXPECT_FALSE(b.ExitErr().has_value());
  EXPECT_TRUE(liveGroupMembers(pgid).empty()) << describe(liveGroupMembers(pgid));
  EXPECT_TRUE(browserGone(pgid));

  ASSERT_TRUE(b.RemoveDataDir());
  EXPECT_FALSE(std::filesystem::exists(b.DataDir()));
}

TEST_F(ChromiumTest, KillingTheLaunchingProcessLeavesNoBrowserBehind) {
  Child launcher({YX_BROWSER_LAUNCHER, "launch"},
                 testing::currentEnvironment());  // our HOME, TMPDIR
  auto line = launcher.readLine(60s);
  ASSERT_TRUE(line) << "the launcher reported nothing";
  ASSERT_FALSE(line->starts_with("error:")) << *line;
  pid_t pgid = std::stoi(*line);
  std::string profile = line->substr(line->find(' ') + 1);
  ASSERT_GE(liveGroupMembers(pgid).size(), 2u);
  ASSERT_TRUE(std::filesystem::is_directory(profile)) << profile;

  ::kill(launcher.pid(), SIGKILL);
  launcher.wait();
  EXPECT_TRUE(browserGone(pgid));
  // The profile holds the cookies of every site the browser visited: it goes with the browser.
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(profile); }, 10s)) << profile;
  ::kill(-pgid, SIGKILL);  // whatever the outcome, leave nothing behind
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
}

}  // namespace
}  // namespace yx::browser
