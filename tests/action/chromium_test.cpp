// The action executor against the real browser: Debian's chromium, launched once for the suite as
// the unprivileged user running the tests, fixture pages served on 127.0.0.1. Pages record the
// input events they receive (window.__log), so the tests read back exactly what the browser saw.
#include "fixture/browser_suite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "action/action.h"
#include "cdp/cdp.h"
#include "event/event.h"
#include "testfs/temp_dir.h"

namespace yx::action {
namespace {

using namespace std::chrono_literals;
using fixture::Chromium;

// Every input event the page sees, captured on the document before anything else.
const char kRecorder[] = R"(<script>
window.__log = [];
for (const t of ["mousedown", "mouseup", "click", "mousemove", "mouseover", "keydown", "keyup",
                 "input", "change"]) {
  document.addEventListener(t, e => window.__log.push({t: e.type, id: e.target.id || "",
    button: e.button, buttons: e.buttons, detail: e.detail, x: e.clientX, y: e.clientY,
    key: e.key, code: e.code, keyCode: e.keyCode}), true);
}
</script>)";

// The body's zero margin makes an element's CSS left and top equal to its client coordinates, so
// centres are simple sums: the late button at left 100, top 100, 80 by 40, is clicked at (140,
// 120).
const std::string kHead = "<!doctype html><meta charset=\"utf-8\"><body style=\"margin:0\">";

// A selector and a text holding a quotation mark, an apostrophe, a backslash, "</script>",
// U+2028 and a line feed (the selector's line feed is a descendant combinator).
const std::string kHostileSelector = "body\n[data-k=\"q\\\"uo'te\\\\ </script>\u2028x\"]";
// Type and Select must store this in the textarea unchanged, so it mixes the same script-breaking
// characters as the selector.
const std::string kHostileText = "a\"b'c\\d</script>\u2028e\nf";

// The recorder comes before the body, so its capture listeners exist before any fixture script
// runs; the result is a fragment without closing tags, which the HTML parser completes.
std::string page(std::string body) { return kHead + kRecorder + body; }

// Forwards to the browser and keeps every command, so tests can check exactly what was sent.
class RecordingCaller final : public Caller {
 public:
  // Each tab gets its own instance over the shared browser client, so params() sees only that
  // tab's commands.
  explicit RecordingCaller(std::shared_ptr<cdp::Client> client) : client_(std::move(client)) {}
  // The command is recorded before it is forwarded, and the lock is released before the call, so a
  // failing command still shows up and params() never waits for a browser round trip.
  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string* result) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(Json{{"method", method}, {"params", params}});
    }
    return client_->Call(ctx, method, params, sessionID, result);
  }
  // A batch is recorded command by command, in order, so params() lists batched commands exactly
  // as if each had gone through Call.
  std::vector<Result<std::string>> CallBatch(const Context& ctx,
                                             std::span<const cdp::Command> commands,
                                             std::string_view sessionID) override {
    {
      std::lock_guard lock(mu_);
      for (const auto& c : commands)
        sent_.push_back(Json{{"method", c.method}, {"params", c.params}});
    }
    return client_->CallBatch(ctx, commands, sessionID);
  }
  // The params of every command of that method, in order.
  std::vector<Json> params(std::string_view method) const {
    // mu_ is mutable so that this const reader can take it.
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (auto& s : sent_) {
      // The filter keeps the order in which the commands were sent.
      if (s["method"] == method) out.push_back(s["params"]);
    }
    return out;
  }

 private:
  std::shared_ptr<cdp::Client> client_;
  mutable std::mutex mu_;  // guards sent_
  std::vector<Json> sent_;
};

