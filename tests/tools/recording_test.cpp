// The recording's event path without a browser: which events are recorded on which track, when,
// and what of a network event a recording may keep.
#include "tools/recording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"

namespace yx::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Network methods go to network and console methods to console. Page.frameNavigated goes to
// session. Frames, bindings, target and fetch events, and a bare domain name, get an empty track
// and are not recorded.
TEST(DemuxTrackTest, ByMethod) {
  struct Case {
    std::string method, track;
  };
  const std::vector<Case> cases = {
      {"Page.screencastFrame", ""},
      {"Runtime.bindingCalled", ""},
      {"Network.requestWillBeSent", "network"},
      {"Network.responseReceivedExtraInfo", "network"},
      {"Runtime.consoleAPICalled", "console"},
      {"Log.entryAdded", "console"},
      {"Page.frameNavigated", "session"},
      {"Target.targetCreated", ""},
      {"Fetch.requestPaused", ""},
      {"Page", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(demuxTrack(c.method), c.track) << c.method;
}

// Keeps the existing reasons first and appends each new message in order. A message already
// present, or repeated among the new errors, is added only once.
TEST(DegradationReasonsTest, AppendsEachMessageOnceInOrder) {
  std::vector<std::string> got = appendRecordingDegradationReasons(
      {"stop video: a"}, {Error("stop DOM track: b"), Error("stop video: a"),
                          Error("stop DOM track: b"), Error("stop screenshots: c")});
  EXPECT_EQ(
      got, (std::vector<std::string>{"stop video: a", "stop DOM track: b", "stop screenshots: c"}));
  // Empty inputs give an empty list.
  EXPECT_TRUE(appendRecordingDegradationReasons({}, {}).empty());
}

TEST(HandleEventTest, PublishesOnlyWhileAccepting) {
  // A subscriber with room for 64 events, which is enough for everything this test publishes.
  auto bus = event::NewBus(event::NewEmitter("s_test", "t_test").value());
  auto sub = event::NewSubscriber("all", {}, 64);
  ASSERT_TRUE(bus->Subscribe(sub));
  Recording r;
  const std::string params = R"({"type":"log","args":[{"value":"<b>"}]})";

  r.handleEvent(*bus, "Runtime.consoleAPICalled", params);  // before the start committed
  // Nothing was published while accepting was false.
  EXPECT_FALSE(sub->C().TryRecv());

  r.accepting = true;
  r.handleEvent(*bus, "Runtime.consoleAPICalled", params);
  r.handleEvent(*bus, "Page.screencastFrame", R"({"data":"","sessionId":1})");  // not recorded
  r.handleEvent(*bus, "Target.attachedToTarget", "{}");                         // not recorded
  // Page.loadEventFired is recorded on the session track, just as Page.frameNavigated is.
  r.handleEvent(*bus, "Page.loadEventFired", R"({"timestamp":1.5})");
  auto first = sub->C().TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->track, "console");
  EXPECT_EQ(first->type, "Runtime.consoleAPICalled");
  // Compared as parsed JSON, so differences of spacing or key order do not fail the check.
  EXPECT_EQ(parseJSON(*first->payload).value(), parseJSON(params).value());
  auto second = sub->C().TryRecv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->track, "session");
  EXPECT_EQ(second->type, "Page.loadEventFired");
  // Exactly two events were published; the frame and the attach event were dropped.
  EXPECT_FALSE(sub->C().TryRecv());

  r.accepting = false;  // the stop has begun
  r.handleEvent(*bus, "Page.loadEventFired", "{}");
  EXPECT_FALSE(sub->C().TryRecv());
}

// Chromium reports cookies and credentials in several places of its network events, some only in
// the extra-info events; every one is masked, in any letter case.
TEST(MaskRecordedNetworkParamsTest, SensitiveValuesAreMaskedWherever) {
  struct Case {
    std::string name, method, params;
    std::vector<std::string> kept;  // texts that must stay
  };
  const std::vector<Case> cases = {
      {"request headers",
       "Network.requestWillBeSent",
       R"({"requestId":"1","request":{"url":"http://a/","headers":{"AUTHORIZATION":"Bearer sekret1","Accept":"*/*"}}})",
       {"Accept", "*/*", "AUTHORIZATION"}},
      {"response headers and raw text",
       "Network.responseReceived",
       R"({"response":{"headers":{"set-cookie":"sid=sekret2"},"headersText":"HTTP/1.1 200 OK\r\nSet-Cookie: sid=sekret3\r\nX-A: b\r\n","requestHeaders":{"Cookie":"sid=sekret4"},"requestHeadersText":"GET / HTTP/1.1\nproxy-authorization: Basic sekret5\n"}})",
       {"HTTP/1.1 200 OK", "X-A: b", "GET / HTTP/1.1"}},
      {"request extra info",
       "Network.requestWillBeSentExtraInfo",
       R"({"headers":{"Cookie":"sid=sekret6"},"associatedCookies":[{"blockedReasons":[],"cookie":{"name":"sid","value":"sekret7","domain":"a"}}]})",
       {"\"name\":\"sid\"", "\"domain\":\"a\""}},
      {"response extra info",
       "Network.responseReceivedExtraInfo",
       R"({"headers":{"Set-Cookie":"sid=sekret8"},"headersText":"HTTP/1.1 200 OK\r\nset-cookie: sid=sekret9","blockedCookies":[{"blockedReasons":["SecureOnly"],"cookieLine":"sid=sekretA","cookie":{"name":"sid","value":"sekretB"}}]})",
       {"SecureOnly"}},
  };
  // In each case no secret is left and at least one value became "[redacted]". The named texts
  // survive, and the result is still valid JSON. Masked places include header objects, raw header
  // text lines, cookie values and blocked cookie lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = maskRecordedNetworkParams(c.method, c.params);
    EXPECT_THAT(out, Not(HasSubstr("sekret")));
    EXPECT_THAT(out, HasSubstr("[redacted]"));
    for (const std::string& k : c.kept) EXPECT_THAT(out, HasSubstr(k));
    EXPECT_TRUE(parseJSON(out));
  }
}

TEST(MaskRecordedNetworkParamsTest, EverythingElseComesBackByteForByte) {
  const std::string plain = R"({"requestId":"1", "request":{"headers":{"Accept":"*/*"}}})";
  // Nothing to mask, so the input comes back unchanged, spacing included.
  EXPECT_EQ(maskRecordedNetworkParams("Network.requestWillBeSent", plain), plain);
  // Not a network event, though it names a cookie.
  const std::string console = R"({"args":[{"value":"Cookie: x"}], "headers":{"Cookie":"x"}})";
  // Only network methods are masked; any other method passes through untouched.
  EXPECT_EQ(maskRecordedNetworkParams("Runtime.consoleAPICalled", console), console);
  // Text that is not JSON is left to the bus, which refuses it.
  EXPECT_EQ(maskRecordedNetworkParams("Network.x", "{\"cookie\":"), "{\"cookie\":");
}

}  // namespace
}  // namespace yx::tools
