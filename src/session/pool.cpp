#include "session/pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/format.h"
#include "core/id.h"
#include "session/ledger.h"
#include "session/target.h"
#include "session/tasks.h"

namespace yx::session {

const Error ErrAtCapacity("session: node at capacity");

namespace {

using namespace std::chrono_literals;

constexpr int kIDAttempts = 16;
constexpr size_t kIDBytes = 12;
constexpr auto kFreshDeadline = 5s;  // disposals and reconciliations off the caller's context
constexpr auto kWarmDeadline = 30s;  // one replenishment run
constexpr int kRetryAttempts = 3;
constexpr auto kRetryBase = 25ms;  // waits of 25, 50, 100 ms before the attempts
// Close's own steps with a browser that answers nothing: each reconciliation and disposal gets
// kCloseStep, all of them together kCloseLimit. What is left undisposed is reported. The limit
// leaves room, within the server's 10 s for the whole shutdown, for closing the connection and
// stopping the browser.
constexpr auto kCloseStep = 2s;
constexpr auto kCloseLimit = 8s;

const Error ErrPoolClosed("session: pool is closed");

std::string hourBucketUTC(std::chrono::system_clock::time_point t) {
  return formatRFC3339Nano(std::chrono::floor<std::chrono::hours>(t), /*utc=*/true);
}

Status joined(std::vector<Error> errs) {
  if (errs.empty()) return {};
  return fail(Error::join(std::move(errs)));
}

}  // namespace

Result<std::string> Ledger::reserveSessionIDLocked(
    const std::function<Result<std::string>(size_t)>& entropy) {
  for (int attempt = 0; attempt < kIDAttempts; ++attempt) {
    auto bytes = entropy(kIDBytes);
    if (!bytes) return fail(Error::wrap("session: generate id entropy", bytes.error()));
    if (bytes->size() != kIDBytes) {
      return fail("session: generate id entropy: short read (" + std::to_string(bytes->size()) +
                  " of " + std::to_string(kIDBytes) + " bytes)");
    }
    std::string id = "s_" + hexEncode(*bytes);
    if (active.contains(id) || reservedID.contains(id)) continue;
    reservedID.insert(id);
    return id;
  }
  return fail("session: could not generate a unique id");
}

// The pool: acquisition, release and Close over the ledger, context creation under `createMu`,
// and the bodies of the background tasks that `tasks` runs.
//
// Deadlines: background work derives every context from the runner's root, which Close cancels
// first. An acquisition is not background work: Close waits for it, and it cleans up after
// itself under fresh deadlines of its own (its caller's context may be the one that ended).
//
// THREAD-SAFETY: the fields down to `idEntropy` are set at construction and never change.
// `gateMu` guards `gateHeld` (the one-slot close gate). `createMu` serialises context creation and
// reconciliation and is held across CDP calls. The ledger guards itself. Lock order: gate,
// createMu, ledger.mu. The runner is declared last, so it is destroyed first: it cancels and joins
// every task while everything the tasks use still exists.
struct Pool::Impl {
  TargetCalls target;
  std::shared_ptr<EventPublisher> bus;
  std::string tenant;
  int maxWarm = 0;
  int maxActive = 0;
  std::function<Result<std::string>()> newID;
  std::function<Result<std::string>(size_t)> idEntropy;

  std::mutex gateMu;
  std::condition_variable_any gateCv;
  bool gateHeld = false;

  std::mutex createMu;

  Ledger ledger;
  TaskRunner tasks;

  explicit Impl(std::shared_ptr<Caller> client) : target(std::move(client)) {}

  // --- creation and reconciliation (createMu) -------------------------------------------------

  // What existed before a creation: the browser's list, or the pool's own knowledge when the
  // reply carries no list.
  Result<IDSet> contextsBeforeCreate(const Context& ctx) {
    auto ids = target.listContexts(ctx);
    if (!ids) return fail(ids.error());
    if (*ids) return std::move(**ids);
    std::lock_guard lock(ledger.mu);
    return ledger.live;
  }

