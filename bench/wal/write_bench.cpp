// The log sustained to disk with its 250 ms flush-and-sync: one thread publishes recorded-event
// sized payloads as fast as it can for a few seconds; the figure is what reached the file per
// second, counted until the final sync returned. Target: at least 300 000 events/s.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "bench_support.h"
#include "wal/wal.h"

using namespace yx;

namespace {

// CPU time of the calling thread only. Because the recorder does its draining work elsewhere,
// main's publishing loop can be measured apart from it.
double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// User plus system time of the whole process, all threads together. Subtracting the publisher
// thread's own time leaves what the rest of the process spent draining.
double processCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main() {
  constexpr double kTarget = 300'000;
  constexpr auto kRun = std::chrono::seconds(5);
  wal::bench::ScratchDir dir;
  std::printf(
      "write-ahead log, defaults (queue 65536, buffer 256 KiB, sync every 250 ms), "
      "directory %s\n",
      dir.path().c_str());

  auto bus = event::NewBus(event::NewEmitter("s_0123456789abcdef01234567", "t_local").value());
  // Only the directory is given; every other recorder option keeps its default. The events file is
  // read later under this directory.
  auto rec = wal::StartRecorder(bus, {.dir = dir.path() + "/wal"});
  if (!rec) {
    std::printf("start: %s\n", rec.error().message().c_str());
    return 1;
  }
  std::vector<std::string> payloads;
  for (int i = 0; i < 64; ++i) payloads.push_back(wal::bench::networkPayload(i, 150 + 5 * i));

  // All three baselines are taken just before the loop, so that setup and payload building are not
  // counted.
  double cpu0 = processCPUSeconds();
  double pub0 = threadCPUSeconds();
  auto start = SteadyClock::now();
  uint64_t published = 0;
  // The clock is read only once per 1000 publishes, which keeps clock reads out of the measured
  // cost. The run may therefore pass kRun by up to one batch.
  while (SteadyClock::now() - start < kRun) {
    // `published` counts every offered event, whatever Publish returned. Events the bus drops are
    // still counted here and show up as "lost" below.
    for (int i = 0; i < 1000; ++i, ++published) {
      (void)bus->Publish("network", "Network.responseReceived",
                         event::RawJSON{payloads[published % payloads.size()]});
    }
  }
  double offeredSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  double publisherCPU = threadCPUSeconds() - pub0;
  // Stop comes before `seconds` is read, so the elapsed time covers the drain and the final sync.
  // The written rate is therefore counted up to the moment everything reached the file.
  auto stopped = (*rec)->Stop();
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  // Whatever the process spent apart from the publisher thread is charged to the drain side.
  double drainCPU = processCPUSeconds() - cpu0 - publisherCPU;
  if (!stopped) {
    std::printf("stop: %s\n", stopped.error().message().c_str());
    return 1;
  }
  auto stats = (*rec)->Stats();
  double bytes = static_cast<double>(std::filesystem::file_size(dir.path() + "/wal/events.ndjson"));
  std::printf("offered   %10.0f events/s (%llu events in %.2f s)\n", published / offeredSeconds,
              static_cast<unsigned long long>(published), offeredSeconds);
  std::printf(
      "written   %10.0f events/s  %.1f MB/s  (%llu lines, %.1f MB, %.0f bytes/line, "
      "%.2f s to the last sync)\n",
      stats.written / seconds, bytes / seconds / 1e6,
      static_cast<unsigned long long>(stats.written), bytes / 1e6, bytes / stats.written, seconds);
  std::printf("lost      %10llu events (queue full)\n",
              static_cast<unsigned long long>(stats.dropped));
  // The machine is shared: CPU time per event says what a core each would give.
  double pubUs = publisherCPU / published * 1e6, drainUs = drainCPU / stats.written * 1e6;
  std::printf(
      "cpu       publisher %.2f us/event, drain (marshal, write, sync) %.2f us/event: "
      "%.0f events/s with a core each\n",
      pubUs, drainUs, 1e6 / std::max(pubUs, drainUs));
  // The target is judged on events written, not offered, so drops count against it.
  std::printf("target    %10.0f events/s written: %s\n", kTarget,
              stats.written / seconds >= kTarget ? "met" : "NOT met");
  return 0;
}
