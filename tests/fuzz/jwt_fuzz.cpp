// Fuzz target for token verification: the input is one compact token, verified against a fixed
// key set (a usable P-256 key "k1", an RSA key and a point off the curve) at a fixed time. Every
// input must end in claims that satisfy every check or in exactly one of the verifier's errors;
// nothing may crash, hang or leak. The key set is the only state and is never modified, so the
// target may also run many inputs per process.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jwt/jwt.h"

namespace {

using namespace yx;
using namespace yx::jwt;

// The corpus's valid tokens are signed by the private half of "k1", at kNow.
constexpr std::string_view kKeySet = R"({"keys":[
  {"kty":"EC","crv":"P-256","kid":"k1","alg":"ES256","use":"sig",
   "x":"xusfD45_clWoDoKgX6BfXvZIdcpYsRmuKTOrWpsax5o",
   "y":"ZqUZ3QmIt1WcGt9U3rFzCbh3PI9F-zspYCp3knplCJY"},
  {"kty":"RSA","kid":"rsa","n":"sXch","e":"AQAB"},
  {"kty":"EC","crv":"P-256","kid":"bent",
   "x":"xusfD45_clWoDoKgX6BfXvZIdcpYsRmuKTOrWpsax5o",
   "y":"ZqUZ3QmIt1WcGt9U3rFzCbh3PI9F-zspYCp3knplCJc"}]})";
constexpr int64_t kNow = 1'700'000'000;

void check(bool ok) {
  if (!ok) std::abort();
}

const KeySet& keys() {
  static const std::shared_ptr<const KeySet> set = [] {
    auto parsed = KeySet::Parse(kKeySet);
    check(parsed.has_value() && (*parsed)->size() == 3);
    return *parsed;
  }();
  return *set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  VerifyOptions opts{"https://issuer.example", "yx-mcp", [now] { return now; }};
  auto kid = PeekKeyID(token);
  auto got = Verify(token, keys(), opts);
  if (got) {
    // Only "k1" can have signed it, and every check held.
    check(kid.has_value() && *kid == "k1");
    check(got->issuer == opts.expectedIssuer && got->audience == opts.expectedAudience);
    check(now < got->expiresAt);
    for (const auto& scope : got->scopes) check(!scope.empty());
    return 0;
  }
  const Error& err = got.error();
  const Error* all[] = {&ErrMalformed, &ErrUnsupportedAlg, &ErrUnknownKey,   &ErrBadSignature,
                        &ErrExpired,   &ErrWrongIssuer,    &ErrWrongAudience};
  int matched = 0;
  for (const Error* e : all) {
    if (err.is(*e)) {
      ++matched;
      check(err.message().starts_with(e->message()));
    }
  }
  check(matched == 1);
  // A header that does not decode is the header step's error, once the shape is right.
  check(kid.has_value() || err.is(ErrMalformed));
  return 0;
}
