// Bearer authorization: static tokens, signed tokens against a key set served on loopback, the
// scope check, and the configuration from the environment.
#include <map>

#include "fixture/fixture_server.h"
#include "http_test_support.h"
#include "jwt/jwt.h"
#include "jwt/token_maker.h"

namespace yx::http::testing {
namespace {

using jwt::testing::makeToken;
using jwt::testing::TestKey;

// The WWW-Authenticate value expected on every 401 from /mcp, compared whole; it points clients at
// the protected-resource metadata path, which the DELETE case below shows is served without a
// token.
const std::string kChallenge = "Bearer resource_metadata=\"/.well-known/oauth-protected-resource\"";

TEST(StaticTokensTest, Parsing) {
  struct Case {
    std::string raw;
    TokenTable want;
  };
  // The second case traces the grammar: entries split on ';' and scopes on ',', with blanks
  // trimmed. Empty scopes vanish, "c" without a colon and ":z" without a token are dropped, "b:"
  // keeps a token with no scopes, and the later "a:w" replaces a's earlier scopes, leaving {a:{w},
  // b:{}}.
  Case cases[] = {
      {"a:browser:read,browser:write;b:browser:admin",
       {{"a", {"browser:read", "browser:write"}}, {"b", {"browser:admin"}}}},
      {" a : x , , y ; ;b:;c;:z;a:w", {{"a", {"w"}}, {"b", {}}}},
      {";;;", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parseStaticTokens(c.raw), c.want);
  }
}

TEST(StaticTokensTest, ValidatorMatchesWholeTokensOnly) {
  StaticTokenValidator v(parseStaticTokens("alpha:browser:read;beta:"));
  EXPECT_EQ(v.validate("alpha"), std::vector<std::string>{"browser:read"});
  // A token listed with no scopes is still valid: validate gives an empty list, which is distinct
  // from the empty result that means rejection.
  EXPECT_EQ(v.validate("beta"), std::vector<std::string>{});
  // Matching is exact and case-sensitive: a prefix, an extension, another case and the empty
  // string are all refused.
  for (std::string_view t : {"alph", "alphaa", "ALPHA", "", "gamma"}) {
    EXPECT_FALSE(v.validate(t)) << t;
  }
  // A table that parses to nothing accepts no token at all.
  StaticTokenValidator empty(parseStaticTokens(";;"));
  EXPECT_FALSE(empty.validate("anything"));
}

// A Config whose only change from the defaults is a static-token validator built from raw.
Config withTokens(std::string raw) {
  Config c;
  c.validator = std::make_shared<StaticTokenValidator>(parseStaticTokens(raw));
  return c;
}

TEST(AuthorizeTest, StaticTokensAndScopes) {
  Running srv(withTokens("rw:browser:read,browser:write;adm:browser:admin;none:"));
  std::string session = srv.session("rw");
  struct Case {
    std::string token, tool;
    unsigned status;
    std::string body;
  };
  // The table shows which scope each tool needs: yx_snapshot needs browser:read and yx_new_session
  // browser:admin, and admin does not imply read, since adm is refused a snapshot. A tool the
  // check does not know needs no scope, so even the token with none gets a 200 for it.
  Case cases[] = {
      {"rw", "yx_snapshot", 200, ""},
      {"rw", "yx_click", 200, ""},
      {"rw", "yx_new_session", 403, "token lacks required scope: browser:admin\n"},
      {"adm", "yx_new_session", 200, ""},
      {"adm", "yx_snapshot", 403, "token lacks required scope: browser:read\n"},
      {"none", "yx_snapshot", 403, "token lacks required scope: browser:read\n"},
      {"none", "yx_no_such_tool", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " " + c.tool);
    auto res = srv.client().send(post(call(c.tool), session, c.token));
    EXPECT_EQ(res.result_int(), c.status);
    // A 403 for a missing scope never carries the challenge; only a 401 does.
    EXPECT_FALSE(res.count(bhttp::field::www_authenticate));
    if (c.status != 200) {
      EXPECT_EQ(res.body(), c.body);
    }
  }
  // Other methods need only a valid token.
  EXPECT_EQ(srv.client().send(post(std::string(kPing), session, "none")).result_int(), 200u);
}

TEST(AuthorizeTest, MissingOrInvalidTokensGetTheChallenge) {
  Running srv(withTokens("good:browser:read"));
  struct Case {
    std::string authorization;
    std::string body;
  };
  // The scheme must be exactly "Bearer" followed by a non-blank token; any other form counts as no
  // token at all, while a well-formed token that the table lacks gets the distinct invalid-token
  // text.
  const std::string missing = "a valid Authorization: Bearer token is required\n";
  Case cases[] = {
      {"", missing},
      {"bearer good", missing},
      {"Bearer", missing},
      {"Bearer    ", missing},
      {"Basic Z29vZA==", missing},
      {"Bearer bad", "invalid bearer token\n"},
      {"Bearer good2", "invalid bearer token\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    auto req = post(std::string(kInitialize));
    if (!c.authorization.empty()) req.set(bhttp::field::authorization, c.authorization);
    auto res = srv.client().send(req);
    EXPECT_EQ(res.result_int(), 401u);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(std::string(res[bhttp::field::www_authenticate]), kChallenge);
  }
  // Blanks around the token are trimmed, so this padded header matches "good".
  auto padded = post(std::string(kInitialize));
  padded.set(bhttp::field::authorization, "Bearer   good  ");
  EXPECT_EQ(srv.client().send(padded).result_int(), 200u);

  // DELETE checks the token too; the metadata document never does.
  bhttp::request<bhttp::string_body> del(bhttp::verb::delete_, "/mcp", 11);
  // With no token this DELETE is refused before the unknown session is looked up; with a valid
  // token the same request gets 404 from the session lookup, so authorization runs first.
  del.set("Mcp-Session-Id", "mcpsess_x");
  EXPECT_EQ(srv.client().send(del).result_int(), 401u);
  del.set(bhttp::field::authorization, "Bearer good");
  EXPECT_EQ(srv.client().send(del).result_int(), 404u);
  // The metadata document answers without any Authorization header.
  bhttp::request<bhttp::string_body> meta(bhttp::verb::get, std::string(kMetadataPath), 11);
  EXPECT_EQ(srv.client().send(meta).result_int(), 200u);
}

TEST(AuthorizeTest, ScopeCheckFailsClosedOnAnUnreadableToolName) {
  Running srv(withTokens("rw:browser:read,browser:write"));
  std::string session = srv.session("rw");
  // None of these params holds a non-empty string name: a number, a bare string, no name, an empty
  // name, null and an array.
  for (std::string params : {R"({"name":7})", R"("yx_snapshot")", R"({"arguments":{}})",
                             R"({"name":""})", R"({"name":null})", "[]"}) {
    SCOPED_TRACE(params);
    auto res = srv.client().send(
        post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}", session,
             "rw"));
    // The check refuses outright instead of leaving bad params to the dispatcher, unlike the case
    // without a validator below.
    EXPECT_EQ(res.result_int(), 403u);
    EXPECT_EQ(res.body(), "tools/call without a readable tool name\n");
  }
  auto none =
      srv.client().send(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", session, "rw"));
  EXPECT_EQ(none.result_int(), 403u);
  // No call reached the host, so every refusal happened before dispatch.
  EXPECT_TRUE(srv.host.callsMade().empty());
}

TEST(AuthorizeTest, TheDispatcherRunsTheToolThatWasChecked) {
  Running srv(withTokens("rw:browser:read,browser:write"));
  std::string session = srv.session("rw");
  // A repeated "name": whichever one the check reads, the dispatcher must run the same one.
  auto res = srv.client().send(post(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"yx_snapshot","arguments":{"a":1},"name":"yx_new_session"}})",
      session, "rw"));
  // The last "name" here is yx_new_session, which needs browser:admin that rw lacks, so the 403
  // shows the check read the last duplicate.
  EXPECT_EQ(res.result_int(), 403u);
  auto ok = srv.client().send(post(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"yx_new_session","name":"yx_snapshot","arguments":{"a":1}}})",
      session, "rw"));
  EXPECT_EQ(ok.result_int(), 200u);
  // Here the last name is yx_snapshot: the check passes, and the host log shows the dispatcher ran
  // that same last name and that the refused request above ran nothing.
  EXPECT_EQ(srv.host.callsMade(), std::vector<std::string>{"yx_snapshot"});
}

