/*
 * Tests the ES256 JWT verifier, key-set parsing and JWK key import. A fixture parses one key set
 * holding two usable P-256 test keys beside entries that cannot be used. Tokens are built with the
 * helpers from token_maker and checked with Verify against a fixed clock. The error table fixes
 * the order of checks: shape, header, algorithm, key, signature form, signature value, claims,
 * expiry, issuer, audience. Each refusal must match exactly one sentinel error. Separate tests
 * cover the expiry boundary, clock clamping, the ECDSA r and s range, kid selection, PeekKeyID,
 * coordinate decoding and the rules of KeySet::Parse.
 */
#include "jwt/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/json.h"
#include "token_maker.h"

namespace yx::jwt {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::EndsWith;
using ::testing::StartsWith;
using yx::jwt::testing::makeRawToken;
using yx::jwt::testing::makeToken;
using yx::jwt::testing::signParts;
using yx::jwt::testing::TestKey;

// The fixed "now" that options() reports, so claims() puts iat 10 s before it and exp 60 s after
// it.
constexpr int64_t kNow = 1'700'000'000;
const system_clock::time_point kNowTime{seconds(kNow)};

std::string b64(std::string_view s) { return base64URLEncode(s); }

// Two signing keys "a" and "b" in one set, beside keys that cannot be used.
class JwtTest : public ::testing::Test {
 protected:
  // Parsing must succeed even with the RSA, P-384, off-curve and badly encoded entries. Those
  // entries are refused only when a token names their kid, which the error table checks.
  JwtTest() {
    Json bentKey = a_.jwk("bent");
    std::string y = a_.y();
    // Flipping the low bit of y's last byte moves the point off the curve.
    y[31] ^= 1;  // the point (x, y') is not on the curve
    bentKey["y"] = b64(y);
    Json badX = a_.jwk("badx");
    // The unpadded encoding of a 32-byte x is 43 characters, so the appended "=" sits at input
    // byte 43. That is the position the "key x padded" row expects.
    badX["x"] = b64(a_.x()) + "=";
    Json badY = a_.jwk("bady");
    // The space at index 3 is the first character outside the base64url alphabet, hence "input
    // byte 3" in the "key y not base64" row.
    badY["y"] = "not base64!";
    Json set = {{"keys",
                 {a_.jwk("a"),
                  b_.jwk("b"),
                  {{"kty", "RSA"}, {"kid", "rsa"}, {"n", "sXch"}, {"e", "AQAB"}},
                  {{"kty", "EC"}, {"crv", "P-384"}, {"kid", "p384"}, {"x", "AA"}, {"y", "AA"}},
                  bentKey,
                  badX,
                  badY}}};
    auto parsed = KeySet::Parse(toJSON(set));
    EXPECT_TRUE(parsed.has_value());
    keys_ = *parsed;
  }

  static Json header(std::string_view kid = "a", std::string_view alg = "ES256") {
    return {{"alg", alg}, {"typ", "JWT"}, {"kid", kid}};
  }
  static Json claims() {
    return {{"iss", "https://issuer.example"}, {"sub", "user-1"},  {"aud", "yx-mcp"},
            {"scope", "read write"},           {"iat", kNow - 10}, {"exp", kNow + 60}};
  }
  // An empty issuer or audience leaves that claim unchecked. The "audience prefix" row fails only
  // on audience although its issuer is empty.
  static VerifyOptions options(std::string issuer = "", std::string audience = "") {
    return {std::move(issuer), std::move(audience), [] { return kNowTime; }};
  }

  // A valid token by key a, with the last part replaced by sig.
  std::string withSignature(std::string_view sig) const {
    // Header and claims of a valid token by key a; the caller supplies any bytes as the signature
    // part.
    std::string input = b64(toJSON(header())) + "." + b64(toJSON(claims()));
    return input + "." + b64(sig);
  }

