/*
 * Exercises the JSON-RPC Dispatcher and the stdio serve loop against FakeToolHost, a scripted tool
 * layer that logs every hook into events. The Fixture decodes one request line, dispatches it into
 * a CaptureWriter and returns the captured reply. The tests cover version negotiation,
 * notifications, byte-exact ids, error mapping, redaction, and the begin/end/cancel life of
 * cancelable actions. ServeTest runs serve on a thread over two pipes to check that calls run
 * concurrently and that all replies are flushed at end of input. A forked child under a process
 * limit checks the case where no call thread can be started.
 */
#include "rpc/rpc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace yx::rpc {
namespace {

using namespace std::chrono_literals;

// An empty type allocated in place of a SessionState. The deleter casts the pointer back so the
// object is freed as the type it was allocated as.
struct SessionStateStub {};

// A tool layer whose behaviour each test sets.
class FakeToolHost : public ToolHost {
 public:
  // By default a call succeeds with a single text item saying "done".
  std::function<Result<Json>(const Context&, std::string_view, std::string_view)> onCall =
      [](const Context&, std::string_view, std::string_view) -> Result<Json> {
    return Json::array({{{"type", "text"}, {"text", "done"}}});
  };
  std::string vaultSession;
  bool cancelable = false;
  bool hasState = false;
  std::vector<std::string> events;
  std::mutex mu;
  std::function<void()> cancel;