  // A new context. When the browser may have made one although the call failed, the pool
  // reconciles at once under a deadline derived from `base` (not from ctx, which may be the one
  // that ended) and disposes of what it finds.
  Result<std::string> createContext(const Context& ctx, const Context& base,
                                    std::string_view proxyServer) {
    std::lock_guard createLock(createMu);
    bool uncertain;
    {
      std::lock_guard lock(ledger.mu);
      uncertain = ledger.uncertainBefore.has_value();
    }
    if (uncertain) {
      startCreateReconcileRetry();
      return fail("session: previous browser context creation is not reconciled");
    }
    auto before = contextsBeforeCreate(ctx);
    if (!before) {
      return fail(Error::wrap("session: listing contexts before creation", before.error()));
    }
    auto created = target.createBrowserContext(ctx, proxyServer);
    if (created) {
      std::lock_guard lock(ledger.mu);
      ledger.live.insert(*created);
      return created;
    }

    // Nothing more is created until the browser's list has been compared with the snapshot.
    {
      std::lock_guard lock(ledger.mu);
      ledger.uncertainBefore = std::move(*before);
    }
    auto found = reconcileCreateLocked(base.withTimeout(kFreshDeadline));
    if (!found) {
      startCreateReconcileRetry();
      return fail(
          Error::join({created.error(), Error::wrap("session: reconciling failed context creation",
                                                    found.error())}));
    }
    std::vector<Error> errs{created.error()};
    for (const std::string& id : *found) {
      if (auto st = disposeOrphan(base, id); !st) errs.push_back(st.error());
    }
    return fail(Error::join(std::move(errs)));
  }

  // Caller holds createMu. The contexts the uncertain creation made, now filed as orphans.
  Result<std::vector<std::string>> reconcileCreateLocked(const Context& ctx) {
    IDSet before;
    {
      std::lock_guard lock(ledger.mu);
      if (!ledger.uncertainBefore) return std::vector<std::string>();
      before = *ledger.uncertainBefore;
    }
    auto listed = target.browserContexts(ctx);
    if (!listed) return fail(listed.error());
    std::vector<std::string> created;
    for (const std::string& id : *listed) {
      if (!before.contains(id)) created.push_back(id);
    }
    std::lock_guard lock(ledger.mu);
    for (const std::string& id : created) {
      ledger.orphans.insert(id);
      ledger.live.insert(id);
    }
    ledger.uncertainBefore.reset();
    return created;
  }

  // --- background tasks ------------------------------------------------------------------------

  // Runs `body` as a counted task; `undo` gives back the caller's reservation when no thread
  // could be started. The caller has already counted the task in ledger.producers.
  void startTask(std::function<void(const Context&)> body, std::function<void()> undo) {
    if (tasks.Start(std::move(body))) return;
    std::lock_guard lock(ledger.mu);
    undo();
    ledger.producerDoneLocked();
  }

  void startReplenish() {
    int need;
    {
      std::lock_guard lock(ledger.mu);
      if (ledger.closed || ledger.uncertainBefore) return;
      need = maxWarm - static_cast<int>(ledger.warm.size()) - ledger.warming;
      if (need <= 0) return;
      ledger.warming += need;
      ++ledger.producers;
    }
    startTask(
        [this, need](const Context& life) {
          fillWarm(life.withTimeout(kWarmDeadline), life, need);
          ledger.producerDone();
        },
        [this, need] { ledger.warming -= need; });
  }

  // Creates up to `reserved` warm contexts. Its failures are reported nowhere: a failed creation
  // leaves its traces in `orphans` or `uncertainBefore`, and the next acquisition goes cold.
  void fillWarm(const Context& ctx, const Context& life, int reserved) {
    int remaining = reserved;
    while (remaining > 0) {
      auto cid = createContext(ctx, life, "");
      std::unique_lock lock(ledger.mu);
      --ledger.warming;
      --remaining;
      if (!cid) break;
      if (ledger.closed || ledger.warm.size() >= static_cast<size_t>(maxWarm)) {
        bool wasClosed = ledger.closed;
        lock.unlock();
        (void)disposeOrphan(life, *cid);
        if (wasClosed) break;
        continue;
      }
      ledger.warm.push_back(*cid);
    }
    std::lock_guard lock(ledger.mu);
    ledger.warming -= remaining;  // reserved but never produced
  }

