// The writing side of the log: lines, permissions, the periodic flush, the size limit, pause and
// the terminal event, stopping with and without time, and start-up failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "wal/wal.h"
#include "wal_test_support.h"

namespace yx::wal {
namespace {

using namespace yx::wal::testing;
// Upper bound for every wait in these tests: it caps the polling loops and the contexts given to
// stops, so a recorder that hangs fails the test instead of blocking it.
constexpr auto kWait = std::chrono::seconds(10);

// umask can only be read by setting it, so this sets 0 and at once puts the old mask back. The
// expected modes below are the requested bits minus this mask: with a mask of 077, 0640 becomes
// 0600 and 0750 becomes 0700.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Keeps only the permission, setuid, setgid and sticky bits (07777), dropping the file-type bits
// so the result compares directly with 0640 or 0750. A failed stat is a non-fatal failure naming
// the path, and the zeroed struct then gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Three payload forms are published: none, raw JSON text, and a Json object with keys out of order
// and non-ASCII bytes. The file must equal the concatenated lineOf of the returned events, that
// is, exactly Marshal plus a newline per event, in publish order.
TEST(RecorderTest, WritesEveryEventAsOneLineWithTheRightPermissions) {
  TempDir tmp;
  auto bus = newBus();
  std::string dir = tmp / "rec/wal";
  // The directory is two levels below the temporary one, so the recorder must create both missing
  // parents; both are checked for 0750 after the mask.
  auto rec = StartRecorder(bus, {.dir = dir}).value();
  std::string want;
  want += lineOf(bus->Publish("actions", "started").value());
  want += lineOf(bus->Publish("network", "Network.x", event::RawJSON{R"({"u": "<a>"})"}).value());
  want += lineOf(bus->Publish("dom", "snapshot", Json{{"z", 1}, {"a", "\xe2\x80\xa8"}}).value());
  // The file is read only after Stop, which must have flushed everything published before it.
  ASSERT_TRUE(rec->Stop());

  EXPECT_EQ(readFile(dir + "/events.ndjson"), want);
  EXPECT_EQ(rec->Stats().written, 3u);
  EXPECT_EQ(rec->Stats().dropped, 0u);
  mode_t mask = currentUmask();
  EXPECT_EQ(modeOf(dir + "/events.ndjson"), 0640 & ~mask);
  EXPECT_EQ(modeOf(dir), 0750 & ~mask);
  EXPECT_EQ(modeOf(tmp / "rec"), 0750 & ~mask);

  // Stopping again reports the same (no) failure and detaches nothing else.
  auto next = event::NewSubscriber("wal", {}, 1);
  // This subscription under the same ID succeeds only because the first Stop removed the
  // recorder's. The later Stop and FinishDetached must leave this new subscriber open.
  ASSERT_TRUE(bus->Subscribe(next));
  EXPECT_TRUE(rec->Stop());
  EXPECT_TRUE(rec->FinishDetached(Context()));
  EXPECT_FALSE(next->closed());
}

// A 1001-byte file is already there; after one event the file holds only that event's line, so
// start-up truncates rather than appends.
TEST(RecorderTest, TruncatesAnExistingLog) {
  TempDir tmp;
  writeFile(tmp / "events.ndjson", std::string(1000, 'x') + "\n");
  auto bus = newBus();
  auto rec = StartRecorder(bus, {.dir = tmp.path()}).value();
  std::string want = lineOf(bus->Publish("a", "x").value());
  ASSERT_TRUE(rec->Stop());
  EXPECT_EQ(readFile(tmp / "events.ndjson"), want);
}

// With a 10 ms sync interval the line must reach the file while the recorder still runs. The loop
// polls until then, bounded by kWait, and the expectation after it reports the content if it never
// arrives.
TEST(RecorderTest, FlushesOnTheTickWithoutBeingStopped) {
  TempDir tmp;
  auto bus = newBus();
  auto rec = StartRecorder(bus, {.dir = tmp.path(), .syncInterval = std::chrono::milliseconds(10)})
                 .value();
  std::string want = lineOf(bus->Publish("a", "x").value());
  auto deadline = SteadyClock::now() + kWait;
  while (readFile(tmp / "events.ndjson") != want && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(readFile(tmp / "events.ndjson"), want);
  EXPECT_TRUE(rec->Stop());
}

// No maxBytes is given, so nothing may be dropped. The payload is a 2002-byte JSON string, and the
// file size must equal the sum of the 2000 line lengths computed from the returned events.
TEST(RecorderTest, UnlimitedLogWritesEverything) {
  TempDir tmp;
  auto bus = newBus();
  auto rec = StartRecorder(bus, {.dir = tmp.path()}).value();
  std::string payload = filled(2000, 'p');
  size_t bytes = 0;
  for (int i = 0; i < 2000; ++i) {  // about 4 MB: many times the write buffer
    bytes += lineOf(bus->Publish("a", "x", event::RawJSON{payload}).value()).size();
  }
  ASSERT_TRUE(rec->Stop());
  EXPECT_EQ(rec->Stats().written + rec->Stats().dropped, 2000u);
  EXPECT_EQ(rec->Stats().dropped, 0u);
  EXPECT_EQ(std::filesystem::file_size(tmp / "events.ndjson"), bytes);
}

// The size limit: what fits is written (also when it fills the limit exactly); the first event
// that does not fit is replaced by the capacity marker when that fits, and the log ends with
// ErrCapacityExceeded.
TEST(RecorderTest, SizeLimitEndsTheLogWithAMarkerWhenItFits) {
  // A 502-byte JSON string, so the second event's line is much longer than the first and third.
  const std::string big = filled(500, 'b');
  // Publishes the same three events in the same order on whichever bus it is given, so sample
  // lengths and case contents line up index by index.
  auto publishAll = [&](event::Bus& bus) {
    return std::vector<event::Event>{
        bus.Publish("a", "x").value(),
        bus.Publish("a", "x", event::RawJSON{big}).value(),
        bus.Publish("a", "x").value(),
    };
  };
  auto sample = publishAll(*newBus(true));  // the same lines the cases will write
  const int64_t len1 = static_cast<int64_t>(lineOf(sample[0]).size());
  const int64_t len2 = static_cast<int64_t>(lineOf(sample[1]).size());
  const int64_t len3 = static_cast<int64_t>(lineOf(sample[2]).size());
  // The marker is built from the second event with its track, type and payload replaced, using
  // three-digit numbers. Its length therefore matches any marker whose limit and written counts
  // also have three digits, which the assertion below guarantees for the one case that expects a
  // marker.
  event::Event m = sample[1];
  m.track = "session";
  m.type = "recording_degraded";
  m.payload = R"({"limit_bytes":100,"phase":"wal_capacity","written_bytes":100})";
  const int64_t markerLen = static_cast<int64_t>(lineOf(m).size());
  ASSERT_TRUE(len1 >= 100 && len1 + markerLen < 1000);  // both counts have three digits

  // Example with len1 = 150 and markerLen = 200. A limit of 350 writes the first line, then the
  // second does not fit and the 200-byte marker fills the rest exactly: two lines, written = 2. A
  // limit of 349 leaves only the first line, with written = 1.
  struct Case {
    const char* name;
    int64_t limit;
    int lines;  // events written before the limit
    bool marker;
  } cases[] = {
      {"first line fills the limit exactly, marker does not fit", len1, 1, false},
      {"first line one byte too long", len1 - 1, 0, false},
      {"two lines fill the limit exactly", len1 + len2, 2, false},
      {"marker fits in place of the second", len1 + markerLen, 1, true},
      {"marker one byte too long", len1 + markerLen - 1, 1, false},
      {"everything fits exactly", len1 + len2 + len3, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto bus = newBus(true);
    // maxBytes is the only option that differs between cases.
    auto rec = StartRecorder(bus, {.dir = tmp.path(), .maxBytes = c.limit}).value();
    auto published = publishAll(*bus);
    // Bounded by kWait. It succeeds only when all three events fit; otherwise the stop reports
    // ErrCapacityExceeded.
    auto stopped = rec->StopContext(Context().withTimeout(kWait));
    std::string want;
    // The marker replaces the event at index c.lines and keeps that event's other fields. Its
    // written_bytes is the size of the lines before it, and limit_bytes is the case's limit.
    for (int i = 0; i < c.lines; ++i) want += lineOf(published[i]);
    if (c.marker) {
      event::Event marker = published[c.lines];
      marker.track = "session";
      marker.type = "recording_degraded";
      marker.payload = R"({"limit_bytes":)" + std::to_string(c.limit) +
                       R"(,"phase":"wal_capacity","written_bytes":)" + std::to_string(want.size()) +
                       "}";
      want += lineOf(marker);
    }
    EXPECT_EQ(readFile(tmp / "events.ndjson"), want);
    // The marker counts as a written line.
    EXPECT_EQ(rec->Stats().written, static_cast<uint64_t>(c.lines + (c.marker ? 1 : 0)));
    EXPECT_EQ(rec->Stats().dropped, 0u);
    // Only when all three lines fit is the limit never reached. Even a limit filled exactly by
    // earlier lines ends the log once the next event does not fit.
    if (c.lines == 3) {
      EXPECT_TRUE(stopped);
      EXPECT_FALSE(rec->capacity().fired());
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_TRUE(stopped.error().is(ErrCapacityExceeded));
      EXPECT_EQ(stopped.error().message(), "wal: recording capacity exceeded");
      EXPECT_TRUE(rec->capacity().fired());
    }
  }
}

// Two events before the pause are written, and a second Pause still succeeds. Events published
// after the pause are neither written nor counted as dropped, except the terminal event from
// publishRequired. The event after the terminal one is not written either, and FinishDetached
// returns once the terminal event is in the file.
TEST(RecorderTest, AfterPauseOnlyQueuedAndTerminalEventsAreWritten) {
  TempDir tmp;
  auto bus = newBus();
  auto rec = StartRecorder(bus, {.dir = tmp.path()}).value();
  std::string want = lineOf(bus->Publish("a", "x").value());
  want += lineOf(bus->Publish("a", "x").value());
  ASSERT_TRUE(rec->Pause());
  ASSERT_TRUE(rec->Pause());
  ASSERT_TRUE(bus->Publish("a", "x"));
  ASSERT_TRUE(bus->Publish("a", "x"));
  auto terminal = bus->publishRequired(Context().withTimeout(kWait), "wal", "session", "sealed",
                                       Json{{"reason", "stop"}}, true);
  ASSERT_TRUE(terminal);
  want += lineOf(*terminal);
  ASSERT_TRUE(bus->Publish("a", "x"));
  EXPECT_TRUE(rec->FinishDetached(Context().withTimeout(kWait)));
  EXPECT_EQ(readFile(tmp / "events.ndjson"), want);
  EXPECT_EQ(rec->Stats().dropped, 0u);
}

// Publishers keep going while the recording is sealed: the log must end with the terminal event,
// after every event queued before it, in increasing order, with every gap a counted loss.
TEST(RecorderTest, TerminalEventIsTheLastLineWhilePublishersRun) {
  TempDir tmp;
  auto bus = newBus();
  // A ring of 256 is small enough that three publishers outrun the writer, so some events are lost
  // while the recorder runs.
  auto rec = StartRecorder(bus, {.dir = tmp.path(), .ringSize = 256}).value();
  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&] {
      for (int i = 0; !stop && i < 1'000'000; ++i) (void)bus->Publish("a", "x", Json{{"i", i}});
    });
  }
  auto deadline = SteadyClock::now() + kWait;
  while (bus->emitter().seq() < 20000 && SteadyClock::now() < deadline) std::this_thread::yield();
  auto terminal =
      bus->publishRequired(Context().withTimeout(kWait), "wal", "session", "sealed", {}, true);
  // Publishers are stopped only after publishRequired returns, so they run during the whole
  // sealing.
  stop = true;
  for (auto& t : publishers) t.join();
  ASSERT_TRUE(terminal) << terminal.error().message();
  ASSERT_TRUE(rec->FinishDetached(Context().withTimeout(kWait)));

