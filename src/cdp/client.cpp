#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>

#include "cdp/cdp.h"
#include "core/format.h"
#include "core/log.h"

namespace yx::cdp {

// Where the responses of one Call, or of all the commands of one batch, are awaited. The reading
// thread wakes the waiting thread only once `wakeAt` responses have arrived, so that a batch is
// not woken for every one of its answers.
struct Client::Waiter {
  std::mutex mu;  // guards the members below and the response slots of its entries
  std::condition_variable cv;
  size_t arrived = 0;   // responses put into the slots of this waiter's entries
  size_t wakeAt = 1;    // the waiting thread wants waking once `arrived` has reached this
  bool closed = false;  // set by shutdown, under the client's mu_ as well
};

// One command awaiting its response.
struct Client::Pending {
  Pending(std::string_view m, std::shared_ptr<Waiter> w, size_t i)
      : method(m), waiter(std::move(w)), index(i) {}
  const std::string method;
  const std::shared_ptr<Waiter> waiter;
  const size_t index;               // the command's place in its batch; 0 for a Call
  std::optional<Message> response;  // the one slot; a second response for the id is dropped
};

// The bounded queue of events between the reading thread (the only producer) and the
// dispatching thread (the only consumer), bounded both in events and in the bytes of their text:
// a page logging huge strings in a loop must not fill the memory. The reader wakes a waiting
// dispatcher once per burst (see readLoop), so that a flood of events does not cost a thread
// wake-up each.
//
// THREAD-SAFETY: `mu_` guards everything.
class Client::EventQueue {
 public:
  struct Event {
    std::string method;
    SessionID sessionID;
    std::string params;
  };

  EventQueue(size_t capacity, size_t byteCapacity)
      : capacity_(capacity), byteCapacity_(byteCapacity) {}

  // False, and nothing queued, when the event does not fit.
  bool tryPush(Event& e) {
    size_t size = bytesOf(e);
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_ || size > byteCapacity_ - bytes_) return false;
    bytes_ += size;
    items_.push_back(std::move(e));
    return true;
  }

  // Wakes the dispatcher if it waits.
  void wake() {
    bool waiting;
    {
      std::lock_guard lock(mu_);
      waiting = waiting_;
      waiting_ = false;
    }
    if (waiting) cv_.notify_one();
  }

