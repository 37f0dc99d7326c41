#include "watch/watch.h"

#include <exception>
#include <utility>

#include "event/event.h"

namespace yx::watch {

namespace {

constexpr std::string_view kTrack = "watchers";

// Checking a watcher swallows every exception (a selector the query rejects never fires), and a
// watcher that has fired is deleted, so it does no more work. The binding is looked up at the hit:
// the runtime may run before the browser has put it on a new document's global object.
constexpr std::string_view kRuntimeScript = R"JS((function () {
  if (window.__yxWatch) return;
  var watchers = Object.create(null);
  function holds(w) {
    switch (w.kind) {
      case 'appear': return document.querySelector(w.arg) !== null;
      case 'gone': return document.querySelector(w.arg) === null;
      case 'text': return (document.body ? document.body.innerText : '').indexOf(w.arg) !== -1;
    }
    return false;
  }
  function check(w) {
    if (w.fired) return;
    var hit = false;
    try { hit = holds(w); } catch (e) { return; }
    if (!hit) return;
    w.fired = true;
    try {
      window.__yxWatchFire(JSON.stringify(
          {id: w.id, match: w.arg, latency: performance.now() - w.registeredAt}));
    } catch (e) {}
    if (watchers[w.id] === w) delete watchers[w.id];
  }
  function checkAll() {
    var ids = Object.keys(watchers);
    for (var i = 0; i < ids.length; i++) {
      var w = watchers[ids[i]];
      if (w) check(w);
    }
  }
  window.__yxWatch = {
    watchers: watchers,
    register: function (id, kind, arg) {
      var w = {id: id, kind: kind, arg: arg, fired: false, registeredAt: performance.now()};
      watchers[id] = w;
      check(w);
      return true;
    },
    unregister: function (id) { delete watchers[id]; },
    checkAll: checkAll
  };
  new MutationObserver(checkAll).observe(document.documentElement || document,
      {childList: true, subtree: true, characterData: true, attributes: true});
})())JS";

std::string registerExpr(std::string_view id, std::string_view kind, std::string_view arg) {
  return "window.__yxWatch && window.__yxWatch.register(" + quoteJSON(id) + "," + quoteJSON(kind) +
         "," + quoteJSON(arg) + ")";
}

std::string unregisterExpr(std::string_view id) {
  return "window.__yxWatch && window.__yxWatch.unregister(" + quoteJSON(id) + ")";
}

// A text member: absent or null reads as empty, another type makes the record undecodable.
bool textMember(const Json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The binding's payload as a firing; nothing when it is not one.
std::optional<Firing> decodeFiring(std::string_view payload) {
  auto doc = parseJSON(payload, 64);
  if (!doc || !doc->is_object()) return std::nullopt;
  Firing f;
  if (!textMember(*doc, "id", f.watcherID) || !textMember(*doc, "match", f.match)) {
    return std::nullopt;
  }
  if (auto it = doc->find("latency"); it != doc->end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    f.latencyMS = it->get<double>();
  }
  return f;
}

int hexValue(std::string_view four) {
  int v = 0;
  for (char c : four) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v |= c - 'A' + 10;
    }
  }
  return v;
}

// The length in UTF-8 bytes of the text a valid JSON string literal (quotes included) stands for,
// measured without building it.
size_t decodedLength(std::string_view lit) {
  size_t n = 0;
  for (size_t i = 1; i + 1 < lit.size();) {
    if (lit[i] != '\\') {
      ++n;
      ++i;
      continue;
    }
    if (lit[i + 1] != 'u') {
      ++n;
      i += 2;
      continue;
    }
    int cp = hexValue(lit.substr(i + 2, 4));
    i += 6;
    if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < lit.size() && lit[i] == '\\' && lit[i + 1] == 'u') {
      if (int lo = hexValue(lit.substr(i + 2, 4)); lo >= 0xDC00 && lo < 0xE000) {
        n += 4;
        i += 6;
        continue;
      }
    }
    n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;  // a lone surrogate becomes U+FFFD, 3 bytes
  }
  return n;
}

}  // namespace

