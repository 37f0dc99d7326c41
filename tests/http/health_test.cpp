// The probes of supervisors and balancers: /healthz and /readyz, outside every check of /mcp.
#include <atomic>
#include <map>

#include "core/format.h"
#include "http_test_support.h"

namespace yx::http::testing {
namespace {

// A probe as a supervisor sends it: HTTP/1.1 with a Host header and neither Origin nor token.
bhttp::request<bhttp::string_body> probe(std::string_view path,
                                         bhttp::verb verb = bhttp::verb::get) {
  bhttp::request<bhttp::string_body> req(verb, std::string(path), 11);
  req.set(bhttp::field::host, "127.0.0.1");
  return req;
}

// A server whose browser and pool answer what the test sets.
struct Probed {
  explicit Probed(Config config = {}) {
    // The callbacks read atomics, so a test can flip the browser and pool state between requests
    // while the server thread calls them.
    config.health.browserAlive = [this] { return alive.load(); };
    config.health.canOpenSession = [this] { return canOpen.load(); };
    srv = std::make_unique<Running>(std::move(config));
  }
  Response get(std::string_view path) { return srv->client().send(probe(path)); }

  std::atomic<bool> alive{true};
  std::atomic<bool> canOpen{true};
  // Declared last so it is destroyed first, stopping the server before the atomics its callbacks
  // read go away.
  std::unique_ptr<Running> srv;
};

TEST(HealthTest, ProbesFollowTheBrowserAndThePool) {
  struct Case {
    bool alive, canOpen;
    std::string path;
    unsigned status;
    std::string body;
  };
  // A dead browser makes both probes 503 whatever the pool says; only /readyz looks at canOpen.
  // The query string is ignored, but any other path, even one with a trailing slash, gets the
  // plain 404.
  Case cases[] = {
      {true, true, "/healthz", 200, "ok\n"},
      {true, true, "/readyz", 200, "ok\n"},
      // A full pool still serves the sessions it has: alive, but not ready.
      {true, false, "/healthz", 200, "ok\n"},
      {true, false, "/readyz", 503, "at capacity\n"},
      {false, true, "/healthz", 503, "browser unavailable\n"},
      {false, true, "/readyz", 503, "browser unavailable\n"},
      {false, false, "/readyz", 503, "browser unavailable\n"},
      {true, true, "/healthz?verbose=1", 200, "ok\n"},
      {true, true, "/healthz/", 404, "404 page not found\n"},
      {true, true, "/readyz/x", 404, "404 page not found\n"},
  };
  Probed p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.alive ? " alive" : " dead") + (c.canOpen ? " open" : " full"));
    p.alive = c.alive;
    p.canOpen = c.canOpen;
    auto res = p.get(c.path);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    // Every answer, success or failure, is plain text.
    EXPECT_EQ(std::string(res[bhttp::field::content_type]), "text/plain; charset=utf-8");
  }
}

// Missing callbacks count as alive and able to open a session.
TEST(HealthTest, WithoutCallbacksTheServerIsAliveAndReady) {
  Running srv(Config{});
  for (std::string_view path : {"/healthz", "/readyz"}) {
    auto res = srv.client().send(probe(path));
    EXPECT_EQ(res.result_int(), 200u) << path;
  }
}

TEST(HealthTest, OnlyGetIsAnswered) {
  Probed p;
  for (auto verb : {bhttp::verb::post, bhttp::verb::delete_}) {
    for (std::string_view path : {"/healthz", "/readyz"}) {
      SCOPED_TRACE(std::string(path) + " " + std::string(bhttp::to_string(verb)));
      auto req = probe(path, verb);
      // POST gets a body, and prepare_payload gives both verbs a Content-Length.
      if (verb == bhttp::verb::post) req.body() = "{}";
      req.prepare_payload();
      Client c = p.srv->client();
      auto res = c.send(std::move(req));
      EXPECT_EQ(res.result_int(), 405u);
      // The 405 names GET as the only allowed method.
      EXPECT_EQ(std::string(res["Allow"]), "GET");
    }
  }
}

