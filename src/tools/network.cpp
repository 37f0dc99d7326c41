// Network tracking and request interception: one record per request of a session's first page,
// the tools that wait for a response and read its body, and interception that fails or continues
// (with rewritten headers) every paused request on one of the session's short-lived threads.
#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/encoding.h"
#include "core/format.h"
#include "core/log.h"
#include "tools/tools.h"

namespace yx::tools {

namespace {

using namespace std::chrono_literals;

// Used by yx_wait_for_response whenever the caller's timeout_ms is zero or negative.
constexpr Duration kDefaultResponseTimeout = 15s;
// Pause between scans of the request log while yx_wait_for_response waits. The lock is not held
// during this pause, so events can still be recorded.
constexpr Duration kPollInterval = 50ms;

// Each command that answers a paused request.
constexpr Duration kFetchAnswerTimeout = 10s;
// 32 MiB. It bounds the decoded body, which is checked before base64 encoding makes it about a
// third larger.
constexpr size_t kMaxBinaryToolOutput = 33554432;

// A caller's timeout in milliseconds, bounded so that no wait outgrows the clock's range (the call
// itself ends long before).
Duration timeoutOf(int64_t ms) {
  // Caps the wait at one day (86400000 ms); for example, 10^12 ms becomes one day. Callers pass
  // only positive values here.
  return std::chrono::milliseconds(std::min<int64_t>(ms, 86400000));
}

// The cast to unsigned char is needed because std::tolower on a negative char is undefined.
char lowerASCII(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

bool equalFold(std::string_view a, std::string_view b) {
  // Comparing sizes first lets std::equal walk the range of a against b without running past the
  // end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

// The pointer refers into obj and stays valid only while obj is alive and unchanged. It is null
// when the key is absent or holds a non-string.
const std::string* stringMember(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A member that must be text when present: absent or null reads as empty, anything else as
// undecodable.
bool textMember(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    out.clear();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// RFC 9110 token characters.
bool tokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validHeaderName(std::string_view name) {
  // An empty name is rejected, as is any byte outside the ASCII letters, digits and listed
  // punctuation.
  return !name.empty() && std::all_of(name.begin(), name.end(), tokenChar);
}

void removeHeaderCaseInsensitive(Json& headers, std::string_view name) {
  // Erases every key that matches the name ignoring case, so both "Accept" and "accept" go. erase
  // returns the next position, so the loop does not skip keys.
  for (auto it = headers.begin(); it != headers.end();) {
    if (equalFold(it.key(), name)) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
}

// The JSON reply of yx_wait_for_response. The headers were already redacted when the record was
// updated.
Json recordDocument(const NetworkRequestRecord& r) {
  return Json{{"error_text", r.errorText},    {"failed", r.failed},
              {"headers", r.responseHeaders}, {"method", r.method},
              {"request_id", r.requestID},    {"status", r.status},
              {"status_text", r.statusText},  {"url", r.url}};
}

}  // namespace

// --- Records -------------------------------------------------------------------------------------

Json redactResponseHeaders(const Json& headers) {
  // Null, non-object or empty input is returned unchanged. responseReceived then turns a null
  // result into an empty object.
  if (!headers.is_object() || headers.empty()) return headers;
  Json out = headers;
  for (auto it = out.begin(); it != out.end(); ++it) {
    // The key is kept and only its value is replaced, so the reply still shows that the header was
    // present.
    for (std::string_view sensitive :
         {"set-cookie", "authorization", "cookie", "proxy-authorization"}) {
      if (equalFold(it.key(), sensitive)) {
        *it = "[redacted]";
        break;
      }
    }
  }
  return out;
}

namespace {

// What a record holds of the page's texts, in bytes.
size_t recordBytes(const NetworkRequestRecord& r) {
  // Header values that are not strings count by the length of their JSON dump. Every change to a
  // record subtracts this size before the edit and adds it after, which keeps bytes_ equal to the
  // sum over order_.
  size_t n = r.requestID.size() + r.url.size() + r.method.size() + r.statusText.size() +
             r.errorText.size();
  if (r.responseHeaders.is_object()) {
    for (const auto& [name, value] : r.responseHeaders.items()) {
      n += name.size() + (value.is_string() ? value.get_ref<const std::string&>().size()
                                            : value.dump().size());
    }
  }
  return n;
}

}  // namespace

void RequestLog::trim() {
  // Evicts from the oldest end. The count limit always holds, but the byte limit stops at one
  // record, so the newest record survives even if it alone exceeds byteLimit_. For example, with
  // limit_ 2 and three records, only the first is removed.
  while (order_.size() > limit_ || (bytes_ > byteLimit_ && order_.size() > 1)) {
    bytes_ -= recordBytes(order_.front());
    byID_.erase(order_.front().requestID);
    order_.pop_front();
  }
}

void RequestLog::apply(std::string_view method, const Json& params) {
  if (!params.is_object()) return;
  std::string id;
  // An absent, null or empty requestId drops the event, and so does a non-text one.
  if (!textMember(params, "requestId", id) || id.empty()) return;

  if (method == "Network.requestWillBeSent") {
    NetworkRequestRecord r;
    r.requestID = id;
    // A missing or null request gives a record with empty url and method. A non-object request, or
    // non-text url or method, drops the event without recording anything.
    if (auto req = params.find("request"); req != params.end() && !req->is_null()) {
      if (!req->is_object() || !textMember(*req, "url", r.url) ||
          !textMember(*req, "method", r.method)) {
        return;
      }
    }
    // A repeated requestWillBeSent for the same id replaces the earlier record and moves it to the
    // newest end. Its bytes are removed first so the total stays exact.
    if (auto old = byID_.find(id); old != byID_.end()) {
      bytes_ -= recordBytes(*old->second);
      order_.erase(old->second);
      byID_.erase(old);
    }
    bytes_ += recordBytes(r);
    order_.push_back(std::move(r));
    // byID_ holds each record's position in order_. The replacement above and trim erase both
    // together.
    byID_[id] = std::prev(order_.end());
    trim();
    return;
  }

  auto it = byID_.find(id);
  if (method == "Network.responseReceived") {
    // Every field of the response is validated before the record is looked up, so a malformed
    // event leaves the log untouched.
    static const Json kNoResponse = Json::object();
    auto found = params.find("response");
    const Json* res = found == params.end() || found->is_null() ? &kNoResponse : &*found;
    if (!res->is_object()) return;
    int64_t status = 0;
    if (auto s = res->find("status"); s != res->end() && !s->is_null()) {
      if (!s->is_number()) return;
      // The status is read as a double and truncated, so 200.0 becomes 200.
      status = static_cast<int64_t>(s->get<double>());
    }
    std::string statusText;
    if (!textMember(*res, "statusText", statusText)) return;
    Json headers;
    if (auto h = res->find("headers"); h != res->end()) {
      if (!h->is_null() && !h->is_object()) return;
      headers = *h;
    }
    // Responses for ids that were never logged, or that have been evicted, are discarded.
    if (it == byID_.end()) return;
    NetworkRequestRecord& r = *it->second;
    bytes_ -= recordBytes(r);
    r.status = status;
    r.statusText = std::move(statusText);
    r.responseHeaders = redactResponseHeaders(headers);
    // A response without a header object still counts as received.
    if (r.responseHeaders.is_null()) r.responseHeaders = Json::object();
    bytes_ += recordBytes(r);
    trim();
  } else if (method == "Network.loadingFinished") {
    // Only a flag changes here, so the byte count is not touched.
    if (it != byID_.end()) it->second->finished = true;
  } else if (method == "Network.loadingFailed") {
    std::string errorText;
    // A non-text errorText drops the event before any record changes.
    if (!textMember(params, "errorText", errorText)) return;
    if (it == byID_.end()) return;
    bytes_ -= recordBytes(*it->second);
    it->second->failed = true;
    it->second->errorText = std::move(errorText);
    bytes_ += recordBytes(*it->second);
    trim();
  }
}

// Callers below hold networkMu while they read or copy the record, since a later apply may evict
// it.
const NetworkRequestRecord* RequestLog::find(std::string_view requestID) const {
  auto it = byID_.find(requestID);
  return it == byID_.end() ? nullptr : &*it->second;
}

const NetworkRequestRecord* RequestLog::firstDone(std::string_view urlPattern,
                                                  std::string_view method) const {
  for (const NetworkRequestRecord& r : order_) {
    // A failed request also counts as done, so a waiter is released by a failure too.
    if (!r.finished && !r.failed) continue;
    if (!urlPattern.empty() && r.url.find(urlPattern) == std::string::npos) continue;
    if (!method.empty() && !equalFold(r.method, method)) continue;
    return &r;
  }
  return nullptr;
}

// --- Header rules --------------------------------------------------------------------------------

Status validateHeaderOverrides(const std::vector<HeaderOverrideArg>& rules) {
  // Stops at the first bad entry, and the message names its index, as in "overrides[2]: ".
  for (size_t i = 0; i < rules.size(); ++i) {
    std::string where = "overrides[" + std::to_string(i) + "]: ";
    for (const auto& [name, value] : rules[i].set) {
      if (!validHeaderName(name)) return fail(where + "invalid header name " + quote(name));
      // The string_view is given length 3 so that the NUL byte is part of the search set. A CR or
      // LF would split the header line.
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return fail(where + "the value of header " + quote(name) + " contains a line break or NUL");
      }
    }
    for (const std::string& name : rules[i].remove) {
      if (!validHeaderName(name)) return fail(where + "invalid header name " + quote(name));
    }
  }
  return {};
}

std::pair<Json, bool> resolveHeaderOverrides(std::string_view url, const Json& headers,
                                             const std::vector<HeaderOverrideArg>& rules) {
  // Input headers that are not an object are treated as empty.
  Json out = headers.is_object() ? headers : Json::object();
  bool matched = false;
  for (const HeaderOverrideArg& rule : rules) {
    // An empty urlPattern matches every URL. Rules apply in order, so a later rule's set or remove
    // wins over an earlier one's.
    if (!rule.urlPattern.empty() && url.find(rule.urlPattern) == std::string_view::npos) continue;
    for (const auto& [name, value] : rule.set) {
      // Removing the name ignoring case first avoids two keys that differ only in case; setting
      // "user-agent" replaces "User-Agent".
      removeHeaderCaseInsensitive(out, name);
      out[name] = value;
    }
    // Within one rule, removes run after sets, so a name listed in both ends up absent.
    for (const std::string& name : rule.remove) removeHeaderCaseInsensitive(out, name);
    // Any matching rule counts, even one that changed nothing, and the request is then continued
    // with the full header list.
    matched = true;
  }
  return {std::move(out), matched};
}

// --- Request threads -----------------------------------------------------------------------------

bool TaskList::post(std::function<void(const Context&)> fn) {
  // Threads that have finished are collected here and joined after mu_ is released.
  std::vector<std::thread> ended;
  bool posted = true;
  {
    std::lock_guard lock(mu_);
    // After stop(), the task is dropped and the caller gets false.
    if (stopped_) return false;
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Reaping finished threads on each post keeps threads_ from growing with every thread that
      // ever ran.
      if (it->done->load()) {
        ended.push_back(std::move(it->thread));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    // A task is queued when idle workers outnumber queued tasks, so one of them will take it. It
    // is also queued at kMaxThreads, where it waits until a running worker finishes. Otherwise a
    // new thread starts; for example, idle_ 0 with an empty queue and few threads starts one.
    if (idle_ > queue_.size() || threads_.size() >= kMaxThreads) {
      queue_.push_back(std::move(fn));
      cv_.notify_one();
    } else {
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        threads_.push_back(Thread{
            std::thread([this, fn = std::move(fn), done]() mutable { work(std::move(fn), done); }),
            done});
      } catch (const std::system_error& e) {
        logf(std::string("request interception: cannot start a thread: ") + e.what());
        posted = false;
      }
    }
  }
  // Each of these has run its last step already.
  for (std::thread& t : ended) t.join();
  return posted;
}

void TaskList::work(std::function<void(const Context&)> fn,
                    std::shared_ptr<std::atomic<bool>> done) {
  for (;;) {
    try {
      // Every task receives root_, which stop() cancels.
      fn(root_);
    } catch (...) {
      logf("request interception: unexpected exception");
    }
    // Drops the finished task's captures so they are not held while this worker waits idle.
    fn = nullptr;
    std::unique_lock lock(mu_);
    // idle_ counts waiting workers, and post uses it to decide between queueing and starting a
    // thread.
    ++idle_;
    // Ended by a task, by kIdle without one, or by stop().
    bool got =
        cv_.wait_for(lock, root_.token(), kIdle, [&] { return !queue_.empty() || stopped_; });
    --idle_;
    // After stop() the worker exits even if woken with work, because the queue has been cleared.
    if (!got || stopped_) break;
    fn = std::move(queue_.front());
    queue_.pop_front();
  }
  // Set only after the loop's lock is released, so the next post can reap and join this thread
  // without waiting on mu_.
  done->store(true);
}

void TaskList::stop() {
  std::list<Thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    // The threads are taken out so they can be joined without holding mu_, which each worker needs
    // in order to exit.
    threads.swap(threads_);
  }
  // Cancelling root_ cuts short in-flight calls made with it and wakes idle workers waiting on its
  // token.
  root_.cancel();
  cv_.notify_all();
  for (Thread& t : threads) t.thread.join();
}

// --- Set-up and events ---------------------------------------------------------------------------

void Host::enableNetworkTracking(const Context& ctx, std::string_view sess) {
  // A failure is only logged. Tracking events then do not arrive and the request log stays empty.
  if (auto st = cdp->Call(ctx, "Network.enable", Json(), sess, nullptr); !st) {
    logf("enable network tracking: " + st.error().message());
  }
}

void Host::handleNetworkTrackingEvent(SessionState& state, std::string_view sess,
                                      std::string_view method, std::string_view params) {
  if (method != "Network.requestWillBeSent" && method != "Network.responseReceived" &&
      method != "Network.loadingFinished" && method != "Network.loadingFailed") {
    return;
  }
  // Only events from the session whose id equals state.vaultSession are recorded.
  if (sess != state.vaultSession) return;
  auto p = parseJSON(params);
  if (!p) return;
  // The same mutex guards the log for the tools that read it.
  std::lock_guard lock(state.networkMu);
  state.networkRequests.apply(method, *p);
}

void Host::handleFetchInterceptEvent(SessionState& state, std::string_view sess,
                                     std::string_view method, std::string_view params) {
  if (method != "Fetch.requestPaused" || sess != state.vaultSession) return;
  auto p = parseJSON(params);
  if (!p || !p->is_object()) return;
  std::string id, url;
  // A paused event without a text id, or with a malformed request, url or headers, is ignored.
  if (!textMember(*p, "requestId", id) || id.empty()) return;
  Json headers = Json::object();
  if (auto req = p->find("request"); req != p->end() && !req->is_null()) {
    if (!req->is_object() || !textMember(*req, "url", url)) return;
    if (auto h = req->find("headers"); h != req->end() && !h->is_null()) {
      if (!h->is_object()) return;
      headers = std::move(*h);
    }
  }

  std::vector<std::string> patterns;
  std::vector<HeaderOverrideArg> rules;
  {
    std::lock_guard lock(state.networkMu);
    // The patterns and rules are copied under the lock so matching runs without holding networkMu.
    patterns = state.blockedPatterns;
    rules = state.headerOverrides;
  }
  // Blocking takes precedence: a blocked request skips header rules entirely. Patterns match as
  // plain substrings.
  bool blocked = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pat) {
    return url.find(pat) != std::string::npos;
  });
  std::optional<Json> changed;
  if (!blocked) {
    auto [out, matched] = resolveHeaderOverrides(url, headers, rules);
    if (matched) {
      Json list = Json::array();
      for (auto& [name, value] : out.items()) {
        // Fetch.continueRequest takes headers as a name/value list. Values that are not strings
        // are sent as empty.
        list.push_back(Json{{"name", name}, {"value", value.is_string() ? value : Json("")}});
      }
      changed = std::move(list);
    }
  }

  // The browser is answered on another thread: this one delivers every session's events.
  state.fetchTasks.post([caller = cdp, sess = std::string(sess), id, blocked,
                         changed = std::move(changed)](const Context& root) {
    // The captures copy the session id, request id and header list so the task does not depend on
    // this event's buffers.
    answerPausedRequest(*caller, root, sess, id, blocked, changed);
  });
}

void answerPausedRequest(cdp::Caller& caller, const Context& ctx, std::string_view sess,
                         const std::string& requestID, bool blocked,
                         const std::optional<Json>& headers) {
  auto send = [&](std::string_view m, const Json& params) {
    // Each command gets its own 10 s deadline derived from ctx.
    return caller.Call(ctx.withTimeout(kFetchAnswerTimeout), m, params, sess, nullptr);
  };
  if (blocked) {
    (void)send("Fetch.failRequest",
               Json{{"requestId", requestID}, {"errorReason", "BlockedByClient"}});
    return;
  }
  // Fallbacks run in order: continue with rewritten headers, then continue unchanged, then fail
  // with "Failed". The ctx.done() checks stop the chain once stop() has cancelled the root
  // context.
  if (headers &&
      send("Fetch.continueRequest", Json{{"requestId", requestID}, {"headers", *headers}})) {
    return;
  }
  if (ctx.done()) return;
  if (send("Fetch.continueRequest", Json{{"requestId", requestID}})) return;
  if (ctx.done()) return;
  (void)send("Fetch.failRequest", Json{{"requestId", requestID}, {"errorReason", "Failed"}});
}

// --- Tools ---------------------------------------------------------------------------------------

std::optional<Result<Json>> Host::networkTool(const Context& ctx, std::string_view name,
                                              const Args& a, const Lookup& found,
                                              command::Executor&) {
  SessionState& state = *found.state;

  if (name == "yx_wait_for_response") {
    Duration timeout = kDefaultResponseTimeout;
    // A timeout of zero or less keeps the 15 s default.
    if (a.timeoutMS > 0) timeout = timeoutOf(a.timeoutMS);
    TimePoint deadline = SteadyClock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(state.networkMu);
        // The lock is held only for the scan, so the event handler can record new responses
        // between polls.
        if (const NetworkRequestRecord* r =
                state.networkRequests.firstDone(a.urlPattern, a.method)) {
          return textContent(toJSON(recordDocument(*r)));
        }
      }
      // Cancellation is reported before the deadline is checked.
      if (auto err = ctx.err()) return fail(*err);
      if (SteadyClock::now() >= deadline) {
        return fail("no response matched within " + formatDuration(timeout));
      }
      ctx.sleepFor(kPollInterval);
    }
  }

