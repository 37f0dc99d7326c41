// The HTTP/1.1 server on Beast: connections, their time limits, the bounds on connections and on
// requests in flight, and the worker threads that run whatever may block.
//
// A connection lives on a strand of the I/O context and goes through: waiting for a request (idle
// limit), reading its header (header limit), reading its body (body limit), handling, writing the
// response (write limit). Handling that cannot block (everything but a tool call or a key-set
// validation) runs on the strand; the rest runs on a worker thread while the strand keeps the
// request's time limit and watches for the client going away.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <thread>

#include "core/log.h"
#include "http/handler.h"
#include "http/http.h"

namespace yx::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// How long a connection that is being closed waits for its client to stop sending, so that the
// last response is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
// Bytes of a pipelined next request kept while one is being handled; beyond that we stop reading.
constexpr size_t kPipelineCap = 64 * 1024;
// Connections being refused (503) at once; beyond that a connection over the bound is just closed.
constexpr size_t kMaxRefusing = 64;

// Runs jobs on threads it owns, at most `max` jobs at once. Threads are started as jobs need them
// and kept (idle) until stop(), so their number never exceeds `max`.
//
// THREAD-SAFETY: mu_ guards jobs_, pending_, idle_, threads_ and stopping_.
class Workers {
 public:
  explicit Workers(size_t max) : max_(max) {}
  ~Workers() { stop(); }

  // False when `max` jobs are queued or running, or after stop().
  bool submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_ || pending_ >= max_) return false;
    jobs_.push_back(std::move(job));
    ++pending_;
    if (idle_ < jobs_.size()) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          jobs_.pop_back();
          --pending_;
          return false;
        }
      }
    }
    cv_.notify_one();
    return true;
  }

  // Refuses new jobs, lets queued and running ones finish, and joins every thread.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      // Ended by a job or by stop().
      cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --pending_;
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t pending_ = 0;
  size_t idle_ = 0;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

const boost::system::error_category& kHTTPErrors =
    bhttp::make_error_code(bhttp::error::end_of_stream).category();

