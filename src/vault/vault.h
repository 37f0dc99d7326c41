// The credential vault: named credentials that the server types into login forms itself, so that
// the agent only ever handles their names.
//
// The operator's credentials file (a JSON object, name -> {"username", "password", "totp_secret",
// "origins"}) is loaded once at start. Login checks the page's origin against the credential's
// allowed origins, fills the user name, password and one-time code through CDP and remembers every
// value it typed per CDP session ("armed"), so that the tool layer can scrub those values from
// anything that leaves the server (Redact), refuse tools whose output cannot be scrubbed (Armed),
// and a recording can be checked for them (Canaries). One-time codes stop being armed 90 s after
// they were typed; user names and passwords stay armed until Disarm.
//
// No error text and nothing the vault logs ever contains a credential value.
//
// Threads: Login runs on a tool-call thread (the tool layer never runs two logins of one session
// at once); Armed, Redact, Canaries and Names run on any tool-call thread, and Redact also on the
// CDP client's event-dispatching thread for every recorded event, so it never waits for the
// browser.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace yx::vault {

// The one thing the vault needs of the browser connection: send a CDP command on a session and
// wait for its reply. `result`, when not null, receives the raw JSON text of the command's result.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual yx::Status Call(const yx::Context& ctx, std::string_view method, const yx::Json& params,
                          std::string_view sessionID, std::string* result) = 0;
};

extern const yx::Error ErrUnknownSecret;  // "vault: unknown secret"
extern const yx::Error ErrOriginDenied;   // "vault: origin not allowed for this secret"

// What an armed value is replaced with by Redact.
inline constexpr std::string_view kRedacted = "\u00abredacted\u00bb";
// How long a typed one-time code stays armed.
inline constexpr std::chrono::seconds kCodeLifetime{90};
// The audit list keeps the most recent attempts only; older ones are dropped. Nothing in the
// server reads the list, it is there for debugging a running process, and an agent looping over
// yx_login must not grow the server's memory without end.
inline constexpr size_t kMaxAuditEntries = 1000;
// Largest credentials file LoadFile reads.
inline constexpr size_t kMaxFileSize = 16 << 20;

// One named credential as the operator wrote it. Empty members are not filled in; a credential
// without origins can never be used.
struct Credential {
  std::string username;
  std::string password;
  std::string totpSecret;  // base32 secret of a time-based one-time password (RFC 6238)
  // Exact page origins: scheme "://" host, and ":port" only when it is not the scheme's default.
  std::vector<std::string> origins;
};

// The outcome of a successful login.
struct Result {
  std::string origin;
  bool allowed = false;
  std::vector<std::string> injected;  // "username", "password", "totp", in the order filled
};

// One login attempt that got as far as reading the page origin.
struct AuditEntry {
  std::string name;
  std::string origin;
  bool allowed = false;
  std::vector<std::string> injected;
  std::chrono::system_clock::time_point ts;

  // {"name","origin","allowed","injected","ts"} in that order; "injected" is null when empty,
  // "ts" RFC 3339 with fractional seconds.
  std::string toJSON() const;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The credential store. Always present in the server, empty when no credentials file is set.
//
// Every value typed into a page is armed in each spelling it can take in what the server returns
// or records (as typed, JSON-escaped as the server and as the browser write it, percent-encoded,
// quoted, base64 inside request bodies), each spelling once per session; a spelling armed again
// keeps the later expiry. Expired spellings are dropped as soon as an operation on the session
// sees them, so a session's armed set holds at most what is live plus what expired since the
// session was last looked at.
//
// THREAD-SAFETY: mu_ (a reader/writer lock) guards secrets_, armed_ and audit_. Lookups, Armed,
// Redact, Canaries, Names and Audit take the read side; Register, arming, Disarm, audit appends
// and dropping expired spellings the write side. Each session's armed set (with the matcher that
// Redact runs) is immutable once published: a change builds a new one under the write lock and
// replaces the pointer, so Redact only copies the pointer under the read lock and scans the text
// without any lock; a concurrent arm is seen by the next call. No CDP call is made while mu_ is
// held. The clock is called without the lock and must be thread-safe.
class Store {
 public:
  explicit Store(Clock now);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adds or replaces a credential; the store keeps its own copy.
  void Register(std::string name, const Credential& c);
  // The credential names, sorted.
  std::vector<std::string> Names() const;

  // Logs in to the page of CDP session `sess` with the named credential. Errors:
  // ErrUnknownSecret, "vault: reading origin: ...", ErrOriginDenied. Fields that are not found
  // are not an error: they are missing from Result::injected.
  yx::Result<Result> Login(const yx::Context& ctx, Caller& caller, std::string_view sess,
                           std::string_view name);

  // Whether a live value is armed for the session.
  bool Armed(std::string_view sess) const;
  // Forgets everything armed for the session.
  void Disarm(std::string_view sess);
  // `text` with every occurrence of each live armed value of the session, in any of its armed
  // spellings, replaced by kRedacted; occurrences that overlap become one placeholder.
  std::string Redact(std::string_view sess, std::string_view text) const;
  // Copies of the live armed values of the session in every armed spelling, in arming order.
  std::vector<std::string> Canaries(std::string_view sess) const;
  // How many spellings the store holds for the session, expired ones not yet dropped included.
  size_t HeldSpellings(std::string_view sess) const;

  // The most recent login attempts (at most kMaxAuditEntries), oldest first.
  std::vector<AuditEntry> Audit() const;

 private:
  struct secret {
    std::string username;
    std::string password;
    std::string totpSecret;
    std::vector<std::string> origins;
  };
  struct armedValue {
    std::string val;
    std::optional<std::chrono::system_clock::time_point> expires;  // none: never expires
  };
  struct ArmedSet;

  // The session's armed set with every spelling live at `now`, null when nothing is; drops
  // expired spellings from the store on the way.
  std::shared_ptr<const ArmedSet> liveSet(std::string_view sess,
                                          std::chrono::system_clock::time_point now) const;
  bool fillFirst(const yx::Context& ctx, Caller& caller, std::string_view sess,
                 std::string_view origin, const std::vector<std::string_view>& selectors,
                 const std::string& value,
                 std::optional<std::chrono::system_clock::time_point> expires);
  void arm(std::string_view sess, const std::string& value,
           std::optional<std::chrono::system_clock::time_point> expires);
  void record(std::string name, std::string origin, bool allowed,
              std::vector<std::string> injected);

  mutable std::shared_mutex mu_;
  std::map<std::string, secret, std::less<>> secrets_;
  // Readers replace a set whose spellings expired, hence mutable.
  mutable std::map<std::string, std::shared_ptr<const ArmedSet>, std::less<>> armed_;
  std::deque<AuditEntry> audit_;
  Clock now_;
};

// An empty store; its clock is the wall clock unless another is given.
std::unique_ptr<Store> NewStore(Clock now = {});

// Reads a credentials file. A read failure is the operating system's error ("open PATH: ...");
// a file that is not a JSON object of credentials gives "vault: parsing PATH: ...". The text
// "null" gives an empty store.
yx::Result<std::unique_ptr<Store>> LoadFile(const std::string& path, Clock now = {});

// The six-digit RFC 6238 code (HMAC-SHA-1, 30 s steps from the Unix epoch) of a base32 secret at
// time t (whole seconds, so that any time a code can be asked for is representable). White space,
// "-" and "=" in the secret are ignored and lower case is accepted. Error: "vault: bad TOTP
// secret: ..." (naming a position, never the secret).
yx::Result<std::string> TOTP(std::string_view base32Secret, std::chrono::sys_seconds t);

}  // namespace yx::vault
