// Recording through the tools against the real browser and the real encoder: the bundle of a
// browsing session, the start and stop edge cases, and a stop that fails and is retried.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>

#include "bundle/bundle.h"
#include "core/format.h"
#include "host_fixture.h"
#include "testfs/temp_dir.h"

namespace yx::tools {
namespace {

using namespace std::chrono_literals;
using hosttest::kHead;
using hosttest::Reply;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Mirrors every typed value into the value attribute, so the DOM track sees it change.
const std::string kFormPage =
    kHead +
    "<form onsubmit=\"return false\"><input type=\"email\" id=\"email\">"
    "<input type=\"password\" id=\"password\"><input id=\"note\">"
    "<button type=\"button\" onclick=\"console.log('submitted'); fetch('/next.html')\">Sign in"
    "</button></form>"
    "<script>for (const el of document.querySelectorAll('input')) el.addEventListener('input', "
    "() => el.setAttribute('value', el.value));</script>";

// Values that occur nowhere else, so finding them in a track can only mean they leaked unmasked.
const std::string kPassword = "Zq9-typed-password";
const std::string kEmail = "zq9typed@example.com";

// The lines of a file that are JSON documents.
std::vector<Json> jsonLines(const std::string& path) {
  std::vector<Json> out;
  std::istringstream in(yx::testing::readFile(path));
  for (std::string line; std::getline(in, line);) {
    if (auto doc = parseJSON(line)) out.push_back(*doc);
  }
  return out;
}

// Holds the numbers of a stop summary: total events, the per-track entries such as "dom=3", video
// frames, screenshots and the bundle path.
struct Stopped {
  int64_t events = 0;
  std::vector<std::string> counts;
  int64_t frames = 0, shots = 0;
  std::string bundle;
};

// The numbers of a stop's summary; the test fails when the text has another shape.
Stopped parseStopped(const std::string& text) {
  // Static, so it is compiled once. The match needs zero CDP queue drops and an absolute bundle
  // path ending in /bundle, so a summary that reports drops fails to match.
  static const std::regex re(
      R"(recording stopped: (\d+) events \[([^\]]*)\], CDP queue 0 dropped, video (\d+) frames )"
      R"(\(\d+ dropped\), screenshots (\d+) -> (/.*/bundle))");
  std::smatch m;
  Stopped s;
  if (!std::regex_match(text, m, re)) {
    ADD_FAILURE() << "not a stop summary: " << text;
    // Returns zeroed fields, so the caller's checks still run and fail on the values.
    return s;
  }
  s.events = std::stoll(m[1]);
  std::istringstream counts(m[2]);
  // The entries in the brackets are separated by whitespace.
  for (std::string c; counts >> c;) s.counts.push_back(c);
  s.frames = std::stoll(m[3]);
  s.shots = std::stoll(m[4]);
  s.bundle = m[5];
  return s;
}

class RecordChromiumTest : public hosttest::HostChromiumTest {
 protected:
  static void SetUpTestSuite() {
    // When the browser suite cannot start, no pages are served and the base fixture takes over.
    if (!startSuite()) return;
    server_->page("/form.html", kFormPage);
    server_->page("/login.html", kFormPage);
    server_->page("/next.html", kHead + "<p>next</p>");
  }
  static void TearDownTestSuite() { stopSuite(); }

