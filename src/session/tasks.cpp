#include "session/tasks.h"

#include <system_error>
#include <utility>

namespace yx::session {

TaskRunner::~TaskRunner() {
  Cancel();
  Join();
}

bool TaskRunner::Start(std::function<void(const Context&)> fn) {
  std::vector<std::thread> ended;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    for (uint64_t id : finished_) {
      if (auto node = threads_.extract(id)) ended.push_back(std::move(node.mapped()));
    }
    finished_.clear();
    // Checked under the lock Join takes: a task is either refused here or joined there.
    if (!root_.done()) started = startLocked(std::move(fn));
  }
  // These have recorded their end and touch nothing of ours any more: each join is immediate.
  for (std::thread& t : ended) t.join();
  return started;
}

bool TaskRunner::startLocked(std::function<void(const Context&)> fn) {
  const uint64_t id = nextID_++;
  // The slot exists before the thread, so that no failure can leave a running thread without an
  // owner. The thread cannot record its end before the caller gives mu_ back.
  auto slot = threads_.emplace(id, std::thread()).first;
  try {
    slot->second = std::thread([this, id, fn = std::move(fn)] {
      fn(root_);
      std::lock_guard lock(mu_);
      finished_.push_back(id);
    });
    return true;
  } catch (const std::system_error&) {
    threads_.erase(slot);
    return false;
  }
}

void TaskRunner::Join() {
  std::map<uint64_t, std::thread> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
    finished_.clear();
  }
  // Each ends once its task has returned; after Cancel every task returns at its next call or
  // wait.
  for (auto& [id, t] : all) t.join();
}

int TaskRunner::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

}  // namespace yx::session
