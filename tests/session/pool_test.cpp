/*
 * Tests the session pool against a fake browser target domain. Rig builds a pool over a
 * FakeTargetDomain and a RecordingPublisher; on destruction it clears faults, closes the pool and
 * checks that no context, background producer or thread is left. Tests inject faults per CDP
 * method (refusal, lost reply, hold, missing field, garbage), call Acquire, AcquireWith, Release
 * and Close, and then inspect PoolStats, the fake's call log and the published events.
 * Replenishment, orphan retries and reconciliation run on background threads, so tests wait for
 * them with settle or eventually before checking counts.
 */
#include "session/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/sync.h"
#include "faketarget/fake_target.h"

namespace yx::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeTargetDomain;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::RecordingPublisher;
using ::testing::StartsWith;
using Fault = FakeTargetDomain::Fault;

// Method names as they appear in the fake's call log and fault injection.
constexpr std::string_view kGetContexts = "Target.getBrowserContexts";
constexpr std::string_view kCreateContext = "Target.createBrowserContext";
constexpr std::string_view kCreateTarget = "Target.createTarget";
constexpr std::string_view kAttach = "Target.attachToTarget";
constexpr std::string_view kDispose = "Target.disposeBrowserContext";

// Copied into a std::string so expected messages can be built with +.
const std::string kRefusal(FakeTargetDomain::kRefusal);

// The message a call gives when its reply never arrives, with the 30 s timeout in the text.
std::string lostReply(std::string_view method) {
  return "cdp: " + std::string(method) + " timed out after 30s";
}

// On success this returns a placeholder text, so both outcomes can be compared as strings.
template <class T>
std::string msg(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().message();
}

