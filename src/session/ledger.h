// The pool's books: which contexts exist and in whose hands, what acquisitions have reserved, and
// the counts that the limit and Close depend on.
//
// THREAD-SAFETY: `mu` guards every field below it. It is never held across a CDP call; the
// creation lock (Pool::Impl::createMu) and the close gate are taken before it, never after.
// Invariant under `mu`: a context id is in at most one of `warm`, an `active` session and
// `orphans`.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/sync.h"
#include "session/pool.h"
#include "session/target.h"

namespace yx::session {

struct Ledger {
  // One release in progress; concurrent releases of the session share it.
  struct ReleaseAttempt {
    Signal done;
    std::optional<Error> err;  // set under mu before done fires
  };

  mutable std::mutex mu;
  std::condition_variable_any producersCv;  // notified when producers drops to zero
  std::deque<std::string> warm;             // ready contexts, oldest first
  std::map<std::string, Session, std::less<>> active;
  std::map<std::string, std::shared_ptr<ReleaseAttempt>, std::less<>> releasing;
  IDSet orphans;         // created by the pool, not (yet) disposed of; they hold capacity
  IDSet orphanRetrying;  // orphans with a retry task running
  // The contexts that existed before a creation whose outcome is unknown; nothing otherwise.
  std::optional<IDSet> uncertainBefore;
  bool reconcilingCreate = false;  // a reconciliation task is running
  int producers = 0;               // acquisitions in flight and background tasks
  int allocating = 0;              // acquisitions between their reservation and their commit
  int warming = 0;                 // warm contexts reserved by replenishment, not yet produced
  bool closed = false;
  IDSet reservedID;  // generated session ids held by acquisitions in flight
  // Every context the pool created (or found through reconciliation) and has not yet seen
  // disposed of, including contexts in the hands of an acquisition or a replenishment between
  // creation and being filed as warm, active or orphan. The snapshot before a creation when the
  // browser does not list its contexts.
  IDSet live;
  int releaseJoiners = 0;  // releases waiting on another caller's attempt

  // |active| + allocating + |orphans| + (1 while a creation is unreconciled); warm contexts do
  // not count.
  size_t capacityCountLocked() const {
    return active.size() + static_cast<size_t>(allocating) + orphans.size() +
           (uncertainBefore ? 1 : 0);
  }

  void producerDoneLocked() {
    if (--producers == 0) producersCv.notify_all();
  }
  void producerDone() {
    std::lock_guard lock(mu);
    producerDoneLocked();
  }

  // "s_" and 24 lower-case hex digits from `entropy`, not active and not reserved; reserved
  // here.
  Result<std::string> reserveSessionIDLocked(
      const std::function<Result<std::string>(size_t)>& entropy);
};

}  // namespace yx::session
