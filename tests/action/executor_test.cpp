// The executor against a scripted Caller, for what the real browser cannot be made to show: a
// CDP command that fails, a probe reply of unusual shape, a remote object that must be released
// on an error path, a cancellation between two commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "action/action.h"
#include "event/event.h"

namespace yx::action {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests the action executor against ScriptedCaller, which records each CDP command with its
// session id and answers it from a reply function each test supplies. The fixture subscribes to
// the "actions" track of an event bus, so a test can read back the started, finished and failed
// payloads its verb published. Each test checks the order of method names sent, their params, the
// returned error text and the events. Cancellation is triggered from inside a reply function, so
// it falls between two commands at a point the test chooses.
struct Sent {
  std::string method;
  Json params;
};

// Answers each command with what `reply` returns for it (raw result text or an error) and keeps
// every command it was given.
class ScriptedCaller final : public Caller {
 public:
  using Reply = std::function<Result<std::string>(const Context&, const Sent&)>;
  explicit ScriptedCaller(Reply reply) : reply_(std::move(reply)) {}

  // The done check comes before recording, so a command issued on an already-cancelled context
  // leaves no trace in sent_ or sessions_. The reply then runs outside the lock.
  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string* result) override {
    if (ctx.done()) return fail(*ctx.err());  // as the CDP client: nothing sent
    Sent s{std::string(method), params};
    {
      std::lock_guard lock(mu_);
      sent_.push_back(s);
      sessions_.emplace_back(sessionID);
    }
    // The reply gets the caller's own context, which lets a test cancel it mid-verb.
    auto r = reply_(ctx, s);
    if (!r) return fail(r.error());
    // result may be null; the raw reply text is copied only when the executor asks for it.
    if (result) *result = *r;
    return {};
  }
  // One command after the other, each answered as Call answers it.
  std::vector<Result<std::string>> CallBatch(const Context& ctx,
                                             std::span<const cdp::Command> commands,
                                             std::string_view sessionID) override {
    // A failing command does not stop the loop: each command gets its own entry. If a reply
    // cancels the context, every later command in the batch fails with the context's error and is
    // not recorded.
    std::vector<Result<std::string>> out;
    for (const auto& c : commands) {
      std::string raw;
      auto st = Call(ctx, c.method, c.params, sessionID, &raw);
      out.push_back(st ? Result<std::string>(std::move(raw)) : fail(st.error()));
    }
    return out;
  }

  // Each accessor copies under the lock and returns a snapshot, not a live view.
  std::vector<std::string> methods() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& s : sent_) out.push_back(s.method);
    return out;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> sessions() const {
    std::lock_guard lock(mu_);
    return sessions_;
  }

 private:
  Reply reply_;
  mutable std::mutex mu_;  // guards sent_ and sessions_
  std::vector<Sent> sent_;
  std::vector<std::string> sessions_;
};

// A "Runtime.evaluate" reply whose value is v.
std::string valueReply(const Json& v) { return toJSON(Json{{"result", {{"value", v}}}}); }

// The box of a probe reply, as the executor reads it.
Box decodeBoxForTest(const Json& v) {
  // A missing key takes its default: 0.0, an empty string, or false. The Type test uses this to
  // build a caller's sample equal to what the probe returns.
  return Box{.cx = v.value("cx", 0.0),
             .cy = v.value("cy", 0.0),
             .x = v.value("x", 0.0),
             .y = v.value("y", 0.0),
             .w = v.value("w", 0.0),
             .h = v.value("h", 0.0),
             .tag = v.value("tag", ""),
             .reason = v.value("reason", ""),
             .actionable = v.value("actionable", false)};
}

// The geometry is self-consistent: cx 50.5 = x 0 + w 101 / 2, and cy 20 = y 10 + h 20 / 2.
const Json kActionable = {{"actionable", true}, {"reason", ""}, {"cx", 50.5},
                          {"cy", 20},           {"x", 0},       {"y", 10},
                          {"w", 101},           {"h", 20},      {"tag", "BUTTON"}};

class ExecutorTest : public ::testing::Test {
 protected:
  // A failed ASSERT here stops the test before its body runs. The filter keeps only the "actions"
  // track.
  void SetUp() override {
    auto em = event::NewEmitter("s_test", std::string(event::TenantLocal));
    ASSERT_TRUE(em.has_value());
    bus_ = event::NewBus(*em);
    sub_ = event::NewSubscriber("test", event::Filter{{"actions"}, {}, 0}, 0);
    ASSERT_TRUE(bus_->Subscribe(sub_).has_value());
  }

