// The engine against a scripted Caller, for what the real browser cannot be made to show on
// demand: a command that fails at a chosen step, a page that stops answering while the engine
// re-registers, binding calls of every shape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sync.h"
#include "event/event.h"
#include "watch/watch.h"

namespace yx::watch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// One recorded command. `sent()` hands out copies, so tests can read them from any thread while
// the engine keeps calling.
struct Sent {
  std::string method;
  Json params;
  std::string sessionID;

  // Commands without an "expression" parameter yield "", so searching them for ".register(" never
  // matches.
  std::string expression() const { return params.value("expression", ""); }
};

// Answers each command with what `reply` returns and keeps every command it was given.
class ScriptedCaller final : public Caller {
 public:
  using Reply = std::function<Status(const Context&, const Sent&)>;
  // A null `reply` makes every command succeed with an empty Status.
  explicit ScriptedCaller(Reply reply = nullptr) : reply_(std::move(reply)) {}

  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string*) override {
    // A finished context returns its error before anything is recorded, so `sent_` holds only
    // commands that would have gone out.
    if (ctx.done()) return fail(*ctx.err());  // as the CDP client: nothing sent
    Sent s{std::string(method), params, std::string(sessionID)};
    {
      // The command is recorded before `reply_` runs. A reply that blocks still leaves its command
      // visible to `eventually()` polls on other threads.
      std::lock_guard lock(mu_);
      sent_.push_back(s);
    }
    // `reply_` runs outside the lock, so a blocking reply does not stall `sent()` or `evaluated()`
    // on the test thread.
    return reply_ ? reply_(ctx, s) : Status{};
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& s : sent()) out.push_back(s.method);
    return out;
  }
  // The expressions evaluated so far that contain `part`.
  std::vector<std::string> evaluated(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& s : sent()) {
      // Only Runtime.evaluate counts. Page.addScriptToEvaluateOnNewDocument carries the script
      // under "source", so its install step never matches.
      if (s.method == "Runtime.evaluate" && s.expression().find(part) != std::string::npos) {
        out.push_back(s.expression());
      }
    }
    return out;
  }

 private:
  Reply reply_;
  mutable std::mutex mu_;  // guards sent_
  std::vector<Sent> sent_;
};

// Polls cond every 5 ms until it holds or 10 s pass; the last answer.
bool eventually(const std::function<bool()>& cond) {
  auto deadline = SteadyClock::now() + 10s;
  while (!cond()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Builds Runtime.bindingCalled params the way the browser sends them. The payload is a JSON text
// stored as a string, so it is escaped a second time inside these params.
std::string bindingCalled(std::string_view name, std::string_view payload) {
  return toJSON(Json{{"name", name}, {"payload", payload}, {"executionContextId", 1}});
}

std::string firingPayload(std::string_view id, std::string_view match, double latency) {
  return toJSON(Json{{"id", id}, {"match", match}, {"latency", latency}});
}

// This frame has no parentId, which the engine takes as a top-frame navigation. The child frame in
// OnlyTopFrameNavigationsReregister carries one.
const std::string kTopNavigation =
    R"({"frame":{"id":"F1","loaderId":"L2","url":"http://127.0.0.1/b","mimeType":"text/html"},)"
    R"("type":"Navigation"})";

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto emitter = event::NewEmitter("s_test", std::string(event::TenantLocal));
    ASSERT_TRUE(emitter.has_value());
    bus_ = event::NewBus(*emitter);
    // Buffers up to 64 events until `published()` drains them.
    sub_ = event::NewSubscriber("test", {}, 64);
    ASSERT_TRUE(bus_->Subscribe(sub_).has_value());
  }

  std::unique_ptr<Engine> installed(std::shared_ptr<ScriptedCaller> caller) {
    auto e = NewEngine(std::move(caller), "S1", bus_);
    // EXPECT instead of ASSERT because this helper returns a value; a failed Install is still
    // reported.
    EXPECT_TRUE(e->Install(Context()).has_value());
    return e;
  }

  // "type payload" of every event published so far.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    while (auto ev = sub_->C().TryRecv()) out.push_back(ev->type + " " + ev->payload.value_or(""));
    return out;
  }

  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<event::Subscriber> sub_;
};

