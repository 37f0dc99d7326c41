// Keys and tokens for the verifier's tests and benchmark, made with the crypto library itself:
// a P-256 key pair, its JWK, and compact tokens signed with it.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/json.h"

namespace yx::jwt::testing {

// The order n of the P-256 group, big-endian.
inline std::string groupOrder() {
  return *hexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
}
// The prime p of the P-256 field, big-endian.
inline std::string fieldPrime() {
  return *hexDecode("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
}

class TestKey {
 public:
  // A fresh key pair on P-256.
  TestKey() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("EVP_EC_gen failed");
  }

  // The affine coordinates, 32 big-endian bytes each.
  std::string x() const { return coordinate(OSSL_PKEY_PARAM_EC_PUB_X); }
  std::string y() const { return coordinate(OSSL_PKEY_PARAM_EC_PUB_Y); }

  Json jwk(std::string_view kid) const {
    return {{"kty", "EC"},
            {"crv", "P-256"},
            {"x", base64URLEncode(x())},
            {"y", base64URLEncode(y())},
            {"kid", kid},
            {"alg", "ES256"},
            {"use", "sig"}};
  }

  // The DER form of an ECDSA signature of SHA-256(input).
  std::string signDER(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      throw std::runtime_error("EVP_DigestSign failed");
    }
    std::string der(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      throw std::runtime_error("EVP_DigestSign failed");
    }
    der.resize(len);
    return der;
  }

  // The JWS form: r || s, 32 big-endian bytes each.
  std::string sign(std::string_view input) const {
    std::string der = signDER(input);
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
    if (!sig) throw std::runtime_error("d2i_ECDSA_SIG failed");
    std::string out(64, '\0');
    auto buf = reinterpret_cast<unsigned char*>(out.data());
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), buf, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), buf + 32, 32);
    return out;
  }

 private:
  std::string coordinate(const char* name) const {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), name, &bn) != 1) {
      throw std::runtime_error("EVP_PKEY_get_bn_param failed");
    }
    std::string out(32, '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_free(bn);
    return out;
  }

  std::shared_ptr<EVP_PKEY> key_;
};

// "<header part>.<claims part>" signed by key: the compact token.
inline std::string signParts(const TestKey& key, std::string_view headerPart,
                             std::string_view claimsPart) {
  std::string input = std::string(headerPart) + "." + std::string(claimsPart);
  return input + "." + base64URLEncode(key.sign(input));
}

// A compact token of the given header and claims texts (not necessarily JSON).
inline std::string makeRawToken(const TestKey& key, std::string_view header,
                                std::string_view claims) {
  return signParts(key, base64URLEncode(header), base64URLEncode(claims));
}

inline std::string makeToken(const TestKey& key, const Json& header, const Json& claims) {
  return makeRawToken(key, toJSON(header), toJSON(claims));
}

}  // namespace yx::jwt::testing
