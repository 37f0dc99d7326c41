// The "DevToolsActivePort" record and the wait for a verified DevTools endpoint, against a stub
// HTTP server on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "browser/browser.h"
#include "browser_test_support.h"
#include "core/format.h"

namespace yx::browser {
namespace {

using namespace std::chrono_literals;

using testing::StubHTTPServer;
using testing::TempDir;
using testing::versionReply;
using testing::writeFile;

// Each case must either parse into a port and browser path or fail with one of three exact
// messages. The valid cases show that surrounding spaces, CRLF and trailing blank lines are
// accepted. The port must lie in 1..65535. The path must begin /devtools/browser/ and carry no
// query, fragment or CR.
TEST(DevToolsActivePortTest, ValidatesTheRecord) {
  const std::string record = "invalid DevToolsActivePort record";
  const std::string port = "invalid DevToolsActivePort port";
  const std::string path = "invalid DevToolsActivePort browser path";
  struct Case {
    std::string text;
    std::string wantErr;  // empty: valid
    int wantPort = 0;
    std::string wantPath;
  };
  const Case cases[] = {
      {"9222\n/devtools/browser/abc", "", 9222, "/devtools/browser/abc"},
      {"  9222 \n /devtools/browser/abc \n\n", "", 9222, "/devtools/browser/abc"},
      {"1\r\n/devtools/browser/x\r\n", "", 1, "/devtools/browser/x"},
      {"65535\n/devtools/browser/", "", 65535, "/devtools/browser/"},
      {"", record, 0, ""},
      {"9222", record, 0, ""},
      {"9222\n/devtools/browser/a\nthird", record, 0, ""},
      {"9222\n\n/devtools/browser/a", record, 0, ""},
      {"0\n/devtools/browser/a", port, 0, ""},
      {"65536\n/devtools/browser/a", port, 0, ""},
      {"-1\n/devtools/browser/a", port, 0, ""},
      {"92x2\n/devtools/browser/a", port, 0, ""},
      {"99999999999999999999\n/devtools/browser/a", port, 0, ""},
      {"9222\n/json/version", path, 0, ""},
      {"9222\n/devtools/browser/a?x=1", path, 0, ""},
      {"9222\n/devtools/browser/a#frag", path, 0, ""},
      {"9222\n/devtools/browser/a\rb", path, 0, ""},
  };
  // ASSERT ends the whole test at the first case whose validity is wrong. quote(c.text) shows
  // which input it was.
  for (const Case& c : cases) {
    auto got = parseDevToolsActivePort(c.text);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << quote(c.text) << ": " << got.error().message();
      EXPECT_EQ(got->port, c.wantPort);
      EXPECT_EQ(got->browserPath, c.wantPath);
    } else {
      ASSERT_FALSE(got) << quote(c.text);
      EXPECT_EQ(got.error().message(), c.wantErr) << quote(c.text);
    }
  }
}

// A profile directory holding a record for the stub server, and the server answering with a
// chosen WebSocket URL.
class WaitForCDPTest : public ::testing::Test {
 protected:
  // Writes the two-line record, port then browser path, with no trailing newline. An existing
  // record is replaced.
  void writeRecord(int port, const std::string& browserPath) {
    writeFile(dir_ / "DevToolsActivePort", std::to_string(port) + "\n" + browserPath);
  }
  std::string wsURL(int port, const std::string& browserPath) {
    return "ws://127.0.0.1:" + std::to_string(port) + browserPath;
  }