// Accept errors that say nothing about the listener itself.
bool transientAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Server::Impl {
  Impl(rpc::Dispatcher& d, Config c)
      : config(std::move(c)),
        limits(config.limits),
        ioc(std::max(1, limits.ioThreads)),
        acceptor(ioc),
        backoff(ioc),
        handler(d, config),
        workers(limits.maxInFlight) {}

  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  void fail(std::string message) {
    {
      std::lock_guard lock(mu);
      if (!listenErr) listenErr = Error(std::move(message));
    }
    ioc.stop();
  }

  Config config;
  const Limits limits;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;  // between retries of a failed accept
  Duration backoffDelay{};
  Handler handler;
  Workers workers;
  std::atomic<size_t> active{0};    // connections being served
  std::atomic<size_t> refusing{0};  // connections being refused
  std::mutex mu;                    // guards listenErr and stopped
  std::optional<Error> listenErr;
  bool stopped = false;
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, tcp::socket socket, bool refuse)
      : srv_(srv), stream_(std::move(socket)), timer_(stream_.get_executor()), refuse_(refuse) {}

  void start() {
    if (refuse_) {
      respond(textReply(503, "too many connections"), false);
      return;
    }
    waitForRequest();
  }

 private:
  enum class State { kReading, kHandling, kWriting, kClosed };

  void waitForRequest() {
    state_ = State::kReading;
    if (buf_.size() > 0) return readHeader();
    stream_.expires_after(srv_.limits.idleTimeout);
    stream_.async_read_some(buf_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buf_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_.limits.headerLimit));
    // The body's limit is set once the header has passed its checks, so that a refusal by
    // origin or method comes first, as for a request without a body.
    parser_->body_limit(boost::none);
    stream_.expires_after(srv_.limits.headerTimeout);
    bhttp::async_read_header(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return respond(textReply(431, "request header fields too large"), false);
    }
    if (ec && ec != bhttp::error::end_of_stream && ec.category() == kHTTPErrors) {
      return respond(textReply(400, "bad request"), false);
    }
    // The client is gone or too slow (the stream has closed the socket): no one to answer.
    if (ec) return close();

    const RequestHeader& h = parser_->get().base();
    if (auto early = srv_.handler.checkHeader(h)) {
      return respond(std::move(*early), parser_->is_done() && parser_->keep_alive());
    }
    if (auto length = parser_->content_length(); length && *length > kMaxBodyBytes) {
      return respond(textReply(413, "request body too large"), false);
    }
    parser_->body_limit(kMaxBodyBytes);
    auto expect = h.find(bhttp::field::expect);
    if (expect != h.end() && beast::iequals(expect->value(), "100-continue") &&
        !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(srv_.limits.writeTimeout);
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(srv_.limits.bodyTimeout);
    bhttp::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      return respond(textReply(413, "request body too large"), false);
    }
    if (ec == beast::error::timeout) return close();  // the stream has closed the socket
    if (ec) return respond(textReply(400, "could not read request body"), false);

    keepAlive_ = parser_->keep_alive();
    auto req = std::make_shared<Request>(parser_->release());
    parser_.reset();
    auto prepared = srv_.handler.prepare(*req);
    if (auto* reply = std::get_if<Reply>(&prepared)) return respond(std::move(*reply), keepAlive_);
    Work work = std::move(std::get<Work>(prepared));

    state_ = State::kHandling;
    const uint64_t seq = ++seq_;
    if (!work.mayBlock) {
      // Nothing here waits: the dispatcher answers at once, or never.
      std::optional<Reply> reply = finish(*req, std::move(work));
      if (reply) return respond(std::move(*reply), keepAlive_);
      return awaitReply(seq);
    }
    awaitReply(seq);
    auto job = [self = shared_from_this(), req, seq, work = std::move(work)]() mutable {
      std::optional<Reply> reply = self->finish(*req, std::move(work));
      asio::post(self->stream_.get_executor(), [self, seq, reply = std::move(reply)]() mutable {
        self->onHandled(seq, std::move(reply));
      });
    };
    if (!srv_.workers.submit(std::move(job))) {
      onHandled(seq, textReply(503, "server busy"));
    }
  }

  std::optional<Reply> finish(const Request& req, Work work) {
    try {
      return srv_.handler.finish(req, std::move(work));
    } catch (const std::exception& e) {
      logf(std::string("http: handling a request: ") + e.what());
      return textReply(500, "internal error");
    }
  }

  // Starts the request's time limit and the watch on the client.
  void awaitReply(uint64_t seq) {
    timer_.expires_after(srv_.limits.requestTimeout);
    timer_.async_wait([self = shared_from_this(), seq](beast::error_code ec) {
      if (!ec) self->onRequestTimeout(seq);
    });
    watchClient();
  }

  // While a request is handled, reads on, so that a client that goes away is noticed and the
  // start of a pipelined request is kept. Ended by the reply (cancel) or the client.
  void watchClient() {
    size_t room = kPipelineCap > buf_.size() ? kPipelineCap - buf_.size() : 0;
    if (room == 0 || watching_) return;
    watching_ = true;
    stream_.expires_never();
    stream_.async_read_some(
        buf_.prepare(std::min<size_t>(room, 4096)),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->onWatch(ec, n); });
  }

  void onWatch(beast::error_code ec, size_t n) {
    watching_ = false;
    if (state_ == State::kClosed) {
      // linger() waited for this read to end before draining.
      if (ec && ec != asio::error::operation_aborted) return close();
      return drain();
    }
    if (!ec) {
      buf_.commit(n);
      if (state_ == State::kHandling) return watchClient();
    } else if (ec != asio::error::operation_aborted && state_ == State::kHandling) {
      // The client has gone: nothing is written; the dispatched call goes on and its reply is
      // dropped when it comes.
      return close();
    }
    if (state_ == State::kReading) waitForRequest();
  }

  void onRequestTimeout(uint64_t seq) {
    if (seq != seq_ || state_ != State::kHandling) return;
    respond(textReply(504, "request timed out"), keepAlive_);
  }

  void onHandled(uint64_t seq, std::optional<Reply> reply) {
    if (seq != seq_ || state_ != State::kHandling) return;  // timed out or closed: dropped
    // No reply: the message was a notification sent with an id; the time limit answers it.
    if (!reply) return;
    respond(std::move(*reply), keepAlive_);
  }

  void respond(Reply reply, bool keepAlive) {
    timer_.cancel();
    if (watching_) stream_.socket().cancel();
    state_ = State::kWriting;
    res_.emplace(static_cast<bhttp::status>(reply.status), 11);
    if (!reply.contentType.empty()) res_->set(bhttp::field::content_type, reply.contentType);
    for (auto& [name, value] : reply.headers) res_->set(name, value);
    res_->body() = std::move(reply.body);
    res_->keep_alive(keepAlive);
    res_->prepare_payload();
    stream_.expires_after(srv_.limits.writeTimeout);
    bhttp::async_write(stream_, *res_,
                       [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                         self->res_.reset();
                         if (ec) return self->close();
                         if (!keepAlive) return self->linger();
                         self->state_ = State::kReading;
                         // A watch still pending hands over to the next request when it ends.
                         if (!self->watching_) self->waitForRequest();
                       });
  }

  // Stops sending and drains what the client still sends, for a short while, then closes.
  void linger() {
    state_ = State::kClosed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    stream_.expires_after(kLinger);
    if (!watching_) drain();  // otherwise onWatch starts it
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    state_ = State::kClosed;
    timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    if (refuse_) {
      --srv_.refusing;
    } else {
      --srv_.active;
    }
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  asio::steady_timer timer_;  // the time limit of the request being handled
  const bool refuse_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::array<char, 4096> scratch_;
  State state_ = State::kReading;
  uint64_t seq_ = 0;  // the request being handled; replies to earlier ones are dropped
  bool keepAlive_ = true;
  bool watching_ = false;
  bool closed_ = false;
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Server::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    if (!transientAcceptError(ec)) return fail("accept: " + ec.message());
    // Out of descriptors or the like: try again after a pause that grows to 1 s.
    backoffDelay = backoffDelay == Duration{} ? std::chrono::milliseconds(5) : backoffDelay * 2;
    backoffDelay = std::min<Duration>(backoffDelay, std::chrono::seconds(1));
    backoff.expires_after(backoffDelay);
    backoff.async_wait([this](beast::error_code ec) {
      if (!ec) accept();
    });
    return;
  }
  backoffDelay = {};
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (active.load() < limits.maxConnections) {
    ++active;
    std::make_shared<Conn>(*this, std::move(socket), false)->start();
  } else if (refusing.load() < kMaxRefusing) {
    ++refusing;
    std::make_shared<Conn>(*this, std::move(socket), true)->start();
  }
  accept();
}

