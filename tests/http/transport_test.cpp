// The transport through a real HTTP client: routes, checks, MCP sessions, limits and bounds.
#include <regex>

#include "core/sys.h"
#include "http_test_support.h"

namespace yx::http::testing {
namespace {

// Base config for most tests: loopback with port 0, so each server gets its own free port. Every
// other field keeps its default.
Config open() {
  Config c;
  c.addr = "127.0.0.1:0";
  return c;
}

// Builds an HTTP/1.1 request (11 is Beast's encoding of version 1.1) with a Host and an Accept of
// application/json. That Accept value is what /mcp POSTs must carry, as the AcceptHeader test
// shows.
bhttp::request<bhttp::string_body> request(bhttp::verb verb, std::string target) {
  bhttp::request<bhttp::string_body> req(verb, target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::accept, "application/json");
  return req;
}

// Each row gives the method, path, status, exact body and Allow header. An absent Allow reads as
// an empty string, so "" means the header is not sent.
TEST(TransportTest, RoutesAndMethods) {
  Config config = open();
  config.authorizationServers = {"https://auth.example"};
  Running srv(std::move(config));
  struct Case {
    bhttp::verb verb;
    std::string target;
    unsigned status;
    std::string body, allow;
  };
  // The body is compared byte for byte, so key order and the trailing newline are part of the
  // contract.
  const std::string metadata =
      R"({"authorization_servers":["https://auth.example"],"bearer_methods_supported":["header"],)"
      R"("resource":"/mcp","scopes_supported":["browser:read","browser:write","browser:admin"]})"
      "\n";
  // GET on /mcp gets its own message, not the generic one. "/mcp/" with a trailing slash and "/"
  // are not routed at all (404).
  Case cases[] = {
      {bhttp::verb::get, "/.well-known/oauth-protected-resource", 200, metadata, ""},
      {bhttp::verb::post, "/.well-known/oauth-protected-resource", 405, "method not allowed\n",
       "GET"},
      {bhttp::verb::get, "/mcp", 405, "server-initiated streaming is not supported\n",
       "POST, DELETE"},
      {bhttp::verb::put, "/mcp", 405, "method not allowed\n", "POST, DELETE"},
      {bhttp::verb::get, "/mcp/", 404, "404 page not found\n", ""},
      {bhttp::verb::get, "/", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A new connection per row keeps one row's response from affecting the next.
    Client client = srv.client();
    auto res = client.send(request(c.verb, c.target));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(std::string(res["Allow"]), c.allow);
  }
}

// With no authorization servers configured, the field is still present, as an empty array rather
// than null or missing.
TEST(TransportTest, MetadataWithoutAuthorizationServersListsNone) {
  Running srv(open());
  auto res = srv.client().send(request(bhttp::verb::get, "/.well-known/oauth-protected-resource"));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(std::string(res[bhttp::field::content_type]), "application/json");
  EXPECT_EQ(Json::parse(res.body())["authorization_servers"], Json::array());
}

TEST(TransportTest, Origins) {
  struct Case {
    std::vector<std::string> allowed;
    std::string origin;
    unsigned status;
  };
  Case cases[] = {
      {{}, "", 200},
      {{}, "http://localhost:3000", 403},
      {{"http://a.test", "http://b.test"}, "http://b.test", 200},
      {{"http://a.test"}, "http://A.test", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Config config = open();
    config.allowedOrigins = c.allowed;
    Running srv(std::move(config));
    auto req = post(std::string(kInitialize));
    if (!c.origin.empty()) req.set(bhttp::field::origin, c.origin);
    auto res = srv.client().send(req);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 403) {
      EXPECT_EQ(res.body(), "origin not allowed\n");
    }
  }
}

// Accept must list application/json in that exact spelling, alone or among others. A missing
// header, or only text/event-stream, gets the 400 too.
TEST(TransportTest, AcceptHeader) {
  Running srv(open());
  struct Case {
    std::string accept;
    unsigned status;
  };
  Case cases[] = {{"application/json", 200},
                  {"application/json, text/event-stream", 200},
                  {"text/event-stream", 400},
                  {"", 400},
                  {"Application/JSON", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    auto req = post(std::string(kInitialize));
    req.set(bhttp::field::accept, c.accept);
    // Setting an empty value would still send an empty Accept header. Erasing it makes the "" row
    // test a request with no Accept at all.
    if (c.accept.empty()) req.erase(bhttp::field::accept);
    auto res = srv.client().send(req);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 400) {
      EXPECT_EQ(res.body(), "Accept header must include application/json\n");
    }
  }
}

// The ASSERT pins kMaxBodyBytes at 1048576. A body of exactly that size is padded with spaces,
// which are JSON whitespace, so it still parses and is answered.
TEST(TransportTest, BodyLimitIsExactlyOneMebibyte) {
  Running srv(open());
  std::string session = srv.session();
  std::string ping(kPing);
  // The padding is the limit minus the ping's length. If the ping were 40 bytes, 1,048,536 spaces
  // would follow, for a total of 1,048,576.
  std::string exact = ping + std::string(kMaxBodyBytes - ping.size(), ' ');
  ASSERT_EQ(exact.size(), 1048576u);
  Client client = srv.client();
  auto res = client.send(post(exact, session));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");

  // One byte more, declared up front and sent in chunks alike.
  auto over = post(exact + " ", session);
  EXPECT_EQ(srv.client().send(over).result_int(), 413u);
  auto chunked = post(exact + " ", session);
  // A chunked body declares no Content-Length, so the limit must also hold while the body is read,
  // not only from the header. Both forms of the one-byte excess get 413.
  chunked.chunked(true);
  auto res2 = srv.client().send(chunked);
  EXPECT_EQ(res2.result_int(), 413u);
  EXPECT_EQ(res2.body(), "request body too large\n");
}

// An empty body, a bare array, truncated JSON, a batch holding a valid request and a numeric
// method all get the same 400 message. Batches are therefore not accepted.
TEST(TransportTest, MalformedMessages) {
  Running srv(open());
  for (std::string body : {"", "[]", "{", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
                           R"({"jsonrpc":"2.0","id":1,"method":7})"}) {
    SCOPED_TRACE(body);
    auto res = srv.client().send(post(body));
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(res.body(), "malformed JSON-RPC message\n");
  }
}

TEST(TransportTest, SessionLifecycle) {
  Running srv(open());
  Client client = srv.client();
  auto init = client.send(post(std::string(kInitialize)));
  ASSERT_EQ(init.result_int(), 200u);
  EXPECT_EQ(std::string(init[bhttp::field::content_type]), "application/json");
  EXPECT_EQ(Json::parse(init.body())["result"]["protocolVersion"], "2025-03-26");
  std::string id(init["Mcp-Session-Id"]);
  // Session ids are "mcpsess_" followed by 24 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("mcpsess_[0-9a-f]{24}"))) << id;

  const std::string list = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";
  // A non-initialize request with no Mcp-Session-Id is refused with 400 before any lookup.
  auto missing = client.send(post(list));
  EXPECT_EQ(missing.result_int(), 400u);
  EXPECT_EQ(missing.body(), "Mcp-Session-Id header is required\n");
  // This id has the valid form, so its 404 comes from the session lookup, not from a format check.
  auto unknown = client.send(post(list, "mcpsess_000000000000000000000000"));
  EXPECT_EQ(unknown.result_int(), 404u);
  EXPECT_EQ(unknown.body(), "unknown or expired session\n");
  auto ok = client.send(post(list, id));
  EXPECT_EQ(ok.result_int(), 200u);
  EXPECT_EQ(ok.body(), "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"tools\":[]}}\n");

  // A second "initialize" carrying the id gets a new one.
  auto again = client.send(post(std::string(kInitialize), id));
  // A second initialize that carries an existing id still creates a fresh session with a new id.
  EXPECT_NE(std::string(again["Mcp-Session-Id"]), id);

  auto del = request(bhttp::verb::delete_, "/mcp");
  del.set("Mcp-Session-Id", id);
  auto first = client.send(del);
  // The old id survives the re-initialize: deleting it succeeds, with 200 and an empty body.
  EXPECT_EQ(first.result_int(), 200u);
  EXPECT_EQ(first.body(), "");
  // Deleting the same id again gives 404, and so does any later request that uses it.
  auto second = client.send(del);
  EXPECT_EQ(second.result_int(), 404u);
  EXPECT_EQ(client.send(post(list, id)).result_int(), 404u);
  auto bare = request(bhttp::verb::delete_, "/mcp");
  EXPECT_EQ(client.send(bare).body(), "Mcp-Session-Id header is required\n");
}

// With room for two sessions, creating a third evicts the one used least recently, not the one
// created first. Pinging a leaves b the idlest, so b is dropped while a and c stay.
TEST(TransportTest, SessionTableDropsTheLongestIdleWhenFull) {
  Config config = open();
  config.limits.maxSessions = 2;
  Running srv(std::move(config));
  std::string a = srv.session(), b = srv.session();
  Client client = srv.client();
  ASSERT_EQ(client.send(post(std::string(kPing), a)).result_int(), 200u);  // b is now the idlest
  std::string c = srv.session();
  EXPECT_EQ(client.send(post(std::string(kPing), a)).result_int(), 200u);
  EXPECT_EQ(client.send(post(std::string(kPing), b)).result_int(), 404u);
  EXPECT_EQ(client.send(post(std::string(kPing), c)).result_int(), 200u);
}

TEST(TransportTest, ProtocolVersionHeader) {
  Running srv(open());
  std::string session = srv.session();
  struct Case {
    std::string version;
    unsigned status;
  };
  // No header is accepted, and so are these three versions. An unknown version is refused with
  // 400.
  Case cases[] = {{"", 200},
                  {"2025-06-18", 200},
                  {"2025-03-26", 200},
                  {"2024-11-05", 200},
                  {"2099-01-01", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto req = post(std::string(kPing), session);
    if (!c.version.empty()) req.set("MCP-Protocol-Version", c.version);
    auto res = srv.client().send(req);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 400) {
      EXPECT_EQ(res.body(), "unsupported MCP-Protocol-Version\n");
    }
  }
}

// A message without an id is a notification: it gets 202 and no body, but it is still dispatched.
// callsMade shows the tool ran.
TEST(TransportTest, NotificationsGet202AndNoBody) {
  Running srv(open());
  std::string session = srv.session();
  auto res =
      srv.client().send(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session));
  EXPECT_EQ(res.result_int(), 202u);
  EXPECT_EQ(res.body(), "");
  // A tool call sent as a notification still runs.
  auto call = srv.client().send(
      post(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"yx_snapshot"}})", session));
  EXPECT_EQ(call.result_int(), 202u);
  EXPECT_EQ(srv.host.callsMade(), std::vector<std::string>{"yx_snapshot"});
}

// This message has an id but its method produces no reply. The request waits for the 200 ms
// requestTimeout, then gets 504, and the same connection stays usable.
TEST(TransportTest, RequestWithoutReplyTimesOut) {
  Config config = open();
  config.limits.requestTimeout = 200ms;
  Running srv(std::move(config));
  std::string session = srv.session();
  Client client = srv.client();
  auto res = client.send(
      post(R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})", session));
  EXPECT_EQ(res.result_int(), 504u);
  EXPECT_EQ(res.body(), "request timed out\n");
  // The connection goes on serving.
  EXPECT_EQ(client.send(post(std::string(kPing), session)).result_int(), 200u);
}

// The handler blocks until released, so the call gets 504 after 200 ms. After release, its late
// result (id 5) must never be written to the connection: the next response read carries the ping's
// id 2.
TEST(TransportTest, SlowToolCallTimesOutAndItsLateReplyIsDropped) {
  Config config = open();
  config.limits.requestTimeout = 200ms;
  Running srv(std::move(config));
  Signal release, finished;
  srv.host.onCall = [&](const Context&, std::string_view, std::string_view) -> Result<Json> {
    release.waitFor(10s);
    finished.fire();
    return Json::array({{{"type", "text"}, {"text", "late"}}});
  };
  std::string session = srv.session();
  Client client = srv.client();
  auto res = client.send(post(call("yx_snapshot", 5), session));
  EXPECT_EQ(res.result_int(), 504u);
  release.fire();
  ASSERT_TRUE(finished.waitFor(10s));
  auto next = client.send(post(std::string(kPing), session));
  EXPECT_EQ(next.result_int(), 200u);
  EXPECT_EQ(Json::parse(next.body())["id"], 2);
}

// With one I/O thread, a blocked yx_click running on that thread would stall every connection.
// Answers to the fast client prove tool calls run elsewhere and in parallel. The click then
// completes after release.
TEST(TransportTest, ToolCallsRunOffTheIOThreadsAndConcurrently) {
  Config config = open();
  config.limits.ioThreads = 1;
  Running srv(std::move(config));
  Signal release;
  srv.host.onCall = [&](const Context&, std::string_view name, std::string_view) -> Result<Json> {
    if (name == "yx_click") release.waitFor(10s);
    return Json::array({{{"type", "text"}, {"text", std::string(name)}}});
  };
  std::string session = srv.session();
  Client slow = srv.client();
  // writeRaw sends the request without reading, so the click stays pending while the other client
  // works.
  slow.writeRaw([&] {
    std::ostringstream os;
    os << post(call("yx_click", 1), session);
    return os.str();
  }());
  // With one I/O thread, these are answered only if the blocked call is not on it.
  Client fast = srv.client();
  EXPECT_EQ(fast.send(post(call("yx_snapshot", 2), session)).result_int(), 200u);
  EXPECT_EQ(fast.send(post(std::string(kPing), session)).result_int(), 200u);
  release.fire();
  auto res = slow.read();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Json::parse(res.body())["result"]["content"][0]["text"], "yx_click");
}