// Fixture pages are registered once for the whole suite; each test opens fresh tabs on them and
// gets its own bus and subscriber.
class ActionChromiumTest : public fixture::BrowserSuite {
 protected:
  static void SetUpTestSuite() {
    BrowserSuite::SetUpTestSuite();
    // The button stays display:none for 300 ms, so Click must keep probing until it is visible;
    // once shown, its centre is (100 + 80 / 2, 100 + 40 / 2) = (140, 120).
    server_->page("/late.html",
                  page("<button id=\"b\" style=\"display:none;position:absolute;left:100px;"
                       "top:100px;width:80px;height:40px\">late</button>"
                       "<script>setTimeout(() => b.style.display = 'block', 300)</script>"));
    // The left edge follows the clock at half a pixel per millisecond, wrapping at 600 px, so two
    // probes even a few milliseconds apart see different boxes and the element never settles.
    server_->page("/moving.html",
                  page("<button id=\"m\" style=\"position:absolute;top:50px;width:60px;"
                       "height:30px\">moving</button><script>"
                       "const move = () => m.style.left = (performance.now() / 2) % 600 + 'px';"
                       "(function step() { move(); requestAnimationFrame(step); })();"
                       // A loaded machine may draw no frame between two probes; a timer still
                       // runs between them, and layout is read fresh by each probe.
                       "setInterval(move, 1);</script>"));
    // One element per failing probe result: "covered" lies under the fixed translucent overlay;
    // "dis" and "off" are positioned with z-index 1, so they paint above the overlay and fail only
    // on their own reason; "hidden" keeps its box but is invisible; "empty" has no size; "off"
    // sits 3000 px down, beyond the viewport.
    server_->page(
        "/states.html",
        page("<button id=\"covered\" style=\"position:absolute;left:10px;top:10px\">c</button>"
             "<div style=\"position:fixed;inset:0;background:rgba(0,0,0,.3)\"></div>"
             "<button id=\"dis\" disabled style=\"position:relative;z-index:1\">d</button>"
             "<button id=\"hidden\" style=\"visibility:hidden\">h</button>"
             "<span id=\"empty\" style=\"z-index:1\"></span>"
             "<button id=\"off\" style=\"position:absolute;top:3000px;z-index:1\">o</button>"));
    // Button b is centred at (250, 125); the pad spans (0, 0) to (150, 90), so a drag from (10,
    // 10) to (70, 40) stays over it; "low" starts 2000 px down, and the 4000 px spacer keeps the
    // page scrollable both ways.
    server_->page(
        "/mouse.html",
        page("<button id=\"b\" style=\"position:absolute;left:200px;top:100px;width:100px;"
             "height:50px\">b</button>"
             "<div id=\"pad\" style=\"position:absolute;left:0;top:0;width:150px;"
             "height:90px\"></div>"
             "<button id=\"low\" style=\"position:absolute;left:10px;top:2000px\">low</button>"
             "<div style=\"height:4000px\"></div>"));
    // "i" starts as "abc", so typed text must land after it; "k" is the key target; option 2's
    // label is padded with spaces; "c1" starts checked, "c2" unchecked, and "c3" cancels its own
    // click so its state never changes; once the entities are decoded, "h"'s data-k is the very
    // value the hostile selector's attribute test asks for.
    server_->page(
        "/form.html",
        page("<input id=\"i\" value=\"abc\" style=\"display:block;width:200px\">"
             "<input id=\"k\" style=\"display:block;width:200px\">"
             "<select id=\"s\"><option value=\"1\">One</option><option value=\"2\"> Two "
             "</option></select>"
             "<input type=\"checkbox\" id=\"c1\" checked><input type=\"checkbox\" id=\"c2\">"
             "<input type=\"checkbox\" id=\"c3\" onclick=\"event.preventDefault()\">"
             "<input type=\"file\" id=\"f\" style=\"display:block\">"
             "<textarea id=\"h\" data-k=\"q&quot;uo'te\\ &lt;/script&gt;&#x2028;x\">"
             "</textarea>"));
  }

  // A skipped suite has no browser, so no bus is built; otherwise each test starts with a new bus
  // and a subscriber whose filter names "actions", so events() never returns another test's steps.
  void SetUp() override {
    BrowserSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto em = event::NewEmitter("s_action", std::string(event::TenantLocal));
    ASSERT_TRUE(em.has_value());
    bus_ = event::NewBus(*em);
    sub_ = event::NewSubscriber("test", event::Filter{{"actions"}, {}, 0}, 0);
    // The subscriber exists before any executor does, so the first step's "started" event is
    // caught.
    ASSERT_TRUE(bus_->Subscribe(sub_).has_value());
  }

  // Closes every page the test opened, including pages opened on its threads; with no browser
  // there is nothing to close.
  void TearDown() override {
    if (IsSkipped() || !browser_) return;
    for (auto& p : pages_) EXPECT_TRUE(browser_->closePage(ctx(), p).has_value());
  }

