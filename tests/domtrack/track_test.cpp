// The DOM track against a scripted Caller, for what the real browser cannot be made to show on
// demand: commands that fail at a chosen step and binding calls of every shape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "domtrack/domtrack.h"
#include "event/event.h"

namespace yx::domtrack {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct Sent {
  std::string method;
  Json params;
};

// Answers each command with what `reply` returns and keeps every command it was given. A method
// listed in `failing` is refused (once per listing: failOnce) or always.
class ScriptedCaller final : public Caller {
 public:
  Status Call(const Context& ctx, std::string_view method, const Json& params, std::string_view,
              std::string* result) override {
    // An ended context is refused before the command is recorded, and the context's own error
    // becomes the message.
    if (ctx.done()) return fail(*ctx.err());
    std::lock_guard lock(mu_);
    sent_.push_back({std::string(method), params});
    // A refused command is still recorded, so tests see the attempt that failed. With times 1 the
    // count drops to 0 and the listing is erased, so only this call is refused. With times 0 the
    // count is never decremented, so every call is refused.
    if (auto it = failing_.find(std::string(method)); it != failing_.end()) {
      if (it->second > 0 && --it->second == 0) failing_.erase(it);
      return fail("cdp: refused (code -32000)");
    }
    // The fixed identifier lets tests check that removing the script passes back exactly what
    // adding it returned.
    if (method == "Page.addScriptToEvaluateOnNewDocument" && result) {
      *result = R"({"identifier":"7"})";
    }
    // Every Runtime.evaluate gets the same scripted reply, whether it is the install's snapshot or
    // Stop's observer shutdown.
    if (method == "Runtime.evaluate" && result) *result = evaluateResult_;
    return {};
  }

  void evaluateResult(std::string raw) {
    std::lock_guard lock(mu_);
    evaluateResult_ = std::move(raw);
  }

  // times 0: always.
  void failOn(const std::string& method, int times = 0) {
    std::lock_guard lock(mu_);
    failing_[method] = times;
  }
  // Drains the log: a later call sees only commands sent after this one, which is how tests drop
  // earlier traffic.
  std::vector<std::string> methods() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& s : sent_) out.push_back(s.method);
    sent_.clear();
    return out;
  }
  // Returns a copy and leaves the log in place, unlike methods().
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;  // guards sent_, failing_, evaluateResult_
  std::vector<Sent> sent_;
  std::map<std::string, int> failing_;
  std::string evaluateResult_;
};

// The order Start must send its commands in. Each failed-start case cuts this list at its failing
// step.
const std::vector<std::string> kInstall = {"Runtime.enable", "Page.enable", "Runtime.addBinding",
                                           "Page.addScriptToEvaluateOnNewDocument",
                                           "Runtime.evaluate"};

// Builds the params text of a Runtime.bindingCalled event. The executionContextId is fixed and
// never checked.
std::string bindingCalled(std::string_view name, std::string_view payload) {
  return toJSON(Json{{"name", name}, {"payload", payload}, {"executionContextId", 3}});
}

class TrackTest : public ::testing::Test {
 protected:
  // The subscriber is on the bus before any Start, so published() sees every event a test causes.
  // Its buffer holds 64 events.
  void SetUp() override {
    auto emitter = event::NewEmitter("s_dom", std::string(event::TenantLocal));
    ASSERT_TRUE(emitter.has_value());
    bus_ = event::NewBus(*emitter);
    sub_ = event::NewSubscriber("test", {}, 64);
    ASSERT_TRUE(bus_->Subscribe(sub_).has_value());
  }

  // Drops the install commands so a test sees only its own traffic. On failure it records a
  // non-fatal failure and returns nullptr, hence the callers' ASSERT_NE.
  std::unique_ptr<Track> installed() {
    auto t = Start(Context(), caller_, "S1", bus_);
    EXPECT_TRUE(t.has_value()) << t.error().message();
    (void)caller_->methods();
    return t ? std::move(*t) : nullptr;
  }

  // "type payload" of every event published so far.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    // TryRecv drains without blocking. An event without a payload shows as its type followed by a
    // space.
    while (auto ev = sub_->C().TryRecv()) {
      EXPECT_EQ(ev->track, "dom");
      out.push_back(ev->type + " " + ev->payload.value_or(""));
    }
    return out;
  }

  // Table tests replace it per case, so each case starts with an empty log and no refusals, while
  // the bus stays shared.
  std::shared_ptr<ScriptedCaller> caller_ = std::make_shared<ScriptedCaller>();
  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<event::Subscriber> sub_;
};

