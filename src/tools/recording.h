// A session's running recording: its spool, its tracks and the path of the browser's events into
// its log.
//
// A recording is started and stopped by tool calls that hold the session's tool lock and, in
// addition, the recording's own `mu`; the CDP client's dispatching thread feeds it events through
// handleEvent meanwhile. Events reach the log, the video and the DOM track only while `accepting`
// is set: from the moment every track has started until the stop begins.
//
// THREAD-SAFETY: `mu` is held by a start and by a stop for their whole run; it guards every field
// below it except `accepting` and the three track pointers, which `eventMu` guards (shared by
// handleEvent, exclusive to change them). Lock order: `mu`, then `eventMu` or the host's `mu`,
// never the last two at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/cdp.h"
#include "core/error.h"
#include "domtrack/domtrack.h"
#include "event/event.h"
#include "recorder/recorder.h"
#include "screencast/screencast.h"
#include "screenshot/screenshot.h"

namespace yx::tools {

// What yx_record_start asks for.
struct RecordOptions {
  bool screenshots = false;
  int64_t screenshotMS = 0;  // below 1: every 2 s
  bool noVideo = false;
  bool dom = false;
};

struct Recording {
  std::mutex mu;

  std::shared_mutex eventMu;
  bool accepting = false;
  std::unique_ptr<screencast::Track> video;
  std::unique_ptr<screenshot::Track> shots;  // never touched by handleEvent
  std::unique_ptr<domtrack::Track> dom;

  std::unique_ptr<recorder::Session> rec;
  std::string dir;
  std::unique_ptr<cdp::DropTracker> cdpDrops;
  bool tracksStopped = false;
  uint64_t frames = 0, dropped = 0;
  uint64_t cdpDropped = 0;
  uint64_t shotCount = 0;
  bool walPaused = false;
  bool walFinished = false;
  std::vector<std::string> degradationReasons;

  // Hands one CDP event of the recorded session to the video and DOM tracks and publishes it on
  // bus on its track (see demuxTrack). Never waits for the browser or the log.
  void handleEvent(event::Bus& bus, std::string_view method, std::string_view params);
};

// The track a recorded CDP event is published on; empty when it is not recorded.
std::string_view demuxTrack(std::string_view method);

// existing, then the message of each error that it does not hold yet, in order.
std::vector<std::string> appendRecordingDegradationReasons(std::vector<std::string> existing,
                                                           const std::vector<Error>& errs);

// A network event's params as a recording may keep them: the values of the Cookie, Set-Cookie,
// Authorization and Proxy-Authorization headers (in any letter case, in header objects and in raw
// header texts) and of reported cookies are replaced by "[redacted]". Anything else, and any
// event without such a value, comes back unchanged.
std::string maskRecordedNetworkParams(std::string_view method, std::string_view params);

}  // namespace yx::tools
