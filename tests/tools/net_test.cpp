// The pure parts of network tracking, interception and storage state, with events and browser
// answers that a real browser cannot be made to show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/sync.h"
#include "tools/tools.h"

namespace yx::tools {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns the parsed document, or an empty Json after a nonfatal failure that shows the text, so a
// bad literal fails the comparison that uses it instead of ending the test on a dereference.
Json parsed(std::string_view text) {
  auto j = parseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Five of the seven headers are masked, whatever their letter case. The test also covers an empty
// Json and an empty object, which must come back unchanged.
TEST(RedactResponseHeadersTest, SensitiveNamesInAnyCase) {
  Json in = {{"Set-Cookie", "sid=1"},
             {"SET-COOKIE", "sid=2"},
             {"authorization", "Bearer t"},
             {"Cookie", "c=1"},
             {"Proxy-AUTHORIZATION", "Basic x"},
             {"X-Plain", "keep"},
             {"Set-Cookie2", "keep too"}};
  Json out = redactResponseHeaders(in);
  for (const char* name :
       {"Set-Cookie", "SET-COOKIE", "authorization", "Cookie", "Proxy-AUTHORIZATION"}) {
    EXPECT_EQ(out[name], "[redacted]") << name;
  }
  EXPECT_EQ(out["X-Plain"], "keep");
  // Set-Cookie2 begins with Set-Cookie yet keeps its value, so a name must match whole and not by
  // prefix.
  EXPECT_EQ(out["Set-Cookie2"], "keep too");
  // Set-Cookie and SET-COOKIE are separate keys in the object, so seven in means seven out:
  // masking replaces values and neither drops nor merges keys.
  EXPECT_EQ(out.size(), in.size());
  EXPECT_EQ(redactResponseHeaders(Json()), Json());
  EXPECT_EQ(redactResponseHeaders(Json::object()), Json::object());
}

// Feeds a request's whole life to the log.
void request(RequestLog& log, std::string id, std::string url, std::string method,
             Json headers = Json::object(), bool finish = true) {
  // The events go in the order a browser sends them: requestWillBeSent creates the record,
  // responseReceived fills the status and headers, and loadingFinished marks it done. With finish
  // false the record stays open, for tests of unfinished requests.
  log.apply("Network.requestWillBeSent",
            {{"requestId", id}, {"request", {{"url", url}, {"method", method}}}});
  log.apply("Network.responseReceived",
            {{"requestId", id},
             {"response", {{"status", 200}, {"statusText", "OK"}, {"headers", headers}}}});
  if (finish) log.apply("Network.loadingFinished", {{"requestId", id}});
}

TEST(RequestLogTest, RecordsAResponseWithItsSecretsMasked) {
  RequestLog log;
  // Chromium reports Set-Cookie only in its extra-info events; a response event carrying it must
  // still be masked.
  request(log, "1", "http://a/api", "GET",
          {{"set-Cookie", "sid=secret"}, {"Content-Type", "text/plain"}});
  // find returns null when no record has the id, so the ASSERT guards the dereferences below.
  const NetworkRequestRecord* r = log.find("1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "OK");
  EXPECT_TRUE(r->finished);
  EXPECT_EQ(r->responseHeaders,
            Json({{"set-Cookie", "[redacted]"}, {"Content-Type", "text/plain"}}));
  // Checks the serialized headers as well, so the cookie value cannot survive anywhere in them,
  // not even in a form that the object comparison would miss.
  EXPECT_THAT(toJSON(r->responseHeaders), Not(HasSubstr("secret")));
}

// firstDone(urlPart, method) walks the records in arrival order. It takes the first one that is
// finished or failed, whose URL contains urlPart and whose method matches ignoring case; an empty
// method matches any. Here z fails on the URL, y matches, and so do x and w after it.
TEST(RequestLogTest, FirstDoneInArrivalOrderByURLAndMethodIgnoringCase) {
  RequestLog log;
  request(log, "z", "http://a/other", "GET");
  request(log, "y", "http://a/api/1", "POST");
  request(log, "x", "http://a/api/2", "POST");
  request(log, "w", "http://a/api/3", "POST", Json::object(), /*finish=*/false);
  // The lower-case "post" matches the recorded "POST".
  const NetworkRequestRecord* r = log.firstDone("/api/", "post");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->requestID, "y");  // ids sort the other way round: arrival order decides
  // No request to /api/ used GET.
  EXPECT_EQ(log.firstDone("/api/", "get"), nullptr);
  // The empty method lets any method through, so this null result can only come from w never
  // having finished.
  EXPECT_EQ(log.firstDone("/api/3", ""), nullptr);  // not finished yet
  // A failure also counts as done, and it keeps the error text.
  log.apply("Network.loadingFailed", {{"requestId", "w"}, {"errorText", "net::ERR_FAILED"}});
  r = log.firstDone("/api/3", "");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->failed);
  EXPECT_EQ(r->errorText, "net::ERR_FAILED");

  // A redirect starts the record over, as the latest arrival.
  log.apply("Network.requestWillBeSent",
            {{"requestId", "y"}, {"request", {{"url", "http://a/api/moved"}, {"method", "GET"}}}});
  // y now ranks as the newest arrival and is unfinished, so x is the first done match. w also
  // matches but arrived later.
  EXPECT_EQ(log.firstDone("/api/", "")->requestID, "x");
  // The restart clears the response headers to a null Json, not to an empty object.
  EXPECT_EQ(log.find("y")->responseHeaders, Json());
  EXPECT_FALSE(log.find("y")->finished);
}

// An event whose params lack a non-empty string requestId, or whose request is not an object,
// creates no record. Later events for an id that has no record create none either.
TEST(RequestLogTest, IgnoresUndecodableAndUnknownEvents) {
  RequestLog log;
  log.apply("Network.requestWillBeSent", {{"requestId", ""}, {"request", {{"url", "u"}}}});
  log.apply("Network.requestWillBeSent", {{"requestId", 5}});
  log.apply("Network.requestWillBeSent", {{"requestId", "1"}, {"request", "nope"}});
  log.apply("Network.requestWillBeSent", Json::array());
  EXPECT_EQ(log.size(), 0u);
  // Neither finishing nor responding to an unknown id creates a record.
  log.apply("Network.loadingFinished", {{"requestId", "unknown"}});
  log.apply("Network.responseReceived", {{"requestId", "unknown"}, {"response", Json::object()}});
  EXPECT_EQ(log.size(), 0u);
  request(log, "1", "http://a/", "GET");
  log.apply("Network.responseReceived",
            {{"requestId", "1"}, {"response", {{"status", "200"}}}});  // wrong type: ignored
  // A status of the wrong type leaves the field as it was, so the 200 from the helper stays.
  EXPECT_EQ(log.find("1")->status, 200);
}

// The log is capped at kMaxNetworkRecords and drops the oldest first. With the cap plus 5
// requests, r0 to r4 go and r5 becomes the oldest record kept.
TEST(RequestLogTest, KeepsTheMostRecentRecords) {
  RequestLog log;
  for (size_t i = 0; i < kMaxNetworkRecords + 5; ++i) {
    request(log, "r" + std::to_string(i), "http://a/" + std::to_string(i), "GET");
  }
  EXPECT_EQ(log.size(), kMaxNetworkRecords);
  EXPECT_EQ(log.find("r0"), nullptr);
  EXPECT_EQ(log.find("r4"), nullptr);
  ASSERT_NE(log.find("r5"), nullptr);
  // An empty URL part and an empty method match every record, so the oldest one kept comes first.
  EXPECT_EQ(log.firstDone("", "")->requestID, "r5");
  // Events of a dropped request change nothing.
  log.apply("Network.loadingFailed", {{"requestId", "r0"}, {"errorText", "x"}});
  EXPECT_EQ(log.size(), kMaxNetworkRecords);
}

TEST(RequestLogTest, KeepsTheRecordsWithinItsByteLimit) {
  // The first argument caps the record count and the second caps the bytes, which the log() and
  // small(2, ...) cases both bear out.
  RequestLog log(100, 10000);
  const std::string big(3000, 'x');
  for (int i = 0; i < 5; ++i) request(log, "r" + std::to_string(i), "data:" + big, "GET");
  // Three records of about 3 KB fit; the oldest go.
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(log.find("r1"), nullptr);
  ASSERT_NE(log.find("r2"), nullptr);
  EXPECT_LE(log.bytes(), 10000u);

  // Headers count too, and so does a failure's text; the newest record stays even alone.
  request(log, "h", "http://a/", "GET", {{"X-Big", std::string(9000, 'h')}});
  EXPECT_EQ(log.size(), 1u);
  ASSERT_NE(log.find("h"), nullptr);
  log.apply("Network.requestWillBeSent",
            {{"requestId", "f"}, {"request", {{"url", "http://a/f"}, {"method", "GET"}}}});
  log.apply("Network.loadingFailed", {{"requestId", "f"}, {"errorText", std::string(20000, 'e')}});
  // f alone holds 20000 bytes of error text, far over the limit, so h is evicted and f remains as
  // the only record.
  EXPECT_EQ(log.size(), 1u);
  ASSERT_NE(log.find("f"), nullptr);
  EXPECT_TRUE(log.find("f")->failed);

  // Records that start over or go away leave no bytes behind.
  RequestLog small(2, 1 << 20);
  for (int i = 0; i < 10; ++i) request(small, "same", "http://a/" + big, "GET");
  request(small, "a", "http://a/", "GET");
  request(small, "b", "http://b/", "GET");
  EXPECT_EQ(small.size(), 2u);
  EXPECT_LT(small.bytes(), 200u);
}

// A rule here has a URL part, headers to set and header names to remove. Empty values are valid.
// Names with a space, a colon, a non-ASCII byte, or no characters at all are rejected. So are
// values containing CR, LF or NUL. Names to remove are checked like names to set, and the message
// shows a control character escaped, as \n.
TEST(HeaderOverridesTest, ValidationNamesTheRuleAndTheHeader) {
  struct Case {
    HeaderOverrideArg rule;
    std::string err;  // empty: valid
  };
  const Case cases[] = {
      {{"api", {{"X-Test", "1"}, {"Accept", "*/*; q=0.5"}}, {"Cookie"}}, ""},
      {{"", {{"X-Empty", ""}}, {}}, ""},
      {{"", {{"Bad Name", "1"}}, {}}, "overrides[1]: invalid header name \"Bad Name\""},
      {{"", {{"X:Y", "1"}}, {}}, "overrides[1]: invalid header name \"X:Y\""},
      {{"", {{"", "1"}}, {}}, "overrides[1]: invalid header name \"\""},
      {{"", {{"X-\xc3\xa4", "1"}}, {}}, "overrides[1]: invalid header name \"X-\u00e4\""},
      {{"", {{"X-A", "a\r\nInjected: 1"}}, {}},
       "overrides[1]: the value of header \"X-A\" contains a line break or NUL"},
      {{"", {{"X-A", "a\nb"}}, {}},
       "overrides[1]: the value of header \"X-A\" contains a line break or NUL"},
      {{"", {{"X-A", std::string("a\0b", 3)}}, {}},
       "overrides[1]: the value of header \"X-A\" contains a line break or NUL"},
      {{"", {}, {"Bad\nName"}}, "overrides[1]: invalid header name \"Bad\\nName\""},
  };
  for (const Case& c : cases) {
    // Behind a valid rule, so that the index shows.
    std::vector<HeaderOverrideArg> rules = {{"", {{"X-Ok", "1"}}, {}}, c.rule};
    // Here the message must read overrides[1], so the rule's index counts from 0.
    auto st = validateHeaderOverrides(rules);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.err;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// resolveHeaderOverrides returns the new headers and whether any rule's URL part occurs in the
// URL. Setting replaces a header whose name matches ignoring case and uses the rule's spelling, so
// x-TEST becomes X-Test. Removal also ignores case, so "cookie" removes Cookie.
TEST(HeaderOverridesTest, RulesApplyInOrderToMatchingURLs) {
  Json headers = {{"x-TEST", "0"}, {"Cookie", "sid=1"}, {"Accept", "*/*"}};
  std::vector<HeaderOverrideArg> rules = {{"api", {{"X-Test", "1"}}, {"cookie"}}};
  auto [out, matched] = resolveHeaderOverrides("http://a/api/x", headers, rules);
  EXPECT_TRUE(matched);
  EXPECT_EQ(out, Json({{"X-Test", "1"}, {"Accept", "*/*"}}));

  // No rule matches, so the headers come back unchanged and the flag is false.
  auto [same, none] = resolveHeaderOverrides("http://a/page", headers, rules);
  EXPECT_FALSE(none);
  EXPECT_EQ(same, headers);

  // A later rule sees the earlier one's effect; removals come after settings within a rule.
  rules.push_back({"", {{"X-Late", "1"}, {"X-Gone", "1"}}, {"x-test", "X-GONE"}});
  // The empty URL part matches every URL. Rule 1 gives {X-Test, Accept} without Cookie. Rule 2
  // then sets X-Late and X-Gone, and after that removes x-test and X-GONE, which leaves {X-Late,
  // Accept}.
  auto [both, m2] = resolveHeaderOverrides("http://a/api", headers, rules);
  EXPECT_TRUE(m2);
  EXPECT_EQ(both, Json({{"X-Late", "1"}, {"Accept", "*/*"}}));
}

// A browser that records every command and refuses the ones it is told to.
class FakeCaller final : public cdp::Caller {
 public:
  // A continue that carries headers is keyed separately, so a test can refuse the rewrite alone
  // and let the plain continue through.
  std::vector<std::string> refuse;  // methods (with ":headers" for a continue carrying headers)
  // Records "key params" for every call, refused or not. It returns an error only for listed keys,
  // and the error text has the form of a CDP error with a code. The mutex guards calls_, which
  // calls() reads as well.
  Status Call(const Context&, std::string_view method, const Json& params, std::string_view,
              std::string*) override {
    std::string key(method);
    if (method == "Fetch.continueRequest" && params.contains("headers")) key += ":headers";
    std::lock_guard lock(mu_);
    calls_.push_back(key + " " + toJSON(params));
    if (std::find(refuse.begin(), refuse.end(), key) != refuse.end()) {
      return fail(Error("cdp: refused (code -32602)"));
    }
    return {};
  }
  // Returns an empty result list for any batch.
  std::vector<Result<std::string>> CallBatch(const Context&, std::span<const cdp::Command>,
                                             std::string_view) override {
    return {};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// answerPausedRequest must end with a command that releases the request. A blocked request is
// failed with BlockedByClient. Otherwise it is continued with the headers if any are given. If the
// rewrite is refused, it is continued plain; if that is refused too, it is failed with reason
// Failed. Each list of wanted calls gives the exact order.
TEST(AnswerPausedRequestTest, NoRequestStaysPaused) {
  const Json headers = Json::array({Json{{"name", "X-A"}, {"value", "1"}}});
  struct Case {
    std::string name;
    bool blocked;
    bool withHeaders;
    std::vector<std::string> refuse;
    std::vector<std::string> want;
  };
  // The wanted texts list keys alphabetically, as toJSON writes them, since each text is compared
  // whole.
  const std::string cont = R"(Fetch.continueRequest {"requestId":"r1"})";
  const std::string contHeaders =
      R"(Fetch.continueRequest:headers {"headers":[{"name":"X-A","value":"1"}],"requestId":"r1"})";
  const std::string failed = R"(Fetch.failRequest {"errorReason":"Failed","requestId":"r1"})";
  const Case cases[] = {
      {"blocked",
       true,
       false,
       {},
       {R"(Fetch.failRequest {"errorReason":"BlockedByClient","requestId":"r1"})"}},
      {"plain continue", false, false, {}, {cont}},
      {"rewritten", false, true, {}, {contHeaders}},
      {"rewrite refused", false, true, {"Fetch.continueRequest:headers"}, {contHeaders, cont}},
      {"every continue refused",
       false,
       true,
       {"Fetch.continueRequest:headers", "Fetch.continueRequest"},
       {contHeaders, cont, failed}},
      {"plain continue refused", false, false, {"Fetch.continueRequest"}, {cont, failed}},
  };
  for (const Case& c : cases) {
    FakeCaller caller;
    caller.refuse = c.refuse;
    std::optional<Json> h;
    if (c.withHeaders) h = headers;
    answerPausedRequest(caller, Context(), "S1", "r1", c.blocked, h);
    EXPECT_EQ(caller.calls(), c.want) << c.name;
  }
}

// Polls (1 ms) until pred holds; false after 10 s.
bool eventually(const std::function<bool()>& pred) {
  // Rechecks pred after the loop ends, so a condition that came true at the deadline still counts.
  for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// post returns false once the list is stopped. stop cancels the contexts of running tasks, drops
// queued tasks that have not started, and may be called again.
TEST(TaskListTest, StopCancelsRunningTasksDropsQueuedOnesAndRefusesNewOnes) {
  TaskList tasks;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(tasks.post([&](const Context&) { ran.fetch_add(1); }));
  }
  EXPECT_TRUE(eventually([&] { return ran.load() == 20; }));

  // Every thread busy until stop(), and one more task waiting for a thread.
  std::atomic<int> started{0}, sawCancel{0};
  // Exactly kMaxThreads sleepers fill every thread, so the task posted next has to wait in the
  // queue.
  for (size_t i = 0; i < TaskList::kMaxThreads; ++i) {
    ASSERT_TRUE(tasks.post([&](const Context& ctx) {
      started.fetch_add(1);
      ctx.sleepFor(60s);  // ended by stop()
      if (ctx.done()) sawCancel.fetch_add(1);
    }));
  }
  std::atomic<bool> queuedRan{false};
  ASSERT_TRUE(tasks.post([&](const Context&) { queuedRan = true; }));
  ASSERT_TRUE(eventually([&] { return started.load() == int(TaskList::kMaxThreads); }));

  auto t0 = SteadyClock::now();
  tasks.stop();
  // Without cancellation, stop would wait out the 60 s sleeps. The 10 s bound shows it ends them.
  EXPECT_LT(SteadyClock::now() - t0, 10s);
  EXPECT_EQ(sawCancel.load(), int(TaskList::kMaxThreads));
  EXPECT_FALSE(queuedRan.load());
  EXPECT_FALSE(tasks.post([&](const Context&) { ran.fetch_add(1); }));
  tasks.stop();
  // Still 20: the refused post never ran, and the second stop started nothing.
  EXPECT_EQ(ran.load(), 20);
}

TEST(TaskListTest, BoundsItsThreadsAndQueuesTheRest) {
  TaskList tasks;
  const int total = int(TaskList::kMaxThreads) + 8;
  std::atomic<int> running{0}, peak{0}, ran{0};
  Signal release;
  for (int i = 0; i < total; ++i) {
    ASSERT_TRUE(tasks.post([&](const Context& ctx) {
      int n = running.fetch_add(1) + 1;
      // Raises peak to n unless it already holds at least n. compare_exchange_weak reloads p when
      // it fails, and may also fail spuriously, so the loop retries.
      for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
      }
      // Waits on the context as well as the signal, so a stop would also end the wait.
      release.waitFor(30s, ctx);
      running.fetch_sub(1);
      ran.fetch_add(1);
    }));
  }
  // Eight tasks are left in the queue while the threads wait on release.
  EXPECT_TRUE(eventually([&] { return running.load() == int(TaskList::kMaxThreads); }));
  release.fire();
  EXPECT_TRUE(eventually([&] { return ran.load() == total; }));
  // The peak equals the cap: never more than kMaxThreads tasks ran at once, and the other eight
  // ran only after a thread became free.
  EXPECT_EQ(peak.load(), int(TaskList::kMaxThreads));
  tasks.stop();
}

// The "local_storage" key becomes localStorage. Null, {} and null fields decode to empty lists. An
// error names the path to the bad value and the wanted and found types.
TEST(StorageStateTest, DecodesDocumentsAndNamesWhatIsOutOfShape) {
  auto doc = decodeStorageState(
      R"({"cookies":[{"name":"a","value":"1","domain":"x"}],
          "origins":[{"origin":"http://x","local_storage":{"b":"2","a":"1"}}]})");
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->cookies.size(), 1u);
  EXPECT_EQ(doc->cookies[0], parsed(R"({"name":"a","value":"1","domain":"x"})"));
  ASSERT_EQ(doc->origins.size(), 1u);
  EXPECT_EQ(doc->origins[0].origin, "http://x");
  EXPECT_EQ(doc->origins[0].localStorage.at("a"), "1");

  // These three inputs decode to empty lists and are not errors.
  for (std::string_view empty : {"null", "{}", R"({"cookies":null,"origins":null})"}) {
    auto e = decodeStorageState(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_TRUE(e->cookies.empty() && e->origins.empty()) << empty;
  }

  struct Case {
    std::string_view raw;
    std::string err;
  };
  const Case cases[] = {
      {R"("{\"cookies\":[]}")", "want an object, not a string"},
      {"[]", "want an object, not an array"},
      {R"({"cookies":{}})", "\"cookies\": want an array, not an object"},
      {R"({"cookies":["a=1"]})", "\"cookies\"[0]: want an object, not a string"},
      {R"({"origins":{"origin":"http://x"}})", "\"origins\": want an array, not an object"},
      {R"({"origins":[{"origin":5}]})", "\"origins\"[0].origin: want a string, not a number"},
      {R"({"origins":[{"origin":"http://x","local_storage":[]}]})",
       "\"origins\"[0].local_storage: want an object of strings, not an array"},
      {R"({"origins":[{"origin":"http://x","local_storage":{"k":1}}]})",
       "\"origins\"[0].local_storage.\"k\": want a string, not a number"},
  };
  for (const Case& c : cases) {
    auto bad = decodeStorageState(c.raw);
    ASSERT_FALSE(bad) << c.raw;
    EXPECT_EQ(bad.error().message(), c.err) << c.raw;
  }
  // Text that is not JSON also fails; the message is not checked here.
  EXPECT_FALSE(decodeStorageState("{not json"));
}

// originOf lowercases the scheme and host and drops the path, query and fragment. It drops the
// default port (80 for http, 443 for https) and keeps any other. It trims surrounding spaces and
// keeps IPv6 brackets. Other schemes and addresses without a scheme give an empty string.
TEST(StorageStateTest, OriginOfAnAddress) {
  struct Case {
    std::string_view url, origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTP://Example.COM:80/path?q#f", "http://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"https://example.com:8443", "https://example.com:8443"},
      {" http://[::1]:9000/x ", "http://[::1]:9000"},
      {"about:blank", ""},
      {"file:///tmp", ""},
      {"example.com", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(originOf(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace yx::tools
