/*
 * Implements the Executor's page reads and element verbs on top of one CDP caller and one action
 * executor. Open builds the Executor, then enables four CDP domains before handing it back.
 * Element verbs turn a Target into a CSS selector and forward to the action executor. Reads either
 * evaluate a page script through the action executor or call CDP directly and decode the reply.
 * Every output that grows with the page passes checkBudget before it is returned, so an oversized
 * result becomes an ErrActionOutputTooLarge failure, not data. The ref set is only read or emptied
 * here, each time under mu_.
 */
#include "command/command.h"

#include <algorithm>
#include <array>

#include "cdp/cdp.h"
#include "core/encoding.h"
#include "core/format.h"
#include "internal.h"

namespace yx::command {

// checkBudget builds its message from this text and passes this value as the cause of the failure
// it returns.
const Error ErrActionOutputTooLarge("command: action output exceeds its budget");

namespace {

// actionableRole does a linear, case-sensitive search of this list, so a role added here gets refs
// with no other change.
constexpr std::array<std::string_view, 16> kActionableRoles = {
    "button",     "link",     "textbox",          "searchbox",     "checkbox", "radio",  "combobox",
    "listbox",    "menuitem", "menuitemcheckbox", "menuitemradio", "tab",      "switch", "slider",
    "spinbutton", "option"};

// Adapts command::Caller to action::Caller so the action executor sends its CDP traffic through
// the same client; both calls forward their arguments unchanged.
class ActionCaller final : public action::Caller {
 public:
  explicit ActionCaller(std::shared_ptr<command::Caller> c) : c_(std::move(c)) {}
  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string* result) override {
    return c_->Call(ctx, method, params, sessionID, result);
  }
  std::vector<Result<std::string>> CallBatch(const Context& ctx,
                                             std::span<const cdp::Command> commands,
                                             std::string_view sessionID) override {
    return c_->CallBatch(ctx, commands, sessionID);
  }

 private:
  // Shared ownership keeps the client alive as long as the action executor holds this adapter.
  std::shared_ptr<command::Caller> c_;
};

}  // namespace

// --- helpers shared by the executor's files ---

Status checkBudget(std::string_view verb, size_t size, int64_t limit) {
  // The size is cast to signed to compare with the limit, and a size equal to the limit passes:
  // with limit 1<<20, 1048576 bytes pass and 1048577 fail; a negative limit rejects every size.
  if (static_cast<int64_t>(size) <= limit) return {};
  // For example "command: action output exceeds its budget: extract is 2000000 bytes, limit
  // 1048576".
  return fail(Error(ErrActionOutputTooLarge.message() + ": " + std::string(verb) + " is " +
                        std::to_string(size) + " bytes, limit " + std::to_string(limit),
                    ErrActionOutputTooLarge));
}

std::string scriptCall(std::string_view head, std::string_view literal, std::string_view tail) {
  std::string s;
  // The 8 spare bytes cover the literal's quotes and a few escapes; longer escaping only costs a
  // reallocation.
  s.reserve(head.size() + literal.size() + tail.size() + 8);
  s.append(head);
  // The text enters the script as a quoted JSON string, not as code.
  appendJSONString(s, literal);
  s.append(tail);
  return s;
}

bool actionableRole(std::string_view role) {
  return std::find(kActionableRoles.begin(), kActionableRoles.end(), role) !=
         kActionableRoles.end();
}

// Role and indent are always written; ref, name and value only when not empty.
std::string SnapNode::json() const {
  ObjectWriter w;
  if (!ref.empty()) w.str("ref", ref);
  w.str("role", role);
  if (!name.empty()) w.str("name", name);
  if (!value.empty()) w.str("value", value);
  w.num("indent", indent);
  return w.finish();
}

std::string Snapshot::String() const {
  std::string out;
  for (const auto& n : nodes) {
    // A negative indent counts as 0; indent 2 gives four spaces.
    out.append(static_cast<size_t>(std::max<int64_t>(n.indent, 0)) * 2, ' ');
    if (!n.ref.empty()) out.append("[").append(n.ref).append("] ");
    out.append(n.role);
    // A node with ref e3, role button, name OK and indent 1 renders as `  [e3] button "OK"`.
    if (!n.name.empty()) out.append(" ").append(quote(n.name));
    if (!n.value.empty()) out.append(" =").append(quote(n.value));
    out.push_back('\n');
  }
  return out;
}