  // Records the call before delegating, so the log shows it even when onCall throws or fails.
  Result<Json> callTool(const Context& ctx, std::string_view name, std::string_view args) override {
    record("call " + std::string(name) + " " + std::string(args));
    return onCall(ctx, name, args);
  }
  std::string toolVaultSession(std::string_view, std::string_view) override { return vaultSession; }
  // Replaces every text field with "masked", so a reply shows whether the content went through
  // this hook.
  Json redactContent(std::string_view session, Json content) override {
    record("redactContent " + std::string(session));
    for (Json& item : content) {
      if (item.contains("text")) item["text"] = "masked";
    }
    return content;
  }
  // Masks only the first "hunter2"; 7 is that word's length.
  std::optional<std::string> redact(std::string_view session, std::string_view text) override {
    std::string out(text);
    auto pos = out.find("hunter2");
    if (pos != std::string::npos) out.replace(pos, 7, "«redacted»");
    record("redact " + std::string(session));
    return out;
  }
  bool toolIsCancelableAction(std::string_view) override { return cancelable; }
  // Returns null when hasState is false, and no action is then begun (see
  // NoActionWithoutStateOrForOtherTools).
  std::shared_ptr<SessionState> actionStateForArgs(std::string_view) override {
    if (!hasState) return nullptr;
    return std::shared_ptr<SessionState>(
        reinterpret_cast<SessionState*>(new SessionStateStub),
        [](SessionState* p) { delete reinterpret_cast<SessionStateStub*>(p); });
  }
  // Keeps the cancel callback so a test can fire it from another thread. It always returns
  // "act_1", which endAction then logs as "end act_1".
  std::string beginAction(const std::shared_ptr<SessionState>&, std::function<void()> c) override {
    record("begin");
    cancel = std::move(c);
    return "act_1";
  }
  void endAction(const std::shared_ptr<SessionState>&, std::string_view id) override {
    record("end " + std::string(id));
  }
  // The lock is needed because under serve, tool calls and replies can log from threads other than
  // the test's own.
  void record(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

struct Fixture : ::testing::Test {
  FakeToolHost host;
  // An empty tool list, which tools/list returns verbatim.
  Dispatcher dispatcher{host, R"({"tools":[]})"};

  // The reply to one request line, or nothing when none was sent.
  std::optional<Json> roundTrip(std::string_view line) {
    // Returns nullopt when the dispatcher wrote nothing, as it does for requests without an id.
    auto req = decodeRequest(line);
    EXPECT_TRUE(req) << line;
    if (!req) return std::nullopt;
    CaptureWriter w;
    dispatcher.dispatch(*req, w);
    auto resp = w.response();
    if (!resp) return std::nullopt;
    return Json::parse(*resp);
  }
  // Returns the reply bytes unparsed, so key order and the exact id text can be compared.
  std::optional<std::string> rawReply(std::string_view line) {
    auto req = decodeRequest(line);
    EXPECT_TRUE(req);
    CaptureWriter w;
    dispatcher.dispatch(*req, w);
    return w.response();
  }
};

using DispatchTest = Fixture;

TEST_F(DispatchTest, InitializeNegotiatesProtocolVersion) {
  struct Case {
    std::string params, want;
  } cases[] = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {R"([1,2])", "2025-06-18"},
      {R"({"protocolVersion":7})", "2025-06-18"},
  };
  for (const auto& c : cases) {
    // Any version outside the known list, a missing version, non-object params or a non-string
    // version all fall back to the server's default version.
    auto reply =
        roundTrip(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + c.params + "}");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"]["protocolVersion"], c.want) << c.params;
  }
  // A request without "jsonrpc" still gets a reply with "2.0". Keys come out in sorted order.
  EXPECT_EQ(
      *rawReply(R"({"id":1,"method":"initialize"})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},)"
      R"("protocolVersion":"2025-06-18","serverInfo":{"name":"quorvantelix","version":"0.2.0"}}})");
}

TEST_F(DispatchTest, MethodsAndNotifications) {
  EXPECT_EQ(*rawReply(R"({"id":2,"method":"ping"})"), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(*rawReply(R"({"id":3,"method":"tools/list","params":{"cursor":"x"}})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})");
  EXPECT_EQ(
      *rawReply(R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})"),
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: resources/list"}})");
  // Without an id nothing is answered, whatever the method.
  for (std::string m : {"ping", "initialize", "tools/list", "resources/list",
                        "notifications/initialized", "notifications/cancelled"}) {
    // A message without an id is a notification and is never answered, even when the method is
    // known.
    EXPECT_FALSE(roundTrip(R"({"jsonrpc":"2.0","method":")" + m + R"("})")) << m;
  }
}

TEST_F(DispatchTest, IdsAreWrittenBackByteForByte) {
  // These ids would change if they were parsed and re-serialized: 1e400 overflows a double, -0 and
  // 1.0e3 would be normalized, and the 30-digit integer exceeds 64 bits.
  for (std::string id : {R"("abc")", R"("a\"b\u00e9<")", "123456789012345678901234567890", "null",
                         "1.0e3", "-0", "1e400"}) {
    auto reply = rawReply(R"({"id":)" + id + R"(,"method":"ping"})");
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(*reply, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
  }
}

TEST_F(DispatchTest, ToolCallWithBadParamsIsAProtocolError) {
  // A non-string name, missing params, and array, null or string params all give -32602. The empty
  // host log then proves the tool was never called.
  for (std::string params : {R"(,"params":{"name":3})", "", R"(,"params":[1])", R"(,"params":null)",
                             R"(,"params":"yx_click")"}) {
    auto reply = roundTrip(R"({"id":4,"method":"tools/call")" + params + "}");
    ASSERT_TRUE(reply) << params;
    EXPECT_EQ((*reply)["error"], Json::parse(R"({"code":-32602,"message":"bad params"})"))
        << params;
  }
  EXPECT_TRUE(host.events.empty());
}

TEST_F(DispatchTest, ToolFailureBecomesIsErrorResultWithRedaction) {
  host.vaultSession = "s_1";
  host.onCall = [](const Context&, std::string_view, std::string_view) -> Result<Json> {
    return fail("typing hunter2 failed");
  };
  auto reply =
      rawReply(R"({"id":5,"method":"tools/call","params":{"name":"yx_type","arguments":{"a":1}}})");
  // On failure the message gets an "error: " prefix, goes through redact for the vault session and
  // returns as a result with isError, not as a JSON-RPC error.
  EXPECT_EQ(
      *reply,
      R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"error: typing «redacted» failed","type":"text"}],"isError":true}})");
  // Only redact runs on the failure path; redactContent is not called.
  EXPECT_EQ(host.events, (std::vector<std::string>{R"(call yx_type {"a":1})", "redact s_1"}));
}