  void startOrphanRetry(const std::string& cid) {
    {
      std::lock_guard lock(ledger.mu);
      if (ledger.closed || !ledger.orphans.contains(cid) || ledger.orphanRetrying.contains(cid)) {
        return;
      }
      ledger.orphanRetrying.insert(cid);
      ++ledger.producers;
    }
    startTask(
        [this, cid](const Context& life) {
          retryOrphan(life, cid);
          std::lock_guard lock(ledger.mu);
          ledger.orphanRetrying.erase(cid);
          ledger.producerDoneLocked();
        },
        [this, cid] { ledger.orphanRetrying.erase(cid); });
  }

  void retryOrphan(const Context& life, const std::string& cid) {
    for (int n = 0; n < kRetryAttempts; ++n) {
      // Close ends the wait and the task: Close disposes of the orphan itself.
      if (!life.sleepFor(kRetryBase * (1 << n))) return;
      {
        std::lock_guard lock(ledger.mu);
        if (!ledger.orphans.contains(cid)) return;
      }
      if (disposeTrackedOrphan(life.withTimeout(kFreshDeadline), cid)) {
        startReplenish();
        return;
      }
    }
    // Given up: the context stays an orphan (and holds capacity) until an acquisition at
    // capacity or Close tries again.
  }

  void startCreateReconcileRetry() {
    {
      std::lock_guard lock(ledger.mu);
      if (ledger.closed || !ledger.uncertainBefore || ledger.reconcilingCreate) return;
      ledger.reconcilingCreate = true;
      ++ledger.producers;
    }
    startTask(
        [this](const Context& life) {
          retryReconcile(life);
          std::lock_guard lock(ledger.mu);
          ledger.reconcilingCreate = false;
          ledger.producerDoneLocked();
        },
        [this] { ledger.reconcilingCreate = false; });
  }

  void retryReconcile(const Context& life) {
    for (int n = 0; n < kRetryAttempts; ++n) {
      // Close ends the wait and the task: Close reconciles itself.
      if (!life.sleepFor(kRetryBase * (1 << n))) return;
      Result<std::vector<std::string>> found;
      {
        std::lock_guard createLock(createMu);
        found = reconcileCreateLocked(life.withTimeout(kFreshDeadline));
      }
      if (found) {
        for (const std::string& id : *found) (void)disposeOrphan(life, id);
        return;
      }
    }
  }

  // --- disposal --------------------------------------------------------------------------------

  Status disposeContext(const Context& ctx, const std::string& cid) {
    auto st = target.disposeBrowserContext(ctx, cid);
    if (st) {
      std::lock_guard lock(ledger.mu);
      ledger.live.erase(cid);
    }
    return st;
  }

  // Files cid as an orphan and disposes of it under a deadline derived from `base`; a failure
  // leaves it to a retry task.
  Status disposeOrphan(const Context& base, const std::string& cid) {
    {
      std::lock_guard lock(ledger.mu);
      ledger.orphans.insert(cid);
    }
    auto st = disposeTrackedOrphan(base.withTimeout(kFreshDeadline), cid);
    if (!st) startOrphanRetry(cid);
    return st;
  }

  Status disposeTrackedOrphan(const Context& ctx, const std::string& cid) {
    auto st = disposeContext(ctx, cid);
    if (st) {
      std::lock_guard lock(ledger.mu);
      ledger.orphans.erase(cid);
    }
    return st;
  }

  // --- acquisition -----------------------------------------------------------------------------

