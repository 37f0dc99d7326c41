// The browser's DevTools connection: one WebSocket to the browser's debugging endpoint, carrying
// commands with their responses and the browser's events.
//
// Everything else in the program reaches the browser through Caller::Call (send a command,
// optionally inside a CDP session, and wait for its result) or Caller::CallBatch (send several
// without waiting between them, then wait for all their results). The Client correlates
// responses with commands, bounds the commands in flight, delivers events to one handler in
// arrival order from a bounded queue, and counts the events it had to drop, per CDP session, so
// that recordings can report their losses (DropTracker).
//
// Threads: a Client runs one reading thread (the only reader of the connection) and one
// dispatching thread (the only caller of the event handler). Call may be used from any number of
// threads at once. WSConn has no thread of its own: the reading thread receives, each caller sends
// its own command.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace yx::cdp {

// A CDP session id ("sessionId" of the protocol); empty means the browser-level connection.
using SessionID = std::string;

// The browser's refusal of a command: the "error" member of a response. Call returns it as the
// data of its error (`err.as<ProtocolError>()`), so callers can tell a browser-side refusal, and
// its code, from a transport failure.
struct ProtocolError {
  int64_t code = 0;
  std::string message{};
  std::string data{};

  // "cdp: <message> (code <code>)", with ": <data>" appended when data is not empty.
  std::string text() const;
  Error toError() const;
};

// One message on the socket, in either direction. Raw members hold compact JSON text exactly as
// it crossed the wire and are empty when absent.
struct Message {
  int64_t id = 0;
  std::string method{};
  std::string params{};  // raw JSON
  std::string result{};  // raw JSON
  std::optional<ProtocolError> error{};
  SessionID sessionID{};

  // An event has no id and a method; everything else is a response.
  bool isEvent() const { return id == 0 && !method.empty(); }
};

// The wire form: members in the order id, method, params, result, error, sessionId, each left out
// when empty or zero. Fails when a raw member is not valid JSON.
Result<std::string> encodeMessage(const Message& m);
// Reads one frame's text. Unknown members are ignored and null members count as absent.
Result<Message> decodeMessage(std::string_view frame);

// The transport under a Client.
class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks until one whole message has arrived, or the connection has failed or been closed.
  virtual Result<Message> Read(const Context& ctx) = 0;
  // Sends one message; one writer at a time. A caller that is still waiting to send when ctx ends
  // or `until` passes (whichever comes first) gets that error and nothing of the message is sent;
  // nothing is sent for a ctx that has already ended.
  virtual Status Write(const Context& ctx, const Message& m, std::optional<TimePoint> until) = 0;
  // Closes the connection at once; a Read or Write in progress fails.
  virtual Status Close() = 0;
  // Whether a Read would return at once (a message is already received). The client wakes its
  // dispatching thread once per burst of events instead of once per event with it.
  virtual bool Buffered() { return false; }
};

// The WebSocket connection to the browser, made by DialWS.
//
// THREAD-SAFETY: one thread may Read while others Write and Close. The connection's `mu` guards the
// Beast stream and everything it does (it is the stream's strand): it is held while bytes are
// handed to Beast, while a write is started or resumed and while completions run, and never while
// a thread waits for the socket or sends. It also guards the turn to send, which admits one Write
// at a time; the others wait for it on a condition variable of `mu`, each until its context ends.
// Only the reading thread reads the socket.
class WSConn final : public Conn {
 public:
  ~WSConn() override;
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // Reads the next whole message, text or binary. The context is not consulted: only Close, or
  // the connection ending, stops a Read.
  Result<Message> Read(const Context& ctx) override;
  // Sends the message as one text message. The caller's context and `until` bound only the wait
  // for the turn to send (and for room in a full socket before the first byte): once the message
  // has begun it is finished, past the deadline if need be, so that the connection stays usable
  // for everyone else. A browser that stops reading altogether holds the writer until the
  // connection fails or Close.
  Status Write(const Context& ctx, const Message& m, std::optional<TimePoint> until) override;
  // Closes the socket at once, without a closing handshake.
  Status Close() override;
  bool Buffered() override;

  struct Impl;

