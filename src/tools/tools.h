// The tool layer: what every "tools/call" does around the tool itself, the per-session state the
// tools share, and the tools.
//
// A call is decoded into one argument record, finds its session, takes the session's tool lock,
// passes the closing and takeover gates, runs, and has every text it returns (and its error)
// scrubbed of the credentials typed into that session. The five tools that must answer while
// another tool of the session runs (status, cancel and the three dialog tools) skip the lock,
// the gates and that scrub; the reply frame still masks what they return.
//
// THREAD-SAFETY: tool calls run concurrently, each on its own thread. `mu` guards the six session
// tables, the `recording`, `closing` and `closeBundle` fields of every state and the `active` and
// `byTarget` fields of every tab set; it is held for table accesses only, never across a CDP
// call, a wait or another lock's acquisition, except that a tab set's `attachMu` is held around
// it. Lock order: a state's `vaultMu`, then a tab set's `attachMu`, then `mu`. The state's field
// locks (`actionMu`, `takeoverMu`, ...) are taken briefly, alone, with at most `vaultMu` held
// around them. routeEvent runs on the CDP client's one dispatching thread and never waits for the
// browser.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cdp/cdp.h"
#include "command/command.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "event/event.h"
#include "resolve/resolve.h"
#include "rpc/rpc.h"
#include "session/pool.h"
#include "vault/vault.h"
#include "watch/watch.h"

namespace yx::tools {

// The "signals" argument: what the agent knows of an element it cannot name by ref or selector.
struct SignalsArg {
  resolve::Signals signals{};
  double threshold = 0;
  double ambiguityMargin = 0;
};

// One rule of yx_set_header_overrides.
struct HeaderOverrideArg {
  std::string urlPattern{};
  std::map<std::string, std::string> set{};
  std::vector<std::string> remove{};
};

// Every tool's arguments, decoded into one record; a tool reads the members it needs.
struct Args {
  std::string sessionID, url, ref, selector;
  std::optional<SignalsArg> signals;
  std::string text, expression, key, predicate, name, kind, arg;
  int64_t timeoutMS = 0;
  std::string value;
  bool checked = false;
  int64_t dx = 0, dy = 0;
  double x = 0, y = 0, toX = 0, toY = 0;
  bool screenshots = false;
  int64_t screenshotIntervalMS = 0;
  bool noVideo = false, dom = false;
  std::string tabID;
  std::optional<int64_t> tabIndex;  // absent and null differ from 0
  std::vector<Json> cookies;
  std::string path, downloadGUID;
  bool accept = false;
  std::string promptText, urlPattern, method, requestID;
  std::map<std::string, std::string> fields;
  std::vector<std::string> patterns;
  std::vector<HeaderOverrideArg> overrides;
  std::string reason;
  std::string storageState;  // raw JSON text; empty when absent, "null" when null
};

// Decodes a tool's "arguments" text. Keys match exactly first, then ignoring letter case; unknown
// keys are ignored; null leaves a member at its zero value; a wrong JSON type is an error naming
// the key.
Result<Args> decodeArgs(std::string_view raw);

// The target of an element tool, built from the arguments.
command::Target targetOf(const Args& a);
// How success messages name a target.
std::string targetLabel(const command::Target& t);

// The gate for every address the server itself navigates to: http(s) and about:blank only.
Status safeNavURL(std::string_view raw);

// Whether a caller-supplied CSS selector tests an element's value attribute with a partial match
// (^= $= *= ~= |=): on a page that mirrors typed text into that attribute, such a selector answers
// one character of a secret at a time.
bool selectorProbesValue(std::string_view selector);

// The per-session tool lock. Calls get it in the order they asked for it (a close asked for before
// a page tool runs before it), and a call that waits stops waiting when its context ends, so a
// cancelled or timed-out call queued behind a long one returns at once.
class SessionLock {
 public:
  Status lock(const Context& ctx);
  void unlock();