TEST_F(DispatchTest, ToolSuccessRepeatsRedactedContentAsStructuredContent) {
  host.vaultSession = "s_2";
  auto reply = roundTrip(R"({"id":6,"method":"tools/call","params":{"name":"yx_click"}})");
  ASSERT_TRUE(reply);
  Json content = Json::parse(R"([{"text":"masked","type":"text"}])");
  EXPECT_EQ((*reply)["result"],
            Json({{"content", content}, {"structuredContent", {{"content", content}}}}));
  EXPECT_FALSE((*reply)["result"].contains("isError"));
  // When no arguments are given, the arguments text is empty, which leaves the trailing space.
  EXPECT_EQ(host.events, (std::vector<std::string>{"call yx_click ", "redactContent s_2"}));
}

TEST_F(DispatchTest, ToolCallRunsUnderItsOwnDeadlineAndEndsTheAction) {
  host.cancelable = true;
  host.hasState = true;
  Context seen;
  host.onCall = [&](const Context& ctx, std::string_view, std::string_view) -> Result<Json> {
    seen = ctx;
    EXPECT_FALSE(ctx.done());
    // The call has roughly 180 s from dispatch; the lower bound of 170 s only leaves room for a
    // slow test host.
    auto left = *ctx.deadline() - SteadyClock::now();
    EXPECT_GT(left, 170s);
    EXPECT_LE(left, 180s);
    return Json::array();
  };
  roundTrip(R"({"id":8,"method":"tools/call","params":{"name":"yx_click"}})");
  EXPECT_EQ(host.events.front(), "begin");
  EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "end act_1"), 1);
  // seen is a copy of the context, and it is cancelled once dispatch returns.
  EXPECT_TRUE(seen.done());  // cancelled once the frame is over
}

// A client reads the reply and may send yx_cancel at once; by then the call must be unregistered.
TEST_F(DispatchTest, ActionEndsBeforeTheReplyIsWritten) {
  // Logs "reply" for both success and error replies, so their order relative to "end act_1" can be
  // checked.
  struct Writer : RPCWriter {
    FakeToolHost& host;
    explicit Writer(FakeToolHost& h) : host(h) {}
    void reply(std::string_view, std::string_view) override { host.record("reply"); }
    void replyErr(std::string_view, int, std::string_view) override { host.record("reply"); }
  };
  host.cancelable = true;
  host.hasState = true;
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    host.events.clear();
    host.onCall = [&](const Context&, std::string_view, std::string_view) -> Result<Json> {
      if (failing) return fail("no");
      return Json::array();
    };
    auto req = decodeRequest(R"({"id":8,"method":"tools/call","params":{"name":"yx_click"}})");
    ASSERT_TRUE(req);
    Writer w(host);
    dispatcher.dispatch(*req, w);
    auto end = std::find(host.events.begin(), host.events.end(), "end act_1");
    auto reply = std::find(host.events.begin(), host.events.end(), "reply");
    ASSERT_NE(end, host.events.end());
    ASSERT_NE(reply, host.events.end());
    // The action must end before the reply on both the success and failure paths, exactly once
    // each time.
    EXPECT_LT(end, reply);
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "end act_1"), 1);
  }
}

TEST_F(DispatchTest, BegunActionCanCancelTheRunningCall) {
  host.cancelable = true;
  host.hasState = true;
  host.onCall = [&](const Context& ctx, std::string_view, std::string_view) -> Result<Json> {
    // Cancels from another thread while the call sleeps. sleepFor then returns false, and the
    // context's error text travels back as the tool failure.
    std::thread([c = host.cancel] { c(); }).detach();
    if (!ctx.sleepFor(10s)) return fail(ctx.err()->message());
    return Json::array();
  };
  auto reply = roundTrip(R"({"id":9,"method":"tools/call","params":{"name":"yx_click"}})");
  EXPECT_EQ((*reply)["result"]["content"][0]["text"], "error: context canceled");
}

TEST_F(DispatchTest, NoActionWithoutStateOrForOtherTools) {
  host.cancelable = true;
  roundTrip(R"({"id":10,"method":"tools/call","params":{"name":"yx_click"}})");
  host.cancelable = false;
  host.hasState = true;
  roundTrip(R"({"id":11,"method":"tools/call","params":{"name":"yx_status"}})");
  // rfind with position 0 tests whether the event starts with "begin".
  for (const auto& e : host.events) EXPECT_NE(e.rfind("begin", 0), 0u) << e;
}