 private:
  friend Result<std::unique_ptr<WSConn>> DialWS(const Context& ctx, std::string_view url);
  explicit WSConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens the WebSocket at url ("ws://host:port/path"), sending kCDPOrigin as "Origin". The whole
// dial (name lookup, connect, handshake) ends at the earlier of ctx's deadline and 20 s.
Result<std::unique_ptr<WSConn>> DialWS(const Context& ctx, std::string_view url);

// One command of a batch (Caller::CallBatch).
struct Command {
  std::string method{};
  Json params{};  // null sends none
};

// The one capability that browser-driving code needs. Modules declare their own copy of this
// interface (same signatures; CallBatch only where they need it) and are handed the Client through
// CallerFor.
//
// params: the command's parameters; null sends none. sessionID: the CDP session, empty for the
// browser. result: when not null, receives the text of the response's "result" member exactly as
// the browser sent it (left unchanged when the response has none); the caller decodes what it
// needs, for instance with decodeResult.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual Status Call(const Context& ctx, std::string_view method, const Json& params,
                      std::string_view sessionID, std::string* result) = 0;
  // Sends the commands in order, each without waiting for the answers of those before it, and
  // waits for all their answers: one entry per command, in order, holding the text of its
  // response's "result" member (empty when it has none) or its own error, with the texts of Call.
  // One failing command does not stop the others. Once ctx ends nothing more is sent, and every
  // command not yet answered gets ctx's error at once.
  virtual std::vector<Result<std::string>> CallBatch(const Context& ctx,
                                                     std::span<const Command> commands,
                                                     std::string_view sessionID) = 0;
};

// Adapts any Caller to another module's own interface of the same shape.
template <class Interface>
class CallerFor final : public Interface {
 public:
  explicit CallerFor(std::shared_ptr<Caller> caller) : caller_(std::move(caller)) {}
  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string* result) override {
    return caller_->Call(ctx, method, params, sessionID, result);
  }

 private:
  std::shared_ptr<Caller> caller_;
};

// An interface that declares CallBatch besides Call.
template <class Interface>
concept WithCallBatch = requires(Interface& i, std::span<const Command> cmds) {
  i.CallBatch(Context(), cmds, std::string_view());
};

// CallerFor of an interface that also declares CallBatch.
template <WithCallBatch Interface>
class CallerFor<Interface> final : public Interface {
 public:
  explicit CallerFor(std::shared_ptr<Caller> caller) : caller_(std::move(caller)) {}
  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string* result) override {
    return caller_->Call(ctx, method, params, sessionID, result);
  }
  std::vector<Result<std::string>> CallBatch(const Context& ctx, std::span<const Command> commands,
                                             std::string_view sessionID) override {
    return caller_->CallBatch(ctx, commands, sessionID);
  }

 private:
  std::shared_ptr<Caller> caller_;
};

// Parses a raw result as JSON; the error reads "cdp: unmarshalling <method> result: <cause>". An
// empty (absent) or null result reads as an empty object.
Result<Json> decodeResult(std::string_view method, std::string_view raw);

// Anything that counts dropped events per CDP session; the Client does.
class DropCounter {
 public:
  virtual ~DropCounter() = default;
  virtual uint64_t DroppedEventsForSession(std::string_view sessionID) const = 0;
};

// Options of New; a value below 1 selects the default.
struct Options {
  int64_t pendingLimit = 0;      // commands awaiting a response at once; default 512
  int64_t eventBuffer = 0;       // events queued for the handler; default 4096
  Duration commandTimeout{};     // longest Call, from before its write; default 30 s
  int64_t eventBufferBytes = 0;  // text of the queued events (method, session id, params);
                                 // default 64 MiB
};

inline constexpr int64_t kDefaultPendingLimit = 512;
inline constexpr int64_t kDefaultEventBuffer = 4096;
inline constexpr int64_t kDefaultEventBufferBytes = int64_t{64} << 20;
inline constexpr Duration kDefaultCommandTimeout = std::chrono::seconds(30);
// Most commands of one batch awaiting their responses at once: enough to keep the browser busy,
// and few enough to leave most of the pending table to other callers.
inline constexpr size_t kBatchWindow = 64;

// Receives each event: (method, CDP session id, raw params, empty when the event has none). The
// views are valid during the call.
using EventHandler = std::function<void(std::string_view method, std::string_view sessionID,
                                        std::string_view params)>;

