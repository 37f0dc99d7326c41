// CDP client benchmarks against the fake DevTools peer, each figure printed beside its target:
//
//   round trip   the client's Call against a raw Beast WebSocket round trip with the same frames
//                to the same echoing peer, measured in alternating rounds of one run:
//                sequential p50/p99, and pipelined with 64 commands in flight (calls/s);
//                target: the client's overhead over raw at most 1.3x.
//   event ingest events from the peer to a no-op handler (target at least 200 000 events/s), and
//                the memory held while 4096 events wait in the queue.
//
// The same round trips against the real browser are in bench_cdp_browser.
//
// Usage: bench_cdp [build-dir]   (the argument is accepted and ignored)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cdp/cdp.h"
#include "fakecdp/fakecdp.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using yx::Context;
using yx::fakecdp::Peer;
using yx::fakecdp::PeerOptions;

constexpr int kRounds = 5;
constexpr int kCallsPerRound = 4000;
constexpr int kCallsPerBlock = 100;  // raw and client alternate in blocks this small, so that the
                                     // load of a shared machine weighs on both alike
constexpr int kInFlight = 64;
constexpr int kPipelinedPerRound = 64 * 500;
constexpr size_t kIngestEvents = 400000;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string command(int64_t id) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"Bench.ping\"}";
}

// A plain Beast WebSocket client on the calling thread: the floor the CDP client is measured
// against.
class RawClient {
 public:
  explicit RawClient(const std::string& port) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port));
    ws_.handshake("127.0.0.1:" + port, "/devtools/browser/fake");
    ws_.text(true);
  }
  void send(int64_t id) { ws_.write(net::buffer(command(id))); }
  void receive() {
    buf_.consume(buf_.size());
    ws_.read(buf_);
  }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
};

std::unique_ptr<yx::cdp::Client> connect(const Peer& peer) {
  auto conn = yx::cdp::DialWS(Context().withTimeout(10s), peer.url());
  if (!conn) {
    std::fprintf(stderr, "bench_cdp: %s\n", conn.error().message().c_str());
    std::exit(1);
  }
  return yx::cdp::New(std::move(*conn));
}

