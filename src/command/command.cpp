#include "command/command.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "cdp/cdp.h"
#include "core/encoding.h"
#include "core/format.h"
#include "internal.h"

namespace yx::command {

const Error ErrActionOutputTooLarge("command: action output exceeds its budget");

namespace {

constexpr std::array<std::string_view, 16> kActionableRoles = {
    "button",     "link",     "textbox",          "searchbox",     "checkbox", "radio",  "combobox",
    "listbox",    "menuitem", "menuitemcheckbox", "menuitemradio", "tab",      "switch", "slider",
    "spinbutton", "option"};

constexpr std::string_view kRefAttr = "data-yx-ref";

constexpr std::string_view kClearRefs =
    "document.querySelectorAll('[data-yx-ref]').forEach(e => e.removeAttribute('data-yx-ref'))";

// Tags every element handed in with its ref in one call; `this` is the first element. Answers,
// per element, whether it took the attribute.
constexpr std::string_view kTagAll =
    "function(refs, ...els) { return els.map((el, i) => { try { "
    "el.setAttribute('data-yx-ref', refs[i]); return true; } catch (e) { return false; } }); }";
constexpr std::string_view kTagOne = "function(r){ this.setAttribute('data-yx-ref', r); }";

// How many calls of one snapshot's tagging are in flight at once; the client admits 512.
constexpr size_t kTagWidth = 16;

// Bounds the release of a snapshot's objects, which runs even when the caller's context ended.
constexpr Duration kReleaseTimeout = std::chrono::seconds(2);

class ActionCaller final : public action::Caller {
 public:
  explicit ActionCaller(std::shared_ptr<command::Caller> c) : c_(std::move(c)) {}
  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string* result) override {
    return c_->Call(ctx, method, params, sessionID, result);
  }

 private:
  std::shared_ptr<command::Caller> c_;
};

// A property object's "value": a string as it is, another JSON value as its text without
// surrounding quotes, nothing as the empty text.
std::string propertyValue(const Json& node, const char* key) {
  auto p = node.find(key);
  if (p == node.end() || !p->is_object()) return {};
  auto v = p->find("value");
  if (v == p->end()) return {};
  if (v->is_string()) return v->get<std::string>();
  std::string text = toJSON(*v);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

std::string stringMember(const Json& node, const char* key) {
  auto p = node.find(key);
  if (p == node.end()) return {};
  if (p->is_string()) return p->get<std::string>();
  if (p->is_number_integer()) return std::to_string(p->get<int64_t>());
  return {};
}

bool shown(bool ignored, std::string_view role, std::string_view name) {
  if (ignored || role.empty() || role == "none" || role == "generic") return false;
  return actionableRole(role) || !name.empty() || role == "heading" || role == "StaticText";
}

}  // namespace

// --- helpers shared by the executor's files ---

Status checkBudget(std::string_view verb, size_t size, int64_t limit) {
  if (static_cast<int64_t>(size) <= limit) return {};
  return fail(Error(ErrActionOutputTooLarge.message() + ": " + std::string(verb) + " is " +
                        std::to_string(size) + " bytes, limit " + std::to_string(limit),
                    ErrActionOutputTooLarge));
}

void fanOut(size_t n, size_t width, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::jthread> helpers;
  const size_t extra = std::min(n, width) > 1 ? std::min(n, width) - 1 : 0;
  helpers.reserve(extra);
  for (size_t t = 0; t < extra; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the work still gets done, only more slowly
    }
  }
  work();
}  // the helpers are joined here: each ends when the indices run out

std::string scriptCall(std::string_view head, std::string_view literal, std::string_view tail) {
  std::string s;
  s.reserve(head.size() + literal.size() + tail.size() + 8);
  s.append(head);
  appendJSONString(s, literal);
  s.append(tail);
  return s;
}

bool actionableRole(std::string_view role) {
  return std::find(kActionableRoles.begin(), kActionableRoles.end(), role) !=
         kActionableRoles.end();
}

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
    out.append(static_cast<size_t>(std::max<int64_t>(n.indent, 0)) * 2, ' ');
    if (!n.ref.empty()) out.append("[").append(n.ref).append("] ");
    out.append(n.role);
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
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    bool blank = trimSpace(line).empty();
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

Result<std::unique_ptr<Executor>> Open(const Context& ctx, std::shared_ptr<Caller> client,
                                       std::string sess, std::shared_ptr<event::Bus> bus,
                                       std::string_view /*sid*/) {
  auto ex = std::make_unique<Executor>(client, sess, std::move(bus));
  for (const char* method :
       {"Page.enable", "DOM.enable", "Runtime.enable", "Accessibility.enable"}) {
    if (auto st = client->Call(ctx, method, nullptr, sess, nullptr); !st) {
      return fail(Error::wrap("command: enabling " + std::string(method), st.error()));
    }
  }
  return ex;
}

Executor::Executor(std::shared_ptr<Caller> client, std::string sess,
                   std::shared_ptr<event::Bus> bus)
    : client_(std::move(client)),
      sess_(std::move(sess)),
      act_(action::NewExecutor(std::make_shared<ActionCaller>(client_), sess_, std::move(bus))) {}

