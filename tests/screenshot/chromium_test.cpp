// The screenshot track in Debian's chromium (launched once for the suite, as the unprivileged
// user running the tests) on a fixture page served on 127.0.0.1.
#include "fixture/browser_suite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cdp/cdp.h"
#include "core/json.h"
#include "event/event.h"
#include "screenshot/screenshot.h"
#include "testfs/temp_dir.h"

namespace yx::screenshot {
namespace {

using namespace std::chrono_literals;

// Checks cond at least once, even with a zero limit, then every 20 ms, and returns false only when
// the deadline has passed with cond still false.
bool waitUntil(const std::function<bool()>& cond, Duration limit) {
  auto deadline = SteadyClock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

using ScreenshotChromiumTest = fixture::PageSuite;

TEST_F(ScreenshotChromiumTest, SavesNumberedImagesOfThePage) {
  // The page is loaded once, before either case starts a track, so both formats capture the same
  // fixture page.
  ASSERT_TRUE(browser_->navigate(ctx(), page_->sessionID, server_->url("/hello.html")).has_value());
  struct Case {
    std::string format;
    std::string ext;
    std::string magic;
  };
  // Each case pairs a Config format with the extension its files must carry and the leading bytes
  // every such file must start with.
  const std::vector<Case> cases = {
      {"jpeg", "jpg", "\xFF\xD8\xFF"},
      {"png", "png", "\x89PNG\r\n\x1A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    testing::TempDir dir("yx-screenshot-chromium");
    Config cfg;
    // Dir does not exist yet, so Start has to create it, and the entry count checked at the end
    // relies on it being the only thing in dir.
    cfg.Dir = dir / "artifacts";
    cfg.Format = c.format;
    cfg.Interval = 300ms;
    cfg.CaptureAtStart = true;
    auto t = Start(ctx(), std::make_shared<cdp::CallerFor<Caller>>(browser_->shared()),
                   page_->sessionID, bus_, cfg);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // EXPECT rather than ASSERT, so the track is still stopped below when three saves never arrive
    // within 30 s.
    EXPECT_TRUE(waitUntil([&] { return (*t)->Stats().saved >= 3; }, 30s));
    ASSERT_TRUE((*t)->Stop().has_value());
    // Read after Stop, so no further capture can change the count between here and the checks
    // against files and events.
    const uint64_t saved = (*t)->Stats().saved;
    EXPECT_EQ((*t)->Stats().failed, 0u);

    std::vector<Json> frames;
    // Drains the queued events without blocking and keeps only frames, in publish order, so
    // frames[n - 1] describes image n.
    while (auto ev = sub_->C().TryRecv()) {
      if (ev->type == "frame") frames.push_back(Json::parse(*ev->payload));
    }
    ASSERT_EQ(frames.size(), saved);
    for (uint64_t n = 1; n <= saved; ++n) {
      // For n = 1 and "jpg" this is "screenshot-000001.jpg"; the event's bytes field must equal
      // that file's size.
      std::string name = FileName("screenshot-", n, c.ext);
      std::string image = testing::readFile(cfg.Dir + "/" + name);
      EXPECT_TRUE(image.starts_with(c.magic)) << name;
      EXPECT_EQ(frames[n - 1]["path"], name);
      EXPECT_EQ(frames[n - 1]["bytes"], image.size());
    }
    EXPECT_EQ(dir.entries().size(), 1u);
  }
}

}  // namespace
}  // namespace yx::screenshot
