// The frame around every tool call: session lookup, the tool lock and its gates, the credential
// guard, the action slot and the routing of CDP events to sessions.
#include <array>
#include <atomic>
#include <unordered_set>

#include "core/format.h"
#include "core/utf8.h"
#include "tools/recording.h"
#include "tools/tools.h"

namespace yx::tools {

namespace {

// Frames every tool call. callTool decodes the arguments and sends tools that need no session
// straight to dispatch. Tools that use a session resolve a Lookup; a few bypass tools are
// dispatched without the session lock, and the others take vaultMu, check again that the session
// is still current, refuse while it is closing or waiting for a human, dispatch, and redact what
// comes back. dispatch handles session-level tools first, then requires an executor, checks
// selectors against the armed credential and tries each tool family in turn. A per-session action
// slot lets yx_cancel stop the locked call. routeEvent sends browser events to a session's
// handlers, its watch engine and its recording.
constexpr std::array<std::string_view, 55> kSessionTools = {
    "yx_pdf",
    "yx_mark",
    "yx_tabs",
    "yx_type",
    "yx_back",
    "yx_drag",
    "yx_hover",
    "yx_login",
    "yx_press",
    "yx_check",
    "yx_click",
    "yx_scroll",
    "yx_select",
    "yx_status",
    "yx_cancel",
    "yx_expect",
    "yx_reload",
    "yx_move_to",
    "yx_new_tab",
    "yx_extract",
    "yx_forward",
    "yx_navigate",
    "yx_snapshot",
    "yx_wait_for",
    "yx_click_at",
    "yx_evaluate",
    "yx_close_tab",
    "yx_read_page",
    "yx_get_dialog",
    "yx_screenshot",
    "yx_switch_tab",
    "yx_get_cookies",
    "yx_record_stop",
    "yx_set_cookies",
    "yx_current_tab",
    "yx_extract_all",
    "yx_get_download",
    "yx_record_start",
    "yx_close_session",
    "yx_handle_dialog",
    "yx_set_file_input",
    "yx_wait_for_popup",
    "yx_block_requests",
    "yx_list_downloads",
    "yx_cancel_download",
    "yx_wait_for_dialog",
    "yx_unblock_requests",
    "yx_get_response_body",
    "yx_wait_for_download",
    "yx_wait_for_response",
    "yx_resume_from_takeover",
    "yx_set_header_overrides",
    "yx_export_storage_state",
    "yx_import_storage_state",
    "yx_request_human_takeover",
};

// A linear scan; the sets are small constant arrays.
template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view s : set) {
    if (s == name) return true;
  }
  return false;
}

// One counter for all sessions, so no two actions share an ID.
std::atomic<uint64_t> actionIDSeq{0};

}  // namespace

bool toolUsesSession(std::string_view name) { return among(kSessionTools, name); }

// These tools run beside a call that already holds the session lock: yx_cancel must reach that
// call, and a dialog can block a locked call until it is answered.
bool toolBypassesSessionLock(std::string_view name) {
  static constexpr std::array<std::string_view, 5> set = {"yx_cancel", "yx_status", "yx_get_dialog",
                                                          "yx_handle_dialog", "yx_wait_for_dialog"};
  return among(set, name);
}

// These tools must still run while a session waits for a human, or the wait could neither be ended
// nor inspected.
bool toolBypassesTakeoverGate(std::string_view name) {
  static constexpr std::array<std::string_view, 5> set = {
      "yx_cancel", "yx_status", "yx_close_session", "yx_resume_from_takeover",
      "yx_request_human_takeover"};
  return among(set, name);
}

Json textContent(std::string text) {
  return Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
}

Host::~Host() { shutdown(); }

void Host::shutdown() {
  // First, while the browser still answers: a running recording becomes a bundle.
  stopRecordings();
  // The engines and states are copied under `mu` and handled outside it.
  std::vector<std::shared_ptr<watch::Engine>> engines;
  std::vector<std::shared_ptr<SessionState>> states;
  {
    std::lock_guard lock(mu);
    for (auto& [_, e] : engines_) engines.push_back(e);
    for (auto& [_, s] : sessionStates_) states.push_back(s);
  }
  // Outside `mu`: Close joins the engine's worker.
  for (auto& e : engines) e->Close();
  // The automatic dialog answers of every session end here; none outlives the host.
  for (auto& s : states) stopDialogs(*s);
  // So do the answers to paused requests; the download directories go with their sessions.
  for (auto& s : states) {
    s->fetchTasks.stop();
    removeDownloads(*s);
  }
}