 private:
  std::mutex mu_;  // guards the three fields below
  std::condition_variable_any cv_;
  uint64_t next_ = 0;             // the ticket the next caller gets
  uint64_t serving_ = 0;          // the ticket that holds the lock, or may take it
  std::set<uint64_t> abandoned_;  // tickets whose callers stopped waiting
};

// One attached page of a session: its executor, its watch engine and its CDP session.
struct TabEntry {
  std::shared_ptr<command::Executor> exec;
  std::shared_ptr<watch::Engine> engine;
  std::string sess;
};

// The pages of one session. `active` and `byTarget` are guarded by the host's `mu`; `attachMu`
// serialises attaching and activating tabs.
struct TabSet {
  std::string contextID;
  std::string active;
  std::map<std::string, TabEntry, std::less<>> byTarget;
  std::mutex attachMu;
};

// One page of the browser's target list ("Target.getTargets").
struct TargetInfo {
  std::string targetID, type, url, title, browserContextID;
};

// A running recording and what starts one (tools/recording.h).
struct Recording;
struct RecordOptions;

// --- Dialogs (dialogs.cpp) ---

// One JavaScript dialog of a session's first page.
struct DialogRecord {
  int64_t seq = 0;  // number of the dialog within its session, from 1
  std::string type, message, url, defaultPrompt;
  bool handled = false, accepted = false;
  std::string promptText;
  bool autoHandled = false;
};

// The automatic answer to one dialog, on a thread of its own. `done` is set as the thread's last
// step, so a finished answer can be joined without waiting.
struct DialogTask {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// --- Downloads, network tracking and interception (downloads.cpp, network.cpp) ---

// One download of a session, as the browser last reported it.
struct DownloadRecord {
  std::string guid;  // the browser's id; also the file's name in the download directory
  std::string suggestedFilename;
  std::string state;  // "inProgress", then as reported ("completed", "canceled", ...)
  int64_t totalBytes = 0;
  int64_t receivedBytes = 0;
};

// One request of a session's first page. `responseHeaders` stays null until a response arrives
// and holds the response's headers with the sensitive values masked.
struct NetworkRequestRecord {
  std::string requestID, url, method;
  int64_t status = 0;
  std::string statusText;
  Json responseHeaders;
  bool finished = false, failed = false;
  std::string errorText;
};

// The most request records a session keeps, and the most bytes of addresses, texts and headers
// they may hold together (a page can send a thousand requests with data: addresses of a megabyte
// each); older records are dropped first.
inline constexpr size_t kMaxNetworkRecords = 1000;
inline constexpr size_t kMaxNetworkBytes = 16 << 20;

// The request records of a session in arrival order, within both limits; the newest record is
// always kept. A request that starts over under its id (a redirect) counts as arriving anew.
// THREAD-SAFETY: none of its own; the session's `networkMu` guards it.
class RequestLog {
 public:
  explicit RequestLog(size_t limit = kMaxNetworkRecords, size_t byteLimit = kMaxNetworkBytes)
      : limit_(limit), byteLimit_(byteLimit) {}
  // Applies one of the four tracking events; anything else, or params of the wrong shape, is
  // ignored.
  void apply(std::string_view method, const Json& params);
  const NetworkRequestRecord* find(std::string_view requestID) const;
  // The earliest finished or failed record whose url contains urlPattern and whose method equals
  // method ignoring letter case (each only when not empty).
  const NetworkRequestRecord* firstDone(std::string_view urlPattern, std::string_view method) const;
  size_t size() const { return order_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  // Drops the oldest records until both limits hold (or one record is left).
  void trim();

  size_t limit_, byteLimit_;
  size_t bytes_ = 0;  // recordBytes of every record held
  std::list<NetworkRequestRecord> order_;
  std::map<std::string, std::list<NetworkRequestRecord>::iterator, std::less<>> byID_;
};

// A copy of a response's header object with the values of Set-Cookie, Authorization, Cookie and
// Proxy-Authorization (any letter case) replaced by "[redacted]"; anything but a non-empty object
// is returned unchanged.
Json redactResponseHeaders(const Json& headers);

// Whether the rules of yx_set_header_overrides can be sent to the browser: every header name a
// token, no value with CR, LF or NUL. The error names the rule and the header.
Status validateHeaderOverrides(const std::vector<HeaderOverrideArg>& rules);

// The request's headers after every rule whose url pattern is empty or occurs in url, in order
// (within a rule, settings first, then removals; names compared ignoring case), and whether any
// rule applied.
std::pair<Json, bool> resolveHeaderOverrides(std::string_view url, const Json& headers,
                                             const std::vector<HeaderOverrideArg>& rules);

// Answers one paused request in CDP session `sess`: failed with "BlockedByClient" when blocked,
// else continued, with `headers` ({"name","value"} objects) when rules rewrote them. Each command
// gets 10 s within ctx. A rewrite the browser refuses is retried as a plain continue, and a
// refused continue fails the request ("Failed"), so that no request stays paused for good.
void answerPausedRequest(cdp::Caller& caller, const Context& ctx, std::string_view sess,
                         const std::string& requestID, bool blocked,
                         const std::optional<Json>& headers);

// The short-lived threads that answer a session's paused requests. A task goes to an idle thread
// of the list, else to a new one; beyond kMaxThreads running at once it waits for the first free
// one. A thread ends after kIdle without work; ended threads are joined by the next post. stop()
// cancels the context every task is given, drops the tasks not yet started, joins every thread
// and refuses new tasks. Reusing threads keeps thread creation off the event-delivery thread
// during a page load's burst of requests.
// THREAD-SAFETY: every member may be called from any thread except a thread of the list itself.
class TaskList {
 public:
  static constexpr size_t kMaxThreads = 32;
  static constexpr Duration kIdle = std::chrono::seconds(2);

