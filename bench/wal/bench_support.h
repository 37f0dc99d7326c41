// Helpers of the log benchmarks: a scratch directory on the disk (not a memory file system),
// free-space checks and payloads shaped like recorded browser events.
#pragma once

#include <stdlib.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace yx::wal::bench {

// Where the benchmarks write: /var/tmp is disk-backed where /tmp may be memory.
inline const char* kScratchRoot = "/var/tmp";

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = std::string(kScratchRoot) + "/yx-bench-wal-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline uint64_t freeBytes(const char* dir) {
  struct statvfs st {};
  if (::statvfs(dir, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// A payload like a recorded network event, about `size` bytes of JSON.
inline std::string networkPayload(int i, size_t size) {
  std::string url = "https://example.test/assets/app-" + std::to_string(i) + ".js?v=";
  std::string head = R"({"requestId":")" + std::to_string(1000 + i) + R"(.1","timestamp":)" +
                     std::to_string(12345 + i) + R"(.678,"type":"Script","response":{"url":")";
  std::string tail = R"(","status":200,"mimeType":"application/javascript"}})";
  size_t fixed = head.size() + url.size() + tail.size();
  if (size > fixed) url.append(size - fixed, 'x');
  return head + url + tail;
}

}  // namespace yx::wal::bench