// A client that disconnects mid-call does not cancel it: the handler runs to completion, and the
// session stays usable afterwards.
TEST(TransportTest, ClientThatGoesAwayDoesNotStopTheCall) {
  Running srv(open());
  Signal started, release, finished;
  srv.host.onCall = [&](const Context&, std::string_view, std::string_view) -> Result<Json> {
    started.fire();
    release.waitFor(10s);
    finished.fire();
    return Json::array();
  };
  std::string session = srv.session();
  {
    Client c = srv.client();
    std::ostringstream os;
    os << post(call("yx_snapshot"), session);
    c.writeRaw(os.str());
    // The connection is closed only once the call has started, so the test is about a running call
    // and not one never dispatched.
    ASSERT_TRUE(started.waitFor(10s));
    c.close();
  }
  release.fire();
  EXPECT_TRUE(finished.waitFor(10s));
  EXPECT_EQ(srv.client().send(post(std::string(kPing), session)).result_int(), 200u);
}

TEST(TransportTest, ServesManyConcurrentConnections) {
  // Each connection uses two descriptors in this process, one per end, so 256 clients need more
  // than 512 descriptors.
  raiseOpenFileLimit();  // both ends of every connection live in this process
  Running srv(open());
  std::string session = srv.session();
  constexpr int kClients = 256;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(srv.port()));
  // Every connection has a request in flight before any answer is read.
  for (int i = 0; i < kClients; ++i) {
    std::ostringstream os;
    os << post(call("yx_snapshot", i), session);
    clients[i]->writeRaw(os.str());
  }
  for (int i = 0; i < kClients; ++i) {
    auto res = clients[i]->read();
    ASSERT_EQ(res.result_int(), 200u) << i;
    EXPECT_EQ(Json::parse(res.body())["id"], i);
  }
}

