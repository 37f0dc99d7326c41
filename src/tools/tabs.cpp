// Tabs: the pages of a session, which one is active, and the tools that list, open, switch, close
// and wait for them.
//
// The browser's page list, not the set of attached pages, decides what the agent sees and picks
// from: pages opened by the page itself are attached only when the agent switches to them or
// waits for a popup. Activating a tab replaces the session's executor, so every page tool acts on
// the active tab.
#include <algorithm>
#include <set>

#include "core/format.h"
#include "core/log.h"
#include "tools/tools.h"

namespace yx::tools {

namespace {

// How long closeTab waits for a closed tab to leave the browser's page list. If the tab is still
// listed at that point, the close fails with TabStillOpen and the tab's entry is kept.
constexpr Duration kCloseTabWait = std::chrono::seconds(3);
// The popup wait used when the call gives no positive timeout_ms.
constexpr Duration kDefaultPopupWait = std::chrono::seconds(30);
// The pause between two page-list lookups in awaitTabClosed and waitForPopup.
constexpr Duration kPoll = std::chrono::milliseconds(50);
// Bounds the detach on attachTab's failure paths with a fresh context, so the detach still runs
// after the caller's own context has ended.
constexpr Duration kDetachTimeout = std::chrono::seconds(5);
// Far beyond any call's deadline, and small enough that a deadline never overflows.
constexpr int64_t kMaxWaitMS = int64_t(1) << 40;

// The kind of awaitTabClosed's error when the tab was still listed at the deadline.
struct TabStillOpen {};

// A linear scan of the list by target id. An empty list gives false.
bool listed(const std::vector<TargetInfo>& infos, std::string_view targetID) {
  return std::any_of(infos.begin(), infos.end(),
                     [&](const TargetInfo& t) { return t.targetID == targetID; });
}

// Decodes a CDP result and returns its string member `key`. A decode error is passed on as it is;
// a member that is missing or not a string is an error naming the method and the key.
Result<std::string> stringMember(std::string_view method, std::string_view raw, const char* key) {
  auto doc = cdp::decodeResult(method, raw);
  if (!doc) return fail(doc.error());
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_string()) {
    return fail("cdp: unmarshalling " + std::string(method) + " result: no " + key);
  }
  return it->get<std::string>();
}

}  // namespace

// A non-empty id must name an open session. An empty id picks the only open session. With two
// sessions open and no id, the error reads "session_id is required (2 sessions open)". The pair
// holds the id and a shared tab set, so the caller keeps both after `mu` is released.
Result<std::pair<std::string, std::shared_ptr<TabSet>>> Host::tabSetOfWithID(std::string_view id) {
  std::lock_guard lock(mu);
  if (!id.empty()) {
    auto t = tabs_.find(id);
    if (t == tabs_.end()) return fail("unknown session " + quote(id));
    return std::pair{t->first, t->second};
  }
  if (tabs_.size() == 1) return std::pair{tabs_.begin()->first, tabs_.begin()->second};
  if (tabs_.empty()) return fail("no open session (call yx_new_session first)");
  return fail("session_id is required (" + std::to_string(tabs_.size()) + " sessions open)");
}

