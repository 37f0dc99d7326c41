// Fuzz target for the HTTP request handler: the input is the bytes of one request as a client
// would send them. The parser reads it with the transport's limits and the handler answers it
// (with static tokens configured, so authorization and the scope check run). Every answer must
// be a known status; error texts end in a line feed; a 200 on /mcp carries one JSON-RPC reply.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "http/handler.h"
#include "http/http.h"
#include "rpc/rpc.h"

namespace {

using namespace yx;
using namespace yx::http;

class RefusingHost : public rpc::PlainToolHost {
 public:
  Result<Json> callTool(const Context&, std::string_view name, std::string_view) override {
    if (name == "yx_snapshot") return Json::parse(R"([{"type":"text","text":"ok"}])");
    return fail("refused " + std::string(name));
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

Handler& handler() {
  static RefusingHost host;
  static rpc::Dispatcher dispatcher(host, R"({"tools":[]})");
  static Handler* h = [] {
    Config c;
    c.allowedOrigins = {"http://ok.test"};
    c.validator = std::make_shared<StaticTokenValidator>(
        parseStaticTokens("t:browser:read,browser:write;a:browser:admin"));
    c.limits.maxSessions = 64;
    auto* made = new Handler(dispatcher, c);
    made->sessions().add("mcpsess_000000000000000000000000");
    return made;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::beast::http::request_parser<boost::beast::http::string_body> parser;
  parser.eager(true);
  parser.header_limit(64 * 1024);
  parser.body_limit(kMaxBodyBytes + 1);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  const Request& req = parser.get();
  auto reply = handler().handle(req);
  if (!reply) {
    // Only a request naming a notification with an id goes unanswered.
    return 0;
  }
  switch (reply->status) {
    case 200:
    case 202:
      break;
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 413:
    case 500:
      check(!reply->body.empty() && reply->body.back() == '\n');
      check(reply->contentType.starts_with("text/plain"));
      return 0;
    default:
      check(false);
  }
  if (reply->status == 202) {
    check(reply->body.empty());
    return 0;
  }
  if (reply->contentType == "application/json" && req.target().starts_with("/mcp")) {
    check(!reply->body.empty() && reply->body.back() == '\n');
    auto obj = scanObject(std::string_view(reply->body).substr(0, reply->body.size() - 1));
    check(obj.has_value());
    auto version = rawString(*obj, "jsonrpc");
    check(version.has_value() && *version == "2.0");
  }
  return 0;
}
