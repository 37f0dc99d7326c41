#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>

#include "vault/vault.h"

namespace yx::vault {

namespace {

// Operators paste secrets as authenticator apps show them: grouped with spaces or dashes, in
// lower case, sometimes padded.
std::string normalise(std::string_view secret) {
  std::string out;
  out.reserve(secret.size());
  for (char c : secret) {
    switch (c) {
      case '\t':
      case '\n':
      case '\r':
      case ' ':
      case '-':
      case '=':
        continue;
      default:
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
  }
  return out;
}

// RFC 4648 base32, standard alphabet, no padding. Error texts name a position only: the input is
// a secret.
yx::Result<std::string> base32Decode(std::string_view s) {
  auto illegal = [](size_t at) {
    return fail("illegal base32 data at input byte " + std::to_string(at));
  };
  // A final group of 1, 3 or 6 characters cannot come from whole bytes.
  switch (s.size() % 8) {
    case 1:
    case 3:
    case 6:
      return illegal(s.size() - 1);
    default:
      break;
  }
  std::string out;
  out.reserve(s.size() * 5 / 8);
  uint32_t bits = 0;
  int nbits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<uint32_t>(c - 'A');
    } else if (c >= '2' && c <= '7') {
      v = static_cast<uint32_t>(c - '2' + 26);
    } else {
      return illegal(i);
    }
    bits = (bits << 5) | v;
    nbits += 5;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>((bits >> nbits) & 0xff));
    }
  }
  return out;
}

}  // namespace

yx::Result<std::string> TOTP(std::string_view base32Secret, std::chrono::sys_seconds t) {
  auto key = base32Decode(normalise(base32Secret));
  if (!key) return fail(Error::wrap("vault: bad TOTP secret", key.error()));

  int64_t unix = t.time_since_epoch().count();
  uint64_t counter = static_cast<uint64_t>(unix / 30);
  std::array<unsigned char, 8> msg;
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }

  // OpenSSL wants a non-null key pointer even for an empty key.
  static const unsigned char kNoKey = 0;
  const unsigned char* k =
      key->empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key->data());
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac;
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), k, static_cast<int>(key->size()), msg.data(), msg.size(), mac.data(),
           &macLen) == nullptr ||
      macLen < 20) {
    return fail("vault: computing TOTP: HMAC-SHA-1 failed");
  }

  size_t off = mac[macLen - 1] & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) |
                 (static_cast<uint32_t>(mac[off + 1]) << 16) |
                 (static_cast<uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  char code[7];
  std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(bin % 1000000));
  return std::string(code, 6);
}

}  // namespace yx::vault