// The CDP client over one connection.
//
// THREAD-SAFETY: every public operation may be called from any thread. `mu_` guards `pending_`,
// `closed_` (and each waiter's closed mark) and `onLost_`; the lock of a pending entry's waiter
// (one per Call, one shared by the commands of a batch) guards the entry's response slot; the event
// queue has its own lock; `dropMu_` guards `droppedBySession_` (written by the reading thread
// only); `closeMu_` guards the progress of Close; `nextID_`, `dropped_` and the handler reference
// are atomic. Lock order: `mu_` before a waiter's lock and before the event queue's; `closeMu_` is
// never held with another lock nor while joining a thread. The event handler runs on the
// dispatching thread, one event at a time; it may itself Call, but while it runs no other event is
// delivered. The handler may Close the client (that Close does not wait for the dispatching thread,
// the destructor does) but must not destroy it.
class Client final : public Caller, public DropCounter {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the command and waits for its response. The command timeout bounds the whole call, the
  // wait to send included, and ctx may end it sooner; only a frame already partly sent is finished
  // first (see WSConn::Write). Nothing is sent when ctx has already ended. A browser refusal comes
  // back as an error carrying ProtocolError.
  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string* result) override;
  // Pipelines the commands: at most kBatchWindow of them (never more than the pending limit) are
  // awaiting their responses at once, the next ones going out as answers come in. The command
  // timeout bounds the whole batch, from its start. A command that finds the pending table full
  // waits for the batch's own earlier commands to make room, or, with none of them in flight, is
  // refused as Call would refuse it.
  std::vector<Result<std::string>> CallBatch(const Context& ctx, std::span<const Command> commands,
                                             std::string_view sessionID) override;

  // Installs the event handler, replacing any previous one; an empty handler removes it. Without
  // a handler, events are consumed and discarded.
  void OnEvent(EventHandler handler);

  // Closes the client and its connection, waits for both threads (from the event handler: for the
  // reading thread only), and returns the connection's close error. A call while another Close is
  // under way waits for it (from the event handler it returns at once); later calls return
  // nothing.
  Status Close();
  // Whether the client has closed, by Close or because the connection failed.
  bool Closed() const;

  // Installs the handler called once, on the reading thread, when the connection ends other than
  // by Close (the browser closed it, or a read failed); reason is the read's error. Install it
  // before the connection can end: a loss before that is not reported. The handler must neither
  // Close nor destroy the client.
  void OnConnectionLost(std::function<void(const Error& reason)> handler);

  uint64_t DroppedEvents() const { return dropped_.load(); }
  uint64_t DroppedEventsForSession(std::string_view sessionID) const override;

 private:
  friend std::unique_ptr<Client> New(std::unique_ptr<Conn> conn, Options opts);
  struct Waiter;
  struct Pending;
  class EventQueue;

  Client(std::unique_ptr<Conn> conn, Options opts);
  void readLoop();
  void dispatchLoop();
  // Marks the client closed; true for the call that did it.
  bool shutdown();

  std::unique_ptr<Conn> conn_;
  const Options opts_;
  std::atomic<int64_t> nextID_{0};
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
  std::function<void(const Error&)> onLost_;  // guarded by mu_
  std::unique_ptr<EventQueue> events_;
  std::atomic<std::shared_ptr<const EventHandler>> handler_;
  std::atomic<uint64_t> dropped_{0};
  mutable std::shared_mutex dropMu_;
  std::map<SessionID, uint64_t, std::less<>> droppedBySession_;
  std::mutex closeMu_;  // guards closeStarted_ and closeDone_
  std::condition_variable closeDoneCv_;
  bool closeStarted_ = false;
  bool closeDone_ = false;
  std::thread reader_;
  std::thread dispatcher_;
  std::thread::id readerID_;      // set once at start
  std::thread::id dispatcherID_;  // set once at start
};

// Starts a client over conn: both threads run from here on. Cannot fail.
std::unique_ptr<Client> New(std::unique_ptr<Conn> conn, Options opts = {});

// Counts, for one consumer, the events dropped in a chosen set of sessions since the consumer
// started watching them.
//
// THREAD-SAFETY: `mu_` guards `baseline_`; the counter must outlive the tracker.
class DropTracker {
 public:
  // counter may be null: the tracker then tracks nothing and reports 0.
  DropTracker(const DropCounter* counter, std::span<const SessionID> sessions);

  // Starts watching a session that already existed: drops before now are not charged.
  void Track(std::string_view sessionID);
  // Starts watching a session created after tracking began: all of its drops count.
  void TrackNew(std::string_view sessionID);
  uint64_t DroppedEvents() const;

 private:
  const DropCounter* counter_;
  mutable std::mutex mu_;
  std::map<SessionID, uint64_t, std::less<>> baseline_;
};

std::unique_ptr<DropTracker> NewDropTracker(const DropCounter* counter,
                                            std::span<const SessionID> sessions = {});

}  // namespace yx::cdp
