// CDP client round trips against the real Chromium: "Browser.getVersion" sequentially (p50/p99
// over 2000 calls), and pipelined with 64 commands in flight (calls/s). There is no target for
// these figures: they show what the browser itself adds over the fake peer of bench_cdp.
//
// The browser never runs as root: started by root, this program runs itself again as the
// unprivileged account "yxtest", or says why it skipped.
//
// Usage: bench_cdp_browser [build-dir]   (the argument is accepted and ignored)

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.h"
#include "browser_bench.h"
#include "cdp/cdp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmup = 200;
constexpr int kSequential = 2000;
constexpr int kInFlight = 64;
constexpr int kPipelined = 64 * 300;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}


int measure(yx::cdp::Client& client) {
  std::atomic<bool> failed{false};
  auto call = [&] {
    auto st = client.Call(yx::Context(), "Browser.getVersion", nullptr, "", nullptr);
    if (!st && !failed.exchange(true)) {
      std::fprintf(stderr, "bench_cdp_browser: %s\n", st.error().message().c_str());
    }
  };

  for (int i = 0; i < kWarmup; ++i) call();
  std::vector<double> samples;
  samples.reserve(kSequential);
  for (int i = 0; i < kSequential && !failed; ++i) {
    auto t0 = Clock::now();
    call();
    samples.push_back(micros(Clock::now() - t0));
  }
  if (failed) return 1;

  // 64 callers, each waiting for its own response, keep 64 commands in flight.
  auto t0 = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kInFlight; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kPipelined / kInFlight && !failed; ++i) call();
    });
  }
  for (auto& t : callers) t.join();
  double rate = kPipelined / std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) return 1;

  std::printf("\"Browser.getVersion\" round trip to the real browser, sequential (%d calls)\n",
              kSequential);
  std::printf("  client Call           p50 %7.1f us   p99 %7.1f us\n", percentile(samples, 0.5),
              percentile(samples, 0.99));
  std::printf("\"Browser.getVersion\", pipelined with %d in flight (%d calls)\n", kInFlight,
              kPipelined);
  std::printf("  client Call           %9.0f calls/s\n", rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = yx::bench::rerunUnprivileged("bench_cdp_browser", argc, argv)) return *rc;

  auto browser = yx::bench::Browser::start();
  if (!browser) {
    std::printf("bench_cdp_browser: %s\n", browser.error().message().c_str());
    return 1;
  }
  return measure(*(*browser)->client());
}
