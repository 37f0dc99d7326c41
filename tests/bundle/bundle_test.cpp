// The bundle writer: what lands where, the manifest's members and digests, losses, the clock,
// the canary scan, and the deletion of a failed bundle while the spool stays.
#include "bundle/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bundle_test_support.h"

namespace yx::bundle {
namespace {

using namespace yx::bundle::testing;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The canary is built from bytes that filler never produces (filler uses only 'a', 'b' and 'c'),
// so it can only appear where a test plants it.
constexpr std::string_view kCanary = "S3cr3t!pw";

// A recording's spool: a log written by the real write-ahead log from a real bus, and an
// artifacts directory.
class BundleTest : public ::testing::Test {
 protected:
  // The spool has to exist before the artifacts directory inside it; the bundle destination is
  // left for Write to create.
  void SetUp() override {
    ASSERT_EQ(::mkdir(spool.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir(artifacts.c_str(), 0750), 0);
  }

  // Runs `publish` against a log recording the bus, then stops the log and opens its reader.
  template <class F>
  std::vector<event::Event> record(F publish) {
    // Each event Publish returns is kept in order, so the expected track files can be rebuilt from
    // exactly what was recorded.
    auto bus = newBus();
    auto rec = wal::StartRecorder(bus, {.dir = walDir}).value();
    std::vector<event::Event> events;
    publish(*bus, events);
    // The reader is opened only after Stop, so it sees the finished log; it is kept in a member
    // because Sources holds only a raw pointer to it.
    EXPECT_TRUE(rec->Stop());
    reader = wal::NewReader(walDir).value();
    return events;
  }

  Sources sources() {
    Sources s;
    s.wal = reader.get();
    s.sessionID = "s_0123456789abcdef01234567";
    s.tenantID = std::string(event::TenantLocal);
    s.artifactsDir = artifacts;
    // A fixed clock makes createdAtWall exact: 1700000000123456789 ns keeps all nine fraction
    // digits, ".123456789Z".
    s.now = [] { return system_clock::time_point(nanoseconds(1700000000123456789)); };
    return s;
  }

  // tmp must stay the first member: members are initialized in declaration order, and spool and
  // every path after it are built from tmp.
  TempDir tmp;
  std::string spool = tmp / "spool";
  std::string walDir = spool + "/wal";
  std::string artifacts = spool + "/artifacts";
  std::string dest = spool + "/bundle";
  std::unique_ptr<wal::Reader> reader;
};

// Six events on four tracks (actions 2, network 2, console 1, session 1); the payloads hold '<',
// '&', an accented letter and U+2028, characters that JSON writers may escape differently.
void publishMixed(event::Bus& bus, std::vector<event::Event>& out) {
  out.push_back(bus.Publish("actions", "started", Json{{"step", 1}}).value());
  out.push_back(
      bus.Publish("network", "Network.requestWillBeSent", event::RawJSON{R"({"u": "<a&b>"})"})
          .value());
  out.push_back(bus.Publish("console", "Runtime.consoleAPICalled",
                            event::RawJSON{R"({"text":"h\u00e9\u2028"})"})
                    .value());
  out.push_back(bus.Publish("actions", "finished").value());
  out.push_back(bus.Publish("session", "Page.frameNavigated", Json::object()).value());
  out.push_back(bus.Publish("network", "Network.responseReceived", Json{{"s", 200}}).value());
}

TEST_F(BundleTest, WritesEveryEventOncePerTrackAndEveryArtifactWithItsDigest) {
  auto events = record(publishMixed);
  // 3 * kScanChunk + 17 bytes spans three whole scan chunks and a partial fourth.
  std::string video = filler(3 * kScanChunk + 17);
  writeFile(artifacts + "/session.mp4", video);
  writeFile(artifacts + "/shot-0002.png", "two");
  writeFile(artifacts + "/shot-0001.png", "one");
  // A subdirectory with a file inside it; only the top-level regular files of artifacts are
  // copied, as checked below.
  ASSERT_EQ(::mkdir((artifacts + "/sub").c_str(), 0750), 0);
  writeFile(artifacts + "/sub/inner.png", "not copied");

  auto m = Write(dest, sources());
  ASSERT_TRUE(m) << m.error().message();

  // events.ndjson holds the log's lines as written, and each track file its own.
  std::string log = readFile(walDir + "/events.ndjson");
  EXPECT_EQ(readFile(dest + "/events.ndjson"), log);
  std::map<std::string, std::string> want;
  // The expected track file holds each event marshalled on its own line, grouped by track in
  // publication order.
  for (const auto& ev : events) want[ev.track] += event::Marshal(ev) + "\n";
  for (const auto& [track, text] : want) {
    EXPECT_EQ(readFile(dest + "/tracks/" + track + ".ndjson"), text) << track;
  }
  EXPECT_EQ(readFile(dest + "/artifacts/session.mp4"), video);
  EXPECT_FALSE(exists(dest + "/artifacts/sub"));

  EXPECT_EQ(m->bundleVersion, "yx-bundle/1");
  EXPECT_EQ(m->sessionID, "s_0123456789abcdef01234567");
  EXPECT_EQ(m->tenantID, "t_local");
  EXPECT_EQ(m->createdAtWall, "2023-11-14T22:13:20.123456789Z");
  // The six published events are numbered from 1, so the range is 1 to 6.
  EXPECT_EQ(m->firstSeq, 1u);
  EXPECT_EQ(m->lastSeq, 6u);
  EXPECT_EQ(m->eventCount, 6);
  EXPECT_EQ(m->trackCounts, (std::map<std::string, int64_t>{
                                {"actions", 2}, {"console", 1}, {"network", 2}, {"session", 1}}));
  // No canary values were given, so the summary is the default one.
  EXPECT_EQ(m->canary, CanarySummary{});

  // events.ndjson first, the four track files in any order, then the artifacts by name; every
  // digest is the SHA-256 of the file on disk.
  std::vector<std::string> paths;
  for (const auto& f : m->files) {
    paths.push_back(f.path);
    std::string content = readFile(dest + "/" + f.path);
    EXPECT_EQ(f.bytes, static_cast<int64_t>(content.size())) << f.path;
    EXPECT_EQ(f.sha256, sha256Of(content)) << f.path;
  }
  // 8 = events.ndjson + four track files + three artifacts; sub/inner.png is not listed and the
  // manifest does not list itself.
  ASSERT_EQ(paths.size(), 8u);
  EXPECT_EQ(paths[0], "events.ndjson");
  // Track files may come in any order, so they are sorted before comparing; artifacts must already
  // be sorted by name, shot-0001 before shot-0002 although it was written later.
  std::vector<std::string> trackPaths(paths.begin() + 1, paths.begin() + 5);
  std::sort(trackPaths.begin(), trackPaths.end());
  EXPECT_EQ(trackPaths,
            (std::vector<std::string>{"tracks/actions.ndjson", "tracks/console.ndjson",
                                      "tracks/network.ndjson", "tracks/session.ndjson"}));
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 5, paths.end()),
            (std::vector<std::string>{"artifacts/session.mp4", "artifacts/shot-0001.png",
                                      "artifacts/shot-0002.png"}));

