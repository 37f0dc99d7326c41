// Decoding of tool arguments and the small pure helpers of the call frame.
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <functional>

#include "core/format.h"
#include "tools/tools.h"

namespace yx::tools {

namespace {

// Names a JSON value's type for error messages: all three number kinds read "number", and any type
// not listed, null included, reads "null".
std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

// For key timeout_ms, want "an integer" and a string value, the message reads: cannot decode
// string into the quoted key (want an integer).
Error wrongType(std::string_view key, std::string_view want, const Json& got) {
  return Error("cannot decode " + typeName(got) + " into " + quote(key) + " (want " +
               std::string(want) + ")");
}

using Setter = std::function<Status(const Json&)>;
// Pairs a JSON key with the setter that writes one field of the record being decoded; the setters
// hold references into that record, so it must outlive the member list.
struct Member {
  std::string_view key;
  Setter set;
};

// Each setter is bound to out by reference; a type mismatch fails without touching out.
Setter text(std::string_view key, std::string& out) {
  return [key, &out](const Json& v) -> Status {
    if (!v.is_string()) return fail(wrongType(key, "a string", v));
    out = v.get<std::string>();
    return {};
  };
}

Setter boolean(std::string_view key, bool& out) {
  return [key, &out](const Json& v) -> Status {
    if (!v.is_boolean()) return fail(wrongType(key, "a bool", v));
    out = v.get<bool>();
    return {};
  };
}

Status toInteger(std::string_view key, const Json& v, int64_t& out) {
  // The JSON library counts unsigned values as integers too, so this branch takes only signed ones
  // and leaves unsigned ones to the range check below. For example, 18446744073709551615 exceeds
  // INT64_MAX and fails, as does a float such as 3.0.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = int64_t(v.get<uint64_t>());
    return {};
  }
  return fail(wrongType(key, "an integer", v));
}

Setter integer(std::string_view key, int64_t& out) {
  return [key, &out](const Json& v) { return toInteger(key, v, out); };
}

Setter number(std::string_view key, double& out) {
  return [key, &out](const Json& v) -> Status {
    if (!v.is_number()) return fail(wrongType(key, "a number", v));
    // Integers of either sign are accepted as well and converted to double.
    out = v.get<double>();
    return {};
  };
}

Setter textList(std::string_view key, std::vector<std::string>& out) {
  return [key, &out](const Json& v) -> Status {
    if (!v.is_array()) return fail(wrongType(key, "an array of strings", v));
    // out is cleared first, so a failing element leaves only the elements decoded before it.
    out.clear();
    for (const Json& e : v) {
      // A null element keeps its place as an empty string, so positions match the input: ["a",
      // null] gives {"a", ""}.
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) return fail(wrongType(key, "an array of strings", e));
      out.push_back(e.get<std::string>());
    }
    return {};
  };
}

Setter textMap(std::string_view key, std::map<std::string, std::string>& out) {
  return [key, &out](const Json& v) -> Status {
    if (!v.is_object()) return fail(wrongType(key, "an object of strings", v));
    out.clear();
    for (const auto& [k, e] : v.items()) {
      if (e.is_null()) {
        // A null value still creates its key, mapped to an empty string.
        out[k];
        continue;
      }
      if (!e.is_string()) return fail(wrongType(key, "an object of strings", e));
      out[k] = e.get<std::string>();
    }
    return {};
  };
}

// Assigns each member of `obj` to the record member its key names: the exact key first, else the
// first one equal ignoring letter case. Null leaves the member as it is.
Status decodeObject(const Json& obj, const std::vector<Member>& members) {
  // Keys are visited in the object's iteration order and each matching key writes its member. When
  // two keys map to one member, say "url" and "URL", the value of the later one is kept.
  for (const auto& [key, value] : obj.items()) {
    const Member* hit = nullptr;
    for (const Member& m : members) {
      if (m.key == key) {
        hit = &m;
        break;
      }
    }
    // Case-insensitive matching is tried only when no member has the exact key.
    if (!hit) {
      for (const Member& m : members) {
        if (std::ranges::equal(m.key, key, [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) ==
                     std::tolower(static_cast<unsigned char>(b));
            })) {
          hit = &m;
          break;
        }
      }
    }
    // Unknown keys are ignored. The first setter failure stops decoding, and members already set
    // stay as they are.
    if (!hit || value.is_null()) continue;
    if (auto st = hit->set(value); !st) return st;
  }
  return {};
}

