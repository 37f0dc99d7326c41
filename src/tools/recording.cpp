// Recording a session: yx_record_start, yx_record_stop and the event path into the recording.
#include "tools/recording.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "tools/tools.h"

namespace yx::tools {

namespace {

// Put in place of every masked header value and cookie value, in header objects and in raw header
// lines alike.
constexpr std::string_view kRedacted = "[redacted]";
// Bound of sealing and finishing the log at a stop, whatever the caller's context allows.
constexpr Duration kLogStopTimeout = std::chrono::seconds(5);
// Bound of the tracks' stop of each recording still running when the server ends.
constexpr Duration kShutdownStopTimeout = std::chrono::seconds(15);

// Casts to unsigned char first, because std::tolower is undefined for negative char values other
// than EOF.
char lowerASCII(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

// Folds only the text side, so needle must already be lower case: a needle of "Cookie" would never
// match anything.
bool containsFold(std::string_view text, std::string_view needle) {
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [](char x, char y) { return lowerASCII(x) == y; }) != text.end();
}

// Compares the whole folded name, so "X-Cookie" or a name with a trailing space is not treated as
// sensitive.
bool sensitiveHeader(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = lowerASCII(c);
  return lower == "cookie" || lower == "set-cookie" || lower == "authorization" ||
         lower == "proxy-authorization";
}

// Raw header lines ("Name: value" separated by CRLF or LF) with sensitive values replaced.
std::string maskHeaderText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t end = text.find('\n');
    // The line keeps its own terminator (end + 1), so a last line without a newline is taken whole
    // and the loop ends once text is empty.
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    size_t colon = line.find(':');
    // Only the text before the first colon is the name; a line without a colon, such as a status
    // line, is copied unchanged.
    if (colon != std::string_view::npos && sensitiveHeader(line.substr(0, colon))) {
      // Example: "Cookie: a=b\r\n" becomes "Cookie: [redacted]\r\n", keeping the name's letter
      // case and its CRLF or LF ending.
      out.append(line.substr(0, colon + 1)).append(" ").append(kRedacted);
      if (line.ends_with("\r\n")) {
        out += "\r\n";
      } else if (line.ends_with('\n')) {
        out += '\n';
      }
    } else {
      out.append(line);
    }
  }
  return out;
}

// Walks arrays and objects recursively; a key that matches one of the masked shapes is replaced
// and not descended into, while every other value is walked further, so header objects at any
// depth are reached.
void maskNetworkValue(Json& v) {
  if (v.is_array()) {
    for (Json& item : v) maskNetworkValue(item);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    Json& value = it.value();
    if ((key == "headers" || key == "requestHeaders") && value.is_object()) {
      // The header object is replaced by whatever redactResponseHeaders returns for it.
      value = redactResponseHeaders(value);
    } else if ((key == "headersText" || key == "requestHeadersText") && value.is_string()) {
      value = maskHeaderText(value.get_ref<const std::string&>());
    } else if (key == "cookieLine" && value.is_string()) {
      value = kRedacted;
    } else if (key == "cookie" && value.is_object() && value.contains("value")) {
      value["value"] = kRedacted;
    } else {
      maskNetworkValue(value);
    }
  }
}