// With a limit of 3, a fourth connection gets 503 and is closed by the server, while the held ones
// are still served.
TEST(TransportTest, ConnectionsBeyondTheBoundAreRefused) {
  Config config = open();
  config.limits.maxConnections = 3;
  Running srv(std::move(config));
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Client>(srv.port()));
  Client extra = srv.client();
  auto res = extra.send(post(std::string(kInitialize)));
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(res.body(), "too many connections\n");
  EXPECT_TRUE(extra.closedByServer());
  // The held connections are served, and a slot that frees up is taken by the next client.
  EXPECT_EQ(held[0]->send(post(std::string(kInitialize))).result_int(), 200u);
  held[1]->close();
  unsigned status = 0;
  // The server may take a moment to notice the closed connection, so the test retries up to 500
  // times at 10 ms, about 5 s, until a new client gets in.
  for (int attempt = 0; attempt < 500 && status != 200; ++attempt) {
    status = srv.client().send(post(std::string(kInitialize))).result_int();
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200u);
}

// With 300 ms limits, a half-sent header, a body stopped at 1 of 100 declared bytes, and a
// connection that sends nothing are each closed. A normal client is served in the meantime.
TEST(TransportTest, SlowClientsAreCutOffWithoutStarvingOthers) {
  Config config = open();
  config.limits.headerTimeout = 300ms;
  config.limits.bodyTimeout = 300ms;
  config.limits.idleTimeout = 300ms;
  Running srv(std::move(config));
  Client partialHeader = srv.client();
  partialHeader.writeRaw("POST /mcp HTTP/1.1\r\nHost: x\r\n");
  Client partialBody = srv.client();
  partialBody.writeRaw(
      "POST /mcp HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\nContent-Length: 100\r\n\r\n{");
  Client idle = srv.client();
  // Another client is served meanwhile.
  EXPECT_EQ(srv.client().send(post(std::string(kInitialize))).result_int(), 200u);
  EXPECT_TRUE(partialHeader.closedByServer());
  EXPECT_TRUE(partialBody.closedByServer());
  EXPECT_TRUE(idle.closedByServer());
}