  TestKey a_, b_;
  std::shared_ptr<const KeySet> keys_;
};

// Runs of spaces, tabs and a newline around and between scopes still give three scopes. The
// unknown "extra" claim is ignored.
TEST_F(JwtTest, AcceptsValidTokenAndReturnsItsClaims) {
  Json c = claims();
  c["scope"] = " read \t\twrite  \n admin\t";
  c["extra"] = {1, 2, 3};
  auto got =
      Verify(makeToken(a_, header(), c), *keys_, options("https://issuer.example", "yx-mcp"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->issuer, "https://issuer.example");
  EXPECT_EQ(got->subject, "user-1");
  EXPECT_EQ(got->audience, "yx-mcp");
  EXPECT_THAT(got->scopes, ::testing::ElementsAre("read", "write", "admin"));
  EXPECT_EQ(got->issuedAt, system_clock::time_point(seconds(kNow - 10)));
  EXPECT_EQ(got->expiresAt, system_clock::time_point(seconds(kNow + 60)));
}

TEST_F(JwtTest, SplitsScopesAtRunsOfWhiteSpace) {
  struct Case {
    std::string scope;
    std::vector<std::string> want;
  };
  // Besides ASCII white space, U+00A0, U+2003, U+3000 and U+0085 also split scopes. é and ï are
  // multi-byte but not spaces, so they stay inside their words.
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"one", {"one"}},
      {"a  b\t\tc \t d", {"a", "b", "c", "d"}},
      {"a\nb\rc\vd\fe", {"a", "b", "c", "d", "e"}},
      {"a\u00a0b\u2003c\u3000d\u0085e", {"a", "b", "c", "d", "e"}},
      {"caf\u00e9 na\u00efve", {"caf\u00e9", "na\u00efve"}},  // not every multi-byte is a space
  };
  for (const Case& c : cases) {
    Json cl = claims();
    cl["scope"] = c.scope;
    auto got = Verify(makeToken(a_, header(), cl), *keys_, options());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->scopes, c.want) << quoteJSON(c.scope);
  }
  // A token with no scope claim at all is accepted, with an empty list of scopes.
  Json cl = claims();
  cl.erase("scope");
  auto got = Verify(makeToken(a_, header(), cl), *keys_, options());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->scopes.empty());
}