TEST_F(DispatchTest, ToolCallWithoutIdStillRuns) {
  // There is no reply, but the tool still ran.
  EXPECT_FALSE(roundTrip(R"({"method":"tools/call","params":{"name":"yx_reload"}})"));
  EXPECT_EQ(host.events.front(), "call yx_reload ");
}

TEST_F(DispatchTest, ExceptionFromToolBecomesErrorResult) {
  host.onCall = [](const Context&, std::string_view, std::string_view) -> Result<Json> {
    throw std::runtime_error("boom");
  };
  auto reply = roundTrip(R"({"id":12,"method":"tools/call","params":{"name":"yx_click"}})");
  // A thrown exception is caught and reported with an "internal error: " prefix, inside the usual
  // error result.
  EXPECT_EQ((*reply)["result"]["content"][0]["text"], "error: internal error: boom");
}

TEST(DecodeRequestTest, AcceptsRequestsAndRefusesOtherShapes) {
  // The invalid byte \xff and the truncated sequence \xc3 each become U+FFFD. The trailing CRLF
  // and unknown members are accepted, and an absent params decodes as empty.
  auto req = decodeRequest(
      "{\"jsonrpc\":\"2.0\",\"id\":\"x\xff\",\"method\":\"pi\xc3\",\"extra\":[1]}\r\n");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->id, "\"x\xef\xbf\xbd\"");
  EXPECT_EQ(req->method, "pi\xef\xbf\xbd");
  EXPECT_EQ(req->params, "");
  // The decoder refuses arrays (including batches), empty or blank lines, plain text, a non-string
  // method, a non-string jsonrpc and a truncated object.
  for (std::string bad : {"[]", "[{\"method\":\"ping\"}]", "", "\n", "ping", "{\"method\":5}",
                          "{\"jsonrpc\":2}", "{\"id\":1"}) {
    EXPECT_FALSE(decodeRequest(bad)) << bad;
  }
}

TEST(CaptureWriterTest, FirstReplyWinsAndNotificationsAreIgnored) {
  CaptureWriter w;
  // An empty id is treated as a notification: it is ignored and does not fire done.
  w.reply("", "{}");
  EXPECT_FALSE(w.done().fired());
  w.replyErr("1", -32601, "first");
  w.reply("1", "{}");
  EXPECT_TRUE(w.done().fired());
  // Only the first reply is kept. The id text "1" is written unquoted, as a number.
  EXPECT_EQ(*w.response(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"first"}})");
}

// The stdio transport over pipes, in process.
struct ServeTest : Fixture {
  // The test writes in[1] and the server reads in[0]; the server writes out[1] and the test reads
  // out[0].
  int in[2], out[2];
  std::thread server;
  Status result;
  std::mutex outMu;
  void SetUp() override {
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // serve runs until its input ends; its status is kept for checks after join.
    server = std::thread([this] { result = serve(in[0], out[1], outMu, dispatcher); });
  }
  void TearDown() override {
    // Closing the write end gives serve end of input, which is what lets the join return. endInput
    // sets in[1] to -1 when it has already closed it.
    if (in[1] >= 0) close(in[1]);
    if (server.joinable()) server.join();
    close(in[0]);
    close(out[0]);
    close(out[1]);
  }
  void send(std::string_view s) { ASSERT_EQ(write(in[1], s.data(), s.size()), ssize_t(s.size())); }
  void endInput() {
    close(in[1]);
    in[1] = -1;
  }
  // The next reply line, waiting at most 10 s in all.
  std::string nextLine() {
    std::string line;
    auto deadline = SteadyClock::now() + 10s;
    char c;
    for (;;) {
      // Rounding up keeps a sub-millisecond remainder from turning into a zero timeout. The loop
      // ends on timeout, poll error or end of stream.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      if (read(out[0], &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    ADD_FAILURE() << "no reply line";
    return line;
  }
  // The reply lines already written, without waiting for more.
  std::vector<std::string> linesWritten() {
    std::string text;
    char buf[4096];
    pollfd p{out[0], POLLIN, 0};
    // A zero timeout drains only what is already buffered and never blocks.
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    // Any trailing text without a line feed is dropped.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(text.substr(at, nl - at));
    }
    return lines;
  }
};

