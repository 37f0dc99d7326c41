// The video track against a scripted Caller and small shell scripts standing in for the encoder,
// for what the real browser and the real ffmpeg cannot be made to do on demand: an encoder that
// ignores the end of its input, exits with an error or never reads, and browser commands that fail.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/sync.h"
#include "event/event.h"
#include "screencast/screencast.h"
#include "testfs/temp_dir.h"

namespace yx::screencast {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One command as the scripted caller received it, kept for later inspection.
struct Sent {
  std::string method;
  Json params;
  std::string sessionID;
};

// Answers each command with what `reply` returns and keeps every command it was given.
class ScriptedCaller final : public Caller {
 public:
  using Reply = std::function<Status(const Context&, const Sent&)>;
  explicit ScriptedCaller(Reply reply = nullptr) : reply_(std::move(reply)) {}

  // A context that is already done fails before anything is recorded. Otherwise the command is
  // recorded under the lock before reply runs, so a reply that blocks, as in the queue test, still
  // leaves its command visible to acks() and count(). The output string is never filled.
  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string*) override {
    if (ctx.done()) return fail(*ctx.err());
    Sent s{std::string(method), params, std::string(sessionID)};
    {
      std::lock_guard lock(mu_);
      sent_.push_back(s);
    }
    // With no reply function, every command succeeds.
    return reply_ ? reply_(ctx, s) : Status{};
  }

  std::vector<std::string> methods() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& s : sent_) out.push_back(s.method);
    return out;
  }
  // The "sessionId" of every acknowledgement, in the order sent.
  std::vector<int64_t> acks() const {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (auto& s : sent_) {
      // An acknowledgement without a numeric "sessionId" shows up as -1.
      if (s.method == "Page.screencastFrameAck") out.push_back(s.params.value("sessionId", -1));
    }
    return out;
  }
  size_t count(std::string_view method) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& s : sent_) n += s.method == method;
    return n;
  }
  std::optional<Sent> first(std::string_view method) const {
    std::lock_guard lock(mu_);
    for (auto& s : sent_) {
      if (s.method == method) return s;
    }
    return std::nullopt;
  }

 private:
  Reply reply_;
  mutable std::mutex mu_;  // guards sent_
  std::vector<Sent> sent_;
};

// The text of a protocol error, compared verbatim by the tests that expect it back.
Error refused() { return Error("cdp: refused (code -32000)"); }