void check(const yx::Status& st) {
  if (!st) {
    std::fprintf(stderr, "bench_cdp: %s\n", st.error().message().c_str());
    std::exit(1);
  }
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

void roundTrip() {
  Peer peer(PeerOptions{.echo = true});
  std::string url = peer.url();
  std::string port = url.substr(15, url.find('/', 15) - 15);
  RawClient raw(port);
  auto client = connect(peer);

  std::vector<double> rawSamples, clientSamples;
  double rawPipelined = 0, clientPipelined = 0;  // best calls/s over the rounds
  int64_t rawID = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int block = 0; block < kCallsPerRound / kCallsPerBlock; ++block) {
      for (int i = 0; i < kCallsPerBlock; ++i) {
        auto t0 = Clock::now();
        raw.send(++rawID);
        raw.receive();
        rawSamples.push_back(micros(Clock::now() - t0));
      }
      for (int i = 0; i < kCallsPerBlock; ++i) {
        auto t0 = Clock::now();
        check(client->Call({}, "Bench.ping", nullptr, "", nullptr));
        clientSamples.push_back(micros(Clock::now() - t0));
      }
    }

    // Raw pipelining: one thread keeps 64 frames in flight.
    auto t0 = Clock::now();
    for (int i = 0; i < kInFlight; ++i) raw.send(++rawID);
    for (int i = 0; i < kPipelinedPerRound; ++i) {
      raw.receive();
      if (i + kInFlight < kPipelinedPerRound) raw.send(++rawID);
    }
    rawPipelined =
        std::max(rawPipelined,
                 kPipelinedPerRound / std::chrono::duration<double>(Clock::now() - t0).count());

    // The client's: 64 callers, each waiting for its own response.
    t0 = Clock::now();
    std::vector<std::thread> callers;
    for (int c = 0; c < kInFlight; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < kPipelinedPerRound / kInFlight; ++i) {
          check(client->Call({}, "Bench.ping", nullptr, "", nullptr));
        }
      });
    }
    for (auto& t : callers) t.join();
    clientPipelined =
        std::max(clientPipelined,
                 kPipelinedPerRound / std::chrono::duration<double>(Clock::now() - t0).count());
  }

  double rawP50 = percentile(rawSamples, 0.5), rawP99 = percentile(rawSamples, 0.99);
  double cliP50 = percentile(clientSamples, 0.5), cliP99 = percentile(clientSamples, 0.99);
  double seqRatio = cliP50 / rawP50;
  double pipeRatio = rawPipelined / clientPipelined;
  std::printf("command round trip to the fake peer, sequential (%d calls each, %d rounds)\n",
              kCallsPerRound * kRounds, kRounds);
  std::printf("  raw Beast WebSocket   p50 %7.1f us   p99 %7.1f us\n", rawP50, rawP99);
  std::printf("  client Call           p50 %7.1f us   p99 %7.1f us\n", cliP50, cliP99);
  std::printf("  overhead (p50 client / raw)   %.2fx    target <= 1.30x   %s\n", seqRatio,
              verdict(seqRatio <= 1.3));
  std::printf("command round trip, pipelined with %d in flight (best of %d rounds)\n", kInFlight,
              kRounds);
  std::printf("  raw Beast WebSocket   %9.0f calls/s\n", rawPipelined);
  std::printf("  client Call           %9.0f calls/s\n", clientPipelined);
  std::printf("  overhead (raw / client rate)  %.2fx    target <= 1.30x   %s\n", pipeRatio,
              verdict(pipeRatio <= 1.3));
  check(client->Close());
}

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// An event of a realistic size: a network request notice of about 600 bytes.
std::string sampleEvent(const char* session) {
  return std::string(
             R"j({"method":"Network.requestWillBeSent","params":{"requestId":"1000.42",)j") +
         R"j("loaderId":"8F2E6A0B6C1D4E5F8A9B0C1D2E3F4A5B","documentURL":"http://127.0.0.1:8080/",)j" +
         R"j("request":{"url":"http://127.0.0.1:8080/static/app.js?v=12345","method":"GET",)j" +
         R"j("headers":{"Accept":"*/*","User-Agent":"Mozilla/5.0 (X11; Linux x86_64)",)j" +
         R"j("Referer":"http://127.0.0.1:8080/"},"mixedContentType":"none",)j" +
         R"j("initialPriority":"High","referrerPolicy":"strict-origin-when-cross-origin"},)j" +
         R"j("timestamp":12345.678901,"wallTime":1700000000.123456,"initiator":{"type":"parser",)j" +
         R"j("url":"http://127.0.0.1:8080/","lineNumber":12},"redirectHasExtraInfo":false,)j" +
         R"j("type":"Script","frameId":"8F2E6A0B6C1D4E5F8A9B0C1D2E3F4A5B","hasUserGesture":false},)j" +
         R"j("sessionId":")j" + session + "\"}";
}

void eventIngest() {
  Peer peer;
  auto client = connect(peer);
  std::atomic<size_t> handled{0};
  client->OnEvent([&](std::string_view, std::string_view, std::string_view) { ++handled; });
  std::string event = sampleEvent("6A1F2B3C4D5E6F708192A3B4C5D6E7F8");

  double best = 0;
  uint64_t bestDropped = 0;
  for (int round = 0; round < 3; ++round) {
    size_t handledBefore = handled.load();
    uint64_t droppedBefore = client->DroppedEvents();
    auto t0 = Clock::now();
    peer.sendRepeated(event, kIngestEvents);
    auto until = t0 + 60s;
    while (handled.load() - handledBefore + client->DroppedEvents() - droppedBefore <
               kIngestEvents &&
           Clock::now() < until) {
      std::this_thread::sleep_for(200us);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double rate = static_cast<double>(handled.load() - handledBefore) / seconds;
    if (rate > best) {
      best = rate;
      bestDropped = client->DroppedEvents() - droppedBefore;
    }
  }
  std::printf("event ingest, fake peer to a no-op handler (%zu events of %zu bytes, best of 3)\n",
              kIngestEvents, event.size());
  std::printf("  %9.0f events/s delivered   target >= 200000 events/s   %s   (%llu dropped)\n",
              best, verdict(best >= 200000), static_cast<unsigned long long>(bestDropped));
  check(client->Close());

  // Memory while the queue is full: the handler holds the first event, 4096 more wait.
  Peer peer2;
  auto stuck = connect(peer2);
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  stuck->OnEvent([&](std::string_view, std::string_view, std::string_view) {
    entered = true;
    for (int i = 0; i < 60000 && !release; ++i) std::this_thread::sleep_for(1ms);
  });
  check(stuck->Call({}, "Warm.up", nullptr, "", nullptr));
  peer2.send(event);
  for (int i = 0; i < 10000 && !entered; ++i) std::this_thread::sleep_for(1ms);
  size_t rss0 = residentBytes();
  peer2.sendRepeated(event, 4096 + 1);
  for (int i = 0; i < 10000 && stuck->DroppedEvents() < 1; ++i) std::this_thread::sleep_for(1ms);
  size_t rss1 = residentBytes();
  double perEvent = static_cast<double>(rss1 - std::min(rss0, rss1)) / 4096;
  std::printf(
      "memory with 4096 events queued: %.0f KiB more resident (%.0f bytes per queued "
      "event of %zu bytes on the wire)\n",
      static_cast<double>(rss1 - std::min(rss0, rss1)) / 1024, perEvent, event.size());
  release = true;
  check(stuck->Close());
}

}  // namespace

int main() {
  roundTrip();
  eventIngest();
  return 0;
}