TEST_F(ServeTest, SlowToolCallDoesNotDelayPing) {
  Signal release;
  host.onCall = [&](const Context&, std::string_view, std::string_view) -> Result<Json> {
    // Holds this call until release fires. The ping reply arriving first proves that tool calls do
    // not block the reading loop.
    release.waitFor(10s);
    return Json::array();
  };
  send(R"({"id":1,"method":"tools/call","params":{"name":"yx_wait_for"}})"
       "\n");
  send(R"({"id":2,"method":"ping"})"
       "\n");
  EXPECT_EQ(nextLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  release.fire();
  EXPECT_EQ(Json::parse(nextLine())["id"], 1);
}

TEST_F(ServeTest, EndOfInputWaitsForToolCallsInFlight) {
  std::atomic<int> started{0};
  host.onCall = [&](const Context& ctx, std::string_view, std::string_view) -> Result<Json> {
    ++started;
    // Each call is still sleeping when input ends, so serve must wait for all three.
    ctx.sleepFor(50ms);
    return Json::array({{{"type", "text"}, {"text", "late"}}});
  };
  for (int i = 1; i <= 3; ++i) {
    send(R"({"id":)" + std::to_string(i) +
         R"(,"method":"tools/call","params":{"name":"yx_click"}})"
         "\n");
  }
  // A final line without a line feed is still served.
  send(R"({"id":4,"method":"ping"})");
  // End of input makes serve return once the calls in flight finish; the join waits for that.
  endInput();
  server.join();
  EXPECT_TRUE(result);
  // Every reply is written by the time serve returns: the process may exit right after it.
  std::set<int> ids;
  for (const auto& line : linesWritten()) ids.insert(Json::parse(line)["id"].get<int>());
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4}));
}

TEST_F(ServeTest, BadLinesAreSkippedAndTheNextLineIsServed) {
  // An array, a blank line and non-JSON text get no reply at all, so the first line out belongs to
  // the ping.
  send("[1,2]\n\nnot json\n{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(nextLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

// A process that cannot start another thread answers each tool call with an error and serves on.
// Runs in a child process whose owner may not start more processes (or threads); the limit does
// not hold for root.
TEST_F(DispatchTest, ToolCallThatCannotStartAThreadIsAnsweredWithAnError) {
  // Skipped when running as root, because the process limit does not bind root.
  if (geteuid() == 0) GTEST_SKIP() << "the process limit does not bind root";
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::string input = R"({"id":1,"method":"tools/call","params":{"name":"yx_click"}})"
                      "\n"
                      R"({"id":2,"method":"ping"})"
                      "\n";
  // Both lines are written and the write end closed before the fork, so the child reads them and
  // then sees end of input.
  ASSERT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
  close(in[1]);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A limit of one process for this user. On Linux, threads count against it, so the child's
    // attempt to start a call thread fails.
    rlimit none{1, 1};
    setrlimit(RLIMIT_NPROC, &none);
    std::mutex outMu;
    auto served = serve(in[0], out[1], outMu, dispatcher);
    // _exit skips gtest's exit handlers in the forked copy. The exit code carries serve's status
    // to the parent.
    _exit(served ? 0 : 1);
  }
  // The parent closes its copies so that reading out[0] ends once the child exits.
  close(in[0]);
  close(out[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  Json call = Json::parse(text.substr(0, nl));
  EXPECT_EQ(call["id"], 1);
  EXPECT_EQ(call["result"]["isError"], true);
  EXPECT_NE(call["result"]["content"][0]["text"].get<std::string>().find(
                "error: cannot start the call: "),
            std::string::npos);
  // The ping after the failed call is still answered, and it is the only other line.
  EXPECT_EQ(text.substr(nl + 1), R"({"jsonrpc":"2.0","id":2,"result":{}})"
                                 "\n");
}

}  // namespace
}  // namespace yx::rpc
