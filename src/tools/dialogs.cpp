// JavaScript dialogs: the record of the open one, the automatic answer, the dialog tools.
//
// A dialog blocks its page, and with it whatever tool opened it, so the dialog tools skip the
// session lock, and a dialog nobody answers is answered by the server after a delay. That answer
// waits on a thread of its own (event delivery must never wait); the session keeps the threads
// and joins them when it closes or the host shuts down, ending their waits at once.
#include <system_error>

#include "core/format.h"
#include "core/log.h"
#include "tools/tools.h"

namespace yx::tools {

namespace {

constexpr Duration kDefaultDialogAutoResolveTimeout = std::chrono::seconds(10);
constexpr Duration kAutoAnswerCallTimeout = std::chrono::seconds(10);
constexpr Duration kDefaultDialogWait = std::chrono::seconds(15);
constexpr Duration kPoll = std::chrono::milliseconds(50);
// Far beyond any call's deadline, and small enough that a deadline never overflows.
constexpr int64_t kMaxWaitMS = int64_t(1) << 40;

// A forgotten leave-page question lets the navigation go ahead; every other dialog is dismissed.
bool defaultDialogAccept(std::string_view dialogType) { return dialogType == "beforeunload"; }

// Reads a text member: absent or null gives "", another type fails the decoding.
bool textMember(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string dialogRecordJSON(const DialogRecord& d) {
  return toJSON(Json{{"type", d.type},
                     {"message", d.message},
                     {"url", d.url},
                     {"default_prompt", d.defaultPrompt},
                     {"handled", d.handled},
                     {"accepted", d.accepted},
                     {"prompt_text", d.promptText},
                     {"auto_handled", d.autoHandled}});
}

// Joins finished automatic answers; they have run to their end, so this does not wait.
void joinAll(std::vector<DialogTask>& tasks) {
  for (DialogTask& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace

void Host::handleDialogEvent(SessionState& state, std::string_view sess, std::string_view method,
                             std::string_view params) {
  bool opening = method == "Page.javascriptDialogOpening";
  if (!opening && method != "Page.javascriptDialogClosed") return;
  bool firstPage = sess == state.vaultSession;

  if (opening) {
    auto doc = parseJSON(params);
    if (!doc || !doc->is_object()) return;
    DialogRecord d;
    if (!textMember(*doc, "url", d.url) || !textMember(*doc, "message", d.message) ||
        !textMember(*doc, "type", d.type) || !textMember(*doc, "defaultPrompt", d.defaultPrompt)) {
      return;
    }
    // The answering thread keeps the state alive; the tables hold the owning pointer.
    std::shared_ptr<SessionState> owner;
    {
      std::lock_guard lock(mu);
      if (auto it = stateByCDP_.find(sess); it != stateByCDP_.end()) owner = it->second;
    }
    std::vector<DialogTask> finished;
    {
      std::lock_guard lock(state.dialogMu);
      d.seq = ++state.dialogSeq;
      if (firstPage) {
        state.pendingDialog = d;
      } else {
        // Only the automatic answer serves other tabs: a dialog there would otherwise block that
        // tab for good, since the dialog tools act on the first page.
        state.tabDialogs[std::string(sess)] = d.seq;
      }
      for (auto it = state.dialogTasks.begin(); it != state.dialogTasks.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = state.dialogTasks.erase(it);
        } else {
          ++it;
        }
      }
      if (owner.get() == &state) {
        startAutoResolve(owner, firstPage ? std::string() : std::string(sess), d.seq, d.type);
      }
    }
    joinAll(finished);
    return;
  }

  bool result = false;
  std::string userInput;
  if (auto doc = parseJSON(params); doc && doc->is_object()) {
    if (auto r = doc->find("result"); r != doc->end() && r->is_boolean()) result = r->get<bool>();
    (void)textMember(*doc, "userInput", userInput);
  }
  std::lock_guard lock(state.dialogMu);
  if (!firstPage) {
    state.tabDialogs.erase(std::string(sess));
    return;
  }
  // Answered outside the tools, for instance by a person at the browser window.
  if (state.pendingDialog && !state.pendingDialog->handled) {
    state.pendingDialog->handled = true;
    state.pendingDialog->accepted = result;
    state.pendingDialog->promptText = userInput;
    state.lastDialog = std::move(state.pendingDialog);
    state.pendingDialog.reset();
  }
}

void Host::startAutoResolve(const std::shared_ptr<SessionState>& state, std::string sess,
                            int64_t seq, std::string dialogType) {
  if (state->dialogsStopped) return;
  Duration delay = dialogAutoResolveTimeout > Duration::zero() ? dialogAutoResolveTimeout
                                                               : kDefaultDialogAutoResolveTimeout;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // Ends by itself after the delay and one bounded call; stopDialogs ends both at once.
    std::thread t(
        [this, state, sess = std::move(sess), seq, type = std::move(dialogType), delay, done] {
          const Context& stop = state->dialogStop;
          if (stop.sleepFor(delay)) {
            (void)resolveDialog(stop.withTimeout(kAutoAnswerCallTimeout), *state, sess, seq,
                                defaultDialogAccept(type), "", true);
          }
          done->store(true);
        });
    state->dialogTasks.push_back(DialogTask{std::move(t), std::move(done)});
  } catch (const std::system_error& e) {
    logf(std::string("warning: dialog auto-answer not started: ") + e.what());
  }
}

void Host::stopDialogs(SessionState& state) {
  std::vector<DialogTask> tasks;
  {
    std::lock_guard lock(state.dialogMu);
    state.dialogsStopped = true;
    tasks = std::move(state.dialogTasks);
    state.dialogTasks.clear();
  }
  state.dialogStop.cancel();
  joinAll(tasks);
}

Status Host::resolveDialog(const Context& ctx, SessionState& state, std::string_view sess,
                           int64_t seq, bool accept, const std::string& promptText,
                           bool autoHandled) {
  bool found = false;
  {
    std::lock_guard lock(state.dialogMu);
    if (sess.empty()) {
      auto& p = state.pendingDialog;
      if (p && p->seq == seq && !p->handled) {
        // Marked before the answer is sent, so a tool's answer and the automatic one never both
        // reach the browser.
        p->handled = true;
        p->accepted = accept;
        p->promptText = promptText;
        p->autoHandled = autoHandled;
        state.lastDialog = std::move(p);
        p.reset();
        found = true;
      }
    } else if (auto it = state.tabDialogs.find(sess);
               it != state.tabDialogs.end() && it->second == seq) {
      state.tabDialogs.erase(it);
      found = true;
    }
  }
  if (!found) return fail("no dialog is currently pending");
  Json params = {{"accept", accept}};
  if (!promptText.empty()) params["promptText"] = promptText;
  return cdp->Call(ctx, "Page.handleJavaScriptDialog", params,
                   sess.empty() ? std::string_view(state.vaultSession) : sess, nullptr);
}

Result<std::optional<DialogRecord>> Host::waitForDialog(const Context& ctx, SessionState& state,
                                                        Duration timeout) {
  TimePoint deadline = SteadyClock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(state.dialogMu);
      if (state.pendingDialog) return state.pendingDialog;
    }
    if (auto err = ctx.err()) return fail(*err);
    if (SteadyClock::now() >= deadline) {
      return fail("no dialog opened within " + formatDuration(timeout));
    }
    ctx.sleepFor(std::min<Duration>(kPoll, deadline - SteadyClock::now()));
  }
}

std::optional<Result<Json>> Host::dialogTool(const Context& ctx, std::string_view name,
                                             const Args& a, const Lookup& found) {
  SessionState& state = *found.state;
  if (name == "yx_get_dialog") {
    std::optional<DialogRecord> d;
    {
      std::lock_guard lock(state.dialogMu);
      d = state.pendingDialog ? state.pendingDialog : state.lastDialog;
    }
    if (!d) return fail("yx_get_dialog: no dialog has occurred on this session");
    return textContent(dialogRecordJSON(*d));
  }
  if (name == "yx_handle_dialog") {
    int64_t seq = 0;
    {
      std::lock_guard lock(state.dialogMu);
      if (state.pendingDialog) seq = state.pendingDialog->seq;
    }
    if (auto st = resolveDialog(ctx, state, "", seq, a.accept, a.promptText, false); !st) {
      return fail(st.error());
    }
    std::optional<DialogRecord> last;
    {
      std::lock_guard lock(state.dialogMu);
      last = state.lastDialog;
    }
    return textContent(last ? dialogRecordJSON(*last) : "{}");
  }
  if (name == "yx_wait_for_dialog") {
    Duration timeout = kDefaultDialogWait;
    if (a.timeoutMS > 0) timeout = std::chrono::milliseconds(std::min(a.timeoutMS, kMaxWaitMS));
    auto d = waitForDialog(ctx, state, timeout);
    if (!d) return fail(d.error());
    return textContent(*d ? dialogRecordJSON(**d) : "{}");
  }
  return std::nullopt;
}

}  // namespace yx::tools