  TaskList() = default;
  ~TaskList() { stop(); }
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  // Runs fn with the list's context on a thread of the list; false when stopped or when no thread
  // could be started for it (fn does not run then). Never waits for a task.
  bool post(std::function<void(const Context&)> fn);
  // Idempotent.
  void stop();

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void work(std::function<void(const Context&)> fn, std::shared_ptr<std::atomic<bool>> done);

  std::mutex mu_;  // guards every member below
  std::condition_variable_any cv_;
  std::deque<std::function<void(const Context&)>> queue_;
  std::list<Thread> threads_;  // running, idle or ended but not yet joined
  size_t idle_ = 0;            // threads waiting for a task
  bool stopped_ = false;
  const Context root_ = Context().withCancel();
};

// --- Storage state (storage.cpp) ---

// The document of yx_export_storage_state and yx_import_storage_state.
struct StorageStateOrigin {
  std::string origin;
  std::map<std::string, std::string> localStorage;
};
struct StorageState {
  std::vector<Json> cookies;  // each passed to the browser as it is
  std::vector<StorageStateOrigin> origins;
};

// A new directory named prefix and a random suffix in the system's temporary directory.
Result<std::string> makeTempDir(std::string_view prefix);

// Reads a storage-state document; null reads as an empty one. The error says what is out of
// shape.
Result<StorageState> decodeStorageState(std::string_view raw);

// The origin of an absolute http(s) url as the browser writes it (scheme and host in lower case,
// the scheme's default port left out); empty for anything else.
std::string originOf(std::string_view url);

}  // namespace yx::tools

namespace yx::rpc {

// Everything the tool layer keeps about one open session. Each group of fields says which lock
// guards it.
struct SessionState {
  std::string id;            // fixed
  std::string vaultSession;  // CDP session of the first page; fixed
  std::shared_ptr<event::Bus> bus;
  std::chrono::system_clock::time_point created;

  // Guarded by the host's `mu`.
  std::shared_ptr<tools::Recording> recording;
  bool closing = false;
  std::string closeBundle;

  tools::SessionLock vaultMu;  // the session's tool lock

  std::mutex actionMu;  // guards actionID and actionCancel
  std::string actionID;
  std::function<void()> actionCancel;

  std::mutex takeoverMu;  // guards takeoverReason
  std::string takeoverReason;

  // --- Dialogs (dialogs.cpp) ---
  std::mutex dialogMu;    // guards every dialog field below
  int64_t dialogSeq = 0;  // number of the last dialog seen, in any tab
  std::optional<tools::DialogRecord> pendingDialog;
  std::optional<tools::DialogRecord> lastDialog;
  // Dialogs open in the session's other tabs, which only the automatic answer serves: CDP session
  // -> number of the dialog.
  std::map<std::string, int64_t, std::less<>> tabDialogs;
  // Automatic answers not yet joined. Once `dialogsStopped` is set (the session closes or the host
  // shuts down) no new one starts; `dialogStop` ends the waiting and running ones at once.
  std::vector<tools::DialogTask> dialogTasks;
  bool dialogsStopped = false;
  Context dialogStop = Context().withCancel();

  // --- Downloads (downloads.cpp) ---
  std::mutex downloadsMu;   // guards downloadDir, downloads and downloadOrder
  std::string downloadDir;  // empty: download tracking is unavailable
  std::map<std::string, tools::DownloadRecord, std::less<>> downloads;
  std::vector<std::string> downloadOrder;  // guids in the order their downloads began