  // The manifest on disk says what Write returned, with its members in the declared order.
  std::string text = readFile(dest + "/manifest.json");
  // The manifest text ends at its closing brace, with no newline after it.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(ParseManifest(text).value(), *m);
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order they appear in the text, where a plain json object
  // would sort them.
  auto doc = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bundle_version", "session_id", "tenant_id",
                                            "created_at_wall", "first_seq", "last_seq",
                                            "event_count", "track_counts", "dropped", "cdp_dropped",
                                            "files", "canary"}));
  EXPECT_TRUE(Verify(dest)) << Verify(dest).error().message();

  // Modes are checked after the umask: with umask 077, directories come out 0700 and files 0600.
  mode_t mask = currentUmask();
  for (const auto& p : {"", "/tracks", "/artifacts"})
    EXPECT_EQ(modeOf(dest + p), 0750 & ~mask) << p;
  for (const auto& p : paths) EXPECT_EQ(modeOf(dest + "/" + p), 0640 & ~mask) << p;
  EXPECT_EQ(modeOf(dest + "/manifest.json"), 0640 & ~mask);
}

TEST_F(BundleTest, EmptyRecordingGivesAnEmptyEventsFileAndZeroCounts) {
  struct Case {
    const char* name;
    bool withLog;
  };
  // One case has a log with no events, the other has no log at all (a null wal).
  for (const Case& c : {Case{"empty log", true}, Case{"no log", false}}) {
    SCOPED_TRACE(c.name);
    if (c.withLog) record([](event::Bus&, std::vector<event::Event>&) {});
    Sources s = sources();
    if (!c.withLog) s.wal = nullptr;
    // An empty tenant is still written as an empty string, not left out, as the search in the
    // manifest text shows.
    s.tenantID = "";
    s.artifactsDir = tmp / "missing";
    auto m = Write(dest, s);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(readFile(dest + "/events.ndjson"), "");
    // The tracks directory is created even when empty, but no artifacts directory is made when the
    // source directory is missing.
    EXPECT_TRUE(std::filesystem::is_empty(dest + "/tracks"));
    EXPECT_FALSE(exists(dest + "/artifacts"));
    EXPECT_EQ(m->firstSeq, 0u);
    EXPECT_EQ(m->lastSeq, 0u);
    EXPECT_EQ(m->eventCount, 0);
    EXPECT_TRUE(m->trackCounts.empty());
    ASSERT_EQ(m->files.size(), 1u);
    // events.ndjson is still listed: zero bytes, carrying the SHA-256 of empty input.
    EXPECT_EQ(m->files[0], (FileEntry{"events.ndjson", 0, sha256Of("")}));
    std::string text = readFile(dest + "/manifest.json");
    EXPECT_NE(text.find("\n  \"tenant_id\": \"\",\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  \"track_counts\": {},\n"), std::string::npos) << text;
    EXPECT_TRUE(Verify(dest));
    // The bundle is removed so the next case's Write starts with no destination present.
    std::filesystem::remove_all(dest);
  }
}