std::string Mark::json() const {
  ObjectWriter o;
  o.str("ref", ref).str("role", role).str("name", name).num("x", x).num("y", y).num("w", w);
  o.num("h", h);
  return o.finish();
}

std::string collapseText(std::string_view text) {
  std::string out;
  bool prevBlank = false;
  bool first = true;
  size_t start = 0;
  for (;;) {
    // A text ending in a line feed yields one last empty segment, which is handled like any blank
    // line.
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // A line that trimSpace empties counts as blank and is written out as an empty line; leading
    // indentation of other lines is kept.
    bool blank = trimSpace(line).empty();
    // Tracing "a  \n\n \n\tb\n": "a" is kept, the first empty line is kept, " " is skipped as a
    // second blank, "\tb" is kept, the final empty segment adds a line feed, and the closing trim
    // gives "a\n\n\tb".
    if (!blank || !prevBlank) {
      if (!first) out.push_back('\n');
      out.append(blank ? std::string_view() : line);
      first = false;
      prevBlank = blank;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(trimSpace(out));
}

// The first domain that fails to enable aborts Open with a wrapped error, and the half-built
// executor is dropped.
Result<std::unique_ptr<Executor>> Open(const Context& ctx, std::shared_ptr<Caller> client,
                                       std::string sess, std::shared_ptr<event::Bus> bus,
                                       std::string_view /*sid*/) {
  // client is copied rather than moved because the loop below still calls through it.
  auto ex = std::make_unique<Executor>(client, sess, std::move(bus));
  for (const char* method :
       {"Page.enable", "DOM.enable", "Runtime.enable", "Accessibility.enable"}) {
    if (auto st = client->Call(ctx, method, nullptr, sess, nullptr); !st) {
      return fail(Error::wrap("command: enabling " + std::string(method), st.error()));
    }
  }
  return ex;
}

// act_ is built from client_ and sess_ after they were moved in, which works only because act_ is
// declared after both members.
Executor::Executor(std::shared_ptr<Caller> client, std::string sess,
                   std::shared_ptr<event::Bus> bus)
    : client_(std::move(client)),
      sess_(std::move(sess)),
      act_(action::NewExecutor(std::make_shared<ActionCaller>(client_), sess_, std::move(bus))) {}

bool Executor::knownRef(std::string_view ref) const {
  std::lock_guard lock(mu_);
  return refs_.find(ref) != refs_.end();
}

void Executor::clearRefs() {
  std::lock_guard lock(mu_);
  refs_.clear();
}

// Order of precedence: signals, then ref, then selector. An unknown ref fails without touching the
// page, and a plain selector is returned unchecked.
Result<std::string> Executor::selector(const Context& ctx, const Target& target) {
  if (target.signals) {
    auto c = ResolveTarget(ctx, *target.signals, target.options);
    if (!c) return fail(c.error());
    return c->selector;
  }
  if (!target.ref.empty()) {
    if (!knownRef(target.ref)) {
      return fail("command: unknown ref " + quote(target.ref) + " (take a Snapshot first)");
    }
    // For ref e3 this gives [data-yx-ref="e3"], the attribute the outline sets on the tagged
    // element.
    return "[data-yx-ref=" + quote(target.ref) + "]";
  }
  if (!target.selector.empty()) return target.selector;
  return fail("command: target needs a Ref, Selector, or Signals");
}

// --- Reading the page ---

Status Executor::Evaluate(const Context& ctx, std::string_view expr, Json* out) {
  return act_->Evaluate(ctx, expr, out);
}

// A missing body or a non-string answer gives empty text; the budget is applied to the collapsed
// text, not to the raw innerText.
Result<std::string> Executor::ReadPage(const Context& ctx) {
  Json v;
  if (auto st = act_->Evaluate(
          ctx, "(() => { const b = document.body; return b ? b.innerText : \"\"; })()", &v);
      !st) {
    return fail(st.error());
  }
  std::string text = collapseText(v.is_string() ? v.get_ref<const std::string&>() : "");
  if (auto st = checkBudget("read_page", text.size(), kReadPageBudget); !st)
    return fail(st.error());
  return text;
}

Result<std::string> Executor::Extract(const Context& ctx, std::string_view selector) {
  Json v;
  // A selector that matches nothing yields null, which becomes "" below, so no match and an empty
  // element look the same.
  std::string script = scriptCall("(() => { const el = document.querySelector(", selector,
                                  "); return el ? el.textContent.trim() : null; })()");
  if (auto st = act_->Evaluate(ctx, script, &v); !st) return fail(st.error());
  std::string text = v.is_string() ? v.get<std::string>() : "";
  if (auto st = checkBudget("extract", text.size(), kExtractBudget); !st) return fail(st.error());
  return text;
}

// The whole field map goes to the page in one evaluation, and the page answers with a single JSON
// string. That string is budget-checked before parsing. The rebuilt map is checked again after
// conversion.
Result<std::map<std::string, std::optional<std::string>>> Executor::ExtractAll(
    const Context& ctx, const std::map<std::string, std::string>& fields) {
  Json map = Json::object();
  for (const auto& [name, sel] : fields) map[name] = sel;
  std::string script = "(() => { const fields = ";
  appendJSON(script, map);
  script +=
      "; const out = {};"
      " for (const name of Object.keys(fields)) {"
      " const el = document.querySelector(fields[name]);"
      " if (!el) { out[name] = null; continue; }"
      " const v = el.value;"
      " const t = (v !== undefined && v !== null && v !== \"\") ? v : (el.textContent ?? \"\");"
      " out[name] = String(t).trim(); }"
      " return JSON.stringify(out); })()";
  Json v;
  if (auto st = act_->Evaluate(ctx, script, &v); !st) return fail(st.error());
  // A non-string answer is treated as "{}", giving an empty map rather than an error.
  const std::string text = v.is_string() ? v.get<std::string>() : "{}";
  if (auto st = checkBudget("extract_all", text.size(), kExtractAllBudget); !st) {
    return fail(st.error());
  }
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) {
    return fail("command: decoding extracted fields: " +
                (parsed ? std::string("not an object") : parsed.error().message()));
  }
  std::map<std::string, std::optional<std::string>> out;
  Json again = Json::object();
  // Any value that is not a string, including the page's null for a missing element, becomes
  // nullopt.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
      // again mirrors out only so the result's serialized size can be measured.
      again[it.key()] = *it;
    } else {
      out[it.key()] = std::nullopt;
      again[it.key()] = nullptr;
    }
  }
  if (auto st = checkBudget("extract_all", toJSON(again).size(), kExtractAllBudget); !st) {
    return fail(st.error());
  }
  return out;
}

