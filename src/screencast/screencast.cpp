#include "screencast/screencast.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include "core/encoding.h"
#include "core/format.h"
#include "core/sys.h"
#include "event/event.h"
#include "screencast/encoder.h"

namespace yx::screencast {

const Error ErrCapacityExceeded("screencast: recording capacity exceeded");

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTrack = "video";

// The size of the file at path, 0 when it cannot be read.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// Creates (or empties) the output with the recording's file mode, 0640: the encoder truncates
// an existing file and keeps its mode, where it would create a new one readable by everybody.
// Best effort: a file that cannot be made here is the encoder's failure to report.
void createOutput(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  (void)::fchmod(fd, 0640);
  ::close(fd);
}

// A raw JSON integer member: absent or null reads as 0; anything but an integer is nothing.
std::optional<int64_t> rawInteger(const RawObject& obj, std::string_view name) {
  auto raw = obj.find(name);
  if (!raw || *raw == "null") return int64_t{0};
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  if (ec != std::errc() || end != raw->data() + raw->size()) return std::nullopt;
  return v;
}

// Runs fn on a new thread; a thread the system cannot start is an error.
Result<std::thread> startThread(void (Track::*fn)(), Track* t) {
  try {
    return std::thread(fn, t);
  } catch (const std::system_error& e) {
    return fail(std::string("screencast: starting thread: ") + e.what());
  }
}

}  // namespace

Config withDefaults(Config cfg) {
  if (cfg.FPS < 1) cfg.FPS = 12;
  if (cfg.Quality < 1) cfg.Quality = 60;
  if (cfg.MaxWidth < 1) cfg.MaxWidth = 1280;
  if (cfg.MaxHeight < 1) cfg.MaxHeight = 800;
  if (cfg.Binary.empty()) cfg.Binary = "ffmpeg";
  if (cfg.StopTimeout <= Duration::zero()) cfg.StopTimeout = 5s;
  if (cfg.MaxBytes < 1) cfg.MaxBytes = int64_t{768} << 20;
  return cfg;
}

std::vector<std::string> encoderArgs(const Config& cfg) {
  std::vector<std::string> args{"-hide_banner",
                                "-loglevel",
                                "error",
                                "-f",
                                "image2pipe",
                                "-framerate",
                                std::to_string(cfg.FPS),
                                "-i",
                                "-",
                                "-vf",
                                "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                                "-filter_threads",
                                "1",
                                "-c:v",
                                "libx264",
                                "-threads",
                                "1",
                                "-preset",
                                "veryfast",
                                "-pix_fmt",
                                "yuv420p",
                                "-movflags",
                                "+faststart"};
  if (cfg.MaxBytes > 0) {
    args.push_back("-fs");
    args.push_back(std::to_string(cfg.MaxBytes));
  }
  args.push_back("-y");
  args.push_back(cfg.OutputPath);
  return args;
}

Track::Track(std::shared_ptr<Caller> client, std::string sess, std::shared_ptr<event::Bus> bus,
             Config cfg, pid_t pid, std::unique_ptr<EncoderInput> input)
    : client_(std::move(client)),
      sess_(std::move(sess)),
      bus_(std::move(bus)),
      cfg_(std::move(cfg)),
      pid_(pid),
      stdin_(std::move(input)) {}