// Every refusal: the sentinel it is, and its exact text (or its beginning and end where the
// cause's own text is not ours to fix).
TEST_F(JwtTest, RefusesWithTheRightError) {
  const std::string kMalformed = "mcpjwt: malformed token";
  const std::string kUnknown = "mcpjwt: unknown signing key (kid not in JWKS)";
  std::string good = makeToken(a_, header(), claims());
  // A discarded Json value means "remove this claim"; any other value replaces it.
  auto claimsWith = [](const char* name, Json value) {
    Json c = claims();
    if (value.is_discarded()) {
      c.erase(name);
    } else {
      c[name] = std::move(value);
    }
    return c;
  };
  struct Case {
    std::string name;
    std::string token;
    VerifyOptions opts;
    const Error* want;
    std::string prefix;  // the text begins with this
    std::string suffix;  // and ends with this; both empty: the text is the sentinel's own
  };
  // Rows follow the order Verify checks. "e30$" fails at byte 3, the '$'. Algorithms are tested
  // with kid "zz", which no set has, so ErrUnsupportedAlg proves the algorithm is checked before
  // the key; "es256" shows the name is case-sensitive. The signature must be exactly 64 raw bytes,
  // r then s: 63 or 65 bytes, the DER form, padding or an empty part are malformed. "Each step
  // before the next" rows combine two faults to show which check wins. Expiry wins over a wrong
  // issuer and audience.
  std::vector<Case> cases = {
      // Shape.
      {"no dot", "abc", options(), &ErrMalformed, "", ""},
      {"two parts", good.substr(0, good.rfind('.')), options(), &ErrMalformed, "", ""},
      {"four parts", good + ".x", options(), &ErrMalformed, "", ""},
      {"empty", "", options(), &ErrMalformed, "", ""},
      // Header.
      {"header not base64", signParts(a_, "e30$", b64(toJSON(claims()))), options(), &ErrMalformed,
       kMalformed + ": header: illegal base64 data at input byte 3", ""},
      {"header padded", signParts(a_, b64(toJSON(header())) + "=", b64(toJSON(claims()))),
       options(), &ErrMalformed, kMalformed + ": header: illegal base64 data", ""},
      {"header not JSON", makeRawToken(a_, "{\"alg\":", toJSON(claims())), options(), &ErrMalformed,
       kMalformed + ": header: ", ""},
      {"header an array", makeRawToken(a_, "[\"ES256\"]", toJSON(claims())), options(),
       &ErrMalformed, kMalformed + ": header: want a JSON object, got array", ""},
      {"alg a number", makeRawToken(a_, R"({"alg":256,"kid":"a"})", toJSON(claims())), options(),
       &ErrMalformed, kMalformed + ": header: \"alg\": want a string, got number", ""},
      // Algorithm, refused before the key is looked for ("zz" is in no set).
      {"RS256", makeToken(a_, header("zz", "RS256"), claims()), options(), &ErrUnsupportedAlg, "",
       ""},
      {"HS256", makeToken(a_, header("zz", "HS256"), claims()), options(), &ErrUnsupportedAlg, "",
       ""},
      {"none", makeToken(a_, header("zz", "none"), claims()), options(), &ErrUnsupportedAlg, "",
       ""},
      {"es256", makeToken(a_, header("zz", "es256"), claims()), options(), &ErrUnsupportedAlg, "",
       ""},
      {"no alg", makeRawToken(a_, R"({"kid":"a"})", toJSON(claims())), options(),
       &ErrUnsupportedAlg, "", ""},
      // Key.
      {"unknown kid", makeToken(a_, header("zz"), claims()), options(), &ErrUnknownKey, "", ""},
      {"no kid", makeRawToken(a_, R"({"alg":"ES256"})", toJSON(claims())), options(),
       &ErrUnknownKey, "", ""},
      {"kid of another case", makeToken(a_, header("A"), claims()), options(), &ErrUnknownKey, "",
       ""},
      {"RSA key", makeToken(a_, header("rsa"), claims()), options(), &ErrUnknownKey,
       kUnknown + ": mcpjwt: unsupported JWK kty/crv \"RSA\"/\"\" (only EC/P-256)", ""},
      {"P-384 key", makeToken(a_, header("p384"), claims()), options(), &ErrUnknownKey, kUnknown,
       "mcpjwt: unsupported JWK kty/crv \"EC\"/\"P-384\" (only EC/P-256)"},
      {"key off the curve", makeToken(a_, header("bent"), claims()), options(), &ErrUnknownKey,
       kUnknown + ": mcpjwt: JWK point is not on P-256", ""},
      {"key x padded", makeToken(a_, header("badx"), claims()), options(), &ErrUnknownKey,
       kUnknown + ": mcpjwt: JWK x: illegal base64 data at input byte 43", ""},
      {"key y not base64", makeToken(a_, header("bady"), claims()), options(), &ErrUnknownKey,
       kUnknown + ": mcpjwt: JWK y: illegal base64 data at input byte 3", ""},
      // Signature form.
      {"signature of 65 bytes", withSignature(a_.sign("x") + "\x01"), options(), &ErrMalformed,
       kMalformed + ": signature", ""},
      {"signature of 63 bytes", withSignature(a_.sign("x").substr(1)), options(), &ErrMalformed,
       kMalformed + ": signature", ""},
      {"DER signature", withSignature(a_.signDER(good.substr(0, good.rfind('.')))), options(),
       &ErrMalformed, kMalformed + ": signature", ""},
      {"signature padded", good + "=", options(), &ErrMalformed, kMalformed + ": signature", ""},
      {"signature empty", good.substr(0, good.rfind('.') + 1), options(), &ErrMalformed,
       kMalformed + ": signature", ""},
      // Signature value.
      {"signed by another key", makeToken(b_, header("a"), claims()), options(), &ErrBadSignature,
       "", ""},
      {"claims changed after signing",
       good.substr(0, good.find('.') + 1) + b64(toJSON(claimsWith("sub", "root"))) +
           good.substr(good.rfind('.')),
       options(), &ErrBadSignature, "", ""},
      {"alg part changed after signing",
       b64(toJSON(header("a", "ES256")) + " ") + good.substr(good.find('.')), options(),
       &ErrBadSignature, "", ""},
      // Each step before the next: the key before the signature's form, the signature before the
      // claims.
      {"unknown kid and a DER signature",
       b64(toJSON(header("zz"))) + "." + b64(toJSON(claims())) + "." + b64(a_.signDER("x")),
       options(), &ErrUnknownKey, "", ""},
      {"unusable key and a DER signature",
       b64(toJSON(header("rsa"))) + "." + b64(toJSON(claims())) + "." + b64(a_.signDER("x")),
       options(), &ErrUnknownKey, kUnknown + ": mcpjwt: unsupported JWK kty/crv", ""},
      {"unsigned claims that do not decode",
       good.substr(0, good.find('.') + 1) + "e30*" + good.substr(good.rfind('.')), options(),
       &ErrBadSignature, "", ""},
      // Claims (validly signed).
      {"claims not base64", signParts(a_, b64(toJSON(header())), "e30*"), options(), &ErrMalformed,
       kMalformed + ": claims: illegal base64 data at input byte 3", ""},
      {"claims padded", signParts(a_, b64(toJSON(header())), b64(toJSON(claims())) + "="),
       options(), &ErrMalformed, kMalformed + ": claims: illegal base64 data", ""},
      {"claims not JSON", makeRawToken(a_, toJSON(header()), "{\"exp\":1"), options(),
       &ErrMalformed, kMalformed + ": claims: ", ""},
      {"aud a list, no audience expected",
       makeToken(a_, header(), claimsWith("aud", Json::array({"yx-mcp"}))), options(),
       &ErrMalformed, kMalformed + ": claims: \"aud\": want a string, got array", ""},
      {"exp a text", makeToken(a_, header(), claimsWith("exp", std::to_string(kNow + 60))),
       options(), &ErrMalformed, kMalformed + ": claims: \"exp\": want a 64-bit integer", ""},
      {"exp a fraction", makeToken(a_, header(), claimsWith("exp", kNow + 60.5)), options(),
       &ErrMalformed, kMalformed + ": claims: \"exp\": want a 64-bit integer", ""},
      {"exp beyond 64 bits",
       makeToken(a_, header(), claimsWith("exp", std::numeric_limits<uint64_t>::max())), options(),
       &ErrMalformed, kMalformed + ": claims: \"exp\": want a 64-bit integer", ""},
      {"iat a text", makeToken(a_, header(), claimsWith("iat", "yesterday")), options(),
       &ErrMalformed, kMalformed + ": claims: \"iat\": want a 64-bit integer", ""},
      // Time, issuer, audience, in that order.
      {"exp equal to now", makeToken(a_, header(), claimsWith("exp", kNow)), options(), &ErrExpired,
       "", ""},
      {"exp in the past", makeToken(a_, header(), claimsWith("exp", kNow - 1)), options(),
       &ErrExpired, "", ""},
      {"no exp", makeToken(a_, header(), claimsWith("exp", Json(Json::value_t::discarded))),
       options(), &ErrExpired, "", ""},
      {"exp null", makeToken(a_, header(), claimsWith("exp", nullptr)), options(), &ErrExpired, "",
       ""},
      {"expired from the wrong issuer and audience",
       makeToken(a_, header(), claimsWith("exp", kNow - 1)), options("other", "other"), &ErrExpired,
       "", ""},
      {"wrong issuer and audience", good, options("https://other.example", "other"),
       &ErrWrongIssuer, "", ""},
      {"issuer of another case", good, options("https://ISSUER.example"), &ErrWrongIssuer, "", ""},
      {"no issuer, one expected",
       makeToken(a_, header(), claimsWith("iss", Json(Json::value_t::discarded))),
       options("https://issuer.example"), &ErrWrongIssuer, "", ""},
      {"wrong audience", good, options("https://issuer.example", "other"), &ErrWrongAudience, "",
       ""},
      {"audience prefix", good, options("", "yx-mcp-admin"), &ErrWrongAudience, "", ""},
  };
  // Each row's error must match its own sentinel and no other, so no refusal counts as two kinds
  // at once.
  const Error* all[] = {&ErrMalformed, &ErrUnsupportedAlg, &ErrUnknownKey,   &ErrBadSignature,
                        &ErrExpired,   &ErrWrongIssuer,    &ErrWrongAudience};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Verify(c.token, *keys_, c.opts);
    ASSERT_FALSE(got.has_value());
    const Error& err = got.error();
    for (const Error* e : all) EXPECT_EQ(err.is(*e), e == c.want) << e->message();
    // With both texts empty, the message must be exactly the sentinel's. Otherwise it is the
    // sentinel's text extended with a cause, e.g. "mcpjwt: malformed token: header: …".
    if (c.prefix.empty() && c.suffix.empty()) {
      EXPECT_EQ(err.message(), c.want->message());
    } else {
      EXPECT_THAT(err.message(), StartsWith(c.prefix));
      EXPECT_THAT(err.message(), EndsWith(c.suffix));
    }
  }
}

