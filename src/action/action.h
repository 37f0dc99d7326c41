// The action executor: checked, synthesised input on one page.
//
// Before any pointer action the executor asks the page whether the element matched by a CSS
// selector is actionable (present, visible, of non-zero size, inside the viewport, enabled, not
// covered by another element) and polls until it is and its position has stopped moving; then it
// dispatches real input through the CDP input domain ("Input.dispatchMouseEvent",
// "Input.dispatchKeyEvent", "Input.insertText") rather than calling the page's own handlers.
// Every action is a numbered step announced on the session's event bus (track "actions"):
// "started" with its arguments, then "finished" with its result or "failed" with the error.
//
// Caller-supplied texts (selectors, values) enter page scripts only as JSON string literals;
// expressions given to Evaluate run as they are.
//
// Every wait polls every 50 ms and ends at the first of: the condition met, its deadline, the end
// of the caller's Context. A cancelled action stops at its next wait or call and sends nothing
// more (the CDP client refuses to send for an ended Context).
//
// THREAD-SAFETY: an Executor may be used from several threads at once; the step counter is its
// only mutable state and is atomic. Nothing is serialised: two concurrent verbs on one page
// interleave their calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/cdp.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace yx::event {
class Bus;
}

namespace yx::action {

// What the executor needs of the browser connection: send a CDP command on a session and wait
// for its reply, or several at once. `result`, when not null, receives the raw JSON text of the
// reply's "result" member.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual Status Call(const Context& ctx, std::string_view method, const Json& params,
                      std::string_view sessionID, std::string* result) = 0;
  // Sends the commands in order without waiting between them, then waits for all their replies:
  // one entry per command, in order, with its raw "result" text (empty when it has none) or its
  // own error. One failing command does not stop the others; once ctx ends nothing more is sent
  // and every command not yet answered gets ctx's error.
  virtual std::vector<Result<std::string>> CallBatch(const Context& ctx,
                                                     std::span<const cdp::Command> commands,
                                                     std::string_view sessionID) = 0;
};

// What the actionability probe reports, in CSS pixels of the viewport.
struct Box {
  double cx = 0, cy = 0;              // centre of the bounding rectangle: where clicks land
  double x = 0, y = 0, w = 0, h = 0;  // left, top, width, height
  std::string tag{};                  // tag name as the page reports it (upper case for HTML)
  std::string reason{};               // why the element is not actionable; empty when it is
  bool actionable = false;
};

// An actionable box and when the probe that saw it was sent, so that a verb following a WaitFor
// can count that probe as the first sample of its stability check.
struct Seen {
  Box box{};
  TimePoint at{};
};

// A page element that is not (yet) ready for the action, as the data of an Error:
// `err.as<NotActionableError>()`. Its text is "action: <quoted selector> is not actionable:
// <reason>".
struct NotActionableError {
  std::string selector;
  std::string reason;
};
Error notActionable(std::string_view selector, std::string_view reason);

// The polling interval of every wait; the stability re-sample; how long pointer verbs wait for
// an element to become actionable and still.
inline constexpr Duration kPollInterval = std::chrono::milliseconds(50);
inline constexpr Duration kStableResample = std::chrono::milliseconds(24);
inline constexpr Duration kSettleTimeout = std::chrono::seconds(5);
inline constexpr double kStableTolerance = 1.0;

class Executor {
 public:
  // `bus` may be null: then nothing is published.
  Executor(std::shared_ptr<Caller> client, std::string sess, std::shared_ptr<event::Bus> bus);

  const std::string& session() const { return sess_; }

  // One "Runtime.evaluate" of the agent's expression (awaiting a promise). A thrown exception
  // gives "action: evaluate threw: <text>"; when out is given and the result has a value, out
  // receives it (left untouched otherwise).
  Status Evaluate(const Context& ctx, std::string_view expr, Json* out = nullptr);

  // Polls until the element is actionable (its box) or `timeout` has passed (a
  // NotActionableError with the last probe's reason, or "timeout"). `last`, when given, receives
  // the last probe's box on every path.
  Result<Box> WaitFor(const Context& ctx, std::string_view selector, Duration timeout,
                      Box* last = nullptr);

