// The recording session over a real bus and a real log: the spool layout, pause, the terminal
// seal, finish with and without the size limit, opening failures, and bundles that verify or are
// destroyed while the spool stays for a retry.
#include "recorder/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "bundle_test_support.h"

namespace yx::recorder {
namespace {

using namespace yx::bundle::testing;

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0); }

  std::unique_ptr<Session> open() {
    auto s = Open("s_0123456789abcdef01234567", bus, dir);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // The events of the finished bundle, decoded.
  std::vector<event::Event> bundled() {
    std::vector<event::Event> out;
    event::EventDecoder dec;
    for (const auto& line : linesOf(readFile(dir + "/bundle/events.ndjson"))) {
      out.push_back(dec.decode(std::string_view(line).substr(0, line.size() - 1)).value());
    }
    return out;
  }

  TempDir tmp;
  std::string dir = tmp / "yx-rec-test";
  std::shared_ptr<event::Bus> bus = newBus();
};

TEST_F(RecorderTest, RecordsIntoTheSpoolAndBundlesWhatItRecorded) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(exists(dir + "/wal/events.ndjson"));
  EXPECT_EQ(s->artifactsDir(), dir + "/artifacts");
  EXPECT_TRUE(std::filesystem::is_directory(s->artifactsDir()));
  EXPECT_EQ(modeOf(s->artifactsDir()), 0750 & ~currentUmask());
  ASSERT_TRUE(bus->Publish("video", "started"));
  ASSERT_TRUE(bus->Publish("network", "Network.responseReceived", Json{{"status", 200}}));
  ASSERT_TRUE(bus->Publish("actions", "started"));
  writeFile(s->artifactsDir() + "/session.mp4", filler(300000));

  auto m = s->BundleWithCDPDropped(dir + "/bundle", {"never-typed"}, 4);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->sessionID, "s_0123456789abcdef01234567");
  EXPECT_EQ(m->tenantID, "t_local");
  EXPECT_EQ(m->eventCount, 3);
  EXPECT_EQ(m->firstSeq, 1u);
  EXPECT_EQ(m->lastSeq, 3u);
  EXPECT_EQ(m->dropped, 4u);
  EXPECT_EQ(m->cdpDropped, 4u);
  EXPECT_EQ(m->canary, (bundle::CanarySummary{true, 1, true}));
  EXPECT_EQ(m->files.back().path, "artifacts/session.mp4");
  EXPECT_TRUE(bundle::Verify(dir + "/bundle")) << bundle::Verify(dir + "/bundle").error().message();

  // Finished: the log has left the bus, and finishing again is a quiet success.
  ASSERT_TRUE(bus->Publish("actions", "finished"));
  EXPECT_EQ(readFile(dir + "/wal/events.ndjson"), readFile(dir + "/bundle/events.ndjson"));
  EXPECT_TRUE(s->Finish(Context()));
  EXPECT_TRUE(s->Close());
}

TEST_F(RecorderTest, PauseKeepsLaterEventsOutButTheTerminalEventIn) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(bus->Publish("actions", "started"));
  ASSERT_TRUE(bus->Publish("actions", "finished"));
  ASSERT_TRUE(s->Pause());
  ASSERT_TRUE(s->Pause());
  ASSERT_TRUE(bus->Publish("video", "stopped"));
  Json reasons = {{"phase", "track_stop"}, {"reasons", {"stop video: encoder hung"}}};
  ASSERT_TRUE(s->SealWithEvent(Context().withTimeout(std::chrono::seconds(5)), "session",
                               "recording_degraded", reasons));
  ASSERT_TRUE(bus->Publish("screenshots", "stopped"));

  ASSERT_TRUE(s->BundleWithCDPDropped(dir + "/bundle", {}, 0));
  auto events = bundled();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "started");
  EXPECT_EQ(events[1].type, "finished");
  EXPECT_EQ(events[2].track, "session");
  EXPECT_EQ(events[2].type, "recording_degraded");
  EXPECT_EQ(events[2].seq, 4u);
  EXPECT_EQ(events[2].payload, R"({"phase":"track_stop","reasons":["stop video: encoder hung"]})");
}

TEST_F(RecorderTest, SecondSealPublishesNothingAndOnlyWaits) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(bus->Publish("actions", "started"));
  ASSERT_TRUE(s->SealWithEvent(Context(), "session", "recording_degraded"));
  uint64_t seq = bus->emitter().seq();
  EXPECT_TRUE(s->SealWithEvent(Context(), "session", "recording_degraded"));
  EXPECT_EQ(bus->emitter().seq(), seq);
  // Pausing a sealed recording does nothing; finishing it reports the log's (clean) end.
  EXPECT_TRUE(s->Pause());
  EXPECT_TRUE(s->Finish(Context()));
  ASSERT_TRUE(s->BundleWithCDPDropped(dir + "/bundle", {}, 0));
  auto events = bundled();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, "recording_degraded");
}

TEST_F(RecorderTest, FailedSealMarksNothing) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(bus->Publish("actions", "started"));
  ASSERT_TRUE(s->Finish(Context()));
  // The log has already left the bus: the terminal event has nobody to reach.
  auto sealed = s->SealWithEvent(Context(), "session", "recording_degraded");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), "event: required subscriber \"wal\" is not registered");
  // Not marked sealed: Pause still goes to the log (which is gone from the bus).
  EXPECT_FALSE(s->Pause());
  ASSERT_TRUE(s->BundleWithCDPDropped(dir + "/bundle", {}, 0));
  EXPECT_EQ(bundled().size(), 1u);
}

