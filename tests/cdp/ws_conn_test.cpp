/*
 * Exercises the WebSocket connection that DialWS opens, against a fakecdp Peer that records what
 * it receives and can stall its reading. The dial tests check the Origin header and how each
 * failure names the URL or the origin. The read test shows that a bad frame fails one Read without
 * ending the connection. The write tests push a 32 MiB frame at a peer that stops reading after 1
 * MiB, so a Write stays blocked mid-frame. They show that frames go out one at a time and a caller
 * who gives up mid-frame still lets its frame finish. A caller still waiting gives up at once
 * without sending, and only Close ends a frame the peer never takes.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "cdp/cdp.h"
#include "cdp/origin.h"
#include "core/format.h"
#include "fakecdp/fakecdp.h"

namespace yx::cdp {
namespace {

using namespace std::chrono_literals;
using fakecdp::Peer;
using fakecdp::PeerOptions;
using tcp = boost::asio::ip::tcp;

// rfind from position 0 can only match at the start, so this is a prefix test.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The peer keeps the Origin header of the handshake, which must equal kCDPOrigin.
TEST(WSConnTest, DialSendsTheCDPOrigin) {
  Peer peer;
  auto conn = DialWS({}, peer.url());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(peer.origin(), kCDPOrigin);
}

// A 403 answer gets its own message naming the Origin and the browser's --remote-allow-origins,
// followed by the underlying cause's text; the Origin header was still sent.
TEST(WSConnTest, HandshakeRefusedWith403NamesTheOrigin) {
  Peer peer(PeerOptions{.handshakeStatus = 403});
  auto conn = DialWS({}, peer.url());
  ASSERT_FALSE(conn);
  const Error* cause = conn.error().cause();
  ASSERT_NE(cause, nullptr);
  EXPECT_FALSE(cause->message().empty());
  EXPECT_EQ(conn.error().message(),
            "cdp: handshake refused with 403 for " + peer.url() +
                " \u2014 Origin \"http://yx-mcp.invalid\" not in the browser's "
                "--remote-allow-origins: " +
                cause->message());
  EXPECT_EQ(peer.origin(), kCDPOrigin);
}

TEST(WSConnTest, OtherDialFailuresNameTheURL) {
  // Binding port 0 lets the OS pick a free port; the acceptor closes when this scope ends, leaving
  // a port that refuses connections.
  uint16_t closedPort;
  {
    boost::asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  Peer notFound(PeerOptions{.handshakeStatus = 404});
  struct Case {
    std::string url;
    std::string wantCause;  // empty: any
  };
  // Covers a refused connection, a 404 handshake, the wss scheme and unparseable text. Each must
  // be prefixed with cdp: dialing and the URL, and only the refused port and the scheme have a
  // fixed cause to compare.
  Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(closedPort) + "/devtools/browser/x",
       "Connection refused"},
      {notFound.url(), ""},
      {"wss://127.0.0.1:9/devtools/browser/x", "unsupported URL scheme \"wss\""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    auto conn = DialWS({}, c.url);
    ASSERT_FALSE(conn) << c.url;
    const std::string& msg = conn.error().message();
    EXPECT_TRUE(startsWith(msg, "cdp: dialing " + c.url + ": ")) << msg;
    if (!c.wantCause.empty()) {
      EXPECT_EQ(msg, "cdp: dialing " + c.url + ": " + c.wantCause);
    }
  }
}

TEST(WSConnTest, DialEndsAtTheCallersDeadline) {
  // A listener that never accepts: the connection opens but the handshake is never answered.
  boost::asio::io_context ioc;
  // The acceptor listens but accept is never called, so the TCP connection completes while the
  // HTTP upgrade is never answered.
  tcp::acceptor silent(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";
  auto start = SteadyClock::now();
  auto conn = DialWS(Context().withTimeout(200ms), url);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "cdp: dialing " + url + ": context deadline exceeded");
  EXPECT_TRUE(conn.error().is(ErrDeadlineExceeded));
  // Catches a dial that returns only through some much longer timeout of its own rather than the
  // caller's 200ms.
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

// Each undecodable frame fails one Read with its byte count in the message. The Read after them
// still gets a good frame, so decode errors do not close the connection.
TEST(WSConnTest, ReadReportsUndecodableFramesWithTheirSize) {
  Peer peer;
  auto conn = DialWS({}, peer.url());
  ASSERT_TRUE(conn) << conn.error().message();
  for (std::string frame : {"this is not JSON", "[1,2,3]", R"({"id":"7"})"}) {
    peer.send(frame);
    auto m = (*conn)->Read({});
    ASSERT_FALSE(m) << frame;
    EXPECT_TRUE(startsWith(m.error().message(),
                           "cdp: decoding frame (" + std::to_string(frame.size()) + " bytes): "))
        << m.error().message();
  }
  peer.send(R"({"method":"Still.reading"})");
  auto m = (*conn)->Read({});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->method, "Still.reading");
}

// Far more than the socket buffers of both ends hold, so that its write blocks when the peer
// stops reading.
Message hugeMessage(int64_t id) {
  // 32 << 20 is 33,554,432 x's; quoteJSON adds two quotes, giving the (32u << 20) + 2 params size
  // checked later.
  return {.id = id, .method = "Huge.method", .params = quoteJSON(std::string(32 << 20, 'x'))};
}

// 1 MiB: the peer stops reading after this many bytes, so the huge frame is left part-sent.
constexpr size_t kPauseAfter = 1 << 20;

// Runs Write on its own thread with no extra time limit. The lambda holds conn by reference, so
// the connection must outlive the future, whose destructor waits for the write.
std::future<Status> writeAsync(WSConn& conn, Context ctx, Message m) {
  return std::async(std::launch::async,
                    [&conn, ctx, m = std::move(m)] { return conn.Write(ctx, m, std::nullopt); });
}

// With the default zero wait this only polls whether the write has returned.
bool ready(std::future<Status>& f, Duration wait = 0s) {
  return f.wait_for(wait) == std::future_status::ready;
}

// How a caller gives up: its deadline passes, or it is cancelled.
struct Ending {
  const char* name;
  std::function<Context()> make;
  std::function<void(const Context&)> end;  // returns once the context has ended
  const Error& want;
};

// A deadline for a write of hugeMessage must leave time to encode it, and to send its first
// megabyte, on a machine busy with other tests.
constexpr auto kHugeDeadline = 5s;

// The deadline ending blocks on a condition variable whose predicate is never true, so the wait
// returns only when the context's stop token fires at its deadline. The cancel ending cancels at
// once. want is the error each ending must produce.
std::vector<Ending> endings(Duration deadline) {
  return {
      {"deadline", [deadline] { return Context().withTimeout(deadline); },
       [](const Context& c) {
         std::mutex mu;
         std::condition_variable_any cv;
         std::unique_lock lock(mu);
         cv.wait(lock, c.token(), [] { return false; });
       },
       ErrDeadlineExceeded},
      {"cancel", [] { return Context().withCancel(); }, [](const Context& c) { c.cancel(); },
       ErrCanceled},
  };
}

TEST(WSConnTest, WriteWhoseCallerGivesUpMidFrameFinishesTheFrame) {
  for (const auto& e : endings(kHugeDeadline)) {
    SCOPED_TRACE(e.name);
    Peer peer;
    peer.onCommand([](Peer&, const fakecdp::Command&) {});
    auto conn = DialWS({}, peer.url());
    ASSERT_TRUE(conn) << conn.error().message();
    peer.pauseReadingAfter(kPauseAfter);
    Context ctx = e.make();
    auto writing = writeAsync(**conn, ctx, hugeMessage(1));
    // Returns once 1 MiB has arrived, so the write is blocked partway through its frame when the
    // caller gives up.
    ASSERT_TRUE(peer.waitForReceivedBytes(kPauseAfter));  // part of the frame is on its way
    // e.end returns only after the context has ended, so everything below runs with the writer's
    // context already done.
    e.end(ctx);

    // Reading goes on while the frame waits for the peer.
    peer.send(R"({"method":"During.write"})");
    auto during = (*conn)->Read({});
    ASSERT_TRUE(during) << during.error().message();
    EXPECT_EQ(during->method, "During.write");
    // Ending the context did not abort the write; it stays blocked until the peer reads again.
    EXPECT_FALSE(ready(writing));

    peer.resumeReading();
    ASSERT_TRUE(ready(writing, 10s));
    // The write reports success even though its context ended, because its frame was completed.
    EXPECT_TRUE(writing.get()) << "the frame was sent whole";
    ASSERT_TRUE((*conn)->Write({}, {.id = 2, .method = "After.method"}, std::nullopt));
    // The second command's exact text shows the stream stayed in step after the huge frame.
    ASSERT_TRUE(peer.waitForCommands(2));
    auto cmds = peer.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].method, "Huge.method");
    EXPECT_EQ(cmds[0].params.size(), (32u << 20) + 2);
    EXPECT_EQ(cmds[1].text, R"({"id":2,"method":"After.method"})");
    peer.send(R"({"method":"After.write"})");
    auto after = (*conn)->Read({});
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->method, "After.write");
  }
}

TEST(WSConnTest, WriterWaitingBehindAnotherGivesUpAtOnceAndSendsNothing) {
  for (const auto& e : endings(300ms)) {
    SCOPED_TRACE(e.name);
    Peer peer;
    peer.onCommand([](Peer&, const fakecdp::Command&) {});
    auto conn = DialWS({}, peer.url());
    ASSERT_TRUE(conn) << conn.error().message();
    peer.pauseReadingAfter(kPauseAfter);
    auto first = writeAsync(**conn, {}, hugeMessage(1));
    ASSERT_TRUE(peer.waitForReceivedBytes(kPauseAfter));

    Context ctx = e.make();
    // This write waits behind the first, which holds the connection while its frame is stuck.
    auto second = writeAsync(**conn, ctx, {.id = 2, .method = "Waiting.method"});
    e.end(ctx);
    // The first frame cannot be finished while the peer does not read: the second caller is
    // answered while it still waits.
    ASSERT_TRUE(ready(second, 10s));
    auto st = second.get();
    ASSERT_FALSE(st);
    // The waiting writer fails with its own ending's error, deadline or cancel.
    EXPECT_TRUE(st.error().is(e.want)) << st.error().message();
    EXPECT_FALSE(ready(first));

    peer.resumeReading();
    ASSERT_TRUE(ready(first, 10s));
    EXPECT_TRUE(first.get());
    ASSERT_TRUE((*conn)->Write({}, {.id = 3, .method = "Later.method"}, std::nullopt));
    ASSERT_TRUE(peer.waitForCommands(2));
    // Only two commands arrive, Huge then Later, so the abandoned id 2 never reached the wire.
    auto cmds = peer.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].method, "Huge.method");
    EXPECT_EQ(cmds[1].method, "Later.method") << "the abandoned frame was never sent";
  }
}

TEST(WSConnTest, PeerThatStopsReadingHoldsTheWriterUntilClose) {
  // With neverRead the peer never drains the socket, so the huge write cannot finish on its own.
  Peer peer(PeerOptions{.neverRead = true});
  auto conn = DialWS({}, peer.url());
  ASSERT_TRUE(conn) << conn.error().message();
  Context ctx = Context().withTimeout(kHugeDeadline);
  auto stuck = writeAsync(**conn, ctx, hugeMessage(1));
  // Element 0 is the deadline ending: this blocks the full 5s until ctx expires while the write
  // stays stuck.
  endings(kHugeDeadline)[0].end(ctx);
  // Later callers with their own deadlines are told at their deadline; the connection stays.
  for (int i = 0; i < 2; ++i) {
    // Each later write waits behind the stuck one and fails at its own 100ms deadline.
    auto st = (*conn)->Write(Context().withTimeout(100ms), {.id = 2 + i, .method = "Later.method"},
                             std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrDeadlineExceeded)) << st.error().message();
  }
  EXPECT_FALSE(ready(stuck)) << "one caller's deadline does not cut the frame";
  // Close is what frees the stuck writer, which then reports failure.
  EXPECT_TRUE((*conn)->Close());
  ASSERT_TRUE(ready(stuck, 10s));
  EXPECT_FALSE(stuck.get());
}

TEST(WSConnTest, WriteBoundByItsOwnDeadlineBesidesTheContext) {
  Peer peer;
  peer.onCommand([](Peer&, const fakecdp::Command&) {});
  auto conn = DialWS({}, peer.url());
  ASSERT_TRUE(conn) << conn.error().message();
  peer.pauseReadingAfter(kPauseAfter);
  auto first = writeAsync(**conn, {}, hugeMessage(1));
  ASSERT_TRUE(peer.waitForReceivedBytes(kPauseAfter));
  // The third argument is an absolute time limit checked alongside the context; here it alone ends
  // the wait behind the first write after 100ms.
  auto st = (*conn)->Write({}, {.id = 2, .method = "Bounded.method"}, SteadyClock::now() + 100ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrDeadlineExceeded)) << st.error().message();
  peer.resumeReading();
  ASSERT_TRUE(ready(first, 10s));
  EXPECT_TRUE(first.get());
  ASSERT_TRUE((*conn)->Write({}, {.id = 3, .method = "Later.method"}, std::nullopt));
  ASSERT_TRUE(peer.waitForCommands(2));
  // The bounded write sent nothing: the second command the peer saw is the later one.
  EXPECT_EQ(peer.commands()[1].method, "Later.method");
}

TEST(WSConnTest, WriteForAnEndedContextSendsNothing) {
  Peer peer;
  peer.onCommand([](Peer&, const fakecdp::Command&) {});
  auto conn = DialWS({}, peer.url());
  ASSERT_TRUE(conn) << conn.error().message();
  Context cancelled = Context().withCancel();
  cancelled.cancel();
  struct Case {
    Context ctx;
    std::optional<TimePoint> until;
    const Error& want;
  };
  // A -1s timeout is already past, the context was cancelled before use, and the explicit limit
  // lies a second in the past. Each must fail before anything is written.
  Case cases[] = {
      {Context().withTimeout(-1s), std::nullopt, ErrDeadlineExceeded},
      {cancelled, std::nullopt, ErrCanceled},
      {{}, SteadyClock::now() - 1s, ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    auto st = (*conn)->Write(c.ctx, {.id = 1, .method = "Ended.method"}, c.until);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(c.want)) << st.error().message();
  }
  // This write is the only command the peer receives, so none of the ended writes sent a frame.
  ASSERT_TRUE((*conn)->Write({}, {.id = 2, .method = "Next.method"}, std::nullopt));
  ASSERT_TRUE(peer.waitForCommands(1));
  auto cmds = peer.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].text, R"({"id":2,"method":"Next.method"})");
}

TEST(WSConnTest, CloseDropsTheConnectionWithoutClosingHandshake) {
  Peer peer;
  auto conn = DialWS({}, peer.url());
  ASSERT_TRUE(conn) << conn.error().message();
  // A Read blocked on another thread; Close must wake it with an error.
  auto reading = std::async(std::launch::async, [&] { return (*conn)->Read({}); });
  EXPECT_TRUE((*conn)->Close());
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reading.get());
  // Writes after Close fail.
  EXPECT_FALSE((*conn)->Write({}, {.id = 1, .method = "After.close"}, std::nullopt));
  ASSERT_TRUE(peer.waitForDisconnect());
  // Close drops the TCP connection without sending a WebSocket close frame.
  EXPECT_FALSE(peer.sawCloseFrame());
}

}  // namespace
}  // namespace yx::cdp