Track::~Track() {
  bool ranLocal = false;
  {
    std::lock_guard lock(stopMu_);
    ranLocal = localStopRan_;
    localStopRan_ = true;
  }
  if (!ranLocal) {
    // Never stopped (a failed start, or an owner that gave up): the output is unfinished
    // anyway, so the encoder is killed rather than waited for.
    stopped_.store(true);
    stopWriter_.cancel();
    (void)stdin_->Close();
  }
  if (!waiter_.joinable()) {
    // The waiter could not be started: nobody else will collect the encoder.
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else if (!waitDone_.fired()) {
    std::lock_guard lock(waitMu_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  // The writer ends at the closed input, the acknowledger at stopWriter_ (after a call in
  // progress, bounded by StopTimeout), the waiter once the killed encoder has exited.
  for (std::thread* t : {&writer_, &acker_, &waiter_}) {
    if (t->joinable()) t->join();
  }
}

Status Track::startTasks() {
  // The waiter first: whatever happens next, the encoder is collected.
  auto waiter = startThread(&Track::waitLoop, this);
  if (!waiter) return fail(waiter.error());
  waiter_ = std::move(*waiter);
  auto writer = startThread(&Track::writeLoop, this);
  if (!writer) return fail(writer.error());
  writer_ = std::move(*writer);
  auto acker = startThread(&Track::ackLoop, this);
  if (!acker) return fail(acker.error());
  acker_ = std::move(*acker);
  return {};
}

Result<std::unique_ptr<Track>> Start(const Context& ctx, std::shared_ptr<Caller> client,
                                     std::string sess, std::shared_ptr<event::Bus> bus,
                                     Config cfg) {
  cfg = withDefaults(std::move(cfg));
  if (cfg.OutputPath.empty()) return fail("screencast: OutputPath required");
  if (auto st = client->Call(ctx, "Page.enable", Json::object(), sess, nullptr); !st) {
    return fail(st.error());
  }

  std::vector<std::string> args = encoderArgs(cfg);
  auto input = makeInputPipe();
  if (!input) return fail(input.error());
  const char* searchPath = std::getenv("PATH");
  auto path = resolveBinary(cfg.Binary, searchPath ? searchPath : "");
  if (!path) return fail(Error::wrap("screencast: starting ffmpeg", path.error()));
  createOutput(cfg.OutputPath);
  auto pid = spawnEncoder(*path, args, input->read.get());
  if (!pid) return fail(Error::wrap("screencast: starting ffmpeg", pid.error()));
  ::close(input->read.release());  // the encoder's end now lives in the encoder alone

  std::unique_ptr<Track> t(new Track(std::move(client), std::move(sess), std::move(bus), cfg, *pid,
                                     std::move(input->write)));
  if (auto st = t->startTasks(); !st) return fail(st.error());  // the destructor kills and joins

  Json params{{"format", "jpeg"},
              {"quality", cfg.Quality},
              {"maxWidth", cfg.MaxWidth},
              {"maxHeight", cfg.MaxHeight},
              {"everyNthFrame", 1}};
  if (auto st = t->client_->Call(ctx, "Page.startScreencast", params, t->sess_, nullptr); !st) {
    (void)t->Stop();
    return fail(st.error());
  }
  t->publish("started", Json{{"kind", "started"},
                             {"output_path", cfg.OutputPath},
                             {"fps", cfg.FPS},
                             {"codec", "h264"},
                             {"args", args}});
  return t;
}

void Track::Handle(std::string_view method, std::string_view params) {
  if (method != "Page.screencastFrame") return;
  // Runs on the event-dispatching thread: nothing may escape.
  try {
    auto obj = scanObject(params, 16);
    if (!obj) return;
    auto data = rawString(*obj, "data");
    auto ackID = rawInteger(*obj, "sessionId");
    if (!data || !ackID) return;
    // Acknowledged before and independently of the image, so a frame the writer cannot take
    // still keeps the browser sending.
    if (!ack_.tryPush(*ackID)) dropped_.fetch_add(1);
    if (stopped_.load()) return;
    auto image = base64Decode(*data);
    if (!image || image->empty()) return;
    if (frame_.tryPush(std::move(*image))) {
      frames_.fetch_add(1);
    } else {
      dropped_.fetch_add(1);
    }
  } catch (const std::exception&) {
    // Out of memory for one frame: the frame is lost like a corrupt one.
  }
}

Counts Track::Stats() const { return Counts{frames_.load(), dropped_.load()}; }

void Track::writeLoop() {
  // Writes into a pipe whose reader has gone raise SIGPIPE at this thread; blocked here, they
  // fail with EPIPE instead of ending the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Until stopWriter_ is raised and the queue is empty (pop keeps returning queued images after
  // the raise, which is the drain), or the first failed write.
  while (auto image = frame_.pop(stopWriter_)) {
    if (!stdin_->Write(*image)) break;
  }
  wdone_.fire();
}

void Track::ackLoop() {
  // Until stopWriter_: acknowledgements still queued then are discarded.
  while (!stopWriter_.done()) {
    auto n = ack_.pop(stopWriter_);
    if (!n || stopWriter_.done()) break;
    (void)client_->Call(Context().withTimeout(cfg_.StopTimeout), "Page.screencastFrameAck",
                        Json{{"sessionId", *n}}, sess_, nullptr);
  }
  adone_.fire();
}

void Track::waitLoop() {
  // Waits without collecting first, so that the kill (under waitMu_) can never reach another
  // process that was given the same id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  {
    std::lock_guard lock(waitMu_);
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
      waitErr_ = Error("wait: " + errnoText(errno));
    } else {
      waitErr_ = exitError(status);
    }
    reaped_ = true;
  }
  // The capacity check, decided before waitDone_ is raised so that whoever sees the exit also
  // sees its verdict: an encoder that ended by itself with a full file hit the size limit.
  if (!stopped_.load() && cfg_.MaxBytes > 0 && fileSize(cfg_.OutputPath) >= cfg_.MaxBytes) {
    std::lock_guard lock(waitMu_);
    if (!capacityRaised_) {
      capacityRaised_ = true;
      capacity_.fire();
    }
  }
  waitDone_.fire();
}

Status Track::StopContext(const Context& ctx) {
  std::lock_guard lock(stopMu_);
  std::vector<Error> errs;
  if (!remoteStopComplete_) {
    Status st = client_->Call(ctx.withTimeout(cfg_.StopTimeout), "Page.stopScreencast",
                              Json::object(), sess_, nullptr);
    if (st) {
      remoteStopComplete_ = true;
    } else {
      errs.push_back(Error::wrap("stop screencast", st.error()));
    }
  }
  if (!localStopRan_) {
    localStopRan_ = true;
    localStopErr_ = localStop(ctx);
    if (localStopErr_) errs.push_back(*localStopErr_);
  }
  const Duration limit = cfg_.StopTimeout;
  if (!wdone_.waitFor(limit, ctx)) errs.emplace_back("screencast writer cleanup is incomplete");
  if (!adone_.waitFor(limit, ctx)) {
    errs.emplace_back("screencast acknowledger cleanup is incomplete");
  }
  if (errs.empty()) return {};
  return fail(Error::join(std::move(errs)));
}

std::optional<Error> Track::localStop(const Context& ctx) {
  const Duration limit = cfg_.StopTimeout;
  std::vector<Error> errs;
  stopped_.store(true);
  stopWriter_.cancel();

  bool writerDone = wdone_.waitFor(limit, ctx);
  if (Status st = stdin_->Close(); !st) {
    errs.push_back(Error::wrap("close encoder input", st.error()));
  }
  // Closing the input wakes a writer stuck waiting for room.
  if (!writerDone && !wdone_.waitFor(limit, ctx)) {
    errs.emplace_back("screencast writer did not stop within " + formatDuration(2 * limit));
  }
  if (!adone_.waitFor(limit, ctx)) {
    errs.emplace_back("screencast acknowledger did not stop within " + formatDuration(limit));
  }

  if (waitDone_.waitFor(limit, ctx)) {
    std::lock_guard lock(waitMu_);
    // Given no image at all, the encoder has nothing to encode and exits with an error; a page
    // that never painted during the recording is not a failed recording.
    const bool noImage = frames_.load() == 0 && waitErr_ && waitErr_->as<ExitStatus>() != nullptr;
    if (waitErr_ && !noImage) errs.push_back(Error::wrap("wait for encoder", *waitErr_));
  } else {
    if (auto err = ctx.err()) {
      errs.push_back(Error::wrap("encoder shutdown", *err));
    } else {
      errs.emplace_back("encoder did not exit within " + formatDuration(limit));
    }
    bool killed = false;
    {
      std::lock_guard lock(waitMu_);
      if (!reaped_) {
        if (::kill(-pid_, SIGKILL) == 0) {
          killed = true;
        } else if (errno != ESRCH) {
          errs.push_back(Error::wrap("kill encoder", Error(errnoText(errno))));
        }
      }
    }
    // SIGKILL cannot be caught: the encoder is gone at once.
    waitDone_.wait();
    std::lock_guard lock(waitMu_);
    if (waitErr_ && !(killed && waitErr_->as<ExitStatus>() != nullptr)) {
      errs.push_back(Error::wrap("wait for encoder after timeout", *waitErr_));
    }
  }

  int64_t size = fileSize(cfg_.OutputPath);
  if (cfg_.MaxBytes > 0 && size > cfg_.MaxBytes) errs.push_back(ErrCapacityExceeded);
  // No image, no video: an empty file would only look like a broken one.
  if (size == 0 && frames_.load() == 0) (void)::unlink(cfg_.OutputPath.c_str());
  Counts c = Stats();
  publish("stopped", Json{{"kind", "stopped"},
                          {"output_path", cfg_.OutputPath},
                          {"bytes", size},
                          {"frames", c.frames},
                          {"dropped", c.dropped}});
  if (errs.empty()) return std::nullopt;
  return Error::join(std::move(errs));
}

void Track::publish(std::string_view type, const Json& payload) {
  if (!bus_) return;
  (void)bus_->Publish(kTrack, type, payload);
}

}  // namespace yx::screencast