  TempDir dir_;
};

// The stub answers /json/version with the same URL the record names, which is the one case
// waitForCDP accepts.
TEST_F(WaitForCDPTest, AcceptsTheEndpointTheRecordNames) {
  int port = 0;
  // port is captured by reference and set after construction. The handler runs only when a request
  // arrives, and that is after the port has been filled in.
  StubHTTPServer server([&](const std::string& target) {
    EXPECT_EQ(target, "/json/version");
    return versionReply(wsURL(port, "/devtools/browser/b1"));
  });
  port = server.port();
  writeRecord(port, "/devtools/browser/b1");

  auto got = waitForCDP(Context(), dir_.path(), 5s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->port, port);
  EXPECT_EQ(got->wsURL, wsURL(port, "/devtools/browser/b1"));
}

// A missing record must count as not ready yet. waitForCDP keeps polling until it appears 150 ms
// later, well within the 10 s limit.
TEST_F(WaitForCDPTest, KeepsPollingUntilTheRecordAppears) {
  int port = 0;
  StubHTTPServer server(
      [&](const std::string&) { return versionReply(wsURL(port, "/devtools/browser/late")); });
  port = server.port();
  std::thread writer([&] {
    std::this_thread::sleep_for(150ms);  // a browser that takes a while to write it
    writeRecord(port, "/devtools/browser/late");
  });
  auto got = waitForCDP(Context(), dir_.path(), 10s);
  // Joining before the asserts matters: a failed ASSERT returns early, and destroying a joinable
  // std::thread calls std::terminate.
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->wsURL, wsURL(port, "/devtools/browser/late"));
}

