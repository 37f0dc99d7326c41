// Reading the log back. Target: a full scan (ReadFrom(0)) at 500 MB/s or more; and once the
// sparse index is built, ReadFrom(n) near the end of a 1 GB log consumes at most about 64 KiB
// before it delivers its first event.
#include <time.h>

#include <cstdio>
#include <fstream>

#include "bench_support.h"
#include "wal/wal.h"

using namespace yx;

namespace {

constexpr double kScanTarget = 500e6;
constexpr uint64_t kWantBytes = 1ull << 30;

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Bytes this process has read through system calls so far.
uint64_t readChars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Writes events 1..n until the file holds `size` bytes; returns the last seq.
uint64_t generate(const std::string& path, uint64_t size) {
  auto em = event::NewEmitter("s_0123456789abcdef01234567", "t_local").value();
  std::vector<std::string> payloads;
  for (int i = 0; i < 64; ++i) payloads.push_back(wal::bench::networkPayload(i, 100 + 10 * i));
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return 0;
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  uint64_t written = 0, seq = 0;
  std::string line;
  while (written < size) {
    auto ev = em->Next("network", "Network.responseReceived",
                       event::RawJSON{payloads[seq % payloads.size()]})
                  .value();
    line = event::Marshal(ev);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
    seq = ev.seq;
  }
  std::fclose(f);
  return seq;
}

}  // namespace

int main() {
  wal::bench::ScratchDir dir;
  uint64_t size = kWantBytes;
  uint64_t free = wal::bench::freeBytes(wal::bench::kScratchRoot);
  if (free < 2 * kWantBytes) {
    size = free / 4;
    std::printf("note: %s has %.1f GB free; the log is scaled down to %.0f MB\n",
                wal::bench::kScratchRoot, free / 1e9, size / 1e6);
  }
  std::string path = dir.path() + "/events.ndjson";
  auto t0 = SteadyClock::now();
  uint64_t last = generate(path, size);
  double genSeconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  double bytes = static_cast<double>(std::filesystem::file_size(path));
  std::printf("log: %.0f MB, %llu events, written in %.1f s (%s)\n", bytes / 1e6,
              static_cast<unsigned long long>(last), genSeconds, dir.path().c_str());

  auto reader = wal::NewReader(dir.path()).value();
  for (int run = 1; run <= 2; ++run) {
    uint64_t count = 0;
    double cpu0 = threadCPUSeconds();
    auto start = SteadyClock::now();
    auto result = reader->ReadFrom(0, [&](const event::Event&) -> Status {
      ++count;
      return {};
    });
    double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    double cpu = threadCPUSeconds() - cpu0;
    if (!result.status || count != last) {
      std::printf("scan failed after %llu events\n", static_cast<unsigned long long>(count));
      return 1;
    }
    std::printf(
        "ReadFrom(0) scan %d: %7.0f MB/s  %.0f events/s  (%.0f MB per CPU-second; "
        "target >= %.0f MB/s: %s)\n",
        run, bytes / seconds / 1e6, count / seconds, bytes / cpu / 1e6, kScanTarget / 1e6,
        bytes / seconds >= kScanTarget ? "met" : "NOT met");
  }

  // The first ReadFrom after a number indexes the whole file.
  auto start = SteadyClock::now();
  uint64_t count = 0;
  (void)reader->ReadFrom(last - 10, [&](const event::Event&) -> Status {
    ++count;
    return {};
  });
  double indexSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  auto index = reader->index();
  std::printf("index: %zu entries, built in %.2f s by the first ReadFrom(n)\n", index.size(),
              indexSeconds);

  // Then a read near the end: how much does it consume before its first event?
  uint64_t worst = 0, worstRead = 0;
  for (uint64_t back : {1, 50, 100, 200, 400}) {
    uint64_t after = last - back;
    int64_t from = 0;
    for (const auto& [seq, offset] : index) {
      if (seq > after) break;
      from = offset;
    }
    uint64_t before = readChars();
    uint64_t readBeforeFirst = 0;
    auto t = SteadyClock::now();
    double firstSeconds = 0;
    bool first = true;
    (void)reader->ReadFrom(after, [&](const event::Event& ev) -> Status {
      if (first) {
        first = false;
        firstSeconds = std::chrono::duration<double>(SteadyClock::now() - t).count();
        readBeforeFirst = readChars() - before;
      }
      (void)ev;
      return {};
    });
    // The bytes consumed before the first event: from the index entry to that event's line.
    uint64_t consumed = 0;
    {
      std::ifstream in(path, std::ios::binary);
      in.seekg(from);
      std::string line;
      uint64_t pos = static_cast<uint64_t>(from);
      event::EventDecoder decoder;
      while (std::getline(in, line)) {
        auto ev = decoder.decode(line);
        if (ev && ev->seq > after) break;
        pos += line.size() + 1;
      }
      consumed = pos - static_cast<uint64_t>(from);
    }
    worst = std::max(worst, consumed);
    worstRead = std::max(worstRead, readBeforeFirst);
    std::printf(
        "ReadFrom(last-%llu): %6llu bytes consumed before the first event, %6llu bytes "
        "read from the file, first event after %.0f us\n",
        static_cast<unsigned long long>(back), static_cast<unsigned long long>(consumed),
        static_cast<unsigned long long>(readBeforeFirst), firstSeconds * 1e6);
  }
  std::printf(
      "target: at most about 65536 bytes consumed before the first event: %s (worst %llu)\n",
      worst <= 65536 + 4096 ? "met" : "NOT met", static_cast<unsigned long long>(worst));
  return 0;
}
