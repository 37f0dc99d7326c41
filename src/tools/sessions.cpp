// Opening, closing and inspecting sessions.
#include <filesystem>

#include "core/format.h"
#include "core/log.h"
#include "tools/recording.h"
#include "tools/tools.h"

namespace yx::tools {

Result<Json> Host::newSession(const Context& ctx) {
  // Each new session starts on about:blank in a context taken from the pool.
  auto acquired = pool->Acquire(ctx, "about:blank");
  if (!acquired) return fail(acquired.error());
  auto sess = std::make_shared<session::Session>(std::move(*acquired));
  // Before registration nothing else knows the session: a failure gives the context back.
  auto giveBack = [&] { (void)pool->Release(Context(), sess->ID); };

  // Every failure from here until registration calls giveBack before returning.
  auto emitter = event::NewEmitter(sess->ID, sess->TenantID, event::NewClock());
  if (!emitter) {
    giveBack();
    return fail(emitter.error());
  }
  auto state = std::make_shared<SessionState>();
  state->id = sess->ID;
  state->vaultSession = sess->CDPSess;
  state->bus = event::NewBus(*emitter);
  state->created = std::chrono::system_clock::now();

  auto opened = command::Open(ctx, std::make_shared<cdp::CallerFor<command::Caller>>(cdp),
                              sess->CDPSess, state->bus, sess->ID);
  if (!opened) {
    giveBack();
    return fail(opened.error());
  }
  std::shared_ptr<command::Executor> ex = std::move(*opened);

  std::shared_ptr<watch::Engine> eng = watch::NewEngine(
      std::make_shared<cdp::CallerFor<watch::Caller>>(cdp), sess->CDPSess, state->bus);
  // A failed watcher install is only logged; the session opens without it.
  if (auto installed = eng->Install(ctx); !installed) {
    logf("warning: watcher install failed: " + installed.error().message());
  }

  enableNetworkTracking(ctx, sess->CDPSess);
  enableDownloads(ctx, sess->CDPSess, sess->ContextID, *state);

  auto tabs = std::make_shared<TabSet>();
  tabs->contextID = sess->ContextID;
  tabs->active = sess->TargetID;
  // The first tab is the session's own target with its executor, engine and CDP session.
  tabs->byTarget[sess->TargetID] = TabEntry{ex, eng, sess->CDPSess};
  {
    // Every map is filled under one lock, so no other call sees a half-registered session.
    std::lock_guard lock(mu);
    execs_[sess->ID] = ex;
    sess_[sess->ID] = sess;
    engines_[sess->CDPSess] = eng;
    sessionStates_[sess->ID] = state;
    stateByCDP_[sess->CDPSess] = state;
    tabs_[sess->ID] = tabs;
  }
  return textContent("session " + sess->ID + " ready");
}

Result<Json> Host::closeSession(const Context& ctx, const Lookup& found) {
  const std::string& id = found.id;
  std::shared_ptr<session::Session> sess;
  std::shared_ptr<SessionState> state;
  std::shared_ptr<Recording> rc;
  std::string bundle;
  {
    std::lock_guard lock(mu);
    auto s = sess_.find(id);
    if (s == sess_.end()) return fail("unknown session " + quote(id));
    auto st = sessionStates_.find(id);
    if (st == sessionStates_.end()) return fail("session " + quote(id) + " has no event state");
    sess = s->second;
    state = st->second;
    // Set before the stop, so startRecording refuses a new recording while the close runs.
    state->closing = true;
    rc = state->recording;
    // A bundle stored by an earlier close attempt is kept, so a retry after a failed release still
    // reports it.
    bundle = state->closeBundle;
  }

  if (rc) {
    auto stopped = stopRecording(ctx, found);
    std::lock_guard lock(mu);
    // A failed stop aborts the close only while the recording is still claimed; if another stop
    // finished it meanwhile, the close goes on without a bundle.
    if (!stopped) {
      if (state->recording) {
        state->closing = false;
        return fail(Error::wrap("close session", stopped.error()));
      }
    } else {
      bundle = (std::filesystem::path(rc->dir) / recorder::kBundleDir).string();
      state->closeBundle = bundle;
    }
  }

  // Released before anything is unregistered, so on failure the session stays whole for a retry.
  if (auto released = pool->Release(ctx, id); !released) {
    return fail(Error::wrap("release browser context (session retained; retry yx_close_session)",
                            released.error()));
  }

  std::vector<std::shared_ptr<watch::Engine>> engines;
  {
    std::lock_guard lock(mu);
    execs_.erase(id);
    sess_.erase(id);
    if (auto e = engines_.find(sess->CDPSess); e != engines_.end()) {
      engines.push_back(e->second);
      engines_.erase(e);
    }
    if (auto t = tabs_.find(id); t != tabs_.end()) {
      // The engine and the CDP-session mapping of every tab are dropped, not only the main one's.
      for (auto& [_, entry] : t->second->byTarget) {
        if (auto e = engines_.find(entry.sess); e != engines_.end()) {
          engines.push_back(e->second);
          engines_.erase(e);
        }
        stateByCDP_.erase(entry.sess);
      }
      tabs_.erase(t);
    }
    stateByCDP_.erase(sess->CDPSess);
    sessionStates_.erase(id);
  }
  // Outside `mu`: closing an engine joins its worker.
  for (auto& e : engines) e->Close();
  if (vault) vault->Disarm(sess->CDPSess);
  removeDownloads(*state);
  // No event reaches the state any more: no paused request is answered after this.
  state->fetchTasks.stop();
  stopDialogs(*state);

  std::string note = bundle.empty() ? "" : " (recording bundled -> " + bundle + ")";
  return textContent("session " + id + " closed" + note);
}

Result<Json> Host::status(const Lookup& found) {
  bool recording;
  int64_t tabCount = 0;
  std::string activeTab;
  {
    std::lock_guard lock(mu);
    // The recording flag and tab data are read under the host mu, the action id afterwards under
    // actionMu, never both at once.
    recording = found.state->recording != nullptr;
    if (auto t = tabs_.find(found.id); t != tabs_.end()) {
      tabCount = int64_t(t->second->byTarget.size());
      activeTab = t->second->active;
    }
  }
  std::string actionID;
  {
    std::lock_guard lock(found.state->actionMu);
    actionID = found.state->actionID;
  }
  auto [reason, waiting] = takeoverState(*found.state);
  Json doc = {
      {"action_id", actionID},
      {"active", !actionID.empty()},
      {"active_tab", activeTab},
      {"created", formatRFC3339Nano(found.state->created, false)},
      {"id", found.id},
      {"recording", recording},
      {"tab_count", tabCount},
      {"takeover_reason", reason},
      {"waiting_for_human", waiting},
  };
  return textContent(toJSON(doc));
}

}  // namespace yx::tools