  // A fresh 30 s bound from the moment of each call, not one deadline for the whole test.
  static Context ctx() { return Context().withTimeout(30s); }

  struct Tab {
    std::string sess;
    std::shared_ptr<RecordingCaller> caller;
    std::unique_ptr<Executor> ex;
  };

  // A new page showing the fixture at path, with an executor (on this test's bus when `bus`).
  Tab open(std::string_view path, bool bus = true) {
    // When the page cannot be created, the returned Tab has no executor, and the caller's
    // ASSERT_TRUE(t.ex) ends the test.
    auto p = browser_->newPage(ctx());
    EXPECT_TRUE(p.has_value()) << p.error().message();
    if (!p) return {};
    {
      // The page is remembered before navigating, so TearDown closes it even when navigation
      // fails.
      std::lock_guard lock(pagesMu_);
      pages_.push_back(*p);
    }
    // A failed navigation is only recorded; the executor is still built and the test goes on.
    auto nav = browser_->navigate(ctx(), p->sessionID, server_->url(path));
    EXPECT_TRUE(nav.has_value()) << nav.error().message();
    Tab t;
    t.sess = p->sessionID;
    t.caller = std::make_shared<RecordingCaller>(browser_->shared());
    // Without the bus the executor publishes nothing; the parallel case relies on this so six
    // tabs' steps do not mix on the test's subscriber.
    t.ex = NewExecutor(t.caller, t.sess, bus ? bus_ : nullptr);
    return t;
  }

  // On failure the error is recorded and a null JSON value is returned, which differs from every
  // expected value used here.
  static Json eval(const Tab& t, std::string_view expr) {
    auto v = browser_->eval(ctx(), t.sess, expr);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v ? *v : Json();
  }

  // The page's log of events of the given types, as {t, id, ...} objects.
  static std::vector<Json> log(const Tab& t, std::vector<std::string> types) {
    Json all = eval(t, "window.__log");
    std::vector<Json> out;
    for (auto& e : all) {
      // Keeps the page's order among the chosen types, so tests can check sequences such as
      // mousedown, mouseup, click.
      if (std::find(types.begin(), types.end(), e["t"].get<std::string>()) != types.end()) {
        out.push_back(e);
      }
    }
    return out;
  }

  // Drains the subscriber without waiting: each call returns only the events published since the
  // previous call, which is why tests count events per step.
  std::vector<Json> events() {
    std::vector<Json> out;
    while (auto ev = sub_->C().TryRecv()) {
      // An event without a payload is parsed as JSON null.
      auto p = parseJSON(ev->payload.value_or("null"));
      EXPECT_TRUE(p.has_value());
      out.push_back(*p);
    }
    return out;
  }

  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<event::Subscriber> sub_;
  std::mutex pagesMu_;  // guards pages_ (cases may open pages from threads of their own)
  std::vector<Chromium::Page> pages_;
};

// A new executor numbers its steps from step_1; a click publishes "started" with its arguments and
// "finished" with the point it pressed.
TEST_F(ActionChromiumTest, LateButtonIsClickedAtItsCentreOnceVisible) {
  Tab t = open("/late.html");
  ASSERT_TRUE(t.ex);
  auto st = t.ex->Click(ctx(), "#b");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto clicks = log(t, {"click"});
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["id"], "b");
  EXPECT_EQ(clicks[0]["x"], 140);
  EXPECT_EQ(clicks[0]["y"], 120);
  EXPECT_EQ(events(), (std::vector<Json>{
                          {{"kind", "started"},
                           {"step_id", "step_1"},
                           {"verb", "click"},
                           {"input_path", "cdp"},
                           {"args", {{"selector", "#b"}}}},
                          {{"kind", "finished"},
                           {"step_id", "step_1"},
                           {"verb", "click"},
                           {"input_path", "cdp"},
                           {"result", {{"selector", "#b"}, {"cx", 140}, {"cy", 120}}}},
                      }));
}

