// The watch engine in Debian's chromium, launched once for the suite as the unprivileged user
// running the tests, with fixture pages served on 127.0.0.1: each test gets a page of its own in a
// fresh browser context, attached in flat mode, whose CDP events are routed to its engine.
#include "fixture/browser_suite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cdp/cdp.h"
#include "core/json.h"
#include "event/event.h"
#include "watch/watch.h"

namespace yx::watch {
namespace {

using namespace std::chrono_literals;

// Pages served per path. startLater sets the text 200 ms after it is called, nav-b adds #late 300
// ms after it loads, and text.html offers #t for text and #k for an attribute.
const std::map<std::string, std::string> kPages = {
    {"/present.html", R"(<!doctype html><div id="here">here text</div>)"},
    {"/empty.html", R"(<!doctype html><p>nothing happens here</p>)"},
    {"/later.html", R"(<!doctype html><div id="box"></div><script>
function startLater() {
  setTimeout(function () { document.getElementById('box').textContent = 'arrived late'; }, 200);
}
</script>)"},
    {"/nav-a.html", R"(<!doctype html><p>first document</p>)"},
    {"/nav-b.html", R"(<!doctype html><p>second document</p><script>
setTimeout(function () {
  var d = document.createElement('div'); d.id = 'late'; document.body.appendChild(d);
}, 300);
</script>)"},
    {"/text.html", R"(<!doctype html><pre id="t"></pre><div id="k"></div>)"},
};

// Polls cond every 20 ms until it holds or the limit passes; the last answer.
bool waitUntil(const std::function<bool()>& cond, Duration limit) {
  // The condition is checked before the deadline, so a condition that already holds returns true
  // even with a zero limit.
  auto deadline = SteadyClock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class WatchChromiumTest : public fixture::PageSuite {
 protected:
  static void SetUpTestSuite() {
    PageSuite::SetUpTestSuite();
    for (const auto& [path, html] : kPages) server_->page(path, html);
  }

  void SetUp() override {
    PageSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The engine sends commands through the shared browser connection on this test's session and
    // publishes to bus_.
    engine_ = NewEngine(std::make_shared<cdp::CallerFor<Caller>>(browser_->shared()), sess_, bus_);
    // The dispatching thread may still be inside the handler after it is replaced: it holds the
    // engine only while it delivers.
    std::weak_ptr<Engine> weak = engine_;
    const std::string sess = sess_;
    // The handler drops events from other sessions, so each test's engine sees only its own page.
    // weak.lock lets delivery stop once engine_ is released.
    client().OnEvent(
        [weak, sess](std::string_view method, std::string_view sessionID, std::string_view params) {
          if (sessionID != sess) return;
          if (auto e = weak.lock()) e->Handle(method, params);
        });
    // Expect is used only after Install has succeeded on this page.
    ASSERT_TRUE(engine_->Install(ctx()).has_value());
  }

  void TearDown() override {
    // The handler is cleared before the engine is released, so no new delivery starts afterwards.
    // browser_ is null when suite setup failed.
    if (browser_ != nullptr) client().OnEvent(nullptr);
    engine_.reset();
    PageSuite::TearDown();
  }

  static cdp::Client& client() { return browser_->client(); }

  // The command's result; a failure fails the test and gives an empty object.
  Json call(std::string_view method, const Json& params) {
    auto r = browser_->call(ctx(), method, params, sess_);
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().message();
    return r ? *r : Json::object();
  }

  // True only when the page's watcher table holds this ID. The ID is passed through quoteJSON, and
  // any evaluation result other than JSON true counts as false.
  bool holds(const std::string& id) {
    return eval("!!(window.__yxWatch && window.__yxWatch.watchers[" + quoteJSON(id) + "])") ==
           Json(true);
  }

  void navigate(const std::string& path) {
    // Navigation has its own 20 s limit and fails fatally, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    auto st = browser_->navigate(Context().withTimeout(20s), sess_, url(path));
    ASSERT_TRUE(st.has_value()) << path << ": " << st.error().message();
  }

  // Runs Expect on a thread of its own.
  std::future<Result<Outcome>> expectAsync(Context c, std::string kind, std::string arg,
                                           Duration timeout) {
    // std::launch::async forces a new thread, so Expect blocks there while the test changes the
    // page. All arguments are copied into the lambda.
    return std::async(std::launch::async, [this, c, kind, arg, timeout] {
      return engine_->Expect(c, kind, arg, timeout);
    });
  }

  // The events published so far as (type, payload).
  std::vector<std::pair<std::string, Json>> published() {
    std::vector<std::pair<std::string, Json>> out;
    // Drains the subscription without blocking, and expects every event on the "watchers" track. A
    // missing payload parses as null, and an unparsable one becomes an empty Json.
    while (auto ev = sub_->C().TryRecv()) {
      EXPECT_EQ(ev->track, "watchers");
      out.emplace_back(ev->type, parseJSON(ev->payload.value_or("null")).value_or(Json()));
    }
    return out;
  }

  std::shared_ptr<Engine> engine_;
};

// Conditions already true fire at registration, reporting the caller's text as the match.
TEST_F(WatchChromiumTest, ConditionAlreadyTrueFiresAtRegistration) {
  ASSERT_NO_FATAL_FAILURE(navigate("/present.html"));
  struct Case {
    std::string kind, arg;
  };
  const std::vector<Case> cases = {
      {"appear", "#here"}, {"gone", "#nothing-matches"}, {"text", "here text"}};
  // Watcher IDs are "w1", "w2" and so on, one per Expect on this engine in call order, so n tracks
  // the next ID.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string id = "w" + std::to_string(++n);
    auto r = engine_->Expect(ctx(), c.kind, c.arg, 20s);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->fired);
    EXPECT_EQ(r->firing.watcherID, id);
    EXPECT_EQ(r->firing.match, c.arg);
    EXPECT_GE(r->firing.latencyMS, 0);
    EXPECT_FALSE(holds(id)) << "a fired watcher stays in the page";

    auto events = published();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "registered");
    EXPECT_EQ(events[0].second,
              (Json{{"kind", "registered"}, {"watcher_id", id}, {"match", c.kind + ":" + c.arg}}));
    EXPECT_EQ(events[1].first, "fired");
    EXPECT_EQ(events[1].second, (Json{{"kind", "fired"},
                                      {"watcher_id", id},
                                      {"match", c.arg},
                                      {"latency_ms", r->firing.latencyMS}}));
  }
}

