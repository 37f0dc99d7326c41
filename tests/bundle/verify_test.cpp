// The manifest's text form, and Verify catching every kind of tampering with a finished bundle.
#include <gtest/gtest.h>

#include <functional>

#include "bundle/bundle.h"
#include "bundle_test_support.h"

namespace yx::bundle {
namespace {

using namespace yx::bundle::testing;

TEST(ManifestTest, IsIndentedByTwoSpacesInDeclaredOrder) {
  Manifest m;
  m.bundleVersion = "yx-bundle/1";
  m.sessionID = "s_<1>";
  m.tenantID = "t_local";
  m.createdAtWall = "2023-11-14T22:13:20Z";
  m.firstSeq = 3;
  m.lastSeq = 9;
  m.eventCount = 5;
  m.trackCounts = {{"network", 3}, {"actions", 2}};
  m.dropped = 7;
  m.cdpDropped = 4;
  m.files = {{"events.ndjson", 10, std::string(64, 'a')}};
  m.canary = {true, 2, false, {"artifacts/x.png"}};
  EXPECT_EQ(MarshalManifest(m), R"({
  "bundle_version": "yx-bundle/1",
  "session_id": "s_\u003c1\u003e",
  "tenant_id": "t_local",
  "created_at_wall": "2023-11-14T22:13:20Z",
  "first_seq": 3,
  "last_seq": 9,
  "event_count": 5,
  "track_counts": {
    "actions": 2,
    "network": 3
  },
  "dropped": 7,
  "cdp_dropped": 4,
  "files": [
    {
      "path": "events.ndjson",
      "bytes": 10,
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    }
  ],
  "canary": {
    "checked": true,
    "values": 2,
    "clean": false,
    "offenders": [
      "artifacts/x.png"
    ]
  }
})");
  EXPECT_EQ(ParseManifest(MarshalManifest(m)).value(), m);
  // A top-level array and a string where a number belongs are both rejected.
  EXPECT_FALSE(ParseManifest("[1]"));
  EXPECT_FALSE(ParseManifest(R"({"first_seq": "one"})"));
}

class VerifyTest : public ::testing::Test {
 protected:
  // The bundle holds two events and a 200000-byte artifact; Sources sets no tenant and no clock.
  void SetUp() override {
    auto bus = newBus();
    auto rec = wal::StartRecorder(bus, {.dir = tmp / "wal"}).value();
    ASSERT_TRUE(bus->Publish("actions", "started"));
    ASSERT_TRUE(bus->Publish("network", "Network.x", Json{{"a", 1}}));
    ASSERT_TRUE(rec->Stop());
    reader = wal::NewReader(tmp / "wal").value();
    ASSERT_EQ(::mkdir((tmp / "artifacts").c_str(), 0750), 0);
    writeFile(tmp / "artifacts/session.mp4", filler(200000));
    Sources s;
    s.wal = reader.get();
    s.sessionID = "s_1";
    s.artifactsDir = tmp / "artifacts";
    ASSERT_TRUE(Write(dest, s));
  }

  TempDir tmp;
  std::string dest = tmp / "bundle";
  std::unique_ptr<wal::Reader> reader;
};

TEST_F(VerifyTest, CatchesEveryKindOfTampering) {
  ASSERT_TRUE(Verify(dest));
  std::string manifest = readFile(dest + "/manifest.json");
  // Each edit starts from the manifest saved after this case's Write, so edits never pile up
  // across cases.
  auto editManifest = [&](std::string_view from, std::string_view to) {
    std::string text = manifest;
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    writeFile(dest + "/manifest.json", text);
  };
  struct Case {
    const char* name;
    std::function<void()> tamper;
    const char* wantInError;
  };
  std::string video = dest + "/artifacts/session.mp4";
  for (const Case& c : std::vector<Case>{
           {"one byte changed",
            [&] {
              std::string v = readFile(video);
              // Byte 150000 flips while the size stays 200000, so only the digest can catch it.
              v[150000] ^= 1;
              writeFile(video, v);
            },
            "has digest"},
           {"one byte added", [&] { writeFile(video, readFile(video) + "x"); }, "200001 bytes"},
           {"file removed", [&] { std::filesystem::remove(video); }, "no such file"},
           {"file added", [&] { writeFile(dest + "/tracks/extra.ndjson", ""); },
            "tracks/extra.ndjson is not in the manifest"},
           {"path outside the bundle",
            [&] { editManifest("\"artifacts/session.mp4\"", "\"../wal/events.ndjson\""); },
            "is not a bundle file"},
           {"other version", [&] { editManifest("yx-bundle/1", "yx-bundle/2"); },
            "bundle version yx-bundle/2"},
           {"manifest missing", [&] { std::filesystem::remove(dest + "/manifest.json"); },
            "no such file"},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly written bundle, so one case's tampering cannot affect the
    // next.
    std::filesystem::remove_all(dest);
    Sources s;
    s.wal = reader.get();
    s.sessionID = "s_1";
    s.artifactsDir = tmp / "artifacts";
    ASSERT_TRUE(Write(dest, s));
    manifest = readFile(dest + "/manifest.json");
    c.tamper();
    auto ok = Verify(dest);
    ASSERT_FALSE(ok);
    EXPECT_NE(ok.error().message().find(c.wantInError), std::string::npos) << ok.error().message();
  }
}

}  // namespace
}  // namespace yx::bundle