// A failed step publishes "started" and then "failed", the latter carrying the error text, and no
// mouse command may be sent.
TEST_F(ActionChromiumTest, MovingElementIsNotStable) {
  Tab t = open("/moving.html");
  ASSERT_TRUE(t.ex);
  auto st = t.ex->Click(ctx(), "#m");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "action: \"#m\" is not actionable: not_stable");
  ASSERT_NE(st.error().as<NotActionableError>(), nullptr);
  EXPECT_EQ(st.error().as<NotActionableError>()->reason, "not_stable");
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1]["kind"], "failed");
  EXPECT_EQ(evs[1]["result"], (Json{{"error", st.error().message()}}));
  EXPECT_TRUE(t.caller->params("Input.dispatchMouseEvent").empty());
}

// Each reason of the probe, each on a page of its own, all waited for at once (the settle phase
// gives up after 5 s). No input reaches the page.
TEST_F(ActionChromiumTest, ElementsThatNeverBecomeActionableFailWithTheProbesReason) {
  struct Case {
    std::string selector;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"#covered", "obscured"},  {"#dis", "disabled"},       {"#off", "offscreen"},
      {"#missing", "not_found"}, {"#hidden", "not_visible"}, {"#empty", "zero_size"},
  };
  std::vector<Tab> tabs;
  // Tabs are opened one by one on the test's thread and without the bus; only the clicks run in
  // parallel.
  for (size_t i = 0; i < cases.size(); ++i) tabs.push_back(open("/states.html", false));
  std::vector<Status> results(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Running the six clicks at once lets their settle phases overlap, so the case takes about one
    // give-up period rather than six; i is captured by value, so each thread keeps its own case.
    threads.emplace_back([&, i] { results[i] = tabs[i].ex->Click(ctx(), cases[i].selector); });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].selector);
    ASSERT_FALSE(results[i].has_value());
    EXPECT_EQ(results[i].error().message(),
              "action: \"" + cases[i].selector + "\" is not actionable: " + cases[i].reason);
    // No mouse command was sent, and the page saw no press or click.
    EXPECT_TRUE(tabs[i].caller->params("Input.dispatchMouseEvent").empty());
    EXPECT_TRUE(log(tabs[i], {"mousedown", "click"}).empty());
  }
}

// Exactly a press and a release at the centre (200 + 100 / 2, 100 + 50 / 2) = (250, 125), with no
// move before them.
TEST_F(ActionChromiumTest, ClickIsExactlyPressThenReleaseWithoutAMove) {
  Tab t = open("/mouse.html");
  ASSERT_TRUE(t.ex);
  ASSERT_TRUE(t.ex->Click(ctx(), "#b").has_value());
  EXPECT_EQ(t.caller->params("Input.dispatchMouseEvent"),
            (std::vector<Json>{{{"type", "mousePressed"},
                                {"x", 250},
                                {"y", 125},
                                {"button", "left"},
                                {"buttons", 1},
                                {"clickCount", 1}},
                               {{"type", "mouseReleased"},
                                {"x", 250},
                                {"y", 125},
                                {"button", "left"},
                                {"buttons", 0},
                                {"clickCount", 1}}}));
  auto seen = log(t, {"mousedown", "mouseup", "click"});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["t"], "mousedown");
  EXPECT_EQ(seen[0]["buttons"], 1);
  // detail 1 on mousedown follows from clickCount 1.
  EXPECT_EQ(seen[0]["detail"], 1);
  EXPECT_EQ(seen[1]["t"], "mouseup");
  EXPECT_EQ(seen[1]["buttons"], 0);
  EXPECT_EQ(seen[2]["t"], "click");
  for (auto& e : seen) {
    EXPECT_EQ(e["id"], "b");
    // Button 0 is the primary button in DOM events, matching "left" on the wire.
    EXPECT_EQ(e["button"], 0);
  }
}

// Hover sends one mouseMoved without button fields, so the page sees the pointer enter but no
// press.
TEST_F(ActionChromiumTest, HoverMovesThePointerOnly) {
  Tab t = open("/mouse.html");
  ASSERT_TRUE(t.ex);
  ASSERT_TRUE(t.ex->Hover(ctx(), "#b").has_value());
  EXPECT_EQ(t.caller->params("Input.dispatchMouseEvent"),
            (std::vector<Json>{{{"type", "mouseMoved"}, {"x", 250}, {"y", 125}}}));
  auto seen = log(t, {"mouseover", "mousedown", "click"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["t"], "mouseover");
  EXPECT_EQ(seen[0]["id"], "b");
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1]["result"], (Json{{"selector", "#b"}, {"cx", 250}, {"cy", 125}}));
}