TEST_F(BundleTest, DroppedIsQueueLossesPlusCDPDrops) {
  record(publishMixed);
  Sources s = sources();
  s.dropped = 3;
  s.cdpDropped = 2;
  auto m = Write(dest, s);
  ASSERT_TRUE(m);
  // dropped is the sum of both losses, 3 + 2 = 5, while cdpDropped keeps the CDP part alone, 2.
  EXPECT_EQ(m->dropped, 5u);
  EXPECT_EQ(m->cdpDropped, 2u);
}

TEST_F(BundleTest, CreatedAtWallDropsTrailingZerosOfTheFraction) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // Whole seconds get no fraction, 120000000 ns becomes ".12", and a single nanosecond keeps all
  // nine digits.
  for (const Case& c : {Case{1700000000000000000, "2023-11-14T22:13:20Z"},
                        Case{1700000000120000000, "2023-11-14T22:13:20.12Z"},
                        Case{1700000000000000001, "2023-11-14T22:13:20.000000001Z"}}) {
    Sources s = sources();
    s.wal = nullptr;
    // c is captured by reference; that is enough because Write calls the clock within this
    // iteration.
    s.now = [&] { return system_clock::time_point(nanoseconds(c.ns)); };
    auto m = Write(dest, s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->createdAtWall, c.want);
    std::filesystem::remove_all(dest);
  }
}

