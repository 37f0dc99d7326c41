/*
 * Runs a loopback WebSocket server on its own Boost.Asio thread and plays scripted or echoing peer
 * behaviour against a client under test. Each accepted socket first has its HTTP upgrade read,
 * which is either refused with a chosen status or completed as a WebSocket handshake. Inbound
 * messages are read in bounded chunks and counted; each is then echoed or parsed into a Command
 * for Peer's handler. Outbound data goes through a per-connection outbox drained one write at a
 * time, mixing Beast-framed messages with pre-encoded raw bytes for floods, pings and close
 * frames. Public methods hand work to the I/O thread through onIO, while test-visible state lives
 * in Peer under mu_ and is signalled through cv_.
 */
#include "fakecdp/fakecdp.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "core/json.h"

namespace yx::fakecdp {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

namespace {

// One accepted connection; touched only on the peer's I/O thread.
struct Connection {
  // The stream wraps the raw socket; the HTTP upgrade is read from next_layer() before Beast takes
  // over the WebSocket side.
  explicit Connection(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
  http::request<http::string_body> request;
  struct Frame {
    std::string text;  // a message for Beast to send, or, with `encoded`, bytes for the socket
    // Copies still to send; flush subtracts the copies each write finished and pops the frame at
    // zero.
    size_t count;
    bool encoded = false;
  };
  std::deque<Frame> outbox;
  std::string chunk;  // the flood write in progress
  // Set while a write is outstanding, so flush never starts a second concurrent write on the
  // stream.
  bool writing = false;
  // Cleared once by close; after that, enqueue drops frames and read starts nothing new.
  bool open = true;
  bool reading = false;  // an async_read_some is out
};

// The bytes of `text` as one server-to-client WebSocket message, framed by Beast over an in-memory
// connection.
std::string encodeMessage(std::string_view text) {
  net::io_context ioc;
  websocket::stream<beast::test::stream> server(ioc), client(ioc);
  server.next_layer().connect(client.next_layer());
  client.async_handshake("127.0.0.1", "/", [](error_code) {});
  server.async_accept([](error_code) {});
  // Runs both handshakes to completion over the in-memory pair, so the blocking write below finds
  // an open stream.
  ioc.run();
  server.text(true);
  server.write(net::buffer(text.data(), text.size()));
  // Server-to-client frames are unmasked, so these bytes can be replayed unchanged on any
  // connection.
  return std::string(client.next_layer().str());
}

// Copies of one encoded message per socket write when flooding: large writes keep the peer far
// ahead of the client it measures.
constexpr size_t kFloodChunkBytes = 256 << 10;
// The most payload one read takes: the unit in which a paused peer stops reading.
constexpr size_t kReadChunkBytes = 64 << 10;
// Beyond the 16 MiB that Beast allows by default, for tests that block writes with huge messages.
constexpr size_t kMaxMessageBytes = 256 << 20;

// A server-to-client control frame (unmasked, FIN set) with a payload of at most 125 bytes.
std::string controlFrame(unsigned char opcode, std::string_view payload) {
  std::string f;
  // FIN bit plus the opcode in the low bits of the first byte.
  f.push_back(static_cast<char>(0x80 | opcode));
  // Seven-bit length with the mask bit clear; payloads past 125 bytes are cut off by the next
  // line.
  f.push_back(static_cast<char>(std::min<size_t>(payload.size(), 125)));
  f.append(payload.substr(0, 125));
  return f;
}

Command parseCommand(std::string text) {
  Command c;
  if (auto obj = scanObject(text)) {
    // If id is missing or unparsable, from_chars leaves c.id at its initial 0.
    if (auto id = obj->find("id")) std::from_chars(id->data(), id->data() + id->size(), c.id);
    c.method = rawString(*obj, "method").value_or("");
    c.sessionID = rawString(*obj, "sessionId").value_or("");
    if (auto p = obj->find("params")) c.params = std::string(*p);
  }
  // Moved last, after every field has been copied out of the parsed text.
  c.text = std::move(text);
  return c;
}

}  // namespace

struct Peer::Impl {
  Impl(Peer& p, PeerOptions o) : peer(p), opts(o) {}

