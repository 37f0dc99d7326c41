/*
 * Serves HTTP requests for the MCP endpoint at /mcp, plus the protected-resource metadata document
 * and the health and readiness probes. handle runs three stages in order: checkHeader routes and
 * answers from the header alone, prepare checks and decodes the body into a Work, and finish
 * authorizes, checks sessions and dispatches. Work carries the decoded message, the tool name and
 * the mayBlock flag from prepare to finish, so finish never reads the body again. SessionTable is
 * the shared mutable state: a mutex-guarded set of session ids, ordered by last use, that evicts
 * the least recently used id when full.
 */
#include "http/handler.h"

#include <algorithm>

#include "core/format.h"
#include "core/id.h"
#include "core/json.h"
#include "rpc/catalogue.h"

namespace yx::http {

namespace {

// Sent in WWW-Authenticate with every 401 so that a client can find the metadata document served
// at kMetadataPath.
constexpr std::string_view kChallenge =
    "Bearer resource_metadata=\"/.well-known/oauth-protected-resource\"";

// Built once in the constructor and served as is; only authorization_servers comes from
// configuration, and an empty list gives an empty JSON array.
std::string metadataDocument(const std::vector<std::string>& authorizationServers) {
  Json doc = {{"authorization_servers", authorizationServers},
              {"bearer_methods_supported", {"header"}},
              {"resource", "/mcp"},
              {"scopes_supported", {"browser:read", "browser:write", "browser:admin"}}};
  return toJSON(doc) + "\n";
}

// The path of an origin-form target ("/mcp?x=1" → "/mcp"). A target that is not in origin form
// matches no route.
std::string_view targetPath(std::string_view target) {
  if (target.empty() || target.front() != '/') return {};
  return target.substr(0, target.find_first_of("?#"));
}

// An absent header and an empty one both give an empty view, so every caller treats them alike.
std::string_view header(const RequestHeader& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string_view() : std::string_view(it->value());
}

bool supportedProtocolVersion(std::string_view v) {
  return std::ranges::find(rpc::kSupportedProtocolVersions, v) !=
         std::end(rpc::kSupportedProtocolVersions);
}

}  // namespace

// Every plain-text reply ends with a newline and carries nosniff, so a browser keeps it as text.
Reply textReply(unsigned status, std::string_view message) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body.reserve(message.size() + 1);
  r.body.append(message);
  r.body.push_back('\n');
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// order_ runs from least to most recently used, and ids_ maps each id to its node in order_. An id
// already present is left where it is. With capacity 2, adding a and b, touching a, then adding c
// evicts b. A capacity of 0 still keeps the newest id, because the loop stops once order_ is
// empty.
void SessionTable::add(std::string id) {
  std::lock_guard lock(mu_);
  if (ids_.contains(id)) return;
  while (!order_.empty() && order_.size() >= capacity_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(std::move(id));
  auto last = std::prev(order_.end());
  ids_.emplace(*last, last);
}

bool SessionTable::touch(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  // splice moves the node without invalidating it, so the iterator stored in ids_ stays valid.
  order_.splice(order_.end(), order_, it->second);
  return true;
}

bool SessionTable::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  auto pos = it->second;
  ids_.erase(it);
  order_.erase(pos);
  return true;
}

size_t SessionTable::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

// The readiness probe reports "at capacity" when this holds, because add would then evict someone.
bool SessionTable::full() const {
  std::lock_guard lock(mu_);
  return order_.size() >= capacity_;
}

Handler::Handler(rpc::Dispatcher& dispatcher, const Config& config)
    : dispatcher_(dispatcher),
      allowedOrigins_(config.allowedOrigins),
      validator_(config.validator),
      metadata_(metadataDocument(config.authorizationServers)),
      health_(config.health),
      sessions_(config.limits.maxSessions) {}

// A callback left unset counts as healthy. The liveness check comes first, so a dead browser gives
// 503 on both probe paths.
Reply Handler::probe(std::string_view path) const {
  bool alive = !health_.browserAlive || health_.browserAlive();
  if (!alive) return textReply(503, "browser unavailable");
  if (path == kReadyPath) {
    // A full session table would admit a new MCP session only by dropping the longest idle one,
    // so a balancer should send new sessions elsewhere then too.
    bool canOpen = !health_.canOpenSession || health_.canOpenSession();
    if (!canOpen || sessions_.full()) return textReply(503, "at capacity");
  }
  return textReply(200, "ok");
}

std::optional<Reply> Handler::checkHeader(const RequestHeader& h) const {
  std::string_view path = targetPath(h.target());
  if (path == kMetadataPath) {
    if (h.method() != bhttp::verb::get) {
      Reply r = textReply(405, "method not allowed");
      r.headers.emplace_back("Allow", "GET");
      return r;
    }
    Reply r;
    r.contentType = "application/json";
    r.body = metadata_;
    return r;
  }
  if (path == kHealthPath || path == kReadyPath) {
    // Probes carry neither an origin nor a token; they learn only whether to send traffic here.
    if (h.method() != bhttp::verb::get) {
      Reply r = textReply(405, "method not allowed");
      r.headers.emplace_back("Allow", "GET");
      return r;
    }
    return probe(path);
  }
  if (path != "/mcp") return textReply(404, "404 page not found");

  // Requests without an Origin header pass, since non-browser clients send none. When the header
  // is present it must equal an allowed origin exactly, byte for byte.
  if (auto origin = header(h, "Origin"); !origin.empty()) {
    if (std::ranges::find(allowedOrigins_, origin) == allowedOrigins_.end()) {
      return textReply(403, "origin not allowed");
    }
  }
  switch (h.method()) {
    case bhttp::verb::post:
      break;
    case bhttp::verb::delete_:
      // DELETE carries no body to negotiate, so it skips the Accept check below.
      return std::nullopt;
    case bhttp::verb::get: {
      Reply r = textReply(405, "server-initiated streaming is not supported");
      r.headers.emplace_back("Allow", "POST, DELETE");
      return r;
    }
    default: {
      Reply r = textReply(405, "method not allowed");
      r.headers.emplace_back("Allow", "POST, DELETE");
      return r;
    }
  }
  if (header(h, "Accept").find("application/json") == std::string_view::npos) {
    return textReply(400, "Accept header must include application/json");
  }
  return std::nullopt;
}

std::variant<Reply, Work> Handler::prepare(const Request& r) const {
  Work w;
  if (r.method() == bhttp::verb::delete_) {
    w.isDelete = true;
    w.mayBlock = validator_ && validator_->mayBlock();
    return w;
  }
  // The size is checked before decoding, so an oversized body is never parsed.
  if (r.body().size() > kMaxBodyBytes) return textReply(413, "request body too large");
  auto msg = rpc::decodeRequest(r.body());
  if (!msg) return textReply(400, "malformed JSON-RPC message");
  w.message = std::move(*msg);
  if (w.message.method == "tools/call") {
    // The name is read once, here: the scope check and the dispatcher must see the same tool, so
    // the params handed on are rebuilt from what was read.
    if (auto params = scanObject(w.message.params)) {
      auto name = rawString(*params, "name");
      if (name && !name->empty()) {
        ObjectWriter canonical;
        if (auto args = params->find("arguments")) canonical.raw("arguments", *args);
        canonical.str("name", *name);
        w.message.params = canonical.finish();
        w.toolName = std::move(*name);
      }
    }
  }
  // finish may block when the validator can fetch keys or when a tool runs.
  w.mayBlock = (validator_ && validator_->mayBlock()) || w.message.method == "tools/call";
  return w;
}

// Checks run in order: a Bearer token must be present, then it must validate, and for tools/call
// the token must also hold the tool's scope. The scheme prefix is matched case-sensitively, and
// "Bearer  abc " yields the token "abc".
std::optional<Reply> Handler::authorize(const RequestHeader& h, const Work& w) const {
  if (!validator_) return std::nullopt;
  constexpr std::string_view kBearer = "Bearer ";
  std::string_view auth = header(h, "Authorization");
  std::string_view token;
  if (auth.starts_with(kBearer)) token = trimSpace(auth.substr(kBearer.size()));
  if (token.empty()) {
    Reply r = textReply(401, "a valid Authorization: Bearer token is required");
    r.headers.emplace_back("WWW-Authenticate", std::string(kChallenge));
    return r;
  }
  auto scopes = validator_->validate(token);
  if (!scopes) {
    Reply r = textReply(401, "invalid bearer token");
    r.headers.emplace_back("WWW-Authenticate", std::string(kChallenge));
    return r;
  }
  if (w.isDelete || w.message.method != "tools/call") return std::nullopt;
  // Fail closed: a call whose tool cannot be named cannot be checked.
  if (!w.toolName) return textReply(403, "tools/call without a readable tool name");
  const auto& annotations = rpc::toolAnnotations();
  auto it = annotations.find(*w.toolName);
  // A tool absent from the annotations, or listed without a scope, is allowed for any valid token.
  if (it == annotations.end() || it->second.scope.empty()) return std::nullopt;
  const std::string& need = it->second.scope;
  if (std::ranges::find(*scopes, need) == scopes->end()) {
    return textReply(403, "token lacks required scope: " + need);
  }
  return std::nullopt;
}

// Authorization runs before any session is looked up, so an unauthorized caller learns nothing
// about which session ids exist.
std::optional<Reply> Handler::finish(const Request& r, Work w) {
  if (auto refused = authorize(r.base(), w)) return refused;
  std::string_view sessionHeader = header(r.base(), "Mcp-Session-Id");

  // A successful DELETE answers with a default Reply and an empty body.
  if (w.isDelete) {
    if (sessionHeader.empty()) return textReply(400, "Mcp-Session-Id header is required");
    if (!sessions_.remove(sessionHeader)) return textReply(404, "unknown or expired session");
    Reply ok;
    return ok;
  }

  std::string newSession;
  // initialize ignores any Mcp-Session-Id that was sent. The new id is recorded before dispatch,
  // and it is returned only on a reply that has a body.
  if (w.message.method == "initialize") {
    auto id = newID("mcpsess");
    if (!id) return textReply(500, "could not allocate session");
    newSession = std::move(*id);
    sessions_.add(newSession);
  } else {
    if (sessionHeader.empty()) return textReply(400, "Mcp-Session-Id header is required");
    if (!sessions_.touch(sessionHeader)) return textReply(404, "unknown or expired session");
    // The version header is optional, but when present it must be one of the supported versions.
    auto version = r.base().find("MCP-Protocol-Version");
    if (version != r.base().end() && !supportedProtocolVersion(version->value())) {
      return textReply(400, "unsupported MCP-Protocol-Version");
    }
  }

  // A message without an id is a notification: whatever the dispatcher writes is discarded, and
  // the reply is 202 with no body.
  if (w.message.id.empty()) {
    rpc::DiscardWriter discard;
    dispatcher_.dispatch(w.message, discard);
    Reply accepted;
    accepted.status = 202;
    return accepted;
  }
  // The dispatcher answers before it returns: every reply it makes is synchronous.
  rpc::CaptureWriter capture;
  dispatcher_.dispatch(w.message, capture);
  auto response = capture.response();
  // With no captured response, no Reply is returned.
  if (!response) return std::nullopt;
  Reply reply;
  reply.contentType = "application/json";
  reply.body = std::move(*response);
  reply.body.push_back('\n');
  if (!newSession.empty()) reply.headers.emplace_back("Mcp-Session-Id", std::move(newSession));
  return reply;
}

// A Reply from either earlier stage ends handling, and finish runs only when prepare produced a
// Work.
std::optional<Reply> Handler::handle(const Request& r) {
  if (auto early = checkHeader(r.base())) return early;
  auto prepared = prepare(r);
  if (auto* reply = std::get_if<Reply>(&prepared)) return std::move(*reply);
  return finish(r, std::move(std::get<Work>(prepared)));
}

}  // namespace yx::http
