// The transport in-process with a fake tool host, and a plain HTTP/1.1 client that sends exactly
// what a test asks for.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "http/http.h"
#include "rpc/rpc.h"

namespace yx::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Answers every tool with one text item naming the tool; onCall replaces that.
class FakeToolHost : public rpc::PlainToolHost {
 public:
  std::function<Result<Json>(const Context&, std::string_view, std::string_view)> onCall;

  Result<Json> callTool(const Context& ctx, std::string_view name, std::string_view args) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::string(name));
    }
    if (onCall) return onCall(ctx, name, args);
    return Json::array({{{"type", "text"}, {"text", "ran " + std::string(name)}}});
  }

  std::vector<std::string> callsMade() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;  // guards calls
  std::vector<std::string> calls;
};

using Response = bhttp::response<bhttp::string_body>;

// One client connection. Every read gives up after 10 s, so a test that waits for the server
// cannot hang.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // Sends a request and reads its response; an empty result (status 0) when the connection
  // ended first.
  Response send(bhttp::request<bhttp::string_body> req) {
    if (!req.has_content_length() && req.method() != bhttp::verb::get) req.prepare_payload();
    beast::error_code ec;
    bhttp::write(socket_, req, ec);
    if (ec) return {};
    return read();
  }

  void writeRaw(std::string_view bytes) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }

  Response read() {
    Response res;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(8 * 1024 * 1024);
    beast::error_code ec;
    bhttp::read(socket_, buf_, parser, ec);
    if (ec) return {};
    return parser.release();
  }

  // Whether the server has closed the connection (the next read ends without data).
  bool closedByServer() {
    char c;
    beast::error_code ec;
    size_t n = socket_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  void close() {
    beast::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buf_;
};

inline bhttp::request<bhttp::string_body> post(std::string body, std::string session = "",
                                               std::string token = "") {
  bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/mcp", 11);
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::accept, "application/json, text/event-stream");
  req.set(bhttp::field::content_type, "application/json");
  if (!session.empty()) req.set("Mcp-Session-Id", session);
  if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

inline std::string call(std::string_view tool, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":)" + quoteJSON(tool) + R"(,"arguments":{}}})";
}

inline constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})";
inline constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

// A Server on 127.0.0.1 with a port of its own, serving on a thread until the fixture ends.
class Running {
 public:
  explicit Running(Config config) : dispatcher_(host, R"({"tools":[]})") {
    if (config.addr.empty()) config.addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(dispatcher_, std::move(config));
    auto listened = server_->listen();
    if (!listened) throw std::runtime_error(listened.error().message());
    thread_ = std::jthread([this] { result_ = server_->serve(); });
  }
  ~Running() {
    server_->stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }
  Client client() const { return Client(port()); }

  // A live MCP session id, from "initialize".
  std::string session(const std::string& token = "") {
    Client c = client();
    auto res = c.send(post(std::string(kInitialize), "", token));
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    return std::string(res["Mcp-Session-Id"]);
  }

  FakeToolHost host;

 private:
  rpc::Dispatcher dispatcher_;
  std::unique_ptr<Server> server_;
  Status result_;
  std::jthread thread_;
};

}  // namespace yx::http::testing