TEST_F(JwtTest, ExpiryIsStrictlyAfterNow) {
  Json c = claims();
  // With exp at kNow + 1, a clock 1.5 s past now is expired and 0.5 s past now is not. Together
  // with the "exp equal to now" row, this means a token is valid only while now < exp, compared
  // below whole seconds.
  c["exp"] = kNow + 1;
  std::string token = makeToken(a_, header(), c);
  EXPECT_TRUE(Verify(token, *keys_, options()).has_value());
  // Half a second before exp is still before it.
  VerifyOptions late = options();
  late.now = [] { return kNowTime + std::chrono::milliseconds(1500); };
  EXPECT_TRUE(Verify(token, *keys_, late).error().is(ErrExpired));
  late.now = [] { return kNowTime + std::chrono::milliseconds(500); };
  EXPECT_TRUE(Verify(token, *keys_, late).has_value());
}

// With no options passed, Verify reads the system clock: exp an hour ahead passes, and exp one
// second ago fails.
TEST_F(JwtTest, WithoutAClockUsesTheWallClock) {
  Json c = claims();
  auto wall = system_clock::now().time_since_epoch();
  c["exp"] = std::chrono::duration_cast<seconds>(wall).count() + 3600;
  EXPECT_TRUE(Verify(makeToken(a_, header(), c), *keys_).has_value());
  c["exp"] = std::chrono::duration_cast<seconds>(wall).count() - 1;
  EXPECT_TRUE(Verify(makeToken(a_, header(), c), *keys_).error().is(ErrExpired));
}

