// The streamable HTTP transport: MCP over POST /mcp (one JSON-RPC message per request body, one
// JSON reply per response), MCP session ids, origin checks, and bearer-token authorization with
// per-tool scopes (static tokens, or ES256 JWTs checked against a key set fetched over HTTPS).
// Beside it, the probes of supervisors and balancers: /healthz (is the browser alive) and /readyz
// (may this replica take a new session), which answer without origin, token or session checks
// and tell nothing about sessions, tokens or pages.
//
// THREAD-SAFETY: a Server runs Asio on a few I/O threads of its own; work that may block (a tool
// call, a key-set fetch) runs on a bounded set of worker threads that the Server owns and joins.
// Validators are safe for concurrent use; the static table is read-only after construction and
// the key-set validator guards its cache with its own lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "rpc/rpc.h"

namespace yx::jwt {
class KeySet;
}

namespace yx::http {

inline constexpr std::string_view kMetadataPath = "/.well-known/oauth-protected-resource";
inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kReadyPath = "/readyz";
inline constexpr size_t kMaxBodyBytes = 1048576;

using Getenv = std::function<std::string(const char* name)>;
using Logf = std::function<void(std::string_view line)>;

// Answers whether a bearer token is valid, and with which scopes.
class TokenValidator {
 public:
  virtual ~TokenValidator() = default;
  // The token's scopes when it is accepted; nothing when it is rejected.
  virtual std::optional<std::vector<std::string>> validate(std::string_view token) = 0;
  // Whether validate may wait on the network; such validations never run on an I/O thread.
  virtual bool mayBlock() const = 0;
};

using TokenTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// "tok:scope,scope;tok2:scope" → the table. Entries without ":" or with an empty token are
// skipped; a later entry for a token replaces an earlier one.
TokenTable parseStaticTokens(std::string_view raw);

// Accepts the tokens of a table. Only SHA-256 digests of the tokens are kept, and every lookup
// compares the presented token's digest with every entry in constant time, so neither the time
// taken nor a memory dump tells a token.
class StaticTokenValidator : public TokenValidator {
 public:
  explicit StaticTokenValidator(const TokenTable& table);
  std::optional<std::vector<std::string>> validate(std::string_view token) override;
  bool mayBlock() const override { return false; }

 private:
  struct Entry {
    std::array<unsigned char, 32> digest;
    std::vector<std::string> scopes;
  };
  std::vector<Entry> entries_;
};

// Fetches the key-set document at a URL. The production fetcher is libcurl with certificate
// verification and a 10 s limit; its errors read "GET %s: ..." and "reading JWKS body: ...".
using KeySetFetcher = std::function<Result<std::string>(const std::string& url)>;
KeySetFetcher curlFetcher(std::chrono::seconds timeout = std::chrono::seconds(10));

// Accepts ES256 JWTs signed by a key of the key set at `url`.
//
// The set is cached for ttl. A token whose key id is not in the cached set forces a re-fetch (that
// is how a key rotation shows), at most maxForcedPerMinute times a minute; a token of a known key
// that fails verification is rejected from the cache. One fetch runs at a time; validations that
// find the cache fresh never wait for it.
//
// THREAD-SAFETY: mu_ guards the cache and the record of forced fetches and is never held across a
// fetch; fetchMu_ lets one fetch run at a time and is held only while fetching.
class JWKSValidator : public TokenValidator {
 public:
  struct Options {
    std::string url;
    std::string expectedIssuer;    // empty: not checked
    std::string expectedAudience;  // empty: not checked
    std::chrono::seconds ttl{600};
    int maxForcedPerMinute = 10;
    KeySetFetcher fetch;                                         // empty: curlFetcher()
    std::function<std::chrono::system_clock::time_point()> now;  // empty: the wall clock
    Logf logf;                                                   // empty: the diagnostic log
  };
  explicit JWKSValidator(Options opts);
  std::optional<std::vector<std::string>> validate(std::string_view token) override;
  bool mayBlock() const override { return true; }

 private:
  using KeySetPtr = std::shared_ptr<const jwt::KeySet>;
  // The cached set while it is fresh (unless forced), or the outcome of a fetch that finished
  // while this call waited for its turn, or a fetch of its own. A forced fetch over its budget
  // gives nothing (and no error).
  Result<KeySetPtr> keySet(bool force);
  Result<KeySetPtr> fetchAndStore();

