#include "session/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/format.h"
#include "core/id.h"
#include "core/sync.h"

namespace yx::session {

const Error ErrAtCapacity("session: node at capacity");

namespace {

using namespace std::chrono_literals;
using IDSet = std::set<std::string, std::less<>>;

constexpr int kIDAttempts = 16;
constexpr size_t kIDBytes = 12;
constexpr auto kFreshDeadline = 5s;  // disposals and reconciliations off the caller's context
constexpr auto kWarmDeadline = 30s;  // one replenishment run
constexpr int kRetryAttempts = 3;
constexpr auto kRetryBase = 25ms;    // waits of 25, 50, 100 ms before the attempts
constexpr size_t kResultDepth = 32;  // the results read here are flat objects

const Error ErrPoolClosed("session: pool is closed");

// The "result" object of a CDP reply; a reply without one reads as an empty object.
Result<Json> resultObject(std::string_view method, const std::string& raw) {
  if (raw.empty()) return Json::object();
  auto doc = parseJSON(raw, kResultDepth);
  if (!doc) return fail(Error::wrap("malformed " + std::string(method) + " result", doc.error()));
  if (!doc->is_object()) return fail("malformed " + std::string(method) + " result: not an object");
  return doc;
}

// A text member of a CDP result; absent (or null) gives an empty text.
Result<std::string> resultString(std::string_view method, const std::string& raw,
                                 const std::string& key) {
  auto obj = resultObject(method, raw);
  if (!obj) return fail(obj.error());
  auto it = obj->find(key);
  if (it == obj->end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return fail("malformed " + std::string(method) + " result: " + key + " is not a string");
  }
  return it->get<std::string>();
}

// A text member that must be present and not empty.
Result<std::string> requiredString(std::string_view method, const std::string& raw,
                                   const std::string& key) {
  auto v = resultString(method, raw, key);
  if (v && v->empty()) return fail("malformed " + std::string(method) + " result: missing " + key);
  return v;
}

// The ids of a "Target.getBrowserContexts" result; nothing when the list is missing.
Result<std::optional<IDSet>> contextList(const std::string& raw) {
  constexpr std::string_view kMethod = "Target.getBrowserContexts";
  auto obj = resultObject(kMethod, raw);
  if (!obj) return fail(obj.error());
  auto it = obj->find("browserContextIds");
  if (it == obj->end() || it->is_null()) return std::optional<IDSet>();
  if (!it->is_array()) {
    return fail("malformed " + std::string(kMethod) + " result: browserContextIds is not a list");
  }
  IDSet ids;
  for (const Json& v : *it) {
    if (!v.is_string()) {
      return fail("malformed " + std::string(kMethod) +
                  " result: a browser context id is not text");
    }
    if (!v.get_ref<const std::string&>().empty()) ids.insert(v.get<std::string>());
  }
  return std::optional<IDSet>(std::move(ids));
}

std::string hourBucketUTC(std::chrono::system_clock::time_point t) {
  return formatRFC3339Nano(std::chrono::floor<std::chrono::hours>(t), /*utc=*/true);
}

Status joined(std::vector<Error> errs) {
  if (errs.empty()) return {};
  return fail(Error::join(std::move(errs)));
}

}  // namespace

// The pool's state. Background threads hold a reference to it, so it outlives the Pool handle
// until the last of them has ended.
//
// THREAD-SAFETY: `mu` guards every field from `warm` to `releaseJoiners`; `createMu` serialises
// context creation and reconciliation and is held across CDP calls; `gateMu` guards `gateHeld`
// (the one-slot close gate). Lock order: gate, createMu, mu. `closedCh` synchronises itself; the
// fields above `gateMu` are set at construction and never change.
struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
  std::shared_ptr<Caller> client;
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

  mutable std::mutex mu;
  std::condition_variable_any producersCv;  // notified when producers drops to zero
  std::deque<std::string> warm;             // oldest first
  std::map<std::string, Session, std::less<>> active;
  struct ReleaseAttempt {
    Signal done;
    std::optional<Error> err;  // set under mu before done fires
  };
  std::map<std::string, std::shared_ptr<ReleaseAttempt>, std::less<>> releasing;
  IDSet orphans;
  IDSet orphanRetrying;
  std::optional<IDSet> uncertainBefore;
  bool reconcilingCreate = false;
  int producers = 0;
  int allocating = 0;
  int warming = 0;
  bool closed = false;
  IDSet reservedID;
  // Every context the pool created (or found through reconciliation) and has not yet seen
  // disposed of, including contexts in the hands of an acquisition or a replenishment between
  // creation and being filed as warm, active or orphan.
  IDSet live;
  int releaseJoiners = 0;