  Peer& peer;
  const PeerOptions opts;
  // A concurrency hint of one matches the single thread that runs this context.
  net::io_context ioc{1};
  // Keeps run() from returning while idle; the destructor resets it to let the thread end.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  // Port 0 lets the OS pick a free port, which url() reads back.
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<Connection> conn;            // the current connection
  std::vector<std::weak_ptr<Connection>> all;  // every connection, for the shutdown
  // Compared against `received`, which keeps counting across connections.
  std::optional<size_t> pauseAt;               // received bytes at which reading stops
  size_t received = 0;                         // message payload over all connections
  std::thread io;

  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      // The error case is reached once the destructor closes the acceptor, which ends the accept
      // chain.
      if (ec) return;
      // An echoing peer serves every connection; a scripted one only the newest.
      if (conn && !opts.echo) close(conn);
      error_code ignored;
      // Small frames go out at once instead of waiting to coalesce.
      s.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Connection>(std::move(s));
      conn = c;
      all.push_back(c);
      http::async_read(c->ws.next_layer(), c->buf, c->request,
                       [this, c](error_code ec, size_t) { onRequest(c, ec); });
      // Re-arms immediately, so later connections are taken while this one is still handshaking.
      accept();
    });
  }

  void onRequest(const std::shared_ptr<Connection>& c, error_code ec) {
    if (ec) return close(c);
    // Records the origin and marks the peer connected even when the upgrade is about to be
    // refused.
    peer.handshake(std::string(c->request[http::field::origin]));
    if (opts.handshakeStatus != 101) {
      auto res = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(opts.handshakeStatus), c->request.version());
      res->set(http::field::content_type, "text/html");
      res->body() = "Rejected an incoming WebSocket connection from the " +
                    std::string(c->request[http::field::origin]) + " origin.";
      res->prepare_payload();
      // The response is captured in the handler to outlive the write; the socket is closed
      // whatever the write's outcome.
      http::async_write(c->ws.next_layer(), *res, [this, c, res](error_code, size_t) { close(c); });
      return;
    }
    c->ws.read_message_max(kMaxMessageBytes);
    // Beast invokes this from inside reads, so pongs are seen only while a read is outstanding.
    c->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) peer.ponged(std::string(payload));
    });
    c->ws.async_accept(c->request, [this, c](error_code ec) {
      if (ec) return close(c);
      // Drops the buffer contents left from the HTTP read so message reads start empty.
      c->buf.clear();
      if (!opts.neverRead) read(c);
      // Sends frames queued before the handshake; flush refused them while the stream was not yet
      // open.
      flush(c);
    });
  }

  // Reads the next part of a message, unless reading is paused.
  void read(const std::shared_ptr<Connection>& c) {
    // Pausing is checked only before a read starts, so one read can overshoot pauseAt by up to
    // kReadChunkBytes: with pauseAt 100 and received 90, one more read may take 64 KiB.
    if (c->reading || !c->open || (pauseAt && received >= *pauseAt)) return;
    c->reading = true;
    c->ws.async_read_some(c->buf, kReadChunkBytes, [this, c](error_code ec, size_t n) {
      c->reading = false;
      if (ec) {
        // Only a close frame from the client counts; resets and EOF report false.
        bool closeFrame = ec == websocket::error::closed;
        close(c);
        // Disconnects are reported only from this read path.
        peer.disconnected(closeFrame);
        return;
      }
      received += n;
      peer.receivedPayload(n);
      // Partial message: later reads append into the same buffer until the message is done.
      if (!c->ws.is_message_done()) return read(c);
      std::string text = beast::buffers_to_string(c->buf.data());
      c->buf.consume(c->buf.size());
      if (opts.echo) {
        // Echoes on the connection the message came from, not on `conn`.
        enqueue(c, {std::move(text), 1, false});
      } else {
        // The handler runs on this thread, so its send calls are enqueued inline through onIO.
        peer.received(parseCommand(std::move(text)));
      }
      read(c);
    });
  }

  void enqueue(const std::shared_ptr<Connection>& c, Connection::Frame f) {
    // Frames are silently dropped when no connection has been accepted yet or it is closed.
    if (!c || !c->open || f.count == 0) return;
    c->outbox.push_back(std::move(f));
    flush(c);
  }

  void flush(const std::shared_ptr<Connection>& c) {
    if (c->writing || c->outbox.empty() || !c->ws.is_open()) return;
    c->writing = true;
    auto done = [this, c](error_code ec, size_t sent) {
      c->writing = false;
      // On failure or after close, everything still queued is discarded.
      if (ec || !c->open) {
        c->outbox.clear();
        return;
      }
      Connection::Frame& f = c->outbox.front();
      // For raw bytes, whole copies written: a 100-byte message with 25600 bytes sent counts as
      // 256 copies.
      size_t frames = f.encoded ? sent / f.text.size() : 1;
      // The min keeps count from wrapping below zero.
      f.count -= std::min(frames, f.count);
      if (f.count == 0) c->outbox.pop_front();
      flush(c);
    };
    Connection::Frame& f = c->outbox.front();
    if (!f.encoded) {
      c->ws.text(true);
      c->ws.async_write(net::buffer(f.text), done);
      return;
    }
    // Whole messages straight to the socket, between Beast's own writes, never inside one.
    size_t perChunk = std::max<size_t>(1, kFloodChunkBytes / f.text.size());
    // A 1000-byte message gives 262 copies per write; a message larger than the chunk size still
    // gets one copy per write.
    size_t frames = std::min(perChunk, f.count);
    c->chunk.clear();
    // The chunk lives in Connection so the buffer outlives the asynchronous write.
    for (size_t i = 0; i < frames; ++i) c->chunk += f.text;
    net::async_write(c->ws.next_layer(), net::buffer(c->chunk), done);
  }

  void close(const std::shared_ptr<Connection>& c) {
    // Idempotent, since reads, writes, accept and shutdown can all call it.
    if (!c->open) return;
    c->open = false;
    if (!c->writing) c->outbox.clear();  // else the write's handler clears it
    error_code ignored;
    // Closing the socket sends no close frame; outstanding reads and writes then complete with
    // errors.
    c->ws.next_layer().close(ignored);
  }

  // Runs f on the I/O thread: at once when already there.
  template <class F>
  void onIO(F&& f) {
    // Running inline keeps calls from the handler in order and lets pauseReadingAfter wait without
    // blocking the only thread that would run it.
    if (ioc.get_executor().running_in_this_thread()) {
      f();
    } else {
      net::post(ioc, std::forward<F>(f));
    }
  }
};