TEST_F(EngineTest, InstallRunsItsStepsInOrderOnThePageSession) {
  auto caller = std::make_shared<ScriptedCaller>();
  auto e = installed(caller);
  auto sent = caller->sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_THAT(caller->methods(),
              ElementsAre("Runtime.enable", "Page.enable", "Runtime.addBinding",
                          "Page.addScriptToEvaluateOnNewDocument", "Runtime.evaluate"));
  for (auto& s : sent) EXPECT_EQ(s.sessionID, "S1") << s.method;
  // The binding the page calls to report firings; Handle decodes only calls of this name.
  EXPECT_EQ(sent[2].params, (Json{{"name", "__yxWatchFire"}}));
  EXPECT_EQ(sent[3].params, (Json{{"source", RuntimeScript()}}));
  // The same script registered for future documents in the previous step also runs now on the
  // current document.
  EXPECT_EQ(sent[4].expression(), RuntimeScript());
}

// Each pass refuses a different step. Because the lambda captures `i` by reference, it reads the
// current index. The caller and engine are rebuilt per pass, so earlier failures leave nothing
// behind.
TEST_F(EngineTest, InstallStopsAtTheFirstFailureAndLeavesTheEngineUninstalled) {
  const std::vector<std::string> steps = {"Runtime.enable", "Page.enable", "Runtime.addBinding",
                                          "Page.addScriptToEvaluateOnNewDocument",
                                          "Runtime.evaluate"};
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i]);
    auto caller = std::make_shared<ScriptedCaller>([&](const Context&, const Sent& s) -> Status {
      if (s.method == steps[i]) return fail("cdp: refused");
      return {};
    });
    auto e = NewEngine(caller, "S1", bus_);
    auto st = e->Install(Context());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "cdp: refused");
    // For example, at i = 2 exactly Runtime.enable, Page.enable and Runtime.addBinding went out,
    // and nothing after the refused step.
    EXPECT_EQ(caller->methods(), std::vector<std::string>(steps.begin(), steps.begin() + i + 1));

    auto r = e->Expect(Context(), "appear", "#x", 1s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "watch: runtime not installed for this session");
    // The count stays at i + 1: Expect on an uninstalled engine fails without sending any command.
    EXPECT_EQ(caller->sent().size(), i + 1) << "an uninstalled engine sent something";
  }
  // Across all five failures nothing was published.
  EXPECT_TRUE(published().empty());
}

