// The video track end to end: Debian's chromium (launched once for the suite, as the unprivileged
// user running the tests) screencasts a moving fixture page served on 127.0.0.1, and Debian's
// ffmpeg encodes it; ffprobe from the same package must find a playable H.264 MP4.
#include "fixture/browser_suite.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cdp/cdp.h"
#include "core/json.h"
#include "event/event.h"
#include "screencast/screencast.h"
#include "testfs/temp_dir.h"

extern char** environ;

namespace yx::screencast {
namespace {

using namespace std::chrono_literals;

// The box slides 700 px each second and the counter text changes every 40 ms, so the page keeps
// repainting and the browser keeps producing screencast frames for as long as it is open.
const char* kMovingPage = R"(<!doctype html><meta charset="utf-8"><title>moving</title>
<style>
#box { width: 160px; height: 120px; background: #c33;
       animation: slide 1s linear infinite alternate; }
@keyframes slide { from { transform: translateX(0); } to { transform: translateX(700px); } }
</style>
<div id="box"></div><p id="n">0</p>
<script>var n = 0; setInterval(function () { document.getElementById('n').textContent = ++n; }, 40);</script>)";

// Polls cond every 20 ms and returns true the moment it holds. It returns false only when a
// failing check is followed by a look at the clock that finds the deadline passed. A condition
// already true returns at once without sleeping.
bool waitUntil(const std::function<bool()>& cond, Duration limit) {
  auto deadline = SteadyClock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Runs argv (looked up on PATH) and returns its standard output; the exit status must be 0.
Result<std::string> runCapture(std::vector<std::string> argv) {
  int out[2];
  // Both ends are close-on-exec, so the child keeps only the dup2 copy on fd 1. The parent closes
  // its write end after spawning, so read sees end of file once every holder of fd 1 has exited.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe");
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // cargv points into argv's own strings, which is why argv is taken by value and kept alive until
  // posix_spawnp has run.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for cargv[0] and returns an error number in rc rather than setting
  // errno.
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return fail(argv[0] + ": cannot start");
  }
  std::string text;
  char buf[4096];
  // Reads until end of file and retries reads cut short by a signal. Any other read error just
  // ends the output, and the exit status alone then decides success.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal counts as a failure like a nonzero exit. Whatever it printed goes
  // into the message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(argv[0] + " failed: " + text);
  return text;
}

class ScreencastChromiumTest : public fixture::PageSuite {
 protected:
  static void SetUpTestSuite() {
    // The base suite must run first, because server_ belongs to it; the page is then registered
    // once for every test in the suite.
    PageSuite::SetUpTestSuite();
    server_->page("/moving.html", kMovingPage);
  }

  // Hands the page's events to the track while it lives.
  void route(const std::shared_ptr<Track>& track) {
    // A weak reference, so the handler left on the shared client does not keep the track alive.
    // Events arriving after the track is gone are dropped.
    std::weak_ptr<Track> weak = track;
    const std::string sess = page_->sessionID;
    browser_->client().OnEvent(
        [weak, sess](std::string_view method, std::string_view sessionID, std::string_view params) {
          // The client delivers events of every session, so only this page's are handed on.
          if (sessionID != sess) return;
          if (auto t = weak.lock()) t->Handle(method, params);
        });
  }
};

TEST_F(ScreencastChromiumTest, RecordsAPlayableH264Video) {
  testing::TempDir dir("yx-screencast-chromium");
  Config cfg;
  cfg.OutputPath = dir / "session.mp4";
  auto started = Start(ctx(), std::make_shared<cdp::CallerFor<Caller>>(browser_->shared()),
                       page_->sessionID, bus_, cfg);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  std::shared_ptr<Track> track = std::move(*started);
  // Routing is installed before navigating, so frames from the page's first paints already reach
  // the track.
  route(track);
  ASSERT_TRUE(
      browser_->navigate(ctx(), page_->sessionID, server_->url("/moving.html")).has_value());

  // The browser sends only a few frames ahead of their acknowledgements: many frames means the
  // acknowledgements flow.
  EXPECT_TRUE(waitUntil([&] { return track->Stats().frames >= 12; }, 30s))
      << "frames " << track->Stats().frames;
  // A generous limit, because the real encoder must finish the file before Stop returns.
  Status st = track->StopContext(Context().withTimeout(60s));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Detaches the handler, so later tests on the same browser do not feed this track.
  browser_->client().OnEvent(nullptr);

  auto probe =
      runCapture({"ffprobe", "-v", "error", "-show_entries",
                  "stream=codec_type,codec_name:format=duration", "-of", "json", cfg.OutputPath});
  ASSERT_TRUE(probe.has_value()) << probe.error().message();
  Json info = Json::parse(*probe);
  // One stream only: the recording must hold video and nothing else.
  ASSERT_EQ(info["streams"].size(), 1u) << *probe;
  EXPECT_EQ(info["streams"][0]["codec_type"], "video");
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  // The duration arrives in the JSON as a string, hence the conversion before comparing.
  EXPECT_GT(std::stod(info["format"]["duration"].get<std::string>()), 0.0) << *probe;

  std::vector<std::pair<std::string, Json>> events;
  while (auto ev = sub_->C().TryRecv()) {
    events.emplace_back(ev->type, Json::parse(ev->payload.value_or("null")));
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "started");
  EXPECT_EQ(events[1].first, "stopped");
  // The stopped event must report the size of the file actually on disk, and the same frame and
  // drop counts the track reports afterwards.
  EXPECT_EQ(events[1].second["bytes"], std::filesystem::file_size(cfg.OutputPath));
  EXPECT_EQ(events[1].second["frames"], track->Stats().frames);
  EXPECT_EQ(events[1].second["dropped"], track->Stats().dropped);
}

}  // namespace
}  // namespace yx::screencast
