/*
 * Implements an in-memory browser Target domain that answers the pool's calls and can misbehave on
 * request, plus a publisher that records events. Call logs each call, then respond picks its fault
 * under mu_: the injected queue first, then the standing fault, then the seeded random draw.
 * respond sleeps any latency outside the lock, may park the call on cv_ until release() or
 * closeConnection(), and finally runs actLocked, which edits contexts_, targets_ and attached_.
 * cv_ serves both the parked calls and waitHeld.
 */
#include "faketarget/fake_target.h"

#include "core/sync.h"

namespace yx::testing {

namespace {
using namespace std::chrono_literals;
// Bounds every wait of a held or late call, so that a test that forgets to release one fails
// instead of hanging.
constexpr auto kLongestHold = 10s;
}  // namespace

// Appends, so faults from repeated inject calls queue behind earlier ones, and each call pops one.
// Example: inject("X",{kRefuse}) then inject("X",{kHold}) makes the first call of X refuse and the
// second hold. A third call falls back to the standing or random fault.
void FakeTargetDomain::inject(std::string_view method, std::vector<Fault> faults) {
  std::lock_guard lock(mu_);
  auto& q = injected_[std::string(method)];
  q.insert(q.end(), faults.begin(), faults.end());
}

// A standing fault is consulted only once the method's injected queue is empty.
void FakeTargetDomain::setFault(std::string_view method, Fault f) {
  std::lock_guard lock(mu_);
  if (f == Fault::kNone) {
    standing_.erase(std::string(method));
  } else {
    standing_[std::string(method)] = f;
  }
}

// A p of 0 turns the random draw off; reseeding repeats the same fault sequence for the same order
// of calls.
void FakeTargetDomain::setRandomFaults(double p, uint32_t seed) {
  std::lock_guard lock(mu_);
  randomP_ = p;
  rng_.seed(seed);
}

// release() runs after the block because it takes mu_ itself, and std::mutex is not recursive.
// Latencies and closed_ are kept.
void FakeTargetDomain::clearFaults() {
  {
    std::lock_guard lock(mu_);
    injected_.clear();
    standing_.clear();
    randomP_ = 0;
  }
  release();
}

void FakeTargetDomain::setLatency(std::string_view method, Duration d) {
  std::lock_guard lock(mu_);
  latency_[std::string(method)] = d;
}

// Each held call remembers the generation it started waiting in, so a bump frees exactly the calls
// waiting now. A call held later captures the new value and waits again.
void FakeTargetDomain::release() {
  {
    std::lock_guard lock(mu_);
    ++releaseGen_;
  }
  cv_.notify_all();
}

// The predicate is rechecked on each notify, including the one a call sends right after
// incrementing held_. Returns false when the timeout passes with no held call of method.
bool FakeTargetDomain::waitHeld(std::string_view method, Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, SteadyClock::now() + timeout, [&] {
    auto it = held_.find(method);
    return it != held_.end() && it->second > 0;
  });
}

// Held calls wake because their predicate also accepts closed_. Nothing resets closed_, so every
// later call fails in respond.
void FakeTargetDomain::closeConnection() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    contexts_.clear();
    targets_.clear();
    attached_.clear();
  }
  cv_.notify_all();
}

// Sums the per-method counters that a holding call raises before waiting and lowers after.
int FakeTargetDomain::holding() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [method, held] : held_) n += held;
  return n;
}

bool FakeTargetDomain::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::set<std::string> FakeTargetDomain::contexts() const {
  std::lock_guard lock(mu_);
  return contexts_;
}

// Counts by filtering a copy of calls_.
int FakeTargetDomain::count(std::string_view method) const {
  return static_cast<int>(calls(method).size());
}

std::vector<FakeTargetDomain::CallRecord> FakeTargetDomain::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeTargetDomain::CallRecord> FakeTargetDomain::calls(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<CallRecord> out;
  for (const CallRecord& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

FakeTargetDomain::Fault FakeTargetDomain::nextFaultLocked(const std::string& method) {
  if (auto it = injected_.find(method); it != injected_.end() && !it->second.empty()) {
    Fault f = it->second.front();
    it->second.pop_front();
    return f;
  }
  if (auto it = standing_.find(method); it != standing_.end()) return it->second;
  if (randomP_ > 0) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < randomP_) {
      static constexpr Fault kRandom[] = {Fault::kRefuse, Fault::kLostReply, Fault::kMissing};
      return kRandom[std::uniform_int_distribution<int>(0, 2)(rng_)];
    }
  }
  return Fault::kNone;
}

