// The WebSocket under the CDP client.
//
// Beast does the WebSocket protocol; under it sits Transport, a connected TCP descriptor whose
// bytes are received and sent by the threads that wait for them rather than by an I/O thread: the
// reading thread blocks in recv(2) holding no lock, a writer sends on its own thread. Beast's state
// (the stream, its pending operations, the queue of their completions) is only touched under the
// connection's `mu`, which serves as the strand: a thread takes it, hands over what the socket gave
// (or starts a write), runs the completions that became ready (drive(), which never waits), and
// lets go before it waits for the socket again.
//
// So a command's frame leaves on the caller's thread and its response is read, parsed and handed
// to the caller by the reading thread, with one system call each way in the common case.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <stop_token>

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

// How far reading runs ahead of Read: enough to take a burst of events from one read of the
// socket, small enough to bound what a slow reader holds.
constexpr size_t kReadAheadMessages = 1024;
constexpr size_t kReadAheadBytes = 4 << 20;

const Error ErrConnClosed("use of closed network connection");

error_code errnoCode(int e) { return error_code(e, boost::system::system_category()); }

// A descriptor that wakes a poll(2) wait: readable once signalled, until drained.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  void drain() const {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

// What a poll(2) wait saw.
struct Ready {
  bool in = false;
  bool out = false;
};

// Waits until the socket is ready for `events` or wake is signalled, at most until the deadline.
Ready waitSocket(int fd, short events, const Wakeup& wake, std::optional<TimePoint> deadline) {
  pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
  int timeoutMs = -1;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
  }
  while (::poll(fds, 2, timeoutMs) < 0 && errno == EINTR) {
  }
  // Errors and hang-ups count as ready: the next recv or send reports them.
  short any = POLLERR | POLLHUP | POLLNVAL;
  return {(fds[0].revents & (POLLIN | any)) != 0, (fds[0].revents & (POLLOUT | any)) != 0};
}

}  // namespace

// Where Beast's completions go: a plain queue that the thread holding the connection's lock
// empties (drive()). An io_context would do the same but would also ask its reactor, a system call,
// every time it is driven, and nothing here waits on a reactor.
//
// THREAD-SAFETY: used only under the owning connection's `mu`.
class HandlerQueue {
 public:
  void push(std::move_only_function<void()> f) { q_.push_back(std::move(f)); }
  // Runs every queued completion, including those queued meanwhile.
  void runAll() {
    while (!q_.empty()) {
      auto f = std::move(q_.front());
      q_.pop_front();
      f();
    }
  }

 private:
  std::deque<std::move_only_function<void()>> q_;
};

// The executor of the Beast stream: never runs anything inline. Its execution context is an
// io_context that is never run; it only hosts the service of Beast's timeout timer, which this
// connection never arms.
class QueueExecutor {
 public:
  QueueExecutor(HandlerQueue& q, net::io_context& ctx) noexcept : q_(&q), ctx_(&ctx) {}

  net::execution_context& query(net::execution::context_t) const noexcept { return *ctx_; }
  static constexpr net::execution::blocking_t query(net::execution::blocking_t) noexcept {
    return net::execution::blocking.never;
  }
  QueueExecutor require(net::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    q_->push(std::forward<F>(f));
  }

  friend bool operator==(const QueueExecutor& a, const QueueExecutor& b) noexcept {
    return a.q_ == b.q_;
  }
  friend bool operator!=(const QueueExecutor& a, const QueueExecutor& b) noexcept {
    return a.q_ != b.q_;
  }

 private:
  HandlerQueue* q_;
  net::io_context* ctx_;
};

// The lowest layer under the Beast stream: a connected TCP descriptor. Holds at most one pending
// read and one pending write (Beast issues no more); bytes come in through feed() from whoever
// received them, go out through whoever sends the pending write, and operations complete by
// queueing their handlers for drive().
//
// THREAD-SAFETY: every member function runs under the owning connection's `mu`. The descriptor
// itself is used without it: received from only by the reading thread, and sent to only by the
// thread holding the pending write (takeSend) or by a holder of `mu` when no send is out.
class Transport {
 public:
  using executor_type = QueueExecutor;
  using Handler = net::any_completion_handler<void(error_code, size_t)>;

