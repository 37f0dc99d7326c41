// A browser's Target domain in memory, for the context pool's tests and benchmark.
//
// It keeps the browser's set of contexts, page targets and attached sessions, answers the five
// methods the pool sends ("Target.getBrowserContexts", "Target.createBrowserContext",
// "Target.createTarget", "Target.attachToTarget", "Target.disposeBrowserContext") the way
// Chromium does, and can be told how each method should misbehave: refuse, do the work but lose
// the reply, do the work only after the caller gave up, answer without the expected member or
// with text that is not JSON, or wait until the test lets it go on. Faults that a real browser
// cannot be made to show on demand are the reason this exists; what users see is tested against
// the real browser.
//
// THREAD-SAFETY: every method may be called from any thread; `mu_` guards all state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "session/pool.h"

namespace yx::testing {

class FakeTargetDomain : public session::Caller {
 public:
  enum class Fault {
    kNone,
    kRefuse,          // a protocol error; nothing happens in the browser
    kLostReply,       // the browser does the work, the caller gets a timeout error
    kLate,            // the work happens once the caller's context has ended; its error returns
    kMissing,         // the work happens; the result lacks its member ({} / no list)
    kGarbage,         // the work happens; the result is not JSON
    kHold,            // waits until release() (or the caller's context ends), then acts normally
    kHoldThenRefuse,  // waits like kHold, then refuses
  };

  struct CallRecord {
    std::string method;
    Json params;
    TimePoint at;
    std::thread::id thread;  // the caller's
    // Positions in one sequence of call starts and ends, so tests can tell which call ended
    // before which began; end is -1 while the call runs.
    int start = 0;
    int end = -1;
    std::string outcome;  // the error text; empty after success
  };

  // The error text of kRefuse; kLostReply gives "cdp: <method> timed out after 30s".
  static constexpr std::string_view kRefusal = "cdp: refused (code -32000)";

  // The next calls of `method` behave as listed, one fault per call, in order.
  void inject(std::string_view method, std::vector<Fault> faults);
  // Calls of `method` beyond the injected ones behave like this (kNone clears it).
  void setFault(std::string_view method, Fault f);
  // Every call without an injected or set fault refuses, loses its reply or answers without its
  // member, each with probability p/3; seeded, for stress runs.
  void setRandomFaults(double p, uint32_t seed);
  // Forgets every injected, set and random fault and lets held calls go on.
  void clearFaults();
  // Simulated time a method takes (an ordinary call sleeps that long before acting).
  void setLatency(std::string_view method, Duration d);

  // Lets every held call go on; later kHold calls are held again.
  void release();
  // Waits up to `timeout` until a call of `method` is being held.
  bool waitHeld(std::string_view method, Duration timeout);
  // Calls being held now, of every method.
  int holding() const;

  // The browser dies: its contexts are gone, every call fails and Closed() is true.
  void closeConnection();

  std::set<std::string> contexts() const;
  int count(std::string_view method) const;
  std::vector<CallRecord> calls() const;
  std::vector<CallRecord> calls(std::string_view method) const;

  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string* result) override;
  bool Closed() const override;

 private:
  Status respond(const Context& ctx, const std::string& method, const Json& params,
                 std::string_view sessionID, std::string* result);
  Fault nextFaultLocked(const std::string& method);
  // Does the method's work; the result text as the browser would send it, or its refusal.
  Result<std::string> actLocked(const std::string& method, const Json& params);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // held calls wait on it
  std::map<std::string, std::deque<Fault>, std::less<>> injected_;
  std::map<std::string, Fault, std::less<>> standing_;
  std::map<std::string, Duration, std::less<>> latency_;
  double randomP_ = 0;
  std::mt19937 rng_;
  uint64_t releaseGen_ = 0;  // bumped by release()
  std::map<std::string, int, std::less<>> held_;
  bool closed_ = false;
  std::set<std::string> contexts_;
  std::map<std::string, std::string> targets_;   // target id → context id
  std::map<std::string, std::string> attached_;  // session id → target id
  int nextID_ = 0;
  std::vector<CallRecord> calls_;
  int seq_ = 0;  // the next start or end position
};

// Records what the pool publishes.
class RecordingPublisher : public session::EventPublisher {
 public:
  struct Event {
    std::string track;
    std::string type;
    Json payload;
  };
  Status Publish(std::string_view track, std::string_view type, const Json& payload) override;
  std::vector<Event> events() const;
  std::vector<Event> events(std::string_view type) const;

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<Event> events_;
};

}  // namespace yx::testing