TEST_F(WatchChromiumTest, TextAddedLaterFires) {
  ASSERT_NO_FATAL_FAILURE(navigate("/later.html"));
  auto f = expectAsync(ctx(), "text", "arrived late", 20s);
  // Waiting until the page holds w1 makes sure the watcher exists before the text changes. The 200
  // ms delay then makes the latency strictly positive.
  ASSERT_TRUE(waitUntil([&] { return holds("w1"); }, 10s));
  eval("startLater()");
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->fired);
  EXPECT_EQ(r->firing.watcherID, "w1");
  EXPECT_EQ(r->firing.match, "arrived late");
  EXPECT_GT(r->firing.latencyMS, 0);
  auto events = published();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "registered");
  EXPECT_EQ(events[1].first, "fired");
  EXPECT_EQ(events[1].second["latency_ms"], Json(r->firing.latencyMS));
}

// A timeout is an outcome, not an error, and the page stops watching.
TEST_F(WatchChromiumTest, ExpectationsThatNeverHoldTimeOutAndLeaveThePage) {
  ASSERT_NO_FATAL_FAILURE(navigate("/present.html"));
  struct Case {
    std::string name, kind, arg;
  };
  const std::vector<Case> cases = {
      {"nothing happens", "appear", "#missing"},
      {"unknown kind", "visible", "#here"},
      {"selector the page rejects", "appear", "[[["},
      {"kind written to break out", "x\"); window.__pwned = 1; (\"", "#here"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "w" + std::to_string(++n);
    // Each case must end as a timeout after 1 s: not fired, a default Firing, the watcher removed
    // from the page, and only the "registered" event published.
    auto r = engine_->Expect(ctx(), c.kind, c.arg, 1s);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->fired);
    EXPECT_EQ(r->firing, Firing{});
    EXPECT_FALSE(holds(id));
    auto events = published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "registered");
  }
  // The kind text that tries to break out of a string literal must not have run as script.
  EXPECT_EQ(eval("typeof window.__pwned"), Json("undefined"));
}