  Result<Session> acquire(const Context& ctx, std::string_view url, std::string_view proxyServer) {
    const TimePoint start = SteadyClock::now();
    // Clean-up after a failure is not cut short by Close, which waits for this acquisition.
    const Context cleanup;
    std::string sid;
    {
      std::unique_lock lock(ledger.mu);
      if (ledger.closed) return fail(ErrPoolClosed);
      if (maxActive > 0 && ledger.capacityCountLocked() >= static_cast<size_t>(maxActive)) {
        // Whatever holds the capacity may be stuck only because its retries gave up.
        std::vector<std::string> held(ledger.orphans.begin(), ledger.orphans.end());
        bool uncertain = ledger.uncertainBefore.has_value();
        lock.unlock();
        if (uncertain) startCreateReconcileRetry();
        for (const std::string& cid : held) startOrphanRetry(cid);
        return fail(ErrAtCapacity);
      }
      ++ledger.producers;
      if (!newID) {
        auto id = ledger.reserveSessionIDLocked(idEntropy);
        if (!id) {
          ledger.producerDoneLocked();
          return fail(id.error());
        }
        sid = std::move(*id);
      }
      ++ledger.allocating;
    }

    // Until the commit every way out gives the reservation back; the producer count is given
    // back last, so Close sees the reservation undone before it goes on.
    bool committed = false;
    struct Exit {
      Ledger* l;
      bool* committed;
      std::string* sid;
      ~Exit() {
        std::lock_guard lock(l->mu);
        if (!*committed) {
          --l->allocating;
          l->reservedID.erase(*sid);
        }
        l->producerDoneLocked();
      }
    } exit{&ledger, &committed, &sid};

    if (newID) {
      auto id = newID();
      if (!id) return fail(Error::wrap("session: generating id", id.error()));
      if (id->empty()) return fail("session: generating id: empty identifier");
      sid = std::move(*id);
    }

    std::string cid;
    bool fromWarm = false;
    if (proxyServer.empty()) {
      std::lock_guard lock(ledger.mu);
      if (!ledger.warm.empty()) {
        cid = std::move(ledger.warm.front());
        ledger.warm.pop_front();
        fromWarm = true;
      }
    }
    if (!fromWarm) {
      auto created = createContext(ctx, cleanup, proxyServer);
      if (!created) return fail(Error::wrap("session: creating context", created.error()));
      cid = std::move(*created);
    }

    // Any failure from here on leaves a context that is nobody's: dispose of it.
    auto abandon = [&](Error why) -> Error {
      std::vector<Error> errs{std::move(why)};
      if (auto st = disposeOrphan(cleanup, cid); !st) errs.push_back(st.error());
      startReplenish();
      return Error::join(std::move(errs));
    };

    auto targetID = target.createTarget(ctx, url, cid);
    if (!targetID) return fail(abandon(Error::wrap("session: creating target", targetID.error())));
    auto cdpSess = target.attachToTarget(ctx, *targetID);
    if (!cdpSess) return fail(abandon(Error::wrap("session: attaching", cdpSess.error())));

    Session s;
    s.ID = sid;
    s.TenantID = tenant;
    s.ContextID = cid;
    s.TargetID = std::move(*targetID);
    s.CDPSess = std::move(*cdpSess);
    s.AcquiredAt = std::chrono::system_clock::now();
    s.AcquiredAtMono = SteadyClock::now();
    s.Warm = fromWarm;
    s.AcquireDur = s.AcquiredAtMono - start;

    {
      std::unique_lock lock(ledger.mu);
      committed = true;
      --ledger.allocating;
      ledger.reservedID.erase(sid);
      if (ledger.closed) {
        lock.unlock();
        std::vector<Error> errs{ErrPoolClosed};
        if (auto st = disposeOrphan(cleanup, cid); !st) errs.push_back(st.error());
        return fail(Error::join(std::move(errs)));
      }
      if (ledger.active.contains(sid)) {
        lock.unlock();
        (void)disposeOrphan(cleanup, cid);
        return fail("session: generated id collided before commit");
      }
      ledger.active.emplace(sid, s);
    }

    if (bus) {
      double ms = static_cast<double>(
                      std::chrono::duration_cast<std::chrono::microseconds>(s.AcquireDur).count()) /
                  1000.0;
      (void)bus->Publish("session", "acquired",
                         {{"kind", "acquired"},
                          {"warm", s.Warm},
                          {"acquire_ms", ms},
                          {"session_id", s.ID},
                          {"context_id", s.ContextID}});
    }
    startReplenish();
    return s;
  }