  // Each call replaces caller_, so in a looped test caller_ only sees the commands of the current
  // executor. The session id "sess-1" is what the tests expect to find on every command.
  std::unique_ptr<Executor> executor(ScriptedCaller::Reply reply) {
    caller_ = std::make_shared<ScriptedCaller>(std::move(reply));
    return NewExecutor(caller_, "sess-1", bus_);
  }

  // The payloads published so far.
  std::vector<Json> events() {
    std::vector<Json> out;
    while (auto ev = sub_->C().TryRecv()) {
      EXPECT_EQ(ev->track, "actions");
      // An event with no payload parses as JSON null, and its "kind" then cannot match the event
      // type.
      auto p = parseJSON(ev->payload.value_or("null"));
      EXPECT_TRUE(p.has_value());
      EXPECT_EQ(ev->type, (*p)["kind"]);
      out.push_back(*p);
    }
    return out;
  }

  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<event::Subscriber> sub_;
  std::shared_ptr<ScriptedCaller> caller_;
};

// Both probes report actionable, and the press fails. The mouse release is never attempted, and
// the caller's error text reaches both the Status and the failed event with nothing prefixed.
TEST_F(ExecutorTest, FailedPressStopsTheClickAndIsPublishedUnwrapped) {
  auto ex = executor([](const Context&, const Sent& s) -> Result<std::string> {
    if (s.method == "Runtime.evaluate") return valueReply(kActionable);
    return fail(Error("cdp: Input.dispatchMouseEvent timed out after 30s"));
  });
  auto st = ex->Click(Context(), "#b");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cdp: Input.dispatchMouseEvent timed out after 30s");
  // Two probes run before the press; no second mouse event follows the failed one.
  EXPECT_THAT(caller_->methods(),
              ElementsAre("Runtime.evaluate", "Runtime.evaluate", "Input.dispatchMouseEvent"));
  for (auto& s : caller_->sessions()) EXPECT_EQ(s, "sess-1");
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1], (Json{{"kind", "failed"},
                          {"step_id", "step_1"},
                          {"verb", "click"},
                          {"input_path", "cdp"},
                          {"result", {{"error", st.error().message()}}}}));
}

// Keys differ from the usual spelling only in letter case. Keys that are absent, such as w, still
// read as zero.
TEST_F(ExecutorTest, ProbeResultIsReadWithoutRegardToLetterCase) {
  auto ex = executor([](const Context&, const Sent&) -> Result<std::string> {
    return valueReply(Json{{"Actionable", true}, {"CX", 7.5}, {"cY", 8}, {"TAG", "A"}});
  });
  auto box = ex->WaitFor(Context(), "a", 1s);
  ASSERT_TRUE(box.has_value()) << box.error().message();
  EXPECT_EQ(box->cx, 7.5);
  EXPECT_EQ(box->cy, 8);
  EXPECT_EQ(box->tag, "A");
  EXPECT_EQ(box->w, 0);  // absent: zero
}

// A wait shorter than the polling interval probes once; a blank reason reads "timeout" there and
// "not_actionable" in the settle phase of a pointer verb.
TEST_F(ExecutorTest, BlankReasonsAreNamedByTheWaitThatGaveUp) {
  auto ex = executor([](const Context&, const Sent&) -> Result<std::string> {
    return valueReply(Json{{"actionable", false}, {"reason", ""}});
  });
  // last receives the final probe, whose reason is blank. The error reports "timeout" even though
  // last.reason stays empty.
  Box last;
  last.reason = "untouched";
  auto box = ex->WaitFor(Context(), "#x", 10ms, &last);
  ASSERT_FALSE(box.has_value());
  EXPECT_EQ(box.error().message(), "action: \"#x\" is not actionable: timeout");
  ASSERT_NE(box.error().as<NotActionableError>(), nullptr);
  EXPECT_EQ(box.error().as<NotActionableError>()->reason, "timeout");
  EXPECT_EQ(last.reason, "");
  // With 10ms, shorter than the polling interval, exactly one probe is sent.
  EXPECT_EQ(caller_->methods().size(), 1u);
}

