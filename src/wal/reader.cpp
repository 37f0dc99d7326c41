#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wal/sys.h"
#include "wal/wal.h"

namespace yx::wal {

namespace {

constexpr size_t kReadBufferSize = 65536;
constexpr size_t kIndexBufferSize = 131072;
constexpr int64_t kIndexSpacing = 65536;

// Reads a file line by line from an offset through a buffer that grows for a line longer than
// itself. Every line it returns is followed in memory by EventDecoder::kPadding readable bytes,
// so it can be decoded in place.
class LineReader {
 public:
  struct Line {
    std::string_view text;  // without its line feed
    int64_t offset;         // where the line starts in the file
  };

  LineReader(int fd, const std::string& path, int64_t offset, size_t bufferSize)
      : fd_(fd),
        path_(path),
        fileOffset_(offset),
        cap_(bufferSize),
        buf_(bufferSize + event::EventDecoder::kPadding) {}

  // The next line; nothing at the end of the file. With completeOnly, a last line without its
  // line feed is not returned (it may still be being written).
  Result<std::optional<Line>> next(bool completeOnly) {
    for (;;) {
      if (const void* nl = std::memchr(buf_.data() + scan_, '\n', end_ - scan_)) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
        Line line{std::string_view(buf_.data() + begin_, at - begin_),
                  bufOffset() + static_cast<int64_t>(begin_)};
        begin_ = scan_ = at + 1;
        return std::optional<Line>(line);
      }
      scan_ = end_;
      if (eof_) {
        if (completeOnly || begin_ == end_) return std::optional<Line>();
        Line line{std::string_view(buf_.data() + begin_, end_ - begin_),
                  bufOffset() + static_cast<int64_t>(begin_)};
        begin_ = scan_ = end_;
        return std::optional<Line>(line);
      }
      if (auto ok = fill(); !ok) return fail(ok.error());
    }
  }

 private:
  int64_t bufOffset() const { return fileOffset_ - static_cast<int64_t>(end_); }

  Status fill() {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scan_ -= begin_;
      begin_ = 0;
    }
    if (end_ == cap_) {
      cap_ *= 2;
      buf_.resize(cap_ + event::EventDecoder::kPadding);
    }
    for (;;) {
      ssize_t n = ::pread(fd_, buf_.data() + end_, cap_ - end_, fileOffset_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("read", path_, errno));
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      fileOffset_ += n;
      return {};
    }
  }

  int fd_;
  const std::string& path_;
  int64_t fileOffset_;  // file offset of buf_[end_]
  size_t cap_;
  std::vector<char> buf_;
  size_t begin_ = 0;  // first byte not yet returned
  size_t scan_ = 0;   // bytes before this hold no line feed after begin_
  size_t end_ = 0;    // bytes read into buf_
  bool eof_ = false;
};

}  // namespace

Result<std::unique_ptr<Reader>> NewReader(const std::string& dir) {
  std::string path = dir + "/" + std::string(kFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail("wal: " + path + ": " + errnoText(errno));
  }
  return std::make_unique<Reader>(std::move(path));
}

std::vector<std::pair<uint64_t, int64_t>> Reader::index() const {
  std::lock_guard lock(mu_);
  return idx_;
}

Result<int64_t> Reader::seekOffset(int fd, uint64_t afterSeq) {
  std::lock_guard lock(mu_);
  // Catch up with what was appended since the last pass; each pass indexes its first line and
  // then one line per kIndexSpacing bytes.
  LineReader lines(fd, path_, indexed_, kIndexBufferSize);
  event::EventDecoder decoder;
  bool entryMade = false;
  int64_t lastEntry = 0;
  for (;;) {
    auto line = lines.next(true);
    if (!line) return fail(line.error());
    if (!*line) break;
    const auto& [text, offset] = **line;
    if (!text.empty() && (!entryMade || offset - lastEntry >= kIndexSpacing)) {
      auto seq = decoder.decodeSeqPadded(text);
      if (seq && *seq != 0) {
        idx_.emplace_back(*seq, offset);
        entryMade = true;
        lastEntry = offset;
      }
    }
    indexed_ = offset + static_cast<int64_t>(text.size()) + 1;
  }
  int64_t start = 0;
  for (const auto& [seq, offset] : idx_) {
    if (seq > afterSeq) break;
    start = offset;
  }
  return start;
}

ReadResult Reader::ReadFrom(uint64_t afterSeq,
                            const std::function<Status(const event::Event&)>& fn) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, fail(sysError("open", path_, errno))};
  FdCloser closer(fd);

  int64_t start = 0;
  if (afterSeq > 0) {
    auto offset = seekOffset(fd, afterSeq);
    if (!offset) return {0, fail(offset.error())};
    start = *offset;
  }

  LineReader lines(fd, path_, start, kReadBufferSize);
  event::EventDecoder decoder;
  event::Event ev;  // one event for the whole scan, so that its storage is reused
  uint64_t last = 0;
  for (;;) {
    auto line = lines.next(false);
    if (!line) return {last, fail(line.error())};
    if (!*line) return {last, {}};
    std::string_view text = (*line)->text;
    if (text.empty()) continue;
    if (auto ok = decoder.decodePaddedInto(text, ev); !ok) {
      return {last, fail(Error::wrap("wal: corrupt line", ok.error()))};
    }
    if (ev.seq <= afterSeq) continue;
    if (auto ok = fn(ev); !ok) return {ev.seq, ok};
    last = ev.seq;
  }
}

}  // namespace yx::wal
