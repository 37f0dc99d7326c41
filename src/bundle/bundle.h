// The evidence bundle of a recording.
//
// Write assembles a bundle directory from a finished recording's spool:
//   events.ndjson          every event of the write-ahead log, in log order, one JSON line each
//   tracks/<track>.ndjson  the same lines split by track (only tracks that have events)
//   artifacts/<name>       byte copies of the regular files directly inside the spool's artifacts
//                          directory, copied in ascending name order
//   manifest.json          written last: every other file with its size and SHA-256 digest, the
//                          event counts, the losses and the result of the canary scan
// Before the manifest is written, every file of the bundle is scanned for the canary values (the
// credential values typed into the session, in every spelling the vault knows); a bundle holding
// one is deleted and Write fails with ErrBundleIncomplete. Any other failure also deletes the
// bundle directory; the spool is only ever read, so the bundle can be assembled again from it.
//
// Everything streams: events one line at a time, media files in 1 MiB pieces (copied and hashed
// in the same pass), the canary scan 64 KiB at a time plus the carried-over tail. Nothing reads a
// whole file into memory.
//
// Verify is the reader's side: it recomputes every digest a finished bundle's manifest lists.
//
// Threads: Write runs on its caller's thread alone, after the log has finished, and touches only
// its destination directory and the spool files it reads. Every function here is safe to call from
// several threads at once on different directories.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "wal/wal.h"

namespace yx::bundle {

// "bundle: a planted canary value was found in the assembled bundle; it was destroyed".
extern const Error ErrBundleIncomplete;

inline constexpr std::string_view kBundleVersion = "yx-bundle/1";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kEventsName = "events.ndjson";
inline constexpr std::string_view kTracksDir = "tracks";
inline constexpr std::string_view kArtifactsDir = "artifacts";
// The canary scan reads files in chunks of this size.
inline constexpr size_t kScanChunk = 65536;

// One file of the bundle.
struct FileEntry {
  std::string path;    // relative to the bundle directory, "/" as separator
  int64_t bytes = 0;   // size
  std::string sha256;  // 64 lower-case hexadecimal digits of the content's digest

  bool operator==(const FileEntry&) const = default;
};

// The result of the canary scan. Without canary values all three are false/0/false.
struct CanarySummary {
  bool checked = false;
  int64_t values = 0;  // how many canary values were scanned for
  bool clean = false;
  std::vector<std::string> offenders{};  // bundle-relative paths; left out of the JSON when empty

  bool operator==(const CanarySummary&) const = default;
};

// The manifest; the members are in the order of its JSON form.
struct Manifest {
  std::string bundleVersion{};  // always kBundleVersion
  std::string sessionID{};      // the MCP session id
  std::string tenantID{};       // "tenant_id" of the log's first event; empty for an empty log
  std::string createdAtWall{};  // time of assembly, UTC, RFC 3339 with up to nine fraction digits
  uint64_t firstSeq = 0;        // "seq" of the first event written; 0 when none
  uint64_t lastSeq = 0;         // "seq" of the last event written; 0 when none
  int64_t eventCount = 0;
  std::map<std::string, int64_t> trackCounts{};  // ascending byte order, as the JSON wants it
  uint64_t dropped = 0;                          // queue losses plus cdpDropped
  uint64_t cdpDropped = 0;         // CDP events the client dropped for the recorded sessions
  std::vector<FileEntry> files{};  // events.ndjson, the track files, the artifacts in name order
  CanarySummary canary{};

  bool operator==(const Manifest&) const = default;
};

// The manifest file's content: JSON indented by two spaces per level, members in declared order,
// text escaped as the wire encoder does it, no trailing line feed.
std::string MarshalManifest(const Manifest& m);
// Reads a manifest file's content back; unknown members are ignored. Error: "bundle: manifest: %w".
Result<Manifest> ParseManifest(std::string_view text);

// The wall clock of an assembly.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// What Write assembles from.
struct Sources {
  wal::Reader* wal = nullptr;  // the log; null: no events
  std::string sessionID{};
  std::string tenantID{};
  std::string artifactsDir{};  // the spool's artifacts directory; empty or missing: none
  uint64_t dropped = 0;        // events the log's bus queue lost
  uint64_t cdpDropped = 0;
  std::vector<std::string> canaryValues{};  // byte strings; empty ones never match
  WallClock now{};                          // empty: the system clock
};

// Assembles the bundle in destDir (created with its parents, 0750; files 0640) and returns its
// manifest. A failure to create destDir is returned as it is and removes nothing; every later
// failure deletes destDir with everything in it. A canary value found anywhere in the bundle gives
// ErrBundleIncomplete.
//
// Only regular files of the artifacts directory are copied: subdirectories, symbolic links and
// special files (a FIFO would block the copy for good) are left out. A track whose name is not a
// plain file name gets its file name escaped ("%" and every byte other than ASCII letters, digits,
// "_", "-" and a "." that does not start the name as %XX), so that no track writes outside
// "tracks" and no two tracks share a file.
Result<Manifest> Write(const std::string& destDir, const Sources& s);

// Whether the file holds any of the non-empty needles, byte for byte, read in kScanChunk pieces
// with the last (longest needle - 1) bytes carried over, so that a needle spanning two pieces is
// found. Without a non-empty needle the file is not opened and the answer is false. Error:
// "bundle: scan %s: <system error>".
Result<bool> fileContainsAny(const std::string& path, const std::vector<std::string>& needles);

// Checks a finished bundle against its manifest: the bundle version, every listed file's size and
// SHA-256 digest recomputed from disk, no listed path outside the bundle, no file in the bundle
// that the manifest does not list (the manifest itself aside), and a clean canary summary when the
// scan ran. The first discrepancy is the error ("bundle: verify %s: ...").
Status Verify(const std::string& bundleDir);

}  // namespace yx::bundle
