// The element and pointer verbs beyond clicking, and the navigation steps.
#include <array>

#include "action/action.h"
#include "cdp/cdp.h"
#include "core/format.h"

namespace yx::action {

namespace {

using namespace std::chrono_literals;

// One row of the key table: the DOM key name, its code, the virtual key code (sent as both the
// Windows and the native code), and the text it types.
struct Key {
  std::string_view name;
  std::string_view code;
  int vk;
  std::string_view text;  // empty: the key types nothing
};

// The named keys Press knows. The space bar is looked up by the one-character name " ".
constexpr std::array<Key, 14> kKeys = {{
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, "\t"},
    {"Escape", "Escape", 27, ""},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
    {" ", "Space", 32, " "},
}};

// The lookup is a linear, case-sensitive match, so "enter" is not found and returns nullptr.
const Key* findKey(std::string_view name) {
  for (const Key& k : kKeys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// "(()=>{const el=document.querySelector(<selector>);" with the selector as a string literal.
std::string elementScript(std::string_view selector) {
  // Opens an arrow function around the element; the caller must append the body and the closing
  // "})()".
  std::string s = "(()=>{const el=document.querySelector(";
  appendJSONString(s, selector);
  s += ");";
  return s;
}

// One half of a left click at the box's centre, as dispatchClick sends it.
Json clickEvent(std::string_view type, const Box& box) {
  // buttons is 1 only on the press, matching what dispatchClick sends.
  return Json{{"type", type},
              {"x", box.cx},
              {"y", box.cy},
              {"button", "left"},
              {"buttons", type == "mousePressed" ? 1 : 0},
              {"clickCount", 1}};
}

// A cleanup that must reach the browser even when the action's own context has ended.
constexpr Duration kCleanupTimeout = 5s;

}  // namespace

Status Executor::Type(const Context& ctx, std::string_view selector, std::string_view text,
                      std::optional<Seen> seen) {
  // Only the text's length is published, never the text itself.
  std::string step =
      begin("type", Json{{"selector", selector}, {"len", static_cast<int64_t>(text.size())}});
  // The optional sample is passed to stableBox as a pointer; without it stableBox runs the full
  // settle check.
  auto box = stableBox(ctx, selector, seen ? &*seen : nullptr);
  if (!box) return fail(step, "type", box.error());
  // The focusing click goes out as one pipelined pair: the browser answers a lone press only
  // after a delay that the release following at once does away with. The text is inserted only
  // once both halves have succeeded, so that it never lands wherever the focus happened to be.
  const cdp::Command click[] = {{"Input.dispatchMouseEvent", clickEvent("mousePressed", *box)},
                                {"Input.dispatchMouseEvent", clickEvent("mouseReleased", *box)}};
  // Each reply is checked in order, and the first failure ends the step before any text is
  // inserted.
  for (auto& r : client_->CallBatch(ctx, click, sess_)) {
    if (!r) return fail(step, "type", r.error());
  }
  // The text goes in at the caret the click left. Nothing is cleared first, so any existing
  // content stays.
  if (auto st = client_->Call(ctx, "Input.insertText", Json{{"text", text}}, sess_, nullptr); !st) {
    return fail(step, "type", st.error());
  }
  finish(step, "type", Json{{"selector", selector}, {"len", static_cast<int64_t>(text.size())}});
  return {};
}

Status Executor::Press(const Context& ctx, std::string_view key) {
  std::string step = begin("press", Json{{"key", key}});
  // k is null for names outside the table; those get only the fallback below.
  const Key* k = findKey(key);
  Json down = {{"type", "keyDown"}, {"key", key}};
  Json up = {{"type", "keyUp"}, {"key", key}};
  if (k) {
    // Both key events carry the same code and virtual key codes.
    for (Json* ev : {&down, &up}) {
      (*ev)["code"] = k->code;
      (*ev)["windowsVirtualKeyCode"] = k->vk;
      (*ev)["nativeVirtualKeyCode"] = k->vk;
    }
    // Only keyDown carries text: "Enter" types "\r", while "Escape" carries none and types
    // nothing.
    if (!k->text.empty()) down["text"] = k->text;
  } else if (key.size() == 1) {
    down["text"] = key;
  }
  // keyDown goes first. If it fails, keyUp is never sent.
  for (const Json* ev : {&down, &up}) {
    if (auto st = client_->Call(ctx, "Input.dispatchKeyEvent", *ev, sess_, nullptr); !st) {
      return fail(step, "press", st.error());
    }
  }
  finish(step, "press", Json{{"key", key}});
  return {};
}

// Hover needs the element actionable and still, like Click, but only moves the pointer and presses
// nothing.
Status Executor::Hover(const Context& ctx, std::string_view selector) {
  std::string step = begin("hover", Json{{"selector", selector}});
  auto box = stableBox(ctx, selector);
  if (!box) return fail(step, "hover", box.error());
  if (auto st = mouse(ctx, Json{{"type", "mouseMoved"}, {"x", box->cx}, {"y", box->cy}}); !st) {
    return fail(step, "hover", st.error());
  }
  finish(step, "hover", Json{{"selector", selector}, {"cx", box->cx}, {"cy", box->cy}});
  return {};
}

Status Executor::Select(const Context& ctx, std::string_view selector, std::string_view value) {
  // The same args are published at the start and at the finish. Only the value's length appears,
  // never the value.
  Json args = {{"selector", selector}, {"len", static_cast<int64_t>(value.size())}};
  std::string step = begin("select", args);
  auto box = stableBox(ctx, selector);
  if (!box) return fail(step, "select", box.error());
  // The script returns "not_found", "no_option" or "ok". A SELECT takes the first option whose
  // value or trimmed text equals the value; any other element gets the value directly. Both events
  // bubble.
  std::string script = elementScript(selector);
  script += "if(!el)return\"not_found\";const v=";
  appendJSONString(script, value);
  script +=
      ";if(el.tagName===\"SELECT\"){"
      "const o=Array.from(el.options).find(o=>o.value===v||o.textContent.trim()===v);"
      "if(!o)return\"no_option\";el.value=o.value;}else{el.value=v;}"
      "el.dispatchEvent(new Event(\"input\",{bubbles:true}));"
      "el.dispatchEvent(new Event(\"change\",{bubbles:true}));return\"ok\";})()";
  Json out;
  if (auto st = eval(ctx, script, &out); !st) return fail(step, "select", st.error());
  // Any reply other than the string "ok" fails. For example, a missing option gives a message
  // ending in ": no_option".
  if (out != Json("ok")) {
    // A non-string result, including null, is written out as JSON text in the message.
    std::string said = out.is_string() ? out.get<std::string>() : toJSON(out);
    return fail(step, "select", Error("action: select " + quote(selector) + ": " + said));
  }
  finish(step, "select", std::move(args));
  return {};
}

// A missing element reads as false rather than failing, because of the !!el guard.
Result<bool> Executor::checkedState(const Context& ctx, std::string_view selector) {
  Json out;
  if (auto st = eval(ctx, elementScript(selector) + "return !!el&&el.checked===true;})()", &out);
      !st) {
    return yx::fail(st.error());
  }
  // Anything other than a boolean fails, such as a null when evaluate returned no value.
  if (!out.is_boolean()) {
    return yx::fail("action: decoding checked state: " + std::string(out.type_name()));
  }
  return out.get<bool>();
}

Status Executor::Check(const Context& ctx, std::string_view selector, bool want) {
  std::string step = begin("check", Json{{"selector", selector}, {"want", want}});
  auto box = stableBox(ctx, selector);
  if (!box) return fail(step, "check", box.error());
  auto before = checkedState(ctx, selector);
  if (!before) return fail(step, "check", before.error());
  // `changed` is reported in the finish event. It says whether a click was sent, not whether the
  // page reacted.
  bool changed = *before != want;
  if (changed) {
    if (auto st = dispatchClick(ctx, box->cx, box->cy); !st) {
      return fail(step, "check", st.error());
    }
  }
  // The state is read again whether or not a click was sent. Wanting true on a box that is already
  // true finishes with changed false; a click the page ignores fails with "state is false after
  // check, wanted true".
  auto after = checkedState(ctx, selector);
  if (!after) return fail(step, "check", after.error());
  if (*after != want) {
    return fail(step, "check",
                notActionable(selector, std::string("state is ") + (*after ? "true" : "false") +
                                            " after check, wanted " + (want ? "true" : "false")));
  }
  finish(step, "check", Json{{"selector", selector}, {"want", want}, {"changed", changed}});
  return {};
}

// The public wrapper owns the step events. The private setFileInput can then return early from
// many points without publishing anything itself.
Status Executor::SetFileInput(const Context& ctx, std::string_view selector,
                              std::string_view path) {
  std::string step = begin("set_file_input", Json{{"selector", selector}});
  if (auto st = setFileInput(ctx, selector, path); !st) {
    return fail(step, "set_file_input", st.error());
  }
  finish(step, "set_file_input", Json{{"selector", selector}});
  return {};
}

Status Executor::setFileInput(const Context& ctx, std::string_view selector,
                              std::string_view path) {
  // Only the success of the actionability wait matters here; the box itself is not used.
  if (auto box = stableBox(ctx, selector); !box) return yx::fail(box.error());
  // No returnByValue here, so the reply holds a remote object whose objectId DOM.describeNode can
  // take.
  std::string expr = "document.querySelector(";
  appendJSONString(expr, selector);
  expr += ")";
  std::string raw;
  if (auto st = client_->Call(ctx, "Runtime.evaluate", Json{{"expression", expr}}, sess_, &raw);
      !st) {
    return st;
  }
  auto reply = cdp::decodeResult("Runtime.evaluate", raw);
  if (!reply) return yx::fail(reply.error());
  const std::string prefix = "action: set_file_input " + quote(selector) + ": ";
  if (auto d = reply->find("exceptionDetails"); d != reply->end() && !d->is_null()) {
    std::string text = d->is_object() ? d->value("text", "") : "";
    return yx::fail(prefix + text);
  }
  std::string objectID;
  if (auto r = reply->find("result"); r != reply->end() && r->is_object()) {
    objectID = r->value("objectId", "");
  }
  // A missing element evaluates to null, which has no objectId, so the step fails with
  // "not_found".
  if (objectID.empty()) return yx::fail(prefix + "not_found");

  // The page keeps the remote object alive until it is released, whatever happens below; the
  // release goes out even when the action's context has ended, bounded on its own.
  struct Release {
    // These references stay valid because client_, sess_ and objectID are all declared before
    // `release` and so outlive it. The destructor runs on every return below, including after the
    // final setFileInputFiles call has been evaluated.
    Caller& client;
    const std::string& sess;
    const std::string& id;
    // The release uses a fresh Context with its own 5 s bound, so an ended action still frees the
    // object; its result is ignored.
    ~Release() {
      (void)client.Call(Context().withTimeout(kCleanupTimeout), "Runtime.releaseObject",
                        Json{{"objectId", id}}, sess, nullptr);
    }
  } release{*client_, sess_, objectID};

  // The buffer is reused for the second reply.
  raw.clear();
  if (auto st = client_->Call(ctx, "DOM.describeNode", Json{{"objectId", objectID}}, sess_, &raw);
      !st) {
    return st;
  }
  auto node = cdp::decodeResult("DOM.describeNode", raw);
  if (!node) return yx::fail(node.error());
  // A missing or non-integer backendNodeId stays 0 and is treated as unresolved.
  int64_t backendNodeID = 0;
  if (auto n = node->find("node"); n != node->end() && n->is_object()) {
    if (auto b = n->find("backendNodeId"); b != n->end() && b->is_number_integer()) {
      backendNodeID = b->get<int64_t>();
    }
  }
  if (backendNodeID == 0) return yx::fail(prefix + "could not resolve a DOM node");
  // The path goes in as a one-entry array. This call's status is the result, and the object
  // release follows it.
  return client_->Call(ctx, "DOM.setFileInputFiles",
                       Json{{"files", Json::array({path})}, {"backendNodeId", backendNodeID}},
                       sess_, nullptr);
}

// ScrollIntoView runs no actionability or stability check, so it also reaches elements outside the
// viewport.
Status Executor::ScrollIntoView(const Context& ctx, std::string_view selector) {
  std::string step = begin("scroll", Json{{"selector", selector}});
  Json found;
  if (auto st =
          eval(ctx,
               elementScript(selector) +
                   "if(!el)return false;el.scrollIntoView({block:\"center\"});return true;})()",
               &found);
      !st) {
    return fail(step, "scroll", st.error());
  }
  // Only an explicit false counts as not found. A result with no value leaves found null, and the
  // step finishes.
  if (found == Json(false)) return fail(step, "scroll", notActionable(selector, "not_found"));
  finish(step, "scroll", Json{{"selector", selector}});
  return {};
}

Status Executor::ScrollBy(const Context& ctx, int64_t dx, int64_t dy) {
  Json d = {{"dx", dx}, {"dy", dy}};
  std::string step = begin("scroll_by", d);
  // Integer deltas are formatted with std::to_string, so they enter the script as plain numbers.
  if (auto st = eval(ctx, "window.scrollBy(" + std::to_string(dx) + "," + std::to_string(dy) + ")",
                     nullptr);
      !st) {
    return fail(step, "scroll_by", st.error());
  }
  finish(step, "scroll_by", std::move(d));
  return {};
}

Status Executor::DragTo(const Context& ctx, double x1, double y1, double x2, double y2) {
  Json coords = {{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}};
  std::string step = begin("drag", coords);
  // Every event in the drag uses the left button; buttons is 1 while it is held and 0 on release.
  auto ev = [](std::string_view type, double x, double y, int buttons) {
    return Json{{"type", type},       {"x", x},         {"y", y}, {"button", "left"},
                {"buttons", buttons}, {"clickCount", 1}};
  };
  if (auto st = mouse(ctx, ev("mousePressed", x1, y1, 1)); !st) {
    return fail(step, "drag", st.error());
  }
  // A drag from (0, 0) to (60, 30) moves through (10, 5), (20, 10) and on to (60, 30).
  for (int i = 1; i <= 6; ++i) {
    // The sixth move lands exactly on (x2, y2): i/6 is 1 there.
    double x = x1 + (x2 - x1) * i / 6, y = y1 + (y2 - y1) * i / 6;
    if (auto st = mouse(ctx, ev("mouseMoved", x, y, 1)); !st) {
      return fail(step, "drag", st.error());
    }
  }
  // The release goes at the end point, after the last move.
  if (auto st = mouse(ctx, ev("mouseReleased", x2, y2, 0)); !st) {
    return fail(step, "drag", st.error());
  }
  finish(step, "drag", std::move(coords));
  return {};
}

Result<std::string> Executor::NavigateResult(const Context& ctx, std::string_view url) {
  std::string step = begin("navigate", Json{{"url", url}});
  std::string raw;
  if (auto st = client_->Call(ctx, "Page.navigate", Json{{"url", url}}, sess_, &raw); !st) {
    return fail(step, "navigate", st.error());
  }
  auto reply = cdp::decodeResult("Page.navigate", raw);
  if (!reply) return fail(step, "navigate", reply.error());
  // A refused navigation (name not resolved, connection refused, certificate error) shows an
  // error page: it must not pass for a success. net::ERR_ABORTED is no failure, but brings no new
  // document either: the address started a download, or the page replaced the navigation.
  std::string errorText;
  if (auto e = reply->find("errorText"); e != reply->end() && e->is_string()) {
    errorText = e->get<std::string>();
  }
  // An error such as "net::ERR_NAME_NOT_RESOLVED" fails the step with "navigate:
  // net::ERR_NAME_NOT_RESOLVED", while "net::ERR_ABORTED" finishes normally.
  if (!errorText.empty() && errorText != "net::ERR_ABORTED") {
    return fail(step, "navigate", yx::Error("navigate: " + errorText));
  }
  std::string loaderID;
  // The loaderId is taken only when there is no errorText, so an aborted navigation returns an
  // empty string.
  if (auto l = reply->find("loaderId"); l != reply->end() && l->is_string() && errorText.empty()) {
    loaderID = l->get<std::string>();
  }
  finish(step, "navigate", Json{{"url", url}});
  return loaderID;
}

// The verb is the direction itself, so the steps are named "back" and "forward". eval is given no
// output, so only a transport error or a thrown exception fails the step.
Status Executor::history(const Context& ctx, std::string_view direction) {
  std::string step = begin(direction, Json());
  if (auto st = eval(ctx, "history." + std::string(direction) + "()", nullptr); !st) {
    return fail(step, direction, st.error());
  }
  finish(step, direction, Json());
  return {};
}

Status Executor::Back(const Context& ctx) { return history(ctx, "back"); }
Status Executor::Forward(const Context& ctx) { return history(ctx, "forward"); }

Status Executor::Reload(const Context& ctx) {
  std::string step = begin("reload", Json());
  // Page.reload is sent with null params, so the browser's defaults apply.
  if (auto st = client_->Call(ctx, "Page.reload", nullptr, sess_, nullptr); !st) {
    return fail(step, "reload", st.error());
  }
  finish(step, "reload", Json());
  return {};
}

}  // namespace yx::action
