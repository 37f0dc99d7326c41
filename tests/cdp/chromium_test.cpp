// The client against a real Chromium: what the fake peer only imitates. The browser refuses to run
// as root, so these tests skip there; CI runs them as an unprivileged account.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cdp/cdp.h"
#include "cdp/origin.h"

namespace yx::cdp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// One headless browser with a temporary profile, in a process group of its own that the fixture
// stops by id. Deliberately minimal: starting the browser for real is the launcher's business.
class Browser {
 public:
  // Makes a temporary profile directory, then forks a child that execs the browser with that
  // profile. If mkdtemp fails, the constructor returns with dir_ empty and pid_ at -1. In that
  // case waitForEndpoint finds no file and times out, and the destructor has nothing to stop. Port
  // 0 lets the browser pick a free port. It records that port in the profile's DevToolsActivePort
  // file, which is why the profile path must be known here.
  explicit Browser(std::string allowedOrigin) {
    char tmpl[] = "/tmp/yx-cdp-test-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::vector<std::string> args = {
        kChromium,
        "--headless=new",
        "--remote-debugging-port=0",
        "--user-data-dir=" + dir_,
        "--remote-allow-origins=" + allowedOrigin,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-dev-shm-usage",
        "about:blank",
    };
    // argv points into the strings held by args, so args must stay alive until execv. Both live in
    // this frame, which the child still has at the time of the exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The parent's id is taken before the fork so the child can tell whether the parent died
    // before the death signal was armed.
    pid_t parent = ::getpid();
    pid_ = ::fork();
    // In the child, setpgid(0, 0) puts the browser in a group of its own. That lets the
    // destructor's kill(-pid_) reach the browser together with every helper process it spawns.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the test process dying takes the browser along
      // If the parent died between fork and prctl, no death signal will ever come. The child then
      // has a different parent id, so it exits instead of running unattended.
      if (::getppid() != parent) ::_exit(127);
      // Points all three standard streams at /dev/null to keep browser output out of the test log.
      // If open fails, devnull is -1, every dup2 fails, and the streams stay as they were.
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execv(kChromium, argv.data());
      ::_exit(127);
    }
    // The parent makes the same setpgid call. Whichever process runs first, the group then exists
    // before the destructor can signal it.
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }

  // Signals the whole group with SIGTERM and waits up to 5s for the child to be reaped. Only if
  // that wait fails does it send SIGKILL and wait once more. The profile is removed last, through
  // the error_code overload so that a failure cannot throw out of a destructor.
  ~Browser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      if (!reaped(5s)) {
        ::kill(-pid_, SIGKILL);
        reaped(5s);
      }
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // The browser-level WebSocket address from the DevToolsActivePort record; empty on timeout.
  std::string waitForEndpoint(Duration timeout = 30s) {
    // Polls every 50ms, because the browser writes the file some time after it starts.
    auto until = SteadyClock::now() + timeout;
    while (SteadyClock::now() < until) {
      std::ifstream f(dir_ + "/DevToolsActivePort");
      std::string port, path;
      if (f && std::getline(f, port) && std::getline(f, path) && !port.empty() && !path.empty()) {
        return "ws://127.0.0.1:" + port + path;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

 private:
  // waitpid with WNOHANG returns 0 while the child still runs. Any non-zero result counts as
  // reaped, so an error also ends the wait early.
  bool reaped(Duration timeout) {
    auto until = SteadyClock::now() + timeout;
    while (SteadyClock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both checks skip rather than fail, so machines without the browser, or running as root,
    // report skipped tests.
    if (::geteuid() == 0) GTEST_SKIP() << "the browser does not run as root";
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  }

  // Starts a browser that accepts the given origin; its endpoint goes to url_.
  bool launch(std::string allowedOrigin) {
    // Replacing browser_ runs the previous Browser's destructor first. That stops the old browser
    // before the new one starts.
    browser_ = std::make_unique<Browser>(std::move(allowedOrigin));
    url_ = browser_->waitForEndpoint();
    // This records a failure instead of asserting, because the function returns a value. Callers
    // assert on the bool.
    if (url_.empty()) ADD_FAILURE() << "no DevToolsActivePort";
    return !url_.empty();
  }

  std::unique_ptr<Client> start() {
    // The browser is told to allow kCDPOrigin, the origin DialWS sends, so the handshake is
    // accepted. Any failure is recorded and yields null, which the tests' ASSERT_TRUE catches.
    if (!launch(std::string(kCDPOrigin))) return nullptr;
    auto conn = DialWS(Context().withTimeout(20s), url_);
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return nullptr;
    }
    return New(std::move(*conn));
  }

  Json call(Client& c, std::string_view method, const Json& params = nullptr,
            std::string_view session = "") {
    std::string raw;
    // The raw result text is decoded by decodeResult for this method. On any error the helper
    // returns a null Json after recording the failure, so later expectations fail with context
    // instead of crashing.
    auto st = c.Call(Context().withTimeout(30s), method, params, session, &raw);
    if (!st) {
      ADD_FAILURE() << method << ": " << st.error().message();
      return nullptr;
    }
    auto j = decodeResult(method, raw);
    if (!j) {
      ADD_FAILURE() << j.error().message();
      return nullptr;
    }
    return *j;
  }

  std::unique_ptr<Browser> browser_;
  std::string url_;
};

struct Seen {
  std::string method, session;
  Json params;
};

TEST_F(ChromiumTest, RoundTripsCommandsAndDeliversEventsInOrder) {
  auto client = start();
  ASSERT_TRUE(client);
  std::mutex mu;
  std::vector<Seen> seen;
  // The handler runs on a client thread, while the test thread reads seen through position and
  // inSession. mu guards every access.
  client->OnEvent([&](std::string_view m, std::string_view s, std::string_view p) {
    std::lock_guard lock(mu);
    seen.push_back({std::string(m), std::string(s), parseJSON(p).value_or(Json())});
  });
  // The position of the first event of that method about that target, or -1.
  auto position = [&](const std::string& method, const std::string& targetID) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < seen.size(); ++i) {
      const Json& p = seen[i].params;
      // targetCreated nests the id under targetInfo.targetId, while targetDestroyed carries
      // targetId at the top level. The lookup handles both shapes.
      std::string about = p.contains("targetInfo") ? p["targetInfo"].value("targetId", "")
                                                   : p.value("targetId", "");
      if (seen[i].method == method && about == targetID) return static_cast<int64_t>(i);
    }
    return int64_t{-1};
  };

  Json version = call(*client, "Browser.getVersion");
  EXPECT_TRUE(version.contains("product")) << version;

  // Discovery makes the browser emit the targetCreated and targetDestroyed events whose order is
  // checked at the end.
  call(*client, "Target.setDiscoverTargets", {{"discover", true}});
  Json created = call(*client, "Target.createTarget", {{"url", "about:blank"}});
  std::string target = created.value("targetId", "");
  ASSERT_FALSE(target.empty());
  // With flatten, session commands travel on this same socket, tagged with the sessionId that call
  // passes along.
  Json attached = call(*client, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  std::string session = attached.value("sessionId", "");
  ASSERT_FALSE(session.empty());

  call(*client, "Runtime.enable", nullptr, session);  // announces the page's execution context
  Json two = call(*client, "Runtime.evaluate", {{"expression", "1+1"}}, session);
  EXPECT_EQ(two["result"]["value"], 2) << two;

  // The sentinel value shows that a failed Call does not write its output.
  std::string raw = "untouched";
  auto refused = client->Call({}, "Nope.method", nullptr, "", &raw);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().as<ProtocolError>(), nullptr) << refused.error().message();
  // -32601 is JSON-RPC's method-not-found code.
  EXPECT_EQ(refused.error().as<ProtocolError>()->code, -32601);
  EXPECT_EQ(raw, "untouched");

  call(*client, "Target.closeTarget", {{"targetId", target}});
  auto inSession = [&] {
    std::lock_guard lock(mu);
    return std::any_of(seen.begin(), seen.end(), [&](const Seen& e) {
      return e.method == "Runtime.executionContextCreated" && e.session == session;
    });
  };
  // Events arrive asynchronously after closeTarget returns. The loop waits up to 10s for both
  // conditions, and the assertions below then report whichever is still missing.
  auto until = SteadyClock::now() + 10s;
  while ((position("Target.targetDestroyed", target) < 0 || !inSession()) &&
         SteadyClock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  int64_t createdAt = position("Target.targetCreated", target);
  int64_t destroyedAt = position("Target.targetDestroyed", target);
  ASSERT_GE(createdAt, 0);
  ASSERT_GE(destroyedAt, 0);
  EXPECT_LT(createdAt, destroyedAt);
  EXPECT_TRUE(inSession()) << "the attached page's events carry its session id";
  // Zero drops means the order check above saw every event the browser sent.
  EXPECT_EQ(client->DroppedEvents(), 0u);
}

TEST_F(ChromiumTest, PageTextWithHalfASurrogatePairDoesNotEndTheClient) {
  auto client = start();
  ASSERT_TRUE(client);
  Json created = call(*client, "Target.createTarget", {{"url", "about:blank"}});
  Json attached = call(*client, "Target.attachToTarget",
                       {{"targetId", created.value("targetId", "")}, {"flatten", true}});
  std::string session = attached.value("sessionId", "");
  ASSERT_FALSE(session.empty());
  // returnByValue makes the browser send the string itself, with its unpaired surrogate, inside
  // the JSON text.
  Json r =
      call(*client, "Runtime.evaluate",
           {{"expression", "'a' + String.fromCharCode(0xd800) + 'b'"}, {"returnByValue", true}},
           session);
  // The lone half of the pair arrives replaced by a three-byte sequence between 'a' and 'b',
  // rather than failing to decode.
  EXPECT_EQ(r["result"]["value"],
            "a\xef\xbf\xbd"
            "b")
      << r;
  // The client is still open, and the next call on the same session still works.
  EXPECT_FALSE(client->Closed());
  EXPECT_EQ(call(*client, "Runtime.evaluate", {{"expression", "3*3"}}, session)["result"]["value"],
            9);
}

TEST_F(ChromiumTest, BrowserRefusesAnotherOriginWith403) {
  // Here the browser allows only a different origin, so the client's own Origin is refused.
  ASSERT_TRUE(launch("http://another-origin.invalid"));
  auto conn = DialWS(Context().withTimeout(20s), url_);
  ASSERT_FALSE(conn);
  // rfind with position 0 tests whether the message starts with the expected prefix. The browser's
  // list of allowed origins after the colon is not compared.
  EXPECT_EQ(conn.error().message().rfind("cdp: handshake refused with 403 for " + url_ +
                                             " \u2014 Origin \"http://yx-mcp.invalid\" not in the "
                                             "browser's --remote-allow-origins: ",
                                         0),
            0u)
      << conn.error().message();
}

}  // namespace
}  // namespace yx::cdp
