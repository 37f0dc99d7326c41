// The command executor: the page-level façade that tool handlers use.
//
// An Executor wraps one page's CDP session and its action executor and adds what an agent needs
// to see and name elements: a compact outline of the page built from the browser's accessibility
// tree, in which every interactive element carries a short ref ("e7") that the agent can hand
// back instead of a CSS selector; targets named by ref, selector or signals (scored against the
// page's candidates by package resolve); navigation that returns only once the new document has
// loaded; page text, extraction, screenshots, PDFs and cookies, each bounded by an output budget;
// and the set-of-mark overlay that draws the refs onto the page for screenshots.
//
// The element behind ref eN carries the attribute data-yx-ref="eN". Refs are valid until the next
// outline (which replaces them) or the next navigation (which empties them).
//
// Caller-supplied texts (selectors, field maps, addresses) enter page scripts only as JSON string
// literals written by the wire encoder; the agent's own expressions and predicates run unchanged.
//
// Every wait polls every 50 ms and ends at the first of: its condition, its deadline, the end of
// the caller's Context.
//
// THREAD-SAFETY: an Executor may be used from several threads at once. `mu_` guards `refs_`; no
// CDP call is made while it is held, so a concurrent ref lookup sees either the old or the new
// set, never a partial one. Nothing else is serialised: concurrent verbs on one page interleave.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "action/action.h"
#include "cdp/cdp.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "resolve/resolve.h"

namespace yx::event {
class Bus;
}

namespace yx::command {

// Send a CDP command on a session and wait for its reply; `result`, when not null, receives the
// raw JSON text of the reply's "result" member. The CDP client is handed in through
// cdp::CallerFor<command::Caller>.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual Status Call(const Context& ctx, std::string_view method, const Json& params,
                      std::string_view sessionID, std::string* result) = 0;
  // Sends the commands in order without waiting between them, then waits for all their replies:
  // one entry per command, in order, with its raw "result" text (empty when it has none) or its
  // own error. One failing command does not stop the others; once ctx ends nothing more is sent
  // and every command not yet answered gets ctx's error.
  virtual std::vector<Result<std::string>> CallBatch(const Context& ctx,
                                                     std::span<const cdp::Command> commands,
                                                     std::string_view sessionID) = 0;
};

// How a caller names an element. Signals win over Ref, Ref over Selector.
struct Target {
  std::string ref{};       // a ref of the last outline
  std::string selector{};  // CSS, used unchecked
  std::optional<resolve::Signals> signals{};
  resolve::Options options{};  // passed to resolution; 0 or less takes the default
};

// One outline line.
struct SnapNode {
  std::string ref{};  // empty when the node has none
  std::string role{};
  std::string name{};
  std::string value{};
  int64_t indent = 0;  // depth in the accessibility tree, 0 for the root

  // {"ref","role","name","value","indent"} in that order; empty ref, name and value left out.
  std::string json() const;
};

struct Snapshot {
  std::vector<SnapNode> nodes;  // document (pre-order) order

  // One line per node: two spaces per level, "[ref] " when the node has a ref, the role, then
  // ` "name"` and ` ="value"` when not empty (quoted with backslash escapes), a line feed.
  std::string String() const;
};

// One element drawn by the set-of-mark overlay, in whole CSS pixels of the viewport.
struct Mark {
  std::string ref{};
  std::string role{};
  std::string name{};
  int64_t x = 0, y = 0, w = 0, h = 0;

  // {"ref","role","name","x","y","w","h"} in that order.
  std::string json() const;
};

// The roles whose nodes get refs.
bool actionableRole(std::string_view role);

// A verb's output is larger than its budget. Budget failures wrap it as
// "command: action output exceeds its budget: <verb> is <size> bytes, limit <limit>".
extern const Error ErrActionOutputTooLarge;

inline constexpr int64_t kExtractBudget = 1 << 20;
inline constexpr int64_t kExtractAllBudget = 1 << 20;
inline constexpr int64_t kReadPageBudget = 1 << 20;
inline constexpr int64_t kGetCookiesBudget = 1 << 20;
inline constexpr int64_t kScreenshotBudget = 32 << 20;
inline constexpr int64_t kPDFBudget = 64 << 20;

inline constexpr Duration kPollInterval = std::chrono::milliseconds(50);
inline constexpr Duration kNavigateTimeout = std::chrono::seconds(30);
inline constexpr Duration kHistoryTimeout = std::chrono::seconds(15);

// Splits into lines, trims each line's trailing spaces and tabs, turns every run of blank lines
// into one empty line and trims white space at both ends of the result.
std::string collapseText(std::string_view text);

class Executor;

// Builds the executor of the page on CDP session `sess` (bus may be null: nothing is published)
// and enables "Page", "DOM", "Runtime" and "Accessibility" on it, in that order. `sid`, the
// agent session's id, is accepted and not used.
Result<std::unique_ptr<Executor>> Open(const Context& ctx, std::shared_ptr<Caller> client,
                                       std::string sess, std::shared_ptr<event::Bus> bus,
                                       std::string_view sid);

class Executor {
 public:
  Executor(std::shared_ptr<Caller> client, std::string sess, std::shared_ptr<event::Bus> bus);