  // The oldest event; nothing once closed (events still queued are dropped then). Ended by the
  // reader's wake-up or by close.
  std::optional<Event> pop() {
    std::unique_lock lock(mu_);
    while (items_.empty() && !closed_) {
      waiting_ = true;
      cv_.wait(lock);
    }
    waiting_ = false;
    if (closed_) return std::nullopt;
    Event e = std::move(items_.front());
    items_.pop_front();
    bytes_ -= bytesOf(e);
    return e;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  static size_t bytesOf(const Event& e) {
    return e.method.size() + e.sessionID.size() + e.params.size();
  }

  const size_t capacity_;
  const size_t byteCapacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> items_;
  size_t bytes_ = 0;  // bytesOf of every queued event, at most byteCapacity_
  bool closed_ = false;
  bool waiting_ = false;  // the dispatcher waits and needs a wake-up
};

namespace {

std::string refusal(size_t inFlight, int64_t limit) {
  return "cdp: " + std::to_string(inFlight) + " commands already in flight (limit " +
         std::to_string(limit) + "); refusing to queue more";
}

Error closedWhileAwaiting(std::string_view method) {
  return Error("cdp: connection closed while awaiting " + std::string(method));
}

Error timedOutAfter(std::string_view method, Duration timeout) {
  return Error("cdp: " + std::string(method) + " timed out after " + formatDuration(timeout));
}

// Wakes the thread waiting on w when a context ends.
template <class W>
std::function<void()> wakeOnCancel(std::shared_ptr<W> w) {
  return [w = std::move(w)] {
    { std::lock_guard lock(w->mu); }
    w->cv.notify_all();
  };
}

Options withDefaults(Options o) {
  if (o.pendingLimit < 1) o.pendingLimit = kDefaultPendingLimit;
  if (o.eventBuffer < 1) o.eventBuffer = kDefaultEventBuffer;
  if (o.commandTimeout <= Duration::zero()) o.commandTimeout = kDefaultCommandTimeout;
  if (o.eventBufferBytes < 1) o.eventBufferBytes = kDefaultEventBufferBytes;
  return o;
}

}  // namespace

std::unique_ptr<Client> New(std::unique_ptr<Conn> conn, Options opts) {
  return std::unique_ptr<Client>(new Client(std::move(conn), opts));
}

Client::Client(std::unique_ptr<Conn> conn, Options opts)
    : conn_(std::move(conn)),
      opts_(withDefaults(opts)),
      events_(std::make_unique<EventQueue>(static_cast<size_t>(opts_.eventBuffer),
                                           static_cast<size_t>(opts_.eventBufferBytes))) {
  reader_ = std::thread([this] { readLoop(); });
  dispatcher_ = std::thread([this] { dispatchLoop(); });
  readerID_ = reader_.get_id();
  dispatcherID_ = dispatcher_.get_id();
}

Client::~Client() {
  (void)Close();
  // Still joinable only when Close ran on that thread (inside the event handler); it has returned
  // by now.
  for (std::thread* t : {&reader_, &dispatcher_}) {
    if (t->joinable()) t->join();
  }
}

Status Client::Call(const Context& ctx, std::string_view method, const Json& params,
                    std::string_view sessionID, std::string* result) {
  const TimePoint timeoutAt = SteadyClock::now() + opts_.commandTimeout;
  Message cmd;
  if (!params.is_null()) cmd.params = toJSON(params);  // the wire encoder cannot fail
  cmd.id = nextID_.fetch_add(1) + 1;
  auto waiter = std::make_shared<Waiter>();
  auto entry = std::make_shared<Pending>(method, waiter, 0);
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail("cdp: client is closed");
    if (static_cast<int64_t>(pending_.size()) >= opts_.pendingLimit) {
      return fail(refusal(pending_.size(), opts_.pendingLimit));
    }
    pending_.emplace(cmd.id, entry);
  }
  // The entry never outlives this call, whichever way it ends.
  struct Unregister {
    Client* c;
    int64_t id;
    ~Unregister() {
      std::lock_guard lock(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, cmd.id};

  cmd.method = method;
  cmd.sessionID = sessionID;
  auto timedOut = [&] { return fail(timedOutAfter(cmd.method, opts_.commandTimeout)); };
  // A caller that has given up sends nothing, not even the next step of what it was doing.
  if (auto why = ctx.err()) return fail(*why);
  if (auto sent = conn_->Write(ctx, cmd, timeoutAt); !sent) {
    if (!ctx.done() && sent.error().is(ErrDeadlineExceeded) && SteadyClock::now() >= timeoutAt) {
      return timedOut();
    }
    return fail(Error("cdp: writing " + cmd.method + ": " + sent.error().message(), sent.error()));
  }

  // Ended by the response, the client closing (shutdown marks the entry), the caller's context
  // or the command timeout.
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  if (ctx.token().stop_possible()) onCancel.emplace(ctx.token(), wakeOnCancel(waiter));
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait_until(lock, timeoutAt, [&] {
    return entry->response.has_value() || waiter->closed || ctx.token().stop_requested();
  });
  if (entry->response) {
    Message& r = *entry->response;
    if (r.error) return fail(r.error->toError());
    if (result && !r.result.empty()) *result = std::move(r.result);
    return {};
  }
  if (waiter->closed) return fail(closedWhileAwaiting(cmd.method));
  if (auto why = ctx.err()) return fail(*why);
  return timedOut();
}

std::vector<Result<std::string>> Client::CallBatch(const Context& ctx,
                                                   std::span<const Command> commands,
                                                   std::string_view sessionID) {
  const size_t n = commands.size();
  std::vector<Result<std::string>> out(n);
  if (n == 0) return out;
  const TimePoint timeoutAt = SteadyClock::now() + opts_.commandTimeout;
  const size_t window = std::min(kBatchWindow, static_cast<size_t>(opts_.pendingLimit));
  auto waiter = std::make_shared<Waiter>();

  // The commands sent and not yet answered, in the order sent. Each leaves `pending_` when its
  // answer is collected, or on the way out, whichever way the batch ends.
  struct Flight {
    int64_t id;
    std::shared_ptr<Pending> entry;
  };
  std::vector<Flight> flights;
  flights.reserve(window);
  struct Unregister {
    Client* c;
    std::vector<Flight>& flights;
    ~Unregister() {
      std::lock_guard lock(c->mu_);
      for (const auto& f : flights) c->pending_.erase(f.id);
    }
  } unregister{this, flights};

  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  if (ctx.token().stop_possible()) onCancel.emplace(ctx.token(), wakeOnCancel(waiter));

  size_t next = 0;       // the first command not yet sent
  size_t collected = 0;  // answers taken out of their slots
  // Moves the answers that have arrived into `out` and forgets their commands.
  auto collect = [&] {
    std::vector<int64_t> answered;
    {
      std::lock_guard lock(waiter->mu);
      auto keep = flights.begin();
      for (auto& f : flights) {
        if (!f.entry->response) {
          *keep++ = std::move(f);
          continue;
        }
        Message& r = *f.entry->response;
        Result<std::string>& slot = out[f.entry->index];
        if (r.error) {
          slot = fail(r.error->toError());
        } else {
          slot = std::move(r.result);
        }
        answered.push_back(f.id);
        ++collected;
      }
      flights.erase(keep, flights.end());
    }
    if (answered.empty()) return;
    std::lock_guard lock(mu_);
    for (int64_t id : answered) pending_.erase(id);
  };
  // Why the batch stopped early; every command not answered by then gets it (the timeout's text
  // names each command's own method).
  std::optional<Error> stopped;
  bool timedOut = false;
  bool closed = false;
  for (;;) {
    // Sends until the window is full. Ended early by ctx, the timeout, or a pending table that
    // the batch's own commands in flight can make room in.
    bool full = false;
    while (next < n && flights.size() < window) {
      if (auto why = ctx.err()) {
        stopped = *why;
        break;
      }
      if (SteadyClock::now() >= timeoutAt) {
        timedOut = true;
        break;
      }
      const Command& c = commands[next];
      Message cmd;
      if (!c.params.is_null()) cmd.params = toJSON(c.params);
      cmd.id = nextID_.fetch_add(1) + 1;
      auto entry = std::make_shared<Pending>(c.method, waiter, next);
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          closed = true;
        } else if (static_cast<int64_t>(pending_.size()) >= opts_.pendingLimit) {
          if (flights.empty()) {
            out[next++] = fail(refusal(pending_.size(), opts_.pendingLimit));
            continue;
          }
          full = true;
        } else {
          pending_.emplace(cmd.id, entry);
        }
      }
      if (closed || full) break;
      cmd.method = c.method;
      cmd.sessionID = sessionID;
      if (auto sent = conn_->Write(ctx, cmd, timeoutAt); !sent) {
        {
          std::lock_guard lock(mu_);
          pending_.erase(cmd.id);
        }
        if (auto why = ctx.err()) {
          stopped = *why;
          break;
        }
        if (sent.error().is(ErrDeadlineExceeded) && SteadyClock::now() >= timeoutAt) {
          timedOut = true;
          break;
        }
        out[next++] =
            fail(Error("cdp: writing " + c.method + ": " + sent.error().message(), sent.error()));
        continue;
      }
      flights.push_back(Flight{cmd.id, std::move(entry)});
      ++next;
    }
    if (stopped || timedOut || closed || flights.empty()) break;

