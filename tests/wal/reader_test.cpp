// The reading side of the log: full scans, scans after a number through the sparse index, long
// and unterminated lines, corrupt lines and the callback's errors.
#include <gtest/gtest.h>

#include "wal/wal.h"
#include "wal_test_support.h"

namespace yx::wal {
namespace {

using namespace yx::wal::testing;

// Writes events numbered 1..n to dir's log with payloads of `payloadBytes`, returns them.
std::vector<event::Event> writeLog(const std::string& dir, int n, size_t payloadBytes,
                                   uint64_t firstSeq = 1, bool append = false) {
  // The payloads vary only in size. Each event's number is set below, so the emitter's own
  // numbering does not matter.
  auto em = event::NewEmitter("s_r", "t_local").value();
  std::vector<event::Event> events;
  std::string text;
  for (int i = 0; i < n; ++i) {
    auto ev = em->Next("a", "x", event::RawJSON{filled(payloadBytes, 'p')}).value();
    // firstSeq lets a second call continue the numbering after the events already written.
    ev.seq = firstSeq + static_cast<uint64_t>(i);
    text += lineOf(ev);
    events.push_back(ev);
  }
  // With append the text goes after the existing lines, which simulates a writer still adding to
  // the log.
  writeFile(dir + "/events.ndjson", text, append);
  return events;
}

struct Collected {
  std::vector<event::Event> events;
  ReadResult result;
};

// The callback never fails, so the scan runs until the end of the log or a bad line. result
// records where it stopped.
Collected readAll(Reader& r, uint64_t afterSeq) {
  Collected c;
  c.result = r.ReadFrom(afterSeq, [&](const event::Event& ev) -> Status {
    c.events.push_back(ev);
    return {};
  });
  return c;
}

// Opening fails at once when the log file does not exist, and the message names the file.
TEST(ReaderTest, MissingLogIsReported) {
  TempDir tmp;
  auto r = NewReader(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wal: " + (tmp / "events.ndjson") + ": no such file or directory");
}

TEST(ReaderTest, ReadsEveryLineOfAnyLengthAndAnUnterminatedLast) {
  TempDir tmp;
  auto em = event::NewEmitter("s_r", "t_local").value();
  std::vector<event::Event> events = {
      em->Next("a", "x").value(),
      // Longer than the read buffer and than the index buffer.
      em->Next("a", "x", event::RawJSON{filled(300000, 'l')}).value(),
      em->Next("a", "x", Json{{"k", "v"}}).value(),
      em->Next("a", "x", event::RawJSON{filled(70000, ' ', '[', ']')}).value(),
      em->Next("a", "last").value(),
  };
  // The extra line feeds leave blank lines between events, and the five events still come back. So
  // blank lines are skipped, not reported as corrupt.
  std::string text = lineOf(events[0]) + "\n\n" + lineOf(events[1]) + lineOf(events[2]) +
                     lineOf(events[3]) + event::Marshal(events[4]);  // no final line feed
  writeFile(tmp / "events.ndjson", text);
  auto reader = NewReader(tmp.path()).value();

  auto all = readAll(*reader, 0);
  ASSERT_TRUE(all.result.status) << all.result.status.error().message();
  // last is the number of the final event delivered, here the one on the unterminated line.
  EXPECT_EQ(all.result.last, 5u);
  EXPECT_EQ(all.events, events);

  // A scan after number 2 delivers events 3, 4 and 5.
  auto after = readAll(*reader, 2);
  ASSERT_TRUE(after.result.status);
  ASSERT_EQ(after.events.size(), 3u);
  EXPECT_EQ(after.events.front().seq, 3u);
  // The unterminated last line is not indexed: it may still be being written.
  for (const auto& [seq, offset] : reader->index()) EXPECT_NE(seq, 5u);
}

// About 1 MB of 400-byte events makes the sparse index record many offsets, which this test reads
// through.
TEST(ReaderTest, ReadFromDeliversExactlyTheEventsAfterTheNumber) {
  TempDir tmp;
  auto events = writeLog(tmp.path(), 2000, 400);  // about 1 MB: more than a dozen index entries
  auto reader = NewReader(tmp.path()).value();
  ASSERT_TRUE(readAll(*reader, 1).result.status);  // builds the index
  auto index = reader->index();
  ASSERT_GE(index.size(), 10u);
  // The index starts with event 1 at offset 0.
  EXPECT_EQ(index.front(), (std::pair<uint64_t, int64_t>{1, 0}));
  for (size_t i = 1; i < index.size(); ++i) {
    // Consecutive entries are at least 64 KiB apart and less than one line past that mark, so an
    // entry falls at the first line start after each 64 KiB.
    EXPECT_GE(index[i].second - index[i - 1].second, 65536);
    EXPECT_LT(index[i].second - index[i - 1].second, 65536 + 1000);
  }

  uint64_t entry = index[3].first;
  // These are edge values: before the first event, at an index entry and on either side of it,
  // between two entries, at the last entry, at the last event, and past the end.
  for (uint64_t after : {uint64_t{0}, uint64_t{1}, entry - 1, entry, entry + 1,
                         (index[3].first + index[4].first) / 2, index.back().first, uint64_t{1999},
                         uint64_t{2000}, uint64_t{5000}}) {
    SCOPED_TRACE(after);
    auto got = readAll(*reader, after);
    ASSERT_TRUE(got.result.status);
    // Events are numbered 1 to 2000, so after n leaves 2000 - n of them, and events[n] holds
    // number n + 1.
    uint64_t want = after >= 2000 ? 0 : 2000 - after;
    ASSERT_EQ(got.events.size(), want);
    if (want > 0) {
      EXPECT_EQ(got.events.front(), events[after]);
      EXPECT_EQ(got.result.last, 2000u);
    } else {
      // When nothing is delivered, last is 0.
      EXPECT_EQ(got.result.last, 0u);
    }
  }
  EXPECT_EQ(reader->index(), index);  // nothing new to index
}

// After 500 more events, numbered 501 to 1000, are appended, a second scan must keep the old index
// entries and add new ones.
TEST(ReaderTest, IndexOnlyGrowsWithWhatWasAppended) {
  TempDir tmp;
  writeLog(tmp.path(), 500, 400);
  auto reader = NewReader(tmp.path()).value();
  ASSERT_TRUE(readAll(*reader, 10).result.status);
  auto before = reader->index();
  int64_t end = static_cast<int64_t>(std::filesystem::file_size(tmp / "events.ndjson"));

  writeLog(tmp.path(), 500, 400, 501, true);
  auto got = readAll(*reader, 700);
  ASSERT_TRUE(got.result.status);
  ASSERT_EQ(got.events.size(), 300u);
  EXPECT_EQ(got.events.front().seq, 701u);

  auto after = reader->index();
  ASSERT_GT(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  // The second pass starts with the first line appended.
  EXPECT_EQ(after[before.size()], (std::pair<uint64_t, int64_t>{501, end}));
}

// A truncated line numbered 3 stops the scan with a corrupt-line error. The valid event 4 after it
// is never delivered, and last stays at 2.
TEST(ReaderTest, CorruptLineStopsTheScanAfterTheLastGoodEvent) {
  TempDir tmp;
  auto events = writeLog(tmp.path(), 2, 10);
  writeFile(tmp / "events.ndjson", "{\"seq\":3,\"track\":\n", true);
  writeLog(tmp.path(), 1, 10, 4, true);
  auto reader = NewReader(tmp.path()).value();
  auto got = readAll(*reader, 0);
  ASSERT_FALSE(got.result.status);
  EXPECT_TRUE(got.result.status.error().message().starts_with("wal: corrupt line: "))
      << got.result.status.error().message();
  EXPECT_EQ(got.result.last, 2u);
  EXPECT_EQ(got.events, events);
}

// An error from the callback ends the scan at once and is returned as is. last counts the event
// whose callback failed.
TEST(ReaderTest, CallbackErrorStopsTheScan) {
  TempDir tmp;
  writeLog(tmp.path(), 10, 10);
  auto reader = NewReader(tmp.path()).value();
  const Error stop("enough");
  int calls = 0;
  auto result = reader->ReadFrom(0, [&](const event::Event& ev) -> Status {
    ++calls;
    if (ev.seq == 3) return fail(stop);
    return {};
  });
  ASSERT_FALSE(result.status);
  EXPECT_TRUE(result.status.error().is(stop));
  EXPECT_EQ(result.last, 3u);
  EXPECT_EQ(calls, 3);
}

// Events published through the bus are written by the recorder, and Stop returning success is
// required before reading. They must read back equal, non-ASCII payload bytes included.
TEST(ReaderTest, ReadsBackWhatTheRecorderWrote) {
  TempDir tmp;
  auto bus = newBus();
  auto rec = StartRecorder(bus, {.dir = tmp.path()}).value();
  std::vector<event::Event> published;
  for (int i = 0; i < 100; ++i) {
    published.push_back(bus->Publish("a", "x", Json{{"i", i}, {"s", "<\xe2\x80\xa9>"}}).value());
  }
  ASSERT_TRUE(rec->Stop());
  auto reader = NewReader(tmp.path()).value();
  auto got = readAll(*reader, 0);
  ASSERT_TRUE(got.result.status);
  EXPECT_EQ(got.events, published);
}

}  // namespace
}  // namespace yx::wal
