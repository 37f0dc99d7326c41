// CDP client round trips against the real Chromium, "Browser.getVersion" to the browser and
// "Runtime.evaluate" of 1+1 in a page: sequentially (p50/p99 over 2000 calls), and pipelined with
// 64 commands in flight (calls/s). There is no target for these figures: they show what the
// browser itself adds over the fake peer of bench_cdp.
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

#include "browser_bench.h"
#include "cdp/cdp.h"
#include "core/json.h"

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

// Times `method` with `params` in CDP session `session` (empty: the browser itself): sequential
// round trips, then 64 callers each waiting for its own response. False when a call failed.
bool measure(yx::cdp::Client& client, const char* method, const yx::Json& params,
             const std::string& session, const char* where) {
  std::atomic<bool> failed{false};
  auto call = [&] {
    auto st = client.Call(yx::Context(), method, params, session, nullptr);
    if (!st && !failed.exchange(true)) {
      std::fprintf(stderr, "bench_cdp_browser: %s: %s\n", method, st.error().message().c_str());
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
  if (failed) return false;

  auto t0 = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kInFlight; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kPipelined / kInFlight && !failed; ++i) call();
    });
  }
  for (auto& t : callers) t.join();
  double rate = kPipelined / std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) return false;

  std::printf("\"%s\" %s\n", method, where);
  std::printf("  sequential (%d calls)          p50 %7.1f us   p99 %7.1f us\n", kSequential,
              percentile(samples, 0.5), percentile(samples, 0.99));
  std::printf("  pipelined, %d in flight (%d)  %9.0f calls/s\n", kInFlight, kPipelined, rate);
  return true;
}

// A page of its own in the default context, attached in flat mode; its CDP session id.
yx::Result<std::string> openPage(yx::cdp::Client& client) {
  std::string raw;
  if (auto st = client.Call(yx::Context().withTimeout(30s), "Target.createTarget",
                            {{"url", "about:blank"}}, "", &raw);
      !st) {
    return yx::fail(st.error());
  }
  auto target = yx::parseJSON(raw);
  if (!target || !target->contains("targetId")) return yx::fail("createTarget: " + raw);
  if (auto st = client.Call(yx::Context().withTimeout(30s), "Target.attachToTarget",
                            {{"targetId", (*target)["targetId"]}, {"flatten", true}}, "", &raw);
      !st) {
    return yx::fail(st.error());
  }
  auto attached = yx::parseJSON(raw);
  if (!attached || !attached->contains("sessionId")) return yx::fail("attachToTarget: " + raw);
  return (*attached)["sessionId"].get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = yx::bench::rerunUnprivileged("bench_cdp_browser", argc, argv)) return *rc;

  auto browser = yx::fixture::Chromium::start();
  if (!browser) {
    std::printf("bench_cdp_browser: %s\n", browser.error().message().c_str());
    return 1;
  }
  yx::cdp::Client& client = (*browser)->client();
  if (!measure(client, "Browser.getVersion", nullptr, "", "round trip to the browser")) return 1;
  auto page = openPage(client);
  if (!page) {
    std::printf("bench_cdp_browser: %s\n", page.error().message().c_str());
    return 1;
  }
  const yx::Json expr = {{"expression", "1+1"}};
  return measure(client, "Runtime.evaluate", expr, *page, "of 1+1, round trip to a page") ? 0 : 1;
}