    // Waits for enough answers to refill half the window (all of them once everything is sent,
    // one when the pending table was full), the client closing, ctx ending, or the timeout.
    size_t want = flights.size();
    if (full) {
      want = 1;
    } else if (next < n) {
      want = flights.size() > window / 2 ? flights.size() - window / 2 : 1;
    }
    {
      std::unique_lock lock(waiter->mu);
      waiter->wakeAt = collected + want;
      waiter->cv.wait_until(lock, timeoutAt, [&] {
        return waiter->arrived >= waiter->wakeAt || waiter->closed || ctx.token().stop_requested();
      });
      closed = waiter->closed;
    }
    collect();
    if (closed) break;
    if (auto why = ctx.err()) {
      stopped = *why;
      break;
    }
    if (!flights.empty() && SteadyClock::now() >= timeoutAt) {
      timedOut = true;
      break;
    }
  }

  // Whatever is still awaited or unsent ends with the batch's reason; answers that came in
  // meanwhile are kept.
  collect();
  auto reason = [&](size_t i, bool wasSent) -> Error {
    if (closed) {
      return wasSent ? closedWhileAwaiting(commands[i].method) : Error("cdp: client is closed");
    }
    if (stopped) return *stopped;
    return timedOutAfter(commands[i].method, opts_.commandTimeout);
  };
  for (const auto& f : flights) out[f.entry->index] = fail(reason(f.entry->index, true));
  for (size_t i = next; i < n; ++i) out[i] = fail(reason(i, false));
  return out;
}