// --- Outline ---

struct Executor::TagJob {
  int64_t backendID = 0;
  std::string ref{};
  size_t node = 0;  // index of the outline line
  std::string objectID{};
  bool tagged = false;
};

Result<Snapshot> Executor::Snapshot(const Context& ctx) {
  std::string raw;
  if (auto st = client_->Call(ctx, "Accessibility.getFullAXTree", nullptr, sess_, &raw); !st) {
    return fail(st.error());
  }
  auto reply = cdp::decodeResult("Accessibility.getFullAXTree", raw);
  if (!reply) return fail(reply.error());
  static const Json kNoNodes = Json::array();
  const Json* list = &kNoNodes;
  if (auto n = reply->find("nodes"); n != reply->end() && n->is_array()) list = &*n;

  // The tree by node id; the root is the first node without a parent, else the first node.
  const size_t count = list->size();
  std::unordered_map<std::string, size_t> index;
  index.reserve(count);
  std::optional<size_t> root;
  for (size_t i = 0; i < count; ++i) {
    const Json& node = (*list)[i];
    if (!node.is_object()) continue;
    index.emplace(stringMember(node, "nodeId"), i);
    if (!root && stringMember(node, "parentId").empty()) root = i;
  }
  if (!root && count > 0 && (*list)[0].is_object()) root = 0;

  command::Snapshot snap;
  std::vector<TagJob> jobs;
  int64_t counter = 0;
  std::vector<bool> visited(count, false);
  std::vector<std::pair<size_t, int64_t>> stack;
  if (root) stack.emplace_back(*root, 0);
  while (!stack.empty()) {
    auto [i, depth] = stack.back();
    stack.pop_back();
    if (visited[i]) continue;  // a malformed tree with a cycle or a shared child
    visited[i] = true;
    const Json& node = (*list)[i];
    bool ignored = false;
    if (auto g = node.find("ignored"); g != node.end() && g->is_boolean()) ignored = g->get<bool>();
    std::string role = propertyValue(node, "role");
    std::string name = propertyValue(node, "name");
    if (shown(ignored, role, name)) {
      SnapNode line{.role = std::move(role),
                    .name = std::move(name),
                    .value = propertyValue(node, "value"),
                    .indent = depth};
      int64_t backend = 0;
      if (auto b = node.find("backendDOMNodeId"); b != node.end() && b->is_number_integer()) {
        backend = b->get<int64_t>();
      }
      if (actionableRole(line.role) && backend != 0) {
        jobs.push_back(TagJob{.backendID = backend,
                              .ref = "e" + std::to_string(++counter),
                              .node = snap.nodes.size()});
      }
      snap.nodes.push_back(std::move(line));
    }
    if (auto c = node.find("childIds"); c != node.end() && c->is_array()) {
      for (auto it = c->rbegin(); it != c->rend(); ++it) {
        auto found = index.find(it->is_string() ? it->get<std::string>() : toJSON(*it));
        if (found != index.end()) stack.emplace_back(found->second, depth + 1);
      }
    }
  }

  if (auto st = tagRefs(ctx, jobs); !st) return fail(st.error());
  std::set<std::string, std::less<>> fresh;
  for (auto& job : jobs) {
    if (!job.tagged) continue;
    snap.nodes[job.node].ref = job.ref;
    fresh.insert(std::move(job.ref));
  }
  {
    std::lock_guard lock(mu_);
    refs_ = std::move(fresh);
  }
  return snap;
}

