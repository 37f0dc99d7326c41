// The recording session: one recording of one MCP session, from its spool to its evidence bundle.
//
// Open lays out the spool inside the recording directory it is given and starts the write-ahead
// log on the session's bus:
//   <dir>/wal/events.ndjson   the log (every event published on the bus while it runs)
//   <dir>/artifacts/          media files the tracks write (session.mp4, screenshots)
//   <dir>/bundle/             the bundle, once assembled (the caller passes this path)
// The recording then ends in one of two ways, both leaving the log closed at a clean boundary:
//   - Pause (optional) stops the log taking ordinary events at the current sequence number, so
//     that events published while the tracks wind down stay out of it;
//   - SealWithEvent publishes one terminal event that the log must take (paused or not) and that
//     detaches it from the bus in the same step, then waits for the log to finish; or Finish
//     detaches the log without a terminal event and waits for it.
// BundleWithCDPDropped finishes the log (idempotent) and assembles the bundle from it (see
// bundle/bundle.h). A failed assembly deletes only the bundle; the spool stays, so the caller can
// retry and the bundle is assembled afresh from the same log.
//
// Typical use by the recording orchestration:
//   auto rec = recorder::Open(sessionID, bus, dir);          // then start the tracks
//   rec->Pause();                                            // at stop: the capture boundary
//   rec->SealWithEvent(ctx5s, "session", "recording_degraded", reasons);  // only if tracks failed
//   rec->Finish(ctx5s);                                      // otherwise
//   auto manifest = rec->BundleWithCDPDropped(dir + "/bundle", canaries, cdpDropped);
//
// THREAD-SAFETY: every operation may be called from any thread. stopMu_ serialises Pause,
// SealWithEvent and Finish (and the finish inside BundleWithCDPDropped) and guards
// terminalDetached_; SealWithEvent and Finish hold it while they wait, for as long as their
// context allows. The log's own drain thread is the recorder's (wal/wal.h); destroying a Session
// stops the log and joins that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"
#include "core/context.h"
#include "core/error.h"
#include "event/event.h"
#include "wal/wal.h"

namespace yx::recorder {

inline constexpr std::string_view kWALDir = "wal";
inline constexpr std::string_view kArtifactsDir = "artifacts";
inline constexpr std::string_view kBundleDir = "bundle";

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // The recorded MCP session's id.
  const std::string& ID() const { return id_; }
  // The recording (spool) directory given to Open.
  const std::string& dir() const { return dir_; }
  // <dir>/artifacts, where the tracks write their media files.
  std::string artifactsDir() const;

  // Stops the log taking ordinary events at the current sequence boundary; events already queued
  // are still written, and so is a later terminal event. Does nothing once sealed; idempotent.
  // Errors of the log's Pause are returned unchanged.
  Status Pause();

  // Publishes one terminal event on the bus that the log must queue (waiting for room until ctx
  // ends) and detaches the log in the same step, then waits until the log has written everything
  // and closed its file. A failed publish (the bus's error, unchanged) marks nothing and may be
  // retried. After a successful publish a second call publishes nothing and only waits again.
  // Returns the log's finish result unchanged.
  Status SealWithEvent(const Context& ctx, std::string_view track, std::string_view type,
                       event::PayloadValue payload = {});

  // Detaches the log from the bus (unless a seal already did), lets it write what is queued and
  // waits until ctx ends. The log's size limit (wal::ErrCapacityExceeded) counts as success; any
  // other failure of the log is returned. Idempotent.
  Status Finish(const Context& ctx);
  // Finish without a time limit.
  Status Close();

  // Finishes the log (without a time limit), then assembles the bundle in destDir from the log
  // and the spool's artifacts, scanning it for the canary values. The manifest's tenant is the
  // log's first event's; its losses are the log's queue losses plus cdpDropped. Errors: the
  // finish's error, the log reader's ("wal: ..."), or bundle::Write's (the bundle is then
  // deleted; bundle::ErrBundleIncomplete when a canary was found).
  Result<bundle::Manifest> BundleWithCDPDropped(const std::string& destDir,
                                                const std::vector<std::string>& canaries,
                                                uint64_t cdpDropped);

 private:
  friend Result<std::unique_ptr<Session>> OpenWithWALMaxBytes(std::string sessionID,
                                                              std::shared_ptr<event::Bus> bus,
                                                              std::string dir, int64_t maxBytes);
  Session(std::string id, std::string dir, std::unique_ptr<wal::Recorder> rec,
          std::shared_ptr<event::Bus> bus, std::unique_ptr<wal::Reader> reader);
  Status finishLocked(const Context& ctx);

  const std::string id_;
  const std::string dir_;
  const std::unique_ptr<wal::Recorder> rec_;
  const std::shared_ptr<event::Bus> bus_;
  const std::unique_ptr<wal::Reader> reader_;  // made at open: the log file exists from then on
  std::mutex stopMu_;                          // serialises the stops; guards terminalDetached_
  bool terminalDetached_ = false;              // the terminal event was queued and the log detached
};

// Starts recording the bus into a spool in dir (which the caller has made): the log in
// <dir>/wal (unlimited), then <dir>/artifacts (0750; an existing one is fine). Errors: the log's
// start error unchanged ("wal: subscribe: ..." when the bus already has a log, and others),
// "recorder: mkdir <path>: ..." (the log is stopped again), the log reader's error (likewise).
Result<std::unique_ptr<Session>> Open(std::string sessionID, std::shared_ptr<event::Bus> bus,
                                      std::string dir);
// As Open, with a size limit on the log file in bytes (0: unlimited). The server's recordings use
// Open; the limit is for tests and tools.
Result<std::unique_ptr<Session>> OpenWithWALMaxBytes(std::string sessionID,
                                                     std::shared_ptr<event::Bus> bus,
                                                     std::string dir, int64_t maxBytes);

}  // namespace yx::recorder
