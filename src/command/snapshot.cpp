// The outline: one accessibility-tree fetch, and every actionable node's element tagged with its
// ref.
//
// Tagging goes by the browser's backend node ids, which the page does not know. Resolving each
// element on its own ("DOM.resolveNode") costs a command per ref, and the browser spends about as
// long on 1750 such commands as on the tree itself. So the tree comes in one round trip together
// with a "DOMSnapshot.captureSnapshot" of the document, whose node list gives each element's
// backend node id in document order: its place among the document's elements is its index in
// document.getElementsByTagName('*'), and one call in the page tags every element by that index
// (and removes the stale refs). A mutation observer started just before, in the same round trip,
// proves that no node was added, moved or removed in between; the call also checks the element
// count and each element's name. Whatever cannot be tagged so (an element in a shadow tree, a
// page with shadow roots, whose snapshot follows the composed tree, or a page that changed
// meanwhile) is resolved and tagged on its own afterwards.
#include <simdjson.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "cdp/cdp.h"
#include "command/command.h"
#include "core/format.h"
#include "internal.h"

namespace yx::command {

namespace {

// Starts watching the document for added, moved or removed nodes; the observer is handed back.
constexpr std::string_view kObserve =
    "(() => { const o = new MutationObserver(() => { o.moved = true; });"
    " o.observe(document, {childList: true, subtree: true}); return o; })()";

// Called on the observer: when no node has moved since it started and the document still has
// `total` elements, tags the element at each index idx[i] of the document's elements (when its
// name is names[i]) with refs[i]; then removes the refs of earlier outlines from every other
// element. An element that already carries its new ref is left alone, so that an outline of an
// unchanged page changes nothing in it. Answers, per index, whether its element carries its ref.
constexpr std::string_view kTagIndexed =
    "function(idx, refs, names, total) {"
    " const moved = this.moved || this.takeRecords().length > 0; this.disconnect();"
    " const all = Array.from(document.getElementsByTagName('*'));"
    " const same = !moved && all.length === total;"
    " const tagged = new Set();"
    " const ok = idx.map((k, i) => { const el = same ? all[k] : null;"
    " if (!el || el.nodeName !== names[i]) return false;"
    " try { if (el.getAttribute('data-yx-ref') !== refs[i]) el.setAttribute('data-yx-ref', "
    "refs[i]);"
    " tagged.add(el); return true; } catch (e) { return false; } });"
    " for (const e of document.querySelectorAll('[data-yx-ref]'))"
    " if (!tagged.has(e)) e.removeAttribute('data-yx-ref');"
    " return ok; }";
constexpr std::string_view kDisconnect = "function() { this.disconnect(); }";

constexpr std::string_view kClearRefs =
    "document.querySelectorAll('[data-yx-ref]').forEach(e => e.removeAttribute('data-yx-ref'))";
constexpr std::string_view kTagOne = "function(r){ this.setAttribute('data-yx-ref', r); }";

// Bounds the release of a snapshot's objects, which runs even when the caller's context ended.
constexpr Duration kReleaseTimeout = std::chrono::seconds(2);

bool shown(bool ignored, std::string_view role, std::string_view name) {
  if (ignored || role.empty() || role == "none" || role == "generic") return false;
  return actionableRole(role) || !name.empty() || role == "heading" || role == "StaticText";
}

namespace sj = simdjson::dom;

// Parsers kept between outlines. A new parser's buffers are fresh memory, and touching it costs
// more than the parse itself: a 260 KB tree took 3.4 ms to parse with a new parser and 0.2 ms with
// a used one. A few small ones wait here for the next outline of any page; a parser grown past
// kKeepCapacity by a larger page is dropped, so that the pool never pins much memory (a parser
// holds about 15 bytes per byte of capacity).
class ParserPool {
 public:
  // A parser to use outside the pool's lock; it goes back on the way out of the caller's scope.
  class Lease {
   public:
    explicit Lease(ParserPool& pool) : pool_(pool), parser_(pool.take()) {}
    ~Lease() { pool_.give(std::move(parser_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    sj::parser& operator*() { return *parser_; }

   private:
    ParserPool& pool_;
    std::unique_ptr<sj::parser> parser_;
  };

 private:
  static constexpr size_t kIdle = 2;
  static constexpr size_t kKeepCapacity = 512 * 1024;

  std::unique_ptr<sj::parser> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return std::make_unique<sj::parser>();
  }

  void give(std::unique_ptr<sj::parser> p) {
    if (p->capacity() > kKeepCapacity) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdle) idle_.push_back(std::move(p));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<sj::parser>> idle_;
};

ParserPool& parsers() {
  static ParserPool* pool = new ParserPool;  // never destroyed: outlines may run at exit
  return *pool;
}

// One node of the accessibility tree; the views point into the parser's buffers or the tree's
// own texts.
struct AXNode {
  std::string_view id, parent, role, name, value;
  bool ignored = false;
  int64_t backend = 0;
  size_t firstChild = 0, children = 0;  // a range of AXTree::childIDs
};

struct AXTree {
  std::vector<AXNode> nodes;
  std::vector<bool> valid;  // whether node i was an object
  std::vector<std::string_view> childIDs;
  std::deque<std::string> texts;  // JSON texts of values that are not strings
};

// A string as its text, another value as its JSON text.
std::string_view text(sj::element v, AXTree& tree) {
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS) return s;
  return tree.texts.emplace_back(simdjson::minify(v));
}

// The "value" member of a property object ("role", "name", "value"); empty when absent or when
// the property is not an object.
std::string_view propertyValue(sj::element v, AXTree& tree) {
  sj::element inner;
  if (v.is_object() && v["value"].get(inner) == simdjson::SUCCESS) return text(inner, tree);
  return {};
}

void readNode(sj::object o, AXTree& tree, AXNode& n) {
  for (auto [key, v] : o) {
    if (key == "nodeId") {
      n.id = text(v, tree);
    } else if (key == "parentId") {
      n.parent = text(v, tree);
    } else if (key == "ignored") {
      bool b = false;
      n.ignored = v.get_bool().get(b) == simdjson::SUCCESS && b;
    } else if (key == "role") {
      n.role = propertyValue(v, tree);
    } else if (key == "name") {
      n.name = propertyValue(v, tree);
    } else if (key == "value") {
      n.value = propertyValue(v, tree);
    } else if (key == "backendDOMNodeId") {
      int64_t id = 0;
      n.backend = v.get_int64().get(id) == simdjson::SUCCESS ? id : 0;
    } else if (key == "childIds") {
      sj::array kids;
      if (v.get_array().get(kids) != simdjson::SUCCESS) continue;
      n.firstChild = tree.childIDs.size();
      for (sj::element c : kids) tree.childIDs.push_back(text(c, tree));
      n.children = tree.childIDs.size() - n.firstChild;
    }
  }
}

// Reads the nodes of a "Accessibility.getFullAXTree" result; members of other types than
// expected read as absent.
void readTree(sj::element doc, AXTree& tree) {
  sj::array list;
  if (!doc.is_object() || doc["nodes"].get_array().get(list) != simdjson::SUCCESS) return;
  tree.nodes.reserve(list.size());
  for (sj::element item : list) {
    AXNode n;
    sj::object o;
    const bool isObject = item.get_object().get(o) == simdjson::SUCCESS;
    if (isObject) readNode(o, tree, n);
    tree.nodes.push_back(n);
    tree.valid.push_back(isObject);
  }
}

// The document's elements as "DOMSnapshot.captureSnapshot" lists them: by backend node id, each
// element's index among the elements of the document (its index in getElementsByTagName('*')) and
// its name. Elements in shadow trees, pseudo-elements and template contents are not among them.
struct Elements {
  std::unordered_map<int64_t, size_t> index;
  std::vector<std::string> names;  // by index
};

// Nothing when the snapshot cannot be read, or when the document has shadow roots: the snapshot
// then follows the composed tree, whose order is not the document's.
std::optional<Elements> readElements(const Result<std::string>& raw) {
  if (!raw) return std::nullopt;
  ParserPool::Lease parser(parsers());
  sj::element doc;
  sj::array strings, parents, types, names, backends;
  sj::object nodes;
  if ((*parser).parse(*raw).get(doc) != simdjson::SUCCESS ||
      doc["strings"].get_array().get(strings) != simdjson::SUCCESS ||
      doc.at_pointer("/documents/0/nodes").get_object().get(nodes) != simdjson::SUCCESS ||
      nodes["parentIndex"].get_array().get(parents) != simdjson::SUCCESS ||
      nodes["nodeType"].get_array().get(types) != simdjson::SUCCESS ||
      nodes["nodeName"].get_array().get(names) != simdjson::SUCCESS ||
      nodes["backendNodeId"].get_array().get(backends) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  sj::array shadowRoots;
  if (nodes.at_pointer("/shadowRootType/index").get_array().get(shadowRoots) == simdjson::SUCCESS &&
      shadowRoots.size() > 0) {
    return std::nullopt;
  }
  const size_t n = types.size();
  if (parents.size() != n || names.size() != n || backends.size() != n) return std::nullopt;
  std::vector<std::string_view> table;
  for (sj::element str : strings) {
    std::string_view v;
    table.push_back(str.get_string().get(v) == simdjson::SUCCESS ? v : std::string_view());
  }
  // Per node: 1 when it is the document or one of its elements, -1 for a pseudo-element, 0 for
  // anything else.
  std::vector<int8_t> kept(n, 0);
  sj::array pseudo;
  if (nodes.at_pointer("/pseudoType/index").get_array().get(pseudo) == simdjson::SUCCESS) {
    for (sj::element p : pseudo) {
      int64_t i = -1;
      if (p.get_int64().get(i) == simdjson::SUCCESS && i >= 0 && static_cast<size_t>(i) < n) {
        kept[static_cast<size_t>(i)] = -1;  // never an element of the document
      }
    }
  }
  Elements out;
  auto parent = parents.begin();
  auto type = types.begin();
  auto name = names.begin();
  auto backend = backends.begin();
  for (size_t i = 0; i < n; ++i, ++parent, ++type, ++name, ++backend) {
    int64_t p = -1, t = 0, nm = -1, id = 0;
    if ((*parent).get_int64().get(p) || (*type).get_int64().get(t) || (*name).get_int64().get(nm) ||
        (*backend).get_int64().get(id)) {
      return std::nullopt;
    }
    if (kept[i] < 0) {
      kept[i] = 0;
      continue;
    }
    // Nodes come in document order, each after its parent.
    const bool underDocument =
        p >= 0 && static_cast<size_t>(p) < i && kept[static_cast<size_t>(p)] == 1;
    if (i == 0 && t == 9) {
      kept[i] = 1;
    } else if (t == 1 && underDocument) {
      kept[i] = 1;
      out.index.emplace(id, out.names.size());
      out.names.emplace_back(nm >= 0 && static_cast<size_t>(nm) < table.size()
                                 ? table[static_cast<size_t>(nm)]
                                 : std::string_view());
    }
  }
  return out;
}

// Whether a "Runtime.callFunctionOn" or "Runtime.evaluate" reply reports a thrown exception,
// and its text.
std::optional<std::string> thrown(const Json& reply) {
  auto d = reply.find("exceptionDetails");
  if (d == reply.end() || d->is_null()) return std::nullopt;
  std::string text;
  if (d->is_object()) {
    if (auto t = d->find("text"); t != d->end() && t->is_string()) text = t->get<std::string>();
  }
  return text;
}

// One ref to tag: the element behind an actionable node.
struct TagJob {
  int64_t backendID = 0;
  std::string ref{};
  size_t node = 0;  // index of the outline line
  bool tagged = false;
};

// What a snapshot holds in the page: the mutation observer (while it runs) and the group of
// remote objects.
struct Held {
  std::string group;
  std::string observer{};  // the observer's object id while it runs
  bool objects = false;    // the group may hold objects
};

// Stops the observer and releases the group, as far as they are still held.
void letGo(Caller& client, const std::string& sess, const Context& ctx, Held& held) {
  std::vector<cdp::Command> cmds;
  if (!held.observer.empty()) {
    cmds.push_back({"Runtime.callFunctionOn",
                    Json{{"objectId", held.observer}, {"functionDeclaration", kDisconnect}}});
  }
  if (held.objects)
    cmds.push_back({"Runtime.releaseObjectGroup", Json{{"objectGroup", held.group}}});
  held.observer.clear();
  held.objects = false;
  if (!cmds.empty()) (void)client.CallBatch(ctx, cmds, sess);
}

// On every way out of its scope, lets go of what is still held, bounded on its own even when the
// caller's context has ended.
struct LetGo {
  Caller& client;
  const std::string& sess;
  Held& held;
  ~LetGo() { letGo(client, sess, Context().withTimeout(kReleaseTimeout), held); }
};

// Removes the refs of earlier outlines and tags each job's element: by its index among the
// document's elements, in the one call that also does the removal (and stops the observer); the
// others, and all of them when there is no observer or no element list, each resolved and tagged
// on its own afterwards. Only a failed removal is an error; an element that cannot be resolved or
// tagged stays without its ref.
Status tagRefs(Caller& client, const std::string& sess, const Context& ctx, Held& held,
               const std::optional<Elements>& elements, std::vector<TagJob>& jobs) {
  LetGo cleanup{client, sess, held};

  std::vector<TagJob*> indexed;
  Json idx = Json::array(), refs = Json::array(), names = Json::array();
  if (!held.observer.empty() && elements) {
    for (auto& job : jobs) {
      auto it = elements->index.find(job.backendID);
      if (it == elements->index.end()) continue;
      indexed.push_back(&job);
      idx.push_back(it->second);
      refs.push_back(job.ref);
      names.push_back(elements->names[it->second]);
    }
  }
  std::vector<cdp::Command> first;
  if (!held.observer.empty()) {
    const size_t total = elements ? elements->names.size() : 0;
    first.push_back(
        {"Runtime.callFunctionOn",
         Json{{"objectId", held.observer},
              {"functionDeclaration", kTagIndexed},
              {"arguments",
               Json::array({Json{{"value", std::move(idx)}}, Json{{"value", std::move(refs)}},
                            Json{{"value", std::move(names)}}, Json{{"value", total}}})},
              {"returnByValue", true}}});
  } else {
    first.push_back(
        {"Runtime.evaluate",
         Json{{"expression", kClearRefs}, {"returnByValue", true}, {"awaitPromise", true}}});
  }
  if (held.objects) {
    first.push_back({"Runtime.releaseObjectGroup", Json{{"objectGroup", held.group}}});
  }
  auto done = client.CallBatch(ctx, first, sess);
  if (done.size() != first.size()) return fail("command: snapshot: unexpected batch reply");
  if (done[0]) held.observer.clear();  // the call stopped it
  if (held.objects && done.back()) held.objects = false;

  auto clearErr = [](Error cause) {
    return fail(Error::wrap("command: clear stale snapshot refs", std::move(cause)));
  };
  if (!done[0]) return clearErr(done[0].error());
  auto main = cdp::decodeResult(first[0].method, *done[0]);
  if (!main) return clearErr(main.error());
  if (auto why = thrown(*main)) return clearErr(Error("action: evaluate threw: " + *why));
  if (!indexed.empty()) {
    const Json* oks = nullptr;
    if (auto res = main->find("result"); res != main->end() && res->is_object()) {
      if (auto v = res->find("value"); v != res->end() && v->is_array()) oks = &*v;
    }
    for (size_t k = 0; k < indexed.size(); ++k) {
      indexed[k]->tagged = oks && k < oks->size() && (*oks)[k] == true;
    }
  }

  std::vector<TagJob*> alone;
  for (auto& job : jobs) {
    if (!job.tagged) alone.push_back(&job);
  }
  if (alone.empty() || ctx.done()) return {};
  std::vector<cdp::Command> resolve;
  resolve.reserve(alone.size());
  for (auto* job : alone) {
    resolve.push_back(
        {"DOM.resolveNode", Json{{"backendNodeId", job->backendID}, {"objectGroup", held.group}}});
  }
  auto resolved = client.CallBatch(ctx, resolve, sess);
  std::vector<cdp::Command> tag;
  std::vector<TagJob*> sent;
  for (size_t k = 0; k < alone.size() && k < resolved.size(); ++k) {
    if (!resolved[k]) continue;
    held.objects = true;
    auto r = cdp::decodeResult("DOM.resolveNode", *resolved[k]);
    if (!r) continue;
    auto o = r->find("object");
    if (o == r->end() || !o->is_object()) continue;
    auto id = o->find("objectId");
    if (id == o->end() || !id->is_string()) continue;
    sent.push_back(alone[k]);
    tag.push_back({"Runtime.callFunctionOn",
                   Json{{"objectId", *id},
                        {"functionDeclaration", kTagOne},
                        {"arguments", Json::array({Json{{"value", alone[k]->ref}}})}}});
  }
  if (held.objects)
    tag.push_back({"Runtime.releaseObjectGroup", Json{{"objectGroup", held.group}}});
  auto tagged = client.CallBatch(ctx, tag, sess);
  if (held.objects && tagged.size() == tag.size() && tagged.back()) held.objects = false;
  for (size_t k = 0; k < sent.size() && k < tagged.size(); ++k) {
    if (!tagged[k]) continue;
    auto r = cdp::decodeResult("Runtime.callFunctionOn", *tagged[k]);
    sent[k]->tagged = r && !thrown(*r);
  }
  return {};
}

// Reads an "Accessibility.getFullAXTree" result into the outline's lines, depth first from the
// root, and a tagging job for each actionable line whose node has an element.
Status outline(const std::string& raw, command::Snapshot& snap, std::vector<TagJob>& jobs) {
  ParserPool::Lease parser(parsers());
  AXTree tree;
  if (!raw.empty()) {
    sj::element doc;
    if (auto err = (*parser).parse(raw).get(doc)) {
      return fail("cdp: unmarshalling Accessibility.getFullAXTree result: " +
                  std::string(simdjson::error_message(err)));
    }
    readTree(doc, tree);
  }

  // The tree by node id; the root is the first node without a parent, else the first node.
  const size_t count = tree.nodes.size();
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(count);
  std::optional<size_t> root;
  for (size_t i = 0; i < count; ++i) {
    if (!tree.valid[i]) continue;
    index.emplace(tree.nodes[i].id, i);
    if (!root && tree.nodes[i].parent.empty()) root = i;
  }
  if (!root && count > 0 && tree.valid[0]) root = 0;

  int64_t counter = 0;
  std::vector<bool> visited(count, false);
  std::vector<std::pair<size_t, int64_t>> stack;
  if (root) stack.emplace_back(*root, 0);
  while (!stack.empty()) {
    auto [i, depth] = stack.back();
    stack.pop_back();
    if (visited[i]) continue;  // a malformed tree with a cycle or a shared child
    visited[i] = true;
    const AXNode& node = tree.nodes[i];
    if (shown(node.ignored, node.role, node.name)) {
      SnapNode line{.role = std::string(node.role),
                    .name = std::string(node.name),
                    .value = std::string(node.value),
                    .indent = depth};
      if (actionableRole(line.role) && node.backend != 0) {
        jobs.push_back(TagJob{.backendID = node.backend,
                              .ref = "e" + std::to_string(++counter),
                              .node = snap.nodes.size()});
      }
      snap.nodes.push_back(std::move(line));
    }
    for (size_t k = node.children; k-- > 0;) {
      auto found = index.find(tree.childIDs[node.firstChild + k]);
      if (found != index.end()) stack.emplace_back(found->second, depth + 1);
    }
  }
  return {};
}

}  // namespace

Result<Snapshot> Executor::Snapshot(const Context& ctx) {
  static std::atomic<uint64_t> groups{0};
  const std::string group = "yx-refs-" + std::to_string(groups.fetch_add(1) + 1);
  const cdp::Command fetch[] = {
      {"Runtime.evaluate", Json{{"expression", kObserve}, {"objectGroup", group}}},
      {"Accessibility.getFullAXTree", nullptr},
      {"DOMSnapshot.captureSnapshot", Json{{"computedStyles", Json::array()}}},
  };
  auto fetched = client_->CallBatch(ctx, fetch, sess_);
  if (fetched.size() != 3) return fail("command: snapshot: unexpected batch reply");
  Held held{.group = group, .objects = fetched[0].has_value()};
  if (held.objects) {
    if (auto r = cdp::decodeResult("Runtime.evaluate", *fetched[0]); r && !thrown(*r)) {
      if (auto res = r->find("result"); res != r->end() && res->is_object()) {
        held.observer = res->value("objectId", "");
      }
    }
  }
  // On a way out before the tagging, the observer stops and the objects go, bounded on their own
  // even when the caller's context has ended.
  LetGo cleanup{*client_, sess_, held};
  if (!fetched[1]) return fail(fetched[1].error());

  command::Snapshot snap;
  std::vector<TagJob> jobs;
  if (auto st = outline(*fetched[1], snap, jobs); !st) return fail(st.error());

  auto st = tagRefs(*client_, sess_, ctx, held, readElements(fetched[2]), jobs);
  if (!st) return fail(st.error());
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

}  // namespace yx::command