namespace {

// A reply without a string "data" member gives an empty payload, not an error; undecodable base64
// fails.
Result<std::string> decodeData(std::string_view method, const std::string& raw) {
  auto r = cdp::decodeResult(method, raw);
  if (!r) return fail(r.error());
  auto d = r->find("data");
  if (d == r->end() || !d->is_string()) return std::string();
  auto bytes = base64Decode(d->get_ref<const std::string&>());
  if (!bytes) return fail("command: decoding " + std::string(method) + " data: invalid base64");
  return std::move(*bytes);
}

}  // namespace

Result<std::string> Executor::Screenshot(const Context& ctx) {
  std::string raw;
  // The budget is applied to the decoded PNG bytes, not to the base64 reply.
  if (auto st = client_->Call(ctx, "Page.captureScreenshot", Json{{"format", "png"}}, sess_, &raw);
      !st) {
    return fail(st.error());
  }
  auto png = decodeData("Page.captureScreenshot", raw);
  // A decode failure is passed through unchanged.
  if (!png) return png;
  if (auto st = checkBudget("screenshot", png->size(), kScreenshotBudget); !st) {
    return fail(st.error());
  }
  return png;
}

Result<std::string> Executor::PDF(const Context& ctx) {
  std::string raw;
  if (auto st = client_->Call(ctx, "Page.printToPDF", Json{{"printBackground", true}}, sess_, &raw);
      !st) {
    return fail(st.error());
  }
  auto pdf = decodeData("Page.printToPDF", raw);
  if (!pdf) return pdf;
  if (auto st = checkBudget("pdf", pdf->size(), kPDFBudget); !st) return fail(st.error());
  return pdf;
}