// Seconds at the int64 limits lie beyond what a system_clock time_point holds, so they are clamped
// to its max() and min() rather than overflowing. An exp clamped to min() counts as expired.
TEST_F(JwtTest, TimesBeyondTheClockRangeAreClamped) {
  Json c = claims();
  c["exp"] = std::numeric_limits<int64_t>::max();
  c["iat"] = std::numeric_limits<int64_t>::min();
  auto got = Verify(makeToken(a_, header(), c), *keys_, options());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->expiresAt, system_clock::time_point::max());
  EXPECT_EQ(got->issuedAt, system_clock::time_point::min());
  c["exp"] = std::numeric_limits<int64_t>::min();
  EXPECT_TRUE(Verify(makeToken(a_, header(), c), *keys_, options()).error().is(ErrExpired));
}

// r and s must lie in [1, n-1]; values outside are refused even where r mod n or s mod n would
// make the equation hold.
TEST_F(JwtTest, RefusesSignatureValuesOutOfRange) {
  std::string input = b64(toJSON(header())) + "." + b64(toJSON(claims()));
  std::string valid = a_.sign(input);
  std::string r = valid.substr(0, 32), s = valid.substr(32);
  // groupOrder() is used in place of a 32-byte big-endian r or s, and ones is 2^256-1.
  std::string zero(32, '\0'), n = testing::groupOrder(), ones(32, '\xff');
  ASSERT_TRUE(Verify(input + "." + b64(r + s), *keys_, options()).has_value());
  // s and n - s are both valid: ECDSA has no canonical s, and none is asked for here.
  std::string negS = n;
  // Byte-wise subtraction n - s from the least significant byte, carrying a borrow. Because s lies
  // in [1, n-1], the result fits in 32 bytes and no borrow remains at the end.
  for (int i = 31, borrow = 0; i >= 0; --i) {
    int d = static_cast<unsigned char>(n[i]) - static_cast<unsigned char>(s[i]) - borrow;
    borrow = d < 0;
    negS[i] = static_cast<char>(d + (borrow ? 256 : 0));
  }
  EXPECT_TRUE(Verify(input + "." + b64(r + negS), *keys_, options()).has_value());
  // Every row has the right 64-byte form, so each is refused as ErrBadSignature, with the
  // sentinel's exact text, not as malformed.
  const std::pair<const char*, std::string> cases[] = {
      {"r = 0", zero + s},       {"s = 0", r + zero},        {"r = s = 0", zero + zero},
      {"r = n", n + s},          {"s = n", r + n},           {"r = 2^256-1", ones + s},
      {"s = 2^256-1", r + ones}, {"r and s swapped", s + r},
  };
  for (const auto& [name, sig] : cases) {
    auto got = Verify(input + "." + b64(sig), *keys_, options());
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().message(), ErrBadSignature.message()) << name;
    EXPECT_TRUE(got.error().is(ErrBadSignature)) << name;
  }
}