TEST_F(BundleTest, CanarySummaryOfACleanBundle) {
  record(publishMixed);
  writeFile(artifacts + "/session.mp4", filler(2 * kScanChunk));
  struct Case {
    const char* name;
    std::vector<std::string> values;
    CanarySummary want;
  };
  // With no values the scan is not marked as checked; an empty value still counts among the values
  // but matches nothing, so that bundle is clean.
  for (const Case& c : {
           Case{"no values", {}, {false, 0, false}},
           Case{"values found nowhere", {std::string(kCanary), "hunter2", "~"}, {true, 3, true}},
           Case{"only empty values", {""}, {true, 1, true}},
       }) {
    SCOPED_TRACE(c.name);
    Sources s = sources();
    s.canaryValues = c.values;
    auto m = Write(dest, s);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->canary, c.want);
    std::string text = readFile(dest + "/manifest.json");
    // A clean bundle's manifest carries no offenders member at all.
    EXPECT_EQ(text.find("offenders"), std::string::npos);
    EXPECT_TRUE(Verify(dest));
    std::filesystem::remove_all(dest);
  }
}

// A canary planted anywhere in the bundle destroys it; the spool is left exactly as it was.
TEST_F(BundleTest, CanaryFoundAnywhereDestroysTheBundleAndKeepsTheSpool) {
  struct Case {
    const char* name;
    bool inEvent;       // in an event's payload (so in events.ndjson and a track file)
    size_t artifactAt;  // offset in the artifact; npos: not in it
  };
  const size_t kNone = std::string::npos;
  for (const Case& c : {
           // At kScanChunk - 4 the nine-byte canary has four bytes in the first chunk and five in
           // the second; at 2 * kScanChunk - 1 only its first byte is before the boundary; the
           // third case fills the file's last nine bytes.
           Case{"artifact, across the first 64 KiB boundary", false, kScanChunk - 4},
           Case{"artifact, across the second boundary", false, 2 * kScanChunk - 1},
           Case{"artifact, at its very end", false, 3 * kScanChunk - kCanary.size()},
           Case{"event payload", true, kNone},
       }) {
    SCOPED_TRACE(c.name);
    // The log directory is removed so each case records a fresh log.
    std::filesystem::remove_all(walDir);
    record([&](event::Bus& bus, std::vector<event::Event>& out) {
      publishMixed(bus, out);
      if (c.inEvent) {
        out.push_back(bus.Publish("network", "Network.requestWillBeSent",
                                  Json{{"postData", "user=a&pw=" + std::string(kCanary)}})
                          .value());
      }
    });
    std::string video = filler(3 * kScanChunk);
    if (c.artifactAt != kNone) video.replace(c.artifactAt, kCanary.size(), kCanary);
    writeFile(artifacts + "/session.mp4", video);
    // The log is read before Write, so it can be compared afterwards to show the spool was not
    // touched.
    std::string log = readFile(walDir + "/events.ndjson");

    Sources s = sources();
    // The unrelated value comes first; one matching value among several is enough to destroy the
    // bundle.
    s.canaryValues = {"unrelated-value", std::string(kCanary)};
    auto m = Write(dest, s);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(ErrBundleIncomplete));
    EXPECT_EQ(m.error().message(),
              "bundle: a planted canary value was found in the assembled bundle; it was "
              "destroyed");
    // Nothing of the destination may remain, not even a partial directory.
    EXPECT_FALSE(exists(dest));
    EXPECT_EQ(readFile(walDir + "/events.ndjson"), log);
    EXPECT_EQ(readFile(artifacts + "/session.mp4"), video);
  }
}

TEST_F(BundleTest, FailureWhileWritingDeletesTheBundleAndKeepsTheSpool) {
  record(publishMixed);
  writeFile(artifacts + "/session.mp4", "video");
  // A line that is not JSON in the middle of the log stops the assembly.
  std::string log = readFile(walDir + "/events.ndjson");
  auto lines = linesOf(log);
  // Only the first two lines are kept, with a non-JSON line between them, so the reader fails on
  // the second line it reads.
  std::string broken = lines[0] + "{not json\n" + lines[1];
  writeFile(walDir + "/events.ndjson", broken);

  auto m = Write(dest, sources());
  ASSERT_FALSE(m);
  // The reader's error passes through Write with its own "wal:" prefix.
  EXPECT_TRUE(m.error().message().starts_with("wal: corrupt line: ")) << m.error().message();
  EXPECT_FALSE(exists(dest));
  EXPECT_EQ(readFile(walDir + "/events.ndjson"), broken);
  EXPECT_EQ(readFile(artifacts + "/session.mp4"), "video");
}