  // --- Network tracking and interception (network.cpp) ---
  std::mutex networkMu;  // guards networkRequests, fetchEnabled, blockedPatterns, headerOverrides
  tools::RequestLog networkRequests;
  bool fetchEnabled = false;
  std::vector<std::string> blockedPatterns;
  std::vector<tools::HeaderOverrideArg> headerOverrides;
  // The answers to paused requests; stopped when the session closes or the host shuts down.
  tools::TaskList fetchTasks;
};

}  // namespace yx::rpc

namespace yx::tools {

using rpc::SessionState;

// Tool-name sets, by exact name.
bool toolUsesSession(std::string_view name);
bool toolBypassesSessionLock(std::string_view name);
bool toolBypassesTakeoverGate(std::string_view name);

// A tool result: a JSON array of MCP content items.
Json textContent(std::string text);

// The longest text a successful reply's text item carries, in bytes.
inline constexpr size_t kTextItemLimit = 100000;

// The tool layer. The assembly sets the four dependencies once, before any call.
class Host : public rpc::ToolHost {
 public:
  std::shared_ptr<cdp::Caller> cdp;  // the browser connection
  std::shared_ptr<session::Pool> pool;
  std::shared_ptr<vault::Store> vault;  // never null once assembled
  // The credentials file the store was read from, if any: never handed to a page.
  std::string secretsPath;

  std::mutex mu;  // guards the session tables below (see the file comment)

  Host() = default;
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Result<Json> callTool(const Context& ctx, std::string_view name,
                        std::string_view rawArgs) override;
  std::string toolVaultSession(std::string_view name, std::string_view rawArgs) override;
  Json redactContent(std::string_view sessionID, Json content) override;
  std::optional<std::string> redact(std::string_view sessionID, std::string_view text) override;
  bool toolIsCancelableAction(std::string_view name) override;
  std::shared_ptr<SessionState> actionStateForArgs(std::string_view rawArgs) override;
  std::string beginAction(const std::shared_ptr<SessionState>& state,
                          std::function<void()> cancel) override;
  void endAction(const std::shared_ptr<SessionState>& state, std::string_view actionID) override;

  // The handler of every CDP event of the browser (see the file comment).
  void routeEvent(std::string_view method, std::string_view sessionID, std::string_view params);

  // Closes every session's watch engines; sessions themselves go with the pool.
  void shutdown();

  // The session an id names (or the only one open), under `mu`.
  struct Lookup {
    std::string id;
    std::shared_ptr<session::Session> sess;
    std::shared_ptr<SessionState> state;
  };
  Result<Lookup> sessionStateOf(std::string_view id);
  bool sessionStateCurrent(std::string_view id, const std::shared_ptr<session::Session>& sess,
                           const std::shared_ptr<SessionState>& state);
  Result<std::shared_ptr<command::Executor>> exec(std::string_view id);

  // The credential guard.
  Status refuseWhileArmed(std::string_view sess, std::string_view tool);
  Status refuseProbingSelector(std::string_view sess, std::string_view tool,
                               std::string_view selector);
  std::string redactText(std::string_view sess, std::string_view text);
  void redactContentOnly(std::string_view sess, Json& content);
  std::string redactRecordedParams(std::string_view sess, std::string_view params);

  // Recordings: the video encoder program (empty: "ffmpeg" from PATH). Set before any call.
  std::string recordingEncoder;

  // Dialogs: how long an open dialog waits before the server answers it by itself (accepting a
  // leave-page question, dismissing the rest); zero or less means 10 s. Set before any call.
  Duration dialogAutoResolveTimeout = std::chrono::seconds(10);

  // Human takeover and the action slot.
  std::string requestHumanTakeover(SessionState& state, const std::string& reason);
  Status resumeFromTakeover(SessionState& state);
  std::pair<std::string, bool> takeoverState(SessionState& state);
  std::pair<std::string, bool> cancelAction(SessionState& state);

 private:
  Result<Json> dispatch(const Context& ctx, std::string_view name, Args& a, const Lookup* found);
  // Nothing when the name is not one of the plain page tools.
  std::optional<Result<Json>> pageTool(const Context& ctx, std::string_view name, const Args& a,
                                       const Lookup& found, command::Executor& ex);

  Result<Json> newSession(const Context& ctx);
  Result<Json> closeSession(const Context& ctx, const Lookup& found);
  Result<Json> status(const Lookup& found);
  Result<Json> expect(const Context& ctx, const Args& a, const Lookup& found);
  Result<Json> mark(const Context& ctx, const Lookup& found, command::Executor& ex);
  Result<Json> setFileInput(const Context& ctx, const Args& a, const Lookup& found,
                            command::Executor& ex);
  Result<Json> login(const Context& ctx, const Args& a, const Lookup& found);