TEST_F(ActionChromiumTest, DragPressesMovesSixTimesAndReleasesAtTheEnd) {
  Tab t = open("/mouse.html");
  ASSERT_TRUE(t.ex);
  // From (10, 10) to (70, 40) in six equal steps: each move adds (60 / 6, 30 / 6) = (10, 5), so
  // the moves go (20, 15), (30, 20) … (70, 40), and press, six moves and release make 8 commands.
  ASSERT_TRUE(t.ex->DragTo(ctx(), 10, 10, 70, 40).has_value());
  auto sent = t.caller->params("Input.dispatchMouseEvent");
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[0], (Json{{"type", "mousePressed"},
                           {"x", 10},
                           {"y", 10},
                           {"button", "left"},
                           {"buttons", 1},
                           {"clickCount", 1}}));
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(sent[i], (Json{{"type", "mouseMoved"},
                             {"x", 10 + 10 * i},
                             {"y", 10 + 5 * i},
                             {"button", "left"},
                             {"buttons", 1},
                             {"clickCount", 1}}));
  }
  EXPECT_EQ(sent[7], (Json{{"type", "mouseReleased"},
                           {"x", 70},
                           {"y", 40},
                           {"button", "left"},
                           {"buttons", 0},
                           {"clickCount", 1}}));
  // What the page saw: pressed at the start, moved with the button held, released at the end.
  auto seen = log(t, {"mousedown", "mousemove", "mouseup"});
  // The browser may merge moves, so only at least three events are required, and only the two ends
  // are checked exactly.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front()["t"], "mousedown");
  EXPECT_EQ(seen.front()["x"], 10);
  EXPECT_EQ(seen.front()["y"], 10);
  EXPECT_EQ(seen.back()["t"], "mouseup");
  EXPECT_EQ(seen.back()["x"], 70);
  EXPECT_EQ(seen.back()["y"], 40);
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["t"], "mousemove");
    EXPECT_EQ(seen[i]["buttons"], 1);
  }
  // The last move already reaches (70, 40), so the release comes without a further jump.
  EXPECT_EQ(seen[seen.size() - 2]["x"], 70);
  EXPECT_EQ(seen[seen.size() - 2]["y"], 40);
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1]["result"], (Json{{"x1", 10}, {"y1", 10}, {"x2", 70}, {"y2", 40}}));
}

// Each case presses one key in "k", starting from "xy" with the caret at the end; the expected
// value shows what the key did to the text.
TEST_F(ActionChromiumTest, PressSendsTheKeyTablesCodesAndText) {
  struct Case {
    std::string key;
    std::string pageKey;  // "key" as the page sees it
    std::string code;
    int keyCode;
    std::string value;  // of the focused input afterwards (it held "xy")
  };
  const std::vector<Case> cases = {
      {"Enter", "Enter", "Enter", 13, "xy"},
      {"a", "a", "", 65, "xya"},
      {" ", " ", "Space", 32, "xy "},
      // Not a key name the browser knows: an event without a key, and nothing typed.
      {"Space", "", "", 0, "xy"},
      {"Backspace", "Backspace", "Backspace", 8, "x"},
      {"ArrowLeft", "ArrowLeft", "ArrowLeft", 37, "xy"},
  };
  Tab t = open("/form.html");
  ASSERT_TRUE(t.ex);
  for (const auto& c : cases) {
    SCOPED_TRACE("key " + quoteJSON(c.key));
    // Resets the input, puts the caret after "y" and clears the log, so each case sees only its
    // own events; the trailing 0 gives eval a plain result.
    eval(t, "k.value = 'xy'; k.focus(); k.setSelectionRange(2, 2); window.__log = []; 0");
    ASSERT_TRUE(t.ex->Press(ctx(), c.key).has_value());
    auto keys = log(t, {"keydown", "keyup"});
    ASSERT_EQ(keys.size(), 2u);
    for (auto& e : keys) {
      EXPECT_EQ(e["key"], c.pageKey);
      EXPECT_EQ(e["code"], c.code);
      // The keyCode of "a" is left unchecked; the command sent for "a" carries no virtual key
      // code.
      if (c.keyCode != 65) {
        EXPECT_EQ(e["keyCode"], c.keyCode);
      }
    }
    // Enter changes nothing in a single-line input, Backspace removes "y", and ArrowLeft only
    // moves the caret.
    EXPECT_EQ(eval(t, "k.value"), c.value);
  }
  // The commands of all cases accumulate in case order, so the first two are Enter's and the next
  // two are those of "a".
  auto sent = t.caller->params("Input.dispatchKeyEvent");
  ASSERT_GE(sent.size(), 4u);
  // Only keyDown carries text, and Enter's text is a carriage return.
  EXPECT_EQ(sent[0], (Json{{"type", "keyDown"},
                           {"key", "Enter"},
                           {"code", "Enter"},
                           {"windowsVirtualKeyCode", 13},
                           {"nativeVirtualKeyCode", 13},
                           {"text", "\r"}}));
  EXPECT_EQ(sent[1], (Json{{"type", "keyUp"},
                           {"key", "Enter"},
                           {"code", "Enter"},
                           {"windowsVirtualKeyCode", 13},
                           {"nativeVirtualKeyCode", 13}}));
  // For "a", only key and text are sent: no code and no virtual key codes.
  EXPECT_EQ(sent[2], (Json{{"type", "keyDown"}, {"key", "a"}, {"text", "a"}}));
  EXPECT_EQ(sent[3], (Json{{"type", "keyUp"}, {"key", "a"}}));
}