// The exception text from exceptionDetails.text goes into the error, and out is written only on
// success.
TEST_F(ExecutorTest, EvaluateThrewCarriesTheExceptionText) {
  auto ex = executor([](const Context&, const Sent&) -> Result<std::string> {
    return R"({"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught ReferenceError"}})";
  });
  Json out = "untouched";
  auto st = ex->Evaluate(Context(), "nope()", &out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "action: evaluate threw: Uncaught ReferenceError");
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(caller_->sent()[0].params,
            (Json{{"expression", "nope()"}, {"returnByValue", true}, {"awaitPromise", true}}));
}

// A result of type undefined has no "value", so the call succeeds without assigning out.
TEST_F(ExecutorTest, ValueOfUndefinedLeavesOutUntouched) {
  auto ex = executor([](const Context&, const Sent&) -> Result<std::string> {
    return R"({"result":{"type":"undefined"}})";
  });
  Json out = "untouched";
  ASSERT_TRUE(ex->Evaluate(Context(), "undefined", &out).has_value());
  EXPECT_EQ(out, "untouched");
}

// Once the remote object exists, every way out releases it: a failed describe, a node that
// cannot be resolved, a refused setFileInputFiles, a cancellation between the commands.
TEST_F(ExecutorTest, RemoteObjectIsReleasedOnEveryPathAfterItWasObtained) {
  // failAt "node0" names no method: it makes DOM.describeNode answer with backendNodeId 0.
  struct Case {
    std::string name;
    std::string failAt;  // the method that fails (or cancels)
    bool cancel;
    std::string want;  // error text
    std::vector<std::string> methods;
  };
  // Two of these are returnByValue probes. The one without returnByValue is answered with objectId
  // obj-7, which is how the reply below tells them apart.
  const std::vector<std::string> head = {"Runtime.evaluate", "Runtime.evaluate",
                                         "Runtime.evaluate"};
  auto with = [&](std::vector<std::string> tail) {
    auto v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  std::vector<Case> cases = {
      {"describe fails", "DOM.describeNode", false, "cdp: No node (code -32000)",
       with({"DOM.describeNode", "Runtime.releaseObject"})},
      {"no backend node", "node0", false,
       "action: set_file_input \"input[type=file]\": could not resolve a DOM node",
       with({"DOM.describeNode", "Runtime.releaseObject"})},
      {"set files fails", "DOM.setFileInputFiles", false, "cdp: Not a file input (code -32000)",
       with({"DOM.describeNode", "DOM.setFileInputFiles", "Runtime.releaseObject"})},
      {"cancelled", "DOM.describeNode", true, "context canceled",
       with({"DOM.describeNode", "Runtime.releaseObject"})},
      {"success", "", false, "",
       with({"DOM.describeNode", "DOM.setFileInputFiles", "Runtime.releaseObject"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cancellable context per case. The reply captures ctx and c by reference, so it can
    // cancel this exact context.
    Context ctx = Context().withCancel();
    auto ex = executor([&](const Context&, const Sent& s) -> Result<std::string> {
      if (s.method == "Runtime.evaluate") {
        if (!s.params.contains("returnByValue")) return R"({"result":{"objectId":"obj-7"}})";
        return valueReply(kActionable);
      }
      if (s.method == "DOM.describeNode") {
        if (c.cancel) {
          // The cancel happens during describeNode. Runtime.releaseObject is still expected
          // afterwards, and ScriptedCaller records nothing sent on a done context, so the release
          // must go out on a context that is not cancelled.
          ctx.cancel();
          return fail(*ctx.err());
        }
        if (c.failAt == "DOM.describeNode") return fail(Error("cdp: No node (code -32000)"));
        return c.failAt == "node0" ? R"({"node":{"backendNodeId":0}})"
                                   : R"({"node":{"backendNodeId":42}})";
      }
      if (s.method == "DOM.setFileInputFiles" && c.failAt == s.method) {
        return fail(Error("cdp: Not a file input (code -32000)"));
      }
      return "{}";
    });
    auto st = ex->SetFileInput(ctx, "input[type=file]", "/tmp/a b.txt");
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_EQ(caller_->methods(), c.methods);
    auto sent = caller_->sent();
    // On every path the last command releases obj-7.
    EXPECT_EQ(sent.back().params, (Json{{"objectId", "obj-7"}}));
    if (c.name == "success") {
      // sent[4] is the setFileInputFiles call. It carries the path unchanged, space included, and
      // the backendNodeId 42 taken from describeNode.
      EXPECT_EQ(sent[4].params, (Json{{"files", {"/tmp/a b.txt"}}, {"backendNodeId", 42}}));
    }
    auto evs = events();
    ASSERT_EQ(evs.size(), 2u);
    // Each case publishes one started event and one closing event: finished when no error is
    // expected, failed otherwise.
    EXPECT_EQ(evs[1]["kind"], c.want.empty() ? "finished" : "failed");
  }
}

TEST_F(ExecutorTest, NoRemoteObjectMeansNothingToRelease) {
  struct Case {
    std::string reply;
    std::string want;
  };
  // Neither reply carries an objectId, so no describeNode or releaseObject follows. A null subtype
  // is reported as not_found, and an exception reports its text.
  for (const auto& c : std::vector<Case>{
           {R"({"result":{"type":"object","subtype":"null","value":null}})",
            "action: set_file_input \"#f\": not_found"},
           {R"({"result":{},"exceptionDetails":{"text":"Uncaught"}})",
            "action: set_file_input \"#f\": Uncaught"},
       }) {
    auto ex = executor([&](const Context&, const Sent& s) -> Result<std::string> {
      if (s.params.contains("returnByValue")) return valueReply(kActionable);
      return c.reply;
    });
    auto st = ex->SetFileInput(Context(), "#f", "/x");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_THAT(caller_->methods(),
                ElementsAre("Runtime.evaluate", "Runtime.evaluate", "Runtime.evaluate"));
  }
}

// A cancellation during the settle phase ends the verb at its next wait: no input is sent.
TEST_F(ExecutorTest, CancelledClickSendsNoInput) {
  Context ctx = Context().withCancel();
  int probes = 0;
  auto ex = executor([&](const Context&, const Sent&) -> Result<std::string> {
    // The third probe cancels. The verb notices at its next wait, so no fourth probe and no mouse
    // event is sent.
    if (++probes == 3) ctx.cancel();
    return valueReply(Json{{"actionable", false}, {"reason", "not_found"}});
  });
  auto st = ex->Click(ctx, "#late");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(probes, 3);
  for (auto& m : caller_->methods()) EXPECT_EQ(m, "Runtime.evaluate");
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  // The failed event carries the cancellation text as its error.
  EXPECT_EQ(evs[1]["result"]["error"], "context canceled");
}

// The pressed half of a click went out, then the call was cancelled: the release is not sent.
TEST_F(ExecutorTest, CancelledBetweenPressAndReleaseSendsNothingMore) {
  Context ctx = Context().withCancel();
  auto ex = executor([&](const Context&, const Sent& s) -> Result<std::string> {
    // ClickAt takes coordinates and sends no probe, so the first command is the press, and it
    // cancels the context.
    if (s.method == "Input.dispatchMouseEvent") ctx.cancel();
    return "{}";
  });
  auto st = ex->ClickAt(ctx, 3, 4);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_THAT(caller_->methods(), ElementsAre("Input.dispatchMouseEvent"));
}

TEST_F(ExecutorTest, WithoutABusEveryVerbWorks) {
  // This caller is local and caller_ stays unset. With a null bus there are no events to read;
  // only the Status of each verb is checked.
  auto caller =
      std::make_shared<ScriptedCaller>([](const Context&, const Sent& s) -> Result<std::string> {
        if (s.method == "Runtime.evaluate") return valueReply(kActionable);
        return "{}";
      });
  auto ex = NewExecutor(caller, "sess-1", nullptr);
  EXPECT_TRUE(ex->Click(Context(), "#b").has_value());
  EXPECT_TRUE(ex->Press(Context(), "Enter").has_value());
  EXPECT_TRUE(ex->DragTo(Context(), 1, 2, 3, 4).has_value());
  EXPECT_TRUE(ex->ScrollBy(Context(), 0, 10).has_value());
}

// A sample from a preceding wait counts as the first of Type's stability check: one more probe,
// no sooner than the re-sample interval after it. A box that has moved since gets the whole check.
TEST_F(ExecutorTest, TypeCountsTheCallersSampleUnlessTheElementMovedSince) {
  // Both cases use the same caller sample built from kActionable, taken at t0.
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "still");
    auto ex = executor([&](const Context&, const Sent& s) -> Result<std::string> {
      if (s.method != "Runtime.evaluate") return "{}";
      Json box = kActionable;
      // When moved, every probe differs from the sample but agrees with the other probes, so
      // stability is found among the probes alone.
      if (moved) box["cx"] = 80;  // the caller's sample had 50.5
      return valueReply(box);
    });
    Box seen = decodeBoxForTest(kActionable);
    const TimePoint t0 = SteadyClock::now();
    ASSERT_TRUE(ex->Type(Context(), "#i", "hi", Seen{seen, t0}).has_value());
    // Still: one probe confirms the sample, no sooner than kStableResample after t0. Moved: three
    // probes, spanning at least two intervals.
    EXPECT_GE(SteadyClock::now() - t0, (moved ? 2 : 1) * kStableResample);
    // Three trailing commands follow the probes: press, release and insertText.
    std::vector<std::string> want(moved ? 3 : 1, "Runtime.evaluate");
    for (auto m : {"Input.dispatchMouseEvent", "Input.dispatchMouseEvent", "Input.insertText"}) {
      want.push_back(m);
    }
    EXPECT_EQ(caller_->methods(), want);
    auto sent = caller_->sent();
    // want.size() - 3 indexes the press, whose x is the latest probe's cx: 80 when moved, 50.5
    // otherwise.
    EXPECT_EQ(sent[want.size() - 3].params["x"], moved ? 80 : 50.5);
  }
}

// The focusing click failed: the text is not inserted wherever the focus happens to be.
TEST_F(ExecutorTest, TypeInsertsNothingAfterAFailedClick) {
  auto ex = executor([](const Context&, const Sent& s) -> Result<std::string> {
    if (s.method == "Runtime.evaluate") return valueReply(kActionable);
    // Only the press fails. The release and insertText would otherwise be answered with "{}".
    if (s.method == "Input.dispatchMouseEvent" && s.params["type"] == "mousePressed") {
      return fail(Error("cdp: Input.dispatchMouseEvent timed out after 30s"));
    }
    return "{}";
  });
  auto st = ex->Type(Context(), "#i", "secret");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cdp: Input.dispatchMouseEvent timed out after 30s");
  // insertText must not appear at all, not merely fail.
  for (auto& m : caller_->methods()) EXPECT_NE(m, "Input.insertText");
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1]["kind"], "failed");
}