  const std::string& session() const { return sess_; }
  action::Executor& actions() { return *act_; }

  // --- Outline and refs ---

  // Fetches the accessibility tree once, removes the refs of earlier outlines from the page, tags
  // every actionable node's element with a fresh ref (e1, e2, ...; an element that cannot be
  // tagged has no ref and its number is not reused) and replaces the ref set.
  Result<command::Snapshot> Snapshot(const Context& ctx);
  // The CSS selector for a target: by signals, else by ref ("[data-yx-ref=\"e3\"]"), else the
  // selector as given.
  Result<std::string> selector(const Context& ctx, const Target& target);
  // Whether ref names an element of the current outline.
  bool knownRef(std::string_view ref) const;

  // --- Reading the page ---

  // The body's rendered text, collapsed (collapseText); budget "read_page".
  Result<std::string> ReadPage(const Context& ctx);
  // The trimmed textContent of the first element matching the CSS selector; empty when none
  // matches. Budget "extract".
  Result<std::string> Extract(const Context& ctx, std::string_view selector);
  // For each output name, the first element matching its CSS selector: its value when present
  // and not empty, else its textContent, trimmed; no element gives no entry value (nullopt).
  // Budget "extract_all", on the page's answer and on the result.
  Result<std::map<std::string, std::optional<std::string>>> ExtractAll(
      const Context& ctx, const std::map<std::string, std::string>& fields);
  // PNG of the visible viewport; budget "screenshot".
  Result<std::string> Screenshot(const Context& ctx);
  // The page printed with backgrounds; budget "pdf".
  Result<std::string> PDF(const Context& ctx);
  // Every cookie of the page's browser context, each exactly as the browser described it;
  // budget "get_cookies" on the JSON array.
  Result<std::vector<Json>> GetCookies(const Context& ctx);
  // Sets the cookies as given; an empty list sends nothing.
  Status SetCookies(const Context& ctx, const std::vector<Json>& cookies);
  // The action executor's Evaluate.
  Status Evaluate(const Context& ctx, std::string_view expr, Json* out = nullptr);

  // --- Navigation ---

  // Marks the current document, navigates, empties the refs and waits (30 s) until a new
  // document without the mark has loaded, or only until the page is loaded again when the
  // navigation stayed in the same document. A navigation the browser refuses ("errorText" other
  // than net::ERR_ABORTED) fails with "navigate: <errorText>".
  Status Navigate(const Context& ctx, std::string_view url);
  // History moves: done when a new document has loaded or the address changed within the
  // document (15 s).
  Status Back(const Context& ctx);
  Status Forward(const Context& ctx);
  Status Reload(const Context& ctx);
  // Polls the page expression until it is truthy; thrown exceptions count as false.
  Status WaitFor(const Context& ctx, std::string_view predicate, Duration timeout);

  // --- Targets by signals ---

  // Collects the page's candidate elements (one evaluation) and resolves the signals against
  // them.
  Result<resolve::Candidate> ResolveTarget(const Context& ctx, const resolve::Signals& signals,
                                           const resolve::Options& options);
  // The candidates of the page's main document, in document order.
  Result<std::vector<resolve::Candidate>> candidates(const Context& ctx);

  // --- Element and pointer verbs: the target becomes a selector, then the action verb ---

  Status Click(const Context& ctx, const Target& target);
  Status Hover(const Context& ctx, const Target& target);
  Status ScrollIntoView(const Context& ctx, const Target& target);
  Status Select(const Context& ctx, const Target& target, std::string_view value);
  Status Check(const Context& ctx, const Target& target, bool want);
  Status SetFileInput(const Context& ctx, const Target& target, std::string_view path);
  // Waits for the element (5 s), empties its value, then types the text at the caret.
  Status Type(const Context& ctx, const Target& target, std::string_view text);
  Status Press(const Context& ctx, std::string_view key);
  Status ScrollBy(const Context& ctx, int64_t dx, int64_t dy);
  Status DragTo(const Context& ctx, double x1, double y1, double x2, double y2);
  Status MoveTo(const Context& ctx, double x, double y);
  Status ClickAt(const Context& ctx, double x, double y);

  // --- Set-of-mark overlay ---

  // Takes a fresh outline, then draws a box and a label for every visible element with a ref in
  // one fixed layer (id __yxSoM, replacing an earlier one) that takes no pointer events.
  Result<std::vector<Mark>> SetOfMark(const Context& ctx);
  // Removes the layer.
  Status ClearMarks(const Context& ctx);

 private:
  void clearRefs();
  Status waitNewDocReady(const Context& ctx, Duration timeout);
  Status waitReady(const Context& ctx, Duration timeout);
  Status waitHistoryReady(const Context& ctx, std::string_view beforeHref, Duration timeout);
  Status navHistory(const Context& ctx, Status (action::Executor::*fn)(const Context&));
  Status evalBool(const Context& ctx, std::string_view expr, bool* out);

  const std::shared_ptr<Caller> client_;
  const std::string sess_;
  const std::unique_ptr<action::Executor> act_;
  mutable std::mutex mu_;  // guards refs_
  std::set<std::string, std::less<>> refs_;
};

}  // namespace yx::command