Setter signalsOf(std::optional<SignalsArg>& out) {
  return [&out](const Json& v) -> Status {
    if (!v.is_object()) return fail(wrongType("signals", "an object", v));
    // Decoded into a fresh value and assigned only on success, so a failure leaves out as it was;
    // an empty object still sets out, with every field at its default.
    SignalsArg s;
    resolve::Signals& g = s.signals;
    std::vector<Member> members = {
        {"role", text("role", g.role)},
        {"name", text("name", g.name)},
        {"text", text("text", g.text)},
        {"tag", text("tag", g.tag)},
        {"id", text("id", g.id)},
        {"test_id", text("test_id", g.testID)},
        {"name_attr", text("name_attr", g.nameAttr)},
        {"type", text("type", g.type)},
        {"href", text("href", g.href)},
        {"placeholder", text("placeholder", g.placeholder)},
        {"threshold", number("threshold", s.threshold)},
        {"ambiguity_margin", number("ambiguity_margin", s.ambiguityMargin)},
    };
    if (auto st = decodeObject(v, members); !st) return st;
    out = std::move(s);
    return {};
  };
}

Setter overridesOf(std::vector<HeaderOverrideArg>& out) {
  return [&out](const Json& v) -> Status {
    if (!v.is_array()) return fail(wrongType("overrides", "an array of objects", v));
    out.clear();
    for (const Json& e : v) {
      // A null element still adds an entry, default-constructed.
      HeaderOverrideArg o;
      if (e.is_null()) {
        out.push_back(std::move(o));
        continue;
      }
      if (!e.is_object()) return fail(wrongType("overrides", "an array of objects", e));
      std::vector<Member> members = {
          {"url_pattern", text("url_pattern", o.urlPattern)},
          {"set", textMap("set", o.set)},
          {"remove", textList("remove", o.remove)},
      };
      if (auto st = decodeObject(e, members); !st) return st;
      out.push_back(std::move(o));
    }
    return {};
  };
}

}  // namespace