void Client::readLoop() {
  // Events queued since the dispatcher was last woken. It is woken when the connection has nothing
  // more received (the burst is over) or every kWakeBatch events, not for each one.
  constexpr size_t kWakeBatch = 32;
  size_t unsignalled = 0;
  auto wakeDispatcher = [&](bool burstOver) {
    if (unsignalled > 0 && (burstOver || unsignalled >= kWakeBatch)) {
      events_->wake();
      unsignalled = 0;
    }
  };
  Error lost("cdp: connection ended");
  for (;;) {
    auto m = conn_->Read(Context());
    if (!m) {
      lost = m.error();
      break;
    }
    if (m->isEvent()) {
      EventQueue::Event ev{std::move(m->method), std::move(m->sessionID), std::move(m->params)};
      if (events_->tryPush(ev)) {
        ++unsignalled;
      } else {
        // Dropped: the reading thread never waits for the handler.
        dropped_.fetch_add(1);
        std::unique_lock lock(dropMu_);
        auto it = droppedBySession_.find(ev.sessionID);
        if (it == droppedBySession_.end()) {
          droppedBySession_.emplace(std::move(ev.sessionID), 1);
        } else {
          ++it->second;
        }
      }
      wakeDispatcher(!conn_->Buffered());
      continue;
    }
    std::shared_ptr<Pending> entry;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(m->id);
      if (it != pending_.end()) entry = it->second;
    }
    wakeDispatcher(!conn_->Buffered());
    if (!entry) continue;  // late, unknown, or id 0 without a method: dropped
    Waiter& w = *entry->waiter;
    bool wake = false;
    {
      std::lock_guard lock(w.mu);
      if (!entry->response) {
        entry->response = std::move(*m);
        wake = ++w.arrived >= w.wakeAt;
      }
    }
    if (wake) w.cv.notify_one();
  }
  wakeDispatcher(true);
  if (!shutdown()) return;  // Close came first: not a loss
  std::function<void(const Error&)> onLost;
  {
    std::lock_guard lock(mu_);
    onLost = std::move(onLost_);
  }
  if (onLost) onLost(lost);
}

void Client::dispatchLoop() {
  for (;;) {
    auto ev = events_->pop();  // nothing once the client has closed
    if (!ev) return;
    auto handler = handler_.load();
    if (!handler || !*handler) continue;
    try {
      (*handler)(ev->method, ev->sessionID, ev->params);
    } catch (const std::exception& e) {
      logf("cdp: event handler failed on " + ev->method + ": " + e.what());
    }
  }
}

bool Client::shutdown() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  events_->close();
  for (auto& [id, entry] : pending_) {
    Waiter& w = *entry->waiter;
    {
      std::lock_guard waiterLock(w.mu);
      if (w.closed) continue;  // another command of the same batch
      w.closed = true;
    }
    w.cv.notify_all();
  }
  return true;
}

void Client::OnConnectionLost(std::function<void(const Error& reason)> handler) {
  std::lock_guard lock(mu_);
  onLost_ = std::move(handler);
}

void Client::OnEvent(EventHandler handler) {
  handler_.store(handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr);
}

Status Client::Close() {
  // The client's own threads never wait here: the Close under way may be joining them.
  const auto self = std::this_thread::get_id();
  const bool ownThread = self == readerID_ || self == dispatcherID_;
  {
    std::unique_lock lock(closeMu_);
    if (closeStarted_) {
      // Ended by the first Close having joined the threads.
      if (!ownThread) closeDoneCv_.wait(lock, [&] { return closeDone_; });
      return {};
    }
    closeStarted_ = true;
  }
  shutdown();
  Status err = conn_->Close();
  // Only the first Close joins, so each thread has one joiner (the destructor takes what is left).
  if (self != readerID_) reader_.join();
  if (self != dispatcherID_) dispatcher_.join();
  {
    std::lock_guard lock(closeMu_);
    closeDone_ = true;
  }
  closeDoneCv_.notify_all();
  return err;
}

bool Client::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

uint64_t Client::DroppedEventsForSession(std::string_view sessionID) const {
  std::shared_lock lock(dropMu_);
  auto it = droppedBySession_.find(sessionID);
  return it == droppedBySession_.end() ? 0 : it->second;
}

DropTracker::DropTracker(const DropCounter* counter, std::span<const SessionID> sessions)
    : counter_(counter) {
  if (counter_) baseline_.emplace(SessionID(), counter_->DroppedEventsForSession(""));
  for (const auto& s : sessions) Track(s);
}

void DropTracker::Track(std::string_view sessionID) {
  if (!counter_ || sessionID.empty()) return;
  std::lock_guard lock(mu_);
  if (baseline_.find(sessionID) != baseline_.end()) return;
  baseline_.emplace(SessionID(sessionID), counter_->DroppedEventsForSession(sessionID));
}

void DropTracker::TrackNew(std::string_view sessionID) {
  if (!counter_ || sessionID.empty()) return;
  std::lock_guard lock(mu_);
  if (baseline_.find(sessionID) != baseline_.end()) return;
  baseline_.emplace(SessionID(sessionID), 0);
}

uint64_t DropTracker::DroppedEvents() const {
  if (!counter_) return 0;
  std::lock_guard lock(mu_);
  uint64_t total = 0;
  for (const auto& [session, base] : baseline_) {
    uint64_t now = counter_->DroppedEventsForSession(session);
    if (now >= base) total += now - base;
  }
  return total;
}

std::unique_ptr<DropTracker> NewDropTracker(const DropCounter* counter,
                                            std::span<const SessionID> sessions) {
  return std::make_unique<DropTracker>(counter, sessions);
}

}  // namespace yx::cdp
