// Export and import of a session's storage state: its cookies and the localStorage of the origins
// it has visited, as one JSON document.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

#include "core/format.h"
#include "tools/tools.h"

namespace yx::tools {

namespace {

// Gives the page's current origin; an opaque origin such as about:blank evaluates to the text
// "null".
const char kOriginScript[] = "location.origin";
const char kHrefScript[] = "location.href";
// Copies localStorage into a plain object and returns it as JSON text; when reading it throws, the
// script returns "{}", so the export sees an empty store.
const char kReadScript[] =
    "(() => { try { return JSON.stringify(Object.assign({}, localStorage)); } catch (e) { return "
    "\"{}\"; } })()";

// itemsJSON is inserted as a JavaScript literal, so it must be a JSON object; setItem overwrites
// the given keys and leaves other stored keys in place.
std::string writeScript(const std::string& itemsJSON) {
  return "(() => { const items = " + itemsJSON +
         "; for (const k in items) localStorage.setItem(k, items[k]); return null; })()";
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A member of obj by its exact key, else by a key equal to it ignoring letter case.
const Json* member(const Json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (lowerASCII(it.key()) == key) return &*it;
  }
  return nullptr;
}

// Used in the decode errors; null and any other type read as "null".
std::string jsonType(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "null";
  }
}

// The evaluated value as text; nothing when the page gave something else.
std::optional<std::string> evalText(const Context& ctx, command::Executor& ex,
                                    std::string_view expr) {
  Json v;
  // An evaluation error and a non-string value both give nothing.
  if (!ex.Evaluate(ctx, expr, &v) || !v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

Result<StorageState> decodeStorageState(std::string_view raw) {
  auto doc = parseJSON(raw);
  if (!doc) return fail(doc.error());
  StorageState out;
  // A JSON null document decodes to an empty state with no cookies and no origins.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return fail("want an object, not " + jsonType(*doc));

  // A missing or null cookies member means none; each cookie must be an object, but its members
  // are not checked here.
  if (const Json* cookies = member(*doc, "cookies"); cookies && !cookies->is_null()) {
    if (!cookies->is_array()) return fail("\"cookies\": want an array, not " + jsonType(*cookies));
    for (size_t i = 0; i < cookies->size(); ++i) {
      const Json& c = (*cookies)[i];
      if (!c.is_object()) {
        return fail("\"cookies\"[" + std::to_string(i) + "]: want an object, not " + jsonType(c));
      }
      out.cookies.push_back(c);
    }
  }
  if (const Json* origins = member(*doc, "origins"); origins && !origins->is_null()) {
    if (!origins->is_array()) return fail("\"origins\": want an array, not " + jsonType(*origins));
    for (size_t i = 0; i < origins->size(); ++i) {
      const Json& o = (*origins)[i];
      std::string where = "\"origins\"[" + std::to_string(i) + "]";
      StorageStateOrigin entry;
      // A null origin entry is kept as an entry with an empty origin and no items.
      if (o.is_null()) {
        out.origins.push_back(std::move(entry));
        continue;
      }
      if (!o.is_object()) return fail(where + ": want an object, not " + jsonType(o));
      if (const Json* origin = member(o, "origin"); origin && !origin->is_null()) {
        if (!origin->is_string()) {
          return fail(where + ".origin: want a string, not " + jsonType(*origin));
        }
        entry.origin = origin->get<std::string>();
      }
      if (const Json* items = member(o, "local_storage"); items && !items->is_null()) {
        if (!items->is_object()) {
          return fail(where + ".local_storage: want an object of strings, not " + jsonType(*items));
        }
        for (const auto& [k, v] : items->items()) {
          if (v.is_null()) {
            // A null item keeps its key with the default value of the map's value type.
            entry.localStorage[k];
            continue;
          }
          if (!v.is_string()) {
            return fail(where + ".local_storage." + quote(k) + ": want a string, not " +
                        jsonType(v));
          }
          entry.localStorage[k] = v.get<std::string>();
        }
      }
      out.origins.push_back(std::move(entry));
    }
  }
  return out;
}

std::string originOf(std::string_view url) {
  // Surrounding space is trimmed before parsing; a URL without an authority, such as
  // "about:blank", has no origin.
  auto u = boost::urls::parse_uri(trimSpace(url));
  if (!u || !u->has_authority()) return "";
  std::string scheme = lowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") return "";
  std::string host = lowerASCII(u->encoded_host());
  if (host.empty()) return "";
  std::string out = scheme + "://" + host;
  if (u->has_port() && !u->port().empty()) {
    bool standard = (scheme == "http" && u->port_number() == 80) ||
                    (scheme == "https" && u->port_number() == 443);
    if (!standard) out += ":" + std::to_string(u->port_number());
  }
  return out;
}

std::optional<Result<Json>> Host::storageTool(const Context& ctx, std::string_view name,
                                              const Args& a, const Lookup&, command::Executor& ex) {
  // Exports all cookies and at most one origin: the one the tab is on now.
  if (name == "yx_export_storage_state") {
    auto cookies = ex.GetCookies(ctx);
    if (!cookies) return fail(Error::wrap("export cookies", cookies.error()));
    // Stays the raw text null unless the current origin has at least one item and all of them are
    // strings.
    std::string origins = "null";
    // An unreadable origin or localStorage (about:blank, values that are not texts) exports none.
    if (auto origin = evalText(ctx, ex, kOriginScript);
        origin && !origin->empty() && *origin != "null") {
      if (auto itemsText = evalText(ctx, ex, kReadScript)) {
        auto items = parseJSON(*itemsText);
        bool texts =
            items && items->is_object() &&
            std::all_of(items->begin(), items->end(), [](const Json& v) { return v.is_string(); });
        if (texts && !items->empty()) {
          ObjectWriter entry;
          entry.str("origin", *origin).json("local_storage", *items);
          origins = "[" + entry.finish() + "]";
        }
      }
    }
    ObjectWriter doc;
    // origins goes in raw because it is already JSON text.
    doc.json("cookies", Json(*cookies)).raw("origins", origins);
    std::string text = doc.finish();
    // The reply frame cuts a longer text short, and a cut document cannot be imported: say so
    // instead of handing out one that only looks saved.
    if (text.size() > kTextItemLimit) {
      return fail("yx_export_storage_state: the storage state is " + std::to_string(text.size()) +
                  " bytes, more than the " + std::to_string(kTextItemLimit) +
                  " a reply carries whole");
    }
    return textContent(std::move(text));
  }

  if (name == "yx_import_storage_state") {
    if (a.storageState.empty()) return fail("yx_import_storage_state: storage_state is required");
    auto state = decodeStorageState(a.storageState);
    if (!state) {
      return fail(
          Error::wrap("yx_import_storage_state: storage_state is not valid JSON", state.error()));
    }
    // Cookies are set before any navigation, so the pages loaded below already send them.
    if (auto st = ex.SetCookies(ctx, state->cookies); !st) {
      return fail(Error::wrap("import cookies", st.error()));
    }
    std::string skipped;
    size_t filled = 0;
    if (!state->origins.empty()) {
      // The tab's address before the import, to return to once the origins are filled.
      std::string back = evalText(ctx, ex, kHrefScript).value_or("");
      for (const StorageStateOrigin& o : state->origins) {
        std::string prefix = "import localStorage for " + quote(o.origin);
        if (auto st = safeNavURL(o.origin); !st) return fail(Error::wrap(prefix, st.error()));
        if (auto st = ex.Navigate(ctx, o.origin); !st) {
          return fail(Error::wrap(prefix + ": navigate", st.error()));
        }
        // A redirect may have taken the tab to another site, whose storage is not this origin's.
        std::string want = originOf(o.origin);
        std::string landed = evalText(ctx, ex, kOriginScript).value_or("");
        // An origin with no http(s) form leaves want empty and is skipped, rather than written
        // into whatever page loaded.
        if (want.empty() || landed != want) {
          skipped += "; skipped " + quote(o.origin) + ": the page ended on " +
                     quote(landed.empty() ? "an unknown origin" : landed);
          continue;
        }
        // Written only when the page landed on the wanted origin; filled counts just these, not
        // the skipped ones.
        std::string script = writeScript(toJSON(Json(o.localStorage)));
        if (auto st = ex.Evaluate(ctx, script); !st) return fail(Error::wrap(prefix, st.error()));
        ++filled;
      }
      // Going back is best effort: a failed navigation does not fail the import.
      if (!back.empty() && back != "null" && safeNavURL(back)) (void)ex.Navigate(ctx, back);
    }
    return textContent("imported " + std::to_string(state->cookies.size()) + " cookie(s) and " +
                       std::to_string(filled) + " origin(s) of localStorage" + skipped);
  }

  // Any other tool name is not handled here, and the caller can look elsewhere.
  return std::nullopt;
}

}  // namespace yx::tools