TEST_F(BundleTest, DestinationThatCannotBeCreatedRemovesNothing) {
  record(publishMixed);
  writeFile(tmp / "plain", "a file");
  // The destination lies under a regular file, so creating its parent fails with "not a directory"
  // before anything exists that could be deleted.
  auto m = Write(tmp / "plain/bundle", sources());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "bundle: mkdir " + (tmp / "plain") + ": not a directory");
  EXPECT_EQ(readFile(tmp / "plain"), "a file");
}

TEST_F(BundleTest, CopiesOnlyRegularFilesOfTheArtifactsDirectory) {
  record(publishMixed);
  writeFile(tmp / "outside.txt", "not evidence");
  writeFile(artifacts + "/a.png", "a");
  // A symlink to a file outside the spool and one to a directory; neither is followed or copied.
  ASSERT_EQ(::symlink((tmp / "outside.txt").c_str(), (artifacts + "/link.png").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), (artifacts + "/dirlink").c_str()), 0);
  // A FIFO nobody writes to would block a copy that opened it for good.
  ASSERT_EQ(::mkfifo((artifacts + "/pipe").c_str(), 0640), 0);
  ASSERT_EQ(::mkdir((artifacts + "/sub").c_str(), 0750), 0);

  auto m = Write(dest, sources());
  ASSERT_TRUE(m) << m.error().message();
  std::vector<std::string> copied;
  for (const auto& name : std::filesystem::directory_iterator(dest + "/artifacts")) {
    copied.push_back(name.path().filename());
  }
  EXPECT_EQ(copied, std::vector<std::string>{"a.png"});
  // a.png is the only artifact copied, so it is the manifest's last entry.
  EXPECT_EQ(m->files.back().path, "artifacts/a.png");
  EXPECT_TRUE(Verify(dest));
}

TEST_F(BundleTest, TrackNamesNeverLeaveTheTracksDirectory) {
  record([](event::Bus& bus, std::vector<event::Event>& out) {
    // Names with slashes, a leading dot, a percent sign and an inner dot.
    for (const char* track : {"../../evil", "a/b", ".hidden", "50%", "ok.name"}) {
      out.push_back(bus.Publish(track, "x").value());
    }
  });
  auto m = Write(dest, sources());
  ASSERT_TRUE(m) << m.error().message();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dest + "/tracks")) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  // '/' becomes %2F, a leading '.' becomes %2E and '%' becomes %25; dots elsewhere stay, so
  // "../../evil" becomes "%2E.%2F..%2Fevil".
  EXPECT_EQ(names, (std::vector<std::string>{"%2E.%2F..%2Fevil.ndjson", "%2Ehidden.ndjson",
                                             "50%25.ndjson", "a%2Fb.ndjson", "ok.name.ndjson"}));
  // The manifest counts tracks under their raw names, not the escaped file names.
  EXPECT_EQ(m->trackCounts.count("../../evil"), 1u);
  // Unescaped, "../../evil" under bundle/tracks would land at spool/evil.ndjson.
  EXPECT_FALSE(exists(spool + "/evil.ndjson"));
  EXPECT_TRUE(Verify(dest));
}

TEST_F(BundleTest, AssemblingAgainFromTheSameSpoolGivesTheSameFiles) {
  record(publishMixed);
  // 100000 bytes is more than one scan chunk, so the digest is computed over several reads.
  writeFile(artifacts + "/session.mp4", filler(100000));
  auto first = Write(dest, sources());
  ASSERT_TRUE(first);
  auto second = Write(tmp / "again", sources());
  ASSERT_TRUE(second);
  // The whole entries are compared, sizes and digests included, although the two bundles are in
  // different directories.
  EXPECT_EQ(first->files, second->files);
}

}  // namespace
}  // namespace yx::bundle