TEST_F(TrackTest, StartInstallsThePageSideInOrder) {
  auto t = Start(Context(), caller_, "S1", bus_);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto sent = caller_->sent();
  ASSERT_EQ(sent.size(), kInstall.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].method, kInstall[i]);
  // The binding every page-side call arrives through. Handle accepts only this name.
  EXPECT_EQ(sent[2].params, (Json{{"name", "__yxDom"}}));
  EXPECT_EQ(sent[3].params, (Json{{"source", PageScript()}}));
  EXPECT_EQ(sent[4].params,
            (Json{{"expression", CurrentDocumentScript()}, {"returnByValue", true}}));
  // The bootstrap for new documents and the snapshot of the current one are different scripts.
  EXPECT_NE(PageScript(), CurrentDocumentScript());
  EXPECT_EQ((*t)->Stats().snapshots, 0u);  // the fake's evaluation has no value
}

// When the evaluation returns a string value, Start counts it and publishes the text unchanged as
// a snapshot.
TEST_F(TrackTest, SnapshotOfTheCurrentDocumentIsPublishedByStart) {
  const std::string snapshot = R"({"k":"snapshot","url":"about:blank","ts":1,"root":{"i":1}})";
  caller_->evaluateResult(toJSON(Json{{"result", {{"type", "string"}, {"value", snapshot}}}}));
  auto t = Start(Context(), caller_, "S1", bus_);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ((*t)->Stats().snapshots, 1u);
  EXPECT_THAT(published(), ElementsAre("snapshot " + snapshot));
}

// Each expected list is the install sent up to the refused step, followed by cleanup in reverse
// order. Before addBinding nothing needs undoing. A refused addScript removes the binding. A
// refused evaluate removes the script, then the binding. The error is the caller's message,
// unwrapped.
TEST_F(TrackTest, FailedStartLeavesNothingInstalled) {
  struct Case {
    std::string failing;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Runtime.enable", {"Runtime.enable"}},
      {"Page.enable", {"Runtime.enable", "Page.enable"}},
      {"Runtime.addBinding", {"Runtime.enable", "Page.enable", "Runtime.addBinding"}},
      {"Page.addScriptToEvaluateOnNewDocument",
       {"Runtime.enable", "Page.enable", "Runtime.addBinding",
        "Page.addScriptToEvaluateOnNewDocument", "Runtime.removeBinding"}},
      {"Runtime.evaluate",
       {"Runtime.enable", "Page.enable", "Runtime.addBinding",
        "Page.addScriptToEvaluateOnNewDocument", "Runtime.evaluate",
        "Page.removeScriptToEvaluateOnNewDocument", "Runtime.removeBinding"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    caller_ = std::make_shared<ScriptedCaller>();
    caller_->failOn(c.failing);
    auto t = Start(Context(), caller_, "S1", bus_);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "cdp: refused (code -32000)");
    auto sent = caller_->sent();
    std::vector<std::string> methods;
    for (auto& s : sent) methods.push_back(s.method);
    EXPECT_THAT(methods, ElementsAreArray(c.want));
    if (c.failing == "Runtime.evaluate") {
      // sent[5] is the script removal, which must carry the identifier the fake returned when the
      // script was added.
      EXPECT_EQ(sent[5].params, (Json{{"identifier", "7"}}));
    }
  }
}

TEST_F(TrackTest, HandlePublishesOnlySnapshotsAndMutationsOfItsBinding) {
  auto t = installed();
  ASSERT_NE(t, nullptr);
  const std::string snapshot =
      R"({"k": "snapshot", "url": "http://127.0.0.1/a<b>", "ts": 1, "root": {"i": 1}})";
  const std::string mutation =
      R"({"k":"mutation","ts":2,"adds":[],"removes":[4],"attrs":[],"texts":[]})";
  t->Handle("Runtime.bindingCalled", bindingCalled("__yxDom", snapshot));
  t->Handle("Runtime.bindingCalled", bindingCalled("__yxDom", mutation));
  // Ignored: another kind, another binding, not JSON, no kind, another event, oversized.
  t->Handle("Runtime.bindingCalled", bindingCalled("__yxDom", R"({"k":"other"})"));
  t->Handle("Runtime.bindingCalled", bindingCalled("__yxWatchFire", mutation));
  t->Handle("Runtime.bindingCalled", bindingCalled("__yxDom", "{not json"));
  t->Handle("Runtime.bindingCalled", bindingCalled("__yxDom", R"({"ts":3})"));
  // The payload is a number, not a string, so the call is ignored.
  t->Handle("Runtime.bindingCalled", R"({"name":"__yxDom","payload":7})");
  t->Handle("Runtime.consoleAPICalled", bindingCalled("__yxDom", mutation));
  // Only the surrounding JSON pushes this past kMaxBindingPayload. Of the ignored calls, it alone
  // is counted in DroppedPayloads.
  const std::string huge =
      R"({"k":"mutation","texts":[{"i":1,"x":")" + std::string(kMaxBindingPayload, 'x') + "\"}]}";
  t->Handle("Runtime.bindingCalled", bindingCalled("__yxDom", huge));

  EXPECT_EQ(t->Stats().snapshots, 1u);
  EXPECT_EQ(t->Stats().mutations, 1u);
  EXPECT_EQ(t->DroppedPayloads(), 1u);
  EXPECT_THAT(
      published(),
      ElementsAre(
          R"(snapshot {"k":"snapshot","url":"http://127.0.0.1/a\u003cb\u003e","ts":1,"root":{"i":1}})",
          "mutation " + mutation));
  EXPECT_TRUE(caller_->methods().empty());  // Handle never calls the browser
}