Result<std::string> FakeTargetDomain::actLocked(const std::string& method, const Json& params) {
  // A missing key, a non-string value or non-object params all give the empty string. No id made
  // here is empty, so such requests fail the lookups below.
  auto text = [&](const char* key) -> std::string {
    auto it = params.is_object() ? params.find(key) : params.end();
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (method == "Target.getBrowserContexts") {
    return toJSON({{"browserContextIds", contexts_}});
  }
  if (method == "Target.createBrowserContext") {
    // nextID_ is shared by contexts, targets and sessions. On a fresh fake, createBrowserContext
    // gives ctx-1, then createTarget gives tgt-2, then attachToTarget gives sess-3.
    std::string id = "ctx-" + std::to_string(++nextID_);
    contexts_.insert(id);
    return toJSON({{"browserContextId", id}});
  }
  if (method == "Target.createTarget") {
    std::string cid = text("browserContextId");
    if (!contexts_.contains(cid)) {
      return fail("cdp: Failed to find browser context with id " + cid + " (code -32602)");
    }
    std::string tid = "tgt-" + std::to_string(++nextID_);
    targets_[tid] = cid;
    return toJSON({{"targetId", tid}});
  }
  if (method == "Target.attachToTarget") {
    std::string tid = text("targetId");
    if (!targets_.contains(tid)) return fail("cdp: No target with given id found (code -32602)");
    if (params.value("flatten", false) != true) return fail("fake: only flat mode is supported");
    std::string sid = "sess-" + std::to_string(++nextID_);
    attached_[sid] = tid;
    return toJSON({{"sessionId", sid}});
  }
  if (method == "Target.disposeBrowserContext") {
    std::string cid = text("browserContextId");
    if (contexts_.erase(cid) == 0) {
      return fail("cdp: Failed to find context with id " + cid + " (code -32602)");
    }
    // Targets go first, then every session whose target is gone; the second filter reads targets_,
    // so the order matters.
    std::erase_if(targets_, [&](const auto& t) { return t.second == cid; });
    std::erase_if(attached_, [&](const auto& a) { return !targets_.contains(a.second); });
    return std::string("{}");
  }
  return fail("cdp: '" + method + "' wasn't found (code -32601)");
}

// The record is found by index, not by reference, because other threads push into calls_ while
// respond runs. Starts and ends share seq_: if A starts at 0, B at 1 and A ends at 2, then A.end >
// B.start shows the two overlapped.
Status FakeTargetDomain::Call(const Context& ctx, std::string_view methodView, const Json& params,
                              std::string_view sessionID, std::string* result) {
  const std::string method(methodView);
  size_t index;
  {
    std::lock_guard lock(mu_);
    index = calls_.size();
    calls_.push_back(
        {method, params, SteadyClock::now(), std::this_thread::get_id(), seq_++, -1, {}});
  }
  // Runs with mu_ released, so slow or held calls do not block other callers.
  Status st = respond(ctx, method, params, sessionID, result);
  std::lock_guard lock(mu_);
  calls_[index].end = seq_++;
  if (!st) calls_[index].outcome = st.error().message();
  return st;
}

Status FakeTargetDomain::respond(const Context& ctx, const std::string& method, const Json& params,
                                 std::string_view sessionID, std::string* result) {
  Fault f;
  Duration latency{0};
  {
    std::lock_guard lock(mu_);
    // These checks come before the fault is drawn, so a rejected call uses up no injected fault.
    if (closed_) return fail("cdp: client is closed");
    if (!sessionID.empty()) return fail("fake: the pool sends browser-level commands only");
    if (auto why = ctx.err()) return fail(*why);
    f = nextFaultLocked(method);
    if (auto it = latency_.find(method); it != latency_.end()) latency = it->second;
  }
  // The sleep happens outside the lock. If sleepFor reports false, the context's error is returned
  // and the work is never done.
  if (latency > Duration::zero() && !ctx.sleepFor(latency)) return fail(*ctx.err());

  if (f == Fault::kHold || f == Fault::kHoldThenRefuse) {
    std::unique_lock lock(mu_);
    // The generation is captured before the count rises, so any release() seen by waitHeld frees
    // this call.
    const uint64_t gen = releaseGen_;
    ++held_[method];
    cv_.notify_all();
    // Ends when release bumps the generation, closeConnection sets closed_, ctx's stop token
    // fires, or kLongestHold passes. The return value is the predicate's.
    bool released = cv_.wait_until(lock, ctx.token(), SteadyClock::now() + kLongestHold,
                                   [&] { return releaseGen_ != gen || closed_; });
    --held_[method];
    if (!released) {
      return fail(ctx.err().value_or(Error("fake: a held " + method + " was never released")));
    }
    if (f == Fault::kHoldThenRefuse) return fail(std::string(kRefusal));
    // A released kHold continues like a call without a fault, still subject to the closed_ check
    // below.
    f = Fault::kNone;
  }
  if (f == Fault::kLate) {
    // Nothing signals never, so the call waits its whole bound unless waitFor returns because of
    // ctx.
    Signal never;
    never.waitFor(kLongestHold, ctx);
    std::lock_guard lock(mu_);
    // The work happens after the wait, unless the browser closed meanwhile; its reply is
    // discarded.
    if (!closed_) (void)actLocked(method, params);
    return fail(ctx.err().value_or(Error("cdp: " + method + " timed out after 30s")));
  }

  std::lock_guard lock(mu_);
  if (closed_) return fail("cdp: connection closed while awaiting " + method);
  // Refusal comes before actLocked, so the browser state stays unchanged.
  if (f == Fault::kRefuse) return fail(std::string(kRefusal));
  auto reply = actLocked(method, params);
  // A failing request returns the browser's error whatever the fault, so kLostReply, kMissing and
  // kGarbage only apply to work that succeeded.
  if (!reply) return fail(reply.error());
  switch (f) {
    case Fault::kLostReply:
      return fail("cdp: " + method + " timed out after 30s");
    case Fault::kMissing:
      // result may be null; the status alone then reports the outcome.
      if (result) *result = "{}";
      return {};
    case Fault::kGarbage:
      if (result) *result = "{not json";
      return {};
    default:
      if (result) *result = std::move(*reply);
      return {};
  }
}

// Always succeeds; events are kept in arrival order.
Status RecordingPublisher::Publish(std::string_view track, std::string_view type,
                                   const Json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(track), std::string(type), payload});
  return {};
}

std::vector<RecordingPublisher::Event> RecordingPublisher::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordingPublisher::Event> RecordingPublisher::events(std::string_view type) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

}  // namespace yx::testing
