// The event record: emitter stamping, payload encoding, the JSON form and its decoding.
#include "event/event.h"

#include <gtest/gtest.h>

#include <atomic>

#include "event_test_support.h"

namespace yx::event {
namespace {

TEST(EmitterTest, RejectsMissingIdsTenantFirst) {
  struct Case {
    std::string sid, tid, want;
  } cases[] = {
      {"", "", "event: TenantID is required (INV-E-003); use TenantLocal for self-hosted"},
      {"s_1", "", "event: TenantID is required (INV-E-003); use TenantLocal for self-hosted"},
      {"", "t_local", "event: SessionID is required"},
  };
  // The case with both ids empty reports the tenant error, so TenantID is checked before
  // SessionID.
  for (const auto& c : cases) {
    auto em = NewEmitter(c.sid, c.tid);
    ASSERT_FALSE(em) << c.sid << "/" << c.tid;
    EXPECT_EQ(em.error().message(), c.want);
  }
}

TEST(EmitterTest, StampsIdsClockAndConsecutiveNumbersAcrossTracks) {
  auto clock = std::make_shared<FakeClock>(10, 1000);
  auto em = NewEmitter("s_abc", std::string(TenantLocal), clock).value();
  auto a = em->Next("actions", "started").value();
  clock->set(20, 2000);
  auto b = em->Next("network", "Network.requestWillBeSent", Json{{"k", 1}}).value();
  auto c = em->Next("actions", "finished").value();

  // Numbers run 1, 2, 3 across two tracks, so one counter serves the whole emitter.
  EXPECT_EQ(a.seq, 1u);
  EXPECT_EQ(b.seq, 2u);
  EXPECT_EQ(c.seq, 3u);
  EXPECT_EQ(em->seq(), 3u);
  EXPECT_EQ(a.tsMono, 10);
  EXPECT_EQ(a.tsWall, 1000);
  EXPECT_EQ(b.tsMono, 20);
  EXPECT_EQ(b.tsWall, 2000);
  EXPECT_EQ(a.sessionID, "s_abc");
  EXPECT_EQ(a.tenantID, "t_local");
  EXPECT_EQ(a.runID, "");
  EXPECT_EQ(b.track, "network");
  EXPECT_EQ(b.type, "Network.requestWillBeSent");
  // No payload leaves the optional empty, while a table is encoded into compact JSON text.
  EXPECT_FALSE(a.payload.has_value());
  EXPECT_EQ(b.payload, R"({"k":1})");

  em->SetRunID("r_1");
  EXPECT_EQ(em->Next("actions", "started")->runID, "r_1");
  // Setting an empty run id clears it for later events.
  em->SetRunID("");
  EXPECT_EQ(em->Next("actions", "started")->runID, "");
}

TEST(EmitterTest, MonotonicStampNeverGoesBackwards) {
  auto clock = std::make_shared<FakeClock>(100, 0);
  auto em = NewEmitter("s", "t", clock).value();
  EXPECT_EQ(em->Next("a", "x")->tsMono, 100);
  // The clock goes back from 100 to 50 and then to 70, still below the last stamp, so both events
  // keep 100; once it reaches 200 that reading is used.
  clock->set(50, 0);
  EXPECT_EQ(em->Next("a", "x")->tsMono, 100);
  clock->set(70, 0);
  EXPECT_EQ(em->Next("a", "x")->tsMono, 100);
  clock->set(200, 0);
  EXPECT_EQ(em->Next("a", "x")->tsMono, 200);
}

TEST(EmitterTest, MonotonicClampHoldsAcrossThreads) {
  // Each thread's own sequence of stamps must never decrease, whatever the others did between.
  auto clock = std::make_shared<JitterClock>();
  auto em = NewEmitter("s", "t", clock).value();
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  // Four threads of 5000 calls give 20000 numbers; ok is atomic because every thread may write it.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      int64_t prev = 0;
      for (int i = 0; i < 5000; ++i) {
        int64_t mono = em->Next("a", "x")->tsMono;
        if (mono < prev) ok = false;
        prev = mono;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(em->seq(), 20000u);
}

TEST(EmitterTest, PayloadThatCannotBeEncodedUsesNoNumber) {
  auto em = NewEmitter("s", "t").value();
  ASSERT_EQ(em->Next("a", "x")->seq, 1u);
  // Incomplete raw text fails without using a number, so the next event still gets 2.
  auto bad = em->Next("actions", "failed", RawJSON{R"({"a":)"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("event: marshalling actions/failed payload: "))
      << bad.error().message();
  EXPECT_EQ(em->Next("a", "x")->seq, 2u);
}

TEST(PayloadTest, EncodesTablesSortedAndRawTextCompactAndEscaped) {
  struct Case {
    const char* name;
    PayloadValue in;
    std::optional<std::string> want;
  } cases[] = {
      {"absent", PayloadValue(), std::nullopt},
      {"nullopt", std::nullopt, std::nullopt},
      {"table keys sorted", Json{{"b", 1}, {"a", "<&>"}, {"B", true}},
       R"({"B":true,"a":"\u003c\u0026\u003e","b":1})"},
      {"raw compacted, order kept", RawJSON{" {\n \"b\" : [1, 2.50],\t\"a\" : \"<x> & y\" }\n"},
       R"({"b":[1,2.50],"a":"\u003cx\u003e \u0026 y"})"},
      {"raw keeps escapes and spaces inside strings", RawJSON{R"({"s": "a \" b \\ \u00e9 \n"})"},
       R"({"s":"a \" b \\ \u00e9 \n"})"},
      {"raw line separators", RawJSON{"[\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x82\xac\"]"},
       "[\"\\u2028\\u2029\xe2\x82\xac\"]"},
      {"raw escape needed after blanks were dropped",
       RawJSON{"{ \"a\" : \"x \\\" \xe2\x82\xac\", \"b\" : \"<\" , \"c\" : [ 1 , 2 ] }"},
       "{\"a\":\"x \\\" \xe2\x82\xac\",\"b\":\"\\u003c\",\"c\":[1,2]}"},
      {"raw scalar", RawJSON{"  42 "}, "42"},
      {"raw null", RawJSON{"null"}, "null"},
      {"raw integer beyond 64 bits", RawJSON{R"({"n": 123456789012345678901234567890})"},
       R"({"n":123456789012345678901234567890})"},
      {"table string with invalid UTF-8",
       Json("a\xff"
            "b"),
       R"("a\ufffdb")"},
  };
  for (const auto& c : cases) {
    auto got = c.in.encode();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PayloadTest, RawTextThatIsNotOneJSONDocumentIsRefused) {
  for (const char* text : {"", "{", "{\"a\":1}}", "[1,]", "nul", "{\"a\":\"\xff\"}",
                           "\xef\xbb\xbf{}", "{\"a\":1} {\"b\":2}"}) {
    // Refused: empty text, an unclosed object, a stray closing brace, a trailing comma, a cut-off
    // literal, invalid UTF-8 inside a string, bytes before the document, and two documents in a
    // row.
    EXPECT_FALSE(PayloadValue(RawJSON{text}).encode()) << text;
  }
}

TEST(EventJSONTest, MembersInDeclaredOrderWithOptionalKeysLeftOut) {
  Event ev{.tsMono = -5,
           .tsWall = 1700000000123456789,
           .seq = 18446744073709551615u,
           .sessionID = "s_1",
           .runID = "",
           .tenantID = "t_local",
           .track = "actions",
           .type = "started",
           .payload = std::nullopt};
  // Keys follow declaration order, an empty run id and an absent payload are left out, and -5 and
  // the largest 64-bit seq print in full.
  EXPECT_EQ(Marshal(ev),
            R"({"ts_mono":-5,"ts_wall":1700000000123456789,"seq":18446744073709551615,)"
            R"("session_id":"s_1","tenant_id":"t_local","track":"actions","type":"started"})");
  ev.runID = "r<1>";
  ev.payload = R"({"a":1})";
  // A set run id is escaped like other text, and the payload is spliced in as raw JSON, not quoted
  // as a string.
  EXPECT_EQ(Marshal(ev),
            R"({"ts_mono":-5,"ts_wall":1700000000123456789,"seq":18446744073709551615,)"
            R"("session_id":"s_1","run_id":"r\u003c1\u003e","tenant_id":"t_local",)"
            R"("track":"actions","type":"started","payload":{"a":1}})");
}

TEST(EventJSONTest, MarshalToReplacesWhatTheBufferHeld) {
  Event ev{.seq = 1, .sessionID = "s", .tenantID = "t", .track = "a", .type = "x"};
  std::string buffer(500, '#');
  // The 500 placeholder bytes are replaced, not appended to, and a second call into the same
  // buffer gives the same line.
  MarshalTo(buffer, ev);
  EXPECT_EQ(buffer, Marshal(ev));
  MarshalTo(buffer, ev);
  EXPECT_EQ(buffer, Marshal(ev));
}

TEST(EventJSONTest, TextIsEscapedTheWireWay) {
  auto em = NewEmitter("s\xe2\x80\xa8", "t&").value();
  auto ev = em->Next("tr\"ack", "ty\xc3pe\n", RawJSON{R"({"html":"</script>"})"}).value();
  std::string line = Marshal(ev);
  EXPECT_NE(line.find(R"("session_id":"s\u2028")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("tenant_id":"t\u0026")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("track":"tr\"ack")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("type":"ty\ufffdpe\n")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("payload":{"html":"\u003c/script\u003e"})"), std::string::npos) << line;
}

TEST(EventDecoderTest, ReadsBackWhatMarshalWrites) {
  auto em = NewEmitter("s_1", "t_local", std::make_shared<FakeClock>(3, 4)).value();
  em->SetRunID("run");
  std::vector<Event> events = {
      em->Next("actions", "started").value(),
      em->Next("network", "Network.x", Json{{"u", "<\xe2\x80\xa8>"}, {"n", -1.5}}).value(),
      em->Next("dom", "snapshot", RawJSON{R"([1,"two",{"3":null}])"}).value(),
      em->Next("console", "Log.entryAdded", RawJSON{"\"text\""}).value(),
      em->Next("dom", "mutation", RawJSON{R"({"big":123456789012345678901234567890})"}).value(),
  };
  // One decoder is reused for all five lines. They cover payloads that are absent, a table, an
  // array, a bare string and a 30-digit integer, and each must read back equal.
  EventDecoder decoder;
  for (const auto& ev : events) {
    auto got = decoder.decode(Marshal(ev));
    ASSERT_TRUE(got) << Marshal(ev) << ": " << got.error().message();
    EXPECT_EQ(*got, ev) << Marshal(ev);
  }
}

TEST(EventDecoderTest, ToleratesUnknownAndNullMembersKeepsPayloadText) {
  EventDecoder decoder;
  auto ev = decoder.decode(
      R"( {"seq":7,"extra":{"x":[1,2]},"track":null,"type":"t","payload": [1, 2] ,"ts_mono":null} )");
  // Unknown members are skipped and null members leave default values. The payload keeps its
  // source text with its inner spaces, and blanks around the object are allowed.
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->seq, 7u);
  EXPECT_EQ(ev->track, "");
  EXPECT_EQ(ev->type, "t");
  EXPECT_EQ(ev->payload, "[1, 2]");
  EXPECT_EQ(ev->tsMono, 0);
}

TEST(EventDecoderTest, RefusesWhatIsNotAnEvent) {
  EventDecoder decoder;
  for (const char* text : {"", "not json", "[1]", R"({"seq":"1"})", R"({"seq":-1})",
                           R"({"ts_mono":1.5})", R"({"track":3})", R"({"seq":1)",
                           R"({"seq":1,"payload":{"a":tru}})", "{\"type\":\"\xff\"}"}) {
    // Refused: empty text, non-JSON, a non-object, a string or negative seq, a fractional ts_mono,
    // a numeric track, truncated text, a bad literal inside the payload, and invalid UTF-8.
    EXPECT_FALSE(decoder.decode(text)) << text;
  }
}

TEST(FilterTest, MatchesByTrackTypeAndFirstNumber) {
  Event ev{.seq = 5, .track = "network", .type = "Network.loadingFinished"};
  struct Case {
    const char* name;
    Filter f;
    bool want;
  } cases[] = {
      {"empty", {}, true},
      {"track listed", {.tracks = {"dom", "network"}}, true},
      {"track not listed", {.tracks = {"dom"}}, false},
      {"track case differs", {.tracks = {"Network"}}, false},
      {"type listed", {.types = {"Network.loadingFinished"}}, true},
      {"type not listed", {.types = {"Network.loadingFailed"}}, false},
      {"both listed", {.tracks = {"network"}, .types = {"Network.loadingFinished"}}, true},
      {"track listed, type not", {.tracks = {"network"}, .types = {"x"}}, false},
      {"from this number", {.fromSeq = 5}, true},
      {"from a later number", {.fromSeq = 6}, false},
  };
  // An empty filter accepts everything, and track names are compared case-sensitively. With both
  // lists set, both must match; fromSeq is inclusive, so 5 accepts seq 5 and 6 rejects it.
  for (const auto& c : cases) EXPECT_EQ(c.f.Match(ev), c.want) << c.name;
}

}  // namespace
}  // namespace yx::event
