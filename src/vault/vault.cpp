/*
 * Keeps named login credentials, types them into a browser page over the DevTools protocol, and
 * scrubs the typed values from later text. Login copies a credential under the shared lock, reads
 * the page's origin, checks it against the credential's list and fills each field through
 * fillFirst, which arms the value's spellings for the session before typing it. Each session's
 * spellings sit in an immutable ArmedSet behind a shared pointer that arm and liveSet replace
 * under the exclusive lock while Redact and Canaries use the current one. mu_ also guards the
 * credentials and the bounded audit log.
 */
#include "vault/vault.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "cdp/cdp.h"
#include "core/format.h"
#include "core/sys.h"
#include "vault/redact.h"

namespace yx::vault {

const Error ErrUnknownSecret("vault: unknown secret");
const Error ErrOriginDenied("vault: origin not allowed for this secret");

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// fillFirst stops at the first selector that focuses and takes the text, so the catch-all text
// input is tried last.
const std::vector<std::string_view> kUserSelectors = {
    "input[type=\"email\"]",    "input[autocomplete=\"username\"]",
    "input[name=\"username\"]", "input[name=\"email\"]",
    "input[name=\"user\"]",     "input[id=\"username\"]",
    "input[id=\"email\"]",      "input[type=\"text\"]",
};
const std::vector<std::string_view> kPasswordSelectors = {"input[type=\"password\"]"};
const std::vector<std::string_view> kCodeSelectors = {
    "input[autocomplete=\"one-time-code\"]",
    "input[name=\"otp\"]",
    "input[name=\"code\"]",
    "input[name=\"totp\"]",
    "input[id=\"otp\"]",
    "input[id=\"code\"]",
};

// A value with no expiry stays live; one expiring exactly at now is already dead.
bool live(const std::optional<TimePoint>& expires, TimePoint now) {
  return !expires || *expires > now;
}

// "Runtime.evaluate" of expr on sess; the value (nothing when the result has none), or why there
// is none.
yx::Result<std::optional<Json>> evalValue(const yx::Context& ctx, Caller& caller,
                                          std::string_view sess, const std::string& expr) {
  // awaitPromise lets expressions return promises; returnByValue asks for the value rather than an
  // object handle.
  yx::Json params = {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}};
  std::string reply;
  if (auto st = caller.Call(ctx, "Runtime.evaluate", params, sess, &reply); !st) {
    return fail(st.error());
  }
  auto res = cdp::decodeResult("Runtime.evaluate", reply);
  if (!res) return fail(res.error());
  // A non-object reply, a missing result or a result without a value member all mean no value; a
  // thrown exception becomes an error carrying only its text.
  if (!res->is_object()) return std::nullopt;
  if (auto d = res->find("exceptionDetails"); d != res->end() && !d->is_null()) {
    auto text = d->is_object() ? d->find("text") : d->end();
    return fail("vault: evaluate: " +
                (text != d->end() && text->is_string() ? text->get<std::string>() : ""));
  }
  auto r = res->find("result");
  if (r == res->end() || !r->is_object()) return std::nullopt;
  auto v = r->find("value");
  if (v == r->end()) return std::nullopt;
  return std::move(*v);
}

// Why a value is not of the wanted type, naming the type only: the value may be page text.
Error decodeError(const std::optional<Json>& v, std::string_view want) {
  if (!v) return Error("unexpected end of JSON input");
  return Error("cannot decode JSON " + std::string(v->type_name()) + " as " + std::string(want));
}

yx::Result<std::string> evalString(const yx::Context& ctx, Caller& caller, std::string_view sess,
                                   const std::string& expr) {
  auto v = evalValue(ctx, caller, sess, expr);
  if (!v) return fail(v.error());
  if (*v && (*v)->is_string()) return (*v)->get<std::string>();
  return fail(Error::wrap("vault: decode string evaluation", decodeError(*v, "string")));
}

yx::Result<bool> evalBool(const yx::Context& ctx, Caller& caller, std::string_view sess,
                          const std::string& expr) {
  auto v = evalValue(ctx, caller, sess, expr);
  if (!v) return fail(v.error());
  if (*v && (*v)->is_boolean()) return (*v)->get<bool>();
  return fail(Error::wrap("vault: decode boolean evaluation", decodeError(*v, "boolean")));
}

