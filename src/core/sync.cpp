/*
 * Signal and WaitGroup each keep a flag or counter behind their own mutex and condition variable.
 * Signal's waits use the stop-token overloads, so an ending context wakes them, and they return
 * the predicate's final value.
 */
#include "core/sync.h"

namespace yx {

void Signal::fire() {
  {
    std::lock_guard lock(mu_);
    // Notifying after releasing the lock lets woken waiters take the mutex at once.
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Signal::wait(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, ctx.token(), [&] { return fired_; });
}

bool Signal::waitFor(Duration timeout, const Context& ctx) const {
  return waitUntil(SteadyClock::now() + timeout, ctx);
}

bool Signal::waitUntil(TimePoint deadline, const Context& ctx) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, ctx.token(), deadline, [&] { return fired_; });
}

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

void WaitGroup::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

}  // namespace yx
