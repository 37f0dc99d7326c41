// Acquisition latency of the context pool against the real browser, cold against warm (median of
// 50 each): a pool without warm contexts, then a pool keeping one. Each acquisition is released
// before the next, and the browser is given a moment to settle. In the warm series each
// acquisition first waits until the replenishment of the previous one has produced a warm
// context. The medians of the CDP calls are printed beside the figure, since they decide it.
//
// Usage: bench_pool [build-dir]   (the argument is accepted and ignored)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser_bench.h"
#include "server/adapters.h"
#include "session/pool.h"

namespace {

using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

constexpr int kRounds = 50;
constexpr auto kSettle = 250ms;

double medianMs(std::vector<Nanos> v) {
  std::sort(v.begin(), v.end());
  return std::chrono::duration<double, std::milli>(v[v.size() / 2]).count();
}

// The server's adapter, timing each call by method.
class TimedCaller final : public yx::session::Caller {
 public:
  explicit TimedCaller(std::shared_ptr<yx::cdp::Client> client) : inner_(std::move(client)) {}
  yx::Status Call(const yx::Context& ctx, std::string_view method, const yx::Json& params,
                  std::string_view sessionID, std::string* result) override {
    auto t0 = yx::SteadyClock::now();
    auto st = inner_.Call(ctx, method, params, sessionID, result);
    std::lock_guard lock(mu_);
    times_[std::string(method)].push_back(yx::SteadyClock::now() - t0);
    return st;
  }
  bool Closed() const override { return inner_.Closed(); }

  std::map<std::string, std::vector<Nanos>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(times_, {});
  }

 private:
  yx::server::PoolCaller inner_;
  std::mutex mu_;
  std::map<std::string, std::vector<Nanos>> times_;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_pool: %s\n", what.c_str());
  std::exit(1);
}

std::vector<Nanos> run(const std::shared_ptr<TimedCaller>& caller, bool warm) {
  yx::session::Config cfg;
  cfg.WarmContexts = warm ? 1 : 0;
  cfg.TenantID = "t_local";
  auto pool = yx::session::NewPool(caller, nullptr, cfg);
  std::vector<Nanos> out;
  for (int i = 0; i <= kRounds; ++i) {
    if (warm && i > 0) {
      for (auto until = yx::SteadyClock::now() + 30s;
           pool->stats().warm < 1 && yx::SteadyClock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
    }
    auto s = pool->Acquire(yx::Context().withTimeout(30s), "");
    if (!s) die(s.error().message());
    // The first acquisition of a pool is always cold and lets the browser settle; not counted.
    if (i > 0) {
      if (s->Warm != warm) {
        die("acquisition " + std::to_string(i) + " was not " + (warm ? "warm" : "cold"));
      }
      out.push_back(s->AcquireDur);
    }
    if (auto st = pool->Release(yx::Context().withTimeout(30s), s->ID); !st) {
      die(st.error().message());
    }
    // The browser goes on tearing the released context down after answering; acquiring at once
    // would time that work instead of the acquisition.
    std::this_thread::sleep_for(kSettle);
  }
  if (auto st = pool->Close(yx::Context().withTimeout(30s)); !st) die(st.error().message());
  return out;
}

std::string callMedians(const std::map<std::string, std::vector<Nanos>>& times) {
  std::string out;
  for (const char* m :
       {"Target.getBrowserContexts", "Target.createBrowserContext", "Target.createTarget",
        "Target.attachToTarget", "Target.disposeBrowserContext"}) {
    auto it = times.find(m);
    if (it == times.end()) continue;
    char line[160];
    std::snprintf(line, sizeof line, "    %-30s %8.1f ms  (%zu calls)\n", m, medianMs(it->second),
                  it->second.size());
    out += line;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = yx::bench::rerunUnprivileged("bench_pool", argc, argv)) return *rc;
  auto browser = yx::fixture::Chromium::start();
  if (!browser) die(browser.error().message());
  auto caller = std::make_shared<TimedCaller>((*browser)->shared());

  double cold = medianMs(run(caller, false));
  std::string coldCalls = callMedians(caller->take());
  double warm = medianMs(run(caller, true));
  std::string warmCalls = callMedians(caller->take());

  std::printf(
      "context pool acquisition, real browser, median of %d: cold %.1f ms, warm %.1f ms; "
      "warm/cold %.0f%% (target warm <= 40%% of cold)\n",
      kRounds, cold, warm, 100 * warm / cold);
  std::printf("  CDP calls, cold series (medians):\n%s", coldCalls.c_str());
  std::printf("  CDP calls, warm series (medians; contexts created by replenishment):\n%s",
              warmCalls.c_str());
  return 0;
}