TEST_F(WatchChromiumTest, PendingExpectationMovesToTheNextDocument) {
  ASSERT_NO_FATAL_FAILURE(navigate("/nav-a.html"));
  auto f = expectAsync(ctx(), "appear", "#late", 25s);
  ASSERT_TRUE(waitUntil([&] { return holds("w1"); }, 10s));
  // w1 was registered in nav-a, and #late exists only 300 ms after nav-b loads. So firing under
  // the same ID shows the pending watcher was installed again in the new document.
  call("Page.navigate", Json{{"url", url("/nav-b.html")}});
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->fired) << "not re-registered in the new document";
  EXPECT_EQ(r->firing, (Firing{"w1", "#late", r->firing.latencyMS}));
  EXPECT_EQ(eval("location.pathname"), Json("/nav-b.html"));
  EXPECT_FALSE(holds("w1"));
}

TEST_F(WatchChromiumTest, ConcurrentExpectationsAreDeliveredIndependently) {
  ASSERT_NO_FATAL_FAILURE(navigate("/empty.html"));
  auto a = expectAsync(ctx(), "appear", "#a", 25s);
  ASSERT_TRUE(waitUntil([&] { return holds("w1"); }, 10s));
  auto b = expectAsync(ctx(), "appear", "#b", 25s);
  ASSERT_TRUE(waitUntil([&] { return holds("w2"); }, 10s));

  eval("document.body.appendChild(document.createElement('div')).id = 'b'");
  ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
  auto rb = b.get();
  ASSERT_TRUE(rb.has_value()) << rb.error().message();
  EXPECT_TRUE(rb->fired);
  EXPECT_EQ(rb->firing.watcherID, "w2");
  EXPECT_EQ(rb->firing.match, "#b");
  // When #b fires, the first expectation must still be pending and still registered in the page.
  EXPECT_EQ(a.wait_for(0s), std::future_status::timeout) << "the other expectation ended too";
  EXPECT_TRUE(holds("w1"));

  eval("document.body.appendChild(document.createElement('div')).id = 'a'");
  ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
  auto ra = a.get();
  ASSERT_TRUE(ra.has_value()) << ra.error().message();
  EXPECT_TRUE(ra->fired);
  EXPECT_EQ(ra->firing.watcherID, "w1");
  EXPECT_EQ(ra->firing.match, "#a");
}

TEST_F(WatchChromiumTest, CancellationReturnsTheContextsErrorAndUnregisters) {
  ASSERT_NO_FATAL_FAILURE(navigate("/empty.html"));
  Context c = Context().withCancel();
  auto f = expectAsync(c, "appear", "#never", 60s);
  ASSERT_TRUE(waitUntil([&] { return holds("w1"); }, 10s));
  // Cancelling the context must end Expect with ErrCanceled and also remove the watcher from the
  // page.
  c.cancel();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().message();
  EXPECT_FALSE(holds("w1")) << "the page still watches for a cancelled expectation";
}

// Texts that would end a string literal, a line or a script element reach the page intact.
TEST_F(WatchChromiumTest, CallerTextReachesThePageUnchanged) {
  ASSERT_NO_FATAL_FAILURE(navigate("/text.html"));
  struct Case {
    std::string name, kind, arg, setup;
  };
  const std::vector<Case> cases = {
      {"quotes", "text", "he said \"hi\" and 'bye'", ""},
      {"backslashes", "text", "back\\slash \\\\ \\u0041 end", ""},
      {"script end tag", "text", "</script><script>window.__pwned = 1</script>", ""},
      {"line and paragraph separators", "text", "line\u2028sep\u2029para", ""},
      {"new lines", "text", "two\nlines\r\nthree", ""},
      {"string breakout", "text", "\"); window.__pwned = 1; (\"", ""},
      {"selector with quotes", "appear", "[data-k=\"a\\\"b</script>\u2028\"]",
       "document.getElementById('k').setAttribute('data-k', " + quoteJSON("a\"b</script>\u2028") +
           ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without setup the caller's text is put into #t; the selector case instead sets #k's
    // attribute so that the selector matches. Either way the condition already holds when Expect
    // is called.
    eval(c.setup.empty() ? "document.getElementById('t').textContent = " + quoteJSON(c.arg)
                         : c.setup);
    auto r = engine_->Expect(ctx(), c.kind, c.arg, 5s);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->fired);
    EXPECT_EQ(r->firing.match, c.arg);
    auto events = published();
    ASSERT_FALSE(events.empty());
    // The "registered" event reports kind and arg joined by a colon, with the arg byte for byte.
    EXPECT_EQ(events[0].second["match"], Json(c.kind + ":" + c.arg));
  }
  EXPECT_EQ(eval("typeof window.__pwned"), Json("undefined"));
}