// A probe sends no Origin and no token; one that does is answered all the same, and learns
// nothing more than a probe without them.
TEST(HealthTest, NeitherOriginNorTokenIsChecked) {
  Config config;
  config.validator = std::make_shared<StaticTokenValidator>(parseStaticTokens("t:browser:read"));
  config.allowedOrigins = {"http://allowed.test"};
  Probed p(std::move(config));
  for (std::string_view path : {"/healthz", "/readyz"}) {
    auto req = probe(path);
    req.set(bhttp::field::origin, "http://elsewhere.test");
    req.set(bhttp::field::authorization, "Bearer wrong");
    auto res = p.srv->client().send(std::move(req));
    EXPECT_EQ(res.result_int(), 200u) << path;
    EXPECT_EQ(res.body(), "ok\n");
    // A wrong token earns no challenge here, so the probe does not reveal that /mcp wants one.
    EXPECT_EQ(res.find(bhttp::field::www_authenticate), res.end());
  }
  // /mcp keeps its checks.
  auto res = p.srv->client().send(post(std::string(kPing)));
  EXPECT_EQ(res.result_int(), 401u);
}

// A full table of MCP sessions would admit one more only by dropping the longest idle, so the
// replica is not ready then; the sessions it holds keep working.
TEST(HealthTest, ReadinessFollowsTheSessionTable) {
  Config config;
  // With room for two, the second initialize fills the table.
  config.limits.maxSessions = 2;
  Probed p(std::move(config));
  std::string first = p.srv->session();
  EXPECT_EQ(p.get("/readyz").result_int(), 200u);
  std::string second = p.srv->session();
  auto full = p.get("/readyz");
  EXPECT_EQ(full.result_int(), 503u);
  EXPECT_EQ(full.body(), "at capacity\n");
  EXPECT_EQ(p.get("/healthz").result_int(), 200u);
  // A full table still serves the sessions it already holds.
  for (const auto& id : {first, second}) {
    EXPECT_EQ(p.srv->client().send(post(std::string(kPing), id)).result_int(), 200u);
  }

  // No validator is configured, so this DELETE needs no token; ending one session frees a slot and
  // readiness returns.
  auto del = probe("/mcp", bhttp::verb::delete_);
  del.set("Mcp-Session-Id", first);
  EXPECT_EQ(p.srv->client().send(std::move(del)).result_int(), 200u);
  EXPECT_EQ(p.get("/readyz").result_int(), 200u);
}

Getenv envOf(std::map<std::string, std::string> m) {
  return [m = std::move(m)](const char* name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(HealthTest, SessionBoundFromTheEnvironment) {
  auto quiet = [](std::string_view) {};
  auto dflt = configFromEnv("127.0.0.1:0", {}, envOf({}), quiet);
  ASSERT_TRUE(dflt);
  // Left unset, the bound is the Limits default.
  EXPECT_EQ(dflt->limits.maxSessions, Limits{}.maxSessions);
  auto set = configFromEnv("127.0.0.1:0", {}, envOf({{"YX_MCP_MAX_SESSIONS", "64"}}), quiet);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->limits.maxSessions, 64u);
  // Only plain decimal digits worth at least one are taken: zero, a sign, surrounding blanks,
  // trailing text and a number too large to hold are all refused, with the value quoted in the
  // message.
  for (std::string bad : {"0", "-1", "+5", " 5", "5 ", "12x", "lots", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto c = configFromEnv("127.0.0.1:0", {}, envOf({{"YX_MCP_MAX_SESSIONS", bad}}), quiet);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              "YX_MCP_MAX_SESSIONS: " + quote(bad) + " is not a positive integer");
  }
}

}  // namespace
}  // namespace yx::http::testing