// Polls until pred holds; false after 10 s.
bool eventually(const std::function<bool()>& pred) {
  // Checks every 1 ms against a 10 s deadline.
  auto deadline = SteadyClock::now() + 10s;
  while (!pred()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Returns keys in the order the Json iterator yields them; the expected lists in the tests are
// alphabetical.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// warm is the number of warm contexts the pool keeps ready. Tests using maxActive 0 never meet a
// capacity refusal.
Config config(int warm, int maxActive) {
  Config c;
  c.WarmContexts = warm;
  c.MaxActive = maxActive;
  c.TenantID = "t_local";
  return c;
}

// A pool over a fake browser. On destruction it closes the pool with every fault gone and checks
// the pool's promise: nothing it may have created is left in the browser.
struct Rig {
  std::shared_ptr<FakeTargetDomain> browser = std::make_shared<FakeTargetDomain>();
  std::shared_ptr<RecordingPublisher> bus = std::make_shared<RecordingPublisher>();
  std::shared_ptr<Pool> pool;

  // withBus false gives the pool a null publisher.
  explicit Rig(Config cfg, bool withBus = true)
      : pool(NewPool(browser, withBus ? bus : nullptr, std::move(cfg))) {}

  // Faults are cleared first so that Close's own browser calls succeed. What follows checks that
  // the pool can always be emptied once the browser behaves.
  ~Rig() {
    browser->clearFaults();
    Status st = pool->Close({});
    EXPECT_TRUE(st) << st.error().message();
    PoolStats s = pool->stats();
    EXPECT_EQ(s.warm + s.active + s.orphans, 0u);
    EXPECT_FALSE(s.uncertain);
    EXPECT_EQ(s.producers, 0);
    EXPECT_EQ(s.threads, 0);
    EXPECT_THAT(browser->contexts(), IsEmpty()) << "a browser context was lost";
  }

  // Close on a thread of its own; nothing when it has not returned within `limit` (the browser is
  // then let go, so that the close can end before the rig does).
  std::optional<Status> closeWithin(Duration limit) const {
    // done and st are captured by reference; this is safe because the thread is joined before they
    // go out of scope. When the close overruns, clearing faults lets its held calls finish so the
    // join returns.
    Signal done;
    Status st = fail("not run");
    std::thread closer([&] {
      st = pool->Close({});
      done.fire();
    });
    bool returned = done.waitFor(limit);
    if (!returned) browser->clearFaults();
    closer.join();
    if (!returned) return std::nullopt;
    return st;
  }

  // Waits until no acquisition or background task is running.
  void settle() const {
    // The producers count covers in-flight acquisitions as well as background tasks.
    EXPECT_TRUE(eventually([&] { return pool->stats().producers == 0; }));
  }

  // On failure the error is already recorded and an empty Session is returned, so the test can go
  // on.
  Session acquire() const {
    auto s = pool->Acquire({}, "");
    EXPECT_TRUE(s) << msg(s);
    return s ? *s : Session{};
  }

  // The one warm context (the browser's contexts that no session holds).
  std::string warmContext(const std::vector<Session>& held) const {
    // Starts from all live contexts and removes those held by sessions; what remains should be one
    // warm context.
    std::set<std::string> ids = browser->contexts();
    for (const Session& s : held) ids.erase(s.ContextID);
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? std::string() : *ids.begin();
  }
};

TEST(PoolTest, FirstAcquisitionIsColdAndTheNextWarm) {
  Rig r(config(1, 0));
  // Warmth is built lazily: the first acquisition creates its own context, then starts a
  // replenishment.
  EXPECT_THAT(r.browser->calls(), IsEmpty());  // the pool starts nothing on its own

  auto s1 = r.pool->Acquire({}, "");
  ASSERT_TRUE(s1) << msg(s1);
  EXPECT_FALSE(s1->Warm);
  EXPECT_THAT(s1->ID, MatchesRegex("s_[0-9a-f]{24}"));
  EXPECT_EQ(s1->TenantID, "t_local");
  EXPECT_TRUE(r.browser->contexts().contains(s1->ContextID));
  // Contexts are created with disposeOnDetach, then a blank target is made in the context and
  // attached in flat mode.
  EXPECT_EQ(r.browser->calls(kCreateContext).at(0).params, (Json{{"disposeOnDetach", true}}));
  EXPECT_EQ(r.browser->calls(kCreateTarget).at(0).params,
            (Json{{"url", "about:blank"}, {"browserContextId", s1->ContextID}}));
  EXPECT_EQ(r.browser->calls(kAttach).at(0).params,
            (Json{{"targetId", s1->TargetID}, {"flatten", true}}));
  EXPECT_THAT(s1->CDPSess, StartsWith("sess-"));

  r.settle();
  EXPECT_EQ(r.pool->stats().warm, 1u);
  const std::string warmID = r.warmContext({*s1});

  // A warm acquisition makes exactly two calls.
  size_t mark = r.browser->calls().size();
  // A warm acquisition skips context creation: its first two calls are createTarget with the given
  // URL, then attach.
  auto s2 = r.pool->Acquire({}, "http://127.0.0.1:9/start");
  ASSERT_TRUE(s2) << msg(s2);
  EXPECT_TRUE(s2->Warm);
  EXPECT_EQ(s2->ContextID, warmID);
  auto calls = r.browser->calls();
  ASSERT_GE(calls.size(), mark + 2);
  EXPECT_EQ(calls[mark].method, kCreateTarget);
  EXPECT_EQ(calls[mark].params["url"], "http://127.0.0.1:9/start");
  EXPECT_EQ(calls[mark + 1].method, kAttach);
  EXPECT_NE(s2->ID, s1->ID);

  r.settle();  // and it started another replenishment
  EXPECT_EQ(r.pool->stats().warm, 1u);
  // Three live contexts: s1's, s2's (the former warm one) and a new warm one.
  EXPECT_EQ(r.browser->contexts().size(), 3u);

  auto acquired = r.bus->events("acquired");
  ASSERT_EQ(acquired.size(), 2u);
  const Session* sessions[] = {&*s1, &*s2};
  for (size_t i = 0; i < 2; ++i) {
    const Json& p = acquired[i].payload;
    EXPECT_EQ(acquired[i].track, "session");
    EXPECT_EQ(keys(p),
              (std::vector<std::string>{"acquire_ms", "context_id", "kind", "session_id", "warm"}));
    EXPECT_EQ(p["kind"], "acquired");
    EXPECT_EQ(p["session_id"], sessions[i]->ID);
    EXPECT_EQ(p["context_id"], sessions[i]->ContextID);
    EXPECT_EQ(p["warm"], sessions[i]->Warm);
    ASSERT_TRUE(p["acquire_ms"].is_number_float());
    // AcquireDur is cut to whole microseconds and divided by 1000, so 1 234 567 ns becomes 1234 µs
    // and then 1.234 ms.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(sessions[i]->AcquireDur);
    EXPECT_EQ(p["acquire_ms"].get<double>(), static_cast<double>(us.count()) / 1000.0);
  }
}

TEST(PoolTest, ReleaseDisposesAndPublishesReleasedThenSessionFinal) {
  Rig r(config(0, 0));
  Session s = r.acquire();
  // With no warm contexts configured, release disposes of the session's context and leaves the
  // browser empty.
  ASSERT_TRUE(r.pool->Release({}, s.ID));
  EXPECT_THAT(r.browser->contexts(), IsEmpty());
  EXPECT_EQ(r.browser->calls(kDispose).at(0).params, (Json{{"browserContextId", s.ContextID}}));

  auto events = r.bus->events();
  ASSERT_EQ(events.size(), 3u);  // acquired, released, session_final
  EXPECT_EQ(events[1].track, "session");
  EXPECT_EQ(events[1].type, "released");
  const Json& rel = events[1].payload;
  EXPECT_EQ(keys(rel), (std::vector<std::string>{"kind", "lifetime_ms", "session_id"}));
  EXPECT_EQ(rel["kind"], "released");
  EXPECT_EQ(rel["session_id"], s.ID);
  ASSERT_TRUE(rel["lifetime_ms"].is_number_integer());
  EXPECT_GE(rel["lifetime_ms"].get<int64_t>(), 0);

  EXPECT_EQ(events[2].track, "metering");
  EXPECT_EQ(events[2].type, "session_final");
  const Json& fin = events[2].payload;
  EXPECT_EQ(keys(fin), (std::vector<std::string>{"acquired_at", "billed_ms", "hour_bucket_utc",
                                                 "idempotency_key", "kind", "session_id", "warm"}));
  EXPECT_EQ(fin["kind"], "session_final");
  EXPECT_EQ(fin["session_id"], s.ID);
  // The key is the session ID plus ":final", so one session produces one billing key.
  EXPECT_EQ(fin["idempotency_key"], s.ID + ":final");
  EXPECT_EQ(fin["acquired_at"].get<int64_t>(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(s.AcquiredAt.time_since_epoch())
                .count());
  EXPECT_THAT(fin["hour_bucket_utc"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:00:00Z"));
  // AcquiredAt is floored to the hour, so a session acquired at 14:37:12 goes in the 14:00:00Z
  // bucket.
  EXPECT_EQ(fin["hour_bucket_utc"],
            formatRFC3339Nano(std::chrono::floor<std::chrono::hours>(s.AcquiredAt), true));
  // Billing time is never below the reported lifetime.
  EXPECT_GE(fin["billed_ms"].get<int64_t>(), rel["lifetime_ms"].get<int64_t>());
  EXPECT_EQ(fin["warm"], false);

  // A second release and an unknown ID both fail the same way.
  EXPECT_EQ(msg(r.pool->Release({}, s.ID)), "session: " + s.ID + " is not active");
  EXPECT_EQ(msg(r.pool->Release({}, "s_unknown")), "session: s_unknown is not active");
}

TEST(PoolTest, ProxiedAcquisitionCreatesItsOwnContextAndLeavesTheWarmOne) {
  Rig r(config(1, 0));
  Session first = r.acquire();
  r.settle();
  const std::string warmID = r.warmContext({first});

  // A proxy needs a context of its own with proxy settings, so the warm context is left for the
  // next plain acquisition.
  auto proxied = r.pool->AcquireWith({}, "", "http://127.0.0.1:3128");
  ASSERT_TRUE(proxied) << msg(proxied);
  EXPECT_FALSE(proxied->Warm);
  EXPECT_NE(proxied->ContextID, warmID);
  EXPECT_EQ(r.browser->calls(kCreateContext).back().params,
            (Json{{"disposeOnDetach", true},
                  {"proxyServer", "http://127.0.0.1:3128"},
                  {"proxyBypassList", "<-loopback>"}}));
  r.settle();
  EXPECT_EQ(r.pool->stats().warm, 1u);

  auto plain = r.pool->Acquire({}, "");
  ASSERT_TRUE(plain) << msg(plain);
  EXPECT_TRUE(plain->Warm);
  EXPECT_EQ(plain->ContextID, warmID);
}

TEST(PoolTest, AcquisitionWhoseCallerGaveUpLeavesNothingBehind) {
  // Cold: the first listing already fails; warm: the taken warm context is disposed of.
  for (int warm : {0, 1}) {
    SCOPED_TRACE(warm);
    Rig r(config(warm, 0));
    if (warm == 1) {
      r.acquire();
      r.settle();
    }
    // A context cancelled before the call. With no warm context the first listing fails. With a
    // warm context, that context is taken and then lost when createTarget sees the cancellation,
    // and it is disposed of and replaced.
    Context gone = Context().withCancel();
    gone.cancel();
    auto res = r.pool->Acquire(gone, "");
    EXPECT_EQ(msg(res), warm == 0 ? "session: creating context: session: listing contexts before "
                                    "creation: context canceled"
                                  : "session: creating target: context canceled");
    r.settle();
    PoolStats s = r.pool->stats();
    EXPECT_EQ(s.allocating, 0);
    EXPECT_EQ(s.orphans, 0u);
    EXPECT_EQ(r.browser->contexts().size(), static_cast<size_t>(2 * warm));  // session + new warm
  }
}

// MaxActive is 2, and the first session already holds one unit. Each case fills the second unit in
// a different way, and every way must make the next acquisition fail with ErrAtCapacity.
TEST(PoolTest, CapacityCountsActiveSessionsOrphansAndUncertainCreations) {
  struct Case {
    const char* name;
    std::function<void(Rig&, std::vector<Session>&)> occupy;  // takes the second unit
    std::function<void(Rig&, std::vector<Session>&)> free;    // after the refusal
  };
  const Case cases[] = {
      {"active session", [](Rig& r, std::vector<Session>& held) { held.push_back(r.acquire()); },
       [](Rig& r, std::vector<Session>& held) {
         EXPECT_TRUE(r.pool->Release({}, held.back().ID));
       }},
      {"orphan",
       [](Rig& r, std::vector<Session>&) {
         // createTarget is refused, and disposal is refused four times: the acquisition's own
         // attempt plus all three background retries. The context therefore stays as an orphan.
         r.browser->inject(kCreateTarget, {Fault::kRefuse});
         r.browser->inject(kDispose,
                           {Fault::kRefuse, Fault::kRefuse, Fault::kRefuse, Fault::kRefuse});
         EXPECT_FALSE(r.pool->Acquire({}, ""));
         r.settle();  // the three retries gave up
         EXPECT_EQ(r.pool->stats().orphans, 1u);
       },
       // The refused acquisition started a fresh retry, which now succeeds.
       [](Rig&, std::vector<Session>&) {}},
      {"uncertain creation",
       [](Rig& r, std::vector<Session>&) {
         // The reply to createBrowserContext is lost. The listings are then: a snapshot that
         // succeeds, then refusals for the immediate reconciliation and the three background
         // retries, so the created context stays uncertain.
         r.browser->inject(kCreateContext, {Fault::kLostReply});
         r.browser->inject(kGetContexts, {Fault::kNone, Fault::kRefuse, Fault::kRefuse,
                                          Fault::kRefuse, Fault::kRefuse});
         EXPECT_EQ(msg(r.pool->AcquireWith({}, "", "http://127.0.0.1:3128")),
                   "session: creating context: " + lostReply(kCreateContext) +
                       "\nsession: reconciling failed context creation: " + kRefusal);
         r.settle();
         EXPECT_TRUE(r.pool->stats().uncertain);
       },
       // The refused acquisition started a fresh reconciliation, which now succeeds.
       [](Rig&, std::vector<Session>&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(config(1, 2));
    std::vector<Session> held{r.acquire()};
    r.settle();
    c.occupy(r, held);
    r.settle();
    PoolStats s = r.pool->stats();
    EXPECT_EQ(s.capacityCount, 2u);
    EXPECT_EQ(s.warm, 1u);  // warm contexts never count

    auto refused = r.pool->Acquire({}, "");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrAtCapacity));
    EXPECT_EQ(refused.error().message(), "session: node at capacity");

    c.free(r, held);
    // Once the second unit is freed, capacity falls back to the first session alone.
    EXPECT_TRUE(eventually([&] {
      PoolStats now = r.pool->stats();
      return now.capacityCount == 1 && now.producers == 0;
    }));
    auto admitted = r.pool->Acquire({}, "");
    EXPECT_TRUE(admitted) << msg(admitted);
  }
}

TEST(PoolTest, UncertainCreationIsReconciledAtOnce) {
  struct Case {
    Fault fault;
    std::string error;  // after "session: creating context: "
    bool created;       // the browser did create the context
  };
  // The created flag is true when the browser really made the context despite the error, so
  // reconciliation must find it and dispose of exactly one.
  const Case cases[] = {
      {Fault::kLostReply, lostReply(kCreateContext), true},
      {Fault::kLate, "context deadline exceeded", true},
      {Fault::kMissing, "malformed Target.createBrowserContext result: missing browserContextId",
       true},
      {Fault::kGarbage, "cdp: unmarshalling Target.createBrowserContext result: ", true},
      {Fault::kRefuse, kRefusal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Rig r(config(0, 0));
    r.browser->inject(kCreateContext, {c.fault});
    // The 200 ms deadline is what turns kLate into "context deadline exceeded".
    auto res = r.pool->Acquire(Context().withTimeout(200ms), "");
    EXPECT_THAT(msg(res), StartsWith("session: creating context: " + c.error));
    // A garbage reply appends the parser's own detail, so only the prefix is checked there.
    if (c.fault != Fault::kGarbage) {
      EXPECT_EQ(msg(res), "session: creating context: " + c.error);
    }
    // The context the browser made is gone before the acquisition returns.
    EXPECT_THAT(r.browser->contexts(), IsEmpty());
    EXPECT_EQ(r.browser->count(kDispose), c.created ? 1 : 0);
    PoolStats s = r.pool->stats();
    EXPECT_FALSE(s.uncertain);
    EXPECT_EQ(s.capacityCount, 0u);
    auto next = r.pool->Acquire({}, "");
    EXPECT_TRUE(next) << msg(next);
  }
}

TEST(PoolTest, UnreconciledCreationBlocksNewContextsUntilABackgroundReconciliationSucceeds) {
  Rig r(config(0, 0));
  r.browser->inject(kCreateContext, {Fault::kLostReply});
  // Snapshot, immediate reconciliation, three background attempts.
  r.browser->inject(kGetContexts,
                    {Fault::kNone, Fault::kRefuse, Fault::kRefuse, Fault::kRefuse, Fault::kRefuse});
  EXPECT_EQ(msg(r.pool->Acquire({}, "")),
            "session: creating context: " + lostReply(kCreateContext) +
                "\nsession: reconciling failed context creation: " + kRefusal);
  r.settle();
  EXPECT_EQ(r.browser->count(kGetContexts), 5);
  EXPECT_TRUE(r.pool->stats().uncertain);
  EXPECT_EQ(r.browser->contexts().size(), 1u);

  const std::string blocked =
      "session: creating context: session: previous browser context creation is not reconciled";
  // While the creation is uncertain, new contexts are refused without any createContext call. Each
  // refusal also starts a fresh background reconciliation, which fails here three more times.
  r.browser->inject(kGetContexts, {Fault::kRefuse, Fault::kRefuse, Fault::kRefuse});
  EXPECT_EQ(msg(r.pool->Acquire({}, "")), blocked);
  r.settle();  // the background run this started failed three times as well
  EXPECT_TRUE(r.pool->stats().uncertain);
  EXPECT_EQ(r.browser->count(kCreateContext), 1);

  // This time no faults remain, so the background reconciliation it starts succeeds, disposes of
  // the leftover context and unblocks creation.
  EXPECT_EQ(msg(r.pool->AcquireWith({}, "", "http://127.0.0.1:3128")), blocked);
  EXPECT_TRUE(eventually([&] {
    PoolStats s = r.pool->stats();
    return !s.uncertain && s.producers == 0;
  }));
  EXPECT_THAT(r.browser->contexts(), IsEmpty());
  auto s = r.pool->Acquire({}, "");
  ASSERT_TRUE(s) << msg(s);
  EXPECT_FALSE(s->Warm);
}

TEST(PoolTest, FailedTargetOrAttachDisposesTheContext) {
  struct Case {
    std::string_view method;
    Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {kCreateTarget, Fault::kRefuse, "session: creating target: " + kRefusal},
      {kCreateTarget, Fault::kMissing,
       "session: creating target: malformed Target.createTarget result: missing targetId"},
      {kCreateTarget, Fault::kGarbage,
       "session: creating target: cdp: unmarshalling Target.createTarget result: "},
      {kAttach, Fault::kRefuse, "session: attaching: " + kRefusal},
      {kAttach, Fault::kLostReply, "session: attaching: " + lostReply(kAttach)},
      {kAttach, Fault::kMissing,
       "session: attaching: malformed Target.attachToTarget result: missing sessionId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Rig r(config(1, 0));
    Session first = r.acquire();
    r.settle();
    const std::string warmID = r.warmContext({first});
    // The warm context is taken first, so a failure at createTarget or attach must dispose of that
    // context rather than return it to the pool or leave an orphan.
    r.browser->inject(c.method, {c.fault});

    auto res = r.pool->Acquire({}, "");
    EXPECT_THAT(msg(res), StartsWith(c.error));
    EXPECT_FALSE(r.browser->contexts().contains(warmID));  // the taken warm context is gone
    EXPECT_EQ(r.browser->calls(kDispose).back().params["browserContextId"], warmID);
    r.settle();  // and was replaced
    PoolStats s = r.pool->stats();
    EXPECT_EQ(s.warm, 1u);
    EXPECT_EQ(s.orphans, 0u);
    EXPECT_EQ(s.allocating, 0);
    EXPECT_EQ(s.capacityCount, 1u);
    EXPECT_TRUE(r.bus->events("acquired").size() == 1);
  }
}

TEST(PoolTest, OrphanIsRetriedAfter25And50And100MsThenKept) {
  struct Case {
    int disposeFailures;
    int disposeCalls;
    size_t orphansLeft;
  };
  // Case {4,4,1}: the acquisition's own disposal and all three retries fail, so the orphan is
  // kept. Case {2,3,0}: the first retry also fails and the second succeeds, making three calls.
  for (Case c : {Case{4, 4, 1}, Case{2, 3, 0}}) {
    SCOPED_TRACE(c.disposeFailures);
    Rig r(config(0, 0));
    r.browser->inject(kAttach, {Fault::kRefuse});
    r.browser->inject(kDispose, std::vector<Fault>(c.disposeFailures, Fault::kRefuse));
    EXPECT_EQ(msg(r.pool->Acquire({}, "")),
              "session: attaching: " + kRefusal +
                  "\nsession: disposing browser context ctx-1: " + kRefusal);
    r.settle();
    auto disposals = r.browser->calls(kDispose);
    ASSERT_EQ(static_cast<int>(disposals.size()), c.disposeCalls);
    for (size_t i = 1; i < disposals.size(); ++i) {
      // Waits double from 25 ms: at least 25 ms before the first retry, 50 ms before the second
      // and 100 ms before the third.
      EXPECT_GE(disposals[i].at - disposals[i - 1].at, 25ms * (1 << (i - 1))) << "attempt " << i;
    }
    PoolStats s = r.pool->stats();
    EXPECT_EQ(s.orphans, c.orphansLeft);
    EXPECT_EQ(s.capacityCount, c.orphansLeft);  // an orphan holds capacity
    EXPECT_EQ(r.browser->contexts().size(), c.orphansLeft);
  }
}

TEST(PoolTest, CloseEndsBackgroundWorkAtOnce) {
  // Each kind of background work is stuck in a call the browser holds; Close must end it instead
  // of waiting for its deadline, and only then do its own work.
  struct Case {
    const char* name;
    std::string_view held;              // the method the background call is held in
    std::function<void(Rig&)> arrange;  // leaves that call held
  };
  const Case cases[] = {
      {"replenishment", kGetContexts,
       [](Rig& r) {
         // The first listing is the acquisition's snapshot and passes; the replenishment's listing
         // is held.
         r.browser->inject(kGetContexts, {Fault::kNone, Fault::kHold});
         r.acquire();
       }},
      {"orphan retry", kDispose,
       [](Rig& r) {
         r.browser->inject(kAttach, {Fault::kRefuse});
         // The acquisition's own disposal is refused; the first background retry is then held.
         r.browser->inject(kDispose, {Fault::kRefuse, Fault::kHold});
         EXPECT_FALSE(r.pool->Acquire({}, ""));
       }},
      {"reconciliation retry", kGetContexts,
       [](Rig& r) {
         r.browser->inject(kCreateContext, {Fault::kLostReply});
         // The snapshot passes, the immediate reconciliation is refused, and the first background
         // attempt is held.
         r.browser->inject(kGetContexts, {Fault::kNone, Fault::kRefuse, Fault::kHold});
         EXPECT_FALSE(r.pool->Acquire({}, ""));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(config(1, 0));
    c.arrange(r);
    ASSERT_TRUE(r.browser->waitHeld(c.held, 10s));
    // The held call is the newest one in the log, and its thread is the background thread.
    const auto background = r.browser->calls().back();
    ASSERT_EQ(background.method, c.held);

    auto closed = r.closeWithin(8s);
    if (!closed) {
      ADD_FAILURE() << "Close waited for the held call";
      continue;
    }
    EXPECT_TRUE(*closed) << msg(*closed);
    PoolStats s = r.pool->stats();
    EXPECT_EQ(s.producers, 0);
    EXPECT_EQ(s.threads, 0);
    EXPECT_EQ(r.browser->holding(), 0);

    // The held call was cancelled, and the background thread made no further attempt once its
    // call ended; the close's own calls all came after.
    std::vector<FakeTargetDomain::CallRecord> calls = r.browser->calls();
    auto held = std::find_if(calls.begin(), calls.end(),
                             [&](const auto& call) { return call.start == background.start; });
    ASSERT_NE(held, calls.end());
    EXPECT_EQ(held->outcome, "context canceled");
    for (const auto& call : calls) {
      // After its cancelled call, the background thread must not try the same method again. Calls
      // from any other thread, including the close's, must start only after the held call has
      // ended.
      if (call.thread == background.thread && call.start > held->start) {
        EXPECT_NE(call.method, c.held) << "a retry after the close";
      }
      if (call.thread != background.thread && call.start > background.start) {
        EXPECT_GT(call.start, held->end) << call.method << " began before the held call ended";
      }
    }
  }
}

TEST(PoolTest, DroppingThePoolEndsAndJoinsItsBackgroundThreads) {
  auto browser = std::make_shared<FakeTargetDomain>();
  auto pool = NewPool(browser, nullptr, config(1, 0));
  browser->inject(kGetContexts, {Fault::kNone, Fault::kHold});
  auto s = pool->Acquire({}, "");
  ASSERT_TRUE(s) << msg(s);
  ASSERT_TRUE(pool->Release({}, s->ID));
  ASSERT_TRUE(browser->waitHeld(kGetContexts, 10s));  // the replenishment

  // Dropping the last reference must cancel the pool's held call and join its threads before reset
  // returns.
  pool.reset();
  // Nothing of the pool runs any more: its held call has ended, cancelled.
  EXPECT_EQ(browser->holding(), 0);
  // The first listing was the acquisition's snapshot; the second is the replenishment's.
  EXPECT_EQ(browser->calls(kGetContexts).at(1).outcome, "context canceled");
  for (const auto& call : browser->calls()) EXPECT_GE(call.end, 0) << call.method << " still runs";
  browser->clearFaults();
  EXPECT_THAT(browser->contexts(), IsEmpty());
}

TEST(PoolTest, CloseWithABrowserThatAnswersNothingReportsWhatItCouldNotDispose) {
  Rig r(config(1, 0));
  r.browser->inject(kGetContexts, {Fault::kNone, Fault::kHold});
  Session s = r.acquire();
  ASSERT_TRUE(r.browser->waitHeld(kGetContexts, 10s));  // the replenishment hangs
  for (std::string_view m : {kGetContexts, kCreateContext, kCreateTarget, kAttach, kDispose}) {
    // From here on every method hangs, so Close can only finish through its own deadlines.
    r.browser->setFault(m, Fault::kHold);
  }

  auto closed = r.closeWithin(8s);
  ASSERT_TRUE(closed) << "Close waited on the browser";
  // Disposal times out, and so does the listing that would confirm the context is gone.
  EXPECT_EQ(msg(*closed), "session: disposing browser context " + s.ContextID +
                              ": context deadline exceeded\nsession: confirming browser context " +
                              s.ContextID + " absence: context deadline exceeded");
  PoolStats st = r.pool->stats();
  EXPECT_EQ(st.producers, 0);
  EXPECT_EQ(st.threads, 0);
  // The session is kept because its context could not be confirmed gone; the rig's final Close
  // disposes of it once faults are cleared.
  EXPECT_EQ(st.active, 1u);  // kept for a later Close
  EXPECT_EQ(r.browser->holding(), 0);

  // The replenishment was cancelled before the close began its disposal.
  auto listings = r.browser->calls(kGetContexts);
  ASSERT_GE(listings.size(), 2u);
  EXPECT_EQ(listings[1].outcome, "context canceled");
  auto disposals = r.browser->calls(kDispose);
  ASSERT_EQ(disposals.size(), 1u);
  // Close waits for the cancelled replenishment to end before it makes its single disposal.
  EXPECT_GT(disposals[0].start, listings[1].end);
}

TEST(PoolTest, FailedDisposalIsConfirmedAgainstTheBrowsersList) {
  struct Case {
    const char* name;
    std::function<void(FakeTargetDomain&)> arrange;
    std::string error;  // empty: the release succeeds
  };
  const std::string refused = "session: disposing browser context ctx-1: " + kRefusal;
  // After a failed disposal the pool lists the browser's contexts. The release counts as done only
  // when the context is confirmed absent; otherwise both errors are reported. A closed browser
  // connection is also treated as success here.
  const Case cases[] = {
      {"reply lost, context gone",
       [](FakeTargetDomain& b) { b.inject(kDispose, {Fault::kLostReply}); }, ""},
      {"refused, context still listed",
       [](FakeTargetDomain& b) { b.inject(kDispose, {Fault::kRefuse}); }, refused},
      {"listing refused too",
       [](FakeTargetDomain& b) {
         b.inject(kDispose, {Fault::kRefuse});
         b.inject(kGetContexts, {Fault::kRefuse});
       },
       refused + "\nsession: confirming browser context ctx-1 absence: " + kRefusal},
      {"listing without its list",
       [](FakeTargetDomain& b) {
         b.inject(kDispose, {Fault::kRefuse});
         b.inject(kGetContexts, {Fault::kMissing});
       },
       refused + "\nsession: confirming browser context ctx-1 absence: malformed "
                 "Target.getBrowserContexts result: missing browserContextIds"},
      {"browser connection closed", [](FakeTargetDomain& b) { b.closeConnection(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(config(0, 0));
    Session s = r.acquire();
    c.arrange(*r.browser);
    Status st = r.pool->Release({}, s.ID);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << msg(st);
      EXPECT_EQ(r.pool->stats().active, 0u);
      EXPECT_EQ(r.bus->events("released").size(), 1u);
      EXPECT_EQ(r.bus->events("session_final").size(), 1u);
      continue;
    }
    // A failed release publishes nothing and keeps the session, so the next Release, with no
    // faults left, succeeds.
    EXPECT_EQ(msg(st), c.error);
    // The session stays active with its context, and a later release tries again.
    EXPECT_EQ(r.pool->stats().active, 1u);
    EXPECT_THAT(r.bus->events("released"), IsEmpty());
    EXPECT_TRUE(r.pool->Release({}, s.ID));
    EXPECT_EQ(r.bus->events("released").size(), 1u);
  }
}

TEST(PoolTest, ConcurrentReleasesOfOneSessionShareOneAttempt) {
  // kHoldThenRefuse holds the disposal and then refuses it once released.
  for (Fault f : {Fault::kHold, Fault::kHoldThenRefuse}) {
    Rig r(config(0, 0));
    Session s = r.acquire();
    r.browser->inject(kDispose, {f});
    Status first = fail("not run"), second = fail("not run");
    std::thread a([&] { first = r.pool->Release({}, s.ID); });
    ASSERT_TRUE(r.browser->waitHeld(kDispose, 10s));
    std::thread b([&] { second = r.pool->Release({}, s.ID); });
    // The second release waits on the first one's disposal instead of making its own call.
    EXPECT_TRUE(eventually([&] { return r.pool->stats().releaseJoiners == 1; }));
    r.browser->release();
    a.join();
    b.join();
    std::string want =
        f == Fault::kHold ? "<no error>" : "session: disposing browser context ctx-1: " + kRefusal;
    EXPECT_EQ(msg(first), want);
    EXPECT_EQ(msg(second), want);
    EXPECT_EQ(r.browser->count(kDispose), 1);
  }
}

TEST(PoolTest, ReleaseJoinerGivesUpWithItsContext) {
  Rig r(config(0, 0));
  Session s = r.acquire();
  r.browser->inject(kDispose, {Fault::kHold});
  Status first = fail("not run");
  std::thread a([&] { first = r.pool->Release({}, s.ID); });
  ASSERT_TRUE(r.browser->waitHeld(kDispose, 10s));
  // The joiner gives up at its own 20 ms deadline, but the attempt it joined goes on and succeeds.
  EXPECT_EQ(msg(r.pool->Release(Context().withTimeout(20ms), s.ID)), "context deadline exceeded");
  r.browser->release();
  a.join();
  EXPECT_TRUE(first) << msg(first);
}

TEST(PoolTest, CloseMakesItsOwnAttemptAfterAJoinedReleaseFailed) {
  Rig r(config(0, 0));
  Session s = r.acquire();
  r.browser->inject(kDispose, {Fault::kHoldThenRefuse});
  Status released = fail("not run"), closed = fail("not run");
  std::thread a([&] { released = r.pool->Release({}, s.ID); });
  ASSERT_TRUE(r.browser->waitHeld(kDispose, 10s));
  std::thread c([&] { closed = r.pool->Close({}); });
  // Close first joins the release that is already in flight.
  EXPECT_TRUE(eventually([&] { return r.pool->stats().releaseJoiners == 1; }));
  r.browser->release();
  a.join();
  c.join();
  EXPECT_EQ(msg(released), "session: disposing browser context ctx-1: " + kRefusal);
  EXPECT_TRUE(closed) << msg(closed);
  // Once the joined release has failed, Close makes a second disposal of its own and succeeds.
  EXPECT_EQ(r.browser->count(kDispose), 2);
  EXPECT_THAT(r.browser->contexts(), IsEmpty());
}

TEST(PoolTest, SessionIDsFromTheEntropySource) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(size_t)> entropy;
    // Reading failures show on the first acquisition; identical bytes only collide from the second
    // on.
    std::string secondError;  // of the second acquisition; the first fails too when it is
                              // about reading
    int entropyCallsForSecond;
  };
  const Case cases[] = {
      {"read failure", [](size_t) -> Result<std::string> { return fail("boom"); },
       "session: generate id entropy: boom", 1},
      {"short read", [](size_t) -> Result<std::string> { return std::string(5, 'x'); },
       "session: generate id entropy: short read (5 of 12 bytes)", 1},
      {"same bytes every time",
       [](size_t n) -> Result<std::string> { return std::string(n, '\0'); },
       "session: could not generate a unique id", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<std::atomic<int>>(0);
    Config cfg = config(0, 0);
    cfg.SessionIDEntropy = [&c, calls](size_t n) {
      ++*calls;
      return c.entropy(n);
    };
    Rig r(cfg);
    auto first = r.pool->Acquire({}, "");
    bool readFailure = c.entropyCallsForSecond == 1;
    if (readFailure) {
      EXPECT_EQ(msg(first), c.secondError);
      EXPECT_THAT(r.browser->calls(), IsEmpty());
    } else {
      ASSERT_TRUE(first) << msg(first);
      // Twelve zero bytes become 24 hex zeros after the s_ prefix.
      EXPECT_EQ(first->ID, "s_000000000000000000000000");
      *calls = 0;
      size_t before = r.browser->calls().size();
      EXPECT_EQ(msg(r.pool->Acquire({}, "")), c.secondError);
      EXPECT_EQ(r.browser->calls().size(), before);
    }
    EXPECT_EQ(calls->load(), c.entropyCallsForSecond);
    PoolStats s = r.pool->stats();
    EXPECT_EQ(s.allocating, 0);
    EXPECT_EQ(s.producers, 0);
  }
}

TEST(PoolTest, ReservedSessionIDIsNotHandedOutTwice) {
  Config cfg = config(0, 0);
  auto next = std::make_shared<std::atomic<int>>(0);
  // The first two reads give the same bytes.
  cfg.SessionIDEntropy = [next](size_t n) -> Result<std::string> {
    int i = (*next)++;
    // The first acquisition reserves the ID made from the first read and holds in createTarget.
    // The second acquisition's first read makes the same ID, is rejected because that ID is
    // reserved though not yet committed, and the third read gives a new one.
    return std::string(n, static_cast<char>(i < 2 ? 1 : 2));
  };
  Rig r(cfg);
  r.browser->inject(kCreateTarget, {Fault::kHold});
  Result<Session> first = fail("not run");
  std::thread a([&] { first = r.pool->Acquire({}, ""); });
  ASSERT_TRUE(r.browser->waitHeld(kCreateTarget, 10s));
  auto second = r.pool->Acquire({}, "");
  r.browser->release();
  a.join();
  ASSERT_TRUE(first) << msg(first);
  ASSERT_TRUE(second) << msg(second);
  EXPECT_EQ(first->ID, "s_010101010101010101010101");
  EXPECT_EQ(second->ID, "s_020202020202020202020202");
}

TEST(PoolTest, SessionIDsFromAGenerator) {
  struct Case {
    const char* name;
    std::function<Result<std::string>()> generate;
    std::string secondError;
  };
  const Case cases[] = {
      {"error", [] { return Result<std::string>(fail("boom")); }, "session: generating id: boom"},
      {"empty", [] { return Result<std::string>(""); }, "session: generating id: empty identifier"},
      {"same id twice", [] { return Result<std::string>("s_fixed"); },
       "session: generated id collided before commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config(0, 0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    cfg.NewSessionID = [&c, calls]() -> Result<std::string> {
      // The first id is always good, so that the second can collide with it.
      if ((*calls)++ == 0) return std::string("s_fixed");
      return c.generate();
    };
    Rig r(cfg);
    Session s = r.acquire();
    EXPECT_EQ(s.ID, "s_fixed");
    // Each failure comes before a context is made: the browser keeps only the first session's
    // context and capacity stays at one.
    EXPECT_EQ(msg(r.pool->Acquire({}, "")), c.secondError);
    r.settle();
    PoolStats st = r.pool->stats();
    EXPECT_EQ(st.allocating, 0);
    EXPECT_EQ(st.capacityCount, 1u);
    EXPECT_EQ(r.browser->contexts(), (std::set<std::string>{s.ContextID}));
  }
}

TEST(PoolTest, CloseWhileAnAcquisitionIsInFlightWaitsForIt) {
  Rig r(config(0, 0));
  Context gone = Context().withCancel();
  gone.cancel();
  // With an already cancelled context, Close fails before it starts, and the pool is not marked
  // closed.
  EXPECT_EQ(msg(r.pool->Close(gone)), "session: waiting for concurrent close: context canceled");
  EXPECT_FALSE(r.pool->stats().closed);

  r.browser->inject(kAttach, {Fault::kHold});
  Result<Session> inFlight = fail("not run");
  std::thread acquirer([&] { inFlight = r.pool->Acquire({}, ""); });
  ASSERT_TRUE(r.browser->waitHeld(kAttach, 10s));

  // A Close that times out while an acquisition is still in flight leaves the pool closed, so
  // later acquisitions are refused.
  EXPECT_EQ(msg(r.pool->Close(Context().withTimeout(50ms))),
            "session: waiting for context producers: context deadline exceeded");
  EXPECT_EQ(msg(r.pool->Acquire({}, "")), "session: pool is closed");

  Status closed = fail("not run");
  std::thread closer([&] { closed = r.pool->Close({}); });
  ASSERT_TRUE(eventually([&] { return r.pool->stats().closing; }));
  // While a close is running, a second Close waits for it, here until its 20 ms deadline runs out.
  EXPECT_EQ(msg(r.pool->Close(Context().withTimeout(20ms))),
            "session: waiting for concurrent close: context deadline exceeded");

  r.browser->release();
  acquirer.join();
  closer.join();
  // The acquisition in flight fails on completion because the pool closed meanwhile, and no
  // acquired event is published.
  EXPECT_EQ(msg(inFlight), "session: pool is closed");
  EXPECT_TRUE(closed) << msg(closed);
  EXPECT_THAT(r.browser->contexts(), IsEmpty());
  EXPECT_THAT(r.bus->events("acquired"), IsEmpty());
}

TEST(PoolTest, CloseDuringReplenishmentDisposesOfTheNewContext) {
  Rig r(config(1, 0));
  // The first creation is the session's; the second, the replenishment's, is held.
  r.browser->inject(kCreateContext, {Fault::kNone, Fault::kHold});
  Session s = r.acquire();
  ASSERT_TRUE(r.browser->waitHeld(kCreateContext, 10s));
  Status closed = fail("not run");
  std::thread closer([&] { closed = r.pool->Close({}); });
  ASSERT_TRUE(eventually([&] { return r.pool->stats().closed; }));
  r.browser->release();
  closer.join();
  EXPECT_TRUE(closed) << msg(closed);
  // Close waits for the held creation to finish and then disposes of the context it produced too.
  EXPECT_EQ(r.browser->count(kCreateContext), 2);
  EXPECT_THAT(r.browser->contexts(), IsEmpty());
  // Close released the session like any release.
  ASSERT_EQ(r.bus->events("released").size(), 1u);
  EXPECT_EQ(r.bus->events("released")[0].payload["session_id"], s.ID);
}

TEST(PoolTest, CloseReportsWhatItCouldNotDisposeOfAndASecondCloseRetries) {
  Rig r(config(1, 0));
  Session s = r.acquire();
  r.settle();
  const std::string warmID = r.warmContext({s});
  r.browser->setFault(kDispose, Fault::kRefuse);
  // Close reports the session's context first, then the warm one, and keeps both for a later
  // attempt.
  EXPECT_EQ(msg(r.pool->Close({})), "session: disposing browser context " + s.ContextID + ": " +
                                        kRefusal + "\nsession: disposing browser context " +
                                        warmID + ": " + kRefusal);
  PoolStats st = r.pool->stats();
  EXPECT_EQ(st.active, 1u);
  EXPECT_EQ(st.warm, 1u);
  EXPECT_THAT(r.bus->events("released"), IsEmpty());

  r.browser->setFault(kDispose, Fault::kNone);
  Status again = r.pool->Close({});
  EXPECT_TRUE(again) << msg(again);
  EXPECT_THAT(r.browser->contexts(), IsEmpty());
  EXPECT_EQ(r.bus->events("released").size(), 1u);
}

TEST(PoolTest, CloseReconcilesAnUncertainCreation) {
  Rig r(config(0, 0));
  r.browser->inject(kCreateContext, {Fault::kLostReply});
  r.browser->inject(kGetContexts,
                    {Fault::kNone, Fault::kRefuse, Fault::kRefuse, Fault::kRefuse, Fault::kRefuse});
  EXPECT_FALSE(r.pool->Acquire({}, ""));
  r.settle();
  ASSERT_TRUE(r.pool->stats().uncertain);

  // The close's own reconciliation is refused, so the creation stays uncertain and its context
  // stays in the browser.
  r.browser->inject(kGetContexts, {Fault::kRefuse});
  EXPECT_EQ(msg(r.pool->Close({})),
            "session: reconciling context creation during close: " + kRefusal);
  EXPECT_TRUE(r.pool->stats().uncertain);
  EXPECT_EQ(r.browser->contexts().size(), 1u);

  Status again = r.pool->Close({});
  EXPECT_TRUE(again) << msg(again);
  EXPECT_FALSE(r.pool->stats().uncertain);
  EXPECT_THAT(r.browser->contexts(), IsEmpty());
}

TEST(PoolTest, ReconciliationWithoutABrowserListSparesContextsInHand) {
  // Before a creation the browser answers without its list, so the snapshot is the pool's own
  // knowledge. A warm context taken by an acquisition that has not committed yet is part of it
  // and must survive the reconciliation of a failed creation.
  Rig r(config(1, 0));
  Session first = r.acquire();
  r.settle();
  const std::string warmID = r.warmContext({first});

  r.browser->inject(kCreateTarget, {Fault::kHold});
  Result<Session> inHand = fail("not run");
  std::thread a([&] { inHand = r.pool->Acquire({}, ""); });
  ASSERT_TRUE(r.browser->waitHeld(kCreateTarget, 10s));

  r.browser->inject(kGetContexts, {Fault::kMissing});
  r.browser->inject(kCreateContext, {Fault::kLostReply});
  // The snapshot listing comes back without its list, and the creation's reply is lost.
  // Reconciliation must dispose of only the context it cannot account for.
  EXPECT_EQ(msg(r.pool->AcquireWith({}, "", "http://127.0.0.1:3128")),
            "session: creating context: " + lostReply(kCreateContext));
  EXPECT_TRUE(r.browser->contexts().contains(warmID));
  EXPECT_EQ(r.browser->count(kDispose), 1);  // only the context of the failed creation

  r.browser->release();
  a.join();
  ASSERT_TRUE(inHand) << msg(inHand);
  EXPECT_EQ(inHand->ContextID, warmID);
  EXPECT_TRUE(inHand->Warm);
}

TEST(PoolTest, SnapshotWithoutABrowserListStillCreates) {
  Rig r(config(0, 0));
  // Even when the pre-creation snapshot has no list, creation still goes ahead.
  r.browser->inject(kGetContexts, {Fault::kMissing});
  auto s = r.pool->Acquire({}, "");
  EXPECT_TRUE(s) << msg(s);
}

TEST(PoolTest, NoContextIsLostUnderRandomFaults) {
  // Every method misbehaves now and then while sessions come and go on several threads; once the
  // faults stop, Close must find and dispose of everything (checked by the rig).
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    // MaxActive 4 with two warm contexts. Capacity refusals are expected under load, so published
    // events are not recorded.
    Rig r(config(2, 4), /*withBus=*/false);
    // Any call fails with probability 0.15, and the seed makes each run repeatable.
    r.browser->setRandomFaults(0.15, seed);
    std::vector<std::thread> threads;
    std::atomic<int> acquired{0};
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        // Ten sessions each; failures (capacity held by orphans, an unreconciled creation) are
        // cleared by background work, so pause briefly instead of spinning on them.
        int mine = 0;
        for (int i = 0; i < 400 && mine < 10; ++i) {
          Context ctx = Context().withTimeout(5s);
          // Every third attempt, shifted per thread, goes through a proxy, so fresh contexts are
          // created throughout.
          auto s = (i + t) % 3 == 0 ? r.pool->AcquireWith(ctx, "", "http://127.0.0.1:3128")
                                    : r.pool->Acquire(ctx, "");
          if (!s) {
            std::this_thread::sleep_for(1ms);
            continue;
          }
          ++mine;
          // Each release is tried up to three times; any session still left is disposed of by the
          // final Close.
          for (int attempt = 0; attempt < 3 && !r.pool->Release(ctx, s->ID); ++attempt) {
          }
        }
        acquired += mine;
      });
    }
    for (auto& th : threads) th.join();
    // Six threads can acquire at most 60 sessions; more than 30 shows the pool kept recovering
    // from the faults.
    EXPECT_GT(acquired.load(), 30);
    r.browser->clearFaults();
    Status st = r.pool->Close({});
    EXPECT_TRUE(st) << msg(st);
  }
}

}  // namespace
}  // namespace yx::session
