#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/json.h"
#include "wal/sys.h"
#include "wal/wal.h"

namespace yx::wal {

const Error ErrCapacityExceeded("wal: recording capacity exceeded");

namespace {
constexpr int64_t kDefaultRingSize = 65536;
constexpr Duration kDefaultSyncInterval = std::chrono::milliseconds(250);
constexpr size_t kWriteBufferSize = 262144;
// Events taken from the queue per wake-up: all of them at once in the common case, few enough
// that a tick is never late by more than a few milliseconds.
constexpr size_t kDrainBatch = 16384;
// Publishers wake the drain only once this many events wait (a quarter of a small queue);
// otherwise the tick wakes it. Nothing reaches the file between ticks unless the buffer fills,
// so a wake-up per event would buy nothing but system calls on the publishing threads.
constexpr size_t kDrainWakeAt = 4096;
}  // namespace

// A write buffer over the log file. The first failure sticks: every later write and flush
// returns it, so nothing is written after a gap.
//
// THREAD-SAFETY: none; the drain thread owns it.
class Recorder::Writer {
 public:
  Writer(int fd, std::string path)
      : fd_(fd), path_(std::move(path)), buf_(new char[kWriteBufferSize]) {}
  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status write(std::string_view p) {
    if (err_) return fail(*err_);
    while (p.size() > kWriteBufferSize - n_) {
      if (n_ == 0) {
        // Nothing buffered and more than the buffer holds: straight to the file.
        if (auto ok = writeAll(p.data(), p.size()); !ok) return ok;
        return {};
      }
      size_t take = kWriteBufferSize - n_;
      std::memcpy(buf_.get() + n_, p.data(), take);
      n_ += take;
      p.remove_prefix(take);
      if (auto ok = flush(); !ok) return ok;
    }
    std::memcpy(buf_.get() + n_, p.data(), p.size());
    n_ += p.size();
    return {};
  }

  Status flush() {
    if (err_) return fail(*err_);
    if (n_ == 0) return {};
    auto ok = writeAll(buf_.get(), n_);
    n_ = 0;
    return ok;
  }

  Status sync() {
    if (::fsync(fd_) != 0) return fail(sysError("sync", path_, errno));
    return {};
  }

  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(sysError("close", path_, errno));
    return {};
  }

 private:
  Status writeAll(const char* p, size_t n) {
    auto written = yx::writeAll(fd_, std::string_view(p, n));
    if (!written) {
      err_ = Error("write " + path_ + ": " + written.error().message());
      return fail(*err_);
    }
    return {};
  }

  int fd_;
  const std::string path_;
  std::unique_ptr<char[]> buf_;
  size_t n_ = 0;
  std::optional<Error> err_;
};

Recorder::Recorder(std::shared_ptr<event::Bus> bus, std::shared_ptr<event::Subscriber> sub, int fd,
                   std::string path, int64_t maxBytes)
    : b_(std::move(bus)),
      sub_(std::move(sub)),
      path_(path),
      bw_(std::make_unique<Writer>(fd, std::move(path))),
      maxBytes_(maxBytes) {}

Result<std::unique_ptr<Recorder>> StartRecorder(std::shared_ptr<event::Bus> bus,
                                                RecorderConfig cfg) {
  if (cfg.ringSize < 1) cfg.ringSize = kDefaultRingSize;
  if (cfg.syncInterval <= Duration::zero()) cfg.syncInterval = kDefaultSyncInterval;

  auto sub = event::NewSubscriber(std::string(kSubscriberID), event::Filter{}, cfg.ringSize);
  if (auto ok = bus->Subscribe(sub); !ok) return fail(Error::wrap("wal: subscribe", ok.error()));

  if (auto ok = mkdirAll(cfg.dir, 0750); !ok) {
    bus->Unsubscribe(kSubscriberID);
    return fail(Error::wrap("wal: mkdir " + cfg.dir, ok.error()));
  }
  std::string path = cfg.dir + "/" + std::string(kFileName);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    Error cause = sysError("open", path, errno);
    bus->Unsubscribe(kSubscriberID);
    return fail(Error::wrap("wal: open events file", cause));
  }

  std::unique_ptr<Recorder> r(new Recorder(bus, sub, fd, std::move(path), cfg.maxBytes));
  try {
    r->drainThread_ =
        std::thread([rec = r.get(), interval = cfg.syncInterval] { rec->drain(interval); });
  } catch (const std::system_error& e) {
    return fail("wal: start drain: " + std::string(e.what()));  // r's destructor unsubscribes
  }
  return r;
}

Recorder::~Recorder() {
  std::call_once(stopOnce_, [this] { b_->Unsubscribe(kSubscriberID); });
  // A recorder dropped after FinishDetached without a detaching publish would otherwise drain
  // forever; closing its own subscriber ends the drain whatever the bus holds.
  sub_->Close();
  if (drainThread_.joinable()) drainThread_.join();
}

