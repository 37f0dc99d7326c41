// The write-ahead event log of a recording.
//
// A Recorder subscribes to a session's bus under the id "wal" and appends every event it receives
// to "events.ndjson" in its directory, one JSON line each (the form event::Marshal writes), through
// a 262144-byte buffer that its drain thread flushes and forces to stable storage every
// SyncInterval (250 ms). The file is only ever appended to. With a size limit, the event that would
// not fit is replaced by one capacity marker line (when that fits) and the log ends with
// ErrCapacityExceeded. The first failure is kept and reported by the next stop.
//
// A Reader streams the file back, optionally starting after a sequence number, helped by a sparse
// index of (seq, offset) pairs that only grows.
//
// Threads: the recorder's drain thread is the only writer of the file; Pause, Stop, StopContext,
// FinishDetached and Stats may be called from any thread. A Reader may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "event/event.h"

namespace yx::wal {

// "wal: recording capacity exceeded": the size limit ended the log (a normal end for a recording).
extern const Error ErrCapacityExceeded;

inline constexpr std::string_view kSubscriberID = "wal";
inline constexpr std::string_view kFileName = "events.ndjson";

struct RecorderConfig {
  std::string dir;          // created (0750) if missing
  int64_t ringSize = 0;     // subscriber queue in events; below 1: 65536
  Duration syncInterval{};  // period of flush-and-sync; below 1 ns: 250 ms
  int64_t maxBytes = 0;     // size limit of the file; 0 or below: unlimited
};

struct RecorderStats {
  uint64_t written = 0;  // lines written, capacity marker included
  uint64_t dropped = 0;  // events lost by the subscriber's full queue
};

// The writing side of one recording's log.
//
// THREAD-SAFETY: the drain thread alone touches the file and the write buffer until done_ is
// raised; bytes_, written_ and capacityExceeded_ are atomics; firstErr_ is guarded by errMu_,
// paused_ by pauseMu_; stopOnce_ and capacityOnce_ make stopping and the capacity signal
// idempotent under concurrent calls.
class Recorder {
 public:
  ~Recorder();  // stops (as Stop) and joins the drain thread
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Stops taking ordinary events at the current sequence boundary; queued events are still
  // written, and so is a required (terminal) event. Idempotent.
  Status Pause();
  // Detaches from the bus (closing the queue), lets the drain thread write what is queued and
  // waits for it until ctx ends ("wal: stop: <context error>"; the drain goes on and a later call
  // may wait again). Returns the first recorded failure. Only the first stop or finish detaches.
  Status StopContext(const Context& ctx);
  Status Stop();
  // As StopContext when the terminal publish has already detached the subscriber.
  Status FinishDetached(const Context& ctx);
  RecorderStats Stats() const;

  // Raised once when the size limit was reached.
  const Signal& capacity() const { return capacity_; }
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Recorder>> StartRecorder(std::shared_ptr<event::Bus> bus,
                                                         RecorderConfig cfg);
  class Writer;

  Recorder(std::shared_ptr<event::Bus> bus, std::shared_ptr<event::Subscriber> sub, int fd,
           std::string path, int64_t maxBytes);

  void drain(Duration syncInterval);
  Status writeEvent(const event::Event& ev);
  Status writeLine(std::string_view line, uint64_t seq);
  void writeCapacityMarker(const event::Event& ev);
  void raiseCapacity();
  Status flush();
  void recordFailure(const Error& err);
  Status waitDone(const Context& ctx, std::string_view operation);

  const std::shared_ptr<event::Bus> b_;
  const std::shared_ptr<event::Subscriber> sub_;
  const std::string path_;
  std::unique_ptr<Writer> bw_;  // owns the file; the drain thread's alone
  const int64_t maxBytes_;
  std::atomic<int64_t> bytes_{0};
  int64_t synced_ = 0;  // bytes_ at the last sync; the drain thread's alone
  std::string line_;    // the line being written, its storage reused; the drain thread's alone
  Signal capacity_;
  std::once_flag capacityOnce_;
  Signal done_;
  std::once_flag stopOnce_;
  std::mutex pauseMu_;  // guards paused_
  bool paused_ = false;
  std::mutex errMu_;  // guards firstErr_
  std::optional<Error> firstErr_;
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> capacityExceeded_{false};
  std::thread drainThread_;
};

// Subscribes "wal" on the bus, creates the directory (0750) and the file (0640, truncated) and
// starts the drain thread. Failures: "wal: subscribe: %w", "wal: mkdir %s: %w", "wal: open
// events file: %w" (the subscription is removed again).
Result<std::unique_ptr<Recorder>> StartRecorder(std::shared_ptr<event::Bus> bus,
                                                RecorderConfig cfg);

struct ReadResult {
  uint64_t last = 0;  // seq of the last event handed to fn
  Status status;      // the first failure, or fn's error
};

// Reads a log back.
//
// THREAD-SAFETY: ReadFrom may run on several threads at once; each call reads through its own
// file descriptor and buffer; mu_ guards the sparse index (idx_, indexed_).
class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Calls fn for every event with seq greater than afterSeq, in file order; lines may be of any
  // length and the last one may lack its line feed. fn's error stops the scan. A line that does
  // not decode stops it with "wal: corrupt line: %w".
  ReadResult ReadFrom(uint64_t afterSeq, const std::function<Status(const event::Event&)>& fn);

  const std::string& path() const { return path_; }
  // The index entries made so far (seq, byte offset), for inspection.
  std::vector<std::pair<uint64_t, int64_t>> index() const;

 private:
  Result<int64_t> seekOffset(int fd, uint64_t afterSeq);

  const std::string path_;
  mutable std::mutex mu_;                          // guards idx_ and indexed_
  std::vector<std::pair<uint64_t, int64_t>> idx_;  // (seq, offset) in file order
  int64_t indexed_ = 0;                            // the file is indexed up to this offset
};

// A reader of "events.ndjson" in dir, which must exist ("wal: %s: %w" with the path).
Result<std::unique_ptr<Reader>> NewReader(const std::string& dir);

}  // namespace yx::wal
