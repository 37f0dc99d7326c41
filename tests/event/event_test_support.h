// Clocks for event tests: one set by hand, one that jumps back and forth between readings.
#pragma once

#include <atomic>
#include <cstdint>

#include "event/event.h"

namespace yx::event {

class FakeClock final : public Clock {
 public:
  FakeClock(int64_t mono, int64_t wall) : mono_(mono), wall_(wall) {}
  void set(int64_t mono, int64_t wall) {
    mono_ = mono;
    wall_ = wall;
  }
  int64_t Mono() override { return mono_; }
  int64_t Wall() override { return wall_; }

 private:
  std::atomic<int64_t> mono_, wall_;
};

// Readings rise overall but every few calls fall back below earlier ones.
class JitterClock final : public Clock {
 public:
  int64_t Mono() override {
    int64_t n = calls_.fetch_add(1);
    return n * 10 - (n % 7) * 25;
  }
  int64_t Wall() override { return calls_.load(); }

 private:
  std::atomic<int64_t> calls_{0};
};

}  // namespace yx::event