const std::string& RuntimeScript() {
  static const std::string script(kRuntimeScript);
  return script;
}

Engine::Engine(std::shared_ptr<Caller> client, std::string sess, std::shared_ptr<event::Bus> bus)
    : client_(std::move(client)), sess_(std::move(sess)), bus_(std::move(bus)) {}

Engine::~Engine() { Close(); }

std::unique_ptr<Engine> NewEngine(std::shared_ptr<Caller> client, std::string sess,
                                  std::shared_ptr<event::Bus> bus) {
  return std::make_unique<Engine>(std::move(client), std::move(sess), std::move(bus));
}

Status Engine::Install(const Context& ctx) {
  const Json none = Json::object();
  if (auto st = client_->Call(ctx, "Runtime.enable", none, sess_, nullptr); !st) return st;
  if (auto st = client_->Call(ctx, "Page.enable", none, sess_, nullptr); !st) return st;
  if (auto st =
          client_->Call(ctx, "Runtime.addBinding", Json{{"name", kBindingName}}, sess_, nullptr);
      !st) {
    return st;
  }
  if (auto st = client_->Call(ctx, "Page.addScriptToEvaluateOnNewDocument",
                              Json{{"source", RuntimeScript()}}, sess_, nullptr);
      !st) {
    return st;
  }
  if (auto st = evaluate(ctx, RuntimeScript()); !st) return st;
  installed_.store(true);
  return {};
}

Result<Outcome> Engine::Expect(const Context& ctx, std::string_view kind, std::string_view arg,
                               Duration timeout) {
  if (!installed_.load()) return fail("watch: runtime not installed for this session");
  const std::string id = "w" + std::to_string(seq_.fetch_add(1) + 1);
  auto w = std::make_shared<Waiter>();
  w->kind = kind;
  w->arg = arg;
  {
    std::lock_guard lock(mu_);
    waiters_.emplace(id, w);
  }

  // On every way out: forget the waiter, then make the page stop watching. The caller's context
  // may have ended, so the call gets a context of its own, bounded so that a page that stopped
  // answering cannot hold the caller.
  struct Cleanup {
    Engine& e;
    const std::string& id;
    ~Cleanup() {
      {
        std::lock_guard lock(e.mu_);
        e.waiters_.erase(id);
      }
      (void)e.evaluate(Context().withTimeout(kHousekeepingTimeout), unregisterExpr(id));
    }
  } cleanup{*this, id};

  std::string match;
  match.reserve(kind.size() + 1 + arg.size());
  match.append(kind).append(":").append(arg);
  publish("registered", Json{{"kind", "registered"}, {"watcher_id", id}, {"match", match}});

  if (auto st = evaluate(ctx, registerExpr(id, kind, arg)); !st) return fail(st.error());

  // Ended by the firing, the timeout or the end of ctx. A timeout too long for the clock is none.
  const bool bounded = timeout < TimePoint::max() - SteadyClock::now();
  if (auto f = w->ch.pop(bounded ? ctx.withTimeout(timeout) : ctx)) {
    return Outcome{std::move(*f), true};
  }
  if (auto err = ctx.err()) return fail(*err);
  // Timed out. A firing that Handle offered in the meantime still counts.
  {
    std::lock_guard lock(mu_);
    waiters_.erase(id);
  }
  if (auto f = w->ch.tryPop()) return Outcome{std::move(*f), true};
  return Outcome{};
}

void Engine::Handle(std::string_view method, std::string_view params) {
  // Runs on the event-dispatching thread: nothing may escape.
  try {
    if (method == "Runtime.bindingCalled") {
      fired(params);
    } else if (method == "Page.frameNavigated") {
      navigated(params);
    }
  } catch (const std::exception&) {
    // A malformed event is ignored like any other that does not concern the engine.
  }
}