  Signal closedCh;

  // --- helpers around mu ---------------------------------------------------------------------

  size_t capacityCountLocked() const {
    return active.size() + static_cast<size_t>(allocating) + orphans.size() +
           (uncertainBefore ? 1 : 0);
  }

  void producerDoneLocked() {
    if (--producers == 0) producersCv.notify_all();
  }
  void producerDone() {
    std::lock_guard lock(mu);
    producerDoneLocked();
  }

  bool clientClosed() const {
    auto* c = dynamic_cast<const ClosedCaller*>(client.get());
    return c != nullptr && c->Closed();
  }

  // Runs fn on a thread of its own that keeps the pool alive. False when no thread could be
  // started; the caller then undoes its bookkeeping.
  bool spawn(std::function<void(const std::shared_ptr<Impl>&)> fn) {
    try {
      std::thread([self = shared_from_this(), fn = std::move(fn)] { fn(self); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  Status call(const Context& ctx, std::string_view method, const Json& params,
              std::string* result) {
    return client->Call(ctx, method, params, "", result);
  }

  // A call whose result must carry a non-empty text member `key`. A reply without it is an error
  // here: a page without a target id or session id is of no use to anyone.
  Result<std::string> callFor(const Context& ctx, std::string_view method, const Json& params,
                              const std::string& key) {
    std::string raw;
    if (auto st = call(ctx, method, params, &raw); !st) return fail(st.error());
    return requiredString(method, raw, key);
  }

  // --- session ids ---------------------------------------------------------------------------

  Result<std::string> reserveSessionIDLocked() {
    for (int attempt = 0; attempt < kIDAttempts; ++attempt) {
      auto bytes = idEntropy(kIDBytes);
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

  // --- listing -------------------------------------------------------------------------------

  // "Target.getBrowserContexts": the listed ids, or nothing when the reply carries no list.
  Result<std::optional<IDSet>> listContexts(const Context& ctx) {
    std::string raw;
    if (auto st = call(ctx, "Target.getBrowserContexts", Json(), &raw); !st) {
      return fail(st.error());
    }
    return contextList(raw);
  }

  // The browser's contexts; a reply without the list is an error.
  Result<IDSet> browserContexts(const Context& ctx) {
    auto ids = listContexts(ctx);
    if (!ids) return fail(ids.error());
    if (!*ids) {
      return fail("malformed Target.getBrowserContexts result: missing browserContextIds");
    }
    return std::move(**ids);
  }

  // What existed before a creation: the browser's list, or the pool's own knowledge when the
  // reply carries no list.
  Result<IDSet> contextsBeforeCreate(const Context& ctx) {
    auto ids = listContexts(ctx);
    if (!ids) return fail(ids.error());
    if (*ids) return std::move(**ids);
    std::lock_guard lock(mu);
    return live;
  }

  // --- creation and reconciliation -----------------------------------------------------------

  Result<std::string> createContext(const Context& ctx, std::string_view proxyServer) {
    std::lock_guard createLock(createMu);
    bool uncertain;
    {
      std::lock_guard lock(mu);
      uncertain = uncertainBefore.has_value();
    }
    if (uncertain) {
      startCreateReconcileRetry();
      return fail("session: previous browser context creation is not reconciled");
    }
    auto before = contextsBeforeCreate(ctx);
    if (!before)
      return fail(Error::wrap("session: listing contexts before creation", before.error()));

    Json params = {{"disposeOnDetach", true}};
    if (!proxyServer.empty()) {
      params["proxyServer"] = std::string(proxyServer);
      params["proxyBypassList"] = "<-loopback>";
    }
    std::string raw;
    std::optional<Error> createErr;
    if (auto st = call(ctx, "Target.createBrowserContext", params, &raw); !st) {
      createErr = st.error();
    } else {
      auto id = resultString("Target.createBrowserContext", raw, "browserContextId");
      if (id && !id->empty()) {
        std::lock_guard lock(mu);
        live.insert(*id);
        return *id;
      }
      createErr =
          id ? Error("malformed Target.createBrowserContext result: missing browserContextId")
             : id.error();
    }

    // The browser may have created a context although the call failed: nothing more is created
    // until the browser's list has been compared with the snapshot.
    {
      std::lock_guard lock(mu);
      uncertainBefore = std::move(*before);
    }
    // The caller's context may be the one that expired, so the reconciliation gets its own.
    auto found = reconcileCreateLocked(Context().withTimeout(kFreshDeadline));
    if (!found) {
      startCreateReconcileRetry();
      return fail(
          Error::join({*createErr, Error::wrap("session: reconciling failed context creation",
                                               found.error())}));
    }
    std::vector<Error> errs{*createErr};
    for (const std::string& id : *found) {
      if (auto st = disposeOrphan(id); !st) errs.push_back(st.error());
    }
    return fail(Error::join(std::move(errs)));
  }

  // Caller holds createMu. The contexts the uncertain creation made, now filed as orphans.
  Result<std::vector<std::string>> reconcileCreateLocked(const Context& ctx) {
    IDSet before;
    {
      std::lock_guard lock(mu);
      if (!uncertainBefore) return std::vector<std::string>();
      before = *uncertainBefore;
    }
    auto listed = browserContexts(ctx);
    if (!listed) return fail(listed.error());
    std::vector<std::string> created;
    for (const std::string& id : *listed) {
      if (!before.contains(id)) created.push_back(id);
    }
    std::lock_guard lock(mu);
    for (const std::string& id : created) {
      orphans.insert(id);
      live.insert(id);
    }
    uncertainBefore.reset();
    return created;
  }

  // --- background tasks ----------------------------------------------------------------------

  void startReplenish() {
    int need;
    {
      std::lock_guard lock(mu);
      if (closed || uncertainBefore) return;
      need = maxWarm - static_cast<int>(warm.size()) - warming;
      if (need <= 0) return;
      warming += need;
      ++producers;
    }
    bool started = spawn([need](const std::shared_ptr<Impl>& self) {
      self->fillWarm(Context().withTimeout(kWarmDeadline), need);
      self->producerDone();
    });
    if (!started) {
      std::lock_guard lock(mu);
      warming -= need;
      producerDoneLocked();
    }
  }

  // Creates up to `reserved` warm contexts. Its failures are reported nowhere: a failed creation
  // leaves its traces in `orphans` or `uncertainBefore`, and the next acquisition goes cold.
  void fillWarm(const Context& ctx, int reserved) {
    int remaining = reserved;
    while (remaining > 0) {
      auto cid = createContext(ctx, "");
      std::unique_lock lock(mu);
      --warming;
      --remaining;
      if (!cid) break;
      if (closed || warm.size() >= static_cast<size_t>(maxWarm)) {
        bool wasClosed = closed;
        lock.unlock();
        (void)disposeOrphan(*cid);
        if (wasClosed) break;
        continue;
      }
      warm.push_back(*cid);
    }
    std::lock_guard lock(mu);
    warming -= remaining;  // reserved but never produced
  }

  void startOrphanRetry(const std::string& cid) {
    {
      std::lock_guard lock(mu);
      if (closed || !orphans.contains(cid) || orphanRetrying.contains(cid)) return;
      orphanRetrying.insert(cid);
      ++producers;
    }
    bool started = spawn([cid](const std::shared_ptr<Impl>& self) {
      self->retryOrphan(cid);
      std::lock_guard lock(self->mu);
      self->orphanRetrying.erase(cid);
      self->producerDoneLocked();
    });
    if (!started) {
      std::lock_guard lock(mu);
      orphanRetrying.erase(cid);
      producerDoneLocked();
    }
  }

  void retryOrphan(const std::string& cid) {
    for (int n = 0; n < kRetryAttempts; ++n) {
      closedCh.waitFor(kRetryBase * (1 << n));  // a close ends the wait: the attempt runs at once
      {
        std::lock_guard lock(mu);
        if (!orphans.contains(cid)) return;
      }
      if (disposeTrackedOrphan(Context().withTimeout(kFreshDeadline), cid)) {
        startReplenish();
        return;
      }
    }
    // Given up: the context stays an orphan (and holds capacity) until an acquisition at
    // capacity or Close tries again.
  }

  void startCreateReconcileRetry() {
    {
      std::lock_guard lock(mu);
      if (closed || !uncertainBefore || reconcilingCreate) return;
      reconcilingCreate = true;
      ++producers;
    }
    bool started = spawn([](const std::shared_ptr<Impl>& self) {
      self->retryReconcile();
      std::lock_guard lock(self->mu);
      self->reconcilingCreate = false;
      self->producerDoneLocked();
    });
    if (!started) {
      std::lock_guard lock(mu);
      reconcilingCreate = false;
      producerDoneLocked();
    }
  }

  void retryReconcile() {
    for (int n = 0; n < kRetryAttempts; ++n) {
      closedCh.waitFor(kRetryBase * (1 << n));
      Result<std::vector<std::string>> found;
      {
        std::lock_guard createLock(createMu);
        found = reconcileCreateLocked(Context().withTimeout(kFreshDeadline));
      }
      if (found) {
        for (const std::string& id : *found) (void)disposeOrphan(id);
        return;
      }
    }
  }

  // --- disposal ------------------------------------------------------------------------------

  // Success means the context is gone: disposed now, already absent from the browser's list, or
  // gone with a browser whose connection has closed.
  Status disposeContext(const Context& ctx, const std::string& cid) {
    auto st = call(ctx, "Target.disposeBrowserContext", {{"browserContextId", cid}}, nullptr);
    if (!st) st = confirmAbsent(ctx, cid, st.error());
    if (st) {
      std::lock_guard lock(mu);
      live.erase(cid);
    }
    return st;
  }

  Status confirmAbsent(const Context& ctx, const std::string& cid, const Error& disposeErr) {
    if (clientClosed()) return {};
    auto listed = browserContexts(ctx);
    if (!listed) {
      if (clientClosed()) return {};
      return fail(
          Error::join({Error::wrap("session: disposing browser context " + cid, disposeErr),
                       Error::wrap("session: confirming browser context " + cid + " absence",
                                   listed.error())}));
    }
    if (listed->contains(cid)) {
      return fail(Error::wrap("session: disposing browser context " + cid, disposeErr));
    }
    return {};
  }

  Status disposeOrphan(const std::string& cid) {
    {
      std::lock_guard lock(mu);
      orphans.insert(cid);
    }
    auto st = disposeTrackedOrphan(Context().withTimeout(kFreshDeadline), cid);
    if (!st) startOrphanRetry(cid);
    return st;
  }

  Status disposeTrackedOrphan(const Context& ctx, const std::string& cid) {
    auto st = disposeContext(ctx, cid);
    if (st) {
      std::lock_guard lock(mu);
      orphans.erase(cid);
    }
    return st;
  }

  // --- acquisition ---------------------------------------------------------------------------

  Result<Session> acquire(const Context& ctx, std::string_view url, std::string_view proxyServer) {
    const TimePoint start = SteadyClock::now();
    std::string sid;
    {
      std::unique_lock lock(mu);
      if (closed) return fail(ErrPoolClosed);
      if (maxActive > 0 && capacityCountLocked() >= static_cast<size_t>(maxActive)) {
        // Whatever holds the capacity may be stuck only because its retries gave up.
        std::vector<std::string> held(orphans.begin(), orphans.end());
        bool uncertain = uncertainBefore.has_value();
        lock.unlock();
        if (uncertain) startCreateReconcileRetry();
        for (const std::string& cid : held) startOrphanRetry(cid);
        return fail(ErrAtCapacity);
      }
      ++producers;
      if (!newID) {
        auto id = reserveSessionIDLocked();
        if (!id) {
          producerDoneLocked();
          return fail(id.error());
        }
        sid = std::move(*id);
      }
      ++allocating;
    }

    // Until the commit every way out gives the reservation back; the producer count is given
    // back last, so Close sees the reservation undone before it goes on.
    bool committed = false;
    struct Exit {
      Impl* p;
      bool* committed;
      std::string* sid;
      ~Exit() {
        std::lock_guard lock(p->mu);
        if (!*committed) {
          --p->allocating;
          p->reservedID.erase(*sid);
        }
        p->producerDoneLocked();
      }
    } exit{this, &committed, &sid};

    if (newID) {
      auto id = newID();
      if (!id) return fail(Error::wrap("session: generating id", id.error()));
      if (id->empty()) return fail("session: generating id: empty identifier");
      sid = std::move(*id);
    }

    std::string cid;
    bool fromWarm = false;
    if (proxyServer.empty()) {
      std::lock_guard lock(mu);
      if (!warm.empty()) {
        cid = std::move(warm.front());
        warm.pop_front();
        fromWarm = true;
      }
    }
    if (!fromWarm) {
      auto created = createContext(ctx, proxyServer);
      if (!created) return fail(Error::wrap("session: creating context", created.error()));
      cid = std::move(*created);
    }

    // Any failure from here on leaves a context that is nobody's: dispose of it.
    auto abandon = [&](Error why) -> Error {
      std::vector<Error> errs{std::move(why)};
      if (auto st = disposeOrphan(cid); !st) errs.push_back(st.error());
      startReplenish();
      return Error::join(std::move(errs));
    };

    auto targetID = callFor(ctx, "Target.createTarget",
                            {{"url", url.empty() ? std::string("about:blank") : std::string(url)},
                             {"browserContextId", cid}},
                            "targetId");
    if (!targetID) return fail(abandon(Error::wrap("session: creating target", targetID.error())));
    auto cdpSess = callFor(ctx, "Target.attachToTarget",
                           {{"targetId", *targetID}, {"flatten", true}}, "sessionId");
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
      std::unique_lock lock(mu);
      committed = true;
      --allocating;
      reservedID.erase(sid);
      if (closed) {
        lock.unlock();
        std::vector<Error> errs{ErrPoolClosed};
        if (auto st = disposeOrphan(cid); !st) errs.push_back(st.error());
        return fail(Error::join(std::move(errs)));
      }
      if (active.contains(sid)) {
        lock.unlock();
        (void)disposeOrphan(cid);
        return fail("session: generated id collided before commit");
      }
      active.emplace(sid, s);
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

  // --- release -------------------------------------------------------------------------------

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
      std::unique_lock lock(mu);
      if (auto it = releasing.find(sid); it != releasing.end()) {
        std::shared_ptr<ReleaseAttempt> attempt = it->second;
        ++releaseJoiners;
        lock.unlock();
        bool ended = attempt->done.wait(ctx);
        lock.lock();
        --releaseJoiners;
        if (!ended) return fail(ctx.err().value_or(ErrCanceled));
        if (retryAfterJoin && attempt->err) {
          retryAfterJoin = false;  // one fresh attempt of one's own
          continue;
        }
        if (attempt->err) return fail(*attempt->err);
        return {};
      }
      auto it = active.find(sid);
      if (it == active.end()) {
        if (absentOK) return {};
        return fail("session: " + std::string(sid) + " is not active");
      }
      Session s = it->second;
      auto attempt = std::make_shared<ReleaseAttempt>();
      releasing.emplace(s.ID, attempt);
      lock.unlock();

      Status st = disposeContext(ctx, s.ContextID);
      if (st) publishReleased(s);

      lock.lock();
      if (!st) attempt->err = st.error();
      if (st) active.erase(s.ID);  // after a failure the session stays active for a later try
      releasing.erase(s.ID);
      lock.unlock();
      attempt->done.fire();
      return st;
    }
  }

  // --- close ---------------------------------------------------------------------------------

  Status close(const Context& ctx) {
    if (auto why = ctx.err())
      return fail(Error::wrap("session: waiting for concurrent close", *why));
    {
      std::unique_lock gate(gateMu);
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
      std::lock_guard lock(mu);
      closed = true;
    }
    closedCh.fire();  // cuts short every retry wait

    {
      std::unique_lock lock(mu);
      if (!producersCv.wait(lock, ctx.token(), [&] { return producers == 0; })) {
        return fail(
            Error::wrap("session: waiting for context producers", ctx.err().value_or(ErrCanceled)));
      }
    }

    std::vector<Error> errs;
    {
      std::lock_guard createLock(createMu);
      // Contexts found here are filed as orphans and disposed of below.
      if (auto found = reconcileCreateLocked(ctx); !found) {
        errs.push_back(
            Error::wrap("session: reconciling context creation during close", found.error()));
      }
    }

    std::vector<std::string> warmIDs, activeIDs, orphanIDs;
    {
      std::lock_guard lock(mu);
      warmIDs.assign(warm.begin(), warm.end());
      for (const auto& [sid, s] : active) activeIDs.push_back(sid);
      orphanIDs.assign(orphans.begin(), orphans.end());
    }

    for (const std::string& sid : activeIDs) {
      if (auto st = releaseSession(ctx, sid, /*retryAfterJoin=*/true, /*absentOK=*/true); !st) {
        errs.push_back(st.error());
      }
    }
    for (const std::string& cid : warmIDs) {
      if (auto st = disposeContext(ctx, cid); !st) {
        errs.push_back(st.error());
        continue;
      }
      std::lock_guard lock(mu);
      if (auto it = std::find(warm.begin(), warm.end(), cid); it != warm.end()) warm.erase(it);
    }
    for (const std::string& cid : orphanIDs) {
      if (auto st = disposeTrackedOrphan(ctx, cid); !st) errs.push_back(st.error());
    }
    return joined(std::move(errs));
  }

  PoolStats stats() {
    std::unique_lock lock(mu);
    PoolStats s;
    s.warm = warm.size();
    s.active = active.size();
    s.orphans = orphans.size();
    s.allocating = allocating;
    s.warming = warming;
    s.producers = producers;
    s.uncertain = uncertainBefore.has_value();
    s.closed = closed;
    s.releaseJoiners = releaseJoiners;
    s.capacityCount = capacityCountLocked();
    lock.unlock();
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
  auto impl = std::make_shared<Pool::Impl>();
  impl->client = std::move(client);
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