TEST_F(ActionChromiumTest, TypeClicksThenInsertsAtTheCaretAndReportsBytes) {
  Tab t = open("/form.html");
  ASSERT_TRUE(t.ex);
  // len counts UTF-8 bytes: "d" is one byte and "é" two, so 3.
  ASSERT_TRUE(t.ex->Type(ctx(), "#i", "d\u00e9").has_value());
  // The text is appended after the existing "abc" by one click followed by a single insertText,
  // not by key events.
  EXPECT_EQ(eval(t, "i.value"), "abcd\u00e9");
  EXPECT_EQ(t.caller->params("Input.insertText"), (std::vector<Json>{{{"text", "d\u00e9"}}}));
  EXPECT_EQ(log(t, {"click"}).size(), 1u);
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["args"], (Json{{"selector", "#i"}, {"len", 3}}));
  EXPECT_EQ(evs[1]["result"], (Json{{"selector", "#i"}, {"len", 3}}));
}

TEST_F(ActionChromiumTest, SelectByValueOrLabelDispatchesInputThenChange) {
  Tab t = open("/form.html");
  ASSERT_TRUE(t.ex);
  // "Two" matches the padded label " Two ", whose value is "2"; the page then sees input before
  // change.
  ASSERT_TRUE(t.ex->Select(ctx(), "#s", "Two").has_value());
  EXPECT_EQ(eval(t, "s.value"), "2");
  auto seen = log(t, {"input", "change"});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["t"], "input");
  EXPECT_EQ(seen[1]["t"], "change");
  // "1" selects by value.
  ASSERT_TRUE(t.ex->Select(ctx(), "#s", "1").has_value());
  EXPECT_EQ(eval(t, "s.value"), "1");

  // No option has "Three" as value or label, so the step fails with no_option and the selection
  // stays at "1".
  auto st = t.ex->Select(ctx(), "#s", "Three");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "action: select \"#s\": no_option");
  EXPECT_EQ(eval(t, "s.value"), "1");
  auto evs = events();
  // Three Select steps make six events; the last step's args record len 5, the byte count of
  // "Three".
  ASSERT_EQ(evs.size(), 6u);
  EXPECT_EQ(evs[4]["args"], (Json{{"selector", "#s"}, {"len", 5}}));
  EXPECT_EQ(evs[5]["result"], (Json{{"error", st.error().message()}}));
}

