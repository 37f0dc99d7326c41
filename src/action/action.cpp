/*
 * Turns CSS selectors into checked pointer input: a script probes the page for the element's
 * actionability, decodeBox reads its verdict into a Box, and WaitFor or stableBox poll that probe
 * until the element is ready and still. Only then do dispatchClick or mouse send input through the
 * Caller. eval is the one path for Runtime.evaluate: a page exception becomes an error, and the
 * returned value is copied out. Each public verb brackets its work with begin and then finish or
 * fail, which number the step with the atomic counter and publish it when a bus is set. Waits go
 * through pastDeadline and pause, so they end at their deadline or when the Context ends.
 */
#include "action/action.h"

#include <cctype>
#include <cmath>

#include "cdp/cdp.h"
#include "core/format.h"
#include "event/event.h"

namespace yx::action {

namespace {

// The actionability checks, in order, first failure wins. Only the verdict of the last check
// (actionable or "obscured") carries the centre and the tag; "offscreen" carries the rectangle.
constexpr std::string_view kProbeHead = "(()=>{const el=document.querySelector(";
// The tail closes the querySelector call opened by kProbeHead, with the selector literal between
// them. The viewport test uses the rectangle's centre against innerWidth and innerHeight, so a
// partly visible element whose centre lies outside is "offscreen". The cover test accepts the
// element itself, a descendant of it, or an ancestor of it at the centre point.
constexpr std::string_view kProbeTail = R"();
if(!el)return{actionable:false,reason:"not_found"};
const st=getComputedStyle(el);
if(st.display==="none"||st.visibility==="hidden"||parseFloat(st.opacity)===0)
return{actionable:false,reason:"not_visible"};
const r=el.getBoundingClientRect();
if(r.width===0||r.height===0)return{actionable:false,reason:"zero_size"};
const cx=r.left+r.width/2,cy=r.top+r.height/2;
if(cx<0||cy<0||cx>innerWidth||cy>innerHeight)
return{actionable:false,reason:"offscreen",x:r.left,y:r.top,w:r.width,h:r.height};
if(el.disabled===true)return{actionable:false,reason:"disabled"};
const top=document.elementFromPoint(cx,cy);
const ok=!!top&&(top===el||el.contains(top)||top.contains(el));
return{actionable:ok,reason:ok?"":"obscured",cx:cx,cy:cy,x:r.left,y:r.top,w:r.width,h:r.height,
tag:el.tagName};})())";

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The probe's result by key, letter case ignored; absent keys keep the zero value.
Result<Box> decodeBox(const Json& v) {
  // A null value, as when evaluate returns no value, decodes to the default Box: not actionable,
  // with an empty reason.
  Box b;
  if (v.is_null()) return b;
  if (!v.is_object()) return fail("action: decoding probe result: not an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string key = lower(it.key());
    const Json& val = it.value();
    // The key selects which numeric field receives the value. Keys outside the known set match no
    // branch below and are skipped.
    double* num = key == "cx"   ? &b.cx
                  : key == "cy" ? &b.cy
                  : key == "x"  ? &b.x
                  : key == "y"  ? &b.y
                  : key == "w"  ? &b.w
                  : key == "h"  ? &b.h
                                : nullptr;
    std::string* text = key == "tag" ? &b.tag : key == "reason" ? &b.reason : nullptr;
    if (num) {
      // Null leaves the field at zero. Any non-numeric type fails the whole decode and names the
      // key and the type.
      if (val.is_null()) continue;
      if (!val.is_number())
        return fail("action: decoding probe result: \"" + key + "\" is " +
                    std::string(val.type_name()));
      *num = val.get<double>();
    } else if (text) {
      if (val.is_null()) continue;
      if (!val.is_string())
        return fail("action: decoding probe result: \"" + key + "\" is " +
                    std::string(val.type_name()));
      *text = val.get<std::string>();
    } else if (key == "actionable") {
      if (val.is_null()) continue;
      if (!val.is_boolean())
        return fail("action: decoding probe result: \"" + key + "\" is " +
                    std::string(val.type_name()));
      b.actionable = val.get<bool>();
    }
  }
  return b;
}

// Whether the wait is over: a probe after the next pause would come after the deadline, so a wait
// shorter than the polling interval probes exactly once.
bool pastDeadline(TimePoint deadline) { return SteadyClock::now() + kPollInterval > deadline; }

// Waits d (nothing when d is not positive), or until ctx ends: then its error.
Status pause(const Context& ctx, Duration d) {
  // With no time left, nothing sleeps but an ended Context is still reported. For example,
  // stableBox passes a negative duration when the caller's sample is older than the re-sample
  // interval.
  if (d <= Duration::zero()) {
    if (auto why = ctx.err()) return fail(*why);
    return {};
  }
  // sleepFor returns false when the Context ended during the wait; its error is then reported.
  if (!ctx.sleepFor(d)) return fail(*ctx.err());
  return {};
}

}  // namespace