Server::Server(rpc::Dispatcher& dispatcher, Config config)
    : impl_(std::make_unique<Impl>(dispatcher, std::move(config))) {}

Server::~Server() {
  stop();
  impl_->workers.stop();
}

Status Server::listen() {
  const std::string& addr = impl_->config.addr;
  auto authority = boost::urls::parse_authority(addr);
  if (!authority || !authority->has_port()) {
    return fail("listen tcp " + addr + ": address must be host:port");
  }
  std::string host = authority->host_address();
  std::string port = authority->port();
  try {
    tcp::endpoint endpoint;
    if (host.empty()) {
      // Every interface, IPv6 and IPv4 alike where the system has IPv6.
      beast::error_code ec;
      tcp::acceptor probe(impl_->ioc);
      probe.open(tcp::v6(), ec);
      endpoint = tcp::endpoint(ec ? tcp::v4() : tcp::v6(), static_cast<uint16_t>(std::stoul(port)));
    } else {
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(host, port, tcp::resolver::passive);
      if (results.empty()) return fail("listen tcp " + addr + ": no address");
      endpoint = results.begin()->endpoint();
    }
    auto& a = impl_->acceptor;
    a.open(endpoint.protocol());
    if (endpoint.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false));
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(endpoint);
    a.listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    impl_->acceptor.close();
    return fail("listen tcp " + addr + ": " + e.what());
  }
  return {};
}

uint16_t Server::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status Server::serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return {};
  }
  if (!impl_->acceptor.is_open()) {
    if (auto listened = listen(); !listened) return listened;
  }
  impl_->accept();
  std::vector<std::jthread> threads;
  for (int i = 1; i < impl_->limits.ioThreads; ++i) {
    try {
      threads.emplace_back([this] { impl_->ioc.run(); });
    } catch (const std::system_error& e) {
      impl_->fail(std::string("starting an I/O thread: ") + e.what());
    }
  }
  impl_->ioc.run();  // returns once stop() or a listener failure stops the context
  threads.clear();   // joins
  std::lock_guard lock(impl_->mu);
  if (impl_->listenErr) return fail(*impl_->listenErr);
  return {};
}

void Server::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->ioc.stop();
}

Status runHTTP(rpc::Dispatcher& dispatcher, Config config) {
  std::string addr = config.addr;
  Server server(dispatcher, std::move(config));
  if (auto listened = server.listen(); !listened) return listened;
  logf("streamable HTTP transport listening on " + addr + "/mcp");
  return server.serve();
}

}  // namespace yx::http
