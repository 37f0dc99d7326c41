#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>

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

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(WSConnTest, DialSendsTheCDPOrigin) {
  Peer peer;
  auto conn = DialWS({}, peer.url());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(peer.origin(), kCDPOrigin);
}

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
  tcp::acceptor silent(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";
  auto start = SteadyClock::now();
  auto conn = DialWS(Context().withTimeout(200ms), url);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "cdp: dialing " + url + ": context deadline exceeded");
  EXPECT_TRUE(conn.error().is(ErrDeadlineExceeded));
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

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

TEST(WSConnTest, WriteBlockedPastTheDeadlineFails) {
  Peer peer(PeerOptions{.neverRead = true});
  auto conn = DialWS({}, peer.url());
  ASSERT_TRUE(conn) << conn.error().message();
  // Far more than the socket buffers of both ends hold, so the write blocks.
  Message m{.id = 1, .method = "Huge.method", .params = quoteJSON(std::string(16 << 20, 'x'))};
  auto start = SteadyClock::now();
  auto st = (*conn)->Write(Context().withTimeout(3s), m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrDeadlineExceeded)) << st.error().message();
  EXPECT_LT(SteadyClock::now() - start, 20s);
  EXPECT_FALSE((*conn)->Write({}, {.id = 2, .method = "After.method"}))
      << "a cut frame ends sending";
}

TEST(WSConnTest, WriteWithAnExpiredDeadlineSendsNothing) {
  Peer peer;
  peer.onCommand([](Peer&, const fakecdp::Command&) {});
  auto conn = DialWS({}, peer.url());
  ASSERT_TRUE(conn) << conn.error().message();
  Context expired = Context().withTimeout(-1s);
  auto st = (*conn)->Write(expired, {.id = 1, .method = "Expired.method"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrDeadlineExceeded));
  ASSERT_TRUE((*conn)->Write({}, {.id = 2, .method = "Next.method"}));
  ASSERT_TRUE(peer.waitForCommands(1));
  auto cmds = peer.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].text, R"({"id":2,"method":"Next.method"})");
}

TEST(WSConnTest, CloseDropsTheConnectionWithoutClosingHandshake) {
  Peer peer;
  auto conn = DialWS({}, peer.url());
  ASSERT_TRUE(conn) << conn.error().message();
  auto reading = std::async(std::launch::async, [&] { return (*conn)->Read({}); });
  EXPECT_TRUE((*conn)->Close());
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reading.get());
  EXPECT_FALSE((*conn)->Write({}, {.id = 1, .method = "After.close"}));
  ASSERT_TRUE(peer.waitForDisconnect());
  EXPECT_FALSE(peer.sawCloseFrame());
}

}  // namespace
}  // namespace yx::cdp