  // --- Recording (recording.cpp) ---
  Result<Json> startRecording(const Context& ctx, const Lookup& found, const RecordOptions& opts);
  Result<Json> stopRecording(const Context& ctx, const Lookup& found);
  // Stops every running recording; each outcome is logged.
  void stopRecordings();
  Result<Json> secrets();

  // The tool families of their own files. Each returns nothing for a name it does not own.
  std::optional<Result<Json>> tabTool(const Context& ctx, std::string_view name, const Args& a,
                                      const Lookup& found);
  std::optional<Result<Json>> dialogTool(const Context& ctx, std::string_view name, const Args& a,
                                         const Lookup& found);
  std::optional<Result<Json>> downloadTool(const Context& ctx, std::string_view name, const Args& a,
                                           const Lookup& found);
  std::optional<Result<Json>> networkTool(const Context& ctx, std::string_view name, const Args& a,
                                          const Lookup& found, command::Executor& ex);
  std::optional<Result<Json>> storageTool(const Context& ctx, std::string_view name, const Args& a,
                                          const Lookup& found, command::Executor& ex);

  // --- Tabs (tabs.cpp) ---
  // The tab set of a session (or of the only one open), with the session id, under `mu`.
  Result<std::pair<std::string, std::shared_ptr<TabSet>>> tabSetOfWithID(std::string_view id);
  // The pages of a browser context, by ascending target id.
  Result<std::vector<TargetInfo>> pageTargets(const Context& ctx, std::string_view contextID);
  Result<TabEntry> attachTab(const Context& ctx, const std::string& id,
                             const std::shared_ptr<TabSet>& ts, const std::string& targetID);
  Status activateTab(const std::string& id, const std::shared_ptr<TabSet>& ts,
                     const std::string& targetID, const TabEntry& entry);
  // The pages left once closedID is gone; an error when it is still listed at the deadline.
  Result<std::vector<TargetInfo>> awaitTabClosed(const Context& ctx, std::string_view contextID,
                                                 std::string_view closedID, Duration timeout);
  Result<Json> closeTab(const Context& ctx, const Args& a, const Lookup& look);
  Result<Json> waitForPopup(const Context& ctx, const Args& a, const Lookup& found);

  // --- Dialogs (dialogs.cpp) ---
  // Marks the dialog numbered seq answered and sends the answer; "no dialog is currently pending"
  // when it is not the open one. An empty `sess` means the first page.
  Status resolveDialog(const Context& ctx, SessionState& state, std::string_view sess, int64_t seq,
                       bool accept, const std::string& promptText, bool autoHandled);
  Result<std::optional<DialogRecord>> waitForDialog(const Context& ctx, SessionState& state,
                                                    Duration timeout);
  // Starts the automatic answer of dialog seq in the CDP session `sess`; dialogMu held.
  void startAutoResolve(const std::shared_ptr<SessionState>& state, std::string sess, int64_t seq,
                        std::string dialogType);
  // Ends and joins every automatic answer of the session; none starts afterwards.
  void stopDialogs(SessionState& state);

  // Set-up of a new session (failures are logged, never returned) and clean-up of a closed one.
  void enableNetworkTracking(const Context& ctx, std::string_view sess);
  void enableDownloads(const Context& ctx, std::string_view sess, std::string_view contextID,
                       SessionState& state);
  void removeDownloads(SessionState& state);

  // Event handlers: run on the CDP client's dispatching thread, take short locks only and never
  // wait for the browser. `sess` is the event's CDP session.
  void handleDownloadEvent(SessionState& state, std::string_view method, std::string_view params);
  void handleDialogEvent(SessionState& state, std::string_view sess, std::string_view method,
                         std::string_view params);
  void handleNetworkTrackingEvent(SessionState& state, std::string_view sess,
                                  std::string_view method, std::string_view params);
  void handleFetchInterceptEvent(SessionState& state, std::string_view sess,
                                 std::string_view method, std::string_view params);

  // The session tables, keyed by session id or by CDP session id.
  std::map<std::string, std::shared_ptr<command::Executor>, std::less<>> execs_;
  std::map<std::string, std::shared_ptr<session::Session>, std::less<>> sess_;
  std::map<std::string, std::shared_ptr<watch::Engine>, std::less<>> engines_;
  std::map<std::string, std::shared_ptr<SessionState>, std::less<>> sessionStates_;
  std::map<std::string, std::shared_ptr<SessionState>, std::less<>> stateByCDP_;
  std::map<std::string, std::shared_ptr<TabSet>, std::less<>> tabs_;
};

}  // namespace yx::tools