// --- Lookups ---------------------------------------------------------------------------------

Result<Host::Lookup> Host::sessionStateOf(std::string_view id) {
  std::lock_guard lock(mu);
  Lookup found;
  if (!id.empty()) {
    auto s = sess_.find(id);
    if (s == sess_.end()) return fail("unknown session " + quote(id));
    found.id = std::string(id);
    found.sess = s->second;
  } else if (sess_.size() == 1) {
    found.id = sess_.begin()->first;
    found.sess = sess_.begin()->second;
  } else {
    return fail("session_id is required (" + std::to_string(sess_.size()) + " sessions open)");
  }
  auto st = sessionStates_.find(found.id);
  if (st == sessionStates_.end()) return fail("session " + quote(found.id) + " has no event state");
  found.state = st->second;
  return found;
}

// Compares pointers as well as ids, so a session closed and reopened under the same id does not
// count as current.
bool Host::sessionStateCurrent(std::string_view id, const std::shared_ptr<session::Session>& sess,
                               const std::shared_ptr<SessionState>& state) {
  std::lock_guard lock(mu);
  auto s = sess_.find(id);
  auto st = sessionStates_.find(id);
  return s != sess_.end() && s->second == sess && st != sessionStates_.end() && st->second == state;
}

// Same rules as sessionStateOf, but with no session open it says so instead of reporting a count.
Result<std::shared_ptr<command::Executor>> Host::exec(std::string_view id) {
  std::lock_guard lock(mu);
  if (!id.empty()) {
    auto e = execs_.find(id);
    if (e == execs_.end())
      return fail("unknown session " + quote(id) + " (call yx_new_session first)");
    return e->second;
  }
  if (execs_.size() == 1) return execs_.begin()->second;
  if (execs_.empty()) return fail("no open session (call yx_new_session first)");
  return fail("session_id is required (" + std::to_string(execs_.size()) + " sessions open)");
}

namespace {

// Just the "session_id" of an arguments text; nothing when the text does not decode.
std::optional<std::string> sessionIDOf(std::string_view rawArgs) {
  // Empty arguments give an empty id, which resolves to the only open session, not nullopt.
  if (rawArgs.empty()) return std::string();
  auto a = decodeArgs(rawArgs);
  if (!a) return std::nullopt;
  return a->sessionID;
}

}  // namespace

// Returns null when the arguments do not decode or no session resolves.
std::shared_ptr<SessionState> Host::actionStateForArgs(std::string_view rawArgs) {
  auto id = sessionIDOf(rawArgs);
  if (!id) return nullptr;
  auto found = sessionStateOf(*id);
  if (!found) return nullptr;
  return found->state;
}

// --- The call frame ---------------------------------------------------------------------------

