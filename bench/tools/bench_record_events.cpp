// The cost a recording adds to the browser's event path: events per second through the
// recording's handleEvent into a session bus whose write-ahead log is running (the log's drain
// thread writes and syncs meanwhile, as in a real recording). The events are typical network
// events of about 600 bytes, masked first as the event router does. Every event must reach the
// log: the figure is only reported when none was dropped.
//
// Usage: bench_record_events [build-dir]   (the argument is accepted and ignored)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/context.h"
#include "event/event.h"
#include "recorder/recorder.h"
#include "tools/recording.h"

namespace {

constexpr int kEvents = 200000;
constexpr double kTarget = 100000;  // events per second

const std::string kParams =
    R"({"requestId":"1234.56","loaderId":"A1B2C3D4E5F6","documentURL":"http://127.0.0.1:8080/page.html",)"
    R"("request":{"url":"http://127.0.0.1:8080/static/app.js?v=42","method":"GET","headers":{)"
    R"("Accept":"*/*","Referer":"http://127.0.0.1:8080/page.html","User-Agent":"Mozilla/5.0 (X11; )"
    R"(Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36"},)"
    R"("mixedContentType":"none","initialPriority":"High","referrerPolicy":"strict-origin-when-)"
    R"(cross-origin","isSameSite":true},"timestamp":12345.678901,"wallTime":1797450000.123456,)"
    R"("initiator":{"type":"parser","url":"http://127.0.0.1:8080/page.html","lineNumber":12},)"
    R"("redirectHasExtraInfo":false,"type":"Script","frameId":"F00DBABE0123456789","hasUserGesture":false})";

}  // namespace

int main() {
  using namespace yx;
  char templ[] = "/tmp/yx-bench-rec-XXXXXX";
  if (::mkdtemp(templ) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = templ;
  int status = 0;
  {
    auto bus = event::NewBus(event::NewEmitter("s_bench", "t_bench").value());
    auto rec = recorder::Open("s_bench", bus, dir);
    if (!rec) {
      std::fprintf(stderr, "open recording: %s\n", rec.error().message().c_str());
      return 1;
    }
    tools::Recording r;
    r.accepting = true;

    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
      r.handleEvent(*bus, "Network.requestWillBeSent",
                    tools::maskRecordedNetworkParams("Network.requestWillBeSent", kParams));
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    if (auto st = (*rec)->Finish(Context()); !st) {
      std::fprintf(stderr, "finish: %s\n", st.error().message().c_str());
      status = 1;
    }
    auto manifest = (*rec)->BundleWithCDPDropped(dir + "/bundle", {}, 0);
    if (!manifest) {
      std::fprintf(stderr, "bundle: %s\n", manifest.error().message().c_str());
      status = 1;
    } else {
      const double rate = kEvents / secs;
      const bool complete = manifest->eventCount == kEvents && manifest->dropped == 0;
      std::printf(
          "%-30s %9.0f events/s (%d events, %lld logged, %llu dropped; target >= %.0f: %s)\n",
          "recording event path", rate, kEvents, static_cast<long long>(manifest->eventCount),
          static_cast<unsigned long long>(manifest->dropped), kTarget,
          complete && rate >= kTarget ? "met" : "NOT met");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