  if (name == "yx_get_response_body") {
    if (auto st = refuseWhileArmed(found.sess->CDPSess, name); !st) return fail(st.error());
    if (a.requestID.empty()) return fail("yx_get_response_body: request_id is required");
    std::optional<NetworkRequestRecord> rec;
    {
      std::lock_guard lock(state.networkMu);
      // The record is copied under the lock because the pointer may be invalidated by later
      // events.
      if (const NetworkRequestRecord* r = state.networkRequests.find(a.requestID)) rec = *r;
    }
    if (!rec) return fail("unknown request " + quote(a.requestID));
    std::string body;
    // Only a finished record's body is fetched. A failed one reports its errorText, and one that
    // is neither is still loading.
    if (rec->finished) {
      std::string raw;
      if (auto st = cdp->Call(ctx, "Network.getResponseBody", Json{{"requestId", a.requestID}},
                              state.vaultSession, &raw);
          !st) {
        return fail(st.error());
      }
      auto doc = cdp::decodeResult("Network.getResponseBody", raw);
      if (!doc) return fail(doc.error());
      const std::string* text = stringMember(*doc, "body");
      // A missing or non-text body reads as empty.
      std::string plain = text ? *text : std::string();
      auto b64 = doc->find("base64Encoded");
      // The body is decoded only when base64Encoded is the boolean true; otherwise the text is
      // used as it is.
      if (b64 != doc->end() && b64->is_boolean() && b64->get<bool>()) {
        auto decoded = base64Decode(plain);
        if (!decoded) return fail("Network.getResponseBody: illegal base64 data in the body");
        body = std::move(*decoded);
      } else {
        body = std::move(plain);
      }
    } else if (rec->failed) {
      return fail("request " + quote(a.requestID) + " failed: " + rec->errorText);
    } else {
      return fail("request " + quote(a.requestID) + " has not finished loading");
    }
    // The limit applies to the decoded bytes, before base64 encoding.
    if (body.size() > kMaxBinaryToolOutput) {
      return fail("yx_get_response_body: body is " + std::to_string(body.size()) +
                  " bytes, exceeds the " + std::to_string(kMaxBinaryToolOutput) +
                  " byte tool-output limit");
    }
    // The body is always labelled octet-stream, whatever the response's own content type.
    return Json::array({Json{{"type", "resource"},
                             {"resource",
                              {{"uri", "yx://response-body/" + a.requestID},
                               {"mimeType", "application/octet-stream"},
                               {"blob", base64Encode(body)}}}}});
  }

