// The command executor against the real Chromium, on fixture pages with N buttons, N/2 links and
// N/4 text inputs (/buttons?n=N): the latency of an outline snapshot (one accessibility-tree
// fetch, the tagging of every ref) against the bare "Accessibility.getFullAXTree" call on the same
// page, target at most 1.3 times; the outline's size in bytes; and a few verbs for reference
// (click, type, screenshot, navigate; no target).
//
// Medians of alternating runs, so that both figures of a page see the same machine load.
//
// The browser never runs as root: started by root, this program runs itself again as the
// unprivileged account "yxtest", or says why it skipped.
//
// Usage: bench_command [build-dir]   (the argument is accepted and ignored)

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "browser_bench.h"
#include "cdp/cdp.h"
#include "command/command.h"
#include "fixture/fixture_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kTarget = 1.3;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs fn `runs` times after two warm-up runs; the median in ms, or a negative figure on failure.
double timeIt(int runs, const std::function<bool()>& fn) {
  for (int i = 0; i < 2; ++i) {
    if (!fn()) return -1;
  }
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!fn()) return -1;
    samples.push_back(millis(Clock::now() - t0));
  }
  return median(samples);
}

bool report(const char* what, const yx::Status& st) {
  if (!st) std::fprintf(stderr, "bench_command: %s: %s\n", what, st.error().message().c_str());
  return st.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = yx::bench::rerunUnprivileged("bench_command", argc, argv)) return *rc;

  auto browser = yx::fixture::Chromium::start();
  if (!browser) {
    std::printf("bench_command: %s\n", browser.error().message().c_str());
    return 1;
  }
  yx::fixture::FixtureServer server;
  server.page("/form.html",
              "<!doctype html><body><button id=\"b\">Go</button><input id=\"i\"></body>");
  const yx::Context ctx;
  auto page = (*browser)->newPage(ctx.withTimeout(30s));
  if (!page) {
    std::printf("bench_command: %s\n", page.error().message().c_str());
    return 1;
  }
  auto caller = std::make_shared<yx::cdp::CallerFor<yx::command::Caller>>((*browser)->shared());
  auto ex = yx::command::Open(ctx.withTimeout(30s), caller, page->sessionID, nullptr, "");
  if (!ex) {
    std::printf("bench_command: %s\n", ex.error().message().c_str());
    return 1;
  }
  yx::command::Executor& e = **ex;
  int status = 0;

  std::printf("snapshot of /buttons?n=N against the bare accessibility-tree fetch (median ms)\n");
  std::printf("%6s %8s %11s %10s %8s %8s %13s\n", "N", "refs", "getFullAX", "snapshot", "ratio",
              "target", "outline bytes");
  for (int n : {10, 100, 1000}) {
    if (!report("navigate", e.Navigate(ctx, server.url("/buttons?n=" + std::to_string(n))))) {
      return 1;
    }
    const int runs = n >= 1000 ? 15 : 41;
    std::vector<double> raw, snap;
    size_t bytes = 0, refs = 0;
    bool ok = true;
    for (int i = -2; i < runs && ok; ++i) {
      auto t0 = Clock::now();
      ok = report("getFullAXTree", caller->Call(ctx, "Accessibility.getFullAXTree", nullptr,
                                                page->sessionID, nullptr));
      auto t1 = Clock::now();
      auto s = e.Snapshot(ctx);
      auto t2 = Clock::now();
      if (!s) {
        ok = report("snapshot", yx::fail(s.error()));
        break;
      }
      if (i < 0) continue;
      raw.push_back(millis(t1 - t0));
      snap.push_back(millis(t2 - t1));
      bytes = s->String().size();
      refs = static_cast<size_t>(
          std::count_if(s->nodes.begin(), s->nodes.end(), [](auto& x) { return !x.ref.empty(); }));
    }
    if (!ok) return 1;
    const double ratio = median(snap) / median(raw);
    std::printf("%6d %8zu %11.2f %10.2f %7.2fx %7.1fx %13zu%s\n", n, refs, median(raw),
                median(snap), ratio, kTarget, bytes, ratio <= kTarget ? "" : "  OVER TARGET");
    if (ratio > kTarget) status = 1;
  }

  if (!report("navigate", e.Navigate(ctx, server.url("/form.html")))) return 1;
  const yx::command::Target button{.selector = "#b"};
  const yx::command::Target input{.selector = "#i"};
  const double click = timeIt(31, [&] { return report("click", e.Click(ctx, button)); });
  const double type = timeIt(31, [&] { return report("type", e.Type(ctx, input, "hello")); });
  const double shot = timeIt(15, [&] {
    auto png = e.Screenshot(ctx);
    return report("screenshot", png ? yx::Status() : yx::fail(png.error()));
  });
  const std::string a = server.url("/form.html"), b = server.url("/buttons?n=10");
  int flip = 0;
  const double nav =
      timeIt(15, [&] { return report("navigate", e.Navigate(ctx, (flip++ % 2) ? a : b)); });
  std::printf(
      "verbs on a small page (median ms, no target; click and type include the 24 ms\n"
      "stability re-sample of the action executor)\n");
  std::printf("  click %.2f   type %.2f   screenshot %.2f   navigate %.2f\n", click, type, shot,
              nav);
  (void)(*browser)->closePage(ctx.withTimeout(30s), *page);
  return status;
}