TEST_F(JwtTest, PicksTheKeyNamedByKid) {
  // After a rotation both keys are published; each token names its own.
  auto byA = Verify(makeToken(a_, header("a"), claims()), *keys_, options());
  auto byB = Verify(makeToken(b_, header("b"), claims()), *keys_, options());
  EXPECT_TRUE(byA.has_value());
  EXPECT_TRUE(byB.has_value());
  // A token signed by b but naming kid "a" fails: only the key named by kid is tried, with no
  // fallback to other keys.
  EXPECT_TRUE(
      Verify(makeToken(b_, header("a"), claims()), *keys_, options()).error().is(ErrBadSignature));
}

// With two entries for the kid "dup", only the first (b) is used. A token by a fails its signature
// instead of trying the second entry.
TEST_F(JwtTest, UsesTheFirstKeyOfARepeatedKid) {
  auto set = KeySet::Parse(toJSON({{"keys", {b_.jwk("dup"), a_.jwk("dup")}}}));
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(Verify(makeToken(b_, header("dup"), claims()), **set, options()).has_value());
  EXPECT_TRUE(
      Verify(makeToken(a_, header("dup"), claims()), **set, options()).error().is(ErrBadSignature));
}

// A JWK with no kid is found under the empty kid. A header with no kid and a header with kid ""
// both select it.
TEST_F(JwtTest, AnAbsentKidMatchesAKeyWithoutOne) {
  Json noKid = a_.jwk("");
  noKid.erase("kid");
  auto set = KeySet::Parse(toJSON({{"keys", {b_.jwk("b"), noKid}}}));
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE((*set)->HasKey(""));
  EXPECT_TRUE(Verify(makeRawToken(a_, R"({"alg":"ES256"})", toJSON(claims())), **set, options())
                  .has_value());
  EXPECT_TRUE(
      Verify(makeRawToken(a_, R"({"alg":"ES256","kid":""})", toJSON(claims())), **set, options())
          .has_value());
}

// PeekKeyID decodes only the first part. It checks neither the dots, the signature nor the key
// set. A header without kid gives ""; a non-string kid or an undecodable header gives nullopt.
TEST_F(JwtTest, PeekKeyIDReadsTheHeaderOnly) {
  struct Case {
    std::string token;
    std::optional<std::string> want;
  };
  std::string good = makeToken(a_, header("a"), claims());
  const Case cases[] = {
      {good, "a"},
      {makeToken(b_, header("rotated"), claims()), "rotated"},  // not in the set, not checked
      {b64(toJSON(header("solo"))), "solo"},                    // no dots at all
      {b64(R"({"alg":"ES256"})") + ".x.y", ""},
      {b64(R"({"kid":7})") + ".x.y", std::nullopt},
      {"!!.x.y", std::nullopt},
      {b64("not json") + ".x.y", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PeekKeyID(c.token), c.want) << c.token;
}

TEST(JwkTest, ReadsCoordinatesAsUnsignedIntegers) {
  // A key whose x begins with a zero byte, so that it also has a 31-byte spelling.
  std::unique_ptr<TestKey> key;
  // About one key in 256 has an x starting with a zero byte, so 4096 fresh keys almost always
  // include one.
  for (int i = 0; i < 4096 && !key; ++i) {
    auto k = std::make_unique<TestKey>();
    if (k->x()[0] == '\0') key = std::move(k);
  }
  ASSERT_TRUE(key);
  std::string p = testing::fieldPrime();
  struct Case {
    std::string name, x, y;
    bool ok;
  };
  // Coordinates are read as big-endian unsigned integers, so a leading zero byte may be dropped or
  // added. Values of p or more, or wider than 32 significant bytes, are refused with the
  // not-on-curve message.
  const Case cases[] = {
      {"32 bytes each", key->x(), key->y(), true},
      {"x without its leading zero", key->x().substr(1), key->y(), true},
      {"y with a leading zero", key->x(), std::string(1, '\0') + key->y(), true},
      {"y off the curve", key->x(), key->y().substr(0, 31) + static_cast<char>(key->y()[31] ^ 4),
       false},
      {"x = p", p, key->y(), false},
      {"x beyond 32 bytes", "\x01" + key->x(), key->y(), false},
      {"x + p", "", key->y(), false},  // filled below
      {"empty coordinates", "", "", false},
  };
  for (Case c : cases) {
    if (c.name == "x + p") {
      // x + p still fits 33 bytes and is congruent to x: the range must be checked too.
      std::string sum(33, '\0');
      std::string x = key->x();
      for (int i = 31, carry = 0; i >= 0; --i) {
        int d = static_cast<unsigned char>(x[i]) + static_cast<unsigned char>(p[i]) + carry;
        carry = d >> 8;
        sum[i + 1] = static_cast<char>(d & 0xff);
        if (i == 0) sum[0] = static_cast<char>(carry);
      }
      c.x = sum;
    }
    JWK jwk{"EC", "P-256", b64(c.x), b64(c.y), "k", "", ""};
    auto got = jwk.publicKey();
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // The message is compared only for rows that were meant to fail and did.
    if (!c.ok && !got.has_value()) {
      EXPECT_EQ(got.error().message(), "mcpjwt: JWK point is not on P-256") << c.name;
    }
  }
}

// kty and crv are compared case-sensitively. The message quotes them JSON-escaped, so a newline
// shows as \n.
TEST(JwkTest, RefusesOtherKeyTypes) {
  const std::pair<JWK, std::string> cases[] = {
      {{"RSA", "", "", "", "", "", ""},
       R"(mcpjwt: unsupported JWK kty/crv "RSA"/"" (only EC/P-256))"},
      {{"EC", "P-384", "AA", "AA", "", "", ""},
       R"(mcpjwt: unsupported JWK kty/crv "EC"/"P-384" (only EC/P-256))"},
      {{"ec", "p-256", "AA", "AA", "", "", ""},
       R"(mcpjwt: unsupported JWK kty/crv "ec"/"p-256" (only EC/P-256))"},
      {{"OKP", "Ed25519\n", "", "", "", "", ""},
       R"(mcpjwt: unsupported JWK kty/crv "OKP"/"Ed25519\n" (only EC/P-256))"},
  };
  for (const auto& [jwk, want] : cases) {
    auto got = jwk.publicKey();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want);
  }
}

