/*
 * Implements the canary scanner. The NeedleSet constructor splits the needles into distinct
 * one-byte needles and deduplicated longer ones, ordering the longer ones by the key of their
 * first two bytes and marking each key in a bitset. foundIn tries the one-byte needles with
 * memchr, then walks every position of the text. Only positions whose two-byte key is marked are
 * binary-searched in keys_ and compared in full. fileContains runs foundIn over a window that
 * slides through the file, and fileContainsAny builds a fresh set on each call.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "bundle/internal.h"

namespace yx::bundle {

namespace detail {

NeedleSet::NeedleSet(const std::vector<std::string>& needles) {
  std::vector<std::string> multi;
  for (const std::string& n : needles) {
    // Every needle, including one-byte ones, counts toward maxLen_, which sets the carried tail.
    // Empty needles add 0 and join no group.
    maxLen_ = std::max(maxLen_, n.size());
    if (n.size() == 1) {
      if (singles_.find(n[0]) == std::string::npos) singles_.push_back(n[0]);
    } else if (n.size() > 1) {
      multi.push_back(n);
    }
  }
  std::sort(multi.begin(), multi.end());
  // Duplicates are removed so each distinct needle is compared once.
  multi.erase(std::unique(multi.begin(), multi.end()), multi.end());
  std::vector<size_t> order(multi.size());
  std::iota(order.begin(), order.end(), 0);
  auto key = [&](size_t i) {
    return pairKey(reinterpret_cast<const unsigned char*>(multi[i].data()));
  };
  // Sorting by key, with the little-endian pairKey ("ab" gives 0x6261), makes keys_ ascending so
  // lower_bound finds a key's group. The stable sort keeps byte order within each group.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  for (size_t i : order) {
    keys_.push_back(key(i));
    pairs_.set(keys_.back());
    multi_.push_back(std::move(multi[i]));
  }
}

bool NeedleSet::foundIn(std::string_view text) const {
  for (char c : singles_) {
    if (std::memchr(text.data(), c, text.size()) != nullptr) return true;
  }
  if (multi_.empty() || text.size() < 2) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // i + 1 < n keeps pairKey's two-byte read inside the text.
  for (size_t i = 0; i + 1 < n; ++i) {
    uint16_t k = pairKey(p + i);
    if (!pairs_[k]) continue;
    auto lo = std::lower_bound(keys_.begin(), keys_.end(), k);
    for (size_t j = static_cast<size_t>(lo - keys_.begin()); j < keys_.size() && keys_[j] == k;
         ++j) {
      const std::string& needle = multi_[j];
      // A needle running past the end of this window is not matched here. Its start lies within
      // the last maxLen - 1 bytes, which are carried into the next window and checked again there.
      if (needle.size() <= n - i && std::memcmp(p + i, needle.data(), needle.size()) == 0) {
        return true;
      }
    }
  }
  return false;
}

Result<bool> NeedleSet::fileContains(const std::string& path) const {
  // Besides skipping the open, this keeps carry = maxLen_ - 1 from wrapping around below zero.
  if (maxLen_ == 0) return false;
  // O_NOFOLLOW makes a symbolic link fail to open; O_NONBLOCK keeps the open of a FIFO from
  // waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(sysError("scan", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  const size_t carry = maxLen_ - 1;
  // len never exceeds carry when a read starts, so a full chunk always fits after it.
  std::unique_ptr<char[]> window(new char[carry + kScanChunk]);
  size_t len = 0;  // bytes in the window: the carried tail, then the latest chunk
  for (;;) {
    ssize_t got = ::read(fd, window.get() + len, kScanChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(sysError("scan", path, errno));
    if (got == 0) return false;
    len += static_cast<size_t>(got);
    // The whole window is searched, including the carried tail. For example, with a longest needle
    // of 5 bytes, the last 4 bytes of one chunk are searched again together with the start of the
    // next.
    if (foundIn(std::string_view(window.get(), len))) return true;
    // The first read may return fewer bytes than carry, so no more than len bytes are kept.
    size_t keep = std::min(len, carry);
    std::memmove(window.get(), window.get() + len - keep, keep);
    len = keep;
  }
}

}  // namespace detail

Result<bool> fileContainsAny(const std::string& path, const std::vector<std::string>& needles) {
  return detail::NeedleSet(needles).fileContains(path);
}

}  // namespace yx::bundle
