// The screenshot track against a scripted Caller: numbering, formats, failures and timing that
// the real browser cannot be made to show on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/sync.h"
#include "event/event.h"
#include "screenshot/screenshot.h"
#include "testfs/temp_dir.h"

namespace yx::screenshot {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// One recorded capture request: when it arrived on the steady clock and the params it carried.
struct Sent {
  TimePoint at;
  Json params;
};

// Answers every "Page.captureScreenshot" with what `reply` returns (by default a small image
// numbered by the call) and keeps the time and parameters of each.
class ScriptedCaller final : public Caller {
 public:
  // n: 1 for the first call. Fills *result or fails.
  using Reply = std::function<Status(int n, std::string* result)>;
  explicit ScriptedCaller(Reply reply = nullptr) : reply_(std::move(reply)) {}

  // The call is recorded under mu_ before replying, so n follows arrival order and a reply that
  // blocks, as in the Stop tests, does not hold the lock; any other method fails the test but is
  // still answered.
  Status Call(const Context&, std::string_view method, const Json& params, std::string_view,
              std::string* result) override {
    EXPECT_EQ(method, "Page.captureScreenshot");
    int n = 0;
    {
      std::lock_guard lock(mu_);
      sent_.push_back({SteadyClock::now(), params});
      n = static_cast<int>(sent_.size());
    }
    if (reply_) return reply_(n, result);
    *result = image(n);
    return {};
  }

  // A reply whose data is the base64 of "image-n": for n = 1 the saved file holds the 7 bytes
  // "image-1", which is also the bytes value its frame event must report.
  static std::string image(int n) {
    return toJSON(Json{{"data", base64Encode("image-" + std::to_string(n))}});
  }

  // Returns a copy, so a test can inspect the calls while the track keeps calling, without holding
  // the lock.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t calls() const { return sent().size(); }