// The selector and reason travel as the error's data, so callers can recover them with
// as<NotActionableError>() instead of parsing the text.
Error notActionable(std::string_view selector, std::string_view reason) {
  return Error::withKind(
      NotActionableError{std::string(selector), std::string(reason)},
      "action: " + quote(selector) + " is not actionable: " + std::string(reason));
}

// The executor only stores these. All three members are const, so the step counter is the only
// state that changes.
Executor::Executor(std::shared_ptr<Caller> client, std::string sess,
                   std::shared_ptr<event::Bus> bus)
    : client_(std::move(client)), sess_(std::move(sess)), bus_(std::move(bus)) {}

std::unique_ptr<Executor> NewExecutor(std::shared_ptr<Caller> client, std::string sess,
                                      std::shared_ptr<event::Bus> bus) {
  return std::make_unique<Executor>(std::move(client), std::move(sess), std::move(bus));
}

// Unlike the other public verbs, Evaluate publishes no step events.
Status Executor::Evaluate(const Context& ctx, std::string_view expr, Json* out) {
  return eval(ctx, expr, out);
}

Status Executor::eval(const Context& ctx, std::string_view expr, Json* out) {
  std::string raw;
  // returnByValue asks for the result as JSON rather than as a remote object handle, and
  // awaitPromise makes a returned promise resolve before the reply.
  Json params = {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}};
  // Transport and protocol failures from Call are returned unchanged.
  if (auto st = client_->Call(ctx, "Runtime.evaluate", params, sess_, &raw); !st) return st;
  auto reply = cdp::decodeResult("Runtime.evaluate", raw);
  if (!reply) return yx::fail(reply.error());
  // A reply that is not an object counts as success and leaves out untouched.
  if (!reply->is_object()) return {};
  if (auto d = reply->find("exceptionDetails"); d != reply->end() && !d->is_null()) {
    std::string text;
    // The message text is used only when exceptionDetails is an object with a string "text";
    // otherwise the error ends right after "threw: ".
    if (auto t = d->is_object() ? d->find("text") : d->end(); t != d->end() && t->is_string()) {
      text = t->get<std::string>();
    }
    return yx::fail("action: evaluate threw: " + text);
  }
  if (!out) return {};
  auto r = reply->find("result");
  if (r == reply->end() || !r->is_object()) return {};
  // A result with no "value" member leaves out as it was.
  if (auto v = r->find("value"); v != r->end()) *out = std::move(*v);
  return {};
}

Result<Box> Executor::probe(const Context& ctx, std::string_view selector) {
  std::string script;
  // The extra 2 is for the literal's quotes. Escapes can make the string longer, so the
  // reservation is only a hint.
  script.reserve(kProbeHead.size() + selector.size() + 2 + kProbeTail.size());
  script.append(kProbeHead);
  appendJSONString(script, selector);
  script.append(kProbeTail);
  Json v;
  if (auto st = eval(ctx, script, &v); !st) return yx::fail(st.error());
  return decodeBox(v);
}

Result<Box> Executor::WaitFor(const Context& ctx, std::string_view selector, Duration timeout,
                              Box* last) {
  // The step opens before the first probe, so that a probe or Context failure is published as
  // "failed".
  std::string step = begin("wait_for", Json{{"selector", selector}});
  const TimePoint deadline = SteadyClock::now() + timeout;
  for (;;) {
    auto box = probe(ctx, selector);
    if (!box) return fail(step, "wait_for", box.error());
    // `last` is overwritten on every probe, so after a timeout it holds the final verdict.
    if (last) *last = *box;
    if (box->actionable) {
      finish(step, "wait_for", Json{{"selector", selector}, {"cx", box->cx}, {"cy", box->cy}});
      return box;
    }
    // With a 30 ms timeout, the first probe already finds now + 50 ms past the deadline and fails;
    // a zero timeout likewise probes exactly once.
    if (pastDeadline(deadline)) {
      return fail(step, "wait_for",
                  notActionable(selector, box->reason.empty() ? "timeout" : box->reason));
    }
    // A pause that fails because the Context ended ends the wait with that error.
    if (auto st = pause(ctx, kPollInterval); !st) return fail(step, "wait_for", st.error());
  }
}

