// Shared pieces of the log tests: a temporary directory, file helpers, a bus.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "event/event.h"
#include "testfs/temp_dir.h"

namespace yx::wal::testing {

using ::yx::testing::readFile;
using ::yx::testing::TempDir;

inline void writeFile(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
}

// Stamps every event with the same times, so that line lengths depend on content alone.
class FixedClock final : public event::Clock {
 public:
  int64_t Mono() override { return 1000; }
  int64_t Wall() override { return 1700000000000000000; }
};

inline std::shared_ptr<event::Bus> newBus(bool fixedClock = false) {
  std::shared_ptr<event::Clock> clock;
  if (fixedClock) clock = std::make_shared<FixedClock>();
  return event::NewBus(
      event::NewEmitter("s_wal", std::string(event::TenantLocal), std::move(clock)).value());
}

// A JSON text of n+2 bytes: `fill` repeated n times between `open` and `close`.
inline std::string filled(size_t n, char fill, char open = '"', char close = '"') {
  std::string s(n + 2, fill);
  s.front() = open;
  s.back() = close;
  return s;
}

inline std::string lineOf(const event::Event& ev) { return event::Marshal(ev) + "\n"; }

}  // namespace yx::wal::testing
