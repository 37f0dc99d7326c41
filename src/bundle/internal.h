// The pieces the bundle writer is built from: streaming SHA-256, a hashing file writer, the
// multi-needle scanner and small file-system helpers. Internal to the module.
//
// THREAD-SAFETY: the free functions are pure over their arguments; a Sha256, FileSink or
// NeedleSet belongs to one thread (a NeedleSet is immutable after construction and may be shared).
#pragma once

#include <openssl/evp.h>
#include <sys/types.h>

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"
#include "core/error.h"

namespace yx::bundle::detail {

// "<op> <path>: <system error text>", with the "bundle: " prefix.
Error sysError(std::string_view op, std::string_view path, int err);
// The names inside dir ("." and ".." left out), in ascending byte order.
Result<std::vector<std::string>> listDir(const std::string& dir);
// dir "/" name, without doubling a trailing slash of dir.
std::string joinPath(std::string_view dir, std::string_view name);
// The file name of a track's file (the name plus ".ndjson"), escaped as bundle.h describes.
std::string trackFileName(std::string_view track);

// A streaming SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  static Result<Sha256> New();
  Status update(const void* data, size_t n);
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  Result<std::string> finishHex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  explicit Sha256(EVP_MD_CTX* c) : ctx_(c) {}
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// A new file (created or truncated, 0640) written through a buffer; every byte is hashed on its
// way out, so the digest and size of what was written need no second read. The first failure
// sticks. The descriptor is closed by finish() or, on every other way out, by the destructor.
class FileSink {
 public:
  static constexpr size_t kBufferSize = 65536;

  // `path` is the file on disk; `rel` its bundle-relative path for the FileEntry.
  static Result<std::unique_ptr<FileSink>> Create(std::string path, std::string rel);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Buffered; data of a buffer's size or more goes straight to the file when nothing is buffered.
  Status write(std::string_view data);
  // Writes out the buffer, forces the file to stable storage when `sync`, closes it and returns
  // its entry.
  Result<FileEntry> finish(bool sync);

 private:
  FileSink(int fd, std::string path, std::string rel, Sha256 sha);
  Status writeOut(std::string_view data);
  Status flush();

  int fd_;
  const std::string path_;
  const std::string rel_;
  Sha256 sha_;
  std::unique_ptr<char[]> buf_;
  size_t n_ = 0;
  int64_t bytes_ = 0;
  std::optional<Error> err_;
};

// A fixed set of needles searched for in one pass: each position of a text is looked up in a
// bit table of the needles' first two bytes, and only the rare positions that pass are compared
// with the needles that start so. One-byte needles are found with memchr.
class NeedleSet {
 public:
  explicit NeedleSet(const std::vector<std::string>& needles);

  // Length of the longest needle; 0 when there is no non-empty one.
  size_t maxLen() const { return maxLen_; }
  // Whether any needle occurs anywhere in text.
  bool foundIn(std::string_view text) const;
  // fileContainsAny with this set.
  Result<bool> fileContains(const std::string& path) const;

 private:
  static uint16_t pairKey(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }

  std::vector<std::string> multi_;  // needles of two bytes or more, ordered by pairKey
  std::vector<uint16_t> keys_;      // keys_[i] = pairKey of multi_[i]
  std::bitset<65536> pairs_;
  std::string singles_;  // distinct one-byte needles
  size_t maxLen_ = 0;
};

}  // namespace yx::bundle::detail