// Polls cond every 5 ms until it holds or 10 s pass; the last answer.
bool eventually(const std::function<bool()>& cond) {
  auto deadline = SteadyClock::now() + 10s;
  while (!cond()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Builds the parameters of one Page.screencastFrame event. The image goes under "data" in base64,
// and ackID under "sessionId", the number the track must echo in its acknowledgement.
std::string frameEvent(int64_t ackID, std::string_view image) {
  return toJSON(Json{{"data", base64Encode(image)},
                     {"metadata", {{"offsetTop", 0}, {"pageScaleFactor", 1}}},
                     {"sessionId", ackID}});
}

// Stand-ins for the encoder. Each records its process id in the file "pid" beside it; `last` is
// its last argument, the output path.
const std::string kLastArg = "for last; do :; done\n";
// Copies its input byte for byte to the output path, so the file equals the concatenation of the
// written frames.
const std::string kCopies = kLastArg + "cat > \"$last\"\n";
// Ignores TERM, INT and HUP, drains its input and then sleeps. Neither the end of its input nor
// those signals end it; only an untrappable signal such as SIGKILL does.
const std::string kIgnoresEndOfInput = "trap '' TERM INT HUP\ncat > /dev/null\nsleep 600\n";
// Drains its input, then exits with status 3 once that input ends.
const std::string kFailsAtEnd = "cat > /dev/null\nexit 3\n";
// exec replaces the shell, so the recorded pid is that of sleep, which never reads. The pipe to it
// fills and stays full.
const std::string kNeverReads = "exec sleep 600\n";

// Signal 0 only checks for the process. A zombie still exists for kill, so a true answer also
// means the encoder has been reaped.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class TrackTest : public ::testing::Test {
 protected:
  // Each test gets a fresh bus, and its subscriber is attached before any Start, so the "started"
  // event is never missed.
  void SetUp() override {
    auto emitter = event::NewEmitter("s_video", std::string(event::TenantLocal));
    ASSERT_TRUE(emitter.has_value());
    bus_ = event::NewBus(*emitter);
    sub_ = event::NewSubscriber("test", {}, 256);
    ASSERT_TRUE(bus_->Subscribe(sub_).has_value());
  }

  // An encoder script running `body`; its path.
  std::string encoder(const std::string& body) {
    std::string path = dir_ / "encoder.sh";
    // The script's first act is writing its shell's pid, ending with a newline. Each call rewrites
    // the same encoder.sh.
    dir_.write("encoder.sh", "#!/bin/sh\necho $$ > " + (dir_ / "pid") + "\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The encoder's process id, once it has written it.
  pid_t encoderPID() {
    // Waits for the trailing newline so that a partly written pid is never parsed.
    std::string p = dir_ / "pid";
    std::string text;
    EXPECT_TRUE(eventually([&] {
      text = testing::readFile(p);
      return !text.empty() && text.back() == '\n';
    }));
    return static_cast<pid_t>(std::atoi(text.c_str()));
  }

  // Only the output path and binary are set; everything else keeps the defaults that Start fills
  // in.
  Config config(const std::string& binary) {
    Config c;
    c.OutputPath = dir_ / "session.mp4";
    c.Binary = binary;
    return c;
  }

  // On failure it records a test failure and returns nullptr, so callers follow it with ASSERT_NE.
  std::unique_ptr<Track> start(std::shared_ptr<ScriptedCaller> caller, Config cfg) {
    auto t = Start(Context().withTimeout(10s), std::move(caller), "S1", bus_, std::move(cfg));
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t ? std::move(*t) : nullptr;
  }

  // Every event published so far as (type, payload).
  std::vector<std::pair<std::string, Json>> published() {
    std::vector<std::pair<std::string, Json>> out;
    while (auto ev = sub_->C().TryRecv()) {
      // Every event this track publishes is expected to carry the track name "video".
      EXPECT_EQ(ev->track, "video");
      out.emplace_back(ev->type, Json::parse(ev->payload.value_or("null")));
    }
    return out;
  }

  testing::TempDir dir_{"yx-screencast"};
  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<event::Subscriber> sub_;
};

TEST(EncoderArgsTest, DefaultsGiveTheFullArgumentList) {
  Config cfg;
  cfg.OutputPath = "/spool/artifacts/session.mp4";
  // The scale filter rounds each dimension down to an even number, as yuv420p needs; for example,
  // a 1279x801 frame becomes 1278x800.
  EXPECT_THAT(encoderArgs(withDefaults(cfg)),
              ElementsAre("-hide_banner", "-loglevel", "error", "-f", "image2pipe", "-framerate",
                          "12", "-i", "-", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                          "-filter_threads", "1", "-c:v", "libx264", "-threads", "1", "-preset",
                          "veryfast", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-fs",
                          "805306368", "-y", "/spool/artifacts/session.mp4"));
  Config set = cfg;
  set.FPS = 25;
  set.MaxBytes = 1000;
  auto args = encoderArgs(withDefaults(set));
  // Index 6 is the value that follows "-framerate".
  EXPECT_EQ(args[6], "25");
  // The size limit and the output path always close the list.
  EXPECT_THAT(std::vector<std::string>(args.end() - 4, args.end()),
              ElementsAre("-fs", "1000", "-y", "/spool/artifacts/session.mp4"));
}

TEST_F(TrackTest, RefusesAMissingOutputPathBeforeAnyCommand) {
  auto caller = std::make_shared<ScriptedCaller>();
  auto t = Start(Context(), caller, "S1", bus_, Config{});
  ASSERT_FALSE(t.has_value());
  // The output path is checked before the caller is used at all.
  EXPECT_EQ(t.error().message(), "screencast: OutputPath required");
  EXPECT_TRUE(caller->methods().empty());
}

TEST_F(TrackTest, StartFailuresStartNothing) {
  struct Case {
    std::string name;
    std::string binary;
    bool enableFails;
    std::string want;  // the whole message, or its beginning when it ends in "*"
  };
  // Each case fails at a different point, yet every one sends only Page.enable and never runs the
  // script. So the page domain is enabled before the encoder is spawned, and a refusal spawns
  // nothing.
  const std::vector<Case> cases = {
      {"page domain refused", encoder(kCopies), true, "cdp: refused (code -32000)"},
      {"name not on the path", "yx-no-such-encoder", false,
       "screencast: starting ffmpeg: exec: \"yx-no-such-encoder\": executable file not found in "
       "$PATH"},
      {"path that does not exist", dir_ / "missing/ffmpeg", false,
       "screencast: starting ffmpeg: fork/exec " + (dir_ / "missing/ffmpeg") +
           ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caller = std::make_shared<ScriptedCaller>([&](const Context&, const Sent& s) -> Status {
      if (c.enableFails && s.method == "Page.enable") return fail(refused());
      return {};
    });
    auto t = Start(Context(), caller, "S1", bus_, config(c.binary));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.want);
    EXPECT_THAT(caller->methods(), ElementsAre("Page.enable"));
    // No pid file means the encoder script never started.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pid"));
  }
  EXPECT_TRUE(published().empty());
}

TEST_F(TrackTest, BareEncoderNameIsResolvedFromAbsolutePathEntriesOnly) {
  std::filesystem::create_directories(dir_ / "bin");
  std::string script = encoder(kCopies);
  std::filesystem::copy_file(script, dir_ / "bin/yx-test-encoder");
  ::chmod((dir_ / "bin/yx-test-encoder").c_str(), 0755);
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  const auto savedCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());

  ::setenv("PATH", "bin", 1);  // found from here, but only through a relative entry
  auto caller = std::make_shared<ScriptedCaller>();
  auto refused = Start(Context(), caller, "S1", bus_, config("yx-test-encoder"));
  ::setenv("PATH", ("bin:" + (dir_ / "bin") + ":" + savedPath).c_str(), 1);
  auto started = Start(Context(), caller, "S1", bus_, config("yx-test-encoder"));

  ::setenv("PATH", savedPath.c_str(), 1);
  // PATH and the working directory are restored before any ASSERT, so a failure cannot leave later
  // tests in dir_ with "bin" on PATH.
  std::filesystem::current_path(savedCwd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("executable file not found in $PATH"));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // Stops the track that did start, so its encoder is collected.
  Status st = (*started)->Stop();
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

TEST_F(TrackTest, FailedScreencastRequestStopsTheTrackAndItsEncoder) {
  auto caller = std::make_shared<ScriptedCaller>([](const Context&, const Sent& s) -> Status {
    // Start must then undo its own work. It sends Page.stopScreencast and ends the already-running
    // encoder before it returns the error.
    if (s.method == "Page.startScreencast") return fail(refused());
    return {};
  });
  auto t = Start(Context(), caller, "S1", bus_, config(encoder(kCopies)));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "cdp: refused (code -32000)");
  EXPECT_TRUE(processGone(encoderPID()));
  EXPECT_THAT(caller->methods(),
              ElementsAre("Page.enable", "Page.startScreencast", "Page.stopScreencast"));
}

TEST_F(TrackTest, WritesEveryFrameInOrderAndAcknowledgesEachOne) {
  auto caller = std::make_shared<ScriptedCaller>();
  Config cfg = config(encoder(kCopies));
  auto t = start(caller, cfg);
  ASSERT_NE(t, nullptr);
  auto startRequest = caller->first("Page.startScreencast");
  ASSERT_TRUE(startRequest.has_value());
  // The default request: JPEG at quality 60, at most 1280x800, every frame.
  EXPECT_EQ(startRequest->params, (Json{{"format", "jpeg"},
                                        {"quality", 60},
                                        {"maxWidth", 1280},
                                        {"maxHeight", 800},
                                        {"everyNthFrame", 1}}));
  EXPECT_EQ(startRequest->sessionID, "S1");

  std::string expected;
  for (int i = 1; i <= 5; ++i) {
    // Distinct frames, so order shows in the file. For example, frame 1 is "jpeg-1" followed by
    // 1000 'b'.
    std::string image = "jpeg-" + std::to_string(i) + std::string(1000, char('a' + i));
    expected += image;
    t->Handle("Page.screencastFrame", frameEvent(i, image));
  }
  // Not base64: acknowledged, neither written nor counted.
  t->Handle("Page.screencastFrame", R"({"data":"%%%","sessionId":6})");
  // Undecodable or foreign: ignored altogether.
  t->Handle("Page.screencastFrame", R"({"data":"QQ==","sessionId":"7"})");
  // Text that is not JSON, like a frame with a string "sessionId" or an event of another method,
  // gives no number to acknowledge. That is why six acknowledgements are expected, not nine.
  t->Handle("Page.screencastFrame", "not json");
  t->Handle("Page.frameNavigated", frameEvent(8, "x"));
  // Acknowledgements are sent asynchronously, so the test waits for all six before stopping.
  EXPECT_TRUE(eventually([&] { return caller->acks().size() == 6; }));

  ASSERT_TRUE(t->Stop().has_value());
  EXPECT_THAT(caller->acks(), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(testing::readFile(cfg.OutputPath), expected);
  // The recording is created with mode 0640, checked after masking off the type bits.
  EXPECT_EQ(std::filesystem::status(cfg.OutputPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  EXPECT_EQ(t->Stats().frames, 5u);
  EXPECT_EQ(t->Stats().dropped, 0u);

  auto events = published();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "started");
  EXPECT_EQ(events[0].second, (Json{{"kind", "started"},
                                    {"output_path", cfg.OutputPath},
                                    {"fps", 12},
                                    {"codec", "h264"},
                                    {"args", encoderArgs(withDefaults(cfg))}}));
  EXPECT_EQ(events[1].first, "stopped");
  // "bytes" is the size of the written frames, so the undecodable frame 6 adds nothing.
  EXPECT_EQ(events[1].second, (Json{{"kind", "stopped"},
                                    {"output_path", cfg.OutputPath},
                                    {"bytes", expected.size()},
                                    {"frames", 5},
                                    {"dropped", 0}}));
}

TEST_F(TrackTest, FramesBeyondTheQueueAreDroppedButStillAcknowledged) {
  Signal release;
  auto caller = std::make_shared<ScriptedCaller>([&](const Context& ctx, const Sent& s) -> Status {
    // The first acknowledgement is held, so that the others stay queued.
    if (s.method == "Page.screencastFrameAck" && s.params.value("sessionId", 0) == 1) {
      release.wait(ctx);
    }
    return {};
  });
  Config cfg = config(encoder(kNeverReads));
  // StopTimeout also limits each acknowledgement, so the held one must outlast the test's wait.
  cfg.StopTimeout = 30s;  // each acknowledgement's limit: the held one must not time out
  auto t = start(caller, cfg);
  ASSERT_NE(t, nullptr);

  // A frame larger than the pipe holds: the writer takes it and blocks.
  t->Handle("Page.screencastFrame", frameEvent(1, std::string(4 << 20, 'x')));
  // Frame 1 has left the queue and its acknowledgement has been recorded, though that
  // acknowledgement is held inside the reply.
  ASSERT_TRUE(eventually([&] { return t->QueuedFrames() == 0 && caller->acks().size() == 1; }));
  // Forty more frames arrive. The assertions below hold only if kFrameQueue of them are queued and
  // the remaining 8 are dropped, that is 40 = kFrameQueue + 8, and dropped frames are not counted
  // in frames.
  for (int i = 2; i <= 41; ++i) t->Handle("Page.screencastFrame", frameEvent(i, "frame"));
  EXPECT_EQ(t->Stats().frames, 1u + kFrameQueue);
  EXPECT_EQ(t->Stats().dropped, 8u);
  EXPECT_EQ(t->QueuedFrames(), kFrameQueue);

  release.fire();
  // Once released, all 41 acknowledgements arrive in order, dropped frames included. The held
  // first one delayed the rest.
  ASSERT_TRUE(eventually([&] { return caller->acks().size() == 41; }));
  std::vector<int64_t> want;
  for (int i = 1; i <= 41; ++i) want.push_back(i);
  EXPECT_EQ(caller->acks(), want);
  pid_t pid = encoderPID();
  // The encoder never drains its input, so a 200 ms stop cannot finish cleanly; the encoder is
  // killed and reaped.
  EXPECT_FALSE(t->StopContext(Context().withTimeout(200ms)).has_value());  // killed
  EXPECT_TRUE(processGone(pid));
}

TEST_F(TrackTest, EncoderThatMisbehavesAtStopIsReportedAndCollected) {
  struct Case {
    std::string name;
    std::string script;
    Duration ctxLimit;  // zero: a context that never ends
    std::string want;
  };
  // The first case ends at the track's own 5 s limit and the second at the caller's 300 ms
  // context. The third finishes but reports the encoder's exit status.
  const std::vector<Case> cases = {
      {"ignores end of input", kIgnoresEndOfInput, Duration::zero(),
       "encoder did not exit within 5s"},
      {"stop context ends first", kIgnoresEndOfInput, 300ms,
       "encoder shutdown: context deadline exceeded"},
      {"exits with an error", kFailsAtEnd, Duration::zero(), "wait for encoder: exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's pid so that encoderPID reads this case's encoder.
    std::filesystem::remove(dir_ / "pid");
    auto caller = std::make_shared<ScriptedCaller>();
    auto t = start(caller, config(encoder(c.script)));
    ASSERT_NE(t, nullptr);
    pid_t pid = encoderPID();
    t->Handle("Page.screencastFrame", frameEvent(1, "jpeg"));

    const auto begun = SteadyClock::now();
    Context ctx = c.ctxLimit == Duration::zero() ? Context() : Context().withTimeout(c.ctxLimit);
    Status st = t->StopContext(ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    // Only the case ended by the track's own limit is timed; it must take at least 5 s.
    if (c.want.find("5s") != std::string::npos) {
      EXPECT_GE(SteadyClock::now() - begun, 5s);
    }
    EXPECT_TRUE(processGone(pid));
    // What went wrong is reported once; the next stop finds nothing left to do.
    EXPECT_TRUE(t->StopContext(Context()).has_value());
    // The stop request to the browser is sent by the first stop only.
    EXPECT_EQ(caller->count("Page.stopScreencast"), 1u);
  }
}

TEST_F(TrackTest, SecondStopAfterASuccessfulOneSendsNothing) {
  auto caller = std::make_shared<ScriptedCaller>();
  auto t = start(caller, config(encoder(kCopies)));
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->Stop().has_value());
  size_t sent = caller->methods().size();
  // A stop after a clean stop sends no command and publishes no second "stopped" event.
  EXPECT_TRUE(t->Stop().has_value());
  EXPECT_EQ(caller->methods().size(), sent);
  auto events = published();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "stopped");
}

// A page that never paints sends no image; ffmpeg then ends with an error and writes nothing.
// That is an empty recording, not a failed one, and it leaves no empty file behind.
TEST_F(TrackTest, EncoderGivenNoImageIsNotAFailure) {
  auto caller = std::make_shared<ScriptedCaller>();
  Config cfg = config(encoder(kFailsAtEnd));
  auto t = start(caller, cfg);
  ASSERT_NE(t, nullptr);
  // Exit status 3 with no frame written is not an error here, unlike the same script after a frame
  // in the next test, and no output file is left.
  Status st = t->Stop();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_FALSE(std::filesystem::exists(cfg.OutputPath));
  EXPECT_EQ(t->Stats().frames, 0u);
}

TEST_F(TrackTest, FailedRemoteStopIsRetriedAloneByTheNextStop) {
  int stopCalls = 0;
  auto caller = std::make_shared<ScriptedCaller>([&](const Context&, const Sent& s) -> Status {
    // Only the first stop request is refused.
    if (s.method == "Page.stopScreencast" && ++stopCalls == 1) return fail(refused());
    return {};
  });
  Config cfg = config(encoder(kFailsAtEnd));
  auto t = start(caller, cfg);
  ASSERT_NE(t, nullptr);
  t->Handle("Page.screencastFrame", frameEvent(1, "jpeg"));

  Status first = t->Stop();
  ASSERT_FALSE(first.has_value());
  // Both failures are reported together, the browser's first, joined by a newline.
  EXPECT_EQ(first.error().message(),
            "stop screencast: cdp: refused (code -32000)\nwait for encoder: exit status 3");
  EXPECT_EQ(published().size(), 2u);  // "started", "stopped"

  // The second stop retries only the browser stop: the encoder's error is not repeated and no
  // event is published.
  EXPECT_TRUE(t->Stop().has_value());
  EXPECT_EQ(caller->count("Page.stopScreencast"), 2u);
  EXPECT_TRUE(published().empty());  // the local stop ran once
  // The browser stop has now succeeded, so a third stop sends nothing.
  EXPECT_TRUE(t->Stop().has_value());
  EXPECT_EQ(caller->count("Page.stopScreencast"), 2u);
}

TEST_F(TrackTest, OutputLargerThanTheLimitIsReportedWithItsTrueSize) {
  auto caller = std::make_shared<ScriptedCaller>();
  Config cfg = config(encoder(kCopies));
  cfg.MaxBytes = 1000;
  auto t = start(caller, cfg);
  ASSERT_NE(t, nullptr);
  // 3 frames of 700 bytes make 2100 bytes, past the 1000-byte limit. The copying script ignores
  // the size limit, so the file holds all 2100 bytes.
  for (int i = 1; i <= 3; ++i)
    t->Handle("Page.screencastFrame", frameEvent(i, std::string(700, 'j')));
  Status st = t->Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrCapacityExceeded));
  EXPECT_EQ(st.error().message(), "screencast: recording capacity exceeded");
  EXPECT_TRUE(std::filesystem::exists(cfg.OutputPath));  // the file is kept
  auto events = published();
  ASSERT_EQ(events.size(), 2u);
  // The event reports the true 2100 bytes, not the limit.
  EXPECT_EQ(events[1].second["bytes"], 2100);
}

TEST_F(TrackTest, EncoderWithAFullFileThatEndsByItselfRaisesTheCapacitySignal) {
  auto caller = std::make_shared<ScriptedCaller>();
  // Writes only the first 1500 bytes, more than the 1000-byte limit, then exits without waiting
  // for the end of its input.
  Config cfg = config(encoder(kLastArg + "head -c 1500 > \"$last\"\n"));
  cfg.MaxBytes = 1000;
  auto t = start(caller, cfg);
  ASSERT_NE(t, nullptr);
  t->Handle("Page.screencastFrame", frameEvent(1, std::string(2000, 'j')));
  ASSERT_TRUE(t->EncoderExited().waitFor(10s));
  // The capacity signal is already set when the encoder exits on its own, before any Stop.
  EXPECT_TRUE(t->CapacityReached().fired());
  Status st = t->Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrCapacityExceeded));
}

