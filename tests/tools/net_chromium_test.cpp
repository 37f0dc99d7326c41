// Downloads, network tracking and interception, and storage state against the real browser: every
// call goes through the real request frame into the tool host, whose sessions come from a real
// context pool of Debian's chromium (launched once per test process as the unprivileged user
// running the tests). Fixture pages are served on 127.0.0.1 by two servers, two origins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "cdp/cdp.h"
#include "core/encoding.h"
#include "core/format.h"
#include "core/json.h"
#include "fixture/chromium.h"
#include "fixture/fixture_server.h"
#include "host_fixture.h"
#include "rpc/rpc.h"
#include "tools/tools.h"
#include "vault/vault.h"

namespace yx::tools {
namespace {

using namespace std::chrono_literals;
using hosttest::kHead;
using hosttest::PoolCaller;
using hosttest::Reply;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The largest download yx_get_download hands back whole; the downloads page links a file of
// exactly this size and one a byte larger, and the expected refusal text names the same figure.
constexpr int64_t kLimit = 33554432;

// The value of the header named `name` ignoring letter case, and how many such headers there are.
std::pair<std::string, int> header(const Json& headers, std::string_view name) {
  // Starts as an empty value and a zero count, so an absent header yields {"", 0}; when several
  // keys match, each is counted and the value kept is the last one iterated.
  std::pair<std::string, int> out;
  for (auto& [k, v] : headers.items()) {
    // A key of another length cannot match, so the character loop only runs on keys of equal
    // length.
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size(); ++i) {
      // Each char goes through unsigned char before tolower, because a negative char is undefined
      // input for it; once one position differs the flag stays false. Example: "SET-COOKIE"
      // against "set-cookie" is true at all ten positions.
      same = same && std::tolower(static_cast<unsigned char>(k[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (!same) continue;
    // A non-string value is turned into its JSON text, so the caller can still compare it as a
    // string.
    out.first = v.is_string() ? v.get<std::string>() : toJSON(v);
    ++out.second;
  }
  return out;
}

// Adds a second fixture server with its own origin, the pages these tests load and one vault
// credential to the browser and first server that the base fixture shares across the suite.
class NetChromiumTest : public hosttest::HostChromiumTest {
 protected:
  static void SetUpTestSuite() {
    // If the base setup fails, no page is registered and other_ stays null; each test's SetUp then
    // skips or fails before any of them is used.
    if (!startSuite()) return;
    // The second server gives a second origin, which the storage-state tests need for cross-origin
    // import and for a redirect that lands elsewhere.
    other_ = new fixture::FixtureServer();
    // Three links into the server's /download route: "exact" asks for kLimit bytes, "over" for
    // kLimit + 1, and "slow" for a large file with a delay, so it is still running while a test
    // cancels it.
    server_->page("/downloads.html",
                  kHead + "<a id=\"exact\" href=\"/download?size=" + std::to_string(kLimit) +
                      "&name=exact.bin\">exact</a> <a id=\"over\" href=\"/download?size=" +
                      std::to_string(kLimit + 1) +
                      "&name=over.bin\">over</a> <a id=\"slow\" "
                      "href=\"/download?size=104857600&delay_ms=200&name=slow.bin\">slow</a>");
    // Two images with different extensions, so a ".png" block pattern fails one and lets the other
    // load.
    server_->page("/img.html", kHead + "<img src=\"/pics/a.png\"><img src=\"/pics/b.gif\">");
    server_->page("/blank.html", kHead + "<p>blank</p>");
    // The script stores b before a, yet the expected export lists "a" before "b", so the exported
    // keys do not follow insertion order.
    server_->page("/storage.html", kHead +
                                       "<script>localStorage.setItem('b', '2'); "
                                       "localStorage.setItem('a', '1');</script>");
    // The submit handler returns false and the button is type=button, so the page stays put
    // whatever yx_login does with the two fields.
    server_->page("/login.html",
                  kHead +
                      "<form onsubmit=\"return false\"><input type=\"email\" id=\"email\" "
                      "name=\"email\"><input type=\"password\" id=\"password\" "
                      "name=\"password\"><button type=\"button\">Sign in</button></form>");
  }
  static void TearDownTestSuite() {
    // other_ is deleted first; deleting null does nothing when the suite setup stopped early.
    delete other_;
    other_ = nullptr;
    stopSuite();
  }

  void configure(Host& h) override {
    // Runs before events are routed to the host; the credential named "site" is paired with the
    // first server's origin, the page the login test opens.
    h.vault->Register(
        "site", vault::Credential{"Zq7user@example.com", "Zq9Kw-secret", "", {server_->origin()}});
  }
  void navigate(const std::string& s, const std::string& to) {
    // ASSERT_FALSE only leaves this helper, so a failed navigation is recorded and the calling
    // test carries on.
    Reply r = call("yx_navigate", {{"session_id", s}, {"url", to}});
    ASSERT_FALSE(r.isError) << r.text;
  }
  // The value of a page expression, as the JSON text yx_evaluate answers.
  std::string eval(const std::string& s, const std::string& expr) {
    // The reply text is the value's JSON encoding, so a string comes back quoted, as in "\"12\"";
    // EXPECT rather than ASSERT keeps the error text flowing back for the caller to compare.
    Reply r = call("yx_evaluate", {{"session_id", s}, {"expression", expr}});
    EXPECT_FALSE(r.isError) << r.text;
    return r.text;
  }
  std::shared_ptr<SessionState> state(const std::string& s) {
    // Null when the host knows no such session; the tests lock through the result directly, so
    // they call this only on sessions they opened.
    auto found = host_->sessionStateOf(s);
    return found ? found->state : nullptr;
  }
  // The guid of the session's download with that file name, once it has begun.
  std::string guidOf(const std::string& s, const std::string& filename) {
    std::string guid;
    // The click returns before the browser reports the download, so the list is polled for up to
    // 10 s; the empty guid left after a timeout is what the callers assert against.
    eventually([&] {
      Reply r = call("yx_list_downloads", {{"session_id", s}});
      for (const Json& d : r.doc.value("downloads", Json::array())) {
        // If two downloads share the file name, the one listed last wins.
        if (d["filename"] == filename) guid = d["guid"].get<std::string>();
      }
      return !guid.empty();
    });
    return guid;
  }

  static inline fixture::FixtureServer* other_ = nullptr;
};

// --- Downloads -----------------------------------------------------------------------------------

TEST_F(NetChromiumTest, DownloadsUpToTheToolOutputLimit) {
  std::string s = open();
  std::string dir;
  {
    auto st = state(s);
    // The download directory is read under downloadsMu, the lock that guards the session's
    // download fields.
    std::lock_guard lock(st->downloadsMu);
    dir = st->downloadDir;
  }
  // Each session gets its own directory with this prefix; the end of the test checks that closing
  // the session removes it.
  EXPECT_THAT(std::filesystem::path(dir).filename().string(), StartsWith("yx-mcp-download-"));
  // Before any click the list is empty and a wait with no guid times out with this exact text.
  EXPECT_EQ(call("yx_list_downloads", {{"session_id", s}}).text, R"({"downloads":[]})");
  EXPECT_EQ(call("yx_wait_for_download", {{"session_id", s}, {"timeout_ms", 100}}).text,
            "error: no download completed within 100ms");

  navigate(s, server_->url("/downloads.html"));
  ASSERT_FALSE(call("yx_click", {{"session_id", s}, {"selector", "#exact"}}).isError);
  // 30 s leaves room for the full kLimit bytes to arrive.
  Reply done = call("yx_wait_for_download", {{"session_id", s}, {"timeout_ms", 30000}});
  ASSERT_FALSE(done.isError) << done.text;
  EXPECT_EQ(done.doc["filename"], "exact.bin");
  EXPECT_EQ(done.doc["state"], "completed");
  EXPECT_EQ(done.doc["size"], kLimit);
  std::string guid = done.doc["guid"].get<std::string>();
  // The regex pins the sorted field order (filename, guid, size, state) and the exact size as it
  // appears in the text.
  EXPECT_THAT(done.text, MatchesRegex(R"(\{"filename":"exact.bin","guid":"[^"]+","size":33554432,)"
                                      R"("state":"completed"\})"));

  Reply got = call("yx_get_download", {{"session_id", s}, {"download_guid", guid}});
  ASSERT_FALSE(got.isError) << got.text;
  ASSERT_EQ(got.content.size(), 1u);
  // The file comes back as the only content item, a resource whose blob is the base64 of its
  // bytes.
  const Json& res = got.content[0]["resource"];
  EXPECT_EQ(got.content[0]["type"], "resource");
  EXPECT_EQ(res["uri"], "yx://download/" + guid);
  EXPECT_EQ(res["name"], "exact.bin");
  EXPECT_EQ(res["mimeType"], "application/octet-stream");
  auto bytes = base64Decode(res["blob"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(int64_t(bytes->size()), kLimit);
  // Every byte is expected to be 'x', the fixture's filler, so a stray byte shows a damaged
  // transfer.
  EXPECT_EQ(bytes->find_first_not_of('x'), std::string::npos);

  // One byte more is refused by its size.
  ASSERT_FALSE(call("yx_click", {{"session_id", s}, {"selector", "#over"}}).isError);
  // The click reply carries no guid, so it is found by file name.
  std::string over = guidOf(s, "over.bin");
  ASSERT_FALSE(over.empty());
  // Waiting by guid picks this download and not the finished one; the browser completes it even
  // though the tool will not return it.
  Reply overDone = call("yx_wait_for_download",
                        {{"session_id", s}, {"download_guid", over}, {"timeout_ms", 30000}});
  ASSERT_EQ(overDone.doc["state"], "completed") << overDone.text;
  // The size check refuses 33554433 bytes against the limit of 33554432, even though the file is
  // complete on disk.
  EXPECT_EQ(call("yx_get_download", {{"session_id", s}, {"download_guid", over}}).text,
            "error: yx_get_download: download is 33554433 bytes, exceeds the 33554432 byte "
            "tool-output limit");

  Reply list = call("yx_list_downloads", {{"session_id", s}});
  // Downloads are listed in the order they began: the exact file first, then the larger one.
  ASSERT_EQ(list.doc["downloads"].size(), 2u) << list.text;
  EXPECT_EQ(list.doc["downloads"][0]["guid"], guid);
  EXPECT_EQ(list.doc["downloads"][0]["received_bytes"], kLimit);
  EXPECT_EQ(list.doc["downloads"][1]["filename"], "over.bin");

  // Bad input: each a clear error, the session still usable.
  struct Case {
    std::string tool;
    Json args;
    std::string text;
  };
  // Missing guid, unknown guid, cancelling a completed download, and a wait on an unknown guid,
  // which reports a plain timeout and not an unknown download.
  const Case cases[] = {
      {"yx_get_download", Json::object(), "error: yx_get_download: download_guid is required"},
      {"yx_get_download", {{"download_guid", "nope"}}, "error: unknown download \"nope\""},
      {"yx_cancel_download", Json::object(),
       "error: yx_cancel_download: download_guid is required"},
      {"yx_cancel_download", {{"download_guid", "nope"}}, "error: unknown download \"nope\""},
      {"yx_cancel_download",
       {{"download_guid", guid}},
       "error: download " + quote(guid) + " is already \"completed\", nothing to cancel"},
      {"yx_wait_for_download",
       {{"download_guid", "nope"}, {"timeout_ms", 60}},
       "error: no download completed within 60ms"},
  };
  for (const Case& c : cases) {
    Json args = c.args;
    // session_id is added to every case, so the table holds only what differs; the failure message
    // prints the args without it.
    args["session_id"] = s;
    EXPECT_EQ(call(c.tool, args).text, c.text) << c.tool << " " << toJSON(c.args);
  }
  // After the run of bad calls the good download can still be fetched, so the errors left the
  // session usable.
  EXPECT_FALSE(call("yx_get_download", {{"session_id", s}, {"download_guid", guid}}).isError);

  ASSERT_TRUE(std::filesystem::exists(dir));
  EXPECT_FALSE(call("yx_close_session", {{"session_id", s}}).isError);
  // Closing the session deletes its download directory along with the session.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(NetChromiumTest, CancelARunningDownload) {
  std::string s = open();
  navigate(s, server_->url("/downloads.html"));
  // The slow file is still arriving when its guid shows up, which the next refusal relies on.
  ASSERT_FALSE(call("yx_click", {{"session_id", s}, {"selector", "#slow"}}).isError);
  std::string guid = guidOf(s, "slow.bin");
  ASSERT_FALSE(guid.empty());
  // A download that has not completed is refused with its current state named.
  EXPECT_EQ(call("yx_get_download", {{"session_id", s}, {"download_guid", guid}}).text,
            "error: download " + quote(guid) + " is \"inProgress\", not completed");

  Reply canceled = call("yx_cancel_download", {{"session_id", s}, {"download_guid", guid}});
  ASSERT_FALSE(canceled.isError) << canceled.text;
  // The cancel reply carries the new state, so the caller needs no second call to confirm it.
  EXPECT_EQ(canceled.text, R"({"canceled":true,"filename":"slow.bin","guid":")" + guid +
                               R"(","state":"canceled"})");
  // A second cancel is refused because the state is no longer in progress.
  EXPECT_EQ(call("yx_cancel_download", {{"session_id", s}, {"download_guid", guid}}).text,
            "error: download " + quote(guid) + " is already \"canceled\", nothing to cancel");
  // A canceled download counts as finished for a wait without a guid.
  Reply any = call("yx_wait_for_download", {{"session_id", s}, {"timeout_ms", 1000}});
  // A wait with no guid returns the canceled download, because a canceled one counts as finished.
  EXPECT_EQ(any.doc["state"], "canceled") << any.text;
}

// --- Network tracking ----------------------------------------------------------------------------

TEST_F(NetChromiumTest, ResponseRecordsMaskSensitiveHeadersInAnyCase) {
  std::string s = open();
  // The route answers with the query's pairs as response headers; the names mix letter case so
  // masking must ignore case, and %3D arrives as '='.
  navigate(s, server_->url("/with-headers?Authorization=Bearer-abc&COOKIE=c%3D1&"
                           "proxy-Authorization=Basic-xyz&X-Plain=keep&Set-Cookie=sid%3Dtop"));
  // No timeout is given, so the tool's default wait applies.
  Reply r = call("yx_wait_for_response", {{"session_id", s}, {"url_pattern", "/with-headers"}});
  ASSERT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.doc["status"], 200);
  EXPECT_EQ(r.doc["method"], "GET");
  EXPECT_EQ(r.doc["failed"], false);
  const Json& h = r.doc["headers"];
  // A count of 1 shows the masked value replaced the header instead of sitting beside it.
  EXPECT_EQ(header(h, "authorization"), std::make_pair(std::string("[redacted]"), 1)) << r.text;
  EXPECT_EQ(header(h, "cookie"), std::make_pair(std::string("[redacted]"), 1)) << r.text;
  EXPECT_EQ(header(h, "proxy-authorization"), std::make_pair(std::string("[redacted]"), 1));
  EXPECT_EQ(header(h, "x-plain").first, "keep");
  // Chromium may keep Set-Cookie for its extra-info events; where it reports it, it is masked.
  if (header(h, "set-cookie").second > 0) {
    EXPECT_EQ(header(h, "set-cookie").first, "[redacted]");
  }
  // The secret values must not appear anywhere in the header JSON, not only under their own names.
  for (std::string_view secret : {"Bearer-abc", "c=1", "Basic-xyz", "sid=top"}) {
    EXPECT_THAT(toJSON(h), Not(HasSubstr(std::string(secret))));
  }

  // A response event that carries Set-Cookie, in the session's own CDP session.
  std::string cdpSess = host_->sessionStateOf(s)->sess->CDPSess;
  // Injected through routeEvent, the entry point the browser's events reach, with the CDP session
  // id that marks the event as this session's.
  host_->routeEvent(
      "Network.requestWillBeSent", cdpSess,
      R"({"requestId":"fake-1","request":{"url":"http://fake.invalid/x","method":"GET"}})");
  // Two Set-Cookie headers differing only in case, so each spelling must be masked on its own.
  host_->routeEvent(
      "Network.responseReceived", cdpSess,
      R"({"requestId":"fake-1","response":{"status":204,"statusText":"No Content",)"
      R"("headers":{"SET-COOKIE":"sid=secret","sEt-CoOkIe":"b=secret2","X-A":"1"}}})");
  // loadingFinished ends the request the way a real one ends, so the wait finds a finished record.
  host_->routeEvent("Network.loadingFinished", cdpSess, R"({"requestId":"fake-1"})");
  Reply fake = call("yx_wait_for_response", {{"session_id", s}, {"url_pattern", "fake.invalid"}});
  // Keys keep their own case and are sorted bytewise: "SET-COOKIE" and "X-A" before "sEt-CoOkIe",
  // since upper case sorts first.
  EXPECT_EQ(fake.text,
            R"({"error_text":"","failed":false,"headers":{"SET-COOKIE":"[redacted]",)"
            R"("X-A":"1","sEt-CoOkIe":"[redacted]"},"method":"GET","request_id":"fake-1",)"
            R"("status":204,"status_text":"No Content","url":"http://fake.invalid/x"})");
  // Events of another CDP session are not this session's.
  host_->routeEvent("Network.requestWillBeSent", "not-a-session",
                    R"({"requestId":"fake-2","request":{"url":"http://fake.invalid/2"}})");
  // The event carried an unknown CDP session id, so nothing is recorded and the 100 ms wait ends
  // in an error.
  EXPECT_TRUE(call("yx_wait_for_response",
                   {{"session_id", s}, {"url_pattern", "invalid/2"}, {"timeout_ms", 100}})
                  .isError);
}

TEST_F(NetChromiumTest, WaitForAPostAndReadItsBody) {
  std::string s = open();
  navigate(s, server_->url("/blank.html"));
  // The fetch finishes before the wait below starts; "true" shows the echo route answered with
  // JSON.
  EXPECT_EQ(eval(s,
                 "fetch('/echo/headers?p=1', {method: 'POST', body: 'x'}).then(r => r.text())"
                 ".then(t => JSON.parse(t) !== null)"),
            "true");
  // Requests from before the call count; "post" matches POST.
  Reply r = call("yx_wait_for_response",
                 {{"session_id", s}, {"url_pattern", "/echo/headers"}, {"method", "post"}});
  ASSERT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.doc["method"], "POST");
  EXPECT_EQ(r.doc["url"], server_->url("/echo/headers?p=1"));
  // The same URL with method GET finds nothing, since only the POST was made.
  EXPECT_EQ(call("yx_wait_for_response", {{"session_id", s},
                                          {"url_pattern", "/echo/headers"},
                                          {"method", "get"},
                                          {"timeout_ms", 150}})
                .text,
            "error: no response matched within 150ms");

  std::string id = r.doc["request_id"].get<std::string>();
  // The body is fetched by the request id taken from the matched response record.
  Reply body = call("yx_get_response_body", {{"session_id", s}, {"request_id", id}});
  ASSERT_FALSE(body.isError) << body.text;
  EXPECT_EQ(body.content[0]["resource"]["uri"], "yx://response-body/" + id);
  EXPECT_EQ(body.content[0]["resource"]["mimeType"], "application/octet-stream");
  auto bytes = base64Decode(body.content[0]["resource"]["blob"].get<std::string>());
  ASSERT_TRUE(bytes);
  auto echoed = parseJSON(*bytes);
  ASSERT_TRUE(echoed) << *bytes;
  // The echoed request headers show content-length "1", the one byte of the body 'x'.
  EXPECT_EQ(header(*echoed, "content-length").first, "1");

  // A response without body bytes gives an empty blob.
  EXPECT_EQ(eval(s, "fetch('/download?size=0&name=empty.bin').then(r => r.text())"), "\"\"");
  // The pattern "size=0" picks out this request among those already recorded.
  Reply empty = call("yx_wait_for_response", {{"session_id", s}, {"url_pattern", "size=0"}});
  ASSERT_FALSE(empty.isError) << empty.text;
  Reply emptyBody =
      call("yx_get_response_body", {{"session_id", s}, {"request_id", empty.doc["request_id"]}});
  ASSERT_FALSE(emptyBody.isError) << emptyBody.text;
  // A response with no body yields an empty blob, not an error.
  EXPECT_EQ(emptyBody.content[0]["resource"]["blob"], "");

  EXPECT_EQ(call("yx_get_response_body", {{"session_id", s}}).text,
            "error: yx_get_response_body: request_id is required");
  EXPECT_EQ(call("yx_get_response_body", {{"session_id", s}, {"request_id", "nope"}}).text,
            "error: unknown request \"nope\"");
}

// --- Interception --------------------------------------------------------------------------------

TEST_F(NetChromiumTest, BlockPatternsFailMatchingRequests) {
  std::string s = open();
  // The counts are read first and later compared as differences, since the server and its counters
  // outlive each test.
  int64_t pngBefore = server_->requests("/pics/a.png");
  int64_t gifBefore = server_->requests("/pics/b.gif");
  // The reply counts and lists the patterns now in force.
  EXPECT_EQ(call("yx_block_requests", {{"session_id", s}, {"patterns", {".png"}}}).text,
            "blocking 1 pattern(s): .png");
  navigate(s, server_->url("/img.html"));
  Reply png = call("yx_wait_for_response", {{"session_id", s}, {"url_pattern", ".png"}});
  ASSERT_FALSE(png.isError) << png.text;
  EXPECT_EQ(png.doc["failed"], true);
  EXPECT_THAT(png.doc["error_text"].get<std::string>(), StartsWith("net::ERR_BLOCKED_BY_CLIENT"));
  // A blocked request is recorded as failed, with the browser's blocked-by-client error and null
  // headers because no response arrived.
  EXPECT_EQ(png.doc["headers"], Json());
  EXPECT_FALSE(call("yx_wait_for_response", {{"session_id", s}, {"url_pattern", ".gif"}}).isError);
  EXPECT_EQ(server_->requests("/pics/a.png"), pngBefore);
  // The server never saw the png request, but did see the gif.
  EXPECT_GT(server_->requests("/pics/b.gif"), gifBefore);
  std::string id = png.doc["request_id"].get<std::string>();
  // The body of a failed request is refused, quoting the recorded error text.
  EXPECT_EQ(call("yx_get_response_body", {{"session_id", s}, {"request_id", id}}).text,
            "error: request " + quote(id) + " failed: " + png.doc["error_text"].get<std::string>());

  // Bad input: each a clear error, the interception as it was.
  struct Case {
    Json patterns;
    std::string text;
  };
  // An empty array, a bare string and an array of numbers; the last two fail in argument decoding,
  // before the tool runs.
  const Case cases[] = {
      {Json::array(), "error: yx_block_requests: patterns is required and must be non-empty"},
      {".png",
       "error: invalid arguments: cannot decode string into \"patterns\" (want an array "
       "of strings)"},
      {{1},
       "error: invalid arguments: cannot decode number into \"patterns\" (want an array of "
       "strings)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("yx_block_requests", {{"session_id", s}, {"patterns", c.patterns}}).text,
              c.text);
  }
  // New patterns are added to those already set, so ".png" stays; the reply counts only the two
  // just given.
  EXPECT_EQ(call("yx_block_requests", {{"session_id", s}, {"patterns", {".gif", "nothing"}}}).text,
            "blocking 2 pattern(s): .gif, nothing");
  {
    auto st = state(s);
    // The pattern list is read under networkMu, the lock guarding the session's network fields.
    std::lock_guard lock(st->networkMu);
    EXPECT_EQ(st->blockedPatterns, (std::vector<std::string>{".png", ".gif", "nothing"}));
  }
  EXPECT_EQ(call("yx_unblock_requests", {{"session_id", s}}).text, "unblocked all requests");
  navigate(s, server_->url("/img.html?again"));
  // The images load after navigation returns, so the server count is polled instead of checked
  // once.
  EXPECT_TRUE(eventually([&] { return server_->requests("/pics/a.png") > pngBefore; }));
  // Unblocking twice is harmless.
  EXPECT_EQ(call("yx_unblock_requests", {{"session_id", s}}).text, "unblocked all requests");
}

TEST_F(NetChromiumTest, HeaderRulesReachTheServer) {
  std::string s = open();
  navigate(s, server_->url("/blank.html"));
  // Sends three request headers and returns what the echo route saw; the eval reply is the JSON
  // text of a string, so it is parsed twice, and a failure yields a null Json.
  auto echo = [&](const std::string& path) {
    std::string text = eval(s, "fetch('" + path +
                                   "', {headers: {'x-test': '0', 'X-Drop': 'd', "
                                   "'X-Keep': 'k'}}).then(r => r.text())");
    auto outer = parseJSON(text);  // the JSON text of a string
    EXPECT_TRUE(outer && outer->is_string()) << text;
    auto inner = outer && outer->is_string() ? parseJSON(outer->get<std::string>()) : outer;
    return inner ? *inner : Json();
  };

  // One rule for URLs matching "api": set X-Test (the page sends x-test: 0), add X-Added and
  // remove x-drop.
  Reply set = call("yx_set_header_overrides", {{"session_id", s},
                                               {"overrides",
                                                {{{"url_pattern", "api"},
                                                  {"set", {{"X-Test", "1"}, {"X-Added", "yes"}}},
                                                  {"remove", {"x-drop"}}}}}});
  EXPECT_EQ(set.text, "set 1 header-override rule(s)");

  Json matched = echo("/echo/headers?api=1");
  // A count of 1 shows the rule replaced the lowercase x-test the page sent instead of adding a
  // second one.
  EXPECT_EQ(header(matched, "x-test"), std::make_pair(std::string("1"), 1)) << matched;
  EXPECT_EQ(header(matched, "x-added").first, "yes") << matched;
  EXPECT_EQ(header(matched, "x-drop").second, 0) << matched;
  EXPECT_EQ(header(matched, "x-keep").first, "k") << matched;

  // A URL the rule does not match keeps the page's own headers.
  Json other = echo("/echo/headers?plain=1");
  EXPECT_EQ(header(other, "x-test").first, "0") << other;
  EXPECT_EQ(header(other, "x-drop").first, "d") << other;
  EXPECT_EQ(header(other, "x-added").second, 0) << other;

  // Bad rules: each a clear error, the rules in force unchanged.
  struct Case {
    Json overrides;
    std::string text;
  };
  // A name with a space, a value with CR LF, an empty name in the second rule (the index names
  // rule 1), a string for "set" and a string for a rule.
  const Case cases[] = {
      {{{{"set", {{"Bad Name", "1"}}}}},
       "error: yx_set_header_overrides: overrides[0]: invalid header name \"Bad Name\""},
      {{{{"set", {{"X-A", "1\r\nX-Injected: 1"}}}}},
       "error: yx_set_header_overrides: overrides[0]: the value of header \"X-A\" contains a "
       "line break or NUL"},
      {{{{"url_pattern", "api"}}, {{"remove", {""}}}},
       "error: yx_set_header_overrides: overrides[1]: invalid header name \"\""},
      {{{{"set", "X-A: 1"}}},
       "error: invalid arguments: cannot decode string into \"set\" (want an object of "
       "strings)"},
      {{"rule"},
       "error: invalid arguments: cannot decode string into \"overrides\" (want an "
       "array of objects)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("yx_set_header_overrides", {{"session_id", s}, {"overrides", c.overrides}}).text,
              c.text)
        << toJSON(c.overrides);
  }
  // After all the failed calls the earlier rule still applies.
  EXPECT_EQ(header(echo("/echo/headers?api=2"), "x-test").first, "1");

  // An empty rule array clears the rules, so x-test goes back to the page's value.
  EXPECT_EQ(call("yx_set_header_overrides", {{"session_id", s}, {"overrides", Json::array()}}).text,
            "set 0 header-override rule(s)");
  EXPECT_EQ(header(echo("/echo/headers?api=3"), "x-test").first, "0");
  EXPECT_EQ(call("yx_unblock_requests", {{"session_id", s}}).text, "unblocked all requests");
  {
    auto st = state(s);
    std::lock_guard lock(st->networkMu);
    // yx_unblock_requests also turns interception off, not only the block list.
    EXPECT_FALSE(st->fetchEnabled);
  }
  EXPECT_EQ(header(echo("/echo/headers?api=4"), "x-test").first, "0");
}

TEST_F(NetChromiumTest, ReadingToolsAreRefusedWhileACredentialIsInjected) {
  std::string s = open();
  navigate(s, server_->url("/login.html"));
  // Logs in with the "site" credential registered in configure.
  Reply login = call("yx_login", {{"session_id", s}, {"name", "site"}});
  ASSERT_FALSE(login.isError) << login.text;
  for (const char* tool : {"yx_get_download", "yx_get_response_body"}) {
    // Both id arguments are passed, so the refusal is not hidden behind a missing-argument error.
    EXPECT_THAT(call(tool, {{"session_id", s}, {"download_guid", "g"}, {"request_id", "r"}}).text,
                StartsWith(std::string("error: ") + tool +
                           " is disabled while a credential is injected in this session"));
  }
}

// --- Storage state -------------------------------------------------------------------------------

TEST_F(NetChromiumTest, StorageStateRoundTripIntoAFreshSession) {
  std::string a = open();
  Reply blank = call("yx_export_storage_state", {{"session_id", a}});
  // A fresh session exports an empty cookie array, but null and not an empty array for origins.
  EXPECT_EQ(blank.text, R"({"cookies":[],"origins":null})");

  // The server's /set-cookie route sets the sid cookie on the first origin.
  navigate(a, server_->url("/set-cookie?sid=abc"));
  navigate(a, server_->url("/storage.html"));
  Reply exported = call("yx_export_storage_state", {{"session_id", a}});
  ASSERT_FALSE(exported.isError) << exported.text;
  EXPECT_THAT(exported.text, StartsWith(R"({"cookies":[{)"));
  // One origin entry for the first server, its keys in sorted order.
  EXPECT_THAT(exported.text, HasSubstr(R"(],"origins":[{"origin":")" + server_->origin() +
                                       R"(","local_storage":{"a":"1","b":"2"}}]})"));
  ASSERT_EQ(exported.doc["cookies"].size(), 1u);
  EXPECT_EQ(exported.doc["cookies"][0]["name"], "sid");

  std::string b = open();
  // The second session sits on the other origin, so the import has to write the first origin's
  // storage and then return.
  navigate(b, other_->url("/hello.html"));
  Reply imported =
      call("yx_import_storage_state", {{"session_id", b}, {"storage_state", exported.doc}});
  // The reply counts the cookies and origins written.
  EXPECT_EQ(imported.text, "imported 1 cookie(s) and 1 origin(s) of localStorage");
  // Back where it was, with the cookies and the storage of the other origin.
  EXPECT_EQ(eval(b, "location.href"), quoteJSON(other_->url("/hello.html")));
  Reply cookies = call("yx_get_cookies", {{"session_id", b}});
  EXPECT_THAT(cookies.text, HasSubstr(R"("name":"sid")"));
  navigate(b, server_->url("/blank.html"));
  // Both keys reached the first origin's localStorage in the fresh session.
  EXPECT_EQ(eval(b, "localStorage.getItem('a') + localStorage.getItem('b')"), "\"12\"");

  // A document longer than a reply carries whole is refused, not cut short.
  eval(b, "localStorage.setItem('big', 'x'.repeat(100000)); true");
  Reply big = call("yx_export_storage_state", {{"session_id", b}});
  // One key of 100000 bytes puts the document over the limit; only the size's leading digit is
  // pinned because the rest depends on what else is stored.
  EXPECT_TRUE(big.isError);
  EXPECT_THAT(big.text, AllOf(StartsWith("error: yx_export_storage_state: the storage state is 1"),
                              HasSubstr(" bytes, more than the 100000 a reply carries whole")));
}

TEST_F(NetChromiumTest, StorageStateImportRefusals) {
  std::string s = open();
  navigate(s, server_->url("/blank.html"));
  struct Case {
    Json args;
    std::string text;
  };
  // Missing, a JSON string instead of an object, cookies as an object, local_storage as an array,
  // null (which imports nothing) and a file: origin refused by the navigation check.
  const Case cases[] = {
      {Json::object(), "error: yx_import_storage_state: storage_state is required"},
      {{{"storage_state", R"({"cookies":[]})"}},
       "error: yx_import_storage_state: storage_state is not valid JSON: want an object, not a "
       "string"},
      {{{"storage_state", {{"cookies", {{"name", "a"}}}}}},
       "error: yx_import_storage_state: storage_state is not valid JSON: \"cookies\": want an "
       "array, not an object"},
      {{{"storage_state", {{"origins", {{{"origin", "http://x"}, {"local_storage", {1}}}}}}}},
       "error: yx_import_storage_state: storage_state is not valid JSON: \"origins\"[0]"
       ".local_storage: want an object of strings, not an array"},
      {{{"storage_state", nullptr}}, "imported 0 cookie(s) and 0 origin(s) of localStorage"},
      {{{"storage_state", {{"origins", {{{"origin", "file:///tmp"}}}}}}},
       "error: import localStorage for \"file:///tmp\": yx_navigate: only http(s) URLs are "
       "allowed (refused scheme \"file\" \u2014 file:, chrome:, data:, view-source:, etc. can "
       "read local files and inherited secrets)"},
  };
  for (const Case& c : cases) {
    Json args = c.args;
    args["session_id"] = s;
    EXPECT_EQ(call("yx_import_storage_state", args).text, c.text) << toJSON(c.args);
  }
  // After every refusal the page is still where it was.
  EXPECT_EQ(eval(s, "location.href"), quoteJSON(server_->url("/blank.html")));

  // An origin whose page redirects to another site is skipped and named; nothing is written there.
  std::string redirecting = server_->url("/redirect?to=" + other_->url("/hello.html"));
  // The first origin redirects to the other server, so its page ends on another origin and it is
  // skipped; the second origin is written.
  Json doc = {{"cookies", {{{"name", "k"}, {"value", "v"}, {"url", server_->origin()}}}},
              {"origins",
               {{{"origin", redirecting}, {"local_storage", {{"planted", "1"}}}},
                {{"origin", other_->origin()}, {"local_storage", {{"kept", "2"}}}}}}};
  Reply r = call("yx_import_storage_state", {{"session_id", s}, {"storage_state", doc}});
  EXPECT_EQ(r.text, "imported 1 cookie(s) and 1 origin(s) of localStorage; skipped " +
                        quote(redirecting) + ": the page ended on " + quote(other_->origin()));
  navigate(s, other_->url("/hello.html"));
  // The skipped entry's key was not written to the origin the redirect reached.
  EXPECT_EQ(eval(s, "localStorage.getItem('planted')"), "null");
  EXPECT_EQ(eval(s, "localStorage.getItem('kept')"), "\"2\"");
}

}  // namespace
}  // namespace yx::tools
