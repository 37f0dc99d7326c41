// The browser context pool.
//
// Hands out isolated browser contexts (each with its own cookies and storage) to agent sessions.
// An acquired session is one browser context holding one page target, attached over CDP in flat
// mode, so every later command of the session travels on the browser's one connection tagged
// with the attached CDP session id. The pool keeps a few contexts created in advance ("warm") so
// that most acquisitions skip the slowest CDP step, bounds how many contexts may exist at once,
// and never loses track of a context it may have created: a context whose disposal failed becomes
// an orphan that is retried in the background and still counts against the limit, and a creation
// whose outcome is unknown is reconciled against the browser's own list of contexts before any
// further context is created.
//
// Threads: any number of callers may acquire and release at once. The pool runs short background
// threads of its own (warm replenishment after each acquisition, up to three disposal retries per
// orphan, reconciliation of an uncertain creation), owns them and joins them. Close ends them at
// once, waits for every acquisition in flight, and disposes of anything only after all of them
// have ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace yx::session {

// What the pool needs of the CDP client. Every call the pool makes is browser-level (empty
// sessionID).
class Caller {
 public:
  virtual ~Caller() = default;
  // Sends `method` with `params` (a JSON object; null sends no params) and waits for the reply,
  // or for ctx to end. On success `result`, when given, receives the raw JSON text of the reply's
  // "result" (empty when the reply had none). A refusal by the browser is an error like any other.
  // The pool relies on ctx: Close ends background work by cancelling the contexts of its calls.
  virtual Status Call(const Context& ctx, std::string_view method, const Json& params,
                      std::string_view sessionID, std::string* result) = 0;
  // Whether the connection to the browser has closed. A browser whose connection is gone has
  // taken its contexts with it, so a failed disposal then counts as done. A caller that cannot
  // tell answers false.
  virtual bool Closed() const = 0;
};

// Where the pool publishes its lifecycle ("session") and metering ("metering") events: the
// server's pool bus. The payload is a JSON object; a failure to publish is ignored by the pool.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual Status Publish(std::string_view track, std::string_view type, const Json& payload) = 0;
};

// The error of an acquisition refused by the limit ("session: node at capacity"); compare with
// err.is(ErrAtCapacity).
extern const Error ErrAtCapacity;

// One acquired session.
struct Session {
  std::string ID;         // "s_" and 24 lower-case hex digits, or from Config::NewSessionID
  std::string TenantID;   // the pool's tenant
  std::string ContextID;  // the browser context, as "Target.createBrowserContext" named it
  std::string TargetID;   // the page target created in that context
  std::string CDPSess;    // the flat-mode CDP session id of that page
  // Taken right after the attach succeeded: wall clock for the records, monotonic for lifetimes.
  std::chrono::system_clock::time_point AcquiredAt;
  TimePoint AcquiredAtMono;
  bool Warm = false;  // the context came from the warm list
  // From entry into the acquisition to right after the attach succeeded.
  std::chrono::nanoseconds AcquireDur{0};
};

struct Config {
  int WarmContexts = 0;  // warm contexts to keep ready (negative: 0)
  int MaxActive = 0;     // limit on the capacity count, 0 (or negative) = unlimited
  std::string TenantID;
  // Optional session-id generator; without it ids come from SessionIDEntropy.
  std::function<Result<std::string>()> NewSessionID;
  // Optional byte source for session ids: returns exactly n bytes or an error. Without it, the
  // operating system's secure random source.
  std::function<Result<std::string>(size_t n)> SessionIDEntropy;
};

// A point-in-time view of the pool's bookkeeping, for diagnostics and tests.
struct PoolStats {
  size_t warm = 0;
  size_t active = 0;
  size_t orphans = 0;
  int allocating = 0;      // acquisitions between their reservation and their commit
  int warming = 0;         // warm contexts reserved by replenishment and not yet produced
  int producers = 0;       // acquisitions in flight and background tasks
  int threads = 0;         // background threads started and not yet joined
  bool uncertain = false;  // a creation with unknown outcome awaits reconciliation
  bool closed = false;
  bool closing = false;    // a Close is running
  int releaseJoiners = 0;  // releases waiting on another caller's attempt for the same session
  // |active| + allocating + |orphans| + (1 while uncertain); warm contexts do not count.
  size_t capacityCount = 0;
  size_t limit = 0;  // the limit on capacityCount (Config::MaxActive); 0: none
};

// THREAD-SAFETY: every method may be called from any thread. Internally `createMu` serialises
// context creation and reconciliation and is held across CDP calls; the ledger's `mu` guards all
// bookkeeping and is never held across a CDP call; the close gate lets one Close run at a time.
// Lock order: close gate, then createMu, then mu. Destroying the pool ends and joins its
// background threads (as Close does) but disposes of nothing.
class Pool {
 public:
  struct Impl;
  explicit Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // AcquireWith(ctx, url, "").
  Result<Session> Acquire(const Context& ctx, std::string_view url);
  // A session whose page starts at `url` ("about:blank" when empty). With a proxy server the
  // session gets a context of its own created with that proxy; it never takes a warm context.
  // Fails with ErrAtCapacity when the limit is reached, "session: pool is closed" after Close.
  Result<Session> AcquireWith(const Context& ctx, std::string_view url,
                              std::string_view proxyServer);
  // Disposes of the session's browser context. Concurrent releases of one session share one
  // attempt; after a failure the session stays active and may be released again.
  Status Release(const Context& ctx, std::string_view sid);
  // Refuses further acquisitions, ends every background task at once and waits for every
  // acquisition in flight (as long as ctx allows), then releases every session and disposes of
  // every warm and orphaned context. Each of these steps ends after 2 s and all of them together
  // after 10 s, so a browser that answers nothing cannot hold Close; what could not be disposed of
  // is reported. Returns every failure joined; a later Close retries whatever was left.
  Status Close(const Context& ctx);

  PoolStats stats() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts nothing: the first acquisition is always cold, and warming begins after it. `bus` may be
// null (nothing is published).
std::shared_ptr<Pool> NewPool(std::shared_ptr<Caller> client, std::shared_ptr<EventPublisher> bus,
                              Config cfg);

}  // namespace yx::session