  void configure(Host& h) override {
    // The credential "site" is bound to the test server's origin, so yx_login in the login test
    // can inject it there.
    h.vault->Register("site",
                      vault::Credential{"user@example.com", "Zq9-stored", "", {server_->origin()}});
    // Recording directories go to a directory of the test's own.
    const char* old = ::getenv("TMPDIR");
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // TMPDIR is restored only after the base teardown has run, so it still points at the test's
    // directory during that teardown.
    HostChromiumTest::TearDown();
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Lists the recordings made in the test's directory. Each recording creates a directory with the
  // yx-rec- prefix.
  std::vector<std::string> recordingDirs() {
    std::vector<std::string> out;
    for (const std::string& e : tmp_.entries()) {
      if (e.starts_with("yx-rec-")) out.push_back(e);
    }
    return out;
  }
  void ok(std::string_view tool, const Json& args) {
    Reply r = call(tool, args);
    EXPECT_FALSE(r.isError) << tool << ": " << r.text;
  }
  bool recording(const std::string& s) {
    // Takes the "recording" field of yx_status, and false when it is absent.
    return call("yx_status", {{"session_id", s}}).doc.value("recording", false);
  }

  // Each test gets its own fixture object, and so its own directory to count recordings in.
  yx::testing::TempDir tmp_{"yx-record-test"};
  std::optional<std::string> oldTmp_;
};

TEST_F(RecordChromiumTest, ABrowsingSessionBecomesAVerifiableBundle) {
  std::string s = open();
  ok("yx_navigate", {{"session_id", s}, {"url", url("/form.html")}});
  Reply started = call(
      "yx_record_start",
      {{"session_id", s}, {"screenshots", true}, {"screenshot_interval_ms", 300}, {"dom", true}});
  // The suffix lists the parts of the recording: video by default, plus screenshots and dom as
  // requested.
  ASSERT_EQ(started.text, "recording started for session " + s + " (video+screenshots+dom)");
  EXPECT_TRUE(recording(s));
  EXPECT_EQ(call("yx_record_start", {{"session_id", s}}).text,
            "error: session is already recording");

  ok("yx_type", {{"session_id", s}, {"selector", "#email"}, {"text", kEmail}});
  ok("yx_type", {{"session_id", s}, {"selector", "#password"}, {"text", kPassword}});
  ok("yx_type", {{"session_id", s}, {"selector", "#note"}, {"text", "plain note"}});
  ok("yx_click", {{"session_id", s}, {"selector", "button"}});
  // Gives the 300 ms screenshot interval and the encoder time to produce more than one capture.
  std::this_thread::sleep_for(700ms);  // a few screenshots and frames

  Reply stopped = call("yx_record_stop", {{"session_id", s}});
  ASSERT_FALSE(stopped.isError) << stopped.text;
  Stopped sum = parseStopped(stopped.text);
  EXPECT_FALSE(recording(s));
  // Once stopped, a second stop is refused.
  EXPECT_EQ(call("yx_record_stop", {{"session_id", s}}).text, "error: session is not recording");

  // The counts are sorted and cover the tracks this session produced.
  EXPECT_TRUE(std::is_sorted(sum.counts.begin(), sum.counts.end())) << stopped.text;
  // Each track this session fed must appear as an entry that starts with its name and "=".
  for (const char* track : {"actions=", "console=", "dom=", "network=", "screenshots=", "video="}) {
    EXPECT_TRUE(std::any_of(sum.counts.begin(), sum.counts.end(),
                            [&](const std::string& c) { return c.starts_with(track); }))
        << track << " missing in " << stopped.text;
  }
  EXPECT_GT(sum.frames, 0);
  EXPECT_GE(sum.shots, 1);

  ASSERT_EQ(recordingDirs().size(), 1u);
  // The bundle lies inside the one recording directory; tmp_ / name joins the paths.
  EXPECT_EQ(sum.bundle, tmp_ / recordingDirs()[0] + "/bundle");
  // Verify is called a second time only to print its message when the check fails.
  ASSERT_TRUE(bundle::Verify(sum.bundle)) << bundle::Verify(sum.bundle).error().message();
  auto manifest = bundle::ParseManifest(yx::testing::readFile(sum.bundle + "/manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->eventCount, sum.events);
  EXPECT_EQ(manifest->sessionID, s);
  EXPECT_TRUE(std::filesystem::exists(sum.bundle + "/artifacts/screenshot-000001.jpg"));

  // A playable video.
  std::string probe = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                      sum.bundle + "/artifacts/session.mp4' 2>&1";
  FILE* p = ::popen(probe.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  std::string out;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "h264\n");

  // The DOM track saw the mirrored values, masked for the e-mail and password fields only.
  std::string dom = yx::testing::readFile(sum.bundle + "/tracks/dom.ndjson");
  // The note field shows that values reach the DOM track. "***" together with the absence of both
  // typed secrets shows that the e-mail and password were masked.
  EXPECT_THAT(dom, HasSubstr("plain note"));
  EXPECT_THAT(dom, HasSubstr("***"));
  EXPECT_THAT(dom, Not(HasSubstr(kPassword)));
  EXPECT_THAT(dom, Not(HasSubstr(kEmail)));
  EXPECT_THAT(yx::testing::readFile(sum.bundle + "/tracks/console.ndjson"), HasSubstr("submitted"));
  // Browser events arrive with their CDP method as the type.
  bool sawRequest = false;
  for (const Json& e : jsonLines(sum.bundle + "/tracks/network.ndjson")) {
    sawRequest = sawRequest || e.value("type", "") == "Network.requestWillBeSent";
  }
  EXPECT_TRUE(sawRequest);
}

TEST_F(RecordChromiumTest, TracksTextAndOptions) {
  std::string s = open();
  // With no options, only video is recorded, so the stop reports zero screenshots.
  EXPECT_EQ(call("yx_record_start", {{"session_id", s}}).text,
            "recording started for session " + s + " (video)");
  Reply stopped = call("yx_record_stop", {{"session_id", s}});
  ASSERT_FALSE(stopped.isError) << stopped.text;
  EXPECT_EQ(parseStopped(stopped.text).shots, 0);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("yx_record_start", {{"session_id", s},
                                     {"no_video", true},
                                     {"screenshots", true},
                                     {"screenshot_interval_ms", 0},
                                     {"dom", true}})
                .text,
            "recording started for session " + s + " (no-video+screenshots+dom)");
  stopped = call("yx_record_stop", {{"session_id", s}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stopped.isError) << stopped.text;
  Stopped sum = parseStopped(stopped.text);
  EXPECT_EQ(sum.frames, 0);
  // One captured at once, then one every default 2 s (a loaded machine may take that long).
  EXPECT_GE(sum.shots, 1);
  // Dividing the duration by 2 s truncates. A 4.5 s run allows at most 1 + 2 = 3 shots.
  EXPECT_LE(sum.shots, 1 + took / std::chrono::seconds(2));
  // With no_video, no video file is written.
  EXPECT_FALSE(std::filesystem::exists(sum.bundle + "/artifacts/session.mp4"));
  EXPECT_EQ(call("yx_record_stop", {{"session_id", s}}).text, "error: session is not recording");
}

TEST_F(RecordChromiumTest, AStartThatFailsLeavesNothingBehind) {
  // The encoder path names a file that does not exist, so the video part of the start must fail.
  host_->recordingEncoder = tmp_ / "no-such-encoder";
  std::string s = open();
  Reply r = call("yx_record_start", {{"session_id", s}, {"dom", true}});
  EXPECT_TRUE(r.isError);
  EXPECT_THAT(r.text, AllOf(StartsWith("error: "), HasSubstr("no-such-encoder")));
  // The failed start leaves no recording directory behind.
  EXPECT_TRUE(recordingDirs().empty());
  EXPECT_FALSE(recording(s));
  // The slot is free again, and the session still browses.
  EXPECT_FALSE(call("yx_record_start", {{"session_id", s}, {"no_video", true}}).isError);
  ok("yx_navigate", {{"session_id", s}, {"url", url("/next.html")}});
  EXPECT_FALSE(call("yx_record_stop", {{"session_id", s}}).isError);
}

// An encoder that never exits: the first stop kills it after 5 s and degrades, keeping the
// spool; the retry bundles it with the degradation as the log's last event.
TEST_F(RecordChromiumTest, AFailedTrackStopIsSealedIntoTheLogAndRetried) {
  // exec replaces the shell with sleep, so the process the stop waits for is the sleep itself.
  std::string encoder = tmp_.write("stuck-encoder", "#!/bin/sh\nexec sleep 600\n");
  ASSERT_EQ(::chmod(encoder.c_str(), 0755), 0);
  host_->recordingEncoder = encoder;
  std::string s = open();
  ASSERT_FALSE(call("yx_record_start", {{"session_id", s}}).isError);

  Reply first = call("yx_record_stop", {{"session_id", s}});
  ASSERT_TRUE(first.isError);
  EXPECT_THAT(first.text,
              StartsWith("error: stop recording tracks (spool retained; retry yx_record_stop): "
                         "stop video: "));
  EXPECT_THAT(first.text, HasSubstr("encoder did not exit within 5s"));
  // The failed stop leaves the session recording, so a retry is possible.
  EXPECT_TRUE(recording(s));
  // Events of the tools no longer reach the sealed log.
  ok("yx_navigate", {{"session_id", s}, {"url", url("/form.html")}});

  // The retry bundles the recording. The degradation is the log's last event and appears only
  // once, even after the navigation and the second stop.
  Reply second = call("yx_record_stop", {{"session_id", s}});
  ASSERT_FALSE(second.isError) << second.text;
  Stopped sum = parseStopped(second.text);
  ASSERT_TRUE(bundle::Verify(sum.bundle));
  std::vector<Json> events = jsonLines(sum.bundle + "/events.ndjson");
  ASSERT_FALSE(events.empty());
  const Json& last = events.back();
  EXPECT_EQ(last["track"], "session");
  EXPECT_EQ(last["type"], "recording_degraded");
  // The recorded reason starts at "stop video: ", without the tool's prefix about the retained
  // spool.
  std::string reason = first.text.substr(first.text.find("stop video: "));
  EXPECT_EQ(last["payload"], (Json{{"phase", "track_stop"}, {"reasons", {reason}}}));
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Json& e) { return e["type"] == "recording_degraded"; }),
            1);
  EXPECT_FALSE(recording(s));
}

TEST_F(RecordChromiumTest, LoginAndCloseStopTheRecordingFirst) {
  std::string s = open();
  ok("yx_navigate", {{"session_id", s}, {"url", url("/login.html")}});
  ASSERT_FALSE(call("yx_record_start", {{"session_id", s}, {"no_video", true}}).isError);
  // Logging in stops the recording and bundles it first.
  ok("yx_login", {{"session_id", s}, {"name", "site"}});
  EXPECT_FALSE(recording(s));
  // Exactly one recording directory exists, and its bundle verifies.
  ASSERT_EQ(recordingDirs().size(), 1u);
  std::string first = tmp_ / recordingDirs()[0];
  EXPECT_TRUE(bundle::Verify(first + "/bundle"));
  // While the credential is live no recording starts.
  EXPECT_THAT(call("yx_record_start", {{"session_id", s}}).text,
              HasSubstr("is disabled while a credential is injected"));

  std::string t = open();
  ASSERT_FALSE(call("yx_record_start", {{"session_id", t}, {"no_video", true}}).isError);
  // Closing a recording session bundles the recording and reports the path inside "(recording
  // bundled -> PATH)".
  Reply closed = call("yx_close_session", {{"session_id", t}});
  ASSERT_THAT(closed.text, StartsWith("session " + t + " closed (recording bundled -> "));
  std::string bundle = closed.text.substr(closed.text.find("-> ") + 3);
  // Drops the closing parenthesis that ends the reply.
  bundle.pop_back();  // ")"
  EXPECT_THAT(bundle, AllOf(StartsWith(tmp_.path() + "/yx-rec-"), ::testing::EndsWith("/bundle")));
  EXPECT_TRUE(bundle::Verify(bundle));
}

// The server's end turns a running recording into a bundle as well.
TEST_F(RecordChromiumTest, TheRecordedTabClosesOnlyAfterTheRecordingStops) {
  std::string s = open();
  // The tab that is current before yx_new_tab is the one the refusal names as recorded.
  const std::string first = call("yx_current_tab", {{"session_id", s}}).text;
  ok("yx_new_tab", {{"session_id", s}});
  ASSERT_FALSE(call("yx_record_start", {{"session_id", s}, {"dom", true}}).isError);
  EXPECT_EQ(call("yx_close_tab", {{"session_id", s}, {"tab_id", first}}).text,
            "error: tab \"" + first +
                "\" is being recorded; stop the recording first with yx_record_stop");
  EXPECT_TRUE(recording(s));
  Reply stopped = call("yx_record_stop", {{"session_id", s}});
  ASSERT_FALSE(stopped.isError) << stopped.text;
  EXPECT_TRUE(bundle::Verify(parseStopped(stopped.text).bundle));
  // After the stop, the same tab closes.
  EXPECT_EQ(call("yx_close_tab", {{"session_id", s}, {"tab_id", first}}).text,
            "closed tab id=" + first);
}

TEST_F(RecordChromiumTest, ShutdownBundlesARunningRecording) {
  std::string s = open();
  ASSERT_FALSE(call("yx_record_start", {{"session_id", s}}).isError);
  // A shutdown during a recording leaves exactly one bundle, and it verifies.
  host_->shutdown();
  ASSERT_EQ(recordingDirs().size(), 1u);
  EXPECT_TRUE(bundle::Verify(tmp_ / recordingDirs()[0] + "/bundle"));
}

}  // namespace
}  // namespace yx::tools
