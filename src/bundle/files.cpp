/*
 * Implements the module's file-system helpers and its two writing pieces: Sha256, a streaming
 * digest over OpenSSL's EVP interface, and FileSink, which gathers writes in a 64 KiB buffer and
 * hashes every byte in writeOut just before handing it to the descriptor. Because hashing and
 * writing happen in the same pass, finish can return the size and digest of the file without
 * reading it back. A FileSink's first failure is stored in err_, and every later write, flush or
 * finish returns that same error. System-call failures are reported through sysError, so each
 * message carries the "bundle: " prefix, the operation and the path.
 */
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bundle/internal.h"
#include "core/encoding.h"
#include "core/sys.h"

namespace yx::bundle::detail {

Error sysError(std::string_view op, std::string_view path, int err) {
  return Error("bundle: " + std::string(op) + " " + std::string(path) + ": " + errnoText(err));
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(sysError("list", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end of the directory and on failure, so errno is cleared
    // first and checked afterwards to tell the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // errno is saved before closedir, which may overwrite it.
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(sysError("list", dir, err));
  std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
  return names;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir yields just the name, e.g. joinPath("", "a") is "a"; "d/" and "a" give "d/a".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string trackFileName(std::string_view track) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Seven extra bytes make room for ".ndjson"; each escaped byte still grows the string by two.
  out.reserve(track.size() + 7);
  for (size_t i = 0; i < track.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(track[i]);
    // A dot is kept only after the first byte, so "." and ".." cannot form the whole name. For
    // example, "../x" becomes "%2E.%2Fx.ndjson". Because "/" and "%" are always escaped, a name
    // cannot leave the directory, and a literal "%2F" (written "%252F") never collides with an
    // escaped "/".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble first, e.g. byte 0xC3 gives "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.append(".ndjson");
  return out;
}

Result<Sha256> Sha256::New() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr) return fail("bundle: sha256: cannot allocate a digest context");
  // The context is owned by the object before initialisation, so it is freed if EVP_DigestInit_ex
  // fails.
  Sha256 sha(c);
  if (EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
    return fail("bundle: sha256: cannot initialise the digest");
  }
  return sha;
}

Status Sha256::update(const void* data, size_t n) {
  if (EVP_DigestUpdate(ctx_.get(), data, n) != 1)
    return fail("bundle: sha256: digest update failed");
  return {};
}

Result<std::string> Sha256::finishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) {
    return fail("bundle: sha256: digest finish failed");
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<std::unique_ptr<FileSink>> FileSink::Create(std::string path, std::string rel) {
  auto sha = Sha256::New();
  if (!sha) return fail(sha.error());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return fail(sysError("create", path, errno));
  return std::unique_ptr<FileSink>(
      new FileSink(fd, std::move(path), std::move(rel), std::move(*sha)));
}

FileSink::FileSink(int fd, std::string path, std::string rel, Sha256 sha)
    : fd_(fd),
      path_(std::move(path)),
      rel_(std::move(rel)),
      sha_(std::move(sha)),
      buf_(new char[kBufferSize]) {}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileSink::writeOut(std::string_view data) {
  // Data is hashed before it is written. If the write then fails, err_ sticks, so finish never
  // returns a digest that covers bytes missing from the file.
  if (auto ok = sha_.update(data.data(), data.size()); !ok) {
    err_ = ok.error();
    return ok;
  }
  if (auto ok = writeAll(fd_, data); !ok) {
    err_ = Error("bundle: write " + path_ + ": " + ok.error().message(), ok.error());
    return fail(*err_);
  }
  // bytes_ grows only after writeAll succeeds.
  bytes_ += static_cast<int64_t>(data.size());
  return {};
}

Status FileSink::flush() {
  if (err_) return fail(*err_);
  if (n_ == 0) return {};
  size_t n = n_;
  // The buffer is marked empty before the write, so a failed writeOut cannot send the same bytes
  // again.
  n_ = 0;
  return writeOut(std::string_view(buf_.get(), n));
}

Status FileSink::write(std::string_view data) {
  if (err_) return fail(*err_);
  // The data goes into the buffer unless it overflows the free room. For example, with n_ = 60000,
  // 10000 bytes do not fit in the 5536 left, so the buffer is flushed and the data then buffered.
  // With 70000 bytes, the buffer is flushed first, so order is kept, and the data is written
  // straight through.
  if (data.size() > kBufferSize - n_) {
    if (auto ok = flush(); !ok) return ok;
    if (data.size() >= kBufferSize) return writeOut(data);
  }
  std::memcpy(buf_.get() + n_, data.data(), data.size());
  n_ += data.size();
  return {};
}

Result<FileEntry> FileSink::finish(bool sync) {
  if (auto ok = flush(); !ok) return fail(ok.error());
  if (sync && ::fsync(fd_) != 0) return fail(sysError("sync", path_, errno));
  int fd = fd_;
  // fd_ is cleared before close, so the destructor never closes the descriptor a second time, even
  // when close fails.
  fd_ = -1;
  if (::close(fd) != 0) return fail(sysError("close", path_, errno));
  // The digest is finished only after the file closed without error.
  auto hex = sha_.finishHex();
  if (!hex) return fail(hex.error());
  return FileEntry{rel_, bytes_, std::move(*hex)};
}

}  // namespace yx::bundle::detail