  // Reading back from offset 0 through the reader also checks that every line parses as an event.
  auto reader = NewReader(tmp.path()).value();
  std::vector<uint64_t> seqs;
  ASSERT_TRUE(reader
                  ->ReadFrom(0,
                             [&](const event::Event& ev) -> Status {
                               seqs.push_back(ev.seq);
                               return {};
                             })
                  .status);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.back(), terminal->seq);
  // Sorted with no equal neighbours means strictly increasing sequence numbers.
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end());
  auto stats = rec->Stats();
  EXPECT_EQ(stats.written, seqs.size());
  // Every sequence number up to the terminal event is either a written line or a counted loss;
  // nothing published after it is counted.
  EXPECT_EQ(stats.written + stats.dropped, terminal->seq);
}

// With an already-cancelled context, StopContext fails at once with ErrCanceled. The second,
// unbounded Stop still writes all 1000 events, so the first call did not discard the queue.
TEST(RecorderTest, StopOutlivedByItsContextCanBeWaitedForAgain) {
  TempDir tmp;
  auto bus = newBus();
  auto rec = StartRecorder(bus, {.dir = tmp.path()}).value();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(bus->Publish("a", "x"));
  Context ended = Context().withCancel();
  ended.cancel();
  auto early = rec->StopContext(ended);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "wal: stop: context canceled");
  EXPECT_TRUE(early.error().is(ErrCanceled));
  EXPECT_TRUE(rec->Stop());
  EXPECT_EQ(rec->Stats().written, 1000u);
}