// Example: noVideo false with screenshots and dom set gives "video+screenshots+dom".
std::string tracksText(const RecordOptions& opts) {
  std::string t = opts.noVideo ? "no-video" : "video";
  if (opts.screenshots) t += "+screenshots";
  if (opts.dom) t += "+dom";
  return t;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

// --- The event path ------------------------------------------------------------------------------

std::string_view demuxTrack(std::string_view method) {
  // These two are checked before the prefix tests, which would otherwise send frames to "session"
  // and binding calls to "console"; handleEvent still hands them to the video and DOM tracks.
  if (method == "Page.screencastFrame" || method == "Runtime.bindingCalled") return {};
  if (method.starts_with("Network.")) return "network";
  if (method.starts_with("Runtime.") || method.starts_with("Log.")) return "console";
  if (method.starts_with("Page.")) return "session";
  return {};
}

void Recording::handleEvent(event::Bus& bus, std::string_view method, std::string_view params) {
  // Shared, so events never wait on each other, only on a start or stop that swaps a track pointer
  // or flips accepting under the exclusive lock.
  std::shared_lock lock(eventMu);
  if (!accepting) return;
  // The tracks see every event, including those demuxTrack leaves unpublished.
  if (video) video->Handle(method, params);
  if (dom) dom->Handle(method, params);
  std::string_view track = demuxTrack(method);
  // The result of Publish is discarded, so a failed publish does not keep later events from the
  // tracks.
  if (!track.empty()) (void)bus.Publish(track, method, event::RawJSON{std::string(params)});
}

// Example: existing ["stop video: x"] with errors "stop video: x" and "stop DOM track: y" gives
// ["stop video: x", "stop DOM track: y"], so retried stops that fail the same way add nothing.
std::vector<std::string> appendRecordingDegradationReasons(std::vector<std::string> existing,
                                                           const std::vector<Error>& errs) {
  for (const Error& e : errs) {
    if (std::find(existing.begin(), existing.end(), e.message()) == existing.end()) {
      existing.push_back(e.message());
    }
  }
  return existing;
}

std::string maskRecordedNetworkParams(std::string_view method, std::string_view params) {
  if (!method.starts_with("Network.")) return std::string(params);
  // A cheap scan first, so most network events are returned without a parse; both needles are
  // lower case, as containsFold requires.
  if (!containsFold(params, "cookie") && !containsFold(params, "authorization")) {
    return std::string(params);
  }
  // Parses without throwing; params that are not JSON are kept as they came.
  Json doc = Json::parse(params, nullptr, false);
  if (doc.is_discarded()) return std::string(params);
  maskNetworkValue(doc);
  return toJSON(doc);
}

// --- Start ---------------------------------------------------------------------------------------

Result<Json> Host::startRecording(const Context& ctx, const Lookup& found,
                                  const RecordOptions& opts) {
  // Locked before the recording is published in state->recording, so a stop that finds it waits on
  // mu until this start has either finished or cleaned up.
  auto r = std::make_shared<Recording>();
  std::lock_guard recLock(r->mu);
  const std::string& id = found.id;
  const std::string& cdpSess = found.sess->CDPSess;
  std::shared_ptr<SessionState> state;
  // The main CDP session and every other tab's session, whose lost events the drop tracker counts.
  std::vector<cdp::SessionID> watched;
  {
    std::lock_guard lock(mu);
    auto st = sessionStates_.find(id);
    if (st == sessionStates_.end()) return fail("session " + quote(id) + " has no event state");
    state = st->second;
    // A closing session refuses, so closeSession's stop cannot race a new recording.
    if (state->closing) return fail("session " + quote(id) + " is closing");
    if (state->recording) return fail("session is already recording");
    // Claimed under the same host lock as the checks, so two concurrent starts cannot both pass
    // the already-recording test.
    state->recording = r;
    watched.emplace_back(cdpSess);
    if (auto t = tabs_.find(id); t != tabs_.end()) {
      for (const auto& [_, entry] : t->second->byTarget) {
        if (entry.sess != cdpSess) watched.emplace_back(entry.sess);
      }
    }
  }

  bool madeDir = false;
  // Undoes a partial start: stops whichever tracks exist and finishes the log with a fresh Context
  // instead of ctx, drops the track pointers under eventMu, removes the directory only if this
  // start made it, and releases the claim.
  auto cleanup = [&] {
    const Context never;
    if (r->video) {
      if (auto st = r->video->StopContext(never); !st) {
        logf("cleanup failed recording video start: " + st.error().message());
      }
    }
    if (r->shots) {
      if (auto st = r->shots->Stop(); !st) {
        logf("cleanup failed recording screenshots start: " + st.error().message());
      }
    }
    if (r->dom) {
      if (auto st = r->dom->StopContext(never); !st) {
        logf("cleanup failed recording DOM start: " + st.error().message());
      }
    }
    if (r->rec) (void)r->rec->Finish(never);
    {
      std::unique_lock lock(r->eventMu);
      r->video.reset();
      r->shots.reset();
      r->dom.reset();
    }
    r->rec.reset();
    if (madeDir) {
      std::error_code ec;
      std::filesystem::remove_all(r->dir, ec);
      if (ec) logf("cleanup failed recording directory: " + ec.message());
    }
    std::lock_guard lock(mu);
    // Released only while the claim still points to this recording.
    if (state->recording == r) state->recording = nullptr;
  };
  auto failStart = [&](Error e) -> Result<Json> {
    cleanup();
    return fail(std::move(e));
  };

  auto dir = makeTempDir("yx-rec-");
  if (!dir) return failStart(dir.error());
  r->dir = *dir;
  madeDir = true;

  // Drops are tracked only when the client can count them; otherwise cdpDrops stays null and
  // cdpDropped stays 0.
  if (auto* counter = dynamic_cast<const cdp::DropCounter*>(cdp.get())) {
    r->cdpDrops = cdp::NewDropTracker(counter, watched);
  }
  (void)cdp->Call(ctx, "Network.enable", Json(), cdpSess, nullptr);
  (void)cdp->Call(ctx, "Log.enable", Json(), cdpSess, nullptr);

  auto rec = recorder::Open(id, state->bus, r->dir);
  if (!rec) return failStart(rec.error());
  r->rec = std::move(*rec);
  const std::string artifacts = r->rec->artifactsDir();  // made by recorder::Open

  // Each track pointer is set under the exclusive eventMu because handleEvent reads it; accepting
  // is still false here, so no event reaches a new track yet.
  if (!opts.noVideo) {
    screencast::Config cfg;
    cfg.OutputPath = joinPath(artifacts, "session.mp4");
    cfg.Binary = recordingEncoder;
    auto video = screencast::Start(ctx, std::make_shared<cdp::CallerFor<screencast::Caller>>(cdp),
                                   cdpSess, state->bus, cfg);
    if (!video) return failStart(video.error());
    std::unique_lock lock(r->eventMu);
    r->video = std::move(*video);
  }
  if (opts.screenshots) {
    // Example: screenshotMS 0 gives 2 s, 500 gives 500 ms, and 10000000000 is capped to 86400000
    // ms.
    screenshot::Config cfg;
    cfg.Dir = artifacts;
    // Below 1: the default; above a day: a day, which no recording outlasts in practice and
    // which keeps the ticker's arithmetic in range.
    cfg.Interval =
        opts.screenshotMS < 1
            ? Duration(std::chrono::seconds(2))
            : Duration(std::chrono::milliseconds(std::min<int64_t>(opts.screenshotMS, 86400000)));
    cfg.CaptureAtStart = true;
    auto shots = screenshot::Start(ctx, std::make_shared<cdp::CallerFor<screenshot::Caller>>(cdp),
                                   cdpSess, state->bus, cfg);
    if (!shots) return failStart(shots.error());
    std::unique_lock lock(r->eventMu);
    r->shots = std::move(*shots);
  }
  if (opts.dom) {
    auto dom = domtrack::Start(ctx, std::make_shared<cdp::CallerFor<domtrack::Caller>>(cdp),
                               cdpSess, state->bus);
    if (!dom) return failStart(dom.error());
    std::unique_lock lock(r->eventMu);
    r->dom = std::move(*dom);
  }
  {
    std::unique_lock lock(r->eventMu);
    // Set last, after every requested track is in place, so neither the log nor any track gets
    // events from before the whole recording could take them.
    r->accepting = true;
  }
  return textContent("recording started for session " + id + " (" + tracksText(opts) + ")");
}

// --- Stop ----------------------------------------------------------------------------------------

Result<Json> Host::stopRecording(const Context& ctx, const Lookup& found) {
  const std::string& id = found.id;
  std::shared_ptr<SessionState> state;
  std::shared_ptr<Recording> r;
  // True only while the session still maps to the same state and that state still holds r; a stop
  // that waited on r->mu behind another, completed stop sees false.
  auto current = [&] {
    std::lock_guard lock(mu);
    auto st = sessionStates_.find(id);
    return st != sessionStates_.end() && st->second == state && state->recording == r;
  };
  {
    std::lock_guard lock(mu);
    auto st = sessionStates_.find(id);
    if (st != sessionStates_.end()) {
      state = st->second;
      r = state->recording;
    }
  }
  if (!r) return fail("session is not recording");
  std::lock_guard recLock(r->mu);
  // Rechecked after taking r->mu, since the snapshot above was taken before the wait.
  if (!current()) return fail("session is not recording");

  // Each step sets a flag when it succeeds, so a retried stop skips what already worked and
  // repeats only what failed.
  if (!r->tracksStopped) {
    std::vector<Error> errs;
    {
      std::unique_lock lock(r->eventMu);
      // Cleared first, so no event enters the log or a track while they are being stopped.
      r->accepting = false;
    }
    if (r->cdpDrops) r->cdpDropped = r->cdpDrops->DroppedEvents();
    // Paused at most once across retries; a failed pause becomes a reason and is tried again by
    // the next stop.
    if (!r->walPaused) {
      if (auto st = r->rec->Pause(); !st) {
        errs.push_back(Error::wrap("pause recording WAL at capture boundary", st.error()));
      } else {
        r->walPaused = true;
      }
    }
    if (r->video) {
      Status st = r->video->StopContext(ctx);
      // Counts are read even when the stop failed; the track itself is kept on failure so a retry
      // stops it again.
      screencast::Counts c = r->video->Stats();
      r->frames = c.frames;
      r->dropped = c.dropped;
      if (!st) {
        errs.push_back(Error::wrap("stop video", st.error()));
      } else {
        std::unique_lock lock(r->eventMu);
        r->video.reset();
      }
    }
    if (r->shots) {
      if (auto st = r->shots->Stop(); !st) {
        errs.push_back(Error::wrap("stop screenshots", st.error()));
      } else {
        // The screenshot count is taken only after a successful stop.
        r->shotCount = r->shots->Stats().saved;
        std::unique_lock lock(r->eventMu);
        r->shots.reset();
      }
    }
    if (r->dom) {
      if (auto st = r->dom->StopContext(ctx); !st) {
        errs.push_back(Error::wrap("stop DOM track", st.error()));
      } else {
        std::unique_lock lock(r->eventMu);
        r->dom.reset();
      }
    }
    // Any failure leaves tracksStopped false and adds its messages to the reasons without
    // duplicates.
    if (!errs.empty()) {
      r->degradationReasons = appendRecordingDegradationReasons(r->degradationReasons, errs);
    } else {
      r->tracksStopped = true;
    }
  }

  // A degraded recording seals the log with a recording_degraded event instead of a plain finish,
  // bounded by kLogStopTimeout rather than ctx; walFinished then keeps later retries from sealing
  // or finishing again.
  if (!r->degradationReasons.empty() && !r->walFinished) {
    Json payload{{"phase", "track_stop"}, {"reasons", r->degradationReasons}};
    if (auto st = r->rec->SealWithEvent(Context().withTimeout(kLogStopTimeout), "session",
                                        "recording_degraded", std::move(payload));
        !st) {
      return fail(Error::wrap(
          "persist and seal recording degradation (spool retained; retry yx_record_stop)",
          st.error()));
    }
    r->walFinished = true;
  }
  // Still fails after sealing, listing the reasons joined by "; ", so the caller retries until the
  // tracks stop.
  if (!r->tracksStopped) {
    std::string reasons;
    for (const std::string& reason : r->degradationReasons) {
      if (!reasons.empty()) reasons += "; ";
      reasons += reason;
    }
    return fail("stop recording tracks (spool retained; retry yx_record_stop): " + reasons);
  }
  // Reached unsealed only when no reason was recorded, so a clean recording is finished rather
  // than sealed.
  if (!r->walFinished) {
    if (auto st = r->rec->Finish(Context().withTimeout(kLogStopTimeout)); !st) {
      return fail(Error::wrap(
          "finish recording WAL (spool retained at " + r->dir + "; retry yx_record_stop)",
          st.error()));
    }
    r->walFinished = true;
  }

  std::vector<std::string> canaries;
  if (vault) canaries = vault->Canaries(found.sess->CDPSess);
  const std::string bundleDir = joinPath(r->dir, recorder::kBundleDir);
  // On failure the claim is kept, so a retry can bundle the retained spool again.
  auto manifest = r->rec->BundleWithCDPDropped(bundleDir, canaries, r->cdpDropped);
  if (!manifest) {
    return fail(Error::wrap(
        "assemble recording bundle (spool retained at " + r->dir + "; retry yx_record_stop)",
        manifest.error()));
  }
  {
    std::lock_guard lock(mu);
    // The claim is released only once the bundle exists.
    if (state->recording == r) state->recording = nullptr;
  }

  std::vector<std::string> entries;
  for (const auto& [track, n] : manifest->trackCounts) {
    entries.push_back(track + "=" + std::to_string(n));
  }
  // Sorted so the summary does not depend on the manifest's order. Example: network 3 and console
  // 1 give "console=1 network=3".
  std::sort(entries.begin(), entries.end());
  std::string counts;
  for (const std::string& e : entries) {
    if (!counts.empty()) counts += ' ';
    counts += e;
  }
  return textContent("recording stopped: " + std::to_string(manifest->eventCount) + " events [" +
                     counts + "], CDP queue " + std::to_string(manifest->cdpDropped) +
                     " dropped, video " + std::to_string(r->frames) + " frames (" +
                     std::to_string(r->dropped) + " dropped), screenshots " +
                     std::to_string(r->shotCount) + " -> " + bundleDir);
}

void Host::stopRecordings() {
  // The snapshot is taken under mu and the stops run outside it, because stopRecording takes mu
  // itself.
  std::vector<Lookup> running;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, state] : sessionStates_) {
      auto s = sess_.find(id);
      if (state->recording && s != sess_.end()) running.push_back(Lookup{id, s->second, state});
    }
  }
  // One thread each, so that a browser that no longer answers costs the shutdown one bound, not
  // one per recording.
  std::vector<std::thread> stops;
  for (const Lookup& found : running) {
    auto stop = [this, found] {
      auto stopped = stopRecording(Context().withTimeout(kShutdownStopTimeout), found);
      if (stopped) {
        // Takes the summary from the first content item's "text", where textContent put it.
        logf("session " + found.id + ": " + (*stopped)[0]["text"].get<std::string>());
      } else {
        logf("session " + found.id + ": " + stopped.error().message());
      }
    };
    try {
      stops.emplace_back(stop);
    } catch (const std::system_error&) {
      stop();
    }
  }
  // Shutdown goes on only after each stop has succeeded or failed.
  for (std::thread& t : stops) t.join();
}

}  // namespace yx::tools