Peer::Peer(PeerOptions opts) : impl_(std::make_unique<Impl>(*this, opts)) {
  // The default handler answers each command id with an empty result.
  handler_ = [](Peer& p, const Command& c) { p.reply(c.id); };
  impl_->accept();
  impl_->io = std::thread([this] { impl_->ioc.run(); });
}

Peer::~Peer() {
  // Shutdown runs on the I/O thread: end accepting, close every live connection, then release the
  // work guard so run() returns once pending handlers finish.
  net::post(impl_->ioc, [this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& weak : impl_->all) {
      if (auto c = weak.lock()) impl_->close(c);
    }
    impl_->conn.reset();
    impl_->work.reset();
  });
  impl_->io.join();
}

std::string Peer::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) +
         "/devtools/browser/fake";
}

void Peer::onCommand(Handler handler) {
  // Locked because received copies handler_ under the same mutex.
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void Peer::send(std::string text) {
  impl_->onIO([this, text = std::move(text)]() mutable {
    impl_->enqueue(impl_->conn, {std::move(text), 1, false});
  });
}

void Peer::sendRepeated(std::string text, size_t count) {
  // Encoding happens on the caller's thread with a private io_context before handing off.
  std::string bytes = encodeMessage(text);
  impl_->onIO([this, bytes = std::move(bytes), count]() mutable {
    impl_->enqueue(impl_->conn, {std::move(bytes), count, true});
  });
}

void Peer::reply(int64_t id, std::string_view resultJSON) {
  ObjectWriter w;
  w.num("id", id).raw("result", resultJSON);
  send(std::move(w).finish());
}

void Peer::replyError(int64_t id, int64_t code, std::string_view message, std::string_view data) {
  ObjectWriter e;
  e.num("code", code).str("message", message);
  // The data field is omitted entirely when empty.
  if (!data.empty()) e.str("data", data);
  ObjectWriter w;
  w.num("id", id).raw("error", std::move(e).finish());
  send(std::move(w).finish());
}

void Peer::dropConnection() {
  impl_->onIO([this] {
    if (impl_->conn) impl_->close(impl_->conn);
  });
}

void Peer::sendPing(std::string_view payload) {
  impl_->onIO([this, bytes = controlFrame(0x9, payload)]() mutable {
    // Goes through the outbox as raw bytes, so it keeps its place among queued messages.
    impl_->enqueue(impl_->conn, {std::move(bytes), 1, true});
  });
}

void Peer::sendClose() {
  // Only the frame is sent; the peer itself does not close the socket afterwards.
  impl_->onIO([this, bytes = controlFrame(0x8, "\x03\xe8")]() mutable {
    impl_->enqueue(impl_->conn, {std::move(bytes), 1, true});
  });
}

void Peer::pauseReadingAfter(size_t bytes) {
  // Applied before returning, so that it counts from before anything the test sends next.
  std::promise<void> applied;
  impl_->onIO([this, bytes, &applied] {
    // Counts from bytes already received, not from zero.
    impl_->pauseAt = impl_->received + bytes;
    applied.set_value();
  });
  applied.get_future().wait();
}

void Peer::resumeReading() {
  impl_->onIO([this] {
    impl_->pauseAt.reset();
    // read's own guard prevents a second read if one is already outstanding.
    if (impl_->conn && !impl_->opts.neverRead) impl_->read(impl_->conn);
  });
}

size_t Peer::receivedBytes() const {
  std::lock_guard lock(mu_);
  return receivedBytes_;
}

bool Peer::waitForReceivedBytes(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  // cv_ is shared by every wait; each waiter rechecks its own predicate on any notify.
  return cv_.wait_for(lock, timeout, [&] { return receivedBytes_ >= n; });
}

std::vector<std::string> Peer::pongs() const {
  std::lock_guard lock(mu_);
  return pongs_;
}

bool Peer::waitForPongs(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pongs_.size() >= n; });
}

