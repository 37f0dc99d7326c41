// Publishing with one matching subscriber drained by another thread, as the log drains it.
// Target: at least 1 000 000 events/s from one publishing thread with small payloads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "bench_main.h"
#include "event/event.h"

namespace {

using namespace yx;

// Shown as a "target/s" counter on every row so the goal sits beside the measured events/s.
constexpr double kTarget = 1'000'000;

// The payload kind for each row: its value 0, 1 or 2 is the "payload" argument and is cast back
// from state.range(0).
enum class Kind { kNone, kTable, kRaw };

void BM_PublishDrained(benchmark::State& state) {
  auto kind = static_cast<Kind>(state.range(0));
  auto bus = event::NewBus(event::NewEmitter("s_0123456789abcdef01234567", "t_local").value());
  // The name "wal" is the key the Unsubscribe after the loop uses to close this subscription.
  auto sub = event::NewSubscriber("wal", {}, 65536);
  (void)bus->Subscribe(sub);
  std::atomic<uint64_t> received{0};
  // Keeps the subscriber drained so the loop times publishing; the thread returns only when
  // RecvBatch reports kClosed.
  std::thread consumer([&] {
    event::EventBatch batch;
    for (;;) {
      // As the log's drain: woken by a tick or by a few thousand waiting events.
      auto outcome = sub->C().RecvBatch(
          batch, 16384, SteadyClock::now() + std::chrono::milliseconds(250), Context(), 4096);
      received += batch.size();
      // Checked after the count, so a last batch delivered with kClosed is still added to
      // received.
      if (outcome == event::Subscriber::Receiver::Outcome::kClosed) return;
    }
  });

  // Feeds the table payload's "step" field, so successive table events differ.
  int64_t i = 0;
  for (auto _ : state) {
    Result<event::Event> ev;
    switch (kind) {
      case Kind::kNone:
        ev = bus->Publish("actions", "started");
        break;
      case Kind::kTable:
        ev = bus->Publish("actions", "started",
                          Json{{"step", i}, {"verb", "click"}, {"target", "e12"}});
        break;
      case Kind::kRaw:
        ev = bus->Publish(
            "network", "Network.loadingFinished",
            event::RawJSON{
                R"({"requestId":"1234.56","timestamp":12345.678,"encodedDataLength":5120})"});
        break;
    }
    // Keeps the Result in use so each Publish stays inside the timed loop.
    benchmark::DoNotOptimize(ev);
    ++i;
  }
  // Must come before join: the consumer leaves its loop only on kClosed.
  bus->Unsubscribe("wal");
  consumer.join();

  // kIsRate divides the iteration count by elapsed wall time (UseRealTime), giving published
  // events per second.
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Reports drops beside the rate, so a rate reached by dropping events is visible.
  state.counters["lost"] = static_cast<double>(sub->TotalDropped());
  state.counters["target/s"] = kTarget;
}
// One row per Kind; each runs for at least one second of wall-clock time.
BENCHMARK(BM_PublishDrained)
    ->ArgName("payload")
    ->Arg(static_cast<int>(Kind::kNone))
    ->Arg(static_cast<int>(Kind::kTable))
    ->Arg(static_cast<int>(Kind::kRaw))
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return yx::bench::runBenchmarks(argc, argv, [] {
    std::printf(
        "publish, one subscriber drained by another thread; payload 0 none, 1 table of three "
        "keys, 2 raw JSON of 70 bytes; target >= %.0f events/s\n",
        kTarget);
  });
}
