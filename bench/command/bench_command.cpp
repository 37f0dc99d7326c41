// The command executor against the real Chromium, on fixture pages with N buttons, N/2 links and
// N/4 text inputs (/buttons?n=N): the latency of an outline snapshot (one accessibility-tree
// fetch, the tagging of every ref) against the bare "Accessibility.getFullAXTree" call on the same
// page, target at most 1.3 times; the outline's size in bytes. Then the verbs on a small page:
// click by ref (target 50 ms), type (target 30 ms; both include the action executor's 24 ms
// stability re-sample), screenshot (no target), and navigate against the bare "Page.navigate"
// until the page's load event (target: at most 30 ms more).
//
// Medians of alternating runs, so that both figures of a comparison see the same machine load.
//
// The browser never runs as root: started by root, this program runs itself again as the
// unprivileged account "yxtest", or says why it skipped.
//
// Usage: bench_command [build-dir]   (the argument is accepted and ignored)

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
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
constexpr double kClickTarget = 50;    // ms, median
constexpr double kTypeTarget = 30;     // ms, median
constexpr double kNavigateSlack = 30;  // ms over the bare navigation, median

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

  // A browser just started is busy for a second or two more: the first figures would carry that.
  if (!report("navigate", e.Navigate(ctx, server.url("/buttons?n=10")))) return 1;
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    if (auto s = e.Snapshot(ctx); !s) {
      report("snapshot", yx::fail(s.error()));
      return 1;
    }
  }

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
  auto outline = e.Snapshot(ctx);
  if (!outline) {
    report("snapshot", yx::fail(outline.error()));
    return 1;
  }
  yx::command::Target button;
  for (const auto& n : outline->nodes) {
    if (n.role == "button") button.ref = n.ref;
  }
  if (button.ref.empty()) {
    std::fprintf(stderr, "bench_command: the form's button has no ref\n");
    return 1;
  }
  const yx::command::Target input{.selector = "#i"};
  const double click = timeIt(31, [&] { return report("click", e.Click(ctx, button)); });
  const double type = timeIt(31, [&] { return report("type", e.Type(ctx, input, "hello")); });
  const double shot = timeIt(15, [&] {
    auto png = e.Screenshot(ctx);
    return report("screenshot", png ? yx::Status() : yx::fail(png.error()));
  });

  // Navigation: ours against the bare "Page.navigate" followed by the page's load event, in
  // alternating runs between two pages.
  std::mutex loadMu;
  std::condition_variable loadCv;
  uint64_t loads = 0;
  (*browser)->shared()->OnEvent(
      [&](std::string_view method, std::string_view session, std::string_view) {
        if (method != "Page.loadEventFired" || session != page->sessionID) return;
        {
          std::lock_guard lock(loadMu);
          ++loads;
        }
        loadCv.notify_all();
      });
  const std::string a = server.url("/form.html"), b = server.url("/buttons?n=10");
  int flip = 0;
  std::vector<double> rawNav, ourNav;
  for (int i = -2; i < 21; ++i) {
    const std::string& url = (flip++ % 2) ? a : b;
    uint64_t before;
    {
      std::lock_guard lock(loadMu);
      before = loads;
    }
    auto t0 = Clock::now();
    if (!report("Page.navigate", caller->Call(ctx, "Page.navigate", yx::Json{{"url", url}},
                                              page->sessionID, nullptr))) {
      return 1;
    }
    {
      std::unique_lock lock(loadMu);
      if (!loadCv.wait_for(lock, 30s, [&] { return loads > before; })) {
        std::fprintf(stderr, "bench_command: no load event after Page.navigate\n");
        return 1;
      }
    }
    auto t1 = Clock::now();
    if (!report("navigate", e.Navigate(ctx, (flip++ % 2) ? a : b))) return 1;
    auto t2 = Clock::now();
    if (i < 0) continue;
    rawNav.push_back(millis(t1 - t0));
    ourNav.push_back(millis(t2 - t1));
  }
  (*browser)->shared()->OnEvent(nullptr);
  const double navRaw = median(rawNav), nav = median(ourNav);

  std::printf("verbs on a small page (median ms)\n");
  std::printf("%-12s %8s %14s\n", "verb", "ours", "target");
  auto line = [&](const char* verb, double ours, double target, const std::string& label) {
    const bool over = target > 0 && ours > target;
    std::printf("%-12s %8.2f %14s%s\n", verb, ours, label.c_str(), over ? "  OVER TARGET" : "");
    if (over) status = 1;
  };
  char navTarget[64];
  std::snprintf(navTarget, sizeof navTarget, "%.2f", navRaw + kNavigateSlack);
  line("click (ref)", click, kClickTarget, "50.00");
  line("type", type, kTypeTarget, "30.00");
  line("screenshot", shot, 0, "-");
  line("navigate", nav, navRaw + kNavigateSlack, navTarget);
  std::printf("%-12s %8.2f %14s   (Page.navigate until the load event; target: it + 30 ms)\n",
              "  raw", navRaw, "");
  (void)(*browser)->closePage(ctx.withTimeout(30s), *page);
  return status;
}
