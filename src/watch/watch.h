// The watch engine: expectations about a page (an element will appear, an element will go away, a
// text will show up) evaluated inside the page instead of polled from outside.
//
// Install puts a small runtime into the page's current document and every later one
// (window.__yxWatch). Expect registers a watcher there under a fresh id (w1, w2, … per engine); a
// mutation observer re-checks every watcher after each batch of DOM mutations and, at the first
// hit, calls back through the CDP binding __yxWatchFire with the time it took. Handle receives the
// page's CDP events, delivers such firings to the waiting Expect and, after a navigation of the
// top frame, moves every pending watcher into the new document. Registrations and firings are
// published on the session's bus, track "watchers".
//
// Caller-supplied texts (kind, selector or text, id) enter page scripts only as JSON string
// literals written by the wire encoder.
//
// Threads: Handle runs on the CDP client's one event-dispatching thread, shared by every session,
// so it never makes or waits for a CDP call: re-registration after a navigation runs on the
// engine's own worker thread (started on first need, ended and joined by Close or the destructor).
// Expect runs on tool-call threads, any number at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/sync.h"

namespace yx::event {
class Bus;
}

namespace yx::watch {

// The one thing the engine needs of the browser connection: send a CDP command on a session and
// wait for its reply. `result`, when not null, receives the raw JSON text of the reply's "result"
// member.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual Status Call(const Context& ctx, std::string_view method, const Json& params,
                      std::string_view sessionID, std::string* result) = 0;
};

// The binding the page runtime calls on a hit.
inline constexpr std::string_view kBindingName = "__yxWatchFire";
// Any script of the page can call the binding; a payload longer than this (in bytes of UTF-8) is
// dropped without being decoded.
inline constexpr size_t kMaxBindingPayload = size_t{1} << 20;
// Bound of each CDP call the engine makes on its own behalf (unregistering after an expectation
// ends, re-registering after a navigation), so that a page that stopped answering (an open
// dialog, a hung renderer) cannot hold an Expect or the worker for the command timeout.
inline constexpr Duration kHousekeepingTimeout = std::chrono::seconds(3);

// The page runtime: idempotent, defines window.__yxWatch with register(id, kind, arg),
// unregister(id), checkAll() and the watcher table `watchers`.
const std::string& RuntimeScript();

// One hit reported by the page. LatencyMS is the time from registration in the page to the hit,
// by the page's monotonic clock.
struct Firing {
  std::string watcherID{};
  std::string match{};
  double latencyMS = 0;

  bool operator==(const Firing&) const = default;
};

// What Expect ends with when it does not fail: the firing, or fired false after the timeout.
struct Outcome {
  Firing firing{};
  bool fired = false;
};

// The watch engine of one page (one CDP session).
//
// THREAD-SAFETY: mu_ guards waiters_; workMu_ guards pending_, stopping_ and worker_ (the
// worker's start and join). Neither lock is held across a CDP call, and mu_ is never taken inside
// workMu_ or the other way round; a waiter's queue has its own lock, taken inside mu_. installed_,
// seq_ and dropped_ are atomic. A waiter is removed from waiters_ exactly once: by Handle on its
// firing or by Expect on its way out. The engine must outlive every Expect and Handle in progress.
class Engine {
 public:
  // `bus` may be null: then nothing is published.
  Engine(std::shared_ptr<Caller> client, std::string sess, std::shared_ptr<event::Bus> bus);
  // Close.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Enables the runtime and page domains, adds the binding, adds the runtime to every new
  // document and evaluates it in the current one, stopping at the first error (returned
  // unchanged, the engine stays uninstalled).
  Status Install(const Context& ctx);

  // Registers an expectation and waits for its firing (fired true), the timeout (fired false, no
  // error) or the end of ctx (its error). A failed registration is returned. On every way out the
  // page's watcher is unregistered, under a context of its own (the caller's may have ended).
  // Kinds the page knows: "appear" and "gone" (arg a CSS selector), "text" (arg a text the body's
  // rendered text contains); any other kind never fires.
  Result<Outcome> Expect(const Context& ctx, std::string_view kind, std::string_view arg,
                         Duration timeout);

  // Takes every CDP event of the page: firings of the binding and navigations of the top frame;
  // the rest is ignored. Never calls the browser and never waits for it.
  void Handle(std::string_view method, std::string_view params);

  // Binding calls dropped because their payload exceeded kMaxBindingPayload.
  uint64_t DroppedPayloads() const { return dropped_.load(std::memory_order_relaxed); }

  // Ends the re-registration worker (a call in progress is cancelled) and joins it. Later
  // navigations re-register nothing. Idempotent; must not run on the worker itself.
  void Close();

 private:
  struct Waiter {
    BoundedQueue<Firing> ch{1};
    std::string kind;
    std::string arg;
  };
  // What a re-registration needs of one waiter.
  struct Registration {
    std::string id;
    std::string kind;
    std::string arg;
  };

  void fired(std::string_view params);
  void navigated(std::string_view params);
  void workLoop();
  void reregister(const std::vector<Registration>& regs);
  bool pending(const std::string& id);
  Status evaluate(const Context& ctx, const std::string& expr);
  void publish(std::string_view type, const Json& payload);

  const std::shared_ptr<Caller> client_;
  const std::string sess_;
  const std::shared_ptr<event::Bus> bus_;
  std::atomic<bool> installed_{false};
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> dropped_{0};

  std::mutex mu_;  // guards waiters_
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> waiters_;

  std::mutex workMu_;               // guards pending_, stopping_, worker_
  std::condition_variable workCv_;  // the worker waits here for pending_ or stopping_
  // The pending waiters at the latest navigation not yet handled: a newer navigation replaces an
  // older one's set, whose document is gone.
  std::optional<std::vector<Registration>> pending_;
  bool stopping_ = false;
  std::thread worker_;
  // Bounds the worker's calls; cancelled by Close.
  const Context workCtx_ = Context().withCancel();
};

std::unique_ptr<Engine> NewEngine(std::shared_ptr<Caller> client, std::string sess,
                                  std::shared_ptr<event::Bus> bus);

}  // namespace yx::watch