std::string osError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + errnoText(err);
}

// The whole file, at most kMaxFileSize bytes.
yx::Result<std::string> readFile(const std::string& path) {
  // Retries reads interrupted by a signal, closes the descriptor on every return, and stops before
  // a chunk would pass kMaxFileSize, so data never exceeds it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxFileSize) {
      ::close(fd);
      return fail("read " + path + ": file is larger than " + std::to_string(kMaxFileSize) +
                  " bytes");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The JSON parser's message names the text it last read; in a credentials file that may be part
// of a password, so everything from that clause on is dropped. What comes before it is the
// position and the parser's fixed description of the fault.
Error withoutInput(const Error& parseError) {
  std::string msg = parseError.message();
  if (auto cut = msg.find("; last read: "); cut != std::string::npos) msg.erase(cut);
  return Error(std::move(msg));
}

yx::Result<std::string> memberString(const Json& obj, std::string_view credName, const char* key) {
  auto it = obj.find(key);
  // A missing or null member reads as an empty string, the same as leaving the field out.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return fail("credential " + quote(credName) + ": \"" + key + "\" must be a string, not " +
                it->type_name());
  }
  return it->get<std::string>();
}

yx::Result<Credential> decodeCredential(std::string_view name, const Json& v) {
  Credential c;
  // A null credential has every field empty and no origins, so Login refuses it on every page.
  if (v.is_null()) return c;
  if (!v.is_object()) {
    return fail("credential " + quote(name) + ": must be an object, not " +
                std::string(v.type_name()));
  }
  std::string* fields[] = {&c.username, &c.password, &c.totpSecret};
  const char* keys[] = {"username", "password", "totp_secret"};
  for (size_t i = 0; i < 3; ++i) {
    auto s = memberString(v, name, keys[i]);
    if (!s) return fail(s.error());
    *fields[i] = std::move(*s);
  }
  if (auto it = v.find("origins"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) {
      return fail("credential " + quote(name) + ": \"origins\" must be a list, not " +
                  std::string(it->type_name()));
    }
    for (const Json& o : *it) {
      // A null entry becomes an empty origin string; any other non-string fails the whole file.
      if (o.is_null()) {
        c.origins.emplace_back();
      } else if (o.is_string()) {
        c.origins.push_back(o.get<std::string>());
      } else {
        return fail("credential " + quote(name) + ": \"origins\" must hold strings, not " +
                    std::string(o.type_name()));
      }
    }
  }
  return c;
}

}  // namespace

std::string AuditEntry::toJSON() const {
  ObjectWriter w;
  w.str("name", name).str("origin", origin).boolean("allowed", allowed);
  // No injected fields are written as null, not an empty list.
  if (injected.empty()) {
    w.raw("injected", "null");
  } else {
    w.json("injected", Json(injected));
  }
  w.str("ts", formatRFC3339Nano(ts, false));
  return std::move(w).finish();
}

Store::Store(Clock now) : now_(std::move(now)) {
  // An empty Clock falls back to the system clock, so now_ is called unchecked everywhere.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::unique_ptr<Store> NewStore(Clock now) { return std::make_unique<Store>(std::move(now)); }

yx::Result<std::unique_ptr<Store>> LoadFile(const std::string& path, Clock now) {
  auto data = readFile(path);
  if (!data) return fail(data.error());
  auto parsing = [&](const Error& cause) {
    return fail(Error("vault: parsing " + path + ": " + cause.message(), cause));
  };
  auto doc = parseJSON(*data);
  // The parse error passes through withoutInput before the path is added, so no file content
  // reaches the message.
  if (!doc) return parsing(withoutInput(doc.error()));
  auto store = NewStore(std::move(now));
  if (doc->is_null()) return store;
  if (!doc->is_object()) {
    return parsing(
        Error("expected an object of credentials, not " + std::string(doc->type_name())));
  }
  for (const auto& [name, value] : doc->items()) {
    auto c = decodeCredential(name, value);
    if (!c) return parsing(c.error());
    store->Register(name, *c);
  }
  return store;
}

void Store::Register(std::string name, const Credential& c) {
  // The copy is built before locking; insert_or_assign replaces a credential already held under
  // that name.
  secret s{c.username, c.password, c.totpSecret, c.origins};
  std::unique_lock lock(mu_);
  secrets_.insert_or_assign(std::move(name), std::move(s));
}

std::vector<std::string> Store::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(secrets_.size());
  for (const auto& [name, s] : secrets_) names.push_back(name);
  return names;
}

