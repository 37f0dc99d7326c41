// Page load time with request interception on against off, in the real browser: one session of
// the tool layer loads a page with 50 subresources from the fixture server through yx_navigate
// (which returns once the document is complete, subresources included). Rounds alternate between
// off and on so that the machine's noise falls on both alike; interception is switched with
// yx_block_requests (a pattern that matches nothing, so every request pauses and is continued)
// and yx_unblock_requests outside the timed part.
//
// Usage: bench_interception [build-dir]   (the argument is accepted and ignored)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "browser_bench.h"
#include "fixture/fixture_server.h"
#include "session/pool.h"
#include "tools/tools.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 20;  // of each kind
constexpr int kWarmup = 3;
constexpr int kSubresources = 50;
constexpr double kTarget = 1.5;

// The pool's view of the CDP client.
class PoolCaller final : public yx::session::Caller {
 public:
  explicit PoolCaller(std::shared_ptr<yx::cdp::Client> c) : c_(std::move(c)) {}
  yx::Status Call(const yx::Context& ctx, std::string_view method, const yx::Json& params,
                  std::string_view sessionID, std::string* result) override {
    return c_->Call(ctx, method, params, sessionID, result);
  }
  bool Closed() const override { return c_->Closed(); }

 private:
  std::shared_ptr<yx::cdp::Client> c_;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_interception: %s\n", what.c_str());
  std::exit(1);
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = yx::bench::rerunUnprivileged("bench_interception", argc, argv)) return *rc;
  auto browser = yx::fixture::Chromium::start();
  if (!browser) die(browser.error().message());

  yx::fixture::FixtureServer server;
  std::string page = "<!doctype html><meta charset=\"utf-8\"><title>fifty</title><body>";
  for (int i = 0; i < kSubresources; ++i) {
    std::string path = "/sub/" + std::to_string(i) + ".png";
    server.page(path, "<p>" + std::to_string(i) + "</p>");
    page += "<img src=\"" + path + "\">";
  }
  server.page("/fifty.html", page);

  yx::tools::Host host;
  host.cdp = (*browser)->shared();
  yx::session::Config cfg;
  cfg.TenantID = "t_local";
  host.pool =
      yx::session::NewPool(std::make_shared<PoolCaller>((*browser)->shared()), nullptr, cfg);
  host.vault = yx::vault::NewStore();
  (*browser)->client().OnEvent([&host](std::string_view m, std::string_view s, std::string_view p) {
    host.routeEvent(m, s, p);
  });

  auto call = [&](std::string_view name, const yx::Json& args) {
    auto r = host.callTool(yx::Context().withTimeout(60s), name, yx::toJSON(args));
    if (!r) die(std::string(name) + ": " + r.error().message());
    return *r;
  };
  call("yx_new_session", yx::Json::object());

  std::vector<double> off, on;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    for (bool intercept : {false, true}) {
      if (intercept) call("yx_block_requests", {{"patterns", {"no-such-request"}}});
      std::string url =
          server.url("/fifty.html?round=" + std::to_string(i) + (intercept ? "&on" : "&off"));
      auto t0 = yx::SteadyClock::now();
      call("yx_navigate", {{"url", url}});
      double ms = std::chrono::duration<double, std::milli>(yx::SteadyClock::now() - t0).count();
      if (intercept) call("yx_unblock_requests", yx::Json::object());
      if (i < kWarmup) continue;
      (intercept ? on : off).push_back(ms);
    }
  }
  call("yx_close_session", yx::Json::object());
  (*browser)->client().OnEvent(nullptr);
  host.shutdown();
  (void)host.pool->Close(yx::Context().withTimeout(30s));

  double offMs = medianMs(off), onMs = medianMs(on);
  std::printf(
      "page load with %d subresources, real browser, median of %d: interception off %.1f ms, "
      "on %.1f ms; on/off %.2fx (target <= %.1fx)\n",
      kSubresources, kRounds, offMs, onMs, onMs / offMs, kTarget);
  return 0;
}
