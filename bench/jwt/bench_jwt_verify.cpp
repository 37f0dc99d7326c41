// Verify of a valid ES256 token against a cached key set of three keys, as every request with a
// signed bearer token does. Target: at least 20 000 verifications per second.
//
// The signature check alone (PublicKey::VerifyES256) is measured beside it: the difference is
// what the token's decoding and checks cost on top of the elliptic-curve arithmetic.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_main.h"
#include "core/json.h"
#include "jwt/jwt.h"
#include "token_maker.h"

namespace {

using namespace yx;
using namespace yx::jwt;

// Reported as "target/s" beside the measured rate by report().
constexpr double kTargetPerSecond = 20000;
// Fixed Unix time in seconds, used both for the token's iat and exp and for the verifier's clock:
// iat is kNow - 60 and exp is kNow + 3600, so the token is valid on any run.
constexpr int64_t kNow = 1'700'000'000;

// Three keys under kids k1, k2 and k3, with the token signed by the middle one under kid k2, so
// the matching key is not the first in the set.
struct Fixture {
  testing::TestKey old1, current, next;
  std::shared_ptr<const KeySet> keys;
  std::string token;
  // The issuer and audience match the token's iss and aud, and the clock always returns kNow.
  VerifyOptions opts{"https://issuer.example", "yx-mcp", [] {
                       return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
                     }};

  Fixture() {
    auto parsed =
        KeySet::Parse(toJSON({{"keys", {old1.jwk("k1"), current.jwk("k2"), next.jwk("k3")}}}));
    // A fixture that cannot be built aborts the program instead of timing failing calls.
    if (!parsed) std::abort();
    keys = *parsed;
    token = testing::makeToken(current, Json{{"alg", "ES256"}, {"typ", "JWT"}, {"kid", "k2"}},
                               Json{{"iss", "https://issuer.example"},
                                    {"sub", "agent-7f3a"},
                                    {"aud", "yx-mcp"},
                                    {"scope", "browser:read browser:write sessions"},
                                    {"iat", kNow - 60},
                                    {"exp", kNow + 3600}});
    // Verified once before any timing, so BM_Verify measures the success path.
    if (!Verify(token, *keys, opts)) std::abort();
  }
};

// Function-local static: built on first use and shared by both benchmarks, outside their timed
// loops.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Both benchmarks report through this, so their rows carry the same counters.
void report(benchmark::State& state) {
  state.counters["verifications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["target/s"] = kTargetPerSecond;
}

void BM_Verify(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto claims = Verify(f.token, *f.keys, f.opts);
    if (!claims) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(claims);
  }
  report(state);
}
BENCHMARK(BM_Verify)->UseRealTime()->MinTime(1.0);

void BM_SignatureOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  // A fresh key of its own; it signs the token's signing input below, so the check covers input of
  // the same size as in Verify.
  auto key = testing::TestKey();
  // A public JWK built from the key's coordinates, base64url-encoded; the remaining fields stay
  // empty.
  JWK jwk{"EC", "P-256", base64URLEncode(key.x()), base64URLEncode(key.y()), "", "", ""};
  auto pub = jwk.publicKey();
  if (!pub) std::abort();
  // Everything before the last '.', i.e. header.payload, the part a JWS signature covers.
  std::string input = f.token.substr(0, f.token.rfind('.'));
  std::string sig = key.sign(input);
  for (auto _ : state) {
    bool ok = pub->VerifyES256(input, sig);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  report(state);
}
BENCHMARK(BM_SignatureOnly)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return yx::bench::runBenchmarks(argc, argv, [] {
    std::printf(
        "Verify of a valid ES256 token against a cached key set of 3 keys; target: at least "
        "%.0f verifications/s on one thread (verifications/s column beside target/s); the "
        "signature\n"
        "check alone bounds what Verify can reach\n",
        kTargetPerSecond);
  });
}
