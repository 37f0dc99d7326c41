/*
 * Sends the browser-level Target-domain calls of the pool through the shared caller and decodes
 * each reply. Each method passes an empty CDP session id to Call to collect the raw reply text.
 * resultObject then turns that text into an object, reading an empty or null reply as an empty
 * object. The string helpers pull out the one member the pool needs. Disposal goes further: when
 * the dispose call fails, confirmAbsent lists the browser's contexts to decide whether the context
 * is gone anyway.
 */
#include "session/target.h"

#include <utility>

#include "cdp/cdp.h"
#include "core/json.h"

namespace yx::session {

namespace {

// Builds the decoding error shared by every method here: method Target.createTarget with cause
// "targetId is not text" reads "cdp: unmarshalling Target.createTarget result: targetId is not
// text".
Error unmarshalling(std::string_view method, std::string_view cause) {
  return Error("cdp: unmarshalling " + std::string(method) + " result: " + std::string(cause));
}

// The "result" object of a reply; a reply without one (or with null) reads as an empty object.
Result<Json> resultObject(std::string_view method, const std::string& raw) {
  // An empty reply is accepted before any decoding, so a call that returned no text still yields
  // an object to search.
  if (raw.empty()) return Json::object();
  auto doc = cdp::decodeResult(method, raw);
  // A decoder failure is passed on unchanged, with its own message.
  if (!doc) return doc;
  if (doc->is_null()) return Json::object();
  // A list, number or text result cannot hold members, so it fails rather than being read as
  // empty.
  if (!doc->is_object()) return fail(unmarshalling(method, "not an object"));
  return doc;
}

// A text member of a result; absent (or null) gives an empty text.
Result<std::string> resultString(std::string_view method, const std::string& raw,
                                 std::string_view key) {
  auto obj = resultObject(method, raw);
  if (!obj) return fail(obj.error());
  auto it = obj->find(key);
  // Absent, null and an empty string all come back as an empty text; requiredString relies on that
  // to treat all three as missing.
  if (it == obj->end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(unmarshalling(method, std::string(key) + " is not text"));
  return it->get<std::string>();
}

// A text member that must be present and not empty.
Result<std::string> requiredString(std::string_view method, const std::string& raw,
                                   std::string_view key) {
  auto v = resultString(method, raw, key);
  // Only a successful empty read becomes the missing-member error; a decoding failure from
  // resultString is returned as it is.
  if (v && v->empty()) {
    return fail("malformed " + std::string(method) + " result: missing " + std::string(key));
  }
  return v;
}

}  // namespace

Result<std::optional<IDSet>> TargetCalls::listContexts(const Context& ctx) const {
  constexpr std::string_view kMethod = "Target.getBrowserContexts";
  std::string raw;
  if (auto st = client_->Call(ctx, kMethod, Json(), "", &raw); !st) return fail(st.error());
  auto obj = resultObject(kMethod, raw);
  if (!obj) return fail(obj.error());
  auto it = obj->find("browserContextIds");
  // A reply without the list is not an error here: nullopt lets browserContexts decide, while a
  // present but empty list gives an empty set.
  if (it == obj->end() || it->is_null()) return std::optional<IDSet>();
  if (!it->is_array()) return fail(unmarshalling(kMethod, "browserContextIds is not a list"));
  IDSet ids;
  for (const Json& v : *it) {
    if (!v.is_string()) return fail(unmarshalling(kMethod, "a browser context id is not text"));
    // Empty ids are dropped and repeated ids collapse into one entry of the set; the first
    // non-text element fails the whole reply.
    if (!v.get_ref<const std::string&>().empty()) ids.insert(v.get<std::string>());
  }
  return std::optional<IDSet>(std::move(ids));
}

Result<IDSet> TargetCalls::browserContexts(const Context& ctx) const {
  auto ids = listContexts(ctx);
  if (!ids) return fail(ids.error());
  // The outer check catches a call or decoding failure, the inner one a reply that carried no
  // list.
  if (!*ids) return fail("malformed Target.getBrowserContexts result: missing browserContextIds");
  return std::move(**ids);
}

Result<std::string> TargetCalls::createBrowserContext(const Context& ctx,
                                                      std::string_view proxyServer) const {
  constexpr std::string_view kMethod = "Target.createBrowserContext";
  // disposeOnDetach is always sent, the proxy members only when a proxy server is given; the
  // "<-loopback>" rule takes loopback hosts off the browser's implicit bypass list, so they go
  // through the proxy too.
  Json params = {{"disposeOnDetach", true}};
  if (!proxyServer.empty()) {
    params["proxyServer"] = std::string(proxyServer);
    params["proxyBypassList"] = "<-loopback>";
  }
  std::string raw;
  if (auto st = client_->Call(ctx, kMethod, params, "", &raw); !st) return fail(st.error());
  return requiredString(kMethod, raw, "browserContextId");
}

Result<std::string> TargetCalls::createTarget(const Context& ctx, std::string_view url,
                                              const std::string& cid) const {
  constexpr std::string_view kMethod = "Target.createTarget";
  std::string raw;
  // An empty url opens about:blank; the context id is sent as given.
  Json params = {{"url", url.empty() ? std::string("about:blank") : std::string(url)},
                 {"browserContextId", cid}};
  if (auto st = client_->Call(ctx, kMethod, params, "", &raw); !st) return fail(st.error());
  return requiredString(kMethod, raw, "targetId");
}

Result<std::string> TargetCalls::attachToTarget(const Context& ctx,
                                                const std::string& targetID) const {
  constexpr std::string_view kMethod = "Target.attachToTarget";
  std::string raw;
  // flatten selects flat mode, in which the returned sessionId addresses the page over this same
  // connection.
  Json params = {{"targetId", targetID}, {"flatten", true}};
  if (auto st = client_->Call(ctx, kMethod, params, "", &raw); !st) return fail(st.error());
  return requiredString(kMethod, raw, "sessionId");
}

Status TargetCalls::disposeBrowserContext(const Context& ctx, const std::string& cid) const {
  auto st =
      client_->Call(ctx, "Target.disposeBrowserContext", {{"browserContextId", cid}}, "", nullptr);
  // Only a failed dispose call is checked against the browser's list; a successful call is taken
  // as the context being gone.
  if (!st) return confirmAbsent(ctx, cid, st.error());
  return {};
}

Status TargetCalls::confirmAbsent(const Context& ctx, const std::string& cid,
                                  const Error& disposeErr) const {
  // A closed connection means the browser and its contexts are gone, so the failure is forgiven
  // without asking.
  if (client_->Closed()) return {};
  auto listed = browserContexts(ctx);
  if (!listed) {
    // The connection may have closed during the listing; checking again lets a list failure caused
    // by that closing still count as success.
    if (client_->Closed()) return {};
    return fail(Error::join(
        {Error::wrap("session: disposing browser context " + cid, disposeErr),
         Error::wrap("session: confirming browser context " + cid + " absence", listed.error())}));
  }
  // Still listed means the dispose error stands; not listed means the context is gone despite the
  // failed call, so the result is success.
  if (listed->contains(cid)) {
    return fail(Error::wrap("session: disposing browser context " + cid, disposeErr));
  }
  return {};
}

}  // namespace yx::session
