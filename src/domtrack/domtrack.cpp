#include "domtrack/domtrack.h"

#include <exception>
#include <utility>
#include <vector>

#include "event/event.h"

namespace yx::domtrack {

namespace {

constexpr std::string_view kTrack = "dom";

// Node forms are built without recursion (a deep document must not exhaust the script's stack).
// Attribute tables have no prototype, so an attribute named "__proto__" is kept like any other.
// The mask decides on the element's current type, by attribute and by property, so that
// "PASSWORD" and a type set by script both count; a removed "value" of such an element is still
// written as "***". JSON.stringify is taken at install time, before page scripts can replace it.
// The binding is looked up at each report: on a new document it may appear after this script.
//
// The stop clears the install guard with the observer, so that a later recording of the same
// document installs afresh instead of finding the guard and recording nothing.
//
// In the current document the snapshot is the evaluation's value instead of a binding call: the
// recording forwards binding events only once every track has started, so a snapshot reported
// during the start would be lost. Later reports (mutations, and the snapshot of a document that
// was still loading) go through the binding.
constexpr std::string_view kScriptFunction = R"JS((function (viaBinding) {
  if (window.__yxDomInstalled) return;
  window.__yxDomInstalled = true;
  var stringify = JSON.stringify;
  var ids = new WeakMap();
  var nextId = 1;
  function idOf(n) {
    var i = ids.get(n);
    if (i === undefined) { i = nextId++; ids.set(n, i); }
    return i;
  }
  function secretField(el) {
    var a = '', p = '';
    try { a = String(el.getAttribute('type') || '').toLowerCase(); } catch (e) {}
    try { p = typeof el.type === 'string' ? el.type.toLowerCase() : ''; } catch (e) {}
    return a === 'password' || a === 'email' || p === 'password' || p === 'email';
  }
  function mask(el, name, value) {
    if (String(name).toLowerCase() === 'value' && secretField(el)) return '***';
    return value;
  }
  function shallow(n) {
    switch (n.nodeType) {
      case 1:
        var a = Object.create(null), attrs = n.attributes;
        for (var i = 0; i < attrs.length; i++) a[attrs[i].name] = mask(n, attrs[i].name, attrs[i].value);
        return {i: idOf(n), t: 'e', tag: String(n.tagName).toLowerCase(), a: a, c: []};
      case 3: return {i: idOf(n), t: 't', x: n.data};
      case 8: return {i: idOf(n), t: 'm', x: n.data};
    }
    return null;
  }
  function form(root) {
    var out = shallow(root);
    if (!out) return null;
    var stack = [[root, out]];
    while (stack.length) {
      var top = stack.pop();
      for (var ch = top[0].firstChild; ch; ch = ch.nextSibling) {
        var f = shallow(ch);
        if (!f) continue;
        top[1].c.push(f);
        if (f.c) stack.push([ch, f]);
      }
    }
    return out;
  }
  function emit(rec) {
    try { window.__yxDom(stringify(rec)); } catch (e) {}
  }
  var observer = new MutationObserver(function (records) {
    var adds = [], removes = [], attrs = [], texts = [];
    for (var r = 0; r < records.length; r++) {
      var m = records[r], j;
      if (m.type === 'childList') {
        for (j = 0; j < m.addedNodes.length; j++) {
          var f = form(m.addedNodes[j]);
          if (f) adds.push({parent: idOf(m.target), node: f});
        }
        for (j = 0; j < m.removedNodes.length; j++) {
          var id = ids.get(m.removedNodes[j]);
          if (id !== undefined) removes.push(id);
        }
      } else if (m.type === 'attributes') {
        var v = null;
        try {
          v = m.attributeNamespace ? m.target.getAttributeNS(m.attributeNamespace, m.attributeName)
                                   : m.target.getAttribute(m.attributeName);
        } catch (e) {}
        attrs.push({i: idOf(m.target), n: m.attributeName, v: mask(m.target, m.attributeName, v)});
      } else if (m.type === 'characterData') {
        texts.push({i: idOf(m.target), x: m.target.data});
      }
    }
    if (adds.length || removes.length || attrs.length || texts.length) {
      emit({k: 'mutation', ts: Date.now(), adds: adds, removes: removes, attrs: attrs, texts: texts});
    }
  });
  var stopped = false;
  window.__yxDomStop = function () {
    stopped = true;
    try { observer.disconnect(); } catch (e) {}
    try { delete window.__yxDomInstalled; } catch (e) {}
  };
  function start() {
    if (stopped) return undefined;
    var root = document.documentElement, first;
    if (root) first = {k: 'snapshot', url: String(location.href), ts: Date.now(), root: form(root)};
    observer.observe(root || document,
        {childList: true, subtree: true, attributes: true, characterData: true});
    return first;
  }
  if (!document.documentElement) {
    document.addEventListener('DOMContentLoaded', function () {
      var first = start();
      if (first) emit(first);
    }, {once: true});
    return undefined;
  }
  var first = start();
  if (!first) return undefined;
  if (!viaBinding) return stringify(first);
  emit(first);
  return undefined;
}))JS";

constexpr std::string_view kStopExpression = "window.__yxDomStop && window.__yxDomStop()";

}  // namespace

const std::string& PageScript() {
  static const std::string script = "(" + std::string(kScriptFunction) + ")(true)";
  return script;
}

const std::string& CurrentDocumentScript() {
  static const std::string script = "(" + std::string(kScriptFunction) + ")(false)";
  return script;
}

