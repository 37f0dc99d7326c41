#include "jwt/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "core/encoding.h"
#include "core/format.h"
#include "core/json.h"

namespace yx::jwt {

const Error ErrMalformed("mcpjwt: malformed token");
const Error ErrUnsupportedAlg("mcpjwt: unsupported or unexpected alg");
const Error ErrUnknownKey("mcpjwt: unknown signing key (kid not in JWKS)");
const Error ErrBadSignature("mcpjwt: signature verification failed");
const Error ErrExpired("mcpjwt: token expired");
const Error ErrWrongIssuer("mcpjwt: unexpected issuer");
const Error ErrWrongAudience("mcpjwt: unexpected audience");

namespace {

using std::chrono::system_clock;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdFree {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

constexpr size_t kCoordinate = 32;  // bytes of a P-256 field element or scalar

// Fetched once: an implicit fetch on every digest costs a provider look-up under a lock.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md.get();
}

// "%w: <rest>": the sentinel's text followed by rest, the sentinel kept as the cause.
Error extend(const Error& sentinel, std::string_view rest) {
  std::string text = sentinel.message();
  text.append(rest);
  return Error(std::move(text), sentinel);
}

bool isURLAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// URL-safe base64 without padding; a "=" is as foreign as any other byte outside the alphabet.
Result<std::string> decodePart(std::string_view text) {
  if (auto data = base64URLDecode(text)) return std::move(*data);
  size_t at = 0;
  while (at < text.size() && isURLAlphabet(text[at])) ++at;
  // All of the alphabet, so the length or the final character's unused bits are at fault.
  if (at == text.size() && at > 0) --at;
  return fail("illegal base64 data at input byte " + std::to_string(at));
}

// A JSON object; null counts as an object without members.
Result<Json> parseObject(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return Json::object();
  if (!doc->is_object()) return fail(std::string("want a JSON object, got ") + doc->type_name());
  return doc;
}

// A text member: absent or null leaves out unchanged, anything but a string is an error.
Status readText(const Json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return fail(quote(name) + ": want a string, got " + std::string(it->type_name()));
  }
  out = it->get<std::string>();
  return {};
}

// A signed 64-bit integer member: absent or null leaves out unchanged.
Status readInt(const Json& obj, const char* name, int64_t& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(it->get<uint64_t>());
      return {};
    }
  } else if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  return fail(quote(name) + ": want a 64-bit integer, got " + it->dump());
}

struct Header {
  std::string alg, typ, kid;
};

Result<Header> decodeHeader(std::string_view part) {
  auto raw = decodePart(part);
  if (!raw) return fail(raw.error());
  auto obj = parseObject(*raw);
  if (!obj) return fail(obj.error());
  Header h;
  for (auto [name, field] : {std::pair{"alg", &h.alg}, {"typ", &h.typ}, {"kid", &h.kid}}) {
    if (auto st = readText(*obj, name, *field); !st) return fail(st.error());
  }
  return h;
}

// Seconds since the epoch as a time_point, clamped to what a time_point holds.
system_clock::time_point fromUnix(int64_t seconds) {
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  if (seconds > kMax) return system_clock::time_point::max();
  if (seconds < -kMax) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::seconds(seconds));
}

// The length of the white-space character that starts at s[i], or 0. White space is Unicode's:
// the ASCII blanks and controls \t \n \v \f \r, and in UTF-8 U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
size_t spaceAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = at(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0, start = 0;
  while (i < s.size()) {
    if (size_t n = spaceAt(s, i)) {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

Result<Claims> decodeClaims(std::string_view part) {
  auto raw = decodePart(part);
  if (!raw) return fail(raw.error());
  auto obj = parseObject(*raw);
  if (!obj) return fail(obj.error());
  Claims c;
  std::string scope;
  int64_t iat = 0, exp = 0;
  for (auto [name, field] : {std::pair{"iss", &c.issuer},
                             {"sub", &c.subject},
                             {"aud", &c.audience},
                             {"scope", &scope}}) {
    if (auto st = readText(*obj, name, *field); !st) return fail(st.error());
  }
  if (auto st = readInt(*obj, "iat", iat); !st) return fail(st.error());
  if (auto st = readInt(*obj, "exp", exp); !st) return fail(st.error());
  c.scopes = splitFields(scope);
  c.issuedAt = fromUnix(iat);
  c.expiresAt = fromUnix(exp);
  return c;
}

// A coordinate as 32 big-endian bytes; false when the integer needs more (it is then at least
// 2^256, beyond the field).
bool putCoordinate(std::string_view value, unsigned char* out) {
  while (!value.empty() && value.front() == '\0') value.remove_prefix(1);
  if (value.size() > kCoordinate) return false;
  std::fill(out, out + kCoordinate - value.size(), 0);
  std::copy(value.begin(), value.end(), out + kCoordinate - value.size());
  return true;
}

}  // namespace

Result<PublicKey> JWK::publicKey() const {
  if (kty != "EC" || crv != "P-256") {
    return fail("mcpjwt: unsupported JWK kty/crv " + quote(kty) + "/" + quote(crv) +
                " (only EC/P-256)");
  }
  auto xb = decodePart(x);
  if (!xb) return fail(Error::wrap("mcpjwt: JWK x", xb.error()));
  auto yb = decodePart(y);
  if (!yb) return fail(Error::wrap("mcpjwt: JWK y", yb.error()));

  const Error offCurve("mcpjwt: JWK point is not on P-256");
  std::array<unsigned char, 1 + 2 * kCoordinate> point;
  point[0] = 0x04;  // uncompressed: 0x04 || x || y
  if (!putCoordinate(*xb, &point[1]) || !putCoordinate(*yb, &point[1 + kCoordinate])) {
    return fail(offCurve);
  }
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
    ERR_clear_error();
    return fail("mcpjwt: JWK: no EC key support in the crypto library");
  }
  // The import refuses coordinates that are out of range or not on the curve.
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    EVP_PKEY_free(raw);
    ERR_clear_error();
    return fail(offCurve);
  }
  std::shared_ptr<EVP_PKEY> key(raw, PkeyFree());
  // The full public-key check as well: the import's own checks are not documented as such.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return fail(offCurve);
  }
  return PublicKey(std::move(key));
}