// A missing or null keys array, and a top-level null, give an empty set. A null entry and an
// unusable RSA entry still count toward size. The wrong top-level type, a non-array keys, a
// non-object entry or a wrongly typed field is refused.
TEST(KeySetTest, ParsesWhatItCanAndRefusesWhatIsNotAKeySet) {
  TestKey key;
  struct Case {
    std::string json;
    std::string error;  // empty: parses
    size_t size = 0;
  };
  Json rsa = {{"kty", "RSA"}, {"kid", "r"}, {"n", "AQAB"}, {"e", "AQAB"}, {"key_ops", {"verify"}}};
  const Case cases[] = {
      {toJSON({{"keys", {key.jwk("a"), rsa}}}), "", 2},
      {"{}", "", 0},
      {R"({"keys":null})", "", 0},
      {R"({"keys":[null]})", "", 1},
      {"null", "", 0},
      {"", "x"},
      {"[]", "want a JSON object, got array"},
      {R"({"keys":{}})", R"("keys": want an array, got object)"},
      {R"({"keys":["a"]})", R"("keys": want an array of objects, got string)"},
      {R"({"keys":[{"kid":1}]})", R"("keys": "kid": want a string, got number)"},
      {R"({"keys":[{"kty":"EC","x":["AA"]}]})", R"("keys": "x": want a string, got array)"},
  };
  for (const Case& c : cases) {
    auto got = KeySet::Parse(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().message();
      EXPECT_EQ((*got)->size(), c.size) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      // "x" marks a row that must fail but whose message is not compared.
      if (c.error != "x") {
        EXPECT_EQ(got.error().message(), c.error);
      }
    }
  }
}

// HasKey matches kid exactly, case included, and never by prefix. Unusable entries count too. The
// empty kid is absent here, because every entry has a kid.
TEST(KeySetTest, HasKeyMatchesKidExactly) {
  TestKey key;
  auto set = KeySet::Parse(toJSON({{"keys", {key.jwk("k1"), {{"kty", "RSA"}, {"kid", "r"}}}}}));
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE((*set)->HasKey("k1"));
  EXPECT_TRUE((*set)->HasKey("r"));  // present even though unusable
  EXPECT_FALSE((*set)->HasKey("K1"));
  EXPECT_FALSE((*set)->HasKey("k"));
  EXPECT_FALSE((*set)->HasKey(""));
}

}  // namespace
}  // namespace yx::jwt
