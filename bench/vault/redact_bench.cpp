// Redact on the CDP event-dispatching thread: one MiB of text against a session with 100 live
// armed values (every spelling of each). Target: under 5 ms per MiB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_main.h"
#include "core/encoding.h"
#include "core/json.h"
#include "vault/vault.h"

namespace {

using namespace yx;

// Per MiB; the counter form is 1000 / 5 = 200 MiB/s.
constexpr double kTargetMs = 5.0;
// 1 << 20 = 1048576 bytes; both texts are cut to exactly this length.
constexpr size_t kText = 1 << 20;
constexpr int kSecrets = 100;
// Every value is armed under this session, and every Redact call names it.
constexpr std::string_view kSess = "SESSION";

// A login page that has every field and accepts everything typed.
class AnyPage : public vault::Caller {
 public:
  // With a null result it answers success at once. Runtime.evaluate of location.origin answers the
  // origin each credential lists, any other evaluate answers true, and other methods answer an
  // empty object.
  Status Call(const Context&, std::string_view method, const Json& params, std::string_view,
              std::string* result) override {
    if (!result) return {};
    if (method == "Runtime.evaluate" && params.value("expression", "") == "location.origin") {
      *result = R"({"result":{"type":"string","value":"https://app.example"}})";
    } else if (method == "Runtime.evaluate") {
      *result = R"({"result":{"type":"boolean","value":true}})";
    } else {
      *result = "{}";
    }
    return {};
  }
};

// 14 characters drawn from the 72-character set. Every fourth value (i = 0, 4, 8, …) also gets
// "ä€" appended: 5 more UTF-8 bytes, 19 in all.
std::string password(std::mt19937& rng, int i) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%&*-_ ";
  std::string p;
  for (int n = 0; n < 14; ++n) p.push_back(kChars[rng() % kChars.size()]);
  if (i % 4 == 0) p += "\u00e4\u20ac";  // some with characters beyond ASCII
  return p;
}

std::unique_ptr<vault::Store> armedStore(std::vector<std::string>& secrets) {
  auto store = vault::NewStore();
  // Fixed seed, so every run arms the same values.
  std::mt19937 rng(7);
  AnyPage page;
  for (int i = 0; i < kSecrets; ++i) {
    std::string name = "c" + std::to_string(i);
    secrets.push_back(password(rng, i));
    store->Register(name, vault::Credential{"", secrets.back(), "", {"https://app.example"}});
    // Each Login must succeed against AnyPage for its value to be armed in kSess; a failure
    // aborts.
    if (!store->Login({}, page, kSess, name)) std::abort();
  }
  return store;
}

// CDP events as the recorder sees them, with an armed value in every hundredth one.
std::string eventsText(const std::vector<std::string>& secrets) {
  std::string text;
  std::mt19937 rng(11);
  // Events are appended until the text reaches at least kText, then it is truncated to exactly
  // kText, so the last event may be cut off mid-JSON.
  for (int i = 0; text.size() < kText; ++i) {
    std::string url = "https://app.example/api/v1/items/" + std::to_string(rng() % 100000) +
                      "?q=search+terms&page=" + std::to_string(i);
    Json params = {{"requestId", std::to_string(1000 + i)},
                   {"request",
                    {{"url", url},
                     {"method", i % 3 ? "GET" : "POST"},
                     {"headers", {{"Accept", "application/json"}, {"User-Agent", "Mozilla/5.0"}}}}},
                   {"timestamp", 12345.678 + i},
                   {"type", "Fetch"}};
    // Only every hundredth event (i = 0, 100, 200, …) carries a postData field with a password.
    if (i % 100 == 0) params["request"]["postData"] = "password=" + secrets[i % secrets.size()];
    text += toJSON(params);
  }
  text.resize(kText);
  return text;
}

// A screencast frame: one MiB of base64.
std::string base64Text() {
  // 786432 random bytes encode to exactly 1048576 base64 characters (4 per 3), so the substr only
  // caps the length.
  std::string raw(kText * 3 / 4, '\0');
  std::mt19937 rng(13);
  for (char& c : raw) c = static_cast<char>(rng());
  return base64Encode(raw).substr(0, kText);
}

// out sums the result sizes and goes through DoNotOptimize, so the redactions count as used.
void run(benchmark::State& state, const std::string& text, const vault::Store& store) {
  size_t out = 0;
  for (auto _ : state) {
    std::string r = store.Redact(kSess, text);
    out += r.size();
    benchmark::DoNotOptimize(r);
  }
  // Each iteration redacts one MiB: the Time column is the time per MiB.
  state.counters["MiB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // 1000 ms divided by 5 ms per MiB gives 200 MiB/s.
  state.counters["target MiB/s"] = 1000.0 / kTargetMs;
  benchmark::DoNotOptimize(out);
}

void BM_RedactEvents(benchmark::State& state) {
  std::vector<std::string> secrets;
  // The store and the text are built before run(), outside the timed loop.
  auto store = armedStore(secrets);
  run(state, eventsText(secrets), *store);
}
// Millisecond units make the Time column read directly against the 5 ms target.
BENCHMARK(BM_RedactEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_RedactBase64(benchmark::State& state) {
  std::vector<std::string> secrets;
  auto store = armedStore(secrets);
  // The same 100 armed values, now against base64 text.
  run(state, base64Text(), *store);
}
BENCHMARK(BM_RedactBase64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // The headline prints before any benchmark runs.
  return yx::bench::runBenchmarks(argc, argv, [] {
    std::printf(
        "Redact of 1 MiB with %d live armed values (every spelling armed), CDP event JSON and "
        "base64; target: under %.0f ms per MiB (Time column), i.e. over %.0f MiB/s\n",
        kSecrets, kTargetMs, 1000.0 / kTargetMs);
  });
}