// With no validator there is no scope check, so a numeric name reaches the dispatcher, which
// answers 200 carrying the JSON-RPC invalid-params error -32602.
TEST(AuthorizeTest, WithoutAValidatorBadParamsReachTheDispatcher) {
  Running srv(Config{});
  std::string session = srv.session();
  auto res = srv.client().send(
      post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7}})", session));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Json::parse(res.body())["error"]["code"], -32602);
}

// A key set served over http on 127.0.0.1 and tokens signed by its keys.
class KeySetTest : public ::testing::Test {
 protected:
  // Replaces what /jwks.json serves with a set holding each key under its kid; a validator sees
  // the change only when it fetches again.
  void publish(const std::vector<std::pair<const TestKey*, std::string>>& keys) {
    Json set = {{"keys", Json::array()}};
    for (const auto& [key, kid] : keys) set["keys"].push_back(key->jwk(kid));
    web_.page("/jwks.json", toJSON(set));
  }

  // Signs an ES256 token with key under kid, whatever key the set holds for that kid, issued ten
  // seconds before now_; iss and aud default to the values validator() expects.
  std::string token(const TestKey& key, std::string kid, std::string scope, int64_t exp,
                    std::string iss = "https://issuer.test", std::string aud = "yx") {
    return makeToken(key, {{"alg", "ES256"}, {"typ", "JWT"}, {"kid", kid}},
                     {{"iss", iss},
                      {"aud", aud},
                      {"sub", "agent"},
                      {"scope", scope},
                      {"iat", now_ - 10},
                      {"exp", exp}});
  }

