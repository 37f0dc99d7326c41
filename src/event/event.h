// Events and the event bus.
//
// Everything a recording keeps is an Event: a per-emitter sequence number, a monotonic and a wall
// timestamp, the session and tenant it belongs to, a track (the stream, such as "network"), a type
// and a compact JSON payload. An Emitter stamps events; a Bus numbers and fans them out to its
// Subscribers, each of which owns a bounded queue. Ordinary publishing never waits for a consumer:
// an event that does not fit a subscriber's queue is lost for that subscriber only and counted. The
// required publish does the opposite for one terminal event: it waits (bounded by a Context) until
// the named subscriber has queued it, and can detach that subscriber in the same step so that
// nothing can follow the terminal event.
//
// Users: one bus per browser session plus the pool's bus; publishers are tool calls, the CDP
// event-dispatching thread, the recording tracks; the only consumer is the write-ahead log.
//
// THREAD-SAFETY: Emitter, Bus and Subscriber are safe to share between threads (each class says
// which lock guards what). Lock order: Bus::publishMu_, then Bus::mu_, then a Subscriber's mu_; no
// other lock is taken inside. Event and Filter are plain values.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace yx::event {

// Identifier types, all text.
using Track = std::string;
using RunID = std::string;
using SessionID = std::string;
using TenantID = std::string;

// The tenant of a self-hosted server; this server uses it for every bus.
inline constexpr std::string_view TenantLocal = "t_local";
// The session id of the server's own bus, the one the browser context pool publishes on.
inline constexpr std::string_view kPoolSessionID = "s_mcp_pool";

// "event: subscriber ID already registered"; Subscribe wraps it with the quoted id.
extern const Error ErrDuplicateSubscriberID;

// One recorded event. The members are in the order of the JSON form.
struct Event {
  int64_t tsMono = 0;  // ns on the emitter's monotonic clock, never below the previous event's
  int64_t tsWall = 0;  // ns since the Unix epoch
  uint64_t seq = 0;    // 1 for an emitter's first event, then consecutive
  std::string sessionID{};
  std::string runID{};  // empty: the "run_id" key is left out
  std::string tenantID{};
  std::string track{};
  std::string type{};
  std::optional<std::string> payload{};  // compact JSON text; absent: the "payload" key is left out

  bool operator==(const Event&) const = default;
};

// The JSON form of an event: one compact object, keys "ts_mono", "ts_wall", "seq",
// "session_id", "run_id" (when set), "tenant_id", "track", "type", "payload" (when present) in
// that order, text escaped by the wire encoder (HTML-safe, U+2028/U+2029, invalid UTF-8 as
// U+FFFD). The payload is embedded as it is stored (already compact).
std::string Marshal(const Event& ev);
// As Marshal, into `out` (its content is replaced, its storage reused).
void MarshalTo(std::string& out, const Event& ev);

// Decodes the JSON form of an event (one line of the write-ahead log). The whole text must be
// valid JSON; unknown keys are ignored and a null member leaves its field empty; the payload is
// kept as its exact text. Holds parser buffers that are reused from call to call.
//
// THREAD-SAFETY: one decoder belongs to one thread.
class EventDecoder {
 public:
  // Readable bytes that decodePadded needs after the end of its text (their content is free).
  static constexpr size_t kPadding = 64;

  EventDecoder();
  ~EventDecoder();
  EventDecoder(const EventDecoder&) = delete;
  EventDecoder& operator=(const EventDecoder&) = delete;