  // Interception goes on with the first rule or pattern of the session and stays on until
  // yx_unblock_requests.
  auto ensureFetchEnabled = [&]() -> Status {
    {
      std::lock_guard lock(state.networkMu);
      // The lock is released before the Fetch.enable call and taken again only to set the flag.
      if (state.fetchEnabled) return {};
    }
    // The "*" pattern pauses every request, and each paused request reaches
    // handleFetchInterceptEvent.
    Json params = {{"patterns", Json::array({Json{{"urlPattern", "*"}}})}};
    if (auto st = cdp->Call(ctx, "Fetch.enable", params, state.vaultSession, nullptr); !st) {
      return st;
    }
    std::lock_guard lock(state.networkMu);
    state.fetchEnabled = true;
    return {};
  };

  if (name == "yx_block_requests") {
    if (a.patterns.empty()) {
      return fail("yx_block_requests: patterns is required and must be non-empty");
    }
    if (auto st = ensureFetchEnabled(); !st) return fail(st.error());
    std::string joined;
    {
      std::lock_guard lock(state.networkMu);
      for (const std::string& p : a.patterns) {
        // Patterns accumulate across calls, duplicates included, until yx_unblock_requests clears
        // them.
        state.blockedPatterns.push_back(p);
        if (!joined.empty()) joined += ", ";
        joined += p;
      }
    }
    return textContent("blocking " + std::to_string(a.patterns.size()) + " pattern(s): " + joined);
  }