TEST_F(ActionChromiumTest, CheckClicksOnlyWhenTheStateDiffers) {
  struct Case {
    std::string selector;
    bool want;
    bool changed;
    std::string error;
  };
  // The cases run in order on one page, each starting from the state the previous one left: c1 is
  // already checked, c2 needs one click and then none, c1 is cleared with one click, and the page
  // cancels c3's click, leaving it false.
  const std::vector<Case> cases = {
      {"#c1", true, false, ""},
      {"#c2", true, true, ""},
      {"#c2", true, false, ""},
      {"#c1", false, true, ""},
      {"#c3", true, false,
       "action: \"#c3\" is not actionable: state is false after check, "
       "wanted true"},
  };
  Tab t = open("/form.html");
  ASSERT_TRUE(t.ex);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector + (c.want ? " true" : " false"));
    // Clears the page's log so each case counts only its own clicks.
    eval(t, "window.__log = []; 0");
    auto st = t.ex->Check(ctx(), c.selector, c.want);
    auto evs = events();
    ASSERT_EQ(evs.size(), 2u);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      // The click did happen, yet the state did not change, and that is the error.
      EXPECT_EQ(log(t, {"click"}).size(), 1u);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(log(t, {"click"}).size(), c.changed ? 1u : 0u);
    EXPECT_EQ(evs[1]["result"],
              (Json{{"selector", c.selector}, {"want", c.want}, {"changed", c.changed}}));
  }
}

TEST_F(ActionChromiumTest, SetFileInputAttachesTheFile) {
  testing::TempDir dir("yx-action");
  // The file name carries non-ASCII letters and quotation marks; "hello" makes the file's size 5.
  std::string path = dir.write("r\u00e9sum\u00e9 \"1\".txt", "hello");
  Tab t = open("/form.html");
  ASSERT_TRUE(t.ex);
  auto st = t.ex->SetFileInput(ctx(), "#f", path);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(eval(t, "[f.files.length, f.files[0].name, f.files[0].size]"),
            (Json{1, "r\u00e9sum\u00e9 \"1\".txt", 5}));
  // The remote object of the element went back.
  auto released = t.caller->params("Runtime.releaseObject");
  // The element's remote object is released exactly once, by a non-empty objectId.
  ASSERT_EQ(released.size(), 1u);
  EXPECT_FALSE(released[0].value("objectId", "").empty());
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1]["result"], (Json{{"selector", "#f"}}));
}

// Caller-supplied texts reach the page exactly: a selector and values holding quotes, a
// backslash, "</script>", U+2028 and a line feed.
TEST_F(ActionChromiumTest, HostileSelectorsAndValuesArriveUnchanged) {
  Tab t = open("/form.html");
  ASSERT_TRUE(t.ex);
  // The hostile selector must match the textarea, which shows it reached the page's query
  // unchanged.
  auto box = t.ex->WaitFor(ctx(), kHostileSelector, 5s);
  ASSERT_TRUE(box.has_value()) << box.error().message();
  EXPECT_EQ(box->tag, "TEXTAREA");
  ASSERT_TRUE(t.ex->Type(ctx(), kHostileSelector, kHostileText).has_value());
  EXPECT_EQ(eval(t, "h.value"), kHostileText);
  // Select on the textarea sets its value to the text with "2" appended.
  ASSERT_TRUE(t.ex->Select(ctx(), kHostileSelector, kHostileText + "2").has_value());
  EXPECT_EQ(eval(t, "h.value"), kHostileText + "2");
  ASSERT_TRUE(t.ex->ScrollIntoView(ctx(), kHostileSelector).has_value());
  ASSERT_TRUE(t.ex->Click(ctx(), kHostileSelector).has_value());
  // Clicking focuses the textarea.
  EXPECT_EQ(eval(t, "document.activeElement.id"), "h");
  // A selector that would end the script's string early matches nothing: "not_found". One
  // that is not CSS makes querySelector throw, which is the probe's error.
  Box last;
  // With only 10 ms the wait fails quickly; last receives the final probe's box, whose reason says
  // why.
  auto missing =
      t.ex->WaitFor(ctx(), "[data-x=\"\\\")||(window.__hit=1)//</script>\u2028\"]", 10ms, &last);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(last.reason, "not_found");
  auto invalid = t.ex->WaitFor(ctx(), "#x\")||(window.__hit=1)//", 10ms);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_THAT(invalid.error().message(), ::testing::StartsWith("action: evaluate threw: "));
  // window.__hit is still undefined, so neither selector ran as script.
  EXPECT_EQ(eval(t, "window.__hit === undefined"), true);
  // Every "started" event still records its selector argument, the hostile ones included.
  for (auto& e : events()) {
    if (e["kind"] == "started") {
      ASSERT_TRUE(e["args"].contains("selector"));
    }
  }
}