  // Pointer verbs: wait until the element is actionable and still (at most 5 s), then act at its
  // centre. No scrolling: an element outside the viewport fails with "offscreen".
  Status Click(const Context& ctx, std::string_view selector);
  Status Hover(const Context& ctx, std::string_view selector);
  // Focuses by a click, then inserts the whole text at the caret in one "Input.insertText".
  // `seen`, when given, is an actionable sample of the element (from WaitFor): it counts as the
  // first sample of the stability check, so only what is left of the re-sample interval is
  // waited. Should the element have moved since, the check starts afresh.
  Status Type(const Context& ctx, std::string_view selector, std::string_view text,
              std::optional<Seen> seen = std::nullopt);
  // Sets a select's option (by value or trimmed label) or another element's value, then
  // dispatches "input" and "change".
  Status Select(const Context& ctx, std::string_view selector, std::string_view value);
  // Clicks only when the checked state differs from want; fails when it still differs after.
  Status Check(const Context& ctx, std::string_view selector, bool want);
  // Attaches the file at path (passed to the browser unchanged) to a file input.
  Status SetFileInput(const Context& ctx, std::string_view selector, std::string_view path);

  // Coordinate verbs, viewport CSS pixels, no actionability check.
  Status ClickAt(const Context& ctx, double x, double y);
  Status MoveTo(const Context& ctx, double x, double y);
  // Press at (x1, y1), six moves along the straight line, release at (x2, y2).
  Status DragTo(const Context& ctx, double x1, double y1, double x2, double y2);

  // One key down and up: a name of the key table ("Enter", "Tab", "Escape", "Backspace",
  // "Delete", the arrows, "Home", "End", "PageUp", "PageDown", " "), or one character that is
  // typed as it is. Other names are sent with only their "key" and type nothing.
  Status Press(const Context& ctx, std::string_view key);

  // Scrolls the element to the vertical centre; no actionability wait.
  Status ScrollIntoView(const Context& ctx, std::string_view selector);
  Status ScrollBy(const Context& ctx, int64_t dx, int64_t dy);

  // Navigation steps; the readiness waits belong to the command layer. NavigateResult returns
  // the reply's "loaderId" (empty for a same-document navigation, and for one that ended in
  // net::ERR_ABORTED: a download, or a navigation the page replaced); a navigation the browser
  // answers with another "errorText" fails with "navigate: <errorText>".
  Result<std::string> NavigateResult(const Context& ctx, std::string_view url);
  Status Back(const Context& ctx);
  Status Forward(const Context& ctx);
  Status Reload(const Context& ctx);

 private:
  Status eval(const Context& ctx, std::string_view expr, Json* out);
  Result<Box> probe(const Context& ctx, std::string_view selector);
  Result<Box> stableBox(const Context& ctx, std::string_view selector, const Seen* seen = nullptr);
  Status dispatchClick(const Context& ctx, double x, double y);
  Status mouse(const Context& ctx, Json params);
  Result<bool> checkedState(const Context& ctx, std::string_view selector);
  Status setFileInput(const Context& ctx, std::string_view selector, std::string_view path);
  Status history(const Context& ctx, std::string_view direction);

  // Step events: begin numbers the step and publishes "started"; finish and fail publish its end.
  std::string begin(std::string_view verb, Json args);
  void finish(const std::string& step, std::string_view verb, Json result);
  // Publishes the failure and hands the error back, for `return fail(...)`.
  std::unexpected<Error> fail(const std::string& step, std::string_view verb, Error err);
  void publish(std::string_view kind, std::string_view verb, const std::string& step,
               const Json* args, const Json* result);

  const std::shared_ptr<Caller> client_;
  const std::string sess_;
  const std::shared_ptr<event::Bus> bus_;
  std::atomic<uint64_t> step_{0};
};

std::unique_ptr<Executor> NewExecutor(std::shared_ptr<Caller> client, std::string sess,
                                      std::shared_ptr<event::Bus> bus);

}  // namespace yx::action