void Recorder::drain(Duration syncInterval) {
  event::EventBatch batch;
  const size_t wakeAt = std::min(kDrainWakeAt, std::max<size_t>(1, sub_->capacity() / 4));
  TimePoint nextTick = SteadyClock::now() + syncInterval;
  for (bool running = true; running;) {
    auto outcome = sub_->C().RecvBatch(batch, kDrainBatch, nextTick, Context(), wakeAt);
    for (const auto& ev : batch) {
      if (auto ok = writeEvent(ev); !ok) {
        recordFailure(ok.error());
        // The bus skips a closed subscriber: later events are neither written nor lost.
        sub_->Close();
        running = false;
        break;
      }
    }
    if (!running || outcome == event::Subscriber::Receiver::Outcome::kClosed) break;
    TimePoint now = SteadyClock::now();
    if (now >= nextTick) {
      if (auto ok = flush(); !ok) {
        recordFailure(ok.error());
        sub_->Close();
        break;
      }
      // Like a ticker, a late drain skips the ticks it missed rather than bunching them.
      do nextTick += syncInterval;
      while (nextTick <= now);
    }
  }
  if (auto ok = flush(); !ok) recordFailure(ok.error());
  if (auto ok = bw_->close(); !ok) recordFailure(Error::wrap("wal: close", ok.error()));
  done_.fire();
}

Status Recorder::writeEvent(const event::Event& ev) {
  event::MarshalTo(line_, ev);
  int64_t need = static_cast<int64_t>(line_.size()) + 1;
  if (maxBytes_ <= 0 || maxBytes_ >= bytes_.load(std::memory_order_relaxed) + need) {
    if (auto ok = writeLine(line_, ev.seq); !ok) return ok;
    written_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  writeCapacityMarker(ev);
  raiseCapacity();
  return fail(ErrCapacityExceeded);
}

Status Recorder::writeLine(std::string_view line, uint64_t seq) {
  if (auto ok = bw_->write(line); !ok) {
    return fail(Error::wrap("wal: write event seq " + std::to_string(seq), ok.error()));
  }
  if (auto ok = bw_->write("\n"); !ok) {
    return fail(Error::wrap("wal: write event delimiter seq " + std::to_string(seq), ok.error()));
  }
  bytes_.fetch_add(static_cast<int64_t>(line.size()) + 1, std::memory_order_relaxed);
  return {};
}

void Recorder::writeCapacityMarker(const event::Event& ev) {
  int64_t bytes = bytes_.load(std::memory_order_relaxed);
  event::Event marker = ev;
  marker.track = "session";
  marker.type = "recording_degraded";
  ObjectWriter payload;
  payload.num("limit_bytes", maxBytes_).str("phase", "wal_capacity").num("written_bytes", bytes);
  marker.payload = std::move(payload).finish();
  std::string line = event::Marshal(marker);
  // A marker that does not fit is left out without a word.
  if (maxBytes_ <= 0 || maxBytes_ < bytes + static_cast<int64_t>(line.size()) + 1) return;
  if (writeLine(line, marker.seq)) written_.fetch_add(1, std::memory_order_relaxed);
}

void Recorder::raiseCapacity() {
  capacityExceeded_.store(true);
  std::call_once(capacityOnce_, [this] { capacity_.fire(); });
}

Status Recorder::flush() {
  if (auto ok = bw_->flush(); !ok) return fail(Error::wrap("wal: flush", ok.error()));
  int64_t bytes = bytes_.load(std::memory_order_relaxed);
  if (bytes == synced_) return {};  // nothing new since the last sync
  if (auto ok = bw_->sync(); !ok) return fail(Error::wrap("wal: sync", ok.error()));
  synced_ = bytes;
  return {};
}

void Recorder::recordFailure(const Error& err) {
  std::lock_guard lock(errMu_);
  if (!firstErr_) firstErr_ = err;
}

Status Recorder::waitDone(const Context& ctx, std::string_view operation) {
  // A context that has already ended answers at once, even when the drain is about to finish:
  // the caller asked not to wait.
  if (!done_.fired() && (ctx.done() || !done_.wait(ctx))) {
    Error cause = ctx.err().value_or(ErrCanceled);
    return fail(Error::wrap("wal: " + std::string(operation), cause));
  }
  std::lock_guard lock(errMu_);
  if (firstErr_) return fail(*firstErr_);
  return {};
}

Status Recorder::StopContext(const Context& ctx) {
  std::call_once(stopOnce_, [this] { b_->Unsubscribe(kSubscriberID); });
  return waitDone(ctx, "stop");
}

Status Recorder::Stop() { return StopContext(Context()); }

Status Recorder::FinishDetached(const Context& ctx) {
  std::call_once(stopOnce_, [] {});
  return waitDone(ctx, "finish detached");
}

Status Recorder::Pause() {
  std::lock_guard lock(pauseMu_);
  if (paused_) return {};
  auto boundary = b_->PauseSubscriber(kSubscriberID);
  if (!boundary) return fail(boundary.error());
  paused_ = true;
  return {};
}

RecorderStats Recorder::Stats() const {
  return {written_.load(std::memory_order_relaxed), sub_->TotalDropped()};
}

}  // namespace yx::wal
