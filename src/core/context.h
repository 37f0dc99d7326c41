// Cancellation and deadlines for blocking work.
//
// A Context is a cheap, copyable handle to a shared cancellation state. It ends when it is
// cancelled, when its deadline passes, or when its parent ends; after that err() tells why
// ("context canceled" or "context deadline exceeded", the sentinels below) and its stop token is
// signalled, so waits built on the token wake at once. The default Context never ends.
//
// Typical waits:
//   std::condition_variable_any cv;  ...
//   cv.wait(lock, ctx.token(), [&] { return ready; });   // woken by notify or by the context
//   std::stop_callback wake(ctx.token(), [&] { socket.cancel(); });   // wake-up callback
//
// THREAD-SAFETY: every operation may be called from any thread. Deadlines are enforced by one
// shared timer thread started on first use.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/error.h"

namespace yx {

using SteadyClock = std::chrono::steady_clock;
using Duration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context() = default;

  // A child that ends when this context ends or when it is cancelled itself.
  Context withCancel() const;
  // A child that also ends at the given deadline (or the parent's, if earlier).
  Context withDeadline(TimePoint deadline) const;
  Context withTimeout(Duration timeout) const;

  // Ends this context (and its children) with ErrCanceled. No effect on a background context or
  // on one that has already ended.
  void cancel() const;

  bool done() const { return err().has_value(); }
  // Why the context ended, or nothing while it is live.
  std::optional<Error> err() const;
  std::optional<TimePoint> deadline() const;
  // Signalled when the context ends. A background context's token never is.
  std::stop_token token() const;

  // Sleeps for `d` or until the context ends; true when the full time passed.
  bool sleepFor(Duration d) const;

 private:
  struct State;
  friend class DeadlineTimer;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context child(std::optional<TimePoint> deadline) const;

  std::shared_ptr<State> s_;
};

}  // namespace yx
