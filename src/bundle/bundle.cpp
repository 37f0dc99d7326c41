/*
 * Writes a session bundle into a directory: every event in one combined file plus one file per
 * track, copies of the regular files found in an artifacts directory, a scan of everything written
 * for canary values, and the manifest last. Write fills the manifest's header fields, then
 * assemble runs the steps in that fixed order, each appending FileEntry records or counts to the
 * one shared Manifest. If any step fails, including a canary hit, Write removes the whole
 * destination directory, so a bundle with a manifest is a finished, scanned one.
 */
#include "bundle/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>

#include "bundle/internal.h"
#include "core/format.h"
#include "core/sys.h"
#include "event/event.h"

namespace yx::bundle {

// Returned by scanCanaries after listing every offending file; Write then removes the destination,
// which is what "it was destroyed" refers to.
const Error ErrBundleIncomplete(
    "bundle: a planted canary value was found in the assembled bundle; it was destroyed");

namespace {

using detail::FileSink;
using detail::joinPath;
using detail::sysError;

constexpr mode_t kDirMode = 0750;
// Media files are copied in pieces of this size: large enough that the system calls vanish
// beside the hashing, small enough to stay in the cache between the read, the digest and the
// write.
constexpr size_t kCopyChunk = 1 << 20;

// events.ndjson and the per-track files.
Status writeEvents(const std::string& dest, const Sources& s, Manifest& m) {
  auto events = FileSink::Create(joinPath(dest, kEventsName), std::string(kEventsName));
  if (!events) return fail(events.error());
  std::string tracksDir = joinPath(dest, kTracksDir);
  // mkdir fails with EEXIST if the tracks directory already exists, which fails the whole write
  // and removes the destination.
  if (::mkdir(tracksDir.c_str(), kDirMode) != 0) return fail(sysError("mkdir", tracksDir, errno));

  // Ordered keys make the track files finish, and enter the manifest, in ascending track name
  // order.
  std::map<std::string, std::unique_ptr<FileSink>, std::less<>> tracks;
  if (s.wal != nullptr) {
    std::string line;
    FileSink* lastSink = nullptr;  // consecutive events mostly share a track
    // Points into a map key; std::map nodes never move on insertion, so the view stays valid while
    // more tracks are added.
    std::string_view lastTrack;
    auto r = s.wal->ReadFrom(0, [&](const event::Event& ev) -> Status {
      event::MarshalTo(line, ev);
      line.push_back('\n');
      // Each line goes to events.ndjson first and then to its track's file, so both hold the same
      // bytes for that event.
      if (auto ok = (*events)->write(line); !ok) return ok;
      if (lastSink == nullptr || ev.track != lastTrack) {
        auto it = tracks.find(ev.track);
        if (it == tracks.end()) {
          std::string name = detail::trackFileName(ev.track);
          auto sink =
              FileSink::Create(joinPath(tracksDir, name), std::string(kTracksDir) + "/" + name);
          if (!sink) return fail(sink.error());
          it = tracks.emplace(ev.track, std::move(*sink)).first;
        }
        lastSink = it->second.get();
        lastTrack = it->first;
      }
      if (auto ok = lastSink->write(line); !ok) return ok;
      // Zero means unset here: the first event read sets firstSeq, and every later event only
      // advances lastSeq.
      if (m.firstSeq == 0) m.firstSeq = ev.seq;
      m.lastSeq = ev.seq;
      ++m.eventCount;
      ++m.trackCounts[ev.track];
      return {};
    });
    if (!r.status) return r.status;
  }

  // The combined events file is listed first in m.files, ahead of all track files.
  auto entry = (*events)->finish(true);
  if (!entry) return fail(entry.error());
  m.files.push_back(std::move(*entry));
  for (auto& [track, sink] : tracks) {
    auto e = sink->finish(true);
    if (!e) return fail(e.error());
    m.files.push_back(std::move(*e));
  }
  return {};
}

// Copies one regular file into the bundle, hashing it on the way; nothing when `src` turned out
// not to be a regular file.
Result<std::optional<FileEntry>> copyArtifact(const std::string& src, const std::string& dst,
                                              std::string rel, char* buf) {
  // O_NOFOLLOW and O_NONBLOCK: a link swapped in or a FIFO is refused or seen, never waited on.
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // O_NOFOLLOW gives ELOOP when src is a symbolic link; that is a skip, not an error.
    if (errno == ELOOP) return std::optional<FileEntry>();
    return fail(sysError("open", src, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("stat", src, errno));
  // Checked on the opened descriptor, so an entry swapped after the caller's lstat is still
  // caught.
  if (!S_ISREG(st.st_mode)) return std::optional<FileEntry>();

  auto sink = FileSink::Create(dst, std::move(rel));
  if (!sink) return fail(sink.error());
  for (;;) {
    // buf is caller-owned and at least kCopyChunk bytes, reused across files.
    ssize_t got = ::read(fd, buf, kCopyChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(sysError("read", src, errno));
    if (got == 0) break;
    if (auto ok = (*sink)->write(std::string_view(buf, static_cast<size_t>(got))); !ok) {
      return fail(ok.error());
    }
  }
  auto entry = (*sink)->finish(false);
  if (!entry) return fail(entry.error());
  return std::optional<FileEntry>(std::move(*entry));
}

Status copyArtifacts(const std::string& dest, const Sources& s, Manifest& m) {
  // No artifacts directory configured, none on disk, or a non-directory path all mean no artifacts
  // rather than a failure.
  if (s.artifactsDir.empty()) return {};
  struct stat st {};
  if (::stat(s.artifactsDir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(sysError("stat", s.artifactsDir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  std::string out = joinPath(dest, kArtifactsDir);
  if (::mkdir(out.c_str(), kDirMode) != 0) return fail(sysError("mkdir", out, errno));
  auto names = detail::listDir(s.artifactsDir);
  if (!names) return fail(names.error());

  // One 1 MiB buffer for the whole loop instead of one per file.
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (const std::string& name : *names) {
    std::string src = joinPath(s.artifactsDir, name);
    // lstat, not stat: symbolic links and other non-regular entries are skipped before any open.
    if (::lstat(src.c_str(), &st) != 0) return fail(sysError("stat", src, errno));
    if (!S_ISREG(st.st_mode)) continue;
    auto entry =
        copyArtifact(src, joinPath(out, name), std::string(kArtifactsDir) + "/" + name, buf.get());
    if (!entry) return fail(entry.error());
    if (*entry) m.files.push_back(std::move(**entry));
  }
  return {};
}

// Every file under dir, depth first in ascending name order; `rel` is dir's bundle-relative path.
Status scanTree(const detail::NeedleSet& needles, const std::string& dir, const std::string& rel,
                CanarySummary& summary) {
  auto names = detail::listDir(dir);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    std::string path = joinPath(dir, name);
    // For example, rel "tracks" and name "a.ndjson" give "tracks/a.ndjson"; at the top, rel ""
    // gives just the name.
    std::string relPath = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(sysError("scan", path, errno));
    // lstat means a link to a directory is not followed, and it fails the scan below as a
    // non-regular file.
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = scanTree(needles, path, relPath, summary); !ok) return ok;
      continue;
    }
    // The writer makes nothing but directories and regular files; anything else cannot be
    // proven clean.
    if (!S_ISREG(st.st_mode)) {
      return fail("bundle: scan " + path + ": not a regular file");
    }
    auto hit = needles.fileContains(path);
    if (!hit) return fail(hit.error());
    // Scanning continues after a hit, so summary.offenders lists every offending file.
    if (*hit) {
      summary.clean = false;
      summary.offenders.push_back(std::move(relPath));
    }
  }
  return {};
}

Status scanCanaries(const std::string& dest, const Sources& s, Manifest& m) {
  // With no canary values the manifest's canary fields stay at their defaults and nothing is
  // scanned.
  if (s.canaryValues.empty()) return {};
  m.canary.checked = true;
  m.canary.values = static_cast<int64_t>(s.canaryValues.size());
  m.canary.clean = true;
  detail::NeedleSet needles(s.canaryValues);
  if (needles.maxLen() > 0) {
    // Runs after events and artifacts are written but before the manifest exists, so the manifest
    // itself is not scanned.
    if (auto ok = scanTree(needles, dest, "", m.canary); !ok) return ok;
  }
  if (!m.canary.clean) return fail(ErrBundleIncomplete);
  return {};
}

Status writeManifest(const std::string& dest, const Manifest& m) {
  // The manifest's own FileEntry is discarded; it never lists itself.
  auto sink = FileSink::Create(joinPath(dest, kManifestName), std::string(kManifestName));
  if (!sink) return fail(sink.error());
  if (auto ok = (*sink)->write(MarshalManifest(m)); !ok) return ok;
  // The manifest is the bundle's commit point: once it is on disk, so is everything it lists.
  auto entry = (*sink)->finish(true);
  if (!entry) return fail(entry.error());
  return {};
}

Status assemble(const std::string& dest, const Sources& s, Manifest& m) {
  if (auto ok = writeEvents(dest, s, m); !ok) return ok;
  if (auto ok = copyArtifacts(dest, s, m); !ok) return ok;
  if (auto ok = scanCanaries(dest, s, m); !ok) return ok;
  return writeManifest(dest, m);
}

}  // namespace

Result<Manifest> Write(const std::string& destDir, const Sources& s) {
  if (auto ok = mkdirAll(destDir, kDirMode); !ok) return fail(Error::wrap("bundle", ok.error()));
  // s.now lets a caller fix the creation time; otherwise the system clock is used.
  auto now = s.now ? s.now() : std::chrono::system_clock::now();
  Manifest m;
  m.bundleVersion = kBundleVersion;
  m.sessionID = s.sessionID;
  m.tenantID = s.tenantID;
  m.createdAtWall = formatRFC3339Nano(now, true);
  // dropped is the total, so cdpDropped is counted both on its own and inside it.
  m.dropped = s.dropped + s.cdpDropped;
  m.cdpDropped = s.cdpDropped;

  if (auto ok = assemble(destDir, s, m); !ok) {
    std::error_code ec;
    // On failure the destination is removed even if it existed before Write; if removal also
    // fails, both errors are returned joined.
    std::filesystem::remove_all(destDir, ec);
    if (ec) {
      return fail(Error::join(
          {ok.error(), Error("bundle: removing " + destDir + ": " + errnoText(ec.value()))}));
    }
    return fail(ok.error());
  }
  return m;
}

}  // namespace yx::bundle
