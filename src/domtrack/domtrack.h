// The DOM track of a recording: a script in the page serialises the document once (a snapshot)
// and then reports every change to it (mutation batches) through the CDP binding "__yxDom"; the
// track publishes each report on the session's bus, track "dom", so that the page's structure over
// time ends up in the event log.
//
// The script is registered for every new document and evaluated in the current one (whose
// snapshot comes back as the evaluation's value and is published by Start); the window
// property "__yxDomInstalled" makes it instrument a document once, and "__yxDomStop" disconnects
// its observer. Nodes carry ids from 1, kept for the document's life (held weakly). The "value"
// attribute of an element whose type is "password" or "email" is written as "***".
//
// Threads: Handle runs on the CDP client's one event-dispatching thread and never calls the
// browser: it decodes, counts and publishes (which never waits). Start and StopContext run on their
// callers' threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace yx::event {
class Bus;
}

namespace yx::domtrack {

// Send a CDP command on a session and wait for its reply; `result`, when not null, receives the
// raw JSON text of the reply's "result" member. The CDP client is handed in through
// cdp::CallerFor<domtrack::Caller>.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual Status Call(const Context& ctx, std::string_view method, const Json& params,
                      std::string_view sessionID, std::string* result) = 0;
};

inline constexpr std::string_view kBindingName = "__yxDom";
// Any script of the page can call the binding; a payload longer than this (in bytes of UTF-8) is
// dropped and counted without being decoded further.
inline constexpr size_t kMaxBindingPayload = size_t{1} << 20;

// The page script registered for new documents: it reports its snapshot through the binding.
const std::string& PageScript();
// The same script for the current document, evaluated at start: its value is the snapshot record
// as JSON text (nothing when the document is still loading or was instrumented before), which
// Start publishes itself.
const std::string& CurrentDocumentScript();

struct Counts {
  uint64_t snapshots = 0;
  uint64_t mutations = 0;
};

// One recording's DOM track.
//
// THREAD-SAFETY: Handle from one thread at a time (the event-dispatching thread); Stats and
// DroppedPayloads from any; StopContext from any, serialised by stopMu_, which guards scriptID_ use
// during stops and the three "done" flags. snapshots_, mutations_, dropped_ and installed_ are
// atomics.
class Track {
 public:
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  // Takes a CDP event of the recorded session; anything but "Runtime.bindingCalled" of "__yxDom"
  // with a "snapshot" or "mutation" record is ignored. Never blocks.
  void Handle(std::string_view method, std::string_view params);

  Counts Stats() const;
  // Binding calls dropped because their payload exceeded kMaxBindingPayload.
  uint64_t DroppedPayloads() const { return dropped_.load(std::memory_order_relaxed); }

  // Removes the new-document script and the binding and stops the observer of the current
  // document, each step only until it has once succeeded; failures are joined in order
  // ("remove DOM bootstrap: %w", "remove DOM binding: %w", "stop DOM observer: %w") and their
  // steps are retried by the next call. Every call uses ctx. Nothing to do once all three are done.
  Status StopContext(const Context& ctx);
  Status Stop() { return StopContext(Context()); }

 private:
  friend Result<std::unique_ptr<Track>> Start(const Context&, std::shared_ptr<Caller>, std::string,
                                              std::shared_ptr<event::Bus>);
  Track(std::shared_ptr<Caller> client, std::string sess, std::shared_ptr<event::Bus> bus)
      : client_(std::move(client)), sess_(std::move(sess)), bus_(std::move(bus)) {}
  void undo();
  void firstSnapshot(std::string_view raw);
  // Counts and publishes a "snapshot" or "mutation" record; ignores anything else.
  void accept(std::string payload);

  const std::shared_ptr<Caller> client_;
  const std::string sess_;
  const std::shared_ptr<event::Bus> bus_;  // may be null
  std::atomic<uint64_t> snapshots_{0};
  std::atomic<uint64_t> mutations_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> installed_{false};
  std::string scriptID_;  // set by Start, read by stops
  std::mutex stopMu_;     // guards the three flags below
  bool bootstrapRemoved_ = false;
  bool bindingRemoved_ = false;
  bool observerStopped_ = false;
};

// Enables the runtime and page domains, adds the binding, registers the page script for new
// documents and evaluates it in the current one. The first error is returned unchanged; after a
// failed registration or evaluation the script and the binding are removed again first.
Result<std::unique_ptr<Track>> Start(const Context& ctx, std::shared_ptr<Caller> client,
                                     std::string sess, std::shared_ptr<event::Bus> bus);

}  // namespace yx::domtrack