Result<Args> decodeArgs(std::string_view raw) {
  Args a;
  // Empty input and a JSON null both give default arguments.
  if (raw.empty()) return a;
  auto parsed = parseJSON(raw);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_null()) return a;
  if (!parsed->is_object()) return fail(Error("arguments must be a JSON object, not " +
                                              typeName(*parsed)));
  std::vector<Member> members = {
      {"session_id", text("session_id", a.sessionID)},
      {"url", text("url", a.url)},
      {"ref", text("ref", a.ref)},
      {"selector", text("selector", a.selector)},
      {"signals", signalsOf(a.signals)},
      {"text", text("text", a.text)},
      {"expression", text("expression", a.expression)},
      {"key", text("key", a.key)},
      {"predicate", text("predicate", a.predicate)},
      {"name", text("name", a.name)},
      {"kind", text("kind", a.kind)},
      {"arg", text("arg", a.arg)},
      {"timeout_ms", integer("timeout_ms", a.timeoutMS)},
      {"value", text("value", a.value)},
      {"checked", boolean("checked", a.checked)},
      {"dx", integer("dx", a.dx)},
      {"dy", integer("dy", a.dy)},
      {"x", number("x", a.x)},
      {"y", number("y", a.y)},
      {"to_x", number("to_x", a.toX)},
      {"to_y", number("to_y", a.toY)},
      {"screenshots", boolean("screenshots", a.screenshots)},
      {"screenshot_interval_ms", integer("screenshot_interval_ms", a.screenshotIntervalMS)},
      {"no_video", boolean("no_video", a.noVideo)},
      {"dom", boolean("dom", a.dom)},
      {"tab_id", text("tab_id", a.tabID)},
      {"tab_index",
       [&a](const Json& v) -> Status {
         // Decoded through a local so that tabIndex is assigned only when the value is a valid
         // integer.
         int64_t n = 0;
         if (auto st = toInteger("tab_index", v, n); !st) return st;
         a.tabIndex = n;
         return {};
       }},
      {"cookies",
       [&a](const Json& v) -> Status {
         if (!v.is_array()) return fail(wrongType("cookies", "an array", v));
         // Elements are copied as JSON values of any type; only the outer list is checked.
         a.cookies.assign(v.begin(), v.end());
         return {};
       }},
      {"path", text("path", a.path)},
      {"download_guid", text("download_guid", a.downloadGUID)},
      {"accept", boolean("accept", a.accept)},
      {"prompt_text", text("prompt_text", a.promptText)},
      {"url_pattern", text("url_pattern", a.urlPattern)},
      {"method", text("method", a.method)},
      {"request_id", text("request_id", a.requestID)},
      {"fields", textMap("fields", a.fields)},
      {"patterns", textList("patterns", a.patterns)},
      {"overrides", overridesOf(a.overrides)},
      {"reason", text("reason", a.reason)},
  };
  if (auto st = decodeObject(*parsed, members); !st) return fail(st.error());
  // A null storage state is kept as the JSON text null: the import tool reports it as such.
  for (const auto& [key, value] : parsed->items()) {
    // storage_state is read apart from the member table and kept as JSON text of any type. Only
    // the input key is lowered, since the target name is already lower-case. An exact key stops
    // the search, while each case-insensitive match overwrites the one before, so the exact key
    // wins wherever it comes in the order.
    bool exact = key == "storage_state";
    if (exact || std::ranges::equal(std::string_view("storage_state"), key, [](char x, char y) {
          return x == std::tolower(static_cast<unsigned char>(y));
        })) {
      a.storageState = toJSON(value);
      if (exact) break;
    }
  }
  return a;
}

command::Target targetOf(const Args& a) {
  command::Target t;
  t.ref = a.ref;
  t.selector = a.selector;
  if (a.signals) {
    t.signals = a.signals->signals;
    // Signals decoded from the arguments never carry a frame URL into the target.
    t.signals->frameURL.clear();
    t.options.threshold = a.signals->threshold;
    t.options.ambiguityMargin = a.signals->ambiguityMargin;
  }
  return t;
}

std::string targetLabel(const command::Target& t) {
  // Precedence is ref, then selector, then signals; a target with none of them gives an empty
  // label.
  if (!t.ref.empty()) return t.ref;
  if (!t.selector.empty()) return t.selector;
  if (!t.signals) return "";
  return "signals(role=" + quote(t.signals->role) + " name=" + quote(t.signals->name) + ")";
}