TEST(TransportTest, OversizedHeaderAndGarbage) {
  Running srv(open());
  auto big = post(std::string(kInitialize));
  // Eight 9 KiB filler headers make about 72 KiB of header, which the server answers with 431.
  for (int i = 0; i < 8; ++i) big.insert("X-Filler", std::string(9 * 1024, 'a'));
  auto res = srv.client().send(big);
  EXPECT_EQ(res.result_int(), 431u);
  Client garbage = srv.client();
  // Bytes that are not HTTP get a 400 response, which the client can read, rather than a silent
  // close.
  garbage.writeRaw("NOT HTTP AT ALL\r\n\r\n");
  auto res2 = garbage.read();
  EXPECT_EQ(res2.result_int(), 400u);
}

// Only the head is sent first. The server must reply 100 Continue before the body is written, and
// then 200 for the full request.
TEST(TransportTest, ExpectContinueIsAnswered) {
  Running srv(open());
  Client client = srv.client();
  auto req = post(std::string(kInitialize));
  req.set(bhttp::field::expect, "100-continue");
  std::ostringstream head;
  // base() holds the start line and headers, so streaming it writes the head without the body.
  head << req.base();
  client.writeRaw(head.str());
  auto interim = client.read();
  EXPECT_EQ(interim.result_int(), 100u);
  client.writeRaw(req.body());
  EXPECT_EQ(client.read().result_int(), 200u);
}

TEST(TransportTest, PipelinedRequestsAreAnsweredInOrder) {
  Running srv(open());
  std::string session = srv.session();
  Client client = srv.client();
  std::ostringstream os;
  // Both requests go out in one write. Their responses must come back in the order they were sent:
  // the tool call (id 1), then the ping (id 2).
  os << post(call("yx_snapshot", 1), session) << post(std::string(kPing), session);
  client.writeRaw(os.str());
  EXPECT_EQ(Json::parse(client.read().body())["id"], 1);
  EXPECT_EQ(Json::parse(client.read().body())["id"], 2);
}

TEST(ListenTest, AddressInUseIsAnError) {
  Running first(open());
  rpc::Dispatcher d(first.host, "{}");
  Config c;
  c.addr = "127.0.0.1:" + std::to_string(first.port());
  // A second server on the port of a running one cannot bind it. listen returns an error instead,
  // and the error message begins with "listen tcp <addr>: ".
  Server second(d, c);
  auto listened = second.listen();
  ASSERT_FALSE(listened);
  EXPECT_TRUE(listened.error().message().starts_with("listen tcp " + c.addr + ": "))
      << listened.error().message();
}

}  // namespace
}  // namespace yx::http::testing