void Peer::receivedPayload(size_t n) {
  {
    std::lock_guard lock(mu_);
    receivedBytes_ += n;
  }
  cv_.notify_all();
}

void Peer::ponged(std::string payload) {
  {
    std::lock_guard lock(mu_);
    pongs_.push_back(std::move(payload));
  }
  cv_.notify_all();
}

// Recorded before the handler runs, so waitForCommands can see a command while it is still being
// handled.
void Peer::received(Command c) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    commands_.push_back(c);
    handler = handler_;
  }
  cv_.notify_all();
  // Called outside the lock, so the handler may use any locking method, including onCommand.
  if (handler) handler(*this, c);
}

void Peer::disconnected(bool closeFrame) {
  {
    std::lock_guard lock(mu_);
    connected_ = false;
    closeFrame_ = closeFrame;
  }
  cv_.notify_all();
}

void Peer::handshake(std::string origin) {
  {
    std::lock_guard lock(mu_);
    connected_ = true;
    origin_ = std::move(origin);
  }
  cv_.notify_all();
}

bool Peer::waitForCommands(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return commands_.size() >= n; });
}

std::vector<Command> Peer::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

bool Peer::waitForDisconnect(Duration timeout) const {
  std::unique_lock lock(mu_);
  // Returns true at once if no handshake has happened yet, since connected_ starts false.
  return cv_.wait_for(lock, timeout, [&] { return !connected_; });
}

bool Peer::sawCloseFrame() const {
  std::lock_guard lock(mu_);
  return closeFrame_;
}

std::string Peer::origin() const {
  std::lock_guard lock(mu_);
  return origin_;
}

}  // namespace yx::fakecdp