// Any script of the page can call the binding: a payload beyond the limit is dropped and counted,
// one at the limit still delivered.
TEST_F(WatchChromiumTest, OversizedBindingPayloadIsDroppedAndCounted) {
  ASSERT_NO_FATAL_FAILURE(navigate("/empty.html"));
  Context c = Context().withCancel();
  auto f = expectAsync(c, "appear", "#never", 60s);
  ASSERT_TRUE(waitUntil([&] { return holds("w1"); }, 10s));
  ASSERT_EQ(published().size(), 1u);
  // A firing for the pending watcher, forged by the page, whose payload is n bytes of UTF-8 long:
  // its match is made of `ch` (one or two bytes) and an "x" when one byte is left over. The
  // browser writes characters beyond ASCII as \u escapes, so the event carries more than n bytes.
  auto forge = [&](size_t n, std::string ch) {
    // With ch = "x" and n one past the limit, the payload is exactly one byte too long. With a
    // two-byte ch, k characters fill as much as they can and at most one "x" fills the odd byte
    // left. Either way, size(p) equals n in UTF-8 bytes.
    return "(function () { var n = " + std::to_string(n) + ", ch = " + quoteJSON(ch) +
           ", size = function (s) { return new TextEncoder().encode(s).length; };"
           " var base = JSON.stringify({id: 'w1', match: '', latency: 1});"
           " var w = size(ch), k = Math.floor((n - size(base)) / w);"
           " var m = ch.repeat(k) + 'x'.repeat(n - size(base) - k * w);"
           " var p = JSON.stringify({id: 'w1', match: m, latency: 1});"
           " window.__yxWatchFire(p); return size(p); })()";
  };
  EXPECT_EQ(eval(forge(kMaxBindingPayload + 1, "x")), Json(kMaxBindingPayload + 1));
  // Binding calls are delivered asynchronously, so the drop count is polled.
  ASSERT_TRUE(waitUntil([&] { return engine_->DroppedPayloads() == 1; }, 10s));
  EXPECT_EQ(eval(forge(kMaxBindingPayload + 1, "\u00e9")), Json(kMaxBindingPayload + 1));
  ASSERT_TRUE(waitUntil([&] { return engine_->DroppedPayloads() == 2; }, 10s));
  // Both oversized payloads, one plain and one with escaped characters, must leave the expectation
  // pending and publish nothing.
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "an oversized payload was delivered";
  EXPECT_TRUE(published().empty());

  EXPECT_EQ(eval(forge(kMaxBindingPayload, "\u00e9")), Json(kMaxBindingPayload));
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->fired);
  EXPECT_EQ(r->firing.watcherID, "w1");
  // The match's byte length is the payload size minus the bytes of the same JSON with an empty
  // match, so nothing was cut. Its first four bytes are two two-byte characters.
  EXPECT_EQ(r->firing.match.size(),
            kMaxBindingPayload - std::string(R"({"id":"w1","match":"","latency":1})").size());
  EXPECT_EQ(r->firing.match.substr(0, 4), "\u00e9\u00e9");
  // The payload at the limit was delivered, so the drop count stays at 2.
  EXPECT_EQ(engine_->DroppedPayloads(), 2u);
  auto events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "fired");
}

}  // namespace
}  // namespace yx::watch
