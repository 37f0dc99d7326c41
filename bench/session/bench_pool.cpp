// Acquisition latency of the context pool, cold against warm (median of 50 each).
//
// SIMULATED: the pool runs against the in-memory fake Target domain of the tests, each CDP method
// sleeping for a fixed latency before it acts. The default latencies are medians measured once on
// this machine against Chromium 156 (headless, idle browser, 2 shared cores); override them with
// YX_BENCH_POOL_LATENCY="Target.createTarget=140ms,Target.attachToTarget=29ms,...". The figure
// says how much the pool's own design saves for those latencies, not what a real browser does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "faketarget/fake_target.h"
#include "session/pool.h"

namespace {

using namespace std::chrono_literals;
using yx::session::NewPool;
using yx::testing::FakeTargetDomain;

constexpr int kRounds = 50;

std::map<std::string, std::chrono::microseconds> latencies() {
  std::map<std::string, std::chrono::microseconds> l = {
      {"Target.getBrowserContexts", 900us},   {"Target.createBrowserContext", 7500us},
      {"Target.createTarget", 140ms},         {"Target.attachToTarget", 29ms},
      {"Target.disposeBrowserContext", 78ms},
  };
  if (const char* env = std::getenv("YX_BENCH_POOL_LATENCY")) {
    for (const std::string& item : yx::splitNonEmpty(env, ',')) {
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      std::string value = item.substr(eq + 1);
      double ms = std::atof(value.c_str());  // "140ms" and "140" both read as milliseconds
      l[item.substr(0, eq)] = std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
    }
  }
  return l;
}

double medianMs(std::vector<std::chrono::nanoseconds> v) {
  std::sort(v.begin(), v.end());
  return std::chrono::duration<double, std::milli>(v[v.size() / 2]).count();
}

// Acquires and releases kRounds sessions; with warm, each acquisition waits first until the
// replenishment of the previous one has finished, so that a warm context is ready.
std::vector<std::chrono::nanoseconds> run(
    bool warm, const std::map<std::string, std::chrono::microseconds>& lat) {
  auto browser = std::make_shared<FakeTargetDomain>();
  for (const auto& [method, d] : lat) browser->setLatency(method, d);
  yx::session::Config cfg;
  cfg.WarmContexts = warm ? 1 : 0;
  cfg.TenantID = "t_local";
  auto pool = NewPool(browser, nullptr, cfg);
  std::vector<std::chrono::nanoseconds> out;
  for (int i = 0; i <= kRounds; ++i) {
    if (warm && i > 0) {
      for (auto until = yx::SteadyClock::now() + 30s;
           pool->stats().warm < 1 && yx::SteadyClock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
    }
    auto s = pool->Acquire({}, "");
    if (!s) {
      std::fprintf(stderr, "bench_pool: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    // The very first acquisition of a pool is always cold; the warm series starts after it.
    if (!warm || i > 0) {
      if (s->Warm != warm) {
        std::fprintf(stderr, "bench_pool: acquisition %d was not %s\n", i, warm ? "warm" : "cold");
        std::exit(1);
      }
      out.push_back(s->AcquireDur);
    }
    if (auto st = pool->Release({}, s->ID); !st) {
      std::fprintf(stderr, "bench_pool: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  }
  if (auto st = pool->Close({}); !st) {
    std::fprintf(stderr, "bench_pool: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  out.resize(kRounds);
  return out;
}

}  // namespace

int main() {
  auto lat = latencies();
  std::string shown;
  for (const auto& [method, d] : lat) {
    if (!shown.empty()) shown += ", ";
    shown += method.substr(method.find('.') + 1) + " " + yx::formatDuration(d);
  }
  double cold = medianMs(run(false, lat));
  double warm = medianMs(run(true, lat));
  std::printf(
      "context pool acquisition, SIMULATED browser (fake Target domain; %s): cold %.1f ms, "
      "warm %.1f ms median of %d; warm/cold %.0f%% (target warm <= 40%% of cold)\n",
      shown.c_str(), cold, warm, kRounds, 100 * warm / cold);
  return 0;
}