  // --- release ---------------------------------------------------------------------------------

  void publishReleased(const Session& s) {
    if (!bus) return;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    int64_t lifetime = duration_cast<milliseconds>(SteadyClock::now() - s.AcquiredAtMono).count();
    (void)bus->Publish("session", "released",
                       {{"kind", "released"}, {"session_id", s.ID}, {"lifetime_ms", lifetime}});
    int64_t billed = duration_cast<milliseconds>(SteadyClock::now() - s.AcquiredAtMono).count();
    int64_t acquiredAt =
        duration_cast<std::chrono::nanoseconds>(s.AcquiredAt.time_since_epoch()).count();
    (void)bus->Publish("metering", "session_final",
                       {{"kind", "session_final"},
                        {"session_id", s.ID},
                        {"idempotency_key", s.ID + ":final"},
                        {"hour_bucket_utc", hourBucketUTC(s.AcquiredAt)},
                        {"acquired_at", acquiredAt},
                        {"billed_ms", billed},
                        {"warm", s.Warm}});
  }

  Status releaseSession(const Context& ctx, std::string_view sid, bool retryAfterJoin,
                        bool absentOK) {
    for (;;) {
      std::unique_lock lock(ledger.mu);
      if (auto it = ledger.releasing.find(sid); it != ledger.releasing.end()) {
        std::shared_ptr<Ledger::ReleaseAttempt> attempt = it->second;
        ++ledger.releaseJoiners;
        lock.unlock();
        bool ended = attempt->done.wait(ctx);  // ended by the attempt, or by ctx
        lock.lock();
        --ledger.releaseJoiners;
        if (!ended) return fail(ctx.err().value_or(ErrCanceled));
        if (retryAfterJoin && attempt->err) {
          retryAfterJoin = false;  // one fresh attempt of one's own
          continue;
        }
        if (attempt->err) return fail(*attempt->err);
        return {};
      }
      auto it = ledger.active.find(sid);
      if (it == ledger.active.end()) {
        if (absentOK) return {};
        return fail("session: " + std::string(sid) + " is not active");
      }
      Session s = it->second;
      auto attempt = std::make_shared<Ledger::ReleaseAttempt>();
      ledger.releasing.emplace(s.ID, attempt);
      lock.unlock();

      Status st = disposeContext(ctx, s.ContextID);
      if (st) publishReleased(s);

      lock.lock();
      if (!st) attempt->err = st.error();
      if (st)
        ledger.active.erase(s.ID);  // after a failure the session stays active for a later try
      ledger.releasing.erase(s.ID);
      lock.unlock();
      attempt->done.fire();
      return st;
    }
  }

  // --- close -----------------------------------------------------------------------------------