// One Target.getTargets call, keeping only targets of type "page" in contextID. A field that is
// missing or not a string reads as empty, and a reply without a targetInfos array gives an empty
// list rather than an error.
Result<std::vector<TargetInfo>> Host::pageTargets(const Context& ctx, std::string_view contextID) {
  std::string raw;
  if (auto st = cdp->Call(ctx, "Target.getTargets", nullptr, "", &raw); !st) {
    return fail(st.error());
  }
  auto doc = cdp::decodeResult("Target.getTargets", raw);
  if (!doc) return fail(doc.error());
  std::vector<TargetInfo> pages;
  auto list = doc->find("targetInfos");
  if (list == doc->end() || !list->is_array()) return pages;
  for (const Json& t : *list) {
    if (!t.is_object()) continue;
    auto text = [&](const char* key) {
      auto it = t.find(key);
      return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    TargetInfo info{text("targetId"), text("type"), text("url"), text("title"),
                    text("browserContextId")};
    if (info.type == "page" && info.browserContextID == contextID) pages.push_back(std::move(info));
  }
  // Sorting by target id gives yx_tabs and tab_index the same order across calls, as long as the
  // set of pages stays the same between them.
  std::sort(pages.begin(), pages.end(),
            [](const TargetInfo& a, const TargetInfo& b) { return a.targetID < b.targetID; });
  return pages;
}

// Reuses the tab's entry when it is already attached. Otherwise it attaches in flattened mode,
// builds an executor and a watch engine on the new CDP session, and registers all three under
// `mu`. Every failure after the attach detaches the new session again.
Result<TabEntry> Host::attachTab(const Context& ctx, const std::string& id,
                                 const std::shared_ptr<TabSet>& ts, const std::string& targetID) {
  // Held across the CDP calls, so the check below and the registration further down cannot
  // interleave with another attach of the same tab set. Without it, two attaches of one tab could
  // each create a CDP session.
  std::lock_guard attach(ts->attachMu);
  {
    std::lock_guard lock(mu);
    if (auto e = ts->byTarget.find(targetID); e != ts->byTarget.end()) return e->second;
  }
  std::string raw;
  if (auto st = cdp->Call(ctx, "Target.attachToTarget",
                          Json{{"targetId", targetID}, {"flatten", true}}, "", &raw);
      !st) {
    return fail(st.error());
  }
  auto sess = stringMember("Target.attachToTarget", raw, "sessionId");
  if (!sess) return fail(sess.error());
  // A tab that could not be set up lets go of its CDP session, so that a retry does not leave
  // one more attached; bounded on its own, since the caller's context may be what ended.
  auto detach = [&] {
    (void)cdp->Call(Context().withTimeout(kDetachTimeout), "Target.detachFromTarget",
                    Json{{"sessionId", *sess}}, "", nullptr);
  };

  // The session can close while the attach is in flight. In that case its state is gone, and the
  // new CDP session is released.
  std::shared_ptr<SessionState> state;
  {
    std::lock_guard lock(mu);
    if (auto s = sessionStates_.find(id); s != sessionStates_.end()) state = s->second;
  }
  if (!state) {
    detach();
    return fail("session " + quote(id) + " was closed");
  }

  auto opened = command::Open(ctx, std::make_shared<cdp::CallerFor<command::Caller>>(cdp), *sess,
                              state->bus, id);
  if (!opened) {
    detach();
    return fail(opened.error());
  }
  TabEntry entry;
  entry.exec = std::move(*opened);
  entry.engine =
      watch::NewEngine(std::make_shared<cdp::CallerFor<watch::Caller>>(cdp), *sess, state->bus);
  entry.sess = *sess;
  // A watcher that fails to install is only logged, and the tab is still registered and usable.
  if (auto installed = entry.engine->Install(ctx); !installed) {
    logf("warning: watcher install (tab): " + installed.error().message());
  }

  // The registration happens only when `id` still maps to this same tab set. A session closed and
  // reopened under the same id has a different set, so stale entries never reach it. engines_ and
  // stateByCDP_ are keyed by CDP session so that events of this tab find their engine and session
  // state.
  bool registered = false;
  {
    std::lock_guard lock(mu);
    if (auto t = tabs_.find(id); t != tabs_.end() && t->second == ts) {
      ts->byTarget[targetID] = entry;
      engines_[entry.sess] = entry.engine;
      stateByCDP_[entry.sess] = state;
      registered = true;
    }
  }
  if (!registered) {
    // Outside `mu`: closing joins the engine's worker.
    entry.engine->Close();
    detach();
    return fail("session " + quote(id) + " was closed");
  }
  return entry;
}

// Makes the tab active and makes its executor the session's executor, so later page tools act on
// it. The previously active tab stays attached in byTarget. Fails when the session was closed or
// replaced since the tab set was looked up.
Status Host::activateTab(const std::string& id, const std::shared_ptr<TabSet>& ts,
                         const std::string& targetID, const TabEntry& entry) {
  std::lock_guard lock(mu);
  auto t = tabs_.find(id);
  if (t == tabs_.end() || t->second != ts) return fail("session " + quote(id) + " was closed");
  ts->active = targetID;
  execs_[id] = entry.exec;
  return {};
}

// Polls the page list until closedID is gone and returns the pages left. Only the deadline yields
// the TabStillOpen kind; an ended context or a failed lookup gives an error without it. With 3 s
// and a 50 ms poll, that is roughly 60 lookups at most.
Result<std::vector<TargetInfo>> Host::awaitTabClosed(const Context& ctx, std::string_view contextID,
                                                     std::string_view closedID, Duration timeout) {
  TimePoint deadline = SteadyClock::now() + timeout;
  for (;;) {
    auto infos = pageTargets(ctx, contextID);
    if (!infos) return fail(infos.error());
    // This check comes before the context check, so a tab already gone is reported as closed even
    // when the context has ended.
    if (!listed(*infos, closedID)) return infos;
    if (auto err = ctx.err()) return fail(*err);
    // A tab still listed is not reported closed (a leave-page question may be holding it).
    if (SteadyClock::now() >= deadline) {
      return fail(Error::withKind(
          TabStillOpen{},
          "tab " + std::string(closedID) + " did not close within " + formatDuration(timeout)));
    }
    ctx.sleepFor(kPoll);
  }
}

// Returns nothing for names outside the tab family, so the caller can try the other families.
std::optional<Result<Json>> Host::tabTool(const Context& ctx, std::string_view name, const Args& a,
                                          const Lookup& found) {
  if (name == "yx_tabs") {
    auto ts = tabSetOfWithID(a.sessionID);
    if (!ts) return fail(ts.error());
    auto infos = pageTargets(ctx, ts->second->contextID);
    if (!infos) return fail(infos.error());
    std::string active;
    {
      std::lock_guard lock(mu);
      active = ts->second->active;
    }
    // The number before each tab is its position in the sorted list, the same number tab_index
    // takes, and "*" marks the active tab.
    std::string text = std::to_string(infos->size()) +
                       " tab(s) (switch with yx_switch_tab tab_id=\u2026 or tab_index=\u2026):\n";
    for (size_t i = 0; i < infos->size(); ++i) {
      const TargetInfo& t = (*infos)[i];
      text += (t.targetID == active ? "*" : " ") + std::string("[") + std::to_string(i) + "] " +
              quote(t.title) + " " + t.url + "  id=" + t.targetID + "\n";
    }
    // Titles and addresses come from the page, so credentials typed into the session's first CDP
    // session are masked in them.
    return textContent(redactText(found.sess->CDPSess, text));
  }
  if (name == "yx_current_tab") {
    auto ts = tabSetOfWithID(a.sessionID);
    if (!ts) return fail(ts.error());
    std::lock_guard lock(mu);
    return textContent(ts->second->active);
  }
  if (name == "yx_switch_tab") {
    auto ts = tabSetOfWithID(a.sessionID);
    if (!ts) return fail(ts.error());
    auto infos = pageTargets(ctx, ts->second->contextID);
    if (!infos) return fail(infos.error());
    std::string target;
    // A non-empty tab_id is used, and tab_index is ignored.
    if (!a.tabID.empty()) {
      if (!listed(*infos, a.tabID)) {
        return fail("tab " + quote(a.tabID) + " is not an open tab in this session");
      }
      target = a.tabID;
    } else if (a.tabIndex) {
      // With 3 tabs open, tab_index 3 or -1 fails with "(3 tabs open)".
      if (*a.tabIndex < 0 || *a.tabIndex >= int64_t(infos->size())) {
        return fail("tab_index " + std::to_string(*a.tabIndex) + " out of range (" +
                    std::to_string(infos->size()) + " tabs open)");
      }
      target = (*infos)[size_t(*a.tabIndex)].targetID;
    } else {
      return fail("provide tab_id or tab_index");
    }
    // Switching to a tab that is already attached reuses its entry and only reactivates it.
    auto entry = attachTab(ctx, ts->first, ts->second, target);
    if (!entry) return fail(entry.error());
    if (auto st = activateTab(ts->first, ts->second, target, *entry); !st) return fail(st.error());
    return textContent("switched to tab id=" + target);
  }
  if (name == "yx_new_tab") {
    auto ts = tabSetOfWithID(a.sessionID);
    if (!ts) return fail(ts.error());
    // With no url given, the tab opens on about:blank. Every address passes safeNavURL before the
    // browser sees it.
    std::string url = a.url.empty() ? "about:blank" : a.url;
    if (auto st = safeNavURL(url); !st) return fail(st.error());
    std::string raw;
    // The tab is created in the session's browser context, so pageTargets lists it as part of this
    // session.
    if (auto st =
            cdp->Call(ctx, "Target.createTarget",
                      Json{{"url", url}, {"browserContextId", ts->second->contextID}}, "", &raw);
        !st) {
      return fail(st.error());
    }
    auto target = stringMember("Target.createTarget", raw, "targetId");
    if (!target) return fail(target.error());
    auto entry = attachTab(ctx, ts->first, ts->second, *target);
    if (!entry) return fail(entry.error());
    if (auto st = activateTab(ts->first, ts->second, *target, *entry); !st) {
      return fail(st.error());
    }
    return textContent("opened tab id=" + *target + " url=" + url);
  }
  if (name == "yx_close_tab") return closeTab(ctx, a, found);
  if (name == "yx_wait_for_popup") return waitForPopup(ctx, a, found);
  return std::nullopt;
}

// Closes the tab given, or the active one. It refuses a tab that is not listed, the last tab, and
// the first page while it is being recorded. When the active tab goes, the lowest remaining target
// id becomes active.
Result<Json> Host::closeTab(const Context& ctx, const Args& a, const Lookup& look) {
  auto found = tabSetOfWithID(a.sessionID);
  if (!found) return fail(found.error());
  const auto& [id, ts] = *found;
  auto infos = pageTargets(ctx, ts->contextID);
  if (!infos) return fail(infos.error());
  std::string closeID = a.tabID;
  if (closeID.empty()) {
    std::lock_guard lock(mu);
    closeID = ts->active;
  }
  if (!listed(*infos, closeID)) {
    return fail("tab " + quote(closeID) + " is not an open tab in this session");
  }
  if (infos->size() == 1) return fail("cannot close the last open tab in a session");
  // A recording follows the session's first page; without it the recording could never stop.
  if (closeID == look.sess->TargetID) {
    // The recording field is guarded by `mu`.
    std::lock_guard lock(mu);
    if (look.state->recording) {
      return fail("tab " + quote(closeID) +
                  " is being recorded; stop the recording first with yx_record_stop");
    }
  }
  if (auto st = cdp->Call(ctx, "Target.closeTarget", Json{{"targetId", closeID}}, "", nullptr);
      !st) {
    return fail(st.error());
  }
  // Any error other than TabStillOpen (an ended context or a failed lookup) still lets the
  // clean-up below run. In that case there is no remaining list, so no auto-switch follows.
  auto remaining = awaitTabClosed(ctx, ts->contextID, closeID, kCloseTabWait);
  // Still open at the deadline: its entry stays, so its page keeps its engine and event routing.
  if (!remaining && remaining.error().as<TabStillOpen>()) return fail(remaining.error());

  bool wasActive;
  std::shared_ptr<watch::Engine> engine;
  {
    std::lock_guard lock(mu);
    // Whether the tab was active is read under the same lock as the removal of its entry.
    wasActive = ts->active == closeID;
    // A tab that was listed but never switched to has no entry, so there is nothing to remove.
    if (auto e = ts->byTarget.find(closeID); e != ts->byTarget.end()) {
      engine = e->second.engine;
      engines_.erase(e->second.sess);
      stateByCDP_.erase(e->second.sess);
      ts->byTarget.erase(e);
    }
  }
  // Outside `mu`: closing joins the engine's worker.
  if (engine) engine->Close();

  std::string reply = "closed tab id=" + closeID;
  // The switch happens only when the closed tab was active and pages remain. For example, if ids
  // "A1" and "B2" remain, "A1" becomes active.
  if (!wasActive || !remaining || remaining->empty()) return textContent(reply);
  const std::string next = remaining->front().targetID;
  auto entry = attachTab(ctx, id, ts, next);
  // A failed auto-switch still reports the close as done and names the reason in the reply.
  Status activated = entry ? activateTab(id, ts, next, *entry) : Status(fail(entry.error()));
  if (!activated) {
    return textContent(reply + " (auto-switch to id=" + next +
                       " failed: " + activated.error().message() + ")");
  }
  return textContent(reply + ", switched to id=" + next);
}

// Any page of the session's context without an entry in byTarget counts as a popup. The first such
// page in target-id order is attached and activated. Otherwise the lookup repeats every kPoll
// until the context ends or the deadline passes.
Result<Json> Host::waitForPopup(const Context& ctx, const Args& a, const Lookup&) {
  auto found = tabSetOfWithID(a.sessionID);
  if (!found) return fail(found.error());
  const auto& [id, ts] = *found;
  Duration timeout = kDefaultPopupWait;
  // A timeout_ms of 5000 waits 5 s, larger values are capped at kMaxWaitMS, and zero or less waits
  // 30 s.
  if (a.timeoutMS > 0) timeout = std::chrono::milliseconds(std::min(a.timeoutMS, kMaxWaitMS));
  TimePoint deadline = SteadyClock::now() + timeout;
  for (;;) {
    auto infos = pageTargets(ctx, ts->contextID);
    if (!infos) return fail(infos.error());
    // The attached ids are copied under `mu` and the lock is released before attachTab runs,
    // because attachTab takes attachMu and then `mu`, as the lock order requires.
    std::set<std::string, std::less<>> attached;
    {
      std::lock_guard lock(mu);
      for (const auto& [target, _] : ts->byTarget) attached.insert(target);
    }
    for (const TargetInfo& t : *infos) {
      if (attached.contains(t.targetID)) continue;
      auto entry = attachTab(ctx, id, ts, t.targetID);
      if (!entry) return fail(entry.error());
      if (auto st = activateTab(id, ts, t.targetID, *entry); !st) return fail(st.error());
      return textContent("popup opened id=" + t.targetID + " url=" + t.url);
    }
    // The context and the deadline are checked only after a full scan, so a popup already listed
    // is taken even by a call whose time has just run out.
    if (auto err = ctx.err()) return fail(*err);
    if (SteadyClock::now() >= deadline) {
      return fail("no popup opened within " + formatDuration(timeout));
    }
    ctx.sleepFor(kPoll);
  }
}

}  // namespace yx::tools
