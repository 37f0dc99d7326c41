// Bearer-token validators and the transport's configuration from the environment.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <mutex>

#include "core/format.h"
#include "core/log.h"
#include "http/http.h"
#include "jwt/jwt.h"

namespace yx::http {

namespace {

// A digest gives every token the same 32-byte length for comparison, and the table holds no token
// in plain text.
std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// Loopback means any 127.x.x.x IPv4 address, the IPv6 loopback, or the name "localhost" in any
// letter case. Any other name is refused, even one that resolves to a loopback address.
bool isLoopbackHost(const boost::urls::authority_view& a) {
  switch (a.host_type()) {
    case boost::urls::host_type::ipv4:
      return a.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return a.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string name = a.host_name();
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
      return name == "localhost";
    }
    default:
      return false;
  }
}

}  // namespace

// Parses entries of the form "token: scope,scope" separated by ';'. For example, "abc: read,write;
// ;x" gives abc mapped to the scopes split from " read,write", while " " and "x" (no colon) are
// skipped.
TokenTable parseStaticTokens(std::string_view raw) {
  TokenTable table;
  size_t start = 0;
  // Using <= also handles the segment after the last ';', even an empty one; once start passes the
  // end, the loop stops.
  while (start <= raw.size()) {
    size_t end = raw.find(';', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view entry = trimSpace(raw.substr(start, end - start));
    start = end + 1;
    size_t colon = entry.find(':');
    if (entry.empty() || colon == std::string_view::npos) continue;
    std::string_view token = trimSpace(entry.substr(0, colon));
    if (token.empty()) continue;
    // A token that appears twice keeps the scopes of its later entry.
    table[std::string(token)] = splitNonEmpty(entry.substr(colon + 1), ',');
  }
  return table;
}

StaticTokenValidator::StaticTokenValidator(const TokenTable& table) {
  entries_.reserve(table.size());
  for (const auto& [token, scopes] : table) entries_.push_back({sha256(token), scopes});
}

// The token is hashed first, so each comparison is over 32 bytes whatever the token's length. On a
// match a copy of the scopes is returned.
std::optional<std::vector<std::string>> StaticTokenValidator::validate(std::string_view token) {
  auto digest = sha256(token);
  // Every entry is compared, match or not, so the time taken says nothing about which matched.
  const Entry* found = nullptr;
  for (const Entry& e : entries_) {
    bool same = CRYPTO_memcmp(e.digest.data(), digest.data(), digest.size()) == 0;
    found = same ? &e : found;
  }
  if (!found) return std::nullopt;
  return found->scopes;
}

// curl's global setup runs once per process. Each call of the returned function builds and frees
// its own easy handle, so calls share no client state.
KeySetFetcher curlFetcher(std::chrono::seconds timeout) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return [timeout](const std::string& url) -> Result<std::string> {
    struct Body {
      std::string text;
      bool truncated = false;
    } body;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("GET " + url + ": cannot create an HTTP client");
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Timeouts work without signals, as a multithreaded process needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may only lead to https: the key set is what decides who may drive the browser.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
          auto* b = static_cast<Body*>(user);
          // text never grows past kMaxBodyBytes, so room cannot wrap. With a limit of 100, 90
          // bytes held and 30 arriving, 10 are appended and the transfer stops.
          size_t room = kMaxBodyBytes - b->text.size();
          if (n > room) {
            // The rest is not read: the transfer stops here.
            b->text.append(data, room);
            b->truncated = true;
            return 0;
          }
          b->text.append(data, n);
          return n;
        });
    CURLcode rc = curl_easy_perform(c);
    // Returning 0 makes curl report CURLE_WRITE_ERROR. That error is accepted when the body was
    // truncated, so a body cut at the limit goes on to the status check.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.truncated)) {
      std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return fail("GET " + url + ": " + why);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Any status other than 200 fails, including 204, a redirect left unfollowed after five hops,
    // and 0 when no response arrived.
    if (status != 200) return fail("GET " + url + ": status " + std::to_string(status));
    return std::move(body.text);
  };
}