  Result<Event> decode(std::string_view text);
  // As decode, without a copy: kPadding bytes after text.end() must be readable.
  Result<Event> decodePadded(std::string_view text);
  // As decodePadded, into ev (every member replaced, its text storage reused), for a scan that
  // decodes line after line.
  Status decodePaddedInto(std::string_view text, Event& ev);
  // Only the "seq" member (0 when absent), for lines that are indexed but not delivered; the
  // whole text must still be valid JSON. kPadding bytes after text.end() must be readable.
  Result<uint64_t> decodeSeqPadded(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// JSON text given as a payload: checked, then compacted, with "<", ">", "&", U+2028 and U+2029
// inside strings written as escapes. Text that is not one valid JSON document cannot be encoded.
struct RawJSON {
  std::string text;
};

// What a publisher hands over as a payload: nothing, a value for the wire encoder (objects get
// their keys in ascending byte order), or raw JSON text.
class PayloadValue {
 public:
  PayloadValue() = default;
  PayloadValue(std::nullopt_t) {}                     // NOLINT: reads as "no payload" at call sites
  PayloadValue(Json value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  PayloadValue(RawJSON raw) : v_(std::move(raw)) {}   // NOLINT: implicit by design

  bool present() const { return !std::holds_alternative<std::monostate>(v_); }
  // The compact JSON text; nothing when absent; an error when raw text is not valid JSON. The
  // consuming form reuses raw text's storage.
  Result<std::optional<std::string>> encode() const&;
  Result<std::optional<std::string>> encode() &&;

 private:
  std::variant<std::monostate, Json, RawJSON> v_;
};

// Time source of an emitter: both readings in signed 64-bit nanoseconds.
//
// THREAD-SAFETY: an emitter reads its clock from every publishing thread at once, so
// implementations must allow concurrent calls.
class Clock {
 public:
  virtual ~Clock() = default;
  // Time elapsed since the clock was made, on a monotonic clock.
  virtual int64_t Mono() = 0;
  // Nanoseconds since the Unix epoch.
  virtual int64_t Wall() = 0;
};

// The real clock, started now.
std::shared_ptr<Clock> NewClock();

// Stamps events of one session: numbers, timestamps, ids.
//
// THREAD-SAFETY: Next may run on any number of threads at once; seq_ and lastMono_ are atomics
// (the monotonic clamp is a compare-and-swap loop) and runID_ is an atomic reference.
class Emitter {
 public:
  Emitter(SessionID sid, TenantID tid, std::shared_ptr<Clock> clock);

  // The next event: payload encoded first (a failure uses no number), then the timestamps and
  // the next sequence number.
  Result<Event> Next(std::string_view track, std::string_view type, PayloadValue payload = {});

  // Replaces the run id stamped on later events (empty: none).
  void SetRunID(RunID id);

  // The last sequence number handed out (0 before the first event).
  uint64_t seq() const { return seq_.load(std::memory_order_acquire); }
  const SessionID& sessionID() const { return sessionID_; }
  const TenantID& tenantID() const { return tenantID_; }

 private:
  const SessionID sessionID_;
  std::atomic<bool> hasRunID_{false};  // spares Next the atomic reference while there is none
  std::atomic<std::shared_ptr<const RunID>> runID_;
  const TenantID tenantID_;
  const std::shared_ptr<Clock> clock_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<int64_t> lastMono_{0};
};

// Fails with "event: TenantID is required (INV-E-003); use TenantLocal for self-hosted" or
// "event: SessionID is required" (the tenant is checked first). A null clock means a real clock
// started now.
Result<std::shared_ptr<Emitter>> NewEmitter(SessionID sid, TenantID tid,
                                            std::shared_ptr<Clock> clock = nullptr);

// Which events a subscriber wants. Empty lists match everything; comparisons are exact.
struct Filter {
  std::vector<Track> tracks{};
  std::vector<std::string> types{};
  uint64_t fromSeq = 0;

  bool Match(const Event& ev) const;
};

// Events taken from a subscriber's queue at once. Its slots are handed back to the queue by the
// next take, so that their text storage is reused by later events instead of being freed on the
// consumer's thread and allocated again on the publisher's.
//
// THREAD-SAFETY: none; a batch belongs to the one consumer that takes it.
class EventBatch {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Event& operator[](size_t i) const { return slots_[i]; }
  const Event* begin() const { return slots_.data(); }
  const Event* end() const { return slots_.data() + n_; }
  // Forgets the events; their storage stays for reuse, up to a bound.
  void clear();

 private:
  friend class Subscriber;
  std::vector<Event> slots_;  // the first n_ are the events; the rest is spare storage
  size_t n_ = 0;
};

// One consumer of a bus: a bounded first-in first-out queue of events (its receiving end is
// C()) with loss accounting. The queue's slots are kept and reused; a consumer that takes
// batches hands them back (EventBatch), so that their number after a burst falls back.
//
// THREAD-SAFETY: mu_ guards the queue, the loss counters, closed_ and paused_. The bus offers
// under its own locks, then mu_; the consumer receives under mu_ alone and never takes a bus
// lock. Nothing is put into the queue once closed_ is set (both checked and set under mu_).
class Subscriber {
 public:
  // The receiving end of the queue; used by one consumer at a time.
  class Receiver {
   public:
    enum class Outcome { kEvents, kClosed, kTimeout, kCanceled };

    // The oldest event; waits while the queue is empty. Nothing once the subscriber is closed
    // and every queued event has been taken, or when ctx ends.
    std::optional<Event> Recv(const Context& ctx = {});
    std::optional<Event> TryRecv();
    // Replaces the content of `out` with up to `max` queued events, waiting until `deadline` or
    // the end of ctx for at least one. kClosed only once the queue is closed and empty. A
    // consumer that has a deadline of its own can ask to be woken only once `wakeAt` events are
    // queued (or at the close), which spares the publishers a wake-up per event.
    Outcome RecvBatch(EventBatch& out, size_t max, TimePoint deadline, const Context& ctx = {},
                      size_t wakeAt = 1);
    size_t size() const;

   private:
    friend class Subscriber;
    explicit Receiver(Subscriber& s) : s_(s) {}
    Subscriber& s_;
  };

  // The current run of losses: how many events in a row were lost, the first and last of them.
  struct LossRun {
    uint64_t dropped = 0;
    uint64_t from = 0;
    uint64_t to = 0;
  };

  Subscriber(std::string id, Filter filter, size_t buffer);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  const std::string& ID() const { return id_; }
  const Filter& filter() const { return filter_; }
  size_t capacity() const { return capacity_; }

  Receiver& C() { return receiver_; }
  // Events lost to a full queue since creation.
  uint64_t TotalDropped() const;
  LossRun lossRun() const;
  // Marks the subscriber closed: nothing more is queued; queued events stay readable, then the
  // receiver sees the end. Wakes a required publish waiting for room. Idempotent.
  void Close();
  bool closed() const;

 private:
  friend class Bus;

  // Ordinary delivery; never waits. False when closed or when the event was lost.
  bool offer(const Event& ev);
  // Waits for room until ctx ends; ignores paused_.
  Status offerRequired(const Context& ctx, const Event& ev);
  void pause();

  void pushLocked(const Event& ev);
  Event popLocked();
  void compactLocked();

  const std::string id_;
  const Filter filter_;
  const size_t capacity_;
  Receiver receiver_{*this};

  mutable std::mutex mu_;
  std::condition_variable_any ready_;  // the consumer waits here for an event or the close
  std::condition_variable_any room_;   // a required publish waits here for room or the close
  int receiversWaiting_ = 0;
  size_t wakeAt_ = 1;  // a waiting receiver wants a notification from this many queued events
  int requiredWaiting_ = 0;
  // Queued events are slots_[head_, head_ + count_); slots after them are spare storage.
  std::vector<Event> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t dropped_ = 0;
  uint64_t dropFrom_ = 0;
  uint64_t dropTo_ = 0;
  uint64_t totalDropped_ = 0;
  bool closed_ = false;
  bool paused_ = false;
};

// A subscriber with a queue of `buffer` events (1024 when buffer is below 1).
std::shared_ptr<Subscriber> NewSubscriber(std::string id, Filter filter, int64_t buffer);

// Numbers events and fans them out to the subscribers whose filters match.
//
// THREAD-SAFETY: publishMu_ serialises publishing, so numbering and fan-out are one step and
// every queue receives events in increasing seq order; mu_ guards subs_ (read side for fan-out
// and PauseSubscriber, write side for Subscribe, Unsubscribe and the required publish).
class Bus {
 public:
  explicit Bus(std::shared_ptr<Emitter> emitter);

  // Fails for a null subscriber, an empty id, or an id already registered
  // (ErrDuplicateSubscriberID wrapped with the quoted id).
  Status Subscribe(std::shared_ptr<Subscriber> s);
  // Closes and removes the subscriber; an unknown id is ignored.
  void Unsubscribe(std::string_view id);
  // Marks the subscriber paused and returns the last number handed out: every event up to it was
  // offered before the pause, no ordinary event after it will be queued. There is no resume.
  Result<uint64_t> PauseSubscriber(std::string_view id);

  Result<Event> Publish(std::string_view track, std::string_view type, PayloadValue payload = {});

  // Publishes one terminal event that `subscriberID` must queue (waiting for room until ctx
  // ends; paused or not); the others get it as in Publish. With `unsubscribe`, the subscriber is
  // closed and removed in the same locked step. A failure after numbering leaves that number
  // delivered to nobody.
  Result<Event> publishRequired(const Context& ctx, std::string_view subscriberID,
                                std::string_view track, std::string_view type, PayloadValue payload,
                                bool unsubscribe);
  Status PublishRequiredAndUnsubscribe(const Context& ctx, std::string_view subscriberID,
                                       std::string_view track, std::string_view type,
                                       PayloadValue payload = {});

  Emitter& emitter() { return *emitter_; }

 private:
  const std::shared_ptr<Emitter> emitter_;
  std::mutex publishMu_;
  std::shared_mutex mu_;  // guards subs_
  std::map<std::string, std::shared_ptr<Subscriber>, std::less<>> subs_;
};

std::shared_ptr<Bus> NewBus(std::shared_ptr<Emitter> emitter);

}  // namespace yx::event