void Engine::fired(std::string_view params) {
  auto obj = scanObject(params);
  if (!obj) return;
  auto name = rawString(*obj, "name");
  if (!name || *name != kBindingName) return;
  // Measured before it is decoded; the raw member includes its quotation marks, and escapes
  // only ever make it longer than the text it stands for.
  if (auto raw = obj->find("payload"); raw && raw->size() > kMaxBindingPayload + 2 &&
                                       raw->front() == '"' &&
                                       decodedLength(*raw) > kMaxBindingPayload) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto payload = rawString(*obj, "payload");
  if (!payload) return;
  auto f = decodeFiring(*payload);
  if (!f) return;
  publish("fired", Json{{"kind", "fired"},
                        {"watcher_id", f->watcherID},
                        {"match", f->match},
                        {"latency_ms", f->latencyMS}});
  // Taken and offered in one step, so that an Expect that timed out and then removed its waiter
  // either finds the firing in its queue or was never offered it. The queue holds one firing and
  // each waiter gets at most one, so the offer never fails and never waits.
  std::lock_guard lock(mu_);
  if (auto it = waiters_.find(f->watcherID); it != waiters_.end()) {
    (void)it->second->ch.tryPush(std::move(*f));
    waiters_.erase(it);
  }
}

void Engine::navigated(std::string_view params) {
  auto doc = parseJSON(params, 64);
  if (!doc || !doc->is_object()) return;
  auto frame = doc->find("frame");
  if (frame == doc->end() || !frame->is_object()) return;
  if (auto parent = frame->find("parentId");
      parent != frame->end() && parent->is_string() && !parent->get<std::string>().empty()) {
    return;
  }
  std::vector<Registration> regs;
  {
    std::lock_guard lock(mu_);
    regs.reserve(waiters_.size());
    for (const auto& [id, w] : waiters_) regs.push_back({id, w->kind, w->arg});
  }
  if (regs.empty()) return;
  {
    std::lock_guard lock(workMu_);
    if (stopping_) return;
    pending_ = std::move(regs);
    if (!worker_.joinable()) worker_ = std::thread([this] { workLoop(); });
  }
  workCv_.notify_one();
}

void Engine::workLoop() {
  for (;;) {
    std::vector<Registration> regs;
    {
      std::unique_lock lock(workMu_);
      // Ended by a navigation's set or by Close.
      workCv_.wait(lock, [&] { return stopping_ || pending_.has_value(); });
      if (stopping_) return;
      regs = std::move(*pending_);
      pending_.reset();
    }
    reregister(regs);
  }
}

void Engine::reregister(const std::vector<Registration>& regs) {
  for (const auto& r : regs) {
    {
      std::lock_guard lock(workMu_);
      // A newer navigation replaced the document this set was meant for.
      if (stopping_ || pending_.has_value()) return;
    }
    if (!pending(r.id)) continue;
    (void)evaluate(workCtx_.withTimeout(kHousekeepingTimeout), registerExpr(r.id, r.kind, r.arg));
    // The expectation may have ended while the call was under way, its unregistration reaching
    // the page before this registration: take it back out so the page does not keep watching.
    if (!pending(r.id)) {
      (void)evaluate(workCtx_.withTimeout(kHousekeepingTimeout), unregisterExpr(r.id));
    }
  }
}

bool Engine::pending(const std::string& id) {
  std::lock_guard lock(mu_);
  return waiters_.contains(id);
}

void Engine::Close() {
  std::thread worker;
  {
    std::lock_guard lock(workMu_);
    stopping_ = true;
    worker = std::move(worker_);
  }
  workCv_.notify_all();
  workCtx_.cancel();
  if (worker.joinable()) worker.join();
}

Status Engine::evaluate(const Context& ctx, const std::string& expr) {
  return client_->Call(ctx, "Runtime.evaluate", Json{{"expression", expr}}, sess_, nullptr);
}

void Engine::publish(std::string_view type, const Json& payload) {
  if (bus_) (void)bus_->Publish(kTrack, type, payload);
}

}  // namespace yx::watch