// Step ids count up per executor (step_1, step_2, step_3). Each verb publishes a started event and
// a finished event, six in total.
TEST_F(ExecutorTest, StepsAreNumberedPerExecutorWithTheirArgsAndResults) {
  auto ex = executor([](const Context&, const Sent& s) -> Result<std::string> {
    if (s.method == "Page.navigate") return R"({"frameId":"f","loaderId":"L1"})";
    return "{}";
  });
  ASSERT_TRUE(ex->ScrollBy(Context(), -3, 7).has_value());
  auto loader = ex->NavigateResult(Context(), "http://127.0.0.1/x");
  ASSERT_TRUE(loader.has_value());
  // NavigateResult returns the loaderId taken from the Page.navigate reply.
  EXPECT_EQ(*loader, "L1");
  ASSERT_TRUE(ex->Reload(Context()).has_value());
  auto evs = events();
  ASSERT_EQ(evs.size(), 6u);
  EXPECT_EQ(evs[0], (Json{{"kind", "started"},
                          {"step_id", "step_1"},
                          {"verb", "scroll_by"},
                          {"input_path", "cdp"},
                          {"args", {{"dx", -3}, {"dy", 7}}}}));
  // scroll_by reports its own arguments as its result.
  EXPECT_EQ(evs[1]["result"], (Json{{"dx", -3}, {"dy", 7}}));
  EXPECT_EQ(evs[2]["step_id"], "step_2");
  EXPECT_EQ(evs[3]["result"], (Json{{"url", "http://127.0.0.1/x"}}));
  EXPECT_EQ(
      evs[5],
      (Json{
          {"kind", "finished"}, {"step_id", "step_3"}, {"verb", "reload"}, {"input_path", "cdp"}}));
  auto sent = caller_->sent();
  // Scrolling is done with a Runtime.evaluate expression, with the arguments written with no
  // spaces between them.
  EXPECT_EQ(sent[0].params["expression"], "window.scrollBy(-3,7)");
  EXPECT_EQ(sent[1].params, (Json{{"url", "http://127.0.0.1/x"}}));
  // Reload is sent with null params, not an empty object.
  EXPECT_TRUE(sent[2].params.is_null());
}

}  // namespace
}  // namespace yx::action
