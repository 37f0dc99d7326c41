// The pool's background work: warm replenishment, orphan disposal retries, reconciliation of an
// uncertain creation. Each task runs on a thread of its own under one root context.
//
// Cancel ends the root context, so every task's calls and waits end at once, whatever deadline
// the task set for its own steps. The runner owns every thread it starts: a finished thread is
// joined when the next task starts (a long-lived pool keeps no dead threads), Join joins them
// all, and the destructor cancels and joins. A task that cannot be started (no thread, or the
// runner cancelled) is reported to the caller of Start, which gives back what it had reserved for
// it.
//
// THREAD-SAFETY: every method may be called from any thread, but Join and the destructor never
// from a task. `mu_` guards `threads_`, `finished_` and `nextID_`; the root context synchronises
// itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"

namespace yx::session {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner();

  // The context every task runs under and derives its deadlines from.
  const Context& root() const { return root_; }
  // Runs fn(root()) on a thread of its own; false when no thread could be started or the runner
  // has been cancelled.
  bool Start(std::function<void(const Context&)> fn);
  // Ends the root context, for good: Start refuses every later task.
  void Cancel() const { root_.cancel(); }
  // Waits for every task started so far to end and joins its thread.
  void Join();
  // Threads started and not yet joined.
  int Threads() const;

 private:
  bool startLocked(std::function<void(const Context&)> fn);

  const Context root_ = Context().withCancel();
  mutable std::mutex mu_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;  // tasks whose function has returned
  uint64_t nextID_ = 0;
};

}  // namespace yx::session