  // A validator for the served set with a clock frozen at now_, so exp is judged against now_; log
  // lines are collected under mu_ because validate may run on several threads.
  std::shared_ptr<JWKSValidator> validator() {
    JWKSValidator::Options o;
    o.url = web_.url("/jwks.json");
    o.expectedIssuer = "https://issuer.test";
    o.expectedAudience = "yx";
    o.now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_)); };
    o.logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    return std::make_shared<JWKSValidator>(std::move(o));
  }

  // The number of requests the fixture server has had for the key set, which is the number of
  // fetches the validator made.
  int64_t fetches() const { return web_.requests("/jwks.json"); }

  fixture::FixtureServer web_;
  TestKey a_, b_, c_;
  // Fixed epoch seconds that every token and the validator's clock use.
  int64_t now_ = 1'900'000'000;
  std::mutex mu_;  // guards log_
  std::vector<std::string> log_;
};

TEST_F(KeySetTest, TokensThroughTheTransport) {
  publish({{&a_, "a"}});
  Config config;
  config.validator = validator();
  Running srv(std::move(config));
  // The doubled space between scopes still yields browser:read, as the 200 for yx_snapshot shows.
  std::string good = token(a_, "a", "browser:read  browser:write", now_ + 60);
  std::string session = srv.session(good);
  EXPECT_EQ(srv.client().send(post(call("yx_snapshot"), session, good)).result_int(), 200u);
  auto lacking = srv.client().send(post(call("yx_new_session"), session, good));
  EXPECT_EQ(lacking.result_int(), 403u);
  EXPECT_EQ(lacking.body(), "token lacks required scope: browser:admin\n");
  auto wrongIssuer = srv.client().send(
      post(std::string(kPing), session, token(a_, "a", "", now_ + 60, "https://other.test")));
  EXPECT_EQ(wrongIssuer.result_int(), 401u);
  EXPECT_EQ(std::string(wrongIssuer[bhttp::field::www_authenticate]), kChallenge);
  // The one fetch made on first sight of kid a served the session, both calls and the wrong-issuer
  // token.
  EXPECT_EQ(fetches(), 1);
}

TEST_F(KeySetTest, Claims) {
  publish({{&a_, "a"}});
  auto v = validator();
  struct Case {
    std::string name, token;
    bool accepted;
  };
  // exp must be strictly later than the clock: now_+1 passes, while exp equal to now_ already
  // counts as expired.
  Case cases[] = {
      {"expires in a second", token(a_, "a", "x", now_ + 1), true},
      {"expires now", token(a_, "a", "x", now_), false},
      {"expired", token(a_, "a", "x", now_ - 1), false},
      {"wrong issuer", token(a_, "a", "x", now_ + 60, "https://evil.test"), false},
      {"wrong audience", token(a_, "a", "x", now_ + 60, "https://issuer.test", "other"), false},
      {"not a token", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v->validate(c.token).has_value(), c.accepted);
  }
  // None of these names a key the set lacks: one fetch served them all.
  EXPECT_EQ(fetches(), 1);
}

