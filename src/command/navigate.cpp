// Navigation and readiness waits.
//
// Before navigating, the executor marks the current document (window.__yxNav = "1"); a document
// without the mark is a new one. Navigate returns once a new document has loaded completely; a
// history move once a new document has loaded or the address changed within the document.
#include <algorithm>

#include "cdp/cdp.h"
#include "command/command.h"
#include "core/format.h"
#include "internal.h"

namespace yx::command {

namespace {

constexpr std::string_view kMark = "window.__yxNav = \"1\"";
constexpr std::string_view kMarkAndHref = "(window.__yxNav = \"1\", location.href)";
// Whether a new document has loaded completely: at once when it has, else at the page's load
// event or after one poll interval, whichever comes first. The wait thus sees the load the moment
// it happens rather than at its next poll, and still asks the page at most once per interval.
constexpr std::string_view kNewDocReady =
    "new Promise(done => {"
    " const ready = () => typeof window.__yxNav === \"undefined\""
    " && document.readyState === \"complete\";"
    " if (ready()) return done(true);"
    " const onLoad = () => { clearTimeout(t); done(ready()); };"
    " const t = setTimeout(() => { removeEventListener(\"load\", onLoad); done(ready()); }, 50);"
    " addEventListener(\"load\", onLoad, {once: true}); })";

// The browser refuses a reload sent while a cross-document navigation is committing: the frame
// is between documents. The move is tried again once the page has an active document.
bool betweenDocuments(const Error& err) {
  auto* p = err.as<cdp::ProtocolError>();
  return p && p->message == "Not attached to an active page";
}

// A history move to another site swaps the page's renderer while the script that asked for it is
// still being answered: the browser reports the script's page as gone, and the move is under way.
bool movedAway(const Error& err) {
  auto* p = err.as<cdp::ProtocolError>();
  return p && p->message == "Inspected target navigated or closed";
}

// Evaluates ready() every 50 ms (counted from the start of each evaluation, so an evaluation
// that itself waits in the page is not followed by a whole interval more) until it is true
// (success), the deadline passes (timeoutMsg) or ctx ends (its error). ready() gets a context
// that ends at the deadline, so a page that does not answer cannot hold the wait beyond it.
template <class Ready>
Status poll(const Context& ctx, Duration timeout, const std::string& timeoutMsg, Ready ready) {
  if (timeout <= Duration::zero()) return fail(timeoutMsg);
  const TimePoint deadline = SteadyClock::now() + timeout;
  const Context bounded = ctx.withDeadline(deadline);
  while (SteadyClock::now() < deadline) {
    const TimePoint next = std::min(SteadyClock::now() + kPollInterval, deadline);
    if (ready(bounded)) return {};
    const Duration left = next - SteadyClock::now();
    if (left > Duration::zero() && !ctx.sleepFor(left)) return fail(*ctx.err());
    if (auto e = ctx.err()) return fail(*e);
  }
  if (auto e = ctx.err()) return fail(*e);
  return fail(timeoutMsg);
}

}  // namespace

Status Executor::evalBool(const Context& ctx, std::string_view expr, bool* out) {
  Json v;
  if (auto st = act_->Evaluate(ctx, expr, &v); !st) return st;
  *out = v.is_boolean() && v.get<bool>();
  return {};
}

namespace {

// The main frame's loader id in a "Page.getFrameTree" reply, or empty.
std::string loaderID(const Result<std::string>& raw) {
  if (!raw) return {};
  auto r = cdp::decodeResult("Page.getFrameTree", *raw);
  if (!r) return {};
  auto tree = r->find("frameTree");
  if (tree == r->end() || !tree->is_object()) return {};
  auto frame = tree->find("frame");
  if (frame == tree->end() || !frame->is_object()) return {};
  auto l = frame->find("loaderId");
  return l != frame->end() && l->is_string() ? l->get<std::string>() : std::string();
}

// Whether a "Runtime.evaluate" reply is a success without a thrown exception.
bool evaluated(const Result<std::string>& raw) {
  if (!raw) return false;
  auto r = cdp::decodeResult("Runtime.evaluate", *raw);
  if (!r) return false;
  auto d = r->find("exceptionDetails");
  return d == r->end() || d->is_null();
}

}  // namespace

Status Executor::Navigate(const Context& ctx, std::string_view url) {
  // The mark, and the current loader id: the browser answers a navigation within the document
  // with the document's own loader id, so only a loader id different from it means a new
  // document is on its way. Both in one round trip.
  const cdp::Command prepare[] = {
      {"Runtime.evaluate",
       Json{{"expression", kMark}, {"returnByValue", true}, {"awaitPromise", true}}},
      {"Page.getFrameTree", nullptr}};
  auto prepared = client_->CallBatch(ctx, prepare, sess_);
  const bool marked = prepared.size() == 2 && evaluated(prepared[0]);
  const std::string before = prepared.size() == 2 ? loaderID(prepared[1]) : std::string();
  auto loader = act_->NavigateResult(ctx, url);
  if (!loader) return fail(loader.error());
  clearRefs();
  if (loader->empty() || !marked || *loader == before) return waitReady(ctx, kNavigateTimeout);
  return waitNewDocReady(ctx, kNavigateTimeout);
}

Status Executor::waitNewDocReady(const Context& ctx, Duration timeout) {
  return poll(ctx, timeout,
              "command: new document did not become ready in " + formatDuration(timeout),
              [&](const Context& c) {
                bool ready = false;
                return evalBool(c, kNewDocReady, &ready).has_value() && ready;
              });
}

Status Executor::waitReady(const Context& ctx, Duration timeout) {
  return poll(ctx, timeout,
              "command: page did not reach readyState=complete in " + formatDuration(timeout),
              [&](const Context& c) {
                Json v;
                return act_->Evaluate(c, "document.readyState", &v).has_value() && v == "complete";
              });
}

Status Executor::waitHistoryReady(const Context& ctx, std::string_view beforeHref,
                                  Duration timeout) {
  const std::string script = scriptCall(
      "(before => document.readyState !== \"complete\" ? \"loading\""
      " : typeof window.__yxNav === \"undefined\" ? \"committed\""
      " : location.href !== before ? \"same-doc\" : \"pending\")(",
      beforeHref, ")");
  return poll(ctx, timeout,
              "command: page did not settle after history navigation in " + formatDuration(timeout),
              [&](const Context& c) {
                Json v;
                return act_->Evaluate(c, script, &v).has_value() &&
                       (v == "committed" || v == "same-doc");
              });
}

Status Executor::navHistory(const Context& ctx, Status (action::Executor::*fn)(const Context&)) {
  // Retries of a move refused between documents end with the history timeout.
  const TimePoint deadline = SteadyClock::now() + kHistoryTimeout;
  std::string href;
  for (;;) {
    // Marked again before every attempt: a navigation that committed meanwhile took the mark
    // away with the old document.
    Json v;
    if (auto st = act_->Evaluate(ctx, kMarkAndHref, &v); !st) {
      return fail(Error::wrap("command: prepare history navigation", st.error()));
    }
    href = v.is_string() ? v.get<std::string>() : "";
    auto st = ((*act_).*fn)(ctx);
    if (st || movedAway(st.error())) break;
    if (!betweenDocuments(st.error()) || SteadyClock::now() + kPollInterval >= deadline) {
      return st;
    }
    if (!ctx.sleepFor(kPollInterval)) return fail(*ctx.err());
  }
  clearRefs();
  return waitHistoryReady(ctx, href, kHistoryTimeout);
}

Status Executor::Back(const Context& ctx) { return navHistory(ctx, &action::Executor::Back); }
Status Executor::Forward(const Context& ctx) { return navHistory(ctx, &action::Executor::Forward); }
Status Executor::Reload(const Context& ctx) { return navHistory(ctx, &action::Executor::Reload); }

Status Executor::WaitFor(const Context& ctx, std::string_view predicate, Duration timeout) {
  const std::string expr = "!!(" + std::string(predicate) + ")";
  return poll(ctx, timeout,
              "command: condition never became true in " + formatDuration(timeout) + ": " +
                  std::string(predicate),
              [&](const Context& c) {
                bool ok = false;
                return evalBool(c, expr, &ok).has_value() && ok;
              });
}

}  // namespace yx::command