  Status close(const Context& ctx) {
    if (auto why = ctx.err()) {
      return fail(Error::wrap("session: waiting for concurrent close", *why));
    }
    {
      std::unique_lock gate(gateMu);
      // Ended by the running Close giving the gate back, or by ctx.
      if (!gateCv.wait(gate, ctx.token(), [&] { return !gateHeld; })) {
        return fail(
            Error::wrap("session: waiting for concurrent close", ctx.err().value_or(ErrCanceled)));
      }
      gateHeld = true;
    }
    struct GateRelease {
      Impl* p;
      ~GateRelease() {
        {
          std::lock_guard gate(p->gateMu);
          p->gateHeld = false;
        }
        p->gateCv.notify_one();
      }
    } gateRelease{this};

    {
      std::lock_guard lock(ledger.mu);
      ledger.closed = true;
    }
    tasks.Cancel();  // every background call and wait ends now

    {
      std::unique_lock lock(ledger.mu);
      // Ended by the last acquisition or task, or by ctx.
      if (!ledger.producersCv.wait(lock, ctx.token(), [&] { return ledger.producers == 0; })) {
        return fail(
            Error::wrap("session: waiting for context producers", ctx.err().value_or(ErrCanceled)));
      }
    }
    // No task can start any more; those that ran have returned.
    tasks.Join();

    const Context steps = ctx.withTimeout(kCloseLimit);
    auto step = [&] { return steps.withTimeout(kCloseStep); };
    std::vector<Error> errs;
    {
      std::lock_guard createLock(createMu);
      // Contexts found here are filed as orphans and disposed of below.
      if (auto found = reconcileCreateLocked(step()); !found) {
        errs.push_back(
            Error::wrap("session: reconciling context creation during close", found.error()));
      }
    }

    std::vector<std::string> warmIDs, activeIDs, orphanIDs;
    {
      std::lock_guard lock(ledger.mu);
      warmIDs.assign(ledger.warm.begin(), ledger.warm.end());
      for (const auto& [sid, s] : ledger.active) activeIDs.push_back(sid);
      orphanIDs.assign(ledger.orphans.begin(), ledger.orphans.end());
    }

    for (const std::string& sid : activeIDs) {
      if (auto st = releaseSession(step(), sid, /*retryAfterJoin=*/true, /*absentOK=*/true); !st) {
        errs.push_back(st.error());
      }
    }
    for (const std::string& cid : warmIDs) {
      if (auto st = disposeContext(step(), cid); !st) {
        errs.push_back(st.error());
        continue;
      }
      std::lock_guard lock(ledger.mu);
      auto& warm = ledger.warm;
      if (auto it = std::find(warm.begin(), warm.end(), cid); it != warm.end()) warm.erase(it);
    }
    for (const std::string& cid : orphanIDs) {
      if (auto st = disposeTrackedOrphan(step(), cid); !st) errs.push_back(st.error());
    }
    return joined(std::move(errs));
  }

  PoolStats stats() {
    PoolStats s;
    {
      std::lock_guard lock(ledger.mu);
      s.warm = ledger.warm.size();
      s.active = ledger.active.size();
      s.orphans = ledger.orphans.size();
      s.allocating = ledger.allocating;
      s.warming = ledger.warming;
      s.producers = ledger.producers;
      s.uncertain = ledger.uncertainBefore.has_value();
      s.closed = ledger.closed;
      s.releaseJoiners = ledger.releaseJoiners;
      s.capacityCount = ledger.capacityCountLocked();
    }
    s.limit = static_cast<size_t>(maxActive);
    s.threads = tasks.Threads();
    std::lock_guard gate(gateMu);
    s.closing = gateHeld;
    return s;
  }
};

Result<Session> Pool::Acquire(const Context& ctx, std::string_view url) {
  return impl_->acquire(ctx, url, "");
}

Result<Session> Pool::AcquireWith(const Context& ctx, std::string_view url,
                                  std::string_view proxyServer) {
  return impl_->acquire(ctx, url, proxyServer);
}

Status Pool::Release(const Context& ctx, std::string_view sid) {
  return impl_->releaseSession(ctx, sid, /*retryAfterJoin=*/false, /*absentOK=*/false);
}

Status Pool::Close(const Context& ctx) { return impl_->close(ctx); }

PoolStats Pool::stats() const { return impl_->stats(); }

std::shared_ptr<Pool> NewPool(std::shared_ptr<Caller> client, std::shared_ptr<EventPublisher> bus,
                              Config cfg) {
  auto impl = std::make_shared<Pool::Impl>(std::move(client));
  impl->bus = std::move(bus);
  impl->tenant = std::move(cfg.TenantID);
  impl->maxWarm = std::max(cfg.WarmContexts, 0);
  impl->maxActive = std::max(cfg.MaxActive, 0);
  impl->newID = std::move(cfg.NewSessionID);
  impl->idEntropy = cfg.SessionIDEntropy ? std::move(cfg.SessionIDEntropy)
                                         : std::function<Result<std::string>(size_t)>(
                                               [](size_t n) { return secureRandomBytes(n); });
  return std::make_shared<Pool>(std::move(impl));
}

}  // namespace yx::session