  if (name == "yx_unblock_requests") {
    bool wasOn;
    {
      std::lock_guard lock(state.networkMu);
      // Local state is cleared before Fetch.disable is sent, so it stays cleared even if that call
      // fails.
      wasOn = state.fetchEnabled;
      state.fetchEnabled = false;
      state.blockedPatterns.clear();
      state.headerOverrides.clear();
    }
    if (wasOn) {
      // Fetch.disable is sent only when interception was on.
      if (auto st = cdp->Call(ctx, "Fetch.disable", Json(), state.vaultSession, nullptr); !st) {
        return fail(st.error());
      }
    }
    return textContent("unblocked all requests");
  }

  if (name == "yx_set_header_overrides") {
    // All rules are validated before interception is enabled, so an invalid set changes nothing.
    if (auto st = validateHeaderOverrides(a.overrides); !st) {
      return fail(Error::wrap("yx_set_header_overrides", st.error()));
    }
    if (auto st = ensureFetchEnabled(); !st) return fail(st.error());
    {
      std::lock_guard lock(state.networkMu);
      // Replaces the earlier rules wholesale, unlike block patterns, which are appended.
      state.headerOverrides = a.overrides;
    }
    return textContent("set " + std::to_string(a.overrides.size()) + " header-override rule(s)");
  }

  // nullopt means this name is not one of the network tools.
  return std::nullopt;
}

}  // namespace yx::tools
