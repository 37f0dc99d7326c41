// Waiting for the browser's DevTools endpoint: the "DevToolsActivePort" record in the profile
// directory names a port and a browser path, and the endpoint's /json/version must report exactly
// the WebSocket URL they make, so that another program listening on a reused port is never
// mistaken for our browser.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <fstream>
#include <stop_token>

#include "browser/browser.h"
#include "browser/sys_error.h"
#include "core/format.h"

namespace yx::browser {

namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

constexpr Duration kPollInterval = 25ms;
constexpr auto kRequestTimeout = 2s;
// /json/version is a few hundred bytes; anything far larger is not a browser's reply.
constexpr size_t kMaxReplyBytes = 64 * 1024;
// The record is two short lines.
constexpr std::streamsize kMaxRecordBytes = 4096;

const Error ErrEndpointRedirected("browser CDP endpoint redirected");

Result<std::string> readRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::wrap("open " + path, errnoError(errno)));
  std::string data(static_cast<size_t>(kMaxRecordBytes) + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return fail("read " + path + ": input/output error");
  data.resize(static_cast<size_t>(in.gcount()));
  // An oversized record is invalid whatever it holds; a truncated read would hide that.
  if (data.size() > static_cast<size_t>(kMaxRecordBytes)) {
    return fail("invalid DevToolsActivePort record");
  }
  return data;
}

// GET http://127.0.0.1:<port>/json/version; the reply's body. Each request has a connection of
// its own, closed with it, and never goes through a proxy. The HTTP status is not examined; a
// redirect is refused. A request ends after 2 s, or at once when the caller's context ends.
Result<std::string> getVersion(const Context& ctx, int port) {
  const std::string prefix =
      "requesting http://127.0.0.1:" + std::to_string(port) + "/json/version";
  net::io_context ioc(1);
  beast::tcp_stream stream(ioc);
  http::request<http::empty_body> req(http::verb::get, "/json/version", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBytes);

  error_code result;
  stream.expires_after(kRequestTimeout);
  // Each step checks the context before starting the next: a cancellation that arrives while a
  // finished step's handler waits to run has nothing left to cancel.
  auto proceed = [&](error_code ec) {
    if (!ec && ctx.done()) ec = net::error::operation_aborted;
    result = ec;
    return !ec;
  };
  tcp::endpoint peer(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  stream.async_connect(peer, [&](error_code ec) {
    if (!proceed(ec)) return;
    http::async_write(stream, req, [&](error_code ec, size_t) {
      if (!proceed(ec)) return;
      http::async_read(stream, buffer, parser, [&](error_code ec, size_t) { result = ec; });
    });
  });
  {
    // Runs on the cancelling thread: the stream itself is touched only by the loop below.
    std::stop_callback cancel(ctx.token(),
                              [&] { net::post(ioc, [&stream] { stream.cancel(); }); });
    ioc.run();
  }

  if (auto err = ctx.err()) return fail(*err);
  if (result == beast::error::timeout) {
    return fail(prefix + ": timed out after " + formatDuration(kRequestTimeout));
  }
  if (result == http::error::body_limit) {
    return fail(prefix + ": reply larger than " + std::to_string(kMaxReplyBytes) + " bytes");
  }
  if (result) return fail(prefix + ": " + result.message());
  const auto& reply = parser.get();
  if (reply.result_int() / 100 == 3 && !reply[http::field::location].empty()) {
    return fail(Error::wrap(prefix, ErrEndpointRedirected));
  }
  return parser.release().body();
}

// "webSocketDebuggerUrl" of a /json/version reply; the other members must be texts if present.
Result<std::string> webSocketURL(const std::string& body) {
  auto obj = scanObject(body);
  if (!obj) return fail(Error::wrap("decoding /json/version reply", obj.error()));
  for (std::string_view name : {"Browser", "Protocol-Version", "User-Agent"}) {
    if (auto v = rawString(*obj, name); !v) {
      return fail(Error::wrap("decoding /json/version reply", v.error()));
    }
  }
  auto url = rawString(*obj, "webSocketDebuggerUrl");
  if (!url) return fail(Error::wrap("decoding /json/version reply", url.error()));
  return *url;
}

}  // namespace

Result<DevToolsEndpoint> parseDevToolsActivePort(std::string_view record) {
  std::vector<std::string_view> lines;
  std::string_view rest = trimSpace(record);
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() != 2) return fail("invalid DevToolsActivePort record");

  std::string_view portText = trimSpace(lines[0]);
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 1 || port > 65535) {
    return fail("invalid DevToolsActivePort port");
  }

  std::string_view path = trimSpace(lines[1]);
  if (!path.starts_with("/devtools/browser/") || path.find_first_of("?#\r\n") != path.npos) {
    return fail("invalid DevToolsActivePort browser path");
  }
  return DevToolsEndpoint{port, std::string(path)};
}

Result<VerifiedEndpoint> waitForCDP(const Context& ctx, const std::string& dataDir,
                                    Duration limit) {
  const std::string recordPath = dataDir + "/DevToolsActivePort";
  const TimePoint deadline = SteadyClock::now() + limit;
  Error lastErr("no attempt was made");

  while (SteadyClock::now() < deadline) {
    if (auto err = ctx.err()) return fail(*err);
    auto attempt = [&]() -> Result<VerifiedEndpoint> {
      auto record = readRecord(recordPath);
      if (!record) return fail(record.error());
      auto ep = parseDevToolsActivePort(*record);
      if (!ep) return fail(ep.error());
      auto body = getVersion(ctx, ep->port);
      if (!body) return fail(body.error());
      auto got = webSocketURL(*body);
      if (!got) return fail(got.error());
      std::string want = "ws://127.0.0.1:" + std::to_string(ep->port) + ep->browserPath;
      if (*got != want) {
        return fail("browser endpoint mismatch: got " + quote(*got) + " want " + quote(want));
      }
      return VerifiedEndpoint{ep->port, std::move(want)};
    };
    auto result = attempt();
    if (result) return result;
    lastErr = result.error();
    if (auto err = ctx.err()) return fail(*err);
    ctx.sleepFor(kPollInterval);
  }
  return fail(Error("browser: CDP endpoint did not come up within " + formatDuration(limit) +
                        " (last error: " + lastErr.message() + ")",
                    lastErr));
}

}  // namespace yx::browser
