/*
 * Captures still images of the page on a timer and saves each one as a numbered file. Start
 * applies the defaults, creates the directory, publishes "started" and launches one thread running
 * run, which calls capture at each tick. Capture asks the browser for an image, decodes its base64
 * "data", writes the file and publishes "frame". Stop runs once through once_: it fires stop_,
 * waits for done_, joins the thread and publishes the final counts, and the destructor calls it
 * too.
 */
#include "screenshot/screenshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "core/encoding.h"
#include "core/sys.h"
#include "event/event.h"

namespace yx::screenshot {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTrack = "screenshots";

// Writes data to path with mode 0640; nothing is left behind on failure.
Status writeImage(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  Status st = writeAll(fd, data);
  // A close error replaces only a success, so the first failure is the one reported.
  if (::close(fd) != 0 && st) st = fail("close " + path + ": " + errnoText(errno));
  if (!st) ::unlink(path.c_str());
  return st;
}

}  // namespace

Config withDefaults(Config cfg) {
  if (cfg.Interval <= Duration::zero()) cfg.Interval = 2s;
  if (cfg.Format.empty()) cfg.Format = "jpeg";
  if (cfg.Quality < 1) cfg.Quality = 60;
  if (cfg.Prefix.empty()) cfg.Prefix = "screenshot-";
  return cfg;
}

std::string FileName(std::string_view prefix, uint64_t n, std::string_view ext) {
  std::string digits = std::to_string(n);
  std::string name(prefix);
  // Pads the number to six digits: n 42 gives "screenshot-000042.jpg", while 1234567 keeps all
  // seven digits.
  if (digits.size() < 6) name.append(6 - digits.size(), '0');
  name.append(digits).append(".").append(ext);
  return name;
}

Track::Track(std::shared_ptr<Caller> client, std::string sess, std::shared_ptr<event::Bus> bus,
             Config cfg)
    : client_(std::move(client)),
      sess_(std::move(sess)),
      bus_(std::move(bus)),
      cfg_(std::move(cfg)),
      ext_(cfg_.Format == "png" ? "png" : "jpg") {}

Track::~Track() { (void)Stop(); }

Result<std::unique_ptr<Track>> Start(const Context&, std::shared_ptr<Caller> client,
                                     std::string sess, std::shared_ptr<event::Bus> bus,
                                     Config cfg) {
  cfg = withDefaults(std::move(cfg));
  if (cfg.Dir.empty()) return fail("screenshot: Dir required");
  if (Status st = mkdirAll(cfg.Dir, 0750); !st) return fail(st.error());
  std::unique_ptr<Track> t(new Track(std::move(client), std::move(sess), std::move(bus), cfg));
  t->publish("started",
             Json{{"kind", "started"},
                  {"interval_ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Interval).count()},
                  {"format", cfg.Format}});
  try {
    t->thread_ = std::thread(&Track::run, t.get());
  } catch (const std::system_error& e) {
    // If the thread cannot start, the early return destroys the track, whose destructor runs Stop.
    // Because done_ has already fired, its wait returns at once, and "stopped" still follows
    // "started".
    t->done_.fire();  // nothing runs: Stop has nothing to wait for
    return fail(std::string("screenshot: starting thread: ") + e.what());
  }
  return t;
}

Counts Track::Stats() const { return Counts{count_.load(), failed_.load()}; }

void Track::run() {
  if (cfg_.CaptureAtStart && !stop_.fired()) capture();
  // A ticker: ticks at start + k * Interval. Ticks that pass during a slow capture collapse into
  // one, taken at once after it.
  TimePoint next = SteadyClock::now() + cfg_.Interval;
  while (!stop_.waitUntil(next)) {
    TimePoint now = SteadyClock::now();
    do {
      // With a 2 s Interval from t0, the wait ends at t0+2 and next becomes t0+4. If that capture
      // lasts until t0+7, the wait returns at once, this loop passes t0+6 and sets t0+8, and one
      // capture runs at t0+7. The schedule stays on t0 + k·2 s.
      next += cfg_.Interval;
    } while (next <= now);
    capture();
  }
  done_.fire();
}

void Track::capture() {
  try {
    Json params{{"format", cfg_.Format}};
    if (cfg_.Format == "jpeg") params["quality"] = cfg_.Quality;
    std::string raw;
    // Each request has its own 10-second limit, not tied to stop_, so Stop waits at most that long
    // for a capture in progress.
    Status st = client_->Call(Context().withTimeout(kCaptureTimeout), "Page.captureScreenshot",
                              params, sess_, &raw);
    if (!st) {
      failed_.fetch_add(1);
      return;
    }
    auto obj = scanObject(raw, 16);
    std::optional<std::string> image;
    if (obj) {
      if (auto data = rawString(*obj, "data")) image = base64Decode(*data);
    }
    // An empty image is no screenshot either.
    if (!image || image->empty()) {
      failed_.fetch_add(1);
      return;
    }
    // Only this thread writes count_, and it is raised only after the file is written. A failed
    // write therefore reuses the number, and the saved files stay contiguous.
    const uint64_t n = count_.load() + 1;
    const std::string name = FileName(cfg_.Prefix, n, ext_);
    if (!writeImage(cfg_.Dir + "/" + name, *image)) {
      failed_.fetch_add(1);
      return;
    }
    count_.store(n);
    publish("frame", Json{{"kind", "frame"},
                          {"seq", n},
                          {"path", name},
                          {"bytes", static_cast<int64_t>(image->size())}});
  } catch (const std::exception&) {
    failed_.fetch_add(1);  // out of memory for one image
  }
}

Status Track::Stop() {
  std::call_once(once_, [this] {
    stop_.fire();
    done_.wait();
    if (thread_.joinable()) thread_.join();
    Counts c = Stats();
    publish("stopped", Json{{"kind", "stopped"}, {"frames", c.saved}, {"failed", c.failed}});
  });
  return {};
}

void Track::publish(std::string_view type, const Json& payload) {
  // Without a bus nothing is announced, and a publishing error is ignored.
  if (!bus_) return;
  (void)bus_->Publish(kTrack, type, payload);
}

}  // namespace yx::screenshot
