// Bundle assembly throughput against sha256sum on the same files. Target: bundle::Write at 80% or
// more of sha256sum's MB/s. The spool holds a 16 MB event log and 200 MB of artifacts (one
// 160 MB video, 400 screenshots of 100 KB) in a scratch directory on the disk, removed at the end.
// Both sides read from the page cache (every file is read once beforehand); the assembly's figure
// includes its copies, its track files and its syncs. Medians of five interleaved runs; the CPU
// time per byte is printed too, since wall times on a shared machine follow its load. A second
// figure adds a canary scan for 120 values, about what three typed values give in all their
// spellings.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../wal/bench_support.h"
#include "bundle/bundle.h"
#include "event/event.h"
#include "wal/wal.h"

extern char** environ;

using namespace yx;

namespace {

constexpr double kTargetRatio = 0.80;
constexpr uint64_t kLogBytes = 16ull << 20;
constexpr uint64_t kVideoBytes = 160ull << 20;
constexpr int kShots = 400;
constexpr uint64_t kShotBytes = 100ull << 10;
constexpr int kRuns = 5;
using wal::bench::kScratchRoot;
using wal::bench::ScratchDir;

double seconds(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

// User plus system CPU time of this process (RUSAGE_SELF) or of its waited-for children.
double cpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// One timed run: wall time and CPU time.
struct Timing {
  double wall = -1;
  double cpu = 0;
};

// Incompressible bytes, quickly.
void writeRandomFile(const std::string& path, uint64_t size, std::mt19937_64& rng) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot create " + path);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    size_t n = std::min<uint64_t>(size - done, block.size() * 8);
    std::fwrite(block.data(), 1, n, f);
    done += n;
  }
  std::fclose(f);
}

// A log shaped like a recording: network, console and action events.
void writeLog(const std::string& path) {
  auto em = event::NewEmitter("s_0123456789abcdef01234567", "t_local").value();
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot create " + path);
  const char* tracks[] = {"network", "network", "network", "console", "actions", "session"};
  std::string line;
  for (uint64_t written = 0, i = 0; written < kLogBytes; ++i) {
    std::string payload = R"({"requestId":")" + std::to_string(1000 + i) +
                          R"(.1","response":{"url":"https://example.test/assets/app-)" +
                          std::to_string(i) + R"(.js","status":200,"mimeType":"text/javascript"}})";
    auto ev = em->Next(tracks[i % 6], "Network.responseReceived", event::RawJSON{payload}).value();
    line = event::Marshal(ev) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  std::fclose(f);
}

void readThrough(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// sha256sum over the files, its output discarded; a negative wall time when it failed.
Timing timeSha256sum(const std::vector<std::string>& files) {
  std::vector<char*> argv;
  std::string name = "sha256sum";
  argv.push_back(name.data());
  std::vector<std::string> copies(files);
  for (auto& f : copies) argv.push_back(f.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
  auto start = SteadyClock::now();
  int rc = posix_spawnp(&pid, "sha256sum", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {};
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {};
  }
  return {seconds(start), cpuSeconds(RUSAGE_CHILDREN) - cpu0};
}

// The median run by wall time, and the median CPU time.
Timing median(std::vector<Timing> v) {
  std::vector<double> wall, cpu;
  for (const auto& t : v) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main() {
  struct statvfs st {};
  uint64_t need = 3 * (kLogBytes + kVideoBytes + kShots * kShotBytes);
  if (::statvfs(kScratchRoot, &st) == 0 && st.f_bavail * st.f_frsize < need) {
    std::printf("skipped: %s has less than %.0f MB free\n", kScratchRoot, need / 1e6);
    return 0;
  }
  ScratchDir scratch;
  std::string spool = scratch.path() + "/spool";
  std::string artifacts = spool + "/artifacts";
  std::filesystem::create_directories(spool + "/wal");
  std::filesystem::create_directories(artifacts);

  std::mt19937_64 rng(42);
  std::vector<std::string> files;
  writeLog(spool + "/wal/events.ndjson");
  files.push_back(spool + "/wal/events.ndjson");
  writeRandomFile(artifacts + "/session.mp4", kVideoBytes, rng);
  files.push_back(artifacts + "/session.mp4");
  for (int i = 0; i < kShots; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/shot-%04d.png", i);
    writeRandomFile(artifacts + name, kShotBytes, rng);
    files.push_back(artifacts + name);
  }
  double total = 0;
  for (const auto& f : files) {
    total += static_cast<double>(std::filesystem::file_size(f));
    readThrough(f);
  }
  std::printf("spool: %.0f MB (log %.0f MB, %d artifacts) in %s\n", total / 1e6, kLogBytes / 1e6,
              kShots + 1, scratch.path().c_str());

  std::vector<std::string> canaries;
  for (int i = 0; i < 120; ++i) {
    std::string v;
    std::uniform_int_distribution<int> len(8, 60), ch(33, 126);
    for (int n = len(rng); n > 0; --n) v.push_back(static_cast<char>(ch(rng)));
    canaries.push_back(v);
  }

  auto reader = wal::NewReader(spool + "/wal").value();
  auto assemble = [&](bool withCanaries) -> Timing {
    std::string dest = spool + "/bundle";
    bundle::Sources s;
    s.wal = reader.get();
    s.sessionID = "s_0123456789abcdef01234567";
    s.tenantID = "t_local";
    s.artifactsDir = artifacts;
    if (withCanaries) s.canaryValues = canaries;
    double cpu0 = cpuSeconds(RUSAGE_SELF);
    auto start = SteadyClock::now();
    auto m = bundle::Write(dest, s);
    Timing t{seconds(start), cpuSeconds(RUSAGE_SELF) - cpu0};
    if (!m) {
      std::printf("assembly failed: %s\n", m.error().message().c_str());
      return {};
    }
    std::filesystem::remove_all(dest);  // its dirty pages go with it, unwritten
    return t;
  };

  if (assemble(false).wall < 0) return 1;  // warm-up, not counted
  std::vector<Timing> shaRuns, plainRuns, canaryRuns;
  for (int run = 0; run < kRuns; ++run) {
    Timing sha = timeSha256sum(files);
    if (sha.wall < 0) {
      std::printf("sha256sum could not be run\n");
      return 1;
    }
    // Alternate which assembly follows sha256sum: on this shared machine the first run after
    // another process's pass is often the slower one.
    Timing plain, scanned;
    if (run % 2 == 0) {
      plain = assemble(false);
      scanned = assemble(true);
    } else {
      scanned = assemble(true);
      plain = assemble(false);
    }
    if (plain.wall < 0 || scanned.wall < 0) return 1;
    shaRuns.push_back(sha);
    plainRuns.push_back(plain);
    canaryRuns.push_back(scanned);
  }
  Timing sha = median(shaRuns);
  auto report = [&](const char* what, Timing t) {
    double rate = total / t.wall / 1e6, shaRate = total / sha.wall / 1e6;
    std::printf("%-30s %6.0f MB/s   sha256sum: %6.0f MB/s   ratio %.2f (target >= %.2f: %s)\n",
                what, rate, shaRate, rate / shaRate, kTargetRatio,
                rate >= kTargetRatio * shaRate ? "met" : "NOT met");
    std::printf("%-30s %6.0f MB per CPU-second, sha256sum %.0f\n", "", total / t.cpu / 1e6,
                total / sha.cpu / 1e6);
  };
  report("bundle assembly:", median(plainRuns));
  report("bundle assembly, 120 canaries:", median(canaryRuns));
  return 0;
}