TEST_F(RecorderTest, SealWaitsForTheLogWithinItsContext) {
  auto s = open();
  ASSERT_TRUE(s);
  Context ended = Context().withCancel();
  ended.cancel();
  // The queue has room, so the terminal event is delivered; the wait for the log is cut short.
  auto sealed = s->SealWithEvent(ended, "session", "recording_degraded");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), "wal: finish detached: context canceled");
  // The terminal event is in: a retry only waits.
  uint64_t seq = bus->emitter().seq();
  EXPECT_TRUE(s->SealWithEvent(Context(), "session", "recording_degraded"));
  EXPECT_EQ(bus->emitter().seq(), seq);
}

TEST_F(RecorderTest, SizeLimitOfTheLogCountsAsANormalEnd) {
  // Lines of 484 bytes: two fit, the third does not, its marker (under 300) does.
  auto s = OpenWithWALMaxBytes("s_1", bus, dir, 1300);
  ASSERT_TRUE(s) << s.error().message();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(bus->Publish("actions", "started", Json{{"i", i}, {"pad", std::string(300, 'p')}}));
  }
  EXPECT_TRUE((*s)->Finish(Context()));
  auto m = (*s)->BundleWithCDPDropped(dir + "/bundle", {}, 0);
  ASSERT_TRUE(m) << m.error().message();
  auto events = bundled();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back().type, "recording_degraded");
  EXPECT_TRUE(events.back().payload->starts_with(R"({"limit_bytes":1300,"phase":"wal_capacity")"));
}

TEST_F(RecorderTest, BundlingFinishesARunningOrPausedRecordingFirst) {
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "paused" : "running");
    std::filesystem::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
    bus = newBus();
    auto s = open();
    ASSERT_TRUE(s);
    for (int i = 0; i < 1000; ++i)
      ASSERT_TRUE(bus->Publish("network", "Network.x", Json{{"i", i}}));
    if (pause) {
      ASSERT_TRUE(s->Pause());
    }
    auto m = s->BundleWithCDPDropped(dir + "/bundle", {}, 0);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->eventCount, 1000);
    EXPECT_EQ(m->trackCounts.at("network"), 1000);
    EXPECT_TRUE(bundle::Verify(dir + "/bundle"));
  }
}

TEST_F(RecorderTest, OpenFailuresLeaveTheBusWithoutALog) {
  {
    SCOPED_TRACE("bus already recorded");
    auto other = event::NewSubscriber("wal", {}, 1);
    ASSERT_TRUE(bus->Subscribe(other));
    auto s = Open("s_1", bus, dir);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "wal: subscribe: event: subscriber ID already registered: \"wal\"");
    bus->Unsubscribe("wal");
  }
  {
    SCOPED_TRACE("artifacts cannot be created");
    writeFile(dir + "/artifacts", "a file");
    auto s = Open("s_1", bus, dir);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "recorder: mkdir " + dir + "/artifacts: not a directory");
    // The log was stopped again: the bus takes a new one.
    EXPECT_TRUE(bus->Subscribe(event::NewSubscriber("wal", {}, 1)));
  }
}

// A canary typed into the session turns up in a media file across a 64 KiB
// boundary. The bundle is destroyed, the spool stays, and a later attempt assembles again from it.
TEST_F(RecorderTest, CanaryInAnArtifactDestroysTheBundleAndTheSpoolStaysForARetry) {
  auto s = open();
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bus->Publish("actions", "started", Json{{"i", i}}));
  std::string shot = filler(2 * bundle::kScanChunk);
  shot.replace(bundle::kScanChunk - 5, 10, "Pa55w0rd!x");
  writeFile(s->artifactsDir() + "/shot-0001.png", shot);
  ASSERT_TRUE(s->Finish(Context()));
  std::string log = readFile(dir + "/wal/events.ndjson");
  ASSERT_EQ(linesOf(log).size(), 5u);

  auto m = s->BundleWithCDPDropped(dir + "/bundle", {"user@example.test", "Pa55w0rd!x"}, 0);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(bundle::ErrBundleIncomplete));
  EXPECT_FALSE(exists(dir + "/bundle"));
  EXPECT_EQ(readFile(dir + "/wal/events.ndjson"), log);
  EXPECT_EQ(readFile(s->artifactsDir() + "/shot-0001.png"), shot);

  // The offending file is dealt with; the same session assembles from the same spool.
  std::filesystem::remove(s->artifactsDir() + "/shot-0001.png");
  m = s->BundleWithCDPDropped(dir + "/bundle", {"user@example.test", "Pa55w0rd!x"}, 0);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->eventCount, 5);
  EXPECT_TRUE(bundle::Verify(dir + "/bundle"));
}

// Stops racing with publishers on several threads: the terminal event is always the last line,
// and the numbers in the log only grow.
TEST_F(RecorderTest, NothingFollowsTheTerminalEventUnderConcurrentPublishing) {
  auto s = open();
  ASSERT_TRUE(s);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        (void)bus->Publish("network", "Network.x", Json{{"t", t}, {"i", i}});
      }
    });
  }
  auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (bus->emitter().seq() < 2000 && SteadyClock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(s->Pause());
  ASSERT_TRUE(s->SealWithEvent(Context().withTimeout(std::chrono::seconds(10)), "session",
                               "recording_degraded"));
  stop = true;
  publishers.clear();

  ASSERT_TRUE(s->BundleWithCDPDropped(dir + "/bundle", {}, 0));
  auto events = bundled();
  ASSERT_GE(events.size(), 2001u);
  EXPECT_EQ(events.back().type, "recording_degraded");
  for (size_t i = 1; i < events.size(); ++i) ASSERT_LT(events[i - 1].seq, events[i].seq);
}

}  // namespace
}  // namespace yx::recorder
