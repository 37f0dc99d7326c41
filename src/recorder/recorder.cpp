/*
 * Implements the recording session: Open starts the write-ahead log on the bus, makes the
 * artifacts directory and opens a reader on the log, then hands all three to a Session. Session's
 * stopping methods all run under stopMu_, and terminalDetached_, once set by a successful seal,
 * turns Pause into a no-op and keeps SealWithEvent from publishing again. BundleWithCDPDropped
 * closes the log, reads it afresh for the tenant of its first event and passes log, artifacts and
 * loss counters to bundle::Write.
 */
#include "recorder/recorder.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/sys.h"

namespace yx::recorder {

namespace {

// A slash is added only between a non-empty dir and the name: join("a", "wal") and join("a/",
// "wal") both give "a/wal", and join("", "wal") gives "wal".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Status makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0750) == 0) return {};
  // errno is saved first because the stat below may overwrite it.
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // An existing path that is not a directory is reported as ENOTDIR rather than EEXIST.
  return fail("recorder: mkdir " + path + ": " + errnoText(err == EEXIST ? ENOTDIR : err));
}

// Ends the reading of the log after its first event.
const Error kStopAfterFirst("recorder: first event read");

}  // namespace

Session::Session(std::string id, std::string dir, std::unique_ptr<wal::Recorder> rec,
                 std::shared_ptr<event::Bus> bus, std::unique_ptr<wal::Reader> reader)
    : id_(std::move(id)),
      dir_(std::move(dir)),
      rec_(std::move(rec)),
      bus_(std::move(bus)),
      reader_(std::move(reader)) {}

// The recorder's own destructor detaches it and joins its drain thread.
Session::~Session() = default;

std::string Session::artifactsDir() const { return join(dir_, kArtifactsDir); }

Status Session::Pause() {
  std::lock_guard lock(stopMu_);
  if (terminalDetached_) return {};
  return rec_->Pause();
}

Status Session::SealWithEvent(const Context& ctx, std::string_view track, std::string_view type,
                              event::PayloadValue payload) {
  std::lock_guard lock(stopMu_);
  // terminalDetached_ is set only after the publish succeeds, so a failed publish leaves the
  // session unsealed and retryable, while a repeat after success skips straight to waiting.
  if (!terminalDetached_) {
    if (auto ok = bus_->PublishRequiredAndUnsubscribe(ctx, wal::kSubscriberID, track, type,
                                                      std::move(payload));
        !ok) {
      return ok;
    }
    terminalDetached_ = true;
  }
  return rec_->FinishDetached(ctx);
}

Status Session::finishLocked(const Context& ctx) {
  auto ok = rec_->StopContext(ctx);
  // Reaching the log's size limit is a normal end of recording, not a failure of the stop.
  if (!ok && ok.error().is(wal::ErrCapacityExceeded)) return {};
  return ok;
}

Status Session::Finish(const Context& ctx) {
  std::lock_guard lock(stopMu_);
  return finishLocked(ctx);
}

Status Session::Close() { return Finish(Context()); }

Result<bundle::Manifest> Session::BundleWithCDPDropped(const std::string& destDir,
                                                       const std::vector<std::string>& canaries,
                                                       uint64_t cdpDropped) {
  // The log is finished first so that the fresh reader below sees a closed, complete file.
  if (auto ok = Close(); !ok) return fail(ok.error());
  auto reader = wal::NewReader(join(dir_, kWALDir));
  if (!reader) return fail(reader.error());

  std::string tenant;
  (void)(*reader)->ReadFrom(0, [&](const event::Event& ev) -> Status {
    tenant = ev.tenantID;
    return fail(kStopAfterFirst);
  });

  bundle::Sources src;
  src.wal = reader->get();
  src.sessionID = id_;
  src.tenantID = std::move(tenant);
  src.artifactsDir = artifactsDir();
  src.dropped = rec_->Stats().dropped;
  src.cdpDropped = cdpDropped;
  src.canaryValues = canaries;
  return bundle::Write(destDir, src);
}

Result<std::unique_ptr<Session>> Open(std::string sessionID, std::shared_ptr<event::Bus> bus,
                                      std::string dir) {
  return OpenWithWALMaxBytes(std::move(sessionID), std::move(bus), std::move(dir), 0);
}

Result<std::unique_ptr<Session>> OpenWithWALMaxBytes(std::string sessionID,
                                                     std::shared_ptr<event::Bus> bus,
                                                     std::string dir, int64_t maxBytes) {
  if (bus == nullptr) return fail("recorder: a bus is required");
  std::string walDir = join(dir, kWALDir);
  auto rec = wal::StartRecorder(bus, {.dir = walDir, .maxBytes = maxBytes});
  if (!rec) return fail(rec.error());
  if (auto ok = makeDir(join(dir, kArtifactsDir)); !ok) {
    (void)(*rec)->Stop();
    return fail(ok.error());
  }
  auto reader = wal::NewReader(walDir);
  if (!reader) {
    (void)(*rec)->Stop();
    return fail(reader.error());
  }
  // The constructor is private, so the Session is built with new instead of std::make_unique.
  return std::unique_ptr<Session>(new Session(std::move(sessionID), std::move(dir), std::move(*rec),
                                              std::move(bus), std::move(*reader)));
}

}  // namespace yx::recorder