Result<Json> Host::callTool(const Context& ctx, std::string_view name, std::string_view rawArgs) {
  auto decoded = decodeArgs(rawArgs);
  if (!decoded) return fail(Error::wrap("invalid arguments", decoded.error()));
  Args& a = *decoded;

  // Tools outside kSessionTools get no Lookup.
  if (!toolUsesSession(name)) return dispatch(ctx, name, a, nullptr);

  auto found = sessionStateOf(a.sessionID);
  if (!found) return fail(found.error());
  // The resolved id replaces an omitted one, so exec later finds the same session.
  a.sessionID = found->id;
  // Bypass tools skip the lock, the closing and takeover checks, and the redaction below.
  if (toolBypassesSessionLock(name)) return dispatch(ctx, name, a, &*found);

  SessionState& state = *found->state;
  // If the lock cannot be taken, the call fails here; Unlock is created only after the lock is
  // held, so nothing is released that was never taken.
  if (auto locked = state.vaultMu.lock(ctx); !locked) return fail(locked.error());
  struct Unlock {
    SessionLock& l;
    ~Unlock() { l.unlock(); }
  } unlock{state.vaultMu};

  // The session may have been closed while this call waited for the lock.
  if (!sessionStateCurrent(found->id, found->sess, found->state)) {
    return fail("session " + quote(found->id) + " was closed");
  }
  bool closing;
  {
    std::lock_guard lock(mu);
    closing = state.closing;
  }

  Result<Json> out = [&]() -> Result<Json> {
    // While closing, only yx_close_session runs, so a close that failed partway can be tried
    // again.
    if (closing && name != "yx_close_session") {
      return fail("session " + quote(found->id) +
                  " is closing; only yx_close_session may be retried");
    }
    if (!toolBypassesTakeoverGate(name)) {
      if (auto [reason, waiting] = takeoverState(state); waiting) {
        return fail("session " + quote(found->id) + " is waiting for human takeover: " + reason);
      }
    }
    return dispatch(ctx, name, a, &*found);
  }();

  // Whatever leaves a locked call is scrubbed with the session's armed values first.
  const std::string& cdpSess = found->sess->CDPSess;
  // Only the message of an error and the "text" items of a result are scrubbed; this frame does
  // not truncate.
  if (!out) return fail(Error(redactText(cdpSess, out.error().message())));
  redactContentOnly(cdpSess, *out);
  return out;
}

Result<Json> Host::dispatch(const Context& ctx, std::string_view name, Args& a,
                            const Lookup* found) {
  if (found) {
    // Tab tools are tried first and only when a session resolved.
    if (auto tab = tabTool(ctx, name, a, *found)) return std::move(*tab);
  }
  if (name == "yx_new_session") return newSession(ctx);
  // These three are session tools, so callTool always supplies `found` for them.
  if (name == "yx_close_session") return closeSession(ctx, *found);
  if (name == "yx_status") return status(*found);
  if (name == "yx_cancel") {
    auto [id, canceled] = cancelAction(*found->state);
    return textContent(toJSON(Json{{"action_id", id}, {"canceled", canceled}}));
  }
  if (name == "yx_secrets") return secrets();

  // Every tool below needs the session's executor.
  auto ex = exec(a.sessionID);
  if (!ex) return fail(ex.error());

  // exec runs first, so with no session open an unknown name reports the missing session rather
  // than the unknown tool.
  if (!toolUsesSession(name)) return fail("unknown tool " + quote(name));
  // Every caller-supplied selector of the call is checked against the armed session.
  const std::string& cdpSess = found->sess->CDPSess;
  // The main selector and every field selector are checked.
  if (auto st = refuseProbingSelector(cdpSess, name, a.selector); !st) return fail(st.error());
  for (const auto& [_, sel] : a.fields) {
    if (auto st = refuseProbingSelector(cdpSess, name, sel); !st) return fail(st.error());
  }

  if (name == "yx_request_human_takeover") {
    if (a.reason.empty()) return fail("yx_request_human_takeover: reason is required");
    std::string reason = requestHumanTakeover(*found->state, a.reason);
    return textContent(toJSON(Json{{"reason", reason}, {"waiting_for_human", true}}));
  }
  if (name == "yx_resume_from_takeover") {
    if (auto st = resumeFromTakeover(*found->state); !st) return fail(st.error());
    return textContent("resumed from human takeover");
  }
  if (name == "yx_expect") return expect(ctx, a, *found);
  if (name == "yx_mark") return mark(ctx, *found, **ex);
  if (name == "yx_set_file_input") return setFileInput(ctx, a, *found, **ex);
  if (name == "yx_login") return login(ctx, a, *found);
  if (name == "yx_record_start") {
    if (auto st = refuseWhileArmed(cdpSess, name); !st) return fail(st.error());
    return startRecording(ctx, *found,
                          RecordOptions{.screenshots = a.screenshots,
                                        .screenshotMS = a.screenshotIntervalMS,
                                        .noVideo = a.noVideo,
                                        .dom = a.dom});
  }
  if (name == "yx_record_stop") return stopRecording(ctx, *found);
  // Each family returns nullopt for names it does not own; the first that answers wins.
  if (auto page = pageTool(ctx, name, a, *found, **ex)) return std::move(*page);
  if (auto r = dialogTool(ctx, name, a, *found)) return std::move(*r);
  if (auto r = downloadTool(ctx, name, a, *found)) return std::move(*r);
  if (auto r = networkTool(ctx, name, a, *found, **ex)) return std::move(*r);
  if (auto r = storageTool(ctx, name, a, *found, **ex)) return std::move(*r);
  return fail(std::string(name) + ": not available in this build yet");
}

