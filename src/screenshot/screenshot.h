// The screenshot track of a recording: a still image of the page at a fixed interval, saved as a
// numbered file ("screenshot-000001.jpg", ...) and announced on the session's bus, track
// "screenshots".
//
// Threads: one capture thread per track does every capture, one after another (at most one
// request outstanding); ticks that pass during a slow capture are not queued up. Stop ends the
// thread (after a capture in progress, bounded by its 10-second limit) and joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/sync.h"

namespace yx::event {
class Bus;
}

namespace yx::screenshot {

// Send a CDP command on a session and wait for its reply; `result`, when not null, receives the
// raw JSON text of the reply's "result" member. The CDP client is handed in through
// cdp::CallerFor<screenshot::Caller>.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual Status Call(const Context& ctx, std::string_view method, const Json& params,
                      std::string_view sessionID, std::string* result) = 0;
};

// Bound of one "Page.captureScreenshot".
inline constexpr Duration kCaptureTimeout = std::chrono::seconds(10);

// Settings of a track. A value below 1 (or an empty text) selects the default.
struct Config {
  std::string Dir{};            // required: directory of the image files, created if missing
  Duration Interval{};          // time between captures; 2 s
  std::string Format{};         // image format asked of the browser; "jpeg"
  int64_t Quality = 0;          // JPEG quality, sent only for "jpeg"; 60
  std::string Prefix{};         // file name prefix; "screenshot-"
  bool CaptureAtStart = false;  // one capture at once, before the first interval
};

Config withDefaults(Config cfg);

// The name of the n-th image: prefix, n with at least six digits, ".", ext.
std::string FileName(std::string_view prefix, uint64_t n, std::string_view ext);

struct Counts {
  uint64_t saved = 0;   // images saved, also the last number used
  uint64_t failed = 0;  // captures that failed
};

// One recording's screenshots.
//
// THREAD-SAFETY: the capture thread is the only writer of count_; count_ and failed_ are atomics
// read by Stats from any thread. Stop may be called from any thread; once_ makes it run once and
// later calls wait for the first to finish.
class Track {
 public:
  // Stop.
  ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  Counts Stats() const;
  // Ends the capture thread (a capture in progress finishes first), then publishes
  // "screenshots"/"stopped". Always succeeds; later calls do nothing.
  Status Stop();

 private:
  friend Result<std::unique_ptr<Track>> Start(const Context&, std::shared_ptr<Caller>, std::string,
                                              std::shared_ptr<event::Bus>, Config);
  Track(std::shared_ptr<Caller> client, std::string sess, std::shared_ptr<event::Bus> bus,
        Config cfg);
  void run();
  void capture();
  void publish(std::string_view type, const Json& payload);

  const std::shared_ptr<Caller> client_;
  const std::string sess_;
  const std::shared_ptr<event::Bus> bus_;  // may be null
  const Config cfg_;
  const std::string ext_;
  Signal stop_;
  Signal done_;
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> failed_{0};
  std::once_flag once_;
  std::thread thread_;
};

// Creates Dir (0750), publishes "screenshots"/"started" on bus (which may be null) and starts
// capturing. The errors: "screenshot: Dir required", and the directory's creation error.
Result<std::unique_ptr<Track>> Start(const Context& ctx, std::shared_ptr<Caller> client,
                                     std::string sess, std::shared_ptr<event::Bus> bus, Config cfg);

}  // namespace yx::screenshot