yx::Result<Result> Store::Login(const yx::Context& ctx, Caller& caller, std::string_view sess,
                                std::string_view name) {
  // Copied out under the shared lock so no lock is held across the browser round trips below.
  secret s;
  {
    std::shared_lock lock(mu_);
    auto it = secrets_.find(name);
    if (it == secrets_.end()) return fail(ErrUnknownSecret);
    s = it->second;
  }

  auto origin = evalString(ctx, caller, sess, "location.origin");
  if (!origin) return fail(Error::wrap("vault: reading origin", origin.error()));
  // Origins must equal location.origin as whole strings; a denial is still recorded, with no
  // fields.
  if (std::find(s.origins.begin(), s.origins.end(), *origin) == s.origins.end()) {
    record(std::string(name), *origin, false, {});
    return fail(ErrOriginDenied);
  }

  std::vector<std::string> injected;
  // Each field is filled at most once; a field not found is not an error and is only left out of
  // injected.
  if (!s.username.empty() &&
      fillFirst(ctx, caller, sess, *origin, kUserSelectors, s.username, std::nullopt)) {
    injected.emplace_back("username");
  }
  if (!s.password.empty() &&
      fillFirst(ctx, caller, sess, *origin, kPasswordSelectors, s.password, std::nullopt)) {
    injected.emplace_back("password");
  }
  if (!s.totpSecret.empty()) {
    // A secret that does not decode only means that no code is typed.
    if (auto code = TOTP(s.totpSecret, std::chrono::floor<std::chrono::seconds>(now_())); code) {
      if (fillFirst(ctx, caller, sess, *origin, kCodeSelectors, *code, now_() + kCodeLifetime)) {
        injected.emplace_back("totp");
      }
    }
  }
  record(std::string(name), *origin, true, injected);
  return Result{std::move(*origin), true, std::move(injected)};
}

bool Store::fillFirst(const yx::Context& ctx, Caller& caller, std::string_view sess,
                      std::string_view origin, const std::vector<std::string_view>& selectors,
                      const std::string& value, std::optional<TimePoint> expires) {
  // The origin was checked by an earlier evaluation; the page may have navigated since, so each
  // field is focused only while the page is still on that origin.
  const std::string guard = "if(location.origin!==" + quoteJSON(origin) + ")return false;";
  bool armed = false;
  for (std::string_view selector : selectors) {
    // Returns true only when the element exists and became the active element; its value is
    // cleared first so the inserted text replaces it.
    std::string script = "(()=>{" + guard + "const el=document.querySelector(" +
                         quoteJSON(selector) +
                         ");if(!el)return false;el.focus();el.value='';"
                         "return document.activeElement===el;})()";
    auto focused = evalBool(ctx, caller, sess, script);
    // An evaluation error counts like a missing field: the next selector is tried.
    if (!focused || !*focused) continue;
    // Armed before it is sent: the page may echo it (into a dialog, an event) before the command
    // returns, and a command that fails, times out or is canceled may still have been carried
    // out by the browser.
    if (!armed) {
      arm(sess, value, expires);
      armed = true;
    }
    // A failed insert falls through to the next selector, with the value already armed.
    if (caller.Call(ctx, "Input.insertText", Json{{"text", value}}, sess, nullptr).has_value()) {
      return true;
    }
  }
  return false;
}

// One session's armed spellings and the matcher over them. Never changed once published.
struct Store::ArmedSet {
  std::vector<armedValue> values;  // arming order, each spelling once
  // Stays TimePoint::max() when no value expires, so liveSet never rebuilds such a set.
  TimePoint firstExpiry = TimePoint::max();
  detail::Matcher matcher;

  explicit ArmedSet(std::vector<armedValue> v) : values(std::move(v)) {
    std::vector<std::string> patterns;
    patterns.reserve(values.size());
    for (const armedValue& a : values) {
      if (a.expires) firstExpiry = std::min(firstExpiry, *a.expires);
      patterns.push_back(a.val);
    }
    matcher = detail::Matcher(std::move(patterns));
  }