// --- The credential guard ---------------------------------------------------------------------

std::string Host::toolVaultSession(std::string_view name, std::string_view rawArgs) {
  // Returns the browser session id for session tools, and an empty string when the tool needs no
  // session or none resolves.
  if (!toolUsesSession(name)) return {};
  auto id = sessionIDOf(rawArgs);
  if (!id) return {};
  auto found = sessionStateOf(*id);
  if (!found) return {};
  return found->sess->CDPSess;
}

Status Host::refuseWhileArmed(std::string_view sess, std::string_view tool) {
  // An empty session is refused, so a tool is not allowed through when the session could not be
  // resolved.
  if (sess.empty()) {
    return fail(std::string(tool) +
                " is disabled because its browser session could not be resolved");
  }
  // Without a vault no credential can be injected, so the tool is allowed.
  if (vault && vault->Armed(sess)) {
    return fail(std::string(tool) +
                " is disabled while a credential is injected in this session: it could exfiltrate "
                "the secret (transformed text or captured pixels the redactor cannot scrub). Start "
                "a new session to re-enable it");
  }
  return {};
}

Status Host::refuseProbingSelector(std::string_view sess, std::string_view tool,
                                   std::string_view selector) {
  // Refuses only when all hold: a selector was given, a vault exists, the session is armed, and
  // the selector matches part of a value.
  if (selector.empty() || !vault || !vault->Armed(sess) || !selectorProbesValue(selector))
    return {};
  return fail(std::string(tool) +
              ": a selector that matches part of a value attribute (^=, $=, *=, ~=, |=) is refused "
              "while a credential is injected in this session: it could reveal the secret one "
              "character at a time");
}

std::string Host::redactText(std::string_view sess, std::string_view text) {
  // Without a vault or session id the text is returned unchanged.
  if (!vault || sess.empty()) return std::string(text);
  return vault->Redact(sess, text);
}

std::optional<std::string> Host::redact(std::string_view sess, std::string_view text) {
  // nullopt means there is no redactor, unlike returning the text unchanged.
  if (!vault) return std::nullopt;
  return redactText(sess, text);
}

void Host::redactContentOnly(std::string_view sess, Json& content) {
  if (!content.is_array()) return;
  // Only string "text" fields of object items are scrubbed; other fields, such as base64 blobs,
  // pass through.
  for (Json& item : content) {
    if (!item.is_object()) continue;
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) continue;
    *t = redactText(sess, t->get_ref<const std::string&>());
  }
}

Json Host::redactContent(std::string_view sess, Json content) {
  // Redaction runs before truncation, so a secret that crosses the cut is already replaced.
  redactContentOnly(sess, content);
  if (!content.is_array()) return content;
  for (Json& item : content) {
    if (!item.is_object()) continue;
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) continue;
    const std::string& s = t->get_ref<const std::string&>();
    // kTextItemLimit counts bytes, while the note reports characters.
    if (s.size() <= kTextItemLimit) continue;
    size_t cut = kTextItemLimit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    size_t removed = 0;
    // Counts code points after the cut, so the note reports characters, not bytes.
    for (size_t i = cut; i < s.size();) {
      i += decodeRune(std::string_view(s).substr(i)).second;
      ++removed;
    }
    *t = s.substr(0, cut) + "\n\u2026 [truncated, " + std::to_string(removed) + " more chars]";
  }
  return content;
}

std::string Host::redactRecordedParams(std::string_view sess, std::string_view params) {
  if (!vault || sess.empty()) return std::string(params);
  std::string redacted = vault->Redact(sess, params);
  // Redaction can break the JSON of event parameters; when the text changed and validateJSON
  // rejects it, a fixed placeholder keeps the recording parseable.
  if (redacted == params || validateJSON(redacted)) return redacted;
  return "{\"redacted\":true}";
}

