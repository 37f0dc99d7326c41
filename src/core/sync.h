// Small synchronisation pieces used across the program: a one-shot Signal (a closed channel), a
// WaitGroup, and a BoundedQueue with a non-blocking push (a buffered channel). Every blocking
// wait takes a Context so that cancellation wakes it.
//
// THREAD-SAFETY: all three are safe to share between threads; each guards its state with its own
// mutex.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace yx {

// A one-shot broadcast: fire() once, and every present and future waiter is released.
class Signal {
 public:
  void fire();
  bool fired() const;
  // True once fired; false if the context ended first.
  bool wait(const Context& ctx = {}) const;
  // True once fired; false if the timeout passed or the context ended first.
  bool waitFor(Duration timeout, const Context& ctx = {}) const;
  bool waitUntil(TimePoint deadline, const Context& ctx = {}) const;

 private:
  mutable std::mutex mu_;  // guards fired_
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

// Counts work in flight; wait() returns when the count is back at zero.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait() const;

 private:
  mutable std::mutex mu_;  // guards count_
  mutable std::condition_variable cv_;
  int count_ = 0;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Adds v unless the queue is full or closed; never blocks.
  bool tryPush(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // The oldest item; blocks while the queue is empty. Nothing when the queue is closed and
  // drained, or when the context ends.
  std::optional<T> pop(const Context& ctx = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.token(), [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // No further pushes succeed; items already queued can still be popped.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace yx
