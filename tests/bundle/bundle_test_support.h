// Shared pieces of the bundle and recorder tests: a bus, a recorded log, an independent SHA-256,
// file and permission helpers.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "event/event.h"
#include "testfs/temp_dir.h"
#include "wal/wal.h"

namespace yx::bundle::testing {

using ::yx::testing::readFile;
using ::yx::testing::TempDir;

inline std::shared_ptr<event::Bus> newBus(std::string sid = "s_0123456789abcdef01234567") {
  return event::NewBus(event::NewEmitter(std::move(sid), std::string(event::TenantLocal)).value());
}

inline void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The digest computed in one call, independently of the writer's streaming.
inline std::string sha256Of(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The lines of a text, each with its line feed.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Bytes that do not occur in any test's canary values: a canary only ever appears where a test
// planted it.
inline std::string filler(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 3);
  return s;
}

}  // namespace yx::bundle::testing
