// The page side of target resolution: one evaluation collects every plausibly interactive
// element of the main document with the facts that signals are scored against, and a CSS
// selector that finds it again.
#include "command/command.h"
#include "core/format.h"

namespace yx::command {

namespace {

// Skips elements hidden by display or visibility or with a zero-size box. An element's name is its
// aria-label, else its first label's text, else its own text cut to 120 characters; its role falls
// back to its tag name. Its selector is its id, else the first test-id attribute of data-testid,
// data-test and data-cy, else a path of at most eight steps that stops at the nearest ancestor
// with an id. Each step takes :nth-of-type only when siblings share its tag: the second of three
// li siblings becomes "li:nth-of-type(2)".
constexpr std::string_view kCollect = R"JS((() => {
const q = 'button,a,input,select,textarea,option,summary,[role],[data-testid],[data-test],' +
  '[data-cy],[contenteditable="true"],[tabindex]';
const attr = (el, n) => el.getAttribute(n) || '';
const testID = el => {
  for (const a of ['data-testid', 'data-test', 'data-cy']) {
    const v = el.getAttribute(a);
    if (v) return [a, v];
  }
  return null;
};
const name = el => {
  const aria = (el.getAttribute('aria-label') || '').trim();
  if (aria) return aria;
  if (el.labels && el.labels.length) return (el.labels[0].textContent || '').trim();
  return (el.textContent || '').trim().slice(0, 120);
};
const path = el => {
  const steps = [];
  for (let n = el; n && n.nodeType === 1 && steps.length < 8; n = n.parentElement) {
    if (n !== el && n.id) { steps.unshift('#' + CSS.escape(n.id)); break; }
    let s = n.tagName.toLowerCase();
    const p = n.parentElement;
    if (p) {
      const same = Array.from(p.children).filter(c => c.tagName === n.tagName);
      if (same.length > 1) s += ':nth-of-type(' + (same.indexOf(n) + 1) + ')';
    }
    steps.unshift(s);
  }
  return steps.join(' > ');
};
const items = [];
for (const el of document.querySelectorAll(q)) {
  const st = getComputedStyle(el);
  if (st.display === 'none' || st.visibility === 'hidden') continue;
  const r = el.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) continue;
  const tag = el.tagName.toLowerCase();
  const t = testID(el);
  const selector = el.id ? '#' + CSS.escape(el.id)
    : t ? '[' + t[0] + '=' + JSON.stringify(t[1]) + ']' : path(el);
  items.push({role: attr(el, 'role') || tag, name: name(el),
    text: (el.textContent || '').trim().slice(0, 200), tag, id: el.id || '',
    test_id: t ? t[1] : '', name_attr: attr(el, 'name'), type: attr(el, 'type'),
    href: attr(el, 'href'), placeholder: attr(el, 'placeholder'), selector});
}
return {frame: location.href, items};
})())JS";

// A missing key or a value that is not a string reads as empty, so a malformed item gives empty
// signals rather than an error.
std::string text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Only a failed evaluation is an error. A reply that is not an object, or lacks an items array,
// gives an empty list, and items that are not objects are skipped.
Result<std::vector<resolve::Candidate>> Executor::candidates(const Context& ctx) {
  Json v;
  if (auto st = act_->Evaluate(ctx, kCollect, &v); !st) {
    return fail(Error::wrap("command: collecting candidate signals", st.error()));
  }
  std::vector<resolve::Candidate> out;
  if (!v.is_object()) return out;
  // Read once and given to every candidate as its frame URL.
  const std::string frame = text(v, "frame");
  auto items = v.find("items");
  if (items == v.end() || !items->is_array()) return out;
  out.reserve(items->size());
  for (const Json& item : *items) {
    if (!item.is_object()) continue;
    resolve::Candidate c;
    c.signals = resolve::Signals{.role = text(item, "role"),
                                 .name = text(item, "name"),
                                 .text = text(item, "text"),
                                 .tag = text(item, "tag"),
                                 .id = text(item, "id"),
                                 .testID = text(item, "test_id"),
                                 .nameAttr = text(item, "name_attr"),
                                 .type = text(item, "type"),
                                 .href = text(item, "href"),
                                 .placeholder = text(item, "placeholder"),
                                 .frameURL = frame};
    // Kept apart from the signals: it finds the element again once the candidate is chosen.
    c.selector = text(item, "selector");
    out.push_back(std::move(c));
  }
  return out;
}

// Collects candidates anew on every call, so each resolution sees the page as it is now. Scoring
// and choosing are left to resolve::Resolve, and a collection error passes through unchanged.
Result<resolve::Candidate> Executor::ResolveTarget(const Context& ctx,
                                                   const resolve::Signals& signals,
                                                   const resolve::Options& options) {
  auto found = candidates(ctx);
  if (!found) return fail(found.error());
  return resolve::Resolve(signals, *found, options);
}

}  // namespace yx::command