  Options opts_;
  std::mutex fetchMu_;  // held across one fetch; guards nothing else
  std::mutex mu_;       // guards cached_, fetchedAt_, lastAttempt_, lastError_, forced_
  KeySetPtr cached_;
  std::optional<TimePoint> fetchedAt_;
  TimePoint lastAttempt_{};  // when the last fetch ended, whatever its outcome
  std::optional<Error> lastError_;
  std::vector<TimePoint> forced_;  // times of the forced fetches of the last minute
};

// Accepts with the scopes of the first validator that accepts.
class MultiValidator : public TokenValidator {
 public:
  explicit MultiValidator(std::vector<std::shared_ptr<TokenValidator>> validators)
      : validators_(std::move(validators)) {}
  std::optional<std::vector<std::string>> validate(std::string_view token) override;
  bool mayBlock() const override;

 private:
  std::vector<std::shared_ptr<TokenValidator>> validators_;
};

// The validator the environment asks for (YX_MCP_API_TOKENS, YX_MCP_JWKS_URL with
// YX_MCP_OAUTH_ISSUER and YX_MCP_OAUTH_AUDIENCE), or nothing. A key-set address that is not https
// (except on a loopback host) is an error.
Result<std::shared_ptr<TokenValidator>> validatorFromEnv(const Getenv& getenv, const Logf& logf);

// Limits of the transport. The defaults are the program's; tests make them small.
struct Limits {
  Duration headerTimeout = std::chrono::seconds(10);    // reading one request's header
  Duration idleTimeout = std::chrono::seconds(120);     // between requests on a connection
  Duration bodyTimeout = std::chrono::seconds(60);      // reading one request's body
  Duration writeTimeout = std::chrono::seconds(60);     // writing one response
  Duration requestTimeout = std::chrono::seconds(190);  // waiting for a dispatched reply
  size_t maxConnections = 512;
  size_t maxInFlight = 512;  // requests handled on worker threads at once
  size_t maxSessions = 10000;
  size_t headerLimit = 64 * 1024;
  int ioThreads = 2;
};

// What the probes on /healthz and /readyz ask of the program. Both are called on an I/O thread
// for every probe and must answer at once, without waiting on anything.
struct Health {
  // Whether the browser process and its DevTools connection live; empty: they do.
  std::function<bool()> browserAlive;
  // Whether another browser session could be opened now (the pool is open and below its limit);
  // empty: it could.
  std::function<bool()> canOpenSession;
};

struct Config {
  std::string addr;                               // host:port; port 0 picks a free one
  std::vector<std::string> allowedOrigins;        // exact "Origin" values
  std::vector<std::string> authorizationServers;  // for the metadata document
  std::shared_ptr<TokenValidator> validator;      // none: no token is required
  Limits limits;
  Health health;
};

// The configuration from the environment (the rest of the YX_MCP_* variables). Serving a
// non-loopback address without a validator is refused unless YX_MCP_ALLOW_UNAUTHENTICATED=1,
// which is logged as a warning. YX_MCP_MAX_SESSIONS, a positive integer, replaces the bound on
// MCP sessions.
Result<Config> configFromEnv(std::string addr, std::vector<std::string> allowedOrigins,
                             const Getenv& getenv, const Logf& logf);

// Whether addr (host:port) names a loopback host: 127.0.0.0/8, ::1 or "localhost".
bool isLoopbackAddr(std::string_view addr);

// The HTTP server. listen() binds; serve() runs until the listener fails or stop() is called.
class Server {
 public:
  Server(rpc::Dispatcher& dispatcher, Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Status listen();
  uint16_t port() const;
  // Serves on the calling thread and the I/O threads; returns the listener's error, or nothing
  // after stop(). Every thread it started has been joined when it returns.
  Status serve();
  // Ends serve(): closes the listener and every connection. Callable from any thread.
  void stop();

  struct Impl;  // the transport's own state (server.cpp)

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the server, logs "streamable HTTP transport listening on %s/mcp" and serves until the
// listener fails; its error is returned.
Status runHTTP(rpc::Dispatcher& dispatcher, Config config);

}  // namespace yx::http