  explicit Transport(QueueExecutor ex) : ex_(ex) {}
  executor_type get_executor() const noexcept { return ex_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          startRead({net::buffer_sequence_begin(b), net::buffer_sequence_end(b)},
                    Handler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          startWrite({net::buffer_sequence_begin(b), net::buffer_sequence_end(b)},
                     Handler(std::move(handler)));
        },
        token, buffers);
  }

  int fd = -1;

  bool readPending() const { return read_.has_value(); }
  bool writePending() const { return write_.has_value(); }

  // Hands bytes received from the socket to the pending read; the rest waits for the next one.
  void feed(const char* data, size_t n) {
    if (read_) {
      size_t m = net::buffer_copy(read_->buffers, net::const_buffer(data, n));
      complete(std::move(read_->handler), {}, m);
      read_.reset();
      data += m;
      n -= m;
    }
    if (n == 0) return;
    if (inPos_ == in_.size()) {
      in_.clear();
      inPos_ = 0;
    }
    in_.append(data, n);
  }

  // The socket's end (eof) or failure: reported once the bytes before it are consumed, and not
  // while a send is out: a write whose bytes have all left must still complete as sent, which it
  // would not once Beast has seen the stream fail.
  void feedEnd(error_code ec) {
    if (!inEnd_) inEnd_ = ec;
    reportEnd();
  }

  // Writes are not sent when Beast starts them: a pending write waits for a thread to send it,
  // either outside the lock (takeSend, then finishSend) or under it (sendNow).
  bool sending() const { return sending_; }

  // Hands the pending write's bytes to a thread that sends them without the lock. They stay valid
  // meanwhile: Beast touches nothing of a write until it completes.
  bool takeSend(std::vector<iovec>& iov) {
    if (!write_ || sending_) return false;
    sending_ = true;
    iov.clear();
    offered_ = 0;
    for (const auto& b : write_->buffers) {
      if (iov.size() == 64) break;  // the rest goes in a later send
      iov.push_back({const_cast<void*>(b.data()), b.size()});
      offered_ += b.size();
    }
    return true;
  }

  // Whether the last send found the socket full (it took less than it was offered): the next
  // frame may find no room either.
  bool sendWasShort() const { return sendShort_; }

  // The result of the send(2) that takeSend prepared: n bytes, or -1 and the error.
  void finishSend(ssize_t n, int err) {
    sending_ = false;
    settle(n, err);
    if (aborted_) abortRead();
    reportEnd();
  }

  // Sends for the pending write now, holding the lock.
  void sendNow() {
    std::vector<iovec> iov;
    if (!takeSend(iov)) return;
    ssize_t n = sendIov(fd, iov);
    finishSend(n, errno);
  }

  static ssize_t sendIov(int fd, std::vector<iovec>& iov) {
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    ssize_t n;
    do {
      n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // Fails what is pending, and everything after, with operation_aborted. A send that is out
  // settles first, as sent if its bytes left, and only then does the read fail (see feedEnd).
  void abort() {
    aborted_ = true;
    if (write_ && !sending_) {
      complete(std::move(write_->handler), net::error::operation_aborted, 0);
      write_.reset();
    }
    abortRead();
  }

 private:
  struct PendingRead {
    std::vector<net::mutable_buffer> buffers;
    Handler handler;
  };
  struct PendingWrite {
    std::vector<net::const_buffer> buffers;
    Handler handler;
  };

  // Never from inside the initiating call, as Asio's rules require. Beast's operations run on
  // this executor, so queueing there is invoking on their own executor.
  void complete(Handler h, error_code ec, size_t n) {
    ex_.execute([h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  void startRead(std::vector<net::mutable_buffer> buffers, Handler h) {
    if (aborted_) {
      read_.emplace(PendingRead{std::move(buffers), std::move(h)});
      return abortRead();
    }
    if (net::buffer_size(buffers) == 0) return complete(std::move(h), {}, 0);
    if (inPos_ < in_.size()) {
      size_t m =
          net::buffer_copy(buffers, net::const_buffer(in_.data() + inPos_, in_.size() - inPos_));
      inPos_ += m;
      return complete(std::move(h), {}, m);
    }
    read_.emplace(PendingRead{std::move(buffers), std::move(h)});
    reportEnd();
  }

  void reportEnd() {
    if (!inEnd_ || sending_ || !read_ || inPos_ < in_.size()) return;
    complete(std::move(read_->handler), inEnd_, 0);
    read_.reset();
  }

  void startWrite(std::vector<net::const_buffer> buffers, Handler h) {
    if (aborted_) return complete(std::move(h), net::error::operation_aborted, 0);
    if (outErr_) return complete(std::move(h), outErr_, 0);
    write_.emplace(PendingWrite{std::move(buffers), std::move(h)});
  }

  void abortRead() {
    if (sending_ || !read_) return;
    complete(std::move(read_->handler), net::error::operation_aborted, 0);
    read_.reset();
  }

  void settle(ssize_t n, int err) {
    if (!write_) return;
    sendShort_ = n < 0 || static_cast<size_t>(n) < offered_;
    if (n >= 0) {
      complete(std::move(write_->handler), {}, static_cast<size_t>(n));
    } else if (aborted_) {
      complete(std::move(write_->handler), net::error::operation_aborted, 0);
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
      return;  // stays pending until the socket has room
    } else {
      outErr_ = errnoCode(err);
      complete(std::move(write_->handler), outErr_, 0);
    }
    write_.reset();
  }

  QueueExecutor ex_;
  std::string in_;  // received and not yet consumed, from inPos_ on
  size_t inPos_ = 0;
  error_code inEnd_;
  error_code outErr_;  // a failed send fails every later one
  std::optional<PendingRead> read_;
  std::optional<PendingWrite> write_;
  bool sending_ = false;  // a thread sends write_ without the lock
  size_t offered_ = 0;    // the bytes handed out by the last takeSend
  bool sendShort_ = false;
  bool aborted_ = false;
};

// Beast's customisation points for the lowest layer. The connection never starts a closing
// handshake; when the browser starts one, Beast answers it and then tears down here.
void teardown(beast::role_type, Transport& t, error_code& ec) {
  ec = {};
  if (::shutdown(t.fd, SHUT_WR) < 0) ec = errnoCode(errno);
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, Transport& t, TeardownHandler&& handler) {
  error_code ec;
  teardown(role, t, ec);
  net::post(t.get_executor(),
            [h = std::forward<TeardownHandler>(handler), ec]() mutable { std::move(h)(ec); });
}

void beast_close_socket(Transport& t) { ::shutdown(t.fd, SHUT_RDWR); }

struct WSConn::Impl {
  // Everything below is guarded by mu, handlers included: they only run inside drive().
  std::mutex mu;
  net::io_context timerContext{1};  // never run
  HandlerQueue completions;
  websocket::stream<Transport> ws{QueueExecutor(completions, timerContext)};
  beast::flat_buffer readBuf;     // kept at its read-buffer size between messages
  bool reading = false;           // an async_read is outstanding
  std::deque<std::string> inbox;  // whole messages read ahead of Read
  size_t inboxBytes = 0;
  std::atomic<size_t> inboxCount{0};  // inbox.size(), readable without mu
  std::optional<Error> readErr;
  bool closed = false;
  bool writerActive = false;   // a Write is driving the pending writes
  bool readerPolling = false;  // the reader waits in poll(2) and must hear of a Write's end
  bool writeDone = false;
  error_code writeEc;

  // The write lock: one Write at a time holds the turn to send. Waited for with mu, so that a
  // waiter gives up at once when its context ends or the connection closes.
  bool writeTurnTaken = false;
  size_t writeTurnWaiters = 0;
  std::condition_variable_any writeTurnFree;

  // Hands the free turn to one waiter, if any. Caller holds mu.
  void passWriteTurn() {
    if (!writeTurnTaken && writeTurnWaiters > 0) writeTurnFree.notify_one();
  }
  std::vector<iovec> sendIov;  // the send list of the Write holding the turn

  Wakeup readerWake;  // a Write ended while the reader polled; Close
  Wakeup writerWake;  // Close

  // The reading thread's receive buffer, used without mu (only that thread reads the socket).
  std::unique_ptr<char[]> recvBuf = std::make_unique<char[]>(kReadBufferBytes);

  ~Impl() {
    (void)shut();
    if (socket() >= 0) ::close(socket());
  }

  Transport& transport() { return ws.next_layer(); }
  int socket() { return transport().fd; }

  // Runs every completion that is ready; never waits. Caller holds mu.
  void drive() { completions.runAll(); }

  // Caller holds mu.
  void startRead() {
    if (reading || readErr || closed) return;
    if (inbox.size() >= kReadAheadMessages || inboxBytes >= kReadAheadBytes) return;
    reading = true;
    ws.async_read(readBuf, [this](error_code ec, size_t) { onRead(ec); });
  }

  // A completion: runs under mu.
  void onRead(error_code ec) {
    reading = false;
    if (ec) {
      if (!readErr) readErr = Error(ec.message());
      return;
    }
    std::string message = beast::buffers_to_string(readBuf.data());
    readBuf.consume(readBuf.size());
    if (readBuf.capacity() > kReadBufferBytes) {
      readBuf = beast::flat_buffer();  // one huge message does not pin its memory
      readBuf.reserve(kReadBufferBytes);
    }
    inboxBytes += message.size();
    inbox.push_back(std::move(message));
    inboxCount.store(inbox.size(), std::memory_order_relaxed);
    startRead();
  }

  // Receives what the socket has, or waits for it. Caller holds mu through `lock`; it is released
  // while waiting. With `block`, waits in recv(2) alone (woken by data or by shut()); otherwise
  // in poll(2), which also hears `wake`, and only until the deadline.
  void receive(std::unique_lock<std::mutex>& lock, bool block, const Wakeup& wake,
               std::optional<TimePoint> deadline) {
    int fd = socket();
    ssize_t n;
    if (block) {
      lock.unlock();
      do {
        n = ::recv(fd, recvBuf.get(), kReadBufferBytes, 0);
      } while (n < 0 && errno == EINTR);
      int err = errno;
      lock.lock();
      return deliver(n, err);
    }
    bool wantOut = transport().writePending() && !writerActive;
    readerPolling = true;
    lock.unlock();
    Ready r = waitSocket(fd, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), wake, deadline);
    n = -1;
    int err = EAGAIN;
    if (r.in) {
      do {
        n = ::recv(fd, recvBuf.get(), kReadBufferBytes, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      err = errno;
    }
    lock.lock();
    readerPolling = false;
    if (!closed) wake.drain();
    if (r.out && !writerActive) transport().sendNow();
    if (r.in) deliver(n, err);
  }

  // Caller holds mu.
  void deliver(ssize_t n, int err) {
    if (closed) return;
    if (n > 0) {
      transport().feed(recvBuf.get(), static_cast<size_t>(n));
    } else if (n == 0) {
      transport().feedEnd(net::error::eof);
    } else if (err != EAGAIN && err != EWOULDBLOCK) {
      transport().feedEnd(errnoCode(err));
    }
  }

  Status shut() {
    std::lock_guard lock(mu);
    if (closed) return {};
    closed = true;
    Status st;
    // Wakes a reader blocked in recv(2) and pollers of the socket; the descriptor itself is only
    // released with the connection, when no thread can be inside a call on it.
    if (socket() >= 0 && ::shutdown(socket(), SHUT_RDWR) < 0 && errno != ENOTCONN) {
      st = fail(std::string(std::strerror(errno)));
    }
    transport().abort();
    drive();
    if (!readErr) readErr = ErrConnClosed;
    writeTurnFree.notify_all();
    // Never drained from now on, so every later wait on them returns at once.
    readerWake.signal();
    writerWake.signal();
    return st;
  }
};

WSConn::WSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WSConn::~WSConn() = default;

Result<Message> WSConn::Read(const Context&) {
  Impl& s = *impl_;
  std::string frame;
  {
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.closed) return fail(ErrConnClosed);
      if (!s.inbox.empty()) break;
      if (s.readErr) return fail(*s.readErr);
      s.startRead();
      s.drive();
      if (!s.inbox.empty() || s.readErr) continue;
      // Beast waits for bytes (or, rarely, for a write of its own to get room). Ended by data,
      // room, a Write ending, or Close.
      bool block = s.transport().readPending() && !s.transport().writePending();
      s.receive(lock, block, s.readerWake, std::nullopt);
    }
    frame = std::move(s.inbox.front());
    s.inbox.pop_front();
    s.inboxBytes -= frame.size();
    s.inboxCount.store(s.inbox.size(), std::memory_order_relaxed);
    s.startRead();
    // Parses whatever complete messages were already received, so that Buffered() is exact.
    if (s.inbox.empty()) s.drive();
  }
  auto m = decodeMessage(frame);
  if (!m) {
    return fail(Error(
        "cdp: decoding frame (" + std::to_string(frame.size()) + " bytes): " + m.error().message(),
        m.error()));
  }
  return m;
}

// A frame, once Beast has begun it, is finished whatever happens to its caller: Beast cannot
// abandon a message halfway (the stream would fail), and cutting the socket instead would end the
// connection for every other caller. Only the wait before that (for the turn to send, and for room
// in the socket when the last send found it full) ends with the caller's context or deadline, and
// then nothing of the frame is sent. The writer thus blocks past its deadline only while the
// browser does not read at all; the connection failing or Close ends that wait.
Status WSConn::Write(const Context& ctx, const Message& m, std::optional<TimePoint> until) {
  auto bytes = encodeMessage(m);
  if (!bytes) {
    return fail(Error("cdp: encoding " + m.method + ": " + bytes.error().message(), bytes.error()));
  }
  Impl& s = *impl_;
  if (auto ctxDeadline = ctx.deadline(); ctxDeadline && (!until || *ctxDeadline < *until)) {
    until = ctxDeadline;
  }
  auto ended = [&]() -> std::optional<Error> {
    if (auto why = ctx.err()) return why;
    if (until && SteadyClock::now() >= *until) return ErrDeadlineExceeded;
    return std::nullopt;
  };
  if (auto why = ended()) return fail(*why);

  std::unique_lock lock(s.mu);
  if (s.writeTurnTaken) {
    // Ended by the turn coming free, ctx ending, the deadline, or Close.
    auto free = [&] { return !s.writeTurnTaken || s.closed; };
    ++s.writeTurnWaiters;
    if (until) {
      s.writeTurnFree.wait_until(lock, ctx.token(), *until, free);
    } else {
      s.writeTurnFree.wait(lock, ctx.token(), free);
    }
    --s.writeTurnWaiters;
  }
  if (s.closed) return fail(ErrConnClosed);
  if (auto why = ended()) {
    s.passWriteTurn();  // it may have been handed to this caller
    return fail(*why);
  }
  s.writeTurnTaken = true;
  struct TurnRelease {
    WSConn::Impl& s;
    ~TurnRelease() {
      s.writeTurnTaken = false;
      s.passWriteTurn();
    }
  } release{s};

  if (s.transport().sendWasShort()) {
    // Waits for room before Beast takes the frame. Ended by room, ctx ending, the deadline, or
    // Close (each signals writerWake, which only the holder of the turn waits on).
    std::optional<std::stop_callback<std::function<void()>>> onEnd;
    onEnd.emplace(ctx.token(), std::function<void()>([&s] { s.writerWake.signal(); }));
    for (;;) {
      int fd = s.socket();
      lock.unlock();
      Ready r = waitSocket(fd, POLLOUT, s.writerWake, until);
      lock.lock();
      if (s.closed) return fail(ErrConnClosed);
      s.writerWake.drain();
      if (r.out) break;
      if (auto why = ended()) {
        onEnd.reset();
        s.writerWake.drain();  // raised by the callback after the drain above
        return fail(*why);
      }
    }
    onEnd.reset();
    if (!s.closed) s.writerWake.drain();
  }

  s.writerActive = true;
  s.writeDone = false;
  s.writeEc = {};
  // The frame lives as long as Beast's operation, even one that Close left behind.
  auto frame = std::make_shared<std::string>(std::move(*bytes));
  s.ws.text(true);
  s.ws.async_write(net::buffer(*frame), [&s, frame](error_code ec, size_t) {
    s.writeDone = true;
    s.writeEc = ec;
  });
  // Runs until this write is done and nothing else waits to be sent (a control frame that Beast
  // queued behind it), so that no write is left without a thread to push it. The send itself runs
  // without mu, so the reading thread is not held up by it.
  for (;;) {
    s.drive();
    if (s.closed || (s.writeDone && !s.transport().writePending())) break;
    if (!s.transport().writePending()) {
      // Beast holds the write back behind one of its own; that one ends through the reader.
      lock.unlock();
      waitSocket(-1, 0, s.writerWake, SteadyClock::now() + std::chrono::milliseconds(10));
      lock.lock();
      continue;
    }
    int fd = s.socket();
    if (s.transport().takeSend(s.sendIov)) {
      lock.unlock();
      ssize_t n = Transport::sendIov(fd, s.sendIov);
      int err = errno;
      lock.lock();
      s.transport().finishSend(n, err);
      if (n >= 0 || (err != EAGAIN && err != EWOULDBLOCK)) continue;
    }
    // The socket is full. Ended by room, the connection failing, or Close; not by the caller's
    // deadline (see above).
    lock.unlock();
    waitSocket(fd, POLLOUT, s.writerWake, std::nullopt);
    lock.lock();
  }
  s.writerActive = false;
  if (s.readerPolling) s.readerWake.signal();
  if (s.closed && (!s.writeDone || s.writeEc)) return fail(ErrConnClosed);
  // Beast ends a message unfinished only when the stream has closed (the browser's close frame
  // came between two of its fragments) or failed.
  if (s.writeEc == net::error::operation_aborted) return fail(ErrConnClosed);
  if (s.writeEc) return fail(Error(s.writeEc.message()));
  return {};
}

Status WSConn::Close() { return impl_->shut(); }

bool WSConn::Buffered() {
  // Only the reading thread takes messages out, and it is the one asking: a message seen here is
  // still there for its next Read.
  return impl_->inboxCount.load(std::memory_order_relaxed) > 0;
}

namespace {

// Opens the TCP connection; returns the descriptor, in blocking mode, or the failure.
Result<int> connectTCP(const std::string& host, const std::string& port, const Context& ctx) {
  net::io_context ioc(1);
  tcp::resolver resolver(ioc);
  tcp::socket sock(ioc);
  error_code result = net::error::would_block;
  resolver.async_resolve(host, port, [&](error_code ec, tcp::resolver::results_type r) {
    if (ec) {
      result = ec;
      return;
    }
    net::async_connect(sock, r, [&](error_code ec, const tcp::endpoint&) { result = ec; });
  });
  {
    // Wakes run_one below when the caller's time is up or it cancels.
    std::stop_callback wake(ctx.token(), [&ioc] { net::post(ioc, [] {}); });
    bool cancelled = false;
    while (result == net::error::would_block) {
      if (!cancelled && ctx.done()) {
        cancelled = true;
        error_code ignored;
        resolver.cancel();
        sock.close(ignored);
      }
      ioc.run_one();
    }
  }
  if (ctx.done()) return fail(*ctx.err());
  if (result) return fail(result.message());
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);  // commands are small and wait for their answers
  int fd = sock.release(ec);
  if (ec) return fail(ec.message());
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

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

  Context dialCtx = ctx.withTimeout(kHandshakeTimeout);
  auto fd = connectTCP(host, port, dialCtx);
  if (!fd) return dialing(fd.error());

  auto impl = std::make_unique<WSConn::Impl>();
  WSConn::Impl& s = *impl;
  std::unique_lock lock(s.mu);
  s.transport().fd = *fd;
  s.readBuf.reserve(kReadBufferBytes);
  s.ws.write_buffer_bytes(kWriteBufferBytes);
  s.ws.read_message_max(kMaxMessageBytes);
  s.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::origin, kCDPOrigin); }));
  websocket::response_type response;
  bool done = false;
  error_code result;
  s.ws.async_handshake(response, hostHeader, target, [&](error_code ec) {
    done = true;
    result = ec;
  });
  {
    // Nobody else knows the connection yet: this thread reads and writes alike.
    std::stop_callback wake(dialCtx.token(), [&s] { s.readerWake.signal(); });
    for (;;) {
      s.drive();
      if (done) break;
      if (dialCtx.done()) {
        s.transport().abort();
        continue;
      }
      s.receive(lock, false, s.readerWake, dialCtx.deadline());
    }
  }
  if (result) {
    if (result == websocket::error::upgrade_declined && response.result_int() == 403) {
      return fail(Error("cdp: handshake refused with 403 for " + std::string(url) +
                            " \u2014 Origin " + quote(kCDPOrigin) +
                            " not in the browser's --remote-allow-origins: " + result.message(),
                        Error(result.message())));
    }
    if (result == net::error::operation_aborted && dialCtx.done()) return dialing(*dialCtx.err());
    return dialing(Error(result.message()));
  }
  s.startRead();
  lock.unlock();
  return std::unique_ptr<WSConn>(new WSConn(std::move(impl)));
}

}  // namespace yx::cdp