Status safeNavURL(std::string_view raw) {
  // Surrounding spaces are trimmed before any check, and about:blank is accepted in any letter
  // case.
  std::string_view s = trimSpace(raw);
  if (s.empty()) return fail("yx_navigate: url is required");
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  if (lower(s) == "about:blank") return {};
  auto ref = boost::urls::parse_uri_reference(s);
  if (!ref) return fail("yx_navigate: invalid url");
  std::string scheme = lower(ref->scheme());
  if (scheme == "http" || scheme == "https") return {};
  return fail("yx_navigate: only http(s) URLs are allowed (refused scheme " + quote(scheme) +
              " \u2014 file:, chrome:, data:, view-source:, etc. can read local files and "
              "inherited secrets)");
}

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads a CSS identifier (with its escapes decoded, lower-cased) starting at i; stops at the first
// character that cannot continue it.
std::string readIdent(std::string_view s, size_t& i) {
  std::string out;
  while (i < s.size()) {
    char c = s[i];
    // A trailing backslash has nothing to escape; it then fails the identifier-character test
    // below and ends the name.
    if (c == '\\' && i + 1 < s.size()) {
      ++i;
      // Up to six hex digits make one code point, and one whitespace after them is swallowed, so
      // "\76 alue" reads "value". Code points above ASCII become '?'. Any other escaped character
      // stands for itself.
      if (isHex(s[i])) {
        size_t start = i;
        while (i < s.size() && i - start < 6 && isHex(s[i])) ++i;
        unsigned long cp = std::stoul(std::string(s.substr(start, i - start)), nullptr, 16);
        if (i < s.size() && isSpace(s[i])) ++i;
        out.push_back(cp < 0x80 ? char(std::tolower(int(cp))) : '?');
      } else {
        out.push_back(char(std::tolower(static_cast<unsigned char>(s[i]))));
        ++i;
      }
      continue;
    }
    // '*' counts as a name character, so in "[*|value^=x]" the star is read as the namespace
    // before the bar.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '*' ||
        static_cast<unsigned char>(c) >= 0x80) {
      out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
      ++i;
      continue;
    }
    break;
  }
  return out;
}

}  // namespace

// Reports whether a CSS selector has a prefix, suffix, substring, word or dash match on the value
// attribute, as in "input[value^=a]" or "[ns|VALUE$='x']"; an exact "[value=x]" does not count.
// Quoted strings and backslash-escaped characters are skipped, so brackets inside them are
// ignored.
bool selectorProbesValue(std::string_view s) {
  char quoteChar = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoteChar) {
      if (c == '\\') ++i;
      else if (c == quoteChar) quoteChar = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quoteChar = c;
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c != '[') continue;
    // An attribute selector: [ns|name op value flags]. The namespace part is dropped.
    size_t j = i + 1;
    while (j < s.size() && isSpace(s[j])) ++j;
    std::string name = readIdent(s, j);
    // A bar not followed by '=' separates a namespace from the name; "|=" is the dash-match
    // operator and is left for the check below.
    if (j + 1 < s.size() && s[j] == '|' && s[j + 1] != '=') {
      ++j;
      name = readIdent(s, j);
    }
    while (j < s.size() && isSpace(s[j])) ++j;
    // The operators wanted take two characters, a symbol then '='; in "[value=x]" the '=' sits at
    // j, so that selector is skipped here.
    if (name != "value" || j + 1 >= s.size() || s[j + 1] != '=') continue;
    if (std::string_view("^$*~|").find(s[j]) != std::string_view::npos) return true;
  }
  return false;
}

Status SessionLock::lock(const Context& ctx) {
  std::unique_lock l(mu_);
  // Tickets are handed out in arrival order and served one at a time, so waiters take the lock
  // first come, first served.
  const uint64_t ticket = next_++;
  // The wait ends when this ticket is served or when the context's stop token fires; it returns
  // false only when the token fired before the turn came.
  if (!cv_.wait(l, ctx.token(), [&] { return serving_ == ticket; })) {
    // Our turn has not come: the holder of the turn before ours passes over it.
    abandoned_.insert(ticket);
    // The context's own error is returned, with a generic cancellation error when it has none.
    return fail(ctx.err().value_or(Error("context canceled")));
  }
  return {};
}

void SessionLock::unlock() {
  {
    std::lock_guard l(mu_);
    // Advancing past abandoned tickets means a waiter that left never holds the lock: serving 3
    // with ticket 4 abandoned moves straight to 5.
    ++serving_;
    while (abandoned_.erase(serving_) > 0) ++serving_;
  }
  // Every waiter is woken because only the one holding the matching ticket proceeds; waking a
  // single waiter could wake the wrong one and leave the right one asleep.
  cv_.notify_all();
}

}  // namespace yx::tools