// Removes the refs of earlier outlines and tags each job's element, in bulk: the removal and one
// "DOM.resolveNode" per element are in flight together, then one call sets every attribute, then
// the snapshot's objects are released as one group. Only a failed removal is an error; an element
// that cannot be resolved or tagged stays without its ref.
Status Executor::tagRefs(const Context& ctx, std::vector<TagJob>& jobs) {
  static std::atomic<uint64_t> groups{0};
  const std::string group = "yx-refs-" + std::to_string(groups.fetch_add(1) + 1);
  std::optional<Error> clearErr;
  std::atomic<bool> resolved{false};
  fanOut(jobs.size() + 1, kTagWidth, [&](size_t i) {
    if (i == 0) {
      if (auto st = act_->Evaluate(ctx, kClearRefs); !st) clearErr = st.error();
      return;
    }
    TagJob& job = jobs[i - 1];
    std::string raw;
    if (!client_->Call(ctx, "DOM.resolveNode",
                       Json{{"backendNodeId", job.backendID}, {"objectGroup", group}}, sess_,
                       &raw)) {
      return;
    }
    resolved = true;
    auto r = cdp::decodeResult("DOM.resolveNode", raw);
    if (!r) return;
    if (auto o = r->find("object"); o != r->end() && o->is_object()) {
      if (auto id = o->find("objectId"); id != o->end() && id->is_string()) {
        job.objectID = id->get<std::string>();
      }
    }
  });

  if (!clearErr) {
    std::vector<TagJob*> held;
    for (auto& job : jobs) {
      if (!job.objectID.empty()) held.push_back(&job);
    }
    if (!held.empty()) {
      Json refs = Json::array();
      Json args = Json::array();
      args.push_back(nullptr);  // the refs, below
      for (auto* job : held) {
        refs.push_back(job->ref);
        args.push_back(Json{{"objectId", job->objectID}});
      }
      args[0] = Json{{"value", std::move(refs)}};
      std::string raw;
      bool bulk = false;
      if (client_->Call(ctx, "Runtime.callFunctionOn",
                        Json{{"objectId", held.front()->objectID},
                             {"functionDeclaration", kTagAll},
                             {"arguments", std::move(args)},
                             {"returnByValue", true}},
                        sess_, &raw)) {
        auto r = cdp::decodeResult("Runtime.callFunctionOn", raw);
        const Json* oks = nullptr;
        if (r && !r->contains("exceptionDetails")) {
          if (auto res = r->find("result"); res != r->end() && res->is_object()) {
            if (auto v = res->find("value"); v != res->end() && v->is_array()) oks = &*v;
          }
        }
        if (oks && oks->size() == held.size()) {
          bulk = true;
          for (size_t k = 0; k < held.size(); ++k) held[k]->tagged = (*oks)[k] == true;
        }
      }
      // Elements from different worlds cannot share one call: tag them one by one instead.
      if (!bulk && !ctx.done()) {
        fanOut(held.size(), kTagWidth, [&](size_t k) {
          std::string out;
          if (!client_->Call(ctx, "Runtime.callFunctionOn",
                             Json{{"objectId", held[k]->objectID},
                                  {"functionDeclaration", kTagOne},
                                  {"arguments", Json::array({Json{{"value", held[k]->ref}}})}},
                             sess_, &out)) {
            return;
          }
          auto r = cdp::decodeResult("Runtime.callFunctionOn", out);
          held[k]->tagged = r && !r->contains("exceptionDetails");
        });
      }
    }
  }
  if (resolved) {
    // Ends with its own bound: the objects must go even when the caller's context has ended.
    (void)client_->Call(Context().withTimeout(kReleaseTimeout), "Runtime.releaseObjectGroup",
                        Json{{"objectGroup", group}}, sess_, nullptr);
  }
  if (clearErr) return fail(Error::wrap("command: clear stale snapshot refs", *clearErr));
  return {};
}

bool Executor::knownRef(std::string_view ref) const {
  std::lock_guard lock(mu_);
  return refs_.find(ref) != refs_.end();
}

void Executor::clearRefs() {
  std::lock_guard lock(mu_);
  refs_.clear();
}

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
    return "[data-yx-ref=" + quote(target.ref) + "]";
  }
  if (!target.selector.empty()) return target.selector;
  return fail("command: target needs a Ref, Selector, or Signals");
}

// --- Reading the page ---

Status Executor::Evaluate(const Context& ctx, std::string_view expr, Json* out) {
  return act_->Evaluate(ctx, expr, out);
}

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
  std::string script = scriptCall("(() => { const el = document.querySelector(", selector,
                                  "); return el ? el.textContent.trim() : null; })()");
  if (auto st = act_->Evaluate(ctx, script, &v); !st) return fail(st.error());
  std::string text = v.is_string() ? v.get<std::string>() : "";
  if (auto st = checkBudget("extract", text.size(), kExtractBudget); !st) return fail(st.error());
  return text;
}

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
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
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
  if (auto st = client_->Call(ctx, "Page.captureScreenshot", Json{{"format", "png"}}, sess_, &raw);
      !st) {
    return fail(st.error());
  }
  auto png = decodeData("Page.captureScreenshot", raw);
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
  if (auto c = r->find("cookies"); c != r->end() && c->is_array()) all = std::move(*c);
  if (auto st = checkBudget("get_cookies", toJSON(all).size(), kGetCookiesBudget); !st) {
    return fail(st.error());
  }
  cookies.reserve(all.size());
  for (auto& c : all) cookies.push_back(std::move(c));
  return cookies;
}

Status Executor::SetCookies(const Context& ctx, const std::vector<Json>& cookies) {
  if (cookies.empty()) return {};
  return client_->Call(ctx, "Network.setCookies", Json{{"cookies", cookies}}, sess_, nullptr);
}

// --- Element and pointer verbs ---

Status Executor::Click(const Context& ctx, const Target& target) {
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

Status Executor::Type(const Context& ctx, const Target& target, std::string_view text) {
  auto sel = selector(ctx, target);
  if (!sel) return fail(sel.error());
  if (auto box = act_->WaitFor(ctx, *sel, action::kSettleTimeout); !box) return fail(box.error());
  std::string clear = scriptCall("(() => { const el = document.querySelector(", *sel,
                                 "); if (el && \"value\" in el) el.value = \"\"; })()");
  if (auto st = act_->Evaluate(ctx, clear); !st) {
    return fail(Error::wrap("command: clear target before type", st.error()));
  }
  return act_->Type(ctx, *sel, text);
}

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