// No terminal event exists yet, so FinishDetached runs out its 10 ms. After
// PublishRequiredAndUnsubscribe, a second call succeeds, and the sealed event is the only line
// written.
TEST(RecorderTest, FinishDetachedOutlivedByItsContext) {
  TempDir tmp;
  auto bus = newBus();
  auto rec = StartRecorder(bus, {.dir = tmp.path()}).value();
  auto early = rec->FinishDetached(Context().withTimeout(std::chrono::milliseconds(10)));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "wal: finish detached: context deadline exceeded");
  ASSERT_TRUE(
      bus->PublishRequiredAndUnsubscribe(Context().withTimeout(kWait), "wal", "session", "sealed"));
  EXPECT_TRUE(rec->FinishDetached(Context().withTimeout(kWait)));
  EXPECT_EQ(rec->Stats().written, 1u);
}

// A ring of one slot forces losses. Every event must be either written or dropped, and the newline
// count equals written, so no lost event leaves a partial line.
TEST(RecorderTest, LostEventsAreCountedNotWritten) {
  TempDir tmp;
  auto bus = newBus();
  auto rec = StartRecorder(bus, {.dir = tmp.path(), .ringSize = 1}).value();
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(bus->Publish("a", "x"));
  ASSERT_TRUE(rec->Stop());
  auto stats = rec->Stats();
  EXPECT_EQ(stats.written + stats.dropped, 20000u);
  std::string text = readFile(tmp / "events.ndjson");
  EXPECT_EQ(static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')), stats.written);
}

// One case puts the directory under a regular file and the other makes the events path a
// directory. After each failed start, a new "wal" subscriber is accepted on the same bus, so the
// failure left no subscription behind.
TEST(StartRecorderTest, FailuresLeaveNoSubscription) {
  TempDir tmp;
  writeFile(tmp / "file", "x");
  std::filesystem::create_directories(tmp / "taken/events.ndjson");
  struct Case {
    const char* name;
    std::string dir;
    std::string want;
  } cases[] = {
      {"directory under a file", tmp / "file/wal",
       "wal: mkdir " + (tmp / "file/wal") + ": mkdir " + (tmp / "file") + ": not a directory"},
      {"events file is a directory", tmp / "taken",
       "wal: open events file: open " + (tmp / "taken/events.ndjson") + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto bus = newBus();
    auto rec = StartRecorder(bus, {.dir = c.dir});
    ASSERT_FALSE(rec) << c.name;
    EXPECT_EQ(rec.error().message(), c.want) << c.name;
    EXPECT_TRUE(bus->Subscribe(event::NewSubscriber("wal", {}, 1))) << c.name;
  }

  auto bus = newBus();
  ASSERT_TRUE(bus->Subscribe(event::NewSubscriber("wal", {}, 1)));
  // The ID is already taken, so start fails with ErrDuplicateSubscriberID and, as checked below,
  // creates no directory.
  auto taken = StartRecorder(bus, {.dir = tmp / "second"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "wal: subscribe: event: subscriber ID already registered: \"wal\"");
  EXPECT_TRUE(taken.error().is(event::ErrDuplicateSubscriberID));
  EXPECT_FALSE(std::filesystem::exists(tmp / "second"));
}

// Leaving the scope destroys the recorder. Its line must then be in the file and the "wal" ID free
// again, as after Stop.
TEST(RecorderTest, DroppingARecorderStopsIt) {
  TempDir tmp;
  auto bus = newBus();
  std::string want;
  {
    auto rec = StartRecorder(bus, {.dir = tmp.path()}).value();
    want = lineOf(bus->Publish("a", "x").value());
  }
  EXPECT_EQ(readFile(tmp / "events.ndjson"), want);
  EXPECT_TRUE(bus->Subscribe(event::NewSubscriber("wal", {}, 1)));
}

}  // namespace
}  // namespace yx::wal