Result<std::vector<Json>> Executor::GetCookies(const Context& ctx) {
  std::string raw;
  if (auto st = client_->Call(ctx, "Network.getAllCookies", nullptr, sess_, &raw); !st) {
    return fail(st.error());
  }
  auto r = cdp::decodeResult("Network.getAllCookies", raw);
  if (!r) return fail(r.error());
  std::vector<Json> cookies;
  Json all = Json::array();
  // A reply without a "cookies" array gives an empty list.
  if (auto c = r->find("cookies"); c != r->end() && c->is_array()) all = std::move(*c);
  // The whole array is measured as JSON before it is split into separate cookies.
  if (auto st = checkBudget("get_cookies", toJSON(all).size(), kGetCookiesBudget); !st) {
    return fail(st.error());
  }
  cookies.reserve(all.size());
  for (auto& c : all) cookies.push_back(std::move(c));
  return cookies;
}

Status Executor::SetCookies(const Context& ctx, const std::vector<Json>& cookies) {
  // An empty list succeeds without a CDP call.
  if (cookies.empty()) return {};
  return client_->Call(ctx, "Network.setCookies", Json{{"cookies", cookies}}, sess_, nullptr);
}

// --- Element and pointer verbs ---

Status Executor::Click(const Context& ctx, const Target& target) {
  // A target that cannot be resolved fails here, before any action runs.
  auto sel = selector(ctx, target);
  if (!sel) return fail(sel.error());
  return act_->Click(ctx, *sel);
}

Status Executor::Hover(const Context& ctx, const Target& target) {
  auto sel = selector(ctx, target);
  if (!sel) return fail(sel.error());
  return act_->Hover(ctx, *sel);
}

Status Executor::ScrollIntoView(const Context& ctx, const Target& target) {
  auto sel = selector(ctx, target);
  if (!sel) return fail(sel.error());
  return act_->ScrollIntoView(ctx, *sel);
}

Status Executor::Select(const Context& ctx, const Target& target, std::string_view value) {
  auto sel = selector(ctx, target);
  if (!sel) return fail(sel.error());
  return act_->Select(ctx, *sel, value);
}

Status Executor::Check(const Context& ctx, const Target& target, bool want) {
  auto sel = selector(ctx, target);
  if (!sel) return fail(sel.error());
  return act_->Check(ctx, *sel, want);
}

Status Executor::SetFileInput(const Context& ctx, const Target& target, std::string_view path) {
  auto sel = selector(ctx, target);
  if (!sel) return fail(sel.error());
  return act_->SetFileInput(ctx, *sel, path);
}

// The steps run in a fixed order: wait for the element, take the timestamp, clear it, then type.
// The box and timestamp from the wait go to Type as its first stability sample.
Status Executor::Type(const Context& ctx, const Target& target, std::string_view text) {
  auto sel = selector(ctx, target);
  if (!sel) return fail(sel.error());
  auto box = act_->WaitFor(ctx, *sel, action::kSettleTimeout);
  if (!box) return fail(box.error());
  // The wait's last probe is the first sample of the typing's stability check (taken no later
  // than now), so the clearing runs within the re-sample interval instead of before it.
  const TimePoint probed = SteadyClock::now();
  std::string clear = scriptCall("(() => { const el = document.querySelector(", *sel,
                                 "); if (el && \"value\" in el) el.value = \"\"; })()");
  if (auto st = act_->Evaluate(ctx, clear); !st) {
    return fail(Error::wrap("command: clear target before type", st.error()));
  }
  return act_->Type(ctx, *sel, text, action::Seen{*box, probed});
}

// These verbs need no target and forward straight to the action executor.
Status Executor::Press(const Context& ctx, std::string_view key) { return act_->Press(ctx, key); }
Status Executor::ScrollBy(const Context& ctx, int64_t dx, int64_t dy) {
  return act_->ScrollBy(ctx, dx, dy);
}
Status Executor::DragTo(const Context& ctx, double x1, double y1, double x2, double y2) {
  return act_->DragTo(ctx, x1, y1, x2, y2);
}
Status Executor::MoveTo(const Context& ctx, double x, double y) { return act_->MoveTo(ctx, x, y); }
Status Executor::ClickAt(const Context& ctx, double x, double y) {
  return act_->ClickAt(ctx, x, y);
}

}  // namespace yx::command