// Each case pairs a stub reply with a record and waits 300 ms. The error must wrap the last
// failure seen, so each case checks which check rejected the endpoint.
TEST_F(WaitForCDPTest, EndsWithTheLastErrorWhenNothingIsVerified) {
  int port = 0;
  struct Case {
    const char* name;
    std::function<StubHTTPServer::Reply()> reply;
    std::function<void()> prepare;
    // wantLast is a prefix. The decoding cases end there because the parser's own detail follows.
    std::string wantLast;  // the expected "last error", where %P is the stub's port
  };
  auto sub = [&](std::string s) {
    for (size_t at; (at = s.find("%P")) != std::string::npos;) {
      s.replace(at, 2, std::to_string(port));
    }
    return s;
  };
  const std::string url = "http://127.0.0.1:%P/json/version";
  const Case cases[] = {
      {"another browser on the port",
       [&] { return versionReply(wsURL(port, "/devtools/browser/other")); },
       [&] { writeRecord(port, "/devtools/browser/mine"); },
       R"(browser endpoint mismatch: got "ws://127.0.0.1:%P/devtools/browser/other" want )"
       R"("ws://127.0.0.1:%P/devtools/browser/mine")"},
      {"no URL in the reply, whatever the status", [&] { return testing::reply("{}", 404); },
       [&] { writeRecord(port, "/devtools/browser/mine"); },
       R"(browser endpoint mismatch: got "" want "ws://127.0.0.1:%P/devtools/browser/mine")"},
      {"redirect",
       [&] {
         // The body names the correct endpoint. Only a refusal to follow the 302 toward port 1 can
         // make this case fail.
         return testing::reply(versionReply(wsURL(port, "/devtools/browser/mine")).body, 302,
                               {{"Location", "http://127.0.0.1:1/json/version"}});
       },
       [&] { writeRecord(port, "/devtools/browser/mine"); },
       "requesting " + url + ": browser CDP endpoint redirected"},
      {"reply too large", [&] { return testing::reply(std::string(70000, ' ') + "{}"); },
       [&] { writeRecord(port, "/devtools/browser/mine"); },
       "requesting " + url + ": reply larger than 65536 bytes"},
      {"not JSON", [&] { return testing::reply("<html>"); },
       [&] { writeRecord(port, "/devtools/browser/mine"); }, "decoding /json/version reply: "},
      {"URL of the wrong type", [&] { return testing::reply(R"({"webSocketDebuggerUrl":7})"); },
       [&] { writeRecord(port, "/devtools/browser/mine"); }, "decoding /json/version reply: "},
      {"bad record", [&] { return StubHTTPServer::Reply{}; },
       [&] { writeFile(dir_ / "DevToolsActivePort", "0\n/devtools/browser/a"); },
       "invalid DevToolsActivePort port"},
      {"record with a query", [&] { return StubHTTPServer::Reply{}; },
       [&] { writeFile(dir_ / "DevToolsActivePort", sub("%P\n/devtools/browser/a?q")); },
       "invalid DevToolsActivePort browser path"},
      {"no record", [&] { return StubHTTPServer::Reply{}; },
       [&] { std::filesystem::remove(dir_ / "DevToolsActivePort"); },
       "open " + dir_ / "DevToolsActivePort" + ": no such file or directory"},
  };
  // Each iteration starts a new server on a new port, and the record file in dir_ is rewritten
  // each time. port is updated before prepare runs, because the records embed it.
  for (const Case& c : cases) {
    StubHTTPServer server([&](const std::string&) { return c.reply(); });
    port = server.port();
    c.prepare();
    auto got = waitForCDP(Context(), dir_.path(), 300ms);
    ASSERT_FALSE(got) << c.name;
    // The message is the prefix, then the substituted last error, then a closing parenthesis.
    // Checking both ends keeps the decoding cases' variable middle out of the comparison.
    const std::string prefix = "browser: CDP endpoint did not come up within 300ms (last error: ";
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.starts_with(prefix + sub(c.wantLast))) << c.name << ": " << msg;
    EXPECT_TRUE(msg.ends_with(")")) << msg;
  }
}

// The server is destroyed inside the block, so its port refuses connections. The refusal must be
// retried for the full deadline instead of failing at once.
TEST_F(WaitForCDPTest, RefusedConnectionIsRetriedUntilTheDeadline) {
  int deadPort;
  {
    StubHTTPServer gone([](const std::string&) { return StubHTTPServer::Reply{}; });
    deadPort = gone.port();
  }
  writeRecord(deadPort, "/devtools/browser/x");
  auto start = SteadyClock::now();
  auto got = waitForCDP(Context(), dir_.path(), 300ms);
  ASSERT_FALSE(got);
  // At least the full 300 ms passed, which shows no early exit on a refused connection.
  EXPECT_GE(SteadyClock::now() - start, 300ms);
  EXPECT_NE(got.error().message().find("(last error: requesting http://127.0.0.1:" +
                                       std::to_string(deadPort) + "/json/version: "),
            std::string::npos)
      << got.error().message();
}

TEST_F(WaitForCDPTest, IgnoresProxySettingsOfTheEnvironment) {
  int port = 0;
  StubHTTPServer server(
      [&](const std::string&) { return versionReply(wsURL(port, "/devtools/browser/p")); });
  port = server.port();
  writeRecord(port, "/devtools/browser/p");
  // Port 9 on loopback: nothing listens there, so going through it could never succeed.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  auto got = waitForCDP(Context(), dir_.path(), 5s);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // Success means the request went straight to the stub, since the proxy could never answer.
  ASSERT_TRUE(got) << got.error().message();
}

TEST_F(WaitForCDPTest, UnansweredRequestEndsAfterTwoSeconds) {
  StubHTTPServer server([](const std::string&) { return testing::hangingReply(); });
  writeRecord(server.port(), "/devtools/browser/h");
  auto start = SteadyClock::now();
  // The deadline is only 100 ms, yet the hanging request is allowed its own 2 s timeout. That is
  // why the wait takes at least 2 s and ends with "timed out".
  auto got = waitForCDP(Context(), dir_.path(), 100ms);
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
  EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
}

TEST_F(WaitForCDPTest, CancellationEndsTheWaitWithTheContextsError) {
  // The request hangs, so cancellation has to end it from inside the HTTP client.
  StubHTTPServer server([](const std::string&) { return testing::hangingReply(); });
  writeRecord(server.port(), "/devtools/browser/c");
  // Cancelling this derived context must end waitForCDP with the context's own error.
  Context ctx = Context().withCancel();
  std::thread canceller([&] {
    // Waiting until the stub has seen a request makes the cancel land while a request hangs. If
    // none arrives within 5 s, it cancels anyway.
    testing::waitUntil([&] { return server.requests() > 0; }, 5s);
    ctx.cancel();
  });
  auto start = SteadyClock::now();
  auto got = waitForCDP(ctx, dir_.path(), 30s);
  // Joined before the asserts, so an early return never destroys a running thread.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrCanceled)) << got.error().message();
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_LT(SteadyClock::now() - start, 1500ms);  // well before the request's own 2 s
}

}  // namespace
}  // namespace yx::browser
