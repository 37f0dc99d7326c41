/*
 * Checks a finished bundle directory against its manifest. The manifest file must be a regular
 * file of at most 64 MiB; once parsed, its version, canary summary and first entry are checked
 * before any file is read. Each listed entry then has its path validated and duplicates rejected,
 * and its size and digest are recomputed in one streaming pass. Last, the directory tree is
 * walked, and every non-directory other than the manifest must appear in the list. The first
 * discrepancy ends the check, and every error is prefixed with "bundle: verify <dir>".
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>

#include "bundle/bundle.h"
#include "bundle/internal.h"
#include "core/format.h"

namespace yx::bundle {

namespace {

constexpr size_t kReadChunk = 1 << 20;
// A manifest lists a few files per track and artifact; anything near this is not one.
constexpr off_t kMaxManifestBytes = 64 << 20;

Error verifyError(const std::string& dir, std::string_view what) {
  return Error("bundle: verify " + dir + ": " + std::string(what));
}

// A listed path must name a file inside the bundle: relative, no empty, "." or ".." component.
bool insideBundle(std::string_view path) {
  // An empty path or an absolute path such as "/etc/x" is rejected.
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The size and digest of a file, read in one streaming pass.
Result<FileEntry> digestFile(const std::string& path, const std::string& rel) {
  // A symbolic link as the last component fails to open, and a FIFO opens without waiting; the
  // descriptor's type is checked next.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(detail::sysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(detail::sysError("stat", path, errno));
  // The type is read from the open descriptor, so the file checked is the same one that is hashed.
  if (!S_ISREG(st.st_mode)) return fail("bundle: " + path + " is not a regular file");
  auto sha = detail::Sha256::New();
  if (!sha) return fail(sha.error());
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  int64_t bytes = 0;
  for (;;) {
    ssize_t got = ::read(fd, buf.get(), kReadChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(detail::sysError("read", path, errno));
    if (got == 0) break;
    if (auto ok = sha->update(buf.get(), static_cast<size_t>(got)); !ok) return fail(ok.error());
    bytes += got;
  }
  auto hex = sha->finishHex();
  if (!hex) return fail(hex.error());
  return FileEntry{rel, bytes, std::move(*hex)};
}

Result<std::string> readManifest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(detail::sysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(detail::sysError("stat", path, errno));
  // The size is bounded before a buffer of that size is allocated.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxManifestBytes) {
    return fail("bundle: " + path + " is not a manifest file");
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < text.size()) {
    ssize_t got = ::read(fd, text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(detail::sysError("read", path, errno));
    // If the file shrank after fstat, the text is cut to what was read. Bytes added after fstat
    // are not read.
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  text.resize(have);
  return text;
}

// Every non-directory under dir, as bundle-relative paths.
Status listTree(const std::string& dir, const std::string& rel, std::set<std::string>& out) {
  auto names = detail::listDir(dir);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    std::string path = detail::joinPath(dir, name);
    std::string relPath = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as a file rather than being entered.
    // An unlisted link is reported as unlisted; a listed one is refused by digestFile's O_NOFOLLOW
    // open.
    if (::lstat(path.c_str(), &st) != 0) return fail(detail::sysError("stat", path, errno));
    // Directories, including empty ones, add no entries themselves; only what lies under them
    // does.
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = listTree(path, relPath, out); !ok) return ok;
    } else {
      out.insert(std::move(relPath));
    }
  }
  return {};
}

}  // namespace

Status Verify(const std::string& bundleDir) {
  auto text = readManifest(detail::joinPath(bundleDir, kManifestName));
  if (!text) return fail(Error::wrap("bundle: verify " + bundleDir, text.error()));
  auto m = ParseManifest(*text);
  if (!m) return fail(Error::wrap("bundle: verify " + bundleDir, m.error()));
  if (m->bundleVersion != kBundleVersion) {
    return fail(verifyError(bundleDir, "bundle version " + m->bundleVersion));
  }
  // The summary matters only when the scan ran. A checked scan fails when it is not clean or names
  // any offender.
  if (m->canary.checked && (!m->canary.clean || !m->canary.offenders.empty())) {
    return fail(verifyError(bundleDir, "the canary scan was not clean"));
  }
  // An empty file list fails here too.
  if (m->files.empty() || m->files.front().path != kEventsName) {
    return fail(verifyError(bundleDir, "the files do not start with events.ndjson"));
  }

  std::set<std::string> listed;
  for (const FileEntry& f : m->files) {
    // The manifest may not list itself; it is also removed from the walked set below, so the two
    // sets compare without it.
    if (!insideBundle(f.path) || f.path == kManifestName) {
      return fail(verifyError(bundleDir, "listed path " + quote(f.path) + " is not a bundle file"));
    }
    // Duplicates are caught before the file is read a second time.
    if (!listed.insert(f.path).second) {
      return fail(verifyError(bundleDir, "path " + quote(f.path) + " is listed twice"));
    }
    // The path has passed insideBundle, so joining it cannot reach outside bundleDir through "..".
    auto got = digestFile(detail::joinPath(bundleDir, f.path), f.path);
    if (!got) return fail(Error::wrap("bundle: verify " + bundleDir, got.error()));
    if (got->bytes != f.bytes) {
      return fail(verifyError(bundleDir, f.path + " has " + std::to_string(got->bytes) +
                                             " bytes, the manifest says " +
                                             std::to_string(f.bytes)));
    }
    if (got->sha256 != f.sha256) {
      return fail(verifyError(
          bundleDir, f.path + " has digest " + got->sha256 + ", the manifest says " + f.sha256));
    }
  }

  std::set<std::string> present;
  if (auto ok = listTree(bundleDir, "", present); !ok) {
    return fail(Error::wrap("bundle: verify " + bundleDir, ok.error()));
  }
  present.erase(std::string(kManifestName));
  for (const std::string& p : present) {
    // Listed files that are missing have already failed in digestFile, so this loop catches only
    // extra files.
    if (!listed.contains(p)) return fail(verifyError(bundleDir, p + " is not in the manifest"));
  }
  return {};
}

}  // namespace yx::bundle