  std::vector<armedValue> liveAt(TimePoint now) const {
    std::vector<armedValue> out;
    out.reserve(values.size());
    for (const armedValue& v : values) {
      if (live(v.expires, now)) out.push_back(v);
    }
    return out;
  }
};

void Store::arm(std::string_view sess, const std::string& value, std::optional<TimePoint> expires) {
  if (value.empty()) return;
  // Spellings are computed before the lock, since spellingsOf builds and deduplicates hundreds of
  // candidates.
  std::vector<std::string> spellings = detail::spellingsOf(value);
  TimePoint now = now_();
  std::unique_lock lock(mu_);
  auto it = armed_.find(sess);
  std::vector<armedValue> values;
  // Starting from the live values drops whatever has already expired.
  if (it != armed_.end()) values = it->second->liveAt(now);
  for (std::string& s : spellings) {
    auto same =
        std::find_if(values.begin(), values.end(), [&](const armedValue& v) { return v.val == s; });
    if (same == values.end()) {
      values.push_back({std::move(s), expires});
    } else if (same->expires && (!expires || *expires > *same->expires)) {
      same->expires = expires;
    }
  }
  // The pointer is replaced, never the set changed, so a Redact still holding the old set finishes
  // with it intact.
  auto next = std::make_shared<const ArmedSet>(std::move(values));
  if (it != armed_.end()) {
    it->second = std::move(next);
  } else {
    armed_.emplace(std::string(sess), std::move(next));
  }
}

std::shared_ptr<const Store::ArmedSet> Store::liveSet(std::string_view sess, TimePoint now) const {
  {
    std::shared_lock lock(mu_);
    auto it = armed_.find(sess);
    if (it == armed_.end()) return nullptr;
    // Fast path: nothing has expired, so the current set is returned as is.
    if (it->second->firstExpiry > now) return it->second;
  }
  // Something expired: publish the set without it, so that it leaves memory and no scan has to
  // step over it.
  std::unique_lock lock(mu_);
  auto it = armed_.find(sess);
  if (it == armed_.end()) return nullptr;
  // Another thread may have pruned or re-armed between the two locks, hence the second lookup.
  if (it->second->firstExpiry > now) return it->second;  // replaced meanwhile
  auto values = it->second->liveAt(now);
  // When every value has expired the entry goes, so Armed then reports false.
  if (values.empty()) {
    armed_.erase(it);
    return nullptr;
  }
  it->second = std::make_shared<const ArmedSet>(std::move(values));
  return it->second;
}

bool Store::Armed(std::string_view sess) const { return liveSet(sess, now_()) != nullptr; }

void Store::Disarm(std::string_view sess) {
  std::unique_lock lock(mu_);
  // Drops values without expiry too; readers already holding the set keep their pointer.
  if (auto it = armed_.find(sess); it != armed_.end()) armed_.erase(it);
}

std::string Store::Redact(std::string_view sess, std::string_view text) const {
  auto set = liveSet(sess, now_());
  // A session never armed, or whose values all expired, gets the text back unchanged.
  if (!set) return std::string(text);
  return set->matcher.replace(text, kRedacted);
}

std::vector<std::string> Store::Canaries(std::string_view sess) const {
  std::vector<std::string> out;
  auto set = liveSet(sess, now_());
  if (!set) return out;
  out.reserve(set->values.size());
  for (const armedValue& v : set->values) out.push_back(v.val);
  return out;
}

size_t Store::HeldSpellings(std::string_view sess) const {
  // Counts without pruning, so expired spellings are included until the next liveSet or arm
  // rebuilds the set.
  std::shared_lock lock(mu_);
  auto it = armed_.find(sess);
  return it == armed_.end() ? 0 : it->second->values.size();
}

void Store::record(std::string name, std::string origin, bool allowed,
                   std::vector<std::string> injected) {
  // The timestamp is taken before locking; past kMaxAuditEntries the oldest entries are dropped
  // first.
  AuditEntry e{std::move(name), std::move(origin), allowed, std::move(injected), now_()};
  std::unique_lock lock(mu_);
  audit_.push_back(std::move(e));
  while (audit_.size() > kMaxAuditEntries) audit_.pop_front();
}

std::vector<AuditEntry> Store::Audit() const {
  std::shared_lock lock(mu_);
  // A copy, oldest first, readable without the lock.
  return {audit_.begin(), audit_.end()};
}

}  // namespace yx::vault
