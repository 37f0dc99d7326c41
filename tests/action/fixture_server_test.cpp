// The fixture web server: its routes as a plain HTTP client sees them, and a stop that ends
// every connection and reply in progress.
#include "fixture/fixture_server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "core/json.h"

namespace yx::fixture {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A blocking HTTP/1.1 client on one loopback TCP connection. The socket and the read buffer
// outlive each get, so consecutive requests share one kept-alive connection, and bytes read past
// one response stay in buffer for the next.
struct Client {
  explicit Client(int port) : socket(ioc) {
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  }
  // Sends one GET with Host set, then any extra headers, and reads exactly one response. Each
  // later header replaces an earlier one of the same name.
  http::response<http::string_body> get(const std::string& target,
                                        std::vector<std::pair<std::string, std::string>> h = {}) {
    // Version 11 is HTTP/1.1, where a connection stays open by default, which is what lets one
    // Client issue many requests.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (auto& [k, v] : h) req.set(k, v);
    http::write(socket, req);
    http::response_parser<http::string_body> p;
    // 64 << 20 is 67,108,864 bytes. Raising the parser's body limit means a large download is not
    // cut off by its default cap.
    p.body_limit(64 << 20);
    http::read(socket, buffer, p);
    return p.release();
  }
  asio::io_context ioc;
  asio::ip::tcp::socket socket;
  beast::flat_buffer buffer;
};

// Every request goes over the same connection, so a route that closed it would make each later get
// fail on the socket.
TEST(FixtureServerTest, ServesPagesAndDynamicRoutesOnOneKeptAliveConnection) {
  FixtureServer server;
  server.page("/inline.html", "<p>inline</p>");
  Client c(server.port());

  // The query string must not keep the page from matching. The count at the end sees this request
  // under the bare path.
  auto inl = c.get("/inline.html?x=1");
  EXPECT_EQ(inl.result_int(), 200);
  EXPECT_EQ(inl.body(), "<p>inline</p>");
  EXPECT_EQ(inl[http::field::content_type], "text/html; charset=utf-8");

  // A quote inside the value checks that the echo route escapes header values into JSON that
  // parseJSON accepts.
  auto echo = c.get("/echo/headers", {{"X-Probe", "a\"b"}});
  auto headers = parseJSON(echo.body());
  ASSERT_TRUE(headers.has_value()) << echo.body();
  EXPECT_EQ((*headers)["X-Probe"], "a\"b");

  // Three chunks give three lines, "chunk 0\n" through "chunk 2\n", sent with chunked transfer
  // encoding.
  auto slow = c.get("/slow?chunks=3&delay_ms=1");
  EXPECT_EQ(slow.body(), "chunk 0\nchunk 1\nchunk 2\n");
  EXPECT_TRUE(slow.chunked());

  auto dl = c.get("/download?size=200000&name=data.bin");
  EXPECT_EQ(dl.body().size(), 200000u);
  EXPECT_EQ(dl[http::field::content_disposition], "attachment; filename=\"data.bin\"");

  auto cookies = c.get("/set-cookie?a=1&b=2");
  std::vector<std::string> set;
  // Walks forward from the first Set-Cookie field while the name still matches, so it collects
  // that run of fields in order: a, then b, as in the query.
  for (auto it = cookies.find(http::field::set_cookie);
       it != cookies.end() && it->name() == http::field::set_cookie; ++it) {
    set.emplace_back(it->value());
  }
  EXPECT_EQ(set, (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/"}));

  EXPECT_NE(c.get("/delay?ms=20").body().find("delayed"), std::string::npos);

  auto buttons = c.get("/buttons?n=8").body();
  auto count = [&](std::string_view what) {
    size_t n = 0;
    // Searching again from at + 1 counts every occurrence, so the expected 8, 4 and 2 are raw
    // counts in the page text.
    for (size_t at = buttons.find(what); at != std::string::npos; at = buttons.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("<button"), 8u);
  EXPECT_EQ(count("<a "), 4u);
  EXPECT_EQ(count("<input"), 2u);

  EXPECT_EQ(c.get("/hello.html").body().find("hello") != std::string::npos, true);
  // A target that climbs out of the served directory gets 404, like a missing file.
  EXPECT_EQ(c.get("/../CMakeLists.txt").result_int(), 404);
  EXPECT_EQ(c.get("/nothing-here.html").result_int(), 404);
  EXPECT_EQ(server.requests("/inline.html"), 1);
}

// An endless stream, a long delay and an idle kept-alive connection are all ended by stop, which
// joins every thread of the server.
TEST(FixtureServerTest, StopEndsStreamsDelaysAndIdleConnections) {
  FixtureServer server;
  // After one finished request this connection sits idle with nothing in flight.
  Client idle(server.port());
  (void)idle.get("/buttons?n=1");

  // The request is written by hand rather than with get, because get would wait for a body that
  // never ends.
  Client streaming(server.port());
  http::request<http::empty_body> req{http::verb::get, "/slow?delay_ms=5", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(streaming.socket, req);
  Client delayed(server.port());
  // A 60 s delay is far longer than the test, so only stop can end this request.
  http::request<http::empty_body> late{http::verb::get, "/delay?ms=60000", 11};
  late.set(http::field::host, "127.0.0.1");
  http::write(delayed.socket, late);

  // The stream is flowing before the stop.
  http::response_parser<http::string_body> p;
  // read_header returns once the status line and headers arrive, which shows the stream started
  // before stop.
  http::read_header(streaming.socket, streaming.buffer, p);
  EXPECT_EQ(p.get().result_int(), 200);

  server.stop();
  beast::error_code ec;
  http::response_parser<http::string_body> q;
  // Passing ec makes a failed read report the error instead of throwing. Any error passes; only a
  // complete reply fails.
  http::read(delayed.socket, delayed.buffer, q, ec);
  EXPECT_TRUE(ec) << "a delayed reply came after stop";
  char byte;
  // The server closing the idle connection shows up as end of file on a one-byte read.
  idle.socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  server.stop();  // idempotent
}

}  // namespace
}  // namespace yx::fixture
