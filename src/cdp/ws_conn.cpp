#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>

#include "cdp/cdp.h"
#include "cdp/origin.h"
#include "core/format.h"

namespace yx::cdp {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

namespace {

constexpr size_t kWriteBufferBytes = 1 << 20;
constexpr size_t kReadBufferBytes = 1 << 20;
constexpr size_t kMaxMessageBytes = 256 << 20;
constexpr auto kHandshakeTimeout = std::chrono::seconds(20);

// How far the I/O thread reads ahead of Read before it waits: enough to absorb a burst of events
// without a hand-over per message, small enough to bound the memory held for a slow reader.
constexpr size_t kReadAheadMessages = 1024;
constexpr size_t kReadAheadBytes = 4 << 20;

const Error ErrConnClosed("use of closed network connection");

}  // namespace

struct WSConn::Impl {
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{ioc.get_executor()};
  tcp::resolver resolver{ioc};
  websocket::stream<tcp::socket> ws{ioc};
  net::steady_timer writeTimer{ioc};
  std::thread io;  // runs ioc; the only thread that touches resolver, ws and writeTimer

  // I/O thread only.
  beast::flat_buffer readBuf;  // kept at its read-buffer size between messages
  uint64_t writeGen = 0;
  bool writing = false;
  bool writeTimedOut = false;

  std::mutex writeMu;  // the write lock: one Write at a time

  std::mutex mu;  // guards everything below
  std::condition_variable readCv;   // inbox, readErr or closed changed
  std::condition_variable writeCv;  // writeDone changed
  std::condition_variable_any dialCv;  // dialDone changed
  std::deque<std::string> inbox;    // whole messages read ahead of Read
  size_t inboxBytes = 0;
  bool readPaused = false;  // the I/O thread stopped reading because the inbox is full
  std::optional<Error> readErr;
  bool closed = false;
  bool writeDone = false;
  std::optional<Error> writeErr;
  bool dialDone = false;
  std::optional<Error> dialErr;
  unsigned dialStatus = 0;  // HTTP status of a refused handshake

  ~Impl() { shut(); }

  void runIO() {
    io = std::thread([this] { ioc.run(); });
  }

  // Closes the socket at once and stops the I/O thread; returns the socket's close error.
  Status shut() {
    {
      std::lock_guard lock(mu);
      if (closed) return {};
      closed = true;
    }
    error_code closeErr;
    net::post(ioc, [this, &closeErr] {
      resolver.cancel();
      writeTimer.cancel();
      beast::get_lowest_layer(ws).close(closeErr);
      work.reset();
    });
    if (io.joinable()) io.join();
    {
      std::lock_guard lock(mu);
      if (!readErr) readErr = ErrConnClosed;
      if (!writeDone) {
        writeDone = true;
        writeErr = ErrConnClosed;
      }
    }
    readCv.notify_all();
    writeCv.notify_all();
    if (closeErr) return fail(closeErr.message());
    return {};
  }

  // I/O thread.
  void startRead() {
    ws.async_read(readBuf, [this](error_code ec, size_t) { onRead(ec); });
  }

  void onRead(error_code ec) {
    std::string message;
    if (!ec) {
      message = beast::buffers_to_string(readBuf.data());
      readBuf.consume(readBuf.size());
      if (readBuf.capacity() > kReadBufferBytes) {
        readBuf = beast::flat_buffer();  // let one huge message not pin its memory
        readBuf.reserve(kReadBufferBytes);
      }
    }
    bool more = false;
    {
      std::lock_guard lock(mu);
      if (ec) {
        if (!readErr) readErr = Error(ec.message());
      } else {
        inboxBytes += message.size();
        inbox.push_back(std::move(message));
        more = inbox.size() < kReadAheadMessages && inboxBytes < kReadAheadBytes;
        readPaused = !more;
      }
    }
    readCv.notify_one();
    if (more) startRead();
  }

  void startWrite(const std::string& bytes, std::optional<TimePoint> deadline) {
    uint64_t gen = ++writeGen;
    writing = true;
    writeTimedOut = false;
    if (deadline) {
      writeTimer.expires_at(*deadline);
      writeTimer.async_wait([this, gen](error_code ec) {
        if (ec || gen != writeGen || !writing) return;
        // A frame cut short cannot be resumed: stop sending for good, which also ends the
        // blocked write. Reading goes on.
        writeTimedOut = true;
        error_code ignored;
        beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_send, ignored);
      });
    }
    ws.text(true);
    ws.async_write(net::buffer(bytes), [this](error_code ec, size_t) {
      writing = false;
      writeTimer.cancel();
      {
        std::lock_guard lock(mu);
        writeDone = true;
        if (ec) writeErr = writeTimedOut ? ErrDeadlineExceeded : Error(ec.message());
      }
      writeCv.notify_one();
    });
  }

  void finishDial(error_code ec, unsigned status = 0) {
    {
      std::lock_guard lock(mu);
      dialDone = true;
      if (ec) dialErr = Error(ec.message());
      dialStatus = status;
    }
    dialCv.notify_one();
  }
};

WSConn::WSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WSConn::~WSConn() = default;