TEST_F(KeySetTest, RotationIsPickedUpOnTheForcedFetch) {
  publish({{&a_, "a"}});
  auto v = validator();
  // This first validation fetches and caches the set holding only a.
  ASSERT_TRUE(v->validate(token(a_, "a", "browser:read", now_ + 60)));
  publish({{&a_, "a"}, {&b_, "b"}});
  // Kid b is absent from the cached set, which forces a second fetch that finds the rotated set.
  auto scopes = v->validate(token(b_, "b", "browser:admin", now_ + 60));
  ASSERT_TRUE(scopes);
  EXPECT_EQ(*scopes, std::vector<std::string>{"browser:admin"});
  EXPECT_EQ(fetches(), 2);
  // The new set is cached: both keys verify without another fetch.
  EXPECT_TRUE(v->validate(token(a_, "a", "", now_ + 60)));
  EXPECT_TRUE(v->validate(token(b_, "b", "", now_ + 60)));
  EXPECT_EQ(fetches(), 2);
}

TEST_F(KeySetTest, AKnownKeyThatFailsIsRejectedFromTheCache) {
  publish({{&a_, "a"}});
  auto v = validator();
  ASSERT_TRUE(v->validate(token(a_, "a", "", now_ + 60)));
  // Signed by another key under a known kid, and expired: neither is helped by a fetch.
  EXPECT_FALSE(v->validate(token(c_, "a", "", now_ + 60)));
  EXPECT_FALSE(v->validate(token(a_, "a", "", now_ - 5)));
  // Neither failure triggered a fetch beyond the first.
  EXPECT_EQ(fetches(), 1);
}

TEST_F(KeySetTest, ForcedFetchesAreRateLimited) {
  publish({{&a_, "a"}});
  auto v = validator();
  ASSERT_TRUE(v->validate(token(a_, "a", "", now_ + 60)));
  // Each unknown kid asks for a forced fetch, yet with the clock frozen only ten of the 25 get
  // one, giving 11 fetches in all; the rest are rejected without fetching.
  for (int i = 0; i < 25; ++i) {
    EXPECT_FALSE(v->validate(token(c_, "unknown-" + std::to_string(i), "", now_ + 60)));
  }
  EXPECT_EQ(fetches(), 1 + 10);
  // Known keys keep working from the cache meanwhile.
  EXPECT_TRUE(v->validate(token(a_, "a", "", now_ + 60)));
}

TEST_F(KeySetTest, FetchFailuresAreLoggedAndRejectEverything) {
  auto v = validator();  // nothing published: 404
  EXPECT_FALSE(v->validate(token(a_, "a", "", now_ + 60)));
  std::lock_guard lock(mu_);
  // Exactly one log line for the failed fetch, naming the URL and the status.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "jwks: fetch: GET " + web_.url("/jwks.json") + ": status 404");
}

TEST(KeySetFetchTest, ConcurrentValidationsShareOneFetch) {
  TestKey key;
  std::atomic<int> fetches{0};
  Signal release;
  JWKSValidator::Options o;
  o.url = "https://keys.test/jwks.json";
  // The hook stands in for the HTTP fetch and blocks until release fires, so validations started
  // meanwhile find the first fetch still in flight and must share its result.
  o.fetch = [&](const std::string&) -> Result<std::string> {
    ++fetches;
    // The wait is bounded, so a lost release ends the test instead of hanging it.
    release.waitFor(10s);
    return toJSON(Json{{"keys", {key.jwk("k")}}});
  };
  JWKSValidator v(std::move(o));
  // These options set no issuer, audience or clock and the token carries neither iss nor aud, yet
  // all eight validations must accept it.
  std::string tok = makeToken(key, {{"alg", "ES256"}, {"kid", "k"}},
                              {{"exp", 4'000'000'000}, {"scope", "browser:read"}});
  std::vector<std::jthread> threads;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (v.validate(tok)) ++accepted;
    });
  }
  release.fire();
  // Clearing the vector joins every jthread, so both counters are final before they are read.
  threads.clear();
  EXPECT_EQ(accepted.load(), 8);
  EXPECT_EQ(fetches.load(), 1);
}