bool PublicKey::VerifyES256(std::string_view input, std::string_view sig) const {
  if (!key_ || sig.size() != 2 * kCoordinate) return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int digestLen = 0;
  auto bytes = reinterpret_cast<const unsigned char*>(sig.data());
  BnPtr r(BN_bin2bn(bytes, kCoordinate, nullptr));
  BnPtr s(BN_bin2bn(bytes + kCoordinate, kCoordinate, nullptr));
  std::unique_ptr<ECDSA_SIG, SigFree> es(ECDSA_SIG_new());
  bool ok =
      EVP_Digest(input.data(), input.size(), digest.data(), &digestLen, sha256(), nullptr) == 1 &&
      r && s && es && ECDSA_SIG_set0(es.get(), r.get(), s.get()) == 1;
  if (ok) {
    r.release();  // owned by es from here on
    s.release();
    // DER of two INTEGERs of at most 33 bytes each: at most 72 bytes.
    std::array<unsigned char, 80> der;
    unsigned char* end = der.data();
    int derLen = i2d_ECDSA_SIG(es.get(), nullptr);
    ok = derLen > 0 && static_cast<size_t>(derLen) <= der.size() &&
         i2d_ECDSA_SIG(es.get(), &end) == derLen;
    // The verifier itself refuses r or s of 0 or at least the group order.
    PkeyCtxPtr ctx(ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr) : nullptr);
    ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), static_cast<size_t>(derLen), digest.data(),
                         digestLen) == 1;
  }
  // A refusal leaves entries on this thread's error queue, where a later TLS call on the same
  // thread would mistake them for its own.
  if (!ok) ERR_clear_error();
  return ok;
}

Result<std::shared_ptr<const KeySet>> KeySet::Parse(std::string_view json) {
  auto doc = parseObject(json);
  if (!doc) return fail(doc.error());
  std::shared_ptr<KeySet> set(new KeySet());
  auto keys = doc->find("keys");
  if (keys == doc->end() || keys->is_null()) return std::shared_ptr<const KeySet>(std::move(set));
  if (!keys->is_array()) {
    return fail(std::string("\"keys\": want an array, got ") + keys->type_name());
  }
  set->keys_.reserve(keys->size());
  for (const Json& k : *keys) {
    JWK jwk;
    if (!k.is_null()) {
      if (!k.is_object()) {
        return fail(std::string("\"keys\": want an array of objects, got ") + k.type_name());
      }
      for (auto [name, field] : {std::pair{"kty", &jwk.kty},
                                 {"crv", &jwk.crv},
                                 {"x", &jwk.x},
                                 {"y", &jwk.y},
                                 {"kid", &jwk.kid},
                                 {"alg", &jwk.alg},
                                 {"use", &jwk.use}}) {
        if (auto st = readText(k, name, *field); !st) {
          return fail(Error::wrap("\"keys\"", st.error()));
        }
      }
    }
    set->first_.try_emplace(jwk.kid, set->keys_.size());
    Result<PublicKey> key = jwk.publicKey();
    set->keys_.push_back(Entry{std::move(jwk), std::move(key)});
  }
  return std::shared_ptr<const KeySet>(std::move(set));
}

bool KeySet::HasKey(std::string_view kid) const { return first_.contains(kid); }

const KeySet::Entry* KeySet::find(std::string_view kid) const {
  auto it = first_.find(kid);
  return it == first_.end() ? nullptr : &keys_[it->second];
}

Result<Claims> Verify(std::string_view token, const KeySet& keys, const VerifyOptions& opts) {
  size_t dot1 = token.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return fail(ErrMalformed);
  }
  std::string_view headerPart = token.substr(0, dot1);
  std::string_view claimsPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sigPart = token.substr(dot2 + 1);

  auto header = decodeHeader(headerPart);
  if (!header) return fail(extend(ErrMalformed, ": header: " + header.error().message()));
  if (header->alg != "ES256") return fail(ErrUnsupportedAlg);

  const KeySet::Entry* entry = keys.find(header->kid);
  if (!entry) return fail(ErrUnknownKey);
  if (!entry->key) return fail(extend(ErrUnknownKey, ": " + entry->key.error().message()));

  auto sig = decodePart(sigPart);
  if (!sig || sig->size() != 2 * kCoordinate) return fail(extend(ErrMalformed, ": signature"));
  if (!entry->key->VerifyES256(token.substr(0, dot2), *sig)) return fail(ErrBadSignature);

  auto claims = decodeClaims(claimsPart);
  if (!claims) return fail(extend(ErrMalformed, ": claims: " + claims.error().message()));

  system_clock::time_point now = opts.now ? opts.now() : system_clock::now();
  if (!(now < claims->expiresAt)) return fail(ErrExpired);
  if (!opts.expectedIssuer.empty() && claims->issuer != opts.expectedIssuer) {
    return fail(ErrWrongIssuer);
  }
  if (!opts.expectedAudience.empty() && claims->audience != opts.expectedAudience) {
    return fail(ErrWrongAudience);
  }
  return claims;
}

std::optional<std::string> PeekKeyID(std::string_view token) {
  auto header = decodeHeader(token.substr(0, token.find('.')));
  if (!header) return std::nullopt;
  return std::move(header->kid);
}

}  // namespace yx::jwt
