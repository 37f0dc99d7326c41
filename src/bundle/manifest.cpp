/*
 * Converts a Manifest to and from its JSON text. MarshalManifest writes the text by hand through
 * Indented, a small writer that tracks nesting depth and whether the current container has had an
 * entry yet, so the output keeps the struct's member order and two-space indentation.
 * ParseManifest parses with the core JSON parser and copies each known member through member<T>,
 * which reads an absent or null member as the type's default value and a value of the wrong type
 * as an error. Only the first error is kept, and every later copy is skipped.
 */
#include <optional>
#include <string>

#include "bundle/bundle.h"
#include "core/json.h"

namespace yx::bundle {

namespace {

// Writes the members of one object, each on its own line at the object's depth.
class Indented {
 public:
  explicit Indented(std::string& out) : out_(out) {}

  // first_ is set so the container's first entry gets no leading comma.
  void open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    // An empty container closes on the same line as its opener, giving "{}" or "[]". Otherwise
    // depth is lowered first, so the bracket lands on its own line at the outer indentation.
    if (!first_) newline();
    out_.push_back(bracket);
    // The closed container counts as an entry of its parent, so the parent's next entry is
    // preceded by a comma.
    first_ = false;
  }
  // Starts an array element, or an object member when a key is given.
  void item(std::optional<std::string_view> key = std::nullopt) {
    if (!first_) out_.push_back(',');
    newline();
    first_ = false;
    if (key) {
      appendJSONString(out_, *key);
      out_.append(": ");
    }
  }
  void str(std::string_view key, std::string_view v) {
    item(key);
    appendJSONString(out_, v);
  }
  template <class N>
  void num(std::string_view key, N v) {
    item(key);
    out_.append(std::to_string(v));
  }
  void boolean(std::string_view key, bool v) {
    item(key);
    out_.append(v ? "true" : "false");
  }
  // Opens a nested container as the value of a member; an empty one stays "{}" or "[]".
  void nested(std::string_view key, char bracket) {
    item(key);
    open(bracket);
  }

 private:
  void newline() {
    out_.push_back('\n');
    // Two spaces per level, e.g. members of "files" entries sit at depth 3, six spaces.
    out_.append(2 * static_cast<size_t>(depth_), ' ');
  }
  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
};

template <class T>
Result<T> member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // An absent or null member yields T{} without error, so "{}" parses into a default Manifest.
  // Verify then rejects that manifest by its empty bundle version.
  if (it == obj.end() || it->is_null()) return T{};
  try {
    return it->get<T>();
  } catch (const Json::exception&) {
    // A value of the wrong type, such as "first_seq": "7", becomes an error naming the key.
    return fail("member " + quoteJSON(key) + " has the wrong type");
  }
}

}  // namespace

std::string MarshalManifest(const Manifest& m) {
  std::string out;
  Indented w(out);
  w.open('{');
  w.str("bundle_version", m.bundleVersion);
  w.str("session_id", m.sessionID);
  w.str("tenant_id", m.tenantID);
  w.str("created_at_wall", m.createdAtWall);
  w.num("first_seq", m.firstSeq);
  w.num("last_seq", m.lastSeq);
  w.num("event_count", m.eventCount);
  w.nested("track_counts", '{');
  // trackCounts is a std::map, so tracks come out in ascending key order.
  for (const auto& [track, n] : m.trackCounts) w.num(track, n);
  w.close('}');
  w.num("dropped", m.dropped);
  w.num("cdp_dropped", m.cdpDropped);
  w.nested("files", '[');
  for (const FileEntry& f : m.files) {
    // An array element with no key, holding an object.
    w.item();
    w.open('{');
    w.str("path", f.path);
    w.num("bytes", f.bytes);
    w.str("sha256", f.sha256);
    w.close('}');
  }
  w.close(']');
  w.nested("canary", '{');
  w.boolean("checked", m.canary.checked);
  w.num("values", m.canary.values);
  w.boolean("clean", m.canary.clean);
  // The offenders member is left out entirely when the list is empty.
  if (!m.canary.offenders.empty()) {
    w.nested("offenders", '[');
    for (const std::string& p : m.canary.offenders) {
      w.item();
      // Array elements are bare strings, written straight into out after item() has placed the
      // comma and indentation.
      appendJSONString(out, p);
    }
    w.close(']');
  }
  w.close('}');
  // The root is closed without a trailing line feed.
  w.close('}');
  return out;
}

Result<Manifest> ParseManifest(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return fail(Error::wrap("bundle: manifest", doc.error()));
  if (!doc->is_object()) return fail("bundle: manifest: not a JSON object");
  const Json& j = *doc;
  Manifest m;
  std::optional<Error> bad;
  // Once bad is set, every later take returns at once, so the error reported is the first one met
  // in member order.
  auto take = [&]<class T>(T& field, std::string_view key, const Json& obj) {
    if (bad) return;
    auto v = member<T>(obj, key);
    if (!v) {
      bad = Error::wrap("bundle: manifest", v.error());
      return;
    }
    field = std::move(*v);
  };
  take(m.bundleVersion, "bundle_version", j);
  take(m.sessionID, "session_id", j);
  take(m.tenantID, "tenant_id", j);
  take(m.createdAtWall, "created_at_wall", j);
  take(m.firstSeq, "first_seq", j);
  take(m.lastSeq, "last_seq", j);
  take(m.eventCount, "event_count", j);
  take(m.trackCounts, "track_counts", j);
  take(m.dropped, "dropped", j);
  take(m.cdpDropped, "cdp_dropped", j);
  // The entries are taken as raw Json so each can be checked for being an object before its
  // members are looked up.
  std::vector<Json> files;
  take(files, "files", j);
  for (const Json& f : files) {
    if (!f.is_object()) {
      if (!bad) bad = Error("bundle: manifest: a files entry is not an object");
      break;
    }
    FileEntry e;
    take(e.path, "path", f);
    take(e.bytes, "bytes", f);
    take(e.sha256, "sha256", f);
    m.files.push_back(std::move(e));
  }
  Json canary;
  take(canary, "canary", j);
  // Taking a member as Json cannot fail on type, so a canary of the wrong kind is caught here. An
  // absent or null canary leaves the summary at its defaults, with checked false.
  if (!canary.is_null() && !canary.is_object() && !bad) {
    bad = Error("bundle: manifest: member \"canary\" has the wrong type");
  }
  if (canary.is_object()) {
    take(m.canary.checked, "checked", canary);
    take(m.canary.values, "values", canary);
    take(m.canary.clean, "clean", canary);
    take(m.canary.offenders, "offenders", canary);
  }
  if (bad) return fail(*bad);
  return m;
}

}  // namespace yx::bundle