TEST_F(EngineTest, FailedRegistrationIsReturnedAndTheWatcherUnregistered) {
  auto caller = std::make_shared<ScriptedCaller>([](const Context&, const Sent& s) -> Status {
    // Only the register evaluation fails; every other command, unregister included, succeeds.
    if (s.expression().find(".register(") != std::string::npos) return fail("cdp: page gone");
    return {};
  });
  auto e = installed(caller);
  auto r = e->Expect(Context(), "appear", "#x", 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cdp: page gone");
  EXPECT_THAT(caller->evaluated(".unregister("),
              ElementsAre(R"(window.__yxWatch && window.__yxWatch.unregister("w1"))"));
  // The "registered" event is published before the register call and stays published even though
  // that call failed.
  EXPECT_THAT(
      published(),
      ElementsAre(R"(registered {"kind":"registered","match":"appear:#x","watcher_id":"w1"})"));
  // The waiter is gone: a late firing for it is published and delivered to nobody.
  e->Handle("Runtime.bindingCalled", bindingCalled("__yxWatchFire", firingPayload("w1", "#x", 1)));
  // The earlier `published()` drained the registered event, so this single event is the late
  // "fired" one.
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(EngineTest, CallerTextReachesThePageOnlyAsJSONStringLiterals) {
  auto caller = std::make_shared<ScriptedCaller>();
  auto e = installed(caller);
  // A kind that would break out of a double-quoted JavaScript string if it were pasted in
  // unescaped.
  const std::string kind = "k\"); window.__pwned=1; (\"";
  const std::string arg = "a\"b\\c</script>\u2028\u2029\nd'e";
  // A zero timeout makes Expect return right after registering, with fired false.
  auto r = e->Expect(Context(), kind, arg, 0s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->fired);

  auto reg = caller->evaluated(".register(");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0],
            "window.__yxWatch && window.__yxWatch.register(\"w1\","
            "\"k\\\"); window.__pwned=1; (\\\"\","
            "\"a\\\"b\\\\c\\u003c/script\\u003e\\u2028\\u2029\\nd'e\")");
  for (std::string_view raw : {"\n", "\u2028", "\u2029", "</script>"}) {
    EXPECT_EQ(reg[0].find(raw), std::string::npos) << "raw " << quoteJSON(raw) << " in script";
  }
}

// A caller that means "no timeout" passes the longest duration there is.
TEST_F(EngineTest, LongestTimeoutWaitsForTheFiring) {
  auto caller = std::make_shared<ScriptedCaller>();
  auto e = installed(caller);
  auto expect = std::async(std::launch::async, [&] {
    return e->Expect(Context(), "gone", "#spinner", Duration::max());
  });
  // Waits until the register call has gone out, so the firing below finds a registered waiter.
  ASSERT_TRUE(eventually([&] { return caller->evaluated(".register(").size() == 1; }));
  // A zero wait only peeks at the future. Expect must still be blocked despite having no finite
  // deadline.
  EXPECT_EQ(expect.wait_for(0s), std::future_status::timeout) << "ended before any firing";
  e->Handle("Runtime.bindingCalled",
            bindingCalled("__yxWatchFire", firingPayload("w1", "#spinner", 7)));
  ASSERT_EQ(expect.wait_for(10s), std::future_status::ready);
  auto r = expect.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->fired);
  EXPECT_EQ(r->firing, (Firing{"w1", "#spinner", 7}));
}

// Binding calls of every shape: only a decodable firing of the engine's own binding is published,
// and a payload beyond the limit is counted instead of decoded.
TEST_F(EngineTest, HandleDecodesOnlyItsOwnBindingsFiringsWithinTheLimit) {
  // `base` is the payload with an empty match. `ofLength(n)` pads the match with n − base.size()
  // x's, one byte each, so the payload is exactly n bytes.
  const std::string base = firingPayload("w9", "", 1);
  auto ofLength = [&](size_t n) {
    return firingPayload("w9", std::string(n - base.size(), 'x'), 1);
  };
  // As the browser writes it: characters beyond ASCII as \u escapes, six or twelve bytes of the
  // event for two or four of the payload. The payload is n bytes long.
  auto escapedOfLength = [&](size_t n) {
    const size_t pairs = 1000, twoByte = (n - base.size() - 4 * pairs) / 2;
    std::string lit = R"({\"id\":\"w9\",\"latency\":1,\"match\":\")";
    for (size_t i = 0; i < pairs; ++i) lit += "\\ud83d\\ude00";
    for (size_t i = 0; i < twoByte; ++i) lit += "\\u00e9";
    if ((n - base.size()) % 2 != 0) lit += "x";
    lit += R"(\"})";
    return R"({"name":"__yxWatchFire","payload":")" + lit + R"(","executionContextId":1})";
  };
  struct Case {
    std::string name;
    std::string method;
    std::string params;
    std::vector<std::string> published;
    // Expected count from DroppedPayloads; 0 unless the case is over the limit.
    uint64_t dropped = 0;
  };
  const std::vector<Case> cases = {
      {"unknown id is published for nobody",
       "Runtime.bindingCalled",
       bindingCalled("__yxWatchFire", firingPayload("w9", "#x", 12.5)),
       {R"(fired {"kind":"fired","latency_ms":12.5,"match":"#x","watcher_id":"w9"})"}},
      {"missing members read as empty",
       "Runtime.bindingCalled",
       bindingCalled("__yxWatchFire", "{}"),
       {R"(fired {"kind":"fired","latency_ms":0,"match":"","watcher_id":""})"}},
      {"other binding",
       "Runtime.bindingCalled",
       bindingCalled("__yxDom", firingPayload("w9", "#x", 1)),
       {}},
      {"payload not JSON", "Runtime.bindingCalled", bindingCalled("__yxWatchFire", "{\"id\":"), {}},
      {"payload not an object", "Runtime.bindingCalled", bindingCalled("__yxWatchFire", "[1]"), {}},
      {"id of the wrong type",
       "Runtime.bindingCalled",
       bindingCalled("__yxWatchFire", R"({"id":1,"match":"#x","latency":1})"),
       {}},
      {"latency of the wrong type",
       "Runtime.bindingCalled",
       bindingCalled("__yxWatchFire", R"({"id":"w9","match":"#x","latency":"1"})"),
       {}},
      {"params not JSON", "Runtime.bindingCalled", "{\"name\":", {}},
      {"payload at the limit",
       "Runtime.bindingCalled",
       bindingCalled("__yxWatchFire", ofLength(kMaxBindingPayload)),
       {"fired"}},
      {"payload beyond the limit",
       "Runtime.bindingCalled",
       bindingCalled("__yxWatchFire", ofLength(kMaxBindingPayload + 1)),
       {},
       1},
      {"escaped payload at the limit",
       "Runtime.bindingCalled",
       escapedOfLength(kMaxBindingPayload),
       {"fired"}},
      {"escaped payload beyond the limit",
       "Runtime.bindingCalled",
       escapedOfLength(kMaxBindingPayload + 1),
       {},
       1},
      {"other event", "Runtime.consoleAPICalled", R"({"type":"log","args":[]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine per case, so DroppedPayloads starts at 0 and published() starts empty.
    auto e = installed(std::make_shared<ScriptedCaller>());
    e->Handle(c.method, c.params);
    auto got = published();
    // "fired" alone is a marker for the limit cases: their padded match makes the full event too
    // long to spell out, so only the prefix is checked.
    if (c.published == std::vector<std::string>{"fired"}) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_THAT(got[0], ::testing::StartsWith("fired "));
    } else {
      EXPECT_EQ(got, c.published);
    }
    EXPECT_EQ(e->DroppedPayloads(), c.dropped);
  }
}

// Handle runs on the thread that delivers every session's events: a page that stops answering
// (an alert opened on load) must not hold it while pending watchers are re-registered.
TEST_F(EngineTest, TopFrameNavigationDoesNotWaitForReregistration) {
  std::mutex mu;
  std::vector<std::string> order;  // guarded by mu
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  // Off for Expect's own registration, so only the re-registration triggered by the navigation
  // blocks.
  std::atomic<bool> block{false};
  Signal blocked, release;
  auto caller = std::make_shared<ScriptedCaller>([&](const Context&, const Sent& s) -> Status {
    if (block && s.expression().find(".register(") != std::string::npos) {
      blocked.fire();
      // Waits on `release` and ignores ctx, standing for a page that never answers.
      release.waitFor(20s);  // a page that does not answer, whatever the deadline says
      note("re-registration ended");
    }
    return {};
  });
  auto e = installed(caller);
  auto expect =
      std::async(std::launch::async, [&] { return e->Expect(Context(), "appear", "#x", 60s); });
  ASSERT_TRUE(eventually([&] { return caller->evaluated(".register(").size() == 1; }));
  // Set only after the first register has been recorded.
  block = true;

  Signal handled;
  std::thread handler([&] {
    e->Handle("Page.frameNavigated", kTopNavigation);
    note("handled");
    handled.fire();
  });
  // The result is asserted only after `handler` is joined. Returning early with a joinable
  // std::thread would call std::terminate.
  bool handledInTime = handled.waitFor(15s);
  // The worker calls the page; the firing of the watcher is still delivered meanwhile.
  EXPECT_TRUE(blocked.waitFor(10s)) << "no re-registration";
  // Delivered while the worker is still blocked inside the re-registration call.
  e->Handle("Runtime.bindingCalled", bindingCalled("__yxWatchFire", firingPayload("w1", "#x", 3)));
  ASSERT_EQ(expect.wait_for(10s), std::future_status::ready);
  auto r = expect.get();
  // Unblocks the worker before joining, so Close below does not wait on the 20 s fallback.
  release.fire();
  handler.join();
  ASSERT_TRUE(handledInTime);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->fired);
  EXPECT_EQ(r->firing, (Firing{"w1", "#x", 3}));
  e->Close();
  std::lock_guard lock(mu);
  // "handled" comes first, so Handle returned while the re-registration call was still blocked.
  EXPECT_THAT(order, ElementsAre("handled", "re-registration ended"));
}

TEST_F(EngineTest, CloseCancelsAReregistrationInProgress) {
  Signal blocked;
  std::mutex mu;
  std::optional<Error> ended;  // guarded by mu: why the blocked call ended
  // A caller whose re-registration blocks until its context ends.
  std::atomic<int> registers{0};
  auto blocking =
      std::make_shared<ScriptedCaller>([&](const Context& ctx, const Sent& s) -> Status {
        // The first register is Expect's and passes. The second comes from the navigation's
        // re-registration and blocks.
        if (s.expression().find(".register(") == std::string::npos || registers++ == 0) return {};
        blocked.fire();
        Signal never;
        // `never` is never fired, so this returns only once ctx ends.
        never.wait(ctx);  // ended by the context alone
        std::lock_guard lock(mu);
        ended = ctx.err();
        return fail(*ctx.err());
      });
  auto e = installed(blocking);
  Context expectCtx = Context().withCancel();
  auto expect =
      std::async(std::launch::async, [&] { return e->Expect(expectCtx, "appear", "#x", 60s); });
  ASSERT_TRUE(eventually([&] { return registers.load() == 1; }));
  e->Handle("Page.frameNavigated", kTopNavigation);
  ASSERT_TRUE(blocked.waitFor(10s)) << "no re-registration";
  e->Close();
  {
    std::lock_guard lock(mu);
    // Checked right after Close: Close must end the blocked call's context and return only after
    // that call has finished.
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->is(ErrCanceled)) << ended->message();
  }
  // Expect waits on its own context, which Close did not end; cancelling it makes Expect return
  // ErrCanceled.
  expectCtx.cancel();
  ASSERT_EQ(expect.wait_for(10s), std::future_status::ready);
  auto r = expect.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrCanceled));
  // After Close a navigation starts nothing.
  e->Handle("Page.frameNavigated", kTopNavigation);
  // Two registers: Expect's own and the cancelled re-registration. The navigation after Close
  // added none.
  EXPECT_EQ(registers.load(), 2);
}

TEST_F(EngineTest, OnlyTopFrameNavigationsReregister) {
  auto caller = std::make_shared<ScriptedCaller>();
  auto e = installed(caller);
  Context expectCtx = Context().withCancel();
  auto expect =
      std::async(std::launch::async, [&] { return e->Expect(expectCtx, "text", "hi", 60s); });
  ASSERT_TRUE(eventually([&] { return caller->evaluated(".register(").size() == 1; }));

  // A child frame (it has a parentId) does not re-register.
  e->Handle("Page.frameNavigated",
            R"({"frame":{"id":"F2","parentId":"F1","loaderId":"L","url":"about:blank"}})");
  // A frame that is not an object is ignored.
  e->Handle("Page.frameNavigated", R"({"frame":"not an object"})");
  // A same-document navigation does not re-register either.
  e->Handle("Page.navigatedWithinDocument", R"({"frameId":"F1","url":"http://127.0.0.1/#x"})");
  e->Handle("Page.frameNavigated", kTopNavigation);
  // Only the top-frame navigation produced the second register.
  ASSERT_TRUE(eventually([&] { return caller->evaluated(".register(").size() == 2; }));
  e->Close();  // the worker has nothing left: the count is final
  // The re-registration reuses id w1 and the original kind and argument.
  EXPECT_THAT(caller->evaluated(".register("),
              ElementsAre(R"(window.__yxWatch && window.__yxWatch.register("w1","text","hi"))",
                          R"(window.__yxWatch && window.__yxWatch.register("w1","text","hi"))"));
  expectCtx.cancel();
  // Cancelling ends the still-pending Expect with an error.
  EXPECT_FALSE(expect.get().has_value());
}

}  // namespace
}  // namespace yx::watch