// --- Takeover and the action slot -------------------------------------------------------------

std::string Host::requestHumanTakeover(SessionState& state, const std::string& reason) {
  std::lock_guard lock(state.takeoverMu);
  // The first reason stays; later requests return it unchanged.
  if (state.takeoverReason.empty()) state.takeoverReason = reason;
  return state.takeoverReason;
}

Status Host::resumeFromTakeover(SessionState& state) {
  std::lock_guard lock(state.takeoverMu);
  // Resuming when no takeover is pending is an error, not a no-op.
  if (state.takeoverReason.empty()) return fail("session is not waiting for human takeover");
  state.takeoverReason.clear();
  return {};
}

std::pair<std::string, bool> Host::takeoverState(SessionState& state) {
  std::lock_guard lock(state.takeoverMu);
  // A copy is taken under the lock; an empty reason means not waiting.
  return {state.takeoverReason, !state.takeoverReason.empty()};
}

bool Host::toolIsCancelableAction(std::string_view name) {
  // The tools that skip the session lock answer beside a running call; registering them would
  // replace, and then clear, that call's registration.
  return toolUsesSession(name) && !toolBypassesSessionLock(name) && name != "yx_close_session" &&
         name != "yx_new_session";
}

std::string Host::beginAction(const std::shared_ptr<SessionState>& state,
                              std::function<void()> cancel) {
  // fetch_add returns the old value, so IDs start at action-1. Each session has one slot, and a
  // later begin replaces an earlier one.
  std::string id = "action-" + std::to_string(actionIDSeq.fetch_add(1) + 1);
  std::lock_guard lock(state->actionMu);
  state->actionID = id;
  state->actionCancel = std::move(cancel);
  return id;
}

void Host::endAction(const std::shared_ptr<SessionState>& state, std::string_view actionID) {
  std::function<void()> old;
  {
    std::lock_guard lock(state->actionMu);
    // An end for an action that was already replaced leaves the newer registration alone.
    if (state->actionID != actionID) return;
    state->actionID.clear();
    // Moved into `old` so the callable is destroyed after actionMu is released.
    old = std::move(state->actionCancel);
    state->actionCancel = nullptr;
  }
}

std::pair<std::string, bool> Host::cancelAction(SessionState& state) {
  std::string id;
  std::function<void()> cancel;
  {
    std::lock_guard lock(state.actionMu);
    id = state.actionID;
    cancel = state.actionCancel;
  }
  // With no registered action it returns an empty id and false.
  if (!cancel) return {"", false};
  // Called outside actionMu, so the callable may call endAction without deadlock.
  cancel();
  return {id, true};
}

// --- Events -----------------------------------------------------------------------------------

void Host::routeEvent(std::string_view method, std::string_view sessionID,
                      std::string_view params) {
  std::shared_ptr<watch::Engine> eng;
  std::shared_ptr<SessionState> state;
  std::shared_ptr<Recording> rc;
  {
    // Engines are found by the event's session id and states through stateByCDP_; both lookups run
    // under `mu`, and the handlers run outside it.
    std::lock_guard lock(mu);
    if (auto e = engines_.find(sessionID); e != engines_.end()) eng = e->second;
    if (auto s = stateByCDP_.find(sessionID); s != stateByCDP_.end()) {
      state = s->second;
      rc = state->recording;
    }
  }
  if (state) {
    // Each session handler ignores the methods it does not handle, so all four see every event.
    handleDownloadEvent(*state, method, params);
    handleDialogEvent(*state, sessionID, method, params);
    handleNetworkTrackingEvent(*state, sessionID, method, params);
    handleFetchInterceptEvent(*state, sessionID, method, params);
  }
  if (eng) eng->Handle(method, params);
  if (rc) {
    // Before recording, parameters are redacted for the session's vault session, then masked by
    // maskRecordedNetworkParams.
    rc->handleEvent(
        *state->bus, method,
        maskRecordedNetworkParams(method, redactRecordedParams(state->vaultSession, params)));
  }
}

}  // namespace yx::tools