// When no fetch function or logger is supplied, the defaults are the curl fetcher and the process
// log.
JWKSValidator::JWKSValidator(Options opts) : opts_(std::move(opts)) {
  if (!opts_.fetch) opts_.fetch = curlFetcher();
  if (!opts_.logf) opts_.logf = [](std::string_view line) { logf(line); };
}

// The first attempt uses the cached key set, and a fetch failure there rejects the token and is
// logged. A refetch is tried only for a key id the cached set lacks.
std::optional<std::vector<std::string>> JWKSValidator::validate(std::string_view token) {
  auto keys = keySet(false);
  if (!keys) {
    opts_.logf("jwks: fetch: " + keys.error().message());
    return std::nullopt;
  }
  jwt::VerifyOptions vo{opts_.expectedIssuer, opts_.expectedAudience, opts_.now};
  auto claims = jwt::Verify(token, **keys, vo);
  if (claims) return std::move(claims->scopes);
  // Only a key the cached set lacks can be helped by fetching again: that is how a rotation
  // shows. A token of a known key that fails is rejected from the cache.
  if (!claims.error().is(jwt::ErrUnknownKey)) return std::nullopt;
  auto kid = jwt::PeekKeyID(token);
  // With no readable kid, or a kid the set already holds, a new fetch could not change the
  // outcome.
  if (!kid || (*keys)->HasKey(*kid)) return std::nullopt;
  auto fresh = keySet(true);
  // An empty pointer means the forced-fetch limit was reached. The same pointer means no newer set
  // appeared, for example when a concurrent fetch had just stored this one.
  if (!fresh || !*fresh || *fresh == *keys) return std::nullopt;
  claims = jwt::Verify(token, **fresh, vo);
  if (!claims) return std::nullopt;
  return std::move(claims->scopes);
}

// Checks freshness under mu_ and holds fetchMu_ around any fetch, so at most one fetch runs at a
// time and waiters reuse its result.
Result<JWKSValidator::KeySetPtr> JWKSValidator::keySet(bool force) {
  const TimePoint start = SteadyClock::now();
  auto fresh = [&] { return cached_ && fetchedAt_ && start - *fetchedAt_ < opts_.ttl; };
  {
    std::lock_guard lock(mu_);
    if (!force && fresh()) return cached_;
  }
  // Waits for the fetch in progress, if any; each fetch ends within the client's time limit.
  std::lock_guard one(fetchMu_);
  {
    std::lock_guard lock(mu_);
    // lastAttempt_ >= start means a fetch completed after this call began.
    if (lastAttempt_ >= start) {
      // A fetch finished while we waited: its outcome is as recent as ours would be.
      if (force) return cached_;
      if (lastError_) return fail(*lastError_);
      return cached_;
    }
    if (!force && fresh()) return cached_;
    if (force) {
      // The window slides: with a limit of 3, a fourth forced fetch within one minute of the first
      // gets an empty pointer. A negative limit acts as 0 and refuses every forced fetch.
      std::erase_if(forced_, [&](TimePoint t) { return start - t >= std::chrono::minutes(1); });
      if (forced_.size() >= static_cast<size_t>(std::max(opts_.maxForcedPerMinute, 0))) {
        return KeySetPtr();
      }
      forced_.push_back(start);
    }
  }
  // The fetch runs without mu_, so callers holding a fresh cache are never delayed by the network.
  return fetchAndStore();
}

Result<JWKSValidator::KeySetPtr> JWKSValidator::fetchAndStore() {
  Result<KeySetPtr> outcome = fail("no fetch");
  if (auto body = opts_.fetch(opts_.url); !body) {
    outcome = fail(body.error());
  } else if (auto parsed = jwt::KeySet::Parse(*body); !parsed) {
    outcome = fail(Error::wrap("parsing JWKS", parsed.error()));
  } else {
    outcome = std::move(*parsed);
  }
  std::lock_guard lock(mu_);
  lastAttempt_ = SteadyClock::now();
  if (outcome) {
    cached_ = *outcome;
    fetchedAt_ = lastAttempt_;
    lastError_.reset();
  } else {
    // On failure cached_ and fetchedAt_ are kept. Once the TTL has passed, every caller tries to
    // fetch again, and callers waiting on this fetch get the same error.
    lastError_ = outcome.error();
  }
  return outcome;
}

