// Browser start and stop times with the real Chromium: five launches, each timed from just
// before the process start until the DevTools endpoint is verified (BootTime), and each Close
// timed until the whole process group is gone. Prints the median beside the limits the program
// works with (start limit 30s; polite stop grace 10s, after which force is used).
//
// The browser never runs as root: started by root, this program runs itself again as the
// unprivileged account "yxtest", or says why it skipped.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser_bench.h"
#include "core/format.h"

namespace {

using yx::Duration;
using yx::SteadyClock;

constexpr int kRuns = 5;

std::string fmt(Duration d) {
  return yx::formatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

Duration median(std::vector<Duration> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}


}  // namespace

int main(int argc, char** argv) {
  if (auto rc = yx::bench::rerunUnprivileged("bench_browser", argc, argv)) return *rc;

  std::vector<Duration> boots, stops;
  for (int i = 0; i < kRuns; ++i) {
    yx::browser::LaunchConfig config;
    config.RestrictEgress = true;
    config.ExtraArgs = {"--disable-component-update", "--disable-sync"};
    auto inst = yx::browser::Launch(yx::Context(), config);
    if (!inst) {
      std::printf("bench_browser: launch failed: %s\n", inst.error().message().c_str());
      return 1;
    }
    boots.push_back((*inst)->BootTime());
    auto stopStart = SteadyClock::now();
    auto closed = (*inst)->Close();
    stops.push_back(SteadyClock::now() - stopStart);
    (void)(*inst)->RemoveDataDir();
    if (!closed) {
      std::printf("bench_browser: close failed: %s\n", closed.error().message().c_str());
      return 1;
    }
  }

  auto range = [](const std::vector<Duration>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return "(min " + fmt(*lo) + ", max " + fmt(*hi) + ")";
  };
  std::printf("browser start (BootTime), median of %d: %s %s   limit 30s\n", kRuns,
              fmt(median(boots)).c_str(), range(boots).c_str());
  std::printf("browser stop (Close), median of %d:     %s %s   polite grace 10s, then force\n",
              kRuns, fmt(median(stops)).c_str(), range(stops).c_str());
  return 0;
}
