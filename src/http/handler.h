// What the transport does with one HTTP request, apart from reading and writing it: the routes,
// the origin and Accept checks, decoding the message, authorization, the MCP session table and
// the hand-off to the dispatcher. The Beast server (server.cpp) and the fuzz target drive it.
//
// THREAD-SAFETY: a Handler is shared by every I/O and worker thread. Its configuration is
// read-only; the session table guards itself with its own lock.
#pragma once

#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "http/http.h"
#include "rpc/rpc.h"

namespace yx::http {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using RequestHeader = bhttp::request_header<>;

// One response, before it is put on the wire.
struct Reply {
  unsigned status = 200;
  std::string contentType;  // empty: no body, no Content-Type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A plain-text error reply: the message and a line feed.
Reply textReply(unsigned status, std::string_view message);

// The live MCP session ids. Bounded: when full, adding drops the session idle the longest.
//
// THREAD-SAFETY: mu_ guards order_ and ids_.
class SessionTable {
 public:
  explicit SessionTable(size_t capacity) : capacity_(capacity) {}
  void add(std::string id);
  // Whether the id is live; a live id becomes the most recently used.
  bool touch(std::string_view id);
  bool remove(std::string_view id);
  size_t size() const;
  // Whether the next add drops a live session.
  bool full() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::string> order_;  // least recently used first
  std::unordered_map<std::string_view, std::list<std::string>::iterator> ids_;
};

// A request whose body has been read and whose message (for POST) has been decoded, ready to be
// authorized and dispatched.
struct Work {
  bool isDelete = false;
  rpc::RPCRequest message;
  // For "tools/call": the tool's name, when params is an object with a text "name".
  std::optional<std::string> toolName;
  // Authorization or dispatch may wait (on the key-set fetch or a tool call): run it off the
  // I/O threads.
  bool mayBlock = false;
};

class Handler {
 public:
  Handler(rpc::Dispatcher& dispatcher, const Config& config);

  // The reply to a request that is answered from its header alone (other paths, the metadata
  // document, origin, method and Accept refusals, a declared body over the limit). Nothing for a
  // POST or DELETE to /mcp that goes on to read its body.
  std::optional<Reply> checkHeader(const RequestHeader& h) const;
  // Decodes a request that passed checkHeader and whose body has been read. Never blocks.
  std::variant<Reply, Work> prepare(const Request& r) const;
  // Authorizes, checks the MCP session and dispatches. Nothing when the dispatcher sent no reply
  // (a request naming a notification): the transport then answers 504 when its time is up.
  std::optional<Reply> finish(const Request& r, Work w);

  // checkHeader, prepare and finish in one call, for the fuzz target and tests.
  std::optional<Reply> handle(const Request& r);

  SessionTable& sessions() { return sessions_; }

 private:
  // A refusal reply, or nothing when the request may go on.
  std::optional<Reply> authorize(const RequestHeader& h, const Work& w) const;
  // The answer to a probe on /healthz or /readyz.
  Reply probe(std::string_view path) const;

  rpc::Dispatcher& dispatcher_;
  const std::vector<std::string> allowedOrigins_;
  const std::shared_ptr<TokenValidator> validator_;
  const std::string metadata_;
  const Health health_;
  SessionTable sessions_;
};

}  // namespace yx::http