Result<Message> WSConn::Read(const Context&) {
  Impl& s = *impl_;
  std::string frame;
  bool resume = false;
  {
    std::unique_lock lock(s.mu);
    // Ended by a message, the connection failing (readErr) or Close.
    s.readCv.wait(lock, [&] { return !s.inbox.empty() || s.readErr || s.closed; });
    if (s.closed) return fail(ErrConnClosed);
    if (s.inbox.empty()) return fail(*s.readErr);
    frame = std::move(s.inbox.front());
    s.inbox.pop_front();
    s.inboxBytes -= frame.size();
    if (s.readPaused && s.inbox.size() < kReadAheadMessages / 2 &&
        s.inboxBytes < kReadAheadBytes / 2) {
      s.readPaused = false;
      resume = true;
    }
  }
  if (resume) net::post(s.ioc, [&s] { s.startRead(); });
  auto m = decodeMessage(frame);
  if (!m) {
    return fail(Error("cdp: decoding frame (" + std::to_string(frame.size()) +
                          " bytes): " + m.error().message(),
                      m.error()));
  }
  return m;
}

Status WSConn::Write(const Context& ctx, const Message& m) {
  auto bytes = encodeMessage(m);
  if (!bytes) {
    return fail(Error("cdp: encoding " + m.method + ": " + bytes.error().message(), bytes.error()));
  }
  Impl& s = *impl_;
  std::lock_guard writeLock(s.writeMu);
  std::optional<TimePoint> deadline = ctx.deadline();
  if (deadline && SteadyClock::now() >= *deadline) return fail(ErrDeadlineExceeded);
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return fail(ErrConnClosed);
    s.writeDone = false;
    s.writeErr.reset();
    // Posted under mu, so a Close that follows is handled after this write has started.
    net::post(s.ioc, [&s, &bytes, deadline] { s.startWrite(*bytes, deadline); });
  }
  std::unique_lock lock(s.mu);
  // Ended by the write completing or failing: the deadline, when there is one, makes it fail.
  s.writeCv.wait(lock, [&] { return s.writeDone; });
  if (s.writeErr) return fail(*s.writeErr);
  return {};
}

Status WSConn::Close() { return impl_->shut(); }

Result<std::unique_ptr<WSConn>> DialWS(const Context& ctx, std::string_view url) {
  auto dialing = [&](const Error& cause) {
    return fail(Error("cdp: dialing " + std::string(url) + ": " + cause.message(), cause));
  };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return dialing(Error("malformed URL: " + parsed.error().message()));
  if (parsed->scheme() != "ws") {
    return dialing(Error("unsupported URL scheme " + quote(parsed->scheme())));
  }
  std::string host(parsed->encoded_host());
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    host = host.substr(1, host.size() - 2);  // the resolver wants no brackets
  }
  std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string hostHeader(parsed->encoded_host_and_port());
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  auto impl = std::make_unique<WSConn::Impl>();
  WSConn::Impl& s = *impl;
  s.readBuf.reserve(kReadBufferBytes);
  s.ws.write_buffer_bytes(kWriteBufferBytes);
  s.ws.read_message_max(kMaxMessageBytes);
  s.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::origin, kCDPOrigin);
  }));
  auto response = std::make_shared<websocket::response_type>();

  Context dialCtx = ctx.withTimeout(kHandshakeTimeout);
  s.runIO();
  net::post(s.ioc, [&s, host, port, hostHeader, target, response] {
    s.resolver.async_resolve(
        host, port,
        [&s, hostHeader, target, response](error_code ec, tcp::resolver::results_type results) {
          if (ec) return s.finishDial(ec);
          net::async_connect(
              beast::get_lowest_layer(s.ws), results,
              [&s, hostHeader, target, response](error_code ec, const tcp::endpoint&) {
                if (ec) return s.finishDial(ec);
                s.ws.async_handshake(*response, hostHeader, target,
                                     [&s, response](error_code ec) {
                                       bool refused = ec == websocket::error::upgrade_declined;
                                       s.finishDial(ec, refused ? response->result_int() : 0);
                                     });
              });
        });
  });
  {
    std::unique_lock lock(s.mu);
    // Ended by the dial finishing or by the dial's deadline (or the caller's cancel).
    if (!s.dialCv.wait(lock, dialCtx.token(), [&] { return s.dialDone; })) {
      lock.unlock();
      net::post(s.ioc, [&s] {
        error_code ignored;
        s.resolver.cancel();
        beast::get_lowest_layer(s.ws).close(ignored);
      });
      lock.lock();
      s.dialCv.wait(lock, [&] { return s.dialDone; });  // the cancelled steps finish at once
      if (s.dialStatus == 0) s.dialErr = dialCtx.err().value_or(ErrCanceled);
    }
  }
  if (s.dialErr) {
    if (s.dialStatus == 403) {
      return fail(Error("cdp: handshake refused with 403 for " + std::string(url) + " \u2014 Origin " +
                            quote(kCDPOrigin) +
                            " not in the browser's --remote-allow-origins: " + s.dialErr->message(),
                        *s.dialErr));
    }
    return dialing(*s.dialErr);
  }
  net::post(s.ioc, [&s] { s.startRead(); });
  return std::unique_ptr<WSConn>(new WSConn(std::move(impl)));
}

}  // namespace yx::cdp