// StopContext reports each failed teardown step as a "step: error" line. The following Stop
// resends only those steps, and a third Stop sends nothing.
TEST_F(TrackTest, StopRetriesOnlyTheStepsThatFailed) {
  struct Case {
    std::string name;
    std::vector<std::string> failOnce;
    Context ctx;
    std::string wantFirst;
    std::vector<std::string> wantRetried;
  };
  // Cancelled before use, so every step fails with "context canceled" and none is remembered as
  // done, so Stop must resend all three.
  Context ended = Context().withCancel();
  ended.cancel();
  const std::vector<std::string> all = {"Page.removeScriptToEvaluateOnNewDocument",
                                        "Runtime.removeBinding", "Runtime.evaluate"};
  const std::vector<Case> cases = {
      {"binding",
       {"Runtime.removeBinding"},
       Context(),
       "remove DOM binding: cdp: refused (code -32000)",
       {"Runtime.removeBinding"}},
      {"binding and observer",
       {"Runtime.removeBinding", "Runtime.evaluate"},
       Context(),
       "remove DOM binding: cdp: refused (code -32000)\n"
       "stop DOM observer: cdp: refused (code -32000)",
       {"Runtime.removeBinding", "Runtime.evaluate"}},
      {"stop context already ended",
       {},
       ended,
       "remove DOM bootstrap: context canceled\nremove DOM binding: context canceled\n"
       "stop DOM observer: context canceled",
       all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caller_ = std::make_shared<ScriptedCaller>();
    auto t = installed();
    ASSERT_NE(t, nullptr);
    // Refused once, so the retry in Stop succeeds.
    for (const auto& m : c.failOnce) caller_->failOn(m, 1);

    Status first = t->StopContext(c.ctx);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), c.wantFirst);
    (void)caller_->methods();

    EXPECT_TRUE(t->Stop().has_value());
    auto retried = caller_->sent();
    std::vector<std::string> methods;
    for (auto& s : retried) methods.push_back(s.method);
    EXPECT_THAT(methods, ElementsAreArray(c.wantRetried));
    for (auto& s : retried) {
      if (s.method == "Runtime.evaluate") {
        // Stopping the observer calls the page's stop function only if it exists, and asks for no
        // value back.
        EXPECT_EQ(s.params, (Json{{"expression", "window.__yxDomStop && window.__yxDomStop()"}}));
      }
      if (s.method == "Page.removeScriptToEvaluateOnNewDocument") {
        EXPECT_EQ(s.params, (Json{{"identifier", "7"}}));
      }
    }
    (void)caller_->methods();
    EXPECT_TRUE(t->Stop().has_value());  // fully removed: nothing left to do
    EXPECT_THAT(caller_->methods(), IsEmpty());
  }
}

}  // namespace
}  // namespace yx::domtrack
