// The video track of a recording: the browser's screencast (JPEG frames pushed by CDP) piped into
// an external "ffmpeg" that encodes them as an H.264 MP4 file.
//
// Handle runs on the CDP client's one event-dispatching thread and must never slow it down: it
// queues the frame's acknowledgement and the decoded image without waiting, so a slow encoder
// costs frames (counted as dropped), never event delivery. Every frame is acknowledged to the
// browser ("Page.screencastFrameAck") whether or not it could be kept, so the browser keeps
// sending. The queues hold 32 images and 64 acknowledgements, which bounds memory; the encoder's
// "-fs" argument bounds the file.
//
// The encoder runs as the leader of a process group of its own, with its standard input on a pipe
// from the writer thread, its standard output on /dev/null (in stdio mode ours is the JSON-RPC
// channel), its standard error on ours, the browser's scrubbed environment and no other inherited
// descriptor. A bare program name is resolved from the absolute entries of PATH only. The output
// file is created with mode 0640 before the encoder starts and is never deleted here. Should the
// server die, the encoder reads the end of its input and finishes the file on its own.
//
// Threads per track: the writer (the only writer of the encoder's input), the acknowledger (the
// only sender of acknowledgements) and the process waiter, which also does the capacity check once
// the encoder has exited. StopContext ends all three within fixed limits, killing an encoder that
// does not exit in time; the destructor of a track that was never stopped kills the encoder, and
// every destructor joins the threads, so nothing of a track outlives it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/sync.h"

namespace yx::event {
class Bus;
}

namespace yx::screencast {

// Send a CDP command on a session and wait for its reply; `result`, when not null, receives the
// raw JSON text of the reply's "result" member. The CDP client is handed in through
// cdp::CallerFor<screencast::Caller>.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual Status Call(const Context& ctx, std::string_view method, const Json& params,
                      std::string_view sessionID, std::string* result) = 0;
};

class EncoderInput;

// "screencast: recording capacity exceeded": the output grew past MaxBytes.
extern const Error ErrCapacityExceeded;

inline constexpr size_t kFrameQueue = 32;
inline constexpr size_t kAckQueue = 64;

// Settings of a track. A value below 1 (or an empty text) selects the default.
struct Config {
  std::string OutputPath{};  // required: the file the encoder writes
  int64_t FPS = 0;           // frame rate the encoder assumes for its input; 12
  int64_t Quality = 0;       // JPEG quality asked of the browser; 60
  int64_t MaxWidth = 0;      // largest frame width asked of the browser; 1280
  int64_t MaxHeight = 0;     // largest frame height asked of the browser; 800
  std::string Binary{};      // encoder program; "ffmpeg"
  Duration StopTimeout{};    // unit of every limit at stop, and of each acknowledgement; 5 s
  int64_t MaxBytes = 0;      // output size limit; 768 MiB
};

// cfg with every default applied.
Config withDefaults(Config cfg);

// The encoder's arguments (without the program name) for a configuration with its defaults
// applied: JPEG images from standard input, even dimensions, single-threaded libx264 "veryfast",
// yuv420p, "+faststart", "-fs" MaxBytes, "-y" OutputPath.
std::vector<std::string> encoderArgs(const Config& cfg);

// What the encoder's exit looked like when it was not a plain success; the data of the error
// "exit status N" or "signal: killed".
struct ExitStatus {
  int code = -1;   // the exit status, -1 when ended by a signal
  int signal = 0;  // the signal that ended it, 0 when it exited
};

struct Counts {
  uint64_t frames = 0;   // images handed to the writer
  uint64_t dropped = 0;  // acknowledgements and images that did not fit their queues
};

// One recording's video.
//
// THREAD-SAFETY: Handle is called from one thread at a time (the event-dispatching thread);
// Stats and QueuedFrames from any; StopContext from any, serialised by stopMu_. waitMu_ guards
// the exit result, reaped_ and the capacity signal; the kill happens under it too, so a process
// that has been collected (and whose id may be reused) is never signalled. stopped_, frames_ and
// dropped_ are atomics. The owner must not destroy the track while Handle or a stop runs.
class Track {
 public:
  ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  // Takes a CDP event of the recorded session; anything but "Page.screencastFrame" is ignored.
  // Never blocks.
  void Handle(std::string_view method, std::string_view params);

  Counts Stats() const;

  // Stops the screencast in the browser (retried by the next call after a failure) and, once per
  // track, drains the writer, closes the encoder's input and waits for the encoder, killing it
  // when it does not exit within StopTimeout or ctx ends. Every failure is reported, joined in
  // order; a later call reports only what is still wrong.
  Status StopContext(const Context& ctx);
  Status Stop() { return StopContext(Context()); }

  // Images waiting for the writer (diagnostics and tests).
  size_t QueuedFrames() const { return frame_.size(); }
  // The encoder has exited and has been collected; CapacityReached is decided by then.
  const Signal& EncoderExited() const { return waitDone_; }
  // Raised when the encoder ended on its own with the output at MaxBytes or more.
  const Signal& CapacityReached() const { return capacity_; }

 private:
  friend Result<std::unique_ptr<Track>> Start(const Context&, std::shared_ptr<Caller>, std::string,
                                              std::shared_ptr<event::Bus>, Config);

  Track(std::shared_ptr<Caller> client, std::string sess, std::shared_ptr<event::Bus> bus,
        Config cfg, pid_t pid, std::unique_ptr<EncoderInput> input);
  Status startTasks();
  void writeLoop();
  void ackLoop();
  void waitLoop();
  std::optional<Error> localStop(const Context& ctx);
  void publish(std::string_view type, const Json& payload);

  const std::shared_ptr<Caller> client_;
  const std::string sess_;
  const std::shared_ptr<event::Bus> bus_;  // may be null
  const Config cfg_;
  const pid_t pid_;                            // the encoder, leader of its own group
  const std::unique_ptr<EncoderInput> stdin_;  // the encoder's input
  BoundedQueue<std::string> frame_{kFrameQueue};
  BoundedQueue<int64_t> ack_{kAckQueue};
  const Context stopWriter_ = Context().withCancel();  // raised by cancel()
  Signal wdone_;
  Signal adone_;
  Signal waitDone_;
  mutable std::mutex waitMu_;  // guards waitErr_, reaped_, capacityRaised_
  std::optional<Error> waitErr_;
  bool reaped_ = false;
  Signal capacity_;
  bool capacityRaised_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> dropped_{0};
  std::mutex stopMu_;  // guards the members below
  bool localStopRan_ = false;
  std::optional<Error> localStopErr_;
  bool remoteStopComplete_ = false;

  std::thread writer_;
  std::thread acker_;
  std::thread waiter_;
};

// Enables the page domain, starts the encoder and the track's threads, asks the browser for the
// screencast and publishes "video"/"started" on bus (which may be null). The errors:
// "screencast: OutputPath required" (nothing sent), the "Page.enable" error unchanged,
// "screencast: starting ffmpeg: %w", and the "Page.startScreencast" error unchanged (after the
// track has been stopped).
Result<std::unique_ptr<Track>> Start(const Context& ctx, std::shared_ptr<Caller> client,
                                     std::string sess, std::shared_ptr<event::Bus> bus, Config cfg);

}  // namespace yx::screencast