// Validators are tried in order, and the first one that accepts supplies the scopes.
// validatorFromEnv puts the static tokens before the JWKS validator.
std::optional<std::vector<std::string>> MultiValidator::validate(std::string_view token) {
  for (const auto& v : validators_) {
    if (auto scopes = v->validate(token)) return scopes;
  }
  return std::nullopt;
}

bool MultiValidator::mayBlock() const {
  return std::ranges::any_of(validators_, [](const auto& v) { return v->mayBlock(); });
}

// An empty (null) result means no authorization is configured, and configFromEnv then applies its
// loopback rule.
Result<std::shared_ptr<TokenValidator>> validatorFromEnv(const Getenv& getenv, const Logf& logf) {
  std::vector<std::shared_ptr<TokenValidator>> found;
  if (std::string tokens = getenv("YX_MCP_API_TOKENS"); !tokens.empty()) {
    found.push_back(std::make_shared<StaticTokenValidator>(parseStaticTokens(tokens)));
    logf("bearer-token authorization enabled (YX_MCP_API_TOKENS configured)");
  }
  if (std::string url = getenv("YX_MCP_JWKS_URL"); !url.empty()) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return fail("YX_MCP_JWKS_URL " + quote(url) + " is not a URL");
    bool https = parsed->scheme_id() == boost::urls::scheme::https;
    bool loopbackHTTP =
        parsed->scheme_id() == boost::urls::scheme::http && isLoopbackHost(parsed->authority());
    if (!https && !loopbackHTTP) {
      return fail("YX_MCP_JWKS_URL " + quote(url) +
                  " must be an https address (plain http only on a loopback host)");
    }
    JWKSValidator::Options opts;
    opts.url = url;
    opts.expectedIssuer = getenv("YX_MCP_OAUTH_ISSUER");
    opts.expectedAudience = getenv("YX_MCP_OAUTH_AUDIENCE");
    opts.logf = logf;
    found.push_back(std::make_shared<JWKSValidator>(std::move(opts)));
    logf("bearer-token authorization enabled (YX_MCP_JWKS_URL=" + url + ")");
  }
  if (found.empty()) return std::shared_ptr<TokenValidator>();
  if (found.size() == 1) return found.front();
  return std::shared_ptr<TokenValidator>(std::make_shared<MultiValidator>(std::move(found)));
}

bool isLoopbackAddr(std::string_view addr) {
  auto a = boost::urls::parse_authority(addr);
  return a && isLoopbackHost(*a);
}

Result<Config> configFromEnv(std::string addr, std::vector<std::string> allowedOrigins,
                             const Getenv& getenv, const Logf& logf) {
  auto validator = validatorFromEnv(getenv, logf);
  if (!validator) return fail(validator.error());
  Config c;
  c.addr = std::move(addr);
  c.allowedOrigins = std::move(allowedOrigins);
  c.authorizationServers = splitNonEmpty(getenv("YX_MCP_AUTHORIZATION_SERVERS"), ',');
  c.validator = std::move(*validator);
  // "10" is accepted, while "10x", "-1", "0" and an out-of-range value are refused.
  if (std::string raw = getenv("YX_MCP_MAX_SESSIONS"); !raw.empty()) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
    if (ec != std::errc() || end != raw.data() + raw.size() || n == 0) {
      return fail("YX_MCP_MAX_SESSIONS: " + quote(raw) + " is not a positive integer");
    }
    c.limits.maxSessions = n;
  }
  if (!c.validator && !isLoopbackAddr(c.addr)) {
    if (getenv("YX_MCP_ALLOW_UNAUTHENTICATED") != "1") {
      return fail("refusing to serve " + c.addr +
                  " without authorization: set YX_MCP_API_TOKENS or YX_MCP_JWKS_URL, or "
                  "YX_MCP_ALLOW_UNAUTHENTICATED=1 behind a proxy that authenticates");
    }
    logf("warning: serving " + c.addr +
         " without authorization (YX_MCP_ALLOW_UNAUTHENTICATED=1): whoever reaches it drives "
         "the browser");
  }
  return c;
}

}  // namespace yx::http