TEST_F(ActionChromiumTest, ScrollingBringsAnOffscreenElementIntoReach) {
  Tab t = open("/mouse.html");
  ASSERT_TRUE(t.ex);
  auto missing = t.ex->ScrollIntoView(ctx(), "#nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "action: \"#nowhere\" is not actionable: not_found");
  // Scrolling brings "low", 2000 px down, into the viewport, so the click that follows passes the
  // offscreen check.
  ASSERT_TRUE(t.ex->ScrollIntoView(ctx(), "#low").has_value());
  ASSERT_TRUE(t.ex->Click(ctx(), "#low").has_value());
  EXPECT_EQ(log(t, {"click"}).size(), 1u);
  Json before = eval(t, "scrollY");
  ASSERT_TRUE(t.ex->ScrollBy(ctx(), 0, -200).has_value());
  // The page is scrolled down by then, so scrolling up 200 px lowers scrollY by exactly 200.
  EXPECT_EQ(eval(t, "scrollY"), before.get<double>() - 200);
}

TEST_F(ActionChromiumTest, EvaluateReturnsValuesAndReportsThrows) {
  Tab t = open("/mouse.html");
  ASSERT_TRUE(t.ex);
  Json out;
  // The promise is awaited and its result comes back as JSON.
  ASSERT_TRUE(t.ex->Evaluate(ctx(), "Promise.resolve({a: [1, 'x']})", &out).has_value());
  EXPECT_EQ(out, (Json{{"a", {1, "x"}}}));
  auto st = t.ex->Evaluate(ctx(), "throw new Error('boom')", &out);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("action: evaluate threw: "));
  // A throwing script is reported as an evaluation error, distinct from a protocol error.
  EXPECT_EQ(st.error().as<cdp::ProtocolError>(), nullptr);
}

// A cancelled wait ends at once with the context's error and sends no input.
TEST_F(ActionChromiumTest, CancelledClickStopsWaitingAndSendsNothingMore) {
  Tab t = open("/mouse.html");
  ASSERT_TRUE(t.ex);
  Context c = ctx().withCancel();
  Status st;
  // "#never" is absent from the page, so the click polls until it is cancelled.
  std::thread th([&] { st = t.ex->Click(c, "#never"); });
  // Cancel once the click is polling (its "started" event is out).
  auto until = SteadyClock::now() + 10s;
  while (events().empty() && SteadyClock::now() < until) std::this_thread::sleep_for(10ms);
  // The loop above already drained the "started" event; this pause lets the click settle into
  // polling.
  std::this_thread::sleep_for(120ms);
  c.cancel();
  th.join();
  ASSERT_FALSE(st.has_value());
  // The context's own error is returned unchanged.
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_TRUE(t.caller->params("Input.dispatchMouseEvent").empty());
  auto evs = events();
  // Only the "failed" event is left, since "started" was drained while waiting.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["result"], (Json{{"error", "context canceled"}}));
}

TEST_F(ActionChromiumTest, NavigationStepsReportTheNewDocument) {
  Tab t = open("/mouse.html");
  ASSERT_TRUE(t.ex);
  auto loader = t.ex->NavigateResult(ctx(), server_->url("/form.html"));
  ASSERT_TRUE(loader.has_value()) << loader.error().message();
  EXPECT_FALSE(loader->empty());
  auto evs = events();
  // Navigation publishes "started" and "finished", both naming the URL.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["args"], (Json{{"url", server_->url("/form.html")}}));
  EXPECT_EQ(evs[1]["result"], (Json{{"url", server_->url("/form.html")}}));
  // The readiness wait is the command layer's; here the test waits for the new document.
  auto until = SteadyClock::now() + 20s;
  // Waits up to 20 s for the new document to finish loading, so the reload does not act on a
  // document that is still loading.
  while (browser_->eval(ctx(), t.sess, "location.pathname + document.readyState") !=
             Json("/form.htmlcomplete") &&
         SteadyClock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  auto reloaded = t.ex->Reload(ctx());
  EXPECT_TRUE(reloaded.has_value()) << reloaded.error().message();
  evs = events();
  // The reload is the executor's second step, step_2, and its "finished" event carries no result.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(
      evs[1],
      (Json{
          {"kind", "finished"}, {"step_id", "step_2"}, {"verb", "reload"}, {"input_path", "cdp"}}));
}

}  // namespace
}  // namespace yx::action