TEST_F(TrackTest, EncoderRunsIsolatedFromTheServer) {
  // A descriptor the server holds without close-on-exec, and a secret in its environment.
  std::string sentinel = dir_.write("sentinel", "");
  // Opened without close-on-exec, so only the way the track spawns its encoder can keep this
  // descriptor from reaching the encoder.
  int fd = ::open(sentinel.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::setenv("YX_TRACKS_TEST_SECRET", "hunter2", 1);
  auto caller = std::make_shared<ScriptedCaller>();
  std::string report = dir_ / "report";
  // Inside $( ) $$ is still the script's shell, whose descriptors are the encoder's.
  auto t = start(caller, config(encoder("env > " + report + ".env\nfds=$(ls -l /proc/$$/fd)\n" +
                                        "echo \"$fds\" > " + report + ".fds\n" +
                                        "out=$(readlink /proc/$$/fd/1)\n" + "echo \"$out\" > " +
                                        report + ".out\necho hello-stdout\ncat > /dev/null\n")));
  ::unsetenv("YX_TRACKS_TEST_SECRET");
  ASSERT_NE(t, nullptr);
  pid_t pid = encoderPID();
  // The ".out" file is written last, so once it has content the ".env" and ".fds" reports are
  // complete.
  ASSERT_TRUE(eventually([&] { return !testing::readFile(report + ".out").empty(); }));
  // The encoder leads its own process group.
  EXPECT_EQ(::getpgid(pid), pid);  // leads a group of its own
  // The encoder's standard output goes to /dev/null, so "hello-stdout" reaches no one.
  EXPECT_EQ(testing::readFile(report + ".out"), "/dev/null\n");
  EXPECT_THAT(testing::readFile(report + ".fds"), Not(HasSubstr(sentinel)));
  std::string env = testing::readFile(report + ".env");
  EXPECT_THAT(env, Not(HasSubstr("YX_TRACKS_TEST_SECRET")));
  // The secret is withheld, yet PATH is still passed on.
  EXPECT_THAT(env, HasSubstr("PATH="));
  EXPECT_TRUE(t->Stop().has_value());
  ::close(fd);
}

TEST_F(TrackTest, DroppingATrackWithoutStopKillsItsEncoder) {
  auto caller = std::make_shared<ScriptedCaller>();
  auto t = start(caller, config(encoder(kIgnoresEndOfInput)));
  ASSERT_NE(t, nullptr);
  pid_t pid = encoderPID();
  const auto begun = SteadyClock::now();
  // Destroying the track without Stop must end the encoder. This script ignores TERM and end of
  // input, yet it is gone, and reaped, within 3 s.
  t.reset();
  EXPECT_LT(SteadyClock::now() - begun, 3s);
  EXPECT_TRUE(processGone(pid));
}

}  // namespace
}  // namespace yx::screencast
