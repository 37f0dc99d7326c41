// Verification of compact JSON Web Tokens signed with ES256 (ECDSA over P-256 with SHA-256)
// against a JSON Web Key Set.
//
// Exactly one algorithm and one key type are accepted. Verify checks the signature, then expiry,
// issuer and audience, and returns the token's claims with its scopes split out. The reasons for
// a refusal are distinct error values, compared with err.is(ErrX).
//
// THREAD-SAFETY: Verify and PeekKeyID are pure functions. A KeySet is immutable once parsed and
// may be shared between threads (std::shared_ptr<const KeySet>); so may a PublicKey.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace yx::jwt {

extern const Error ErrMalformed;       // "mcpjwt: malformed token"
extern const Error ErrUnsupportedAlg;  // "mcpjwt: unsupported or unexpected alg"
extern const Error ErrUnknownKey;      // "mcpjwt: unknown signing key (kid not in JWKS)"
extern const Error ErrBadSignature;    // "mcpjwt: signature verification failed"
extern const Error ErrExpired;         // "mcpjwt: token expired"
extern const Error ErrWrongIssuer;     // "mcpjwt: unexpected issuer"
extern const Error ErrWrongAudience;   // "mcpjwt: unexpected audience"

struct Claims {
  std::string issuer{}, subject{}, audience{};
  // The "scope" claim split at runs of white space; empty when the claim is absent or empty.
  std::vector<std::string> scopes{};
  // From "iat" and "exp"; a claim that is absent gives the epoch itself. Values beyond what a
  // time_point holds (about ±292 years from the epoch) are clamped to its range.
  std::chrono::system_clock::time_point issuedAt{}, expiresAt{};
};

struct VerifyOptions {
  std::string expectedIssuer{};                                  // empty: not checked
  std::string expectedAudience{};                                // empty: not checked
  std::function<std::chrono::system_clock::time_point()> now{};  // empty: the wall clock
};

// A P-256 public key, ready to verify signatures.
class PublicKey {
 public:
  // True when sig (r || s, 32 bytes each, unsigned big-endian) is a valid ECDSA signature of
  // SHA-256(input) by this key. Out-of-range r or s are invalid.
  bool VerifyES256(std::string_view input, std::string_view sig) const;

 private:
  friend struct JWK;
  explicit PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// One key of a key set as sent; every member is text ("alg" and "use" are read and ignored).
struct JWK {
  std::string kty{}, crv{}, x{}, y{}, kid{}, alg{}, use{};

  // The key as a P-256 point: "kty" "EC", "crv" "P-256", "x" and "y" the affine coordinates as
  // unsigned big-endian integers. A point that is not on the curve is refused.
  Result<PublicKey> publicKey() const;
};

class KeySet;

// Verifies one compact token: shape, header, "alg", key, signature, claims, expiry, issuer,
// audience, in that order; the first failure is the error.
Result<Claims> Verify(std::string_view token, const KeySet& keys, const VerifyOptions& opts = {});

// A parsed key set ({"keys":[...]}). Every key is turned into a public key while parsing, and
// the outcome (key or error) is kept, so that verifying many tokens against one KeySet does no
// key work; a key that cannot be used does not fail the set, only the tokens that name it.
class KeySet {
 public:
  static Result<std::shared_ptr<const KeySet>> Parse(std::string_view json);

  bool HasKey(std::string_view kid) const;  // a key with exactly this "kid" ("" = no kid)
  size_t size() const { return keys_.size(); }

 private:
  struct Entry {
    JWK jwk;
    Result<PublicKey> key;
  };
  KeySet() = default;
  // The first key with this "kid", or nullptr.
  const Entry* find(std::string_view kid) const;
  friend Result<Claims> Verify(std::string_view, const KeySet&, const VerifyOptions&);

  std::vector<Entry> keys_;
  std::map<std::string, size_t, std::less<>> first_;  // kid -> index of its first key in keys_
};

// The "kid" of the token's header ("" when it has none) without verifying anything; nothing when
// the header does not decode.
std::optional<std::string> PeekKeyID(std::string_view token);

}  // namespace yx::jwt