Result<Box> Executor::stableBox(const Context& ctx, std::string_view selector, const Seen* seen) {
  // This fast path applies only when the caller's sample was actionable; otherwise the full check
  // below runs.
  if (seen && seen->box.actionable) {
    // The caller's sample is the first; an element that has moved since (its value was just
    // cleared, say) gets the whole check below.
    if (auto st = pause(ctx, seen->at + kStableResample - SteadyClock::now()); !st) {
      return yx::fail(st.error());
    }
    auto second = probe(ctx, selector);
    if (!second) return second;
    if (!second->actionable) {
      return yx::fail(
          notActionable(selector, second->reason.empty() ? "not_actionable" : second->reason));
    }
    // Both coordinates must be within 1 px of the caller's sample. If not, control falls through
    // to a fresh settle loop.
    if (std::abs(second->cx - seen->box.cx) <= kStableTolerance &&
        std::abs(second->cy - seen->box.cy) <= kStableTolerance) {
      return second;
    }
  }
  // The settle deadline starts here, so a failed fast path still gets the full 5 s.
  const TimePoint deadline = SteadyClock::now() + kSettleTimeout;
  Box first;
  for (;;) {
    auto box = probe(ctx, selector);
    if (!box) return box;
    if (box->actionable) {
      first = *box;
      break;
    }
    if (pastDeadline(deadline)) {
      return yx::fail(
          notActionable(selector, box->reason.empty() ? "not_actionable" : box->reason));
    }
    if (auto st = pause(ctx, kPollInterval); !st) return yx::fail(st.error());
  }
  // The second sample is taken one re-sample interval after the first actionable one.
  if (auto st = pause(ctx, kStableResample); !st) return yx::fail(st.error());
  auto second = probe(ctx, selector);
  if (!second) return second;
  if (!second->actionable) {
    return yx::fail(
        notActionable(selector, second->reason.empty() ? "not_actionable" : second->reason));
  }
  // Centres of 100 and 100.8 pass the check; 100 and 101.5 fail. There is no retry, so a single
  // move between the two samples fails the call with "not_stable".
  if (std::abs(second->cx - first.cx) <= kStableTolerance &&
      std::abs(second->cy - first.cy) <= kStableTolerance) {
    return second;
  }
  return yx::fail(notActionable(selector, "not_stable"));
}

// This sends a raw mouse event without publishing anything; the calling verb owns the step events.
Status Executor::mouse(const Context& ctx, Json params) {
  return client_->Call(ctx, "Input.dispatchMouseEvent", params, sess_, nullptr);
}

// The press carries buttons 1 and the release buttons 0. A failed press returns at once, so no
// release is sent.
Status Executor::dispatchClick(const Context& ctx, double x, double y) {
  if (auto st = mouse(ctx, Json{{"type", "mousePressed"},
                                {"x", x},
                                {"y", y},
                                {"button", "left"},
                                {"buttons", 1},
                                {"clickCount", 1}});
      !st) {
    return st;
  }
  return mouse(ctx, Json{{"type", "mouseReleased"},
                         {"x", x},
                         {"y", y},
                         {"button", "left"},
                         {"buttons", 0},
                         {"clickCount", 1}});
}

// Click passes no `seen`, so it always runs the full settle check and re-sample.
Status Executor::Click(const Context& ctx, std::string_view selector) {
  std::string step = begin("click", Json{{"selector", selector}});
  auto box = stableBox(ctx, selector);
  if (!box) return fail(step, "click", box.error());
  if (auto st = dispatchClick(ctx, box->cx, box->cy); !st) return fail(step, "click", st.error());
  finish(step, "click", Json{{"selector", selector}, {"cx", box->cx}, {"cy", box->cy}});
  return {};
}

// ClickAt does no probe: the coordinates go straight to dispatchClick.
Status Executor::ClickAt(const Context& ctx, double x, double y) {
  Json xy = {{"x", x}, {"y", y}};
  std::string step = begin("click_at", xy);
  if (auto st = dispatchClick(ctx, x, y); !st) return fail(step, "click_at", st.error());
  finish(step, "click_at", std::move(xy));
  return {};
}

Status Executor::MoveTo(const Context& ctx, double x, double y) {
  Json xy = {{"x", x}, {"y", y}};
  std::string step = begin("move_to", xy);
  // A single mouseMoved with no button held.
  if (auto st = mouse(ctx, Json{{"type", "mouseMoved"}, {"x", x}, {"y", y}}); !st) {
    return fail(step, "move_to", st.error());
  }
  finish(step, "move_to", std::move(xy));
  return {};
}

std::string Executor::begin(std::string_view verb, Json args) {
  // fetch_add returns the previous value, so numbering starts at "step_1". Concurrent verbs get
  // distinct numbers.
  std::string step = "step_" + std::to_string(step_.fetch_add(1) + 1);
  publish("started", verb, step, &args, nullptr);
  return step;
}

void Executor::finish(const std::string& step, std::string_view verb, Json result) {
  publish("finished", verb, step, nullptr, &result);
}

// Returning std::unexpected lets the same call end both Status and Result<T> functions.
std::unexpected<Error> Executor::fail(const std::string& step, std::string_view verb, Error err) {
  Json result = {{"error", err.message()}};
  publish("failed", verb, step, nullptr, &result);
  return std::unexpected<Error>(std::move(err));
}

void Executor::publish(std::string_view kind, std::string_view verb, const std::string& step,
                       const Json* args, const Json* result) {
  // Without a bus, begin still returns a step name but nothing is published.
  if (!bus_) return;
  Json payload = {{"kind", kind}, {"step_id", step}, {"verb", verb}, {"input_path", "cdp"}};
  // Null args or result are left out of the payload. For example, a verb that begins with Json()
  // publishes no "args" member.
  if (args && !args->is_null()) payload["args"] = *args;
  if (result && !result->is_null()) payload["result"] = *result;
  // A payload the bus cannot encode is not the action's failure; the step goes on unrecorded.
  (void)bus_->Publish("actions", kind, std::move(payload));
}

}  // namespace yx::action
