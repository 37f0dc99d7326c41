// Downloads: a private download directory per session, the browser's progress events and the
// tools that wait for, list, read and cancel downloads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/encoding.h"
#include "core/format.h"
#include "core/log.h"
#include "core/sys.h"
#include "tools/tools.h"

namespace yx::tools {

namespace {

using namespace std::chrono_literals;

// Tracks browser downloads for a session in a private temporary directory. enableDownloads creates
// the directory and asks the browser to save files there and to report progress.
// handleDownloadEvent then fills state.downloads, keyed by guid, and appends each new guid to
// state.downloadOrder so listings keep the order downloads began. Every reader takes downloadsMu,
// copies what it needs and releases it before slow work. A non-empty downloadDir means tracking
// works, and removeDownloads clears it before deleting the directory.
constexpr Duration kDefaultWaitTimeout = 15s;
constexpr Duration kDefaultCancelDownloadTimeout = 5s;
constexpr Duration kPollInterval = 50ms;

// A caller's timeout in milliseconds, bounded so that no wait outgrows the clock's range (the call
// itself ends long before).
Duration timeoutOf(int64_t ms) {
  // 86400000 ms is one day, so a request of 100000000 ms waits at most 86400000 ms.
  return std::chrono::milliseconds(std::min<int64_t>(ms, 86400000));
}

// 33554432 bytes is 32 MiB, counted before base64 encoding, which turns that much into 44739244
// characters.
constexpr int64_t kMaxBinaryToolOutput = 33554432;

// Returned whenever downloadDir is empty: enableDownloads failed, or removeDownloads already ran.
const char kUnavailable[] = "download tracking is unavailable for this session";

// Only these two states end a wait; "inProgress" and any other state keep the wait polling.
bool terminal(std::string_view state) { return state == "completed" || state == "canceled"; }

// Reads the whole file, refusing before reading anything when it is larger than `limit` (and
// when it grows past it meanwhile). `size` receives the size that decided a refusal.
Result<std::string> readAtMost(const std::string& path, int64_t limit, int64_t& size,
                               bool& tooLarge) {
  // Reset first so the caller sees false on every error return.
  tooLarge = false;
  // O_NOFOLLOW refuses a symlink as the last path component, so only a file in the download
  // directory itself is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
  size = st.st_size;
  if (size > limit) {
    tooLarge = true;
    return std::string();
  }
  // One byte more than the stat size lets a file that grew be noticed: for a 100-byte file the
  // buffer is 101 bytes, and reads end with 100 bytes and then 0, while a grown file fills all
  // 101.
  std::string out(static_cast<size_t>(size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // A full buffer means more data may follow; past the limit it refuses, otherwise it grows by
      // 64 KiB and reads on.
      if (int64_t(got) > limit) {
        size = int64_t(got);
        tooLarge = true;
        return std::string();
      }
      out.resize(out.size() + (64 << 10));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  // A 64 KiB growth step can carry the total past the limit before EOF, so the limit is checked
  // once more here.
  if (int64_t(got) > limit) {
    size = int64_t(got);
    tooLarge = true;
    return std::string();
  }
  out.resize(got);
  return out;
}

// The JSON answer of yx_wait_for_download; "size" is the browser's totalBytes, not the bytes on
// disk.
Json waitDocument(const DownloadRecord& r) {
  return Json{{"filename", r.suggestedFilename},
              {"guid", r.guid},
              {"size", r.totalBytes},
              {"state", r.state}};
}

}  // namespace

// On any failure the session runs without tracking: downloadDir stays empty and the download tools
// answer kUnavailable.
void Host::enableDownloads(const Context& ctx, std::string_view sess, std::string_view contextID,
                           SessionState& state) {
  auto dir = makeTempDir("yx-mcp-download-");
  if (!dir) {
    logf("create download directory: " + dir.error().message());
    return;
  }
  Json params = {{"behavior", "allowAndName"},
                 {"downloadPath", *dir},
                 {"eventsEnabled", true},
                 {"browserContextId", contextID}};
  // The directory is created before this call because the browser needs its path; it is removed
  // again if the browser refuses.
  if (auto st = cdp->Call(ctx, "Browser.setDownloadBehavior", params, sess, nullptr); !st) {
    logf("enable download tracking: " + st.error().message());
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
    return;
  }
  std::lock_guard lock(state.downloadsMu);
  // Published only after the browser accepted, so tools never see a directory the browser is not
  // using.
  state.downloadDir = std::move(*dir);
}

void Host::removeDownloads(SessionState& state) {
  std::string dir;
  {
    std::lock_guard lock(state.downloadsMu);
    // Cleared under the lock but deleted outside it; a second call finds it empty and returns, so
    // calling this twice does no harm.
    dir = std::exchange(state.downloadDir, std::string());
  }
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void Host::handleDownloadEvent(SessionState& state, std::string_view method,
                               std::string_view params) {
  // Only these two browser events are handled; malformed parameters drop the event silently.
  bool begins = method == "Browser.downloadWillBegin";
  if (!begins && method != "Browser.downloadProgress") return;
  auto p = parseJSON(params);
  if (!p || !p->is_object()) return;
  // A missing or null key leaves `out` unchanged and counts as success; a value of the wrong type
  // returns false, and the whole event is dropped.
  auto text = [&](std::string_view key, std::string& out) {
    auto it = p->find(key);
    if (it == p->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](std::string_view key, int64_t& out) {
    auto it = p->find(key);
    if (it == p->end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    // Read as a double and truncated, so 1.9 becomes 1.
    out = static_cast<int64_t>(it->get<double>());
    return true;
  };
  std::string guid;
  if (!text("guid", guid) || guid.empty()) return;

  if (begins) {
    DownloadRecord r;
    r.guid = guid;
    r.state = "inProgress";
    if (!text("suggestedFilename", r.suggestedFilename)) return;
    std::lock_guard lock(state.downloadsMu);
    // A repeated begin event for one guid resets its record but keeps its first place in the
    // order, without a duplicate entry.
    if (!state.downloads.contains(guid)) state.downloadOrder.push_back(guid);
    state.downloads[guid] = std::move(r);
    return;
  }
  std::string st;
  int64_t total = 0, received = 0;
  if (!text("state", st) || !number("totalBytes", total) || !number("receivedBytes", received)) {
    return;
  }
  std::lock_guard lock(state.downloadsMu);
  auto it = state.downloads.find(guid);
  // Progress for a guid whose begin event was never seen is ignored.
  if (it == state.downloads.end()) return;
  it->second.state = std::move(st);
  it->second.totalBytes = total;
  it->second.receivedBytes = received;
}

namespace {

// Polls until the download of guid (or, without one, the earliest download in the order they
// began) is in a terminal state.
Result<DownloadRecord> waitForDownload(const Context& ctx, SessionState& state,
                                       std::string_view guid, Duration timeout) {
  {
    // Availability is checked once; after that the loop only looks at records.
    std::lock_guard lock(state.downloadsMu);
    if (state.downloadDir.empty()) return fail(kUnavailable);
  }
  TimePoint deadline = SteadyClock::now() + timeout;
  for (;;) {
    {
      // The lock is held only for the scan and released before sleeping, so handleDownloadEvent
      // can update records between polls.
      std::lock_guard lock(state.downloadsMu);
      if (!guid.empty()) {
        if (auto it = state.downloads.find(guid);
            it != state.downloads.end() && terminal(it->second.state)) {
          return it->second;
        }
      } else {
        // Scans in begin order and returns the first terminal record, so an earlier download still
        // in progress does not hide a later one that finished. A download that ended before the
        // call returns at once.
        for (const std::string& g : state.downloadOrder) {
          auto it = state.downloads.find(g);
          if (it != state.downloads.end() && terminal(it->second.state)) return it->second;
        }
      }
    }
    // Checked after the scan, so a download found terminal in the same round wins over
    // cancellation.
    if (auto err = ctx.err()) return fail(*err);
    if (SteadyClock::now() >= deadline) {
      return fail("no download completed within " + formatDuration(timeout));
    }
    ctx.sleepFor(kPollInterval);
  }
}

}  // namespace

// Returns nullopt for names it does not own, so dispatch goes on to the next family of tools.
std::optional<Result<Json>> Host::downloadTool(const Context& ctx, std::string_view name,
                                               const Args& a, const Lookup& found) {
  SessionState& state = *found.state;

  if (name == "yx_wait_for_download") {
    Duration timeout = kDefaultWaitTimeout;
    // A zero or negative timeout_ms keeps the default.
    if (a.timeoutMS > 0) timeout = timeoutOf(a.timeoutMS);
    auto r = waitForDownload(ctx, state, a.downloadGUID, timeout);
    if (!r) return fail(r.error());
    return textContent(toJSON(waitDocument(*r)));
  }

  if (name == "yx_get_download") {
    // Reading file bytes is refused while a credential is armed in the session.
    if (auto st = refuseWhileArmed(found.sess->CDPSess, name); !st) return fail(st.error());
    if (a.downloadGUID.empty()) return fail("yx_get_download: download_guid is required");
    std::optional<DownloadRecord> rec;
    std::string dir;
    {
      std::lock_guard lock(state.downloadsMu);
      // The record and directory are copied under the lock; the file is read after the lock is
      // released.
      if (auto it = state.downloads.find(a.downloadGUID); it != state.downloads.end()) {
        rec = it->second;
      }
      dir = state.downloadDir;
    }
    if (!rec) return fail("unknown download " + quote(a.downloadGUID));
    if (rec->state != "completed") {
      return fail("download " + quote(a.downloadGUID) + " is " + quote(rec->state) +
                  ", not completed");
    }
    if (dir.empty()) return fail(kUnavailable);
    // The guid is the browser's, never a path of the caller's choosing: it is a key of the table.
    std::string path = (std::filesystem::path(dir) / rec->guid).string();
    int64_t size = 0;
    bool tooLarge = false;
    // Files are found by guid, which matches the browser's allowAndName behavior of naming saved
    // files after the download's guid.
    auto bytes = readAtMost(path, kMaxBinaryToolOutput, size, tooLarge);
    if (!bytes) return fail(bytes.error());
    if (tooLarge) {
      return fail("yx_get_download: download is " + std::to_string(size) + " bytes, exceeds the " +
                  std::to_string(kMaxBinaryToolOutput) + " byte tool-output limit");
    }
    return Json::array({Json{{"type", "resource"},
                             {"resource",
                              {{"uri", "yx://download/" + rec->guid},
                               {"mimeType", "application/octet-stream"},
                               {"name", rec->suggestedFilename},
                               {"blob", base64Encode(*bytes)}}}}});
  }

  if (name == "yx_list_downloads") {
    Json list = Json::array();
    {
      std::lock_guard lock(state.downloadsMu);
      if (state.downloadDir.empty()) return fail(kUnavailable);
      for (const std::string& g : state.downloadOrder) {
        auto it = state.downloads.find(g);
        if (it == state.downloads.end()) continue;
        const DownloadRecord& r = it->second;
        list.push_back(Json{{"filename", r.suggestedFilename},
                            {"guid", r.guid},
                            {"received_bytes", r.receivedBytes},
                            {"size", r.totalBytes},
                            {"state", r.state}});
      }
    }
    return textContent(toJSON(Json{{"downloads", std::move(list)}}));
  }

  if (name == "yx_cancel_download") {
    // The checks run in this order: missing guid, tracking unavailable, unknown guid, already
    // terminal.
    if (a.downloadGUID.empty()) return fail("yx_cancel_download: download_guid is required");
    Duration timeout = kDefaultCancelDownloadTimeout;
    if (a.timeoutMS > 0) timeout = timeoutOf(a.timeoutMS);
    std::optional<DownloadRecord> rec;
    bool tracked;
    {
      std::lock_guard lock(state.downloadsMu);
      tracked = !state.downloadDir.empty();
      if (auto it = state.downloads.find(a.downloadGUID); it != state.downloads.end()) {
        rec = it->second;
      }
    }
    if (!tracked) return fail(kUnavailable);
    if (!rec) return fail("unknown download " + quote(a.downloadGUID));
    if (terminal(rec->state)) {
      return fail("download " + quote(a.downloadGUID) + " is already " + quote(rec->state) +
                  ", nothing to cancel");
    }
    Json params = {{"guid", a.downloadGUID}, {"browserContextId", found.sess->ContextID}};
    if (auto st = cdp->Call(ctx, "Browser.cancelDownload", params, found.sess->CDPSess, nullptr);
        !st) {
      return fail(Error::wrap("Browser.cancelDownload", st.error()));
    }
    // The cancel counts once the browser reports an end, which may be "completed" when the
    // download finished first.
    auto r = waitForDownload(ctx, state, a.downloadGUID, timeout);
    if (!r) return fail(r.error());
    // "canceled" is true only when the final state is "canceled"; a download that completed first
    // reports false.
    return textContent(toJSON(Json{{"canceled", r->state == "canceled"},
                                   {"filename", r->suggestedFilename},
                                   {"guid", r->guid},
                                   {"state", r->state}}));
  }

  return std::nullopt;
}

Result<std::string> makeTempDir(std::string_view prefix) {
  std::error_code ec;
  // When no temporary directory can be determined, "/tmp" is used.
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp fills in the six X characters in place and creates the directory with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) {
    return fail("mkdtemp " + templ + ": " + errnoText(errno));
  }
  return templ;
}

}  // namespace yx::tools