Result<std::unique_ptr<Track>> Start(const Context& ctx, std::shared_ptr<Caller> client,
                                     std::string sess, std::shared_ptr<event::Bus> bus) {
  const Json none = Json::object();
  if (Status st = client->Call(ctx, "Runtime.enable", none, sess, nullptr); !st) {
    return fail(st.error());
  }
  if (Status st = client->Call(ctx, "Page.enable", none, sess, nullptr); !st) {
    return fail(st.error());
  }
  if (Status st =
          client->Call(ctx, "Runtime.addBinding", Json{{"name", kBindingName}}, sess, nullptr);
      !st) {
    return fail(st.error());
  }
  std::unique_ptr<Track> t(new Track(std::move(client), std::move(sess), std::move(bus)));
  std::string raw;
  Status st = t->client_->Call(ctx, "Page.addScriptToEvaluateOnNewDocument",
                               Json{{"source", PageScript()}}, t->sess_, &raw);
  if (st) {
    auto obj = scanObject(raw.empty() ? std::string_view("{}") : std::string_view(raw), 16);
    Result<std::string> id = obj ? rawString(*obj, "identifier") : fail(obj.error());
    if (id) {
      t->scriptID_ = *id;
    } else {
      st = fail(Error::wrap("cdp: unmarshalling Page.addScriptToEvaluateOnNewDocument result",
                            id.error()));
    }
  }
  raw.clear();
  if (st) {
    st = t->client_->Call(ctx, "Runtime.evaluate",
                          Json{{"expression", CurrentDocumentScript()}, {"returnByValue", true}},
                          t->sess_, &raw);
  }
  if (!st) {
    t->undo();
    return fail(st.error());
  }
  t->installed_.store(true);
  t->firstSnapshot(raw);
  return t;
}

void Track::firstSnapshot(std::string_view raw) try {
  // {"result": {"type": "string", "value": <the snapshot record as JSON text>}}; anything else
  // (a document still loading, one instrumented before, a script the page broke) has none.
  auto res = scanObject(raw.empty() ? std::string_view("{}") : raw, 16);
  if (!res) return;
  auto obj = res->find("result");
  if (!obj) return;
  auto inner = scanObject(*obj, 16);
  if (!inner) return;
  auto value = rawString(*inner, "value");
  if (!value || value->empty()) return;
  accept(std::move(*value));
} catch (const std::exception&) {
  // Out of memory for the snapshot: it is lost like a malformed one.
}

void Track::undo() {
  const Context forever;
  if (!scriptID_.empty()) {
    (void)client_->Call(forever, "Page.removeScriptToEvaluateOnNewDocument",
                        Json{{"identifier", scriptID_}}, sess_, nullptr);
  }
  (void)client_->Call(forever, "Runtime.removeBinding", Json{{"name", kBindingName}}, sess_,
                      nullptr);
}

void Track::Handle(std::string_view method, std::string_view params) {
  if (method != "Runtime.bindingCalled") return;
  // Runs on the event-dispatching thread: nothing may escape.
  try {
    auto obj = scanObject(params, 16);
    if (!obj) return;
    auto name = rawString(*obj, "name");
    if (!name || *name != kBindingName) return;
    // A JSON string literal is at least as long as the text it stands for, and at most six
    // times as long (\u0000): the length of the raw member settles most cases undecoded.
    if (auto raw = obj->find("payload"); raw && raw->size() > 6 * kMaxBindingPayload + 2) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto payload = rawString(*obj, "payload");
    if (!payload) return;
    if (payload->size() > kMaxBindingPayload) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    accept(std::move(*payload));
  } catch (const std::exception&) {
    // Out of memory for one record: it is lost like a malformed one.
  }
}

void Track::accept(std::string payload) {
  auto record = scanObject(payload);
  if (!record) return;
  auto kind = rawString(*record, "k");
  if (!kind) return;
  if (*kind == "mutation") {
    mutations_.fetch_add(1);
  } else if (*kind == "snapshot") {
    snapshots_.fetch_add(1);
  } else {
    return;
  }
  if (bus_) (void)bus_->Publish(kTrack, *kind, event::RawJSON{std::move(payload)});
}

Counts Track::Stats() const { return Counts{snapshots_.load(), mutations_.load()}; }

Status Track::StopContext(const Context& ctx) {
  std::lock_guard lock(stopMu_);
  if (!installed_.load()) return {};
  std::vector<Error> errs;
  if (!bootstrapRemoved_) {
    Status st = scriptID_.empty() ? Status{}
                                  : client_->Call(ctx, "Page.removeScriptToEvaluateOnNewDocument",
                                                  Json{{"identifier", scriptID_}}, sess_, nullptr);
    if (st) {
      bootstrapRemoved_ = true;
    } else {
      errs.push_back(Error::wrap("remove DOM bootstrap", st.error()));
    }
  }
  if (!bindingRemoved_) {
    Status st =
        client_->Call(ctx, "Runtime.removeBinding", Json{{"name", kBindingName}}, sess_, nullptr);
    if (st) {
      bindingRemoved_ = true;
    } else {
      errs.push_back(Error::wrap("remove DOM binding", st.error()));
    }
  }
  if (!observerStopped_) {
    Status st = client_->Call(ctx, "Runtime.evaluate", Json{{"expression", kStopExpression}}, sess_,
                              nullptr);
    if (st) {
      observerStopped_ = true;
    } else {
      errs.push_back(Error::wrap("stop DOM observer", st.error()));
    }
  }
  if (bootstrapRemoved_ && bindingRemoved_ && observerStopped_) installed_.store(false);
  if (errs.empty()) return {};
  return fail(Error::join(std::move(errs)));
}

}  // namespace yx::domtrack
