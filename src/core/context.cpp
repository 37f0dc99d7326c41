#include "core/context.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace yx {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::stop_source stop;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's state alive while linked to it
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  std::mutex mu;                     // guards err
  std::optional<Error> err;          // set once, before stop is requested
  std::optional<TimePoint> timerAt;  // when registered with the deadline timer

  ~State();

  void end(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    stop.request_stop();
  }
  std::optional<Error> reason() {
    std::lock_guard lock(mu);
    return err;
  }
};

// One thread for all deadlines: sleeps until the earliest one and ends the contexts that are due.
class DeadlineTimer {
 public:
  // Forgets a context that ends before its deadline, so that short-lived contexts with long
  // deadlines do not pile up.
  void remove(TimePoint at, const Context::State* state) {
    std::lock_guard lock(mu_);
    auto [first, last] = due_.equal_range(at);
    for (auto it = first; it != last; ++it) {
      if (it->second.key == state) {
        due_.erase(it);
        return;
      }
    }
  }

  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until the process exits
    return *timer;
  }

  void add(TimePoint at, const std::shared_ptr<Context::State>& state) {
    std::lock_guard lock(mu_);
    bool earliest = due_.empty() || at < due_.begin()->first;
    due_.emplace(at, Entry{state.get(), state});
    if (!started_) {
      // A thread that cannot start now is tried again by the next deadline; until then err()
      // still reports a passed deadline, only waits are not woken by it.
      try {
        std::thread([this] { loop(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
      }
    }
    if (earliest) cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      TimePoint next = due_.begin()->first;
      if (SteadyClock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      auto state = due_.begin()->second.weak.lock();
      due_.erase(due_.begin());
      if (state) {
        lock.unlock();
        state->end(ErrDeadlineExceeded);
        state.reset();  // its destructor takes mu_
        lock.lock();
      }
    }
  }

  struct Entry {
    const Context::State* key;
    std::weak_ptr<Context::State> weak;
  };
  std::mutex mu_;  // guards due_ and started_
  std::condition_variable cv_;
  std::multimap<TimePoint, Entry> due_;
  bool started_ = false;  // the one timer thread runs; it lives as long as the process
};

Context::State::~State() {
  if (timerAt) DeadlineTimer::instance().remove(*timerAt, this);
}

Context Context::child(std::optional<TimePoint> deadline) const {
  auto s = std::make_shared<State>();
  std::optional<TimePoint> inherited = s_ ? s_->deadline : std::nullopt;
  bool ownTimer = deadline && (!inherited || *deadline < *inherited);
  s->deadline = ownTimer ? deadline : inherited;
  if (s_) {
    s->parent = s_;
    std::weak_ptr<State> weak = s;
    State* parent = s_.get();
    s->parentLink.emplace(s_->stop.get_token(), std::function<void()>([weak, parent] {
                            if (auto self = weak.lock()) {
                              self->end(parent->reason().value_or(ErrCanceled));
                            }
                          }));
  }
  if (ownTimer) {
    if (SteadyClock::now() >= *deadline) {
      s->end(ErrDeadlineExceeded);
    } else {
      s->timerAt = deadline;
      DeadlineTimer::instance().add(*deadline, s);
    }
  }
  return Context(std::move(s));
}

Context Context::withCancel() const { return child(std::nullopt); }
Context Context::withDeadline(TimePoint deadline) const { return child(deadline); }
Context Context::withTimeout(Duration timeout) const { return child(SteadyClock::now() + timeout); }

void Context::cancel() const {
  if (!s_) return;
  if (s_->deadline && SteadyClock::now() >= *s_->deadline) {
    s_->end(ErrDeadlineExceeded);
  } else {
    s_->end(ErrCanceled);
  }
}

std::optional<Error> Context::err() const {
  if (!s_) return std::nullopt;
  if (auto why = s_->reason()) return why;
  // The timer thread may not have run yet for a deadline that has just passed.
  if (s_->deadline && SteadyClock::now() >= *s_->deadline) {
    s_->end(ErrDeadlineExceeded);
    return s_->reason();
  }
  return std::nullopt;
}

std::optional<TimePoint> Context::deadline() const { return s_ ? s_->deadline : std::nullopt; }

std::stop_token Context::token() const { return s_ ? s_->stop.get_token() : std::stop_token(); }

bool Context::sleepFor(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = SteadyClock::now() + d;
  cv.wait_until(lock, token(), until, [] { return false; });
  return !done() && SteadyClock::now() >= until;
}

}  // namespace yx
