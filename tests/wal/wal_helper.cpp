// A separate process for the log tests that need one: "stream DIR" writes events until it is
// killed (or for at most a minute); "fsize DIR LIMIT" writes under a file-size limit and prints
// what the stop reported.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "wal/wal.h"

using namespace yx;

namespace {

// The emitter uses the name "s_helper" and no clock argument.
std::shared_ptr<event::Bus> newBus() {
  return event::NewBus(event::NewEmitter("s_helper", std::string(event::TenantLocal)).value());
}

// Prints "started" and flushes stdout so a watching process can tell the recorder is running
// before it acts. The 20 ms sync interval keeps the file close to current while roughly 300-byte
// events are published for up to one minute. Every 100th event adds a 200 µs sleep.
int stream(const std::string& dir) {
  auto bus = newBus();
  auto rec = wal::StartRecorder(bus, {.dir = dir, .syncInterval = std::chrono::milliseconds(20)});
  if (!rec) {
    std::printf("start: %s\n", rec.error().message().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  auto end = SteadyClock::now() + std::chrono::minutes(1);
  std::string text(300, 'w');
  for (int i = 0; SteadyClock::now() < end; ++i) {
    (void)bus->Publish("network", "Network.dataReceived", Json{{"i", i}, {"text", text}});
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}

// Sets both the soft and hard RLIMIT_FSIZE to the given number of bytes and ignores SIGXFSZ.
// Writes past the limit then fail with an error instead of killing the process. About 400 KB of
// events are published, and the stop result and counts go to stdout.
int fsize(const std::string& dir, long limit) {
  struct rlimit rl {
    static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)
  };
  if (::setrlimit(RLIMIT_FSIZE, &rl) != 0 || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
    std::printf("setup failed\n");
    return 1;
  }
  auto bus = newBus();
  auto rec = wal::StartRecorder(bus, {.dir = dir});
  if (!rec) {
    std::printf("start: %s\n", rec.error().message().c_str());
    return 1;
  }
  std::string text(1000, 'f');
  for (int i = 0; i < 400; ++i) (void)bus->Publish("a", "x", Json{{"text", text}});
  auto stopped = (*rec)->StopContext(Context().withTimeout(std::chrono::seconds(20)));
  std::printf("stop: %s\n", stopped ? "ok" : stopped.error().message().c_str());
  auto stats = (*rec)->Stats();
  std::printf("written: %llu dropped: %llu\n", static_cast<unsigned long long>(stats.written),
              static_cast<unsigned long long>(stats.dropped));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stream" && argc == 3) return stream(argv[2]);
  // A LIMIT that atol cannot read becomes 0. A wrong mode or argument count falls through to the
  // usage message and exit code 2.
  if (mode == "fsize" && argc == 4) return fsize(argv[2], std::atol(argv[3]));
  std::fprintf(stderr, "usage: wal_helper stream DIR | fsize DIR LIMIT\n");
  return 2;
}