 private:
  Reply reply_;
  mutable std::mutex mu_;  // guards sent_
  std::vector<Sent> sent_;
};

// Checks cond first, then every 2 ms, for at most 10 s.
bool eventually(const std::function<bool()>& cond) {
  auto deadline = SteadyClock::now() + 10s;
  while (!cond()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class TrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto emitter = event::NewEmitter("s_shots", std::string(event::TenantLocal));
    ASSERT_TRUE(emitter.has_value());
    bus_ = event::NewBus(*emitter);
    // sub_ joins the bus before any track starts, so published() sees the started event too.
    sub_ = event::NewSubscriber("test", {}, 1024);
    ASSERT_TRUE(bus_->Subscribe(sub_).has_value());
  }

  // Every track runs on session "S1"; a failed Start is recorded as a test failure and yields
  // nullptr, which callers assert against.
  std::unique_ptr<Track> start(std::shared_ptr<Caller> caller, Config cfg) {
    auto t = Start(Context(), std::move(caller), "S1", bus_, std::move(cfg));
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t ? std::move(*t) : nullptr;
  }

  // Drains sub_ without blocking; each event must be on the "screenshots" track, and a missing
  // payload parses as JSON null.
  std::vector<std::pair<std::string, Json>> published() {
    std::vector<std::pair<std::string, Json>> out;
    while (auto ev = sub_->C().TryRecv()) {
      EXPECT_EQ(ev->track, "screenshots");
      out.emplace_back(ev->type, Json::parse(ev->payload.value_or("null")));
    }
    return out;
  }

  testing::TempDir dir_{"yx-screenshot"};
  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<event::Subscriber> sub_;
};

// Numbers are padded to six digits but never cut: 1000000 keeps all seven.
TEST(FileNameTest, NumbersHaveAtLeastSixDigits) {
  EXPECT_EQ(FileName("screenshot-", 1, "jpg"), "screenshot-000001.jpg");
  EXPECT_EQ(FileName("screenshot-", 999999, "jpg"), "screenshot-999999.jpg");
  EXPECT_EQ(FileName("screenshot-", 1000000, "jpg"), "screenshot-1000000.jpg");
  EXPECT_EQ(FileName("shot_", 42, "png"), "shot_000042.png");
}

TEST_F(TrackTest, StartRefusesAMissingOrUnusableDirectory) {
  auto caller = std::make_shared<ScriptedCaller>();
  // A default Config has an empty Dir and is refused before anything else.
  auto none = Start(Context(), caller, "S1", bus_, Config{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "screenshot: Dir required");

  std::string file = dir_.write("file", "x");
  Config cfg;
  // Dir lies under a regular file, so creating it fails with an error naming that file; no capture
  // is made and not even "started" is published.
  cfg.Dir = file + "/shots";
  auto blocked = Start(Context(), caller, "S1", bus_, cfg);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(caller->calls(), 0u);
  EXPECT_TRUE(published().empty());
}

TEST_F(TrackTest, FormatDecidesParametersAndFileNames) {
  struct Case {
    std::string format;
    Json wantParams;
    std::string wantFirst;
  };
  // An empty format becomes jpeg with quality 60, png sends no quality, and "webp" is passed to
  // the browser as is while its file still gets the jpg extension.
  const std::vector<Case> cases = {
      {"", Json{{"format", "jpeg"}, {"quality", 60}}, "screenshot-000001.jpg"},
      {"png", Json{{"format", "png"}}, "screenshot-000001.png"},
      {"webp", Json{{"format", "webp"}}, "screenshot-000001.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto caller = std::make_shared<ScriptedCaller>();
    Config cfg;
    // Several missing levels under dir_, all of which Start has to create.
    cfg.Dir = dir_ / ("nested/" + c.format + "/shots");
    cfg.Format = c.format;
    // With a one-hour interval only the capture at start can happen during the test.
    cfg.Interval = 1h;
    cfg.CaptureAtStart = true;
    auto t = start(caller, cfg);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(eventually([&] { return t->Stats().saved == 1; }));
    EXPECT_EQ(caller->sent().at(0).params, c.wantParams);
    std::string file = cfg.Dir + "/" + c.wantFirst;
    EXPECT_EQ(testing::readFile(file), "image-1");
    // Files are owner read-write and group read; the directory is owner rwx and group rx; others
    // get nothing on either.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0640));
    EXPECT_EQ(std::filesystem::status(cfg.Dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0750));
    EXPECT_TRUE(t->Stop().has_value());
  }
}

TEST_F(TrackTest, FirstCaptureComesAtStartOrOneIntervalLater) {
  for (bool atStart : {true, false}) {
    SCOPED_TRACE(atStart ? "at start" : "after one interval");
    auto caller = std::make_shared<ScriptedCaller>();
    Config cfg;
    cfg.Dir = dir_ / (atStart ? "a" : "b");
    // The delayed case uses a short interval, the start case a long one, so its single save can
    // only be the capture at start.
    cfg.Interval = atStart ? 1h : 300ms;
    cfg.CaptureAtStart = atStart;
    const auto begun = SteadyClock::now();
    auto t = start(caller, cfg);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(eventually([&] { return t->Stats().saved == 1; }));
    if (!atStart) {
      // Measured from before Start: the first capture may not come sooner than one interval.
      EXPECT_GE(caller->sent().at(0).at - begun, 300ms);
    }
    EXPECT_TRUE(std::filesystem::exists(cfg.Dir + "/screenshot-000001.jpg"));
    EXPECT_TRUE(t->Stop().has_value());
  }
}

TEST_F(TrackTest, FailedCaptureDoesNotUseUpANumber) {
  // Calls 2 to 4 fail three ways: a Caller error, data that is not base64, and a result with no
  // data; call 5 must then be saved as number 2.
  auto caller = std::make_shared<ScriptedCaller>([](int n, std::string* result) -> Status {
    switch (n) {
      case 2:
        return fail("cdp: Page.captureScreenshot timed out after 10s");
      case 3:
        *result = R"({"data":"not base64!"})";
        return {};
      case 4:
        *result = R"({})";
        return {};
    }
    *result = ScriptedCaller::image(n);
    return {};
  });
  Config cfg;
  cfg.Dir = dir_.path();
  cfg.Interval = 10ms;
  cfg.CaptureAtStart = true;
  auto t = start(caller, cfg);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(eventually([&] { return t->Stats().saved >= 2; }));
  ASSERT_TRUE(t->Stop().has_value());
  const uint64_t saved = t->Stats().saved;
  // Exactly three failures, while saved may exceed 2 because the 10 ms ticks go on until Stop.
  EXPECT_EQ(t->Stats().failed, 3u);
  EXPECT_EQ(testing::readFile(dir_ / "screenshot-000001.jpg"), "image-1");
  EXPECT_EQ(testing::readFile(dir_ / "screenshot-000002.jpg"), "image-5");

  auto events = published();
  // One started event, one frame per save and one stopped; failures publish nothing, and started
  // reports the interval in ms and jpeg for the empty Format.
  ASSERT_EQ(events.size(), saved + 2);
  EXPECT_EQ(events.front().second,
            (Json{{"kind", "started"}, {"interval_ms", 10}, {"format", "jpeg"}}));
  EXPECT_EQ(events[1].second,
            (Json{{"kind", "frame"}, {"seq", 1}, {"path", "screenshot-000001.jpg"}, {"bytes", 7}}));
  EXPECT_EQ(events[2].second["seq"], 2);
  EXPECT_EQ(events.back().first, "stopped");
  EXPECT_EQ(events.back().second, (Json{{"kind", "stopped"}, {"frames", saved}, {"failed", 3}}));
  // Failed captures leave no file behind.
  EXPECT_EQ(dir_.entries().size(), saved);
}

TEST_F(TrackTest, StopWaitsForTheCaptureInProgressAndRunsOnce) {
  Signal inCapture;
  auto caller = std::make_shared<ScriptedCaller>([&](int n, std::string* result) -> Status {
    // Fires from inside the first capture, then holds it for 300 ms, so Stop arrives mid-capture.
    if (n == 1) {
      inCapture.fire();
      std::this_thread::sleep_for(300ms);
    }
    *result = ScriptedCaller::image(n);
    return {};
  });
  Config cfg;
  cfg.Dir = dir_.path();
  cfg.Interval = 1h;
  cfg.CaptureAtStart = true;
  auto t = start(caller, cfg);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(inCapture.waitFor(10s));
  EXPECT_TRUE(t->Stop().has_value());
  EXPECT_EQ(t->Stats().saved, 1u);  // finished, not abandoned
  // A second Stop also succeeds and adds no event.
  EXPECT_TRUE(t->Stop().has_value());
  // Destroying the stopped track adds no event either: there is exactly one stopped.
  t.reset();
  std::vector<std::string> types;
  for (auto& [type, payload] : published()) types.push_back(type);
  EXPECT_THAT(types, ElementsAre("started", "frame", "stopped"));
}

TEST_F(TrackTest, TicksDuringASlowCaptureCollapseIntoOne) {
  Signal released;
  auto caller = std::make_shared<ScriptedCaller>([&](int n, std::string* result) -> Status {
    if (n == 1) {
      std::this_thread::sleep_for(1500ms);  // seven ticks pass meanwhile
      released.fire();
    }
    *result = ScriptedCaller::image(n);
    return {};
  });
  Config cfg;
  cfg.Dir = dir_.path();
  cfg.Interval = 200ms;
  auto t = start(caller, cfg);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(released.waitFor(10s));
  // The 100 ms wait is shorter than one 200 ms interval, so at most one paced tick can follow the
  // pending one.
  std::this_thread::sleep_for(100ms);
  // The pending tick at once, then the ticker's own pace: not a burst of the ticks missed.
  EXPECT_LE(caller->calls(), 3u);
  EXPECT_GE(caller->calls(), 2u);
  EXPECT_TRUE(t->Stop().has_value());
}

}  // namespace
}  // namespace yx::screenshot