// A Getenv over a fixed map; a name not in the map yields the empty string.
Getenv getenvFrom(const std::map<std::string, std::string>& m) {
  return [m](const char* name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(ConfigTest, FromEnvironment) {
  const std::string refusal =
      " without authorization: set YX_MCP_API_TOKENS or YX_MCP_JWKS_URL, or "
      "YX_MCP_ALLOW_UNAUTHENTICATED=1 behind a proxy that authenticates";
  struct Case {
    std::string name, addr;
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted
    std::vector<std::string> log;
  };
  Case cases[] = {
      {"loopback needs no token", "127.0.0.1:8080", {}, "", {}},
      {"localhost", "localhost:8080", {}, "", {}},
      {"ipv6 loopback", "[::1]:8080", {}, "", {}},
      {"all interfaces", ":8080", {}, "refusing to serve :8080" + refusal, {}},
      {"public address", "0.0.0.0:8080", {}, "refusing to serve 0.0.0.0:8080" + refusal, {}},
      {"allowed without tokens",
       "0.0.0.0:8080",
       {{"YX_MCP_ALLOW_UNAUTHENTICATED", "1"}},
       "",
       {"warning: serving 0.0.0.0:8080 without authorization (YX_MCP_ALLOW_UNAUTHENTICATED=1): "
        "whoever reaches it drives the browser"}},
      {"allow must be 1",
       "0.0.0.0:8080",
       {{"YX_MCP_ALLOW_UNAUTHENTICATED", "yes"}},
       "refusing to serve 0.0.0.0:8080" + refusal,
       {}},
      {"tokens",
       "0.0.0.0:8080",
       {{"YX_MCP_API_TOKENS", "t:browser:read"}},
       "",
       {"bearer-token authorization enabled (YX_MCP_API_TOKENS configured)"}},
      {"https key set",
       "0.0.0.0:8080",
       {{"YX_MCP_JWKS_URL", "https://keys.test/jwks.json"}},
       "",
       {"bearer-token authorization enabled (YX_MCP_JWKS_URL=https://keys.test/jwks.json)"}},
      {"http key set on loopback",
       "0.0.0.0:8080",
       {{"YX_MCP_JWKS_URL", "http://127.0.0.1:9/jwks.json"}},
       "",
       {"bearer-token authorization enabled (YX_MCP_JWKS_URL=http://127.0.0.1:9/jwks.json)"}},
      {"http key set elsewhere",
       "127.0.0.1:8080",
       {{"YX_MCP_JWKS_URL", "http://keys.test/jwks.json"}},
       "YX_MCP_JWKS_URL \"http://keys.test/jwks.json\" must be an https address (plain http only "
       "on a loopback host)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    auto config = configFromEnv(c.addr, {}, getenvFrom(c.env),
                                [&](std::string_view l) { log.emplace_back(l); });
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().message();
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message(), c.error);
    }
    // The log is compared in every case, so a refusal must log nothing.
    EXPECT_EQ(log, c.log);
  }
}

TEST(ConfigTest, BothKindsMakeAMultiValidatorTryingStaticFirst) {
  auto config = configFromEnv("127.0.0.1:1", {"a"},
                              getenvFrom({{"YX_MCP_API_TOKENS", "t:browser:read"},
                                          {"YX_MCP_JWKS_URL", "https://keys.test/jwks.json"},
                                          {"YX_MCP_AUTHORIZATION_SERVERS", " x ,, y,"}}),
                              [](std::string_view) {});
  ASSERT_TRUE(config);
  EXPECT_TRUE(std::dynamic_pointer_cast<MultiValidator>(config->validator));
  // The static token is answered without reaching the key set.
  EXPECT_EQ(config->validator->validate("t"), std::vector<std::string>{"browser:read"});
  // The server list is split on commas, trimmed, and empty entries dropped: " x ,, y," gives {x,
  // y}.
  EXPECT_EQ(config->authorizationServers, (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace yx::http::testing
