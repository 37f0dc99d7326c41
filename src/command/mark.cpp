// The set-of-mark overlay: the current refs drawn onto the page for screenshots, in one fixed
// layer that takes no pointer events.
#include <cmath>

#include "command/command.h"

namespace yx::command {

namespace {

// Removes any earlier layer and skips elements of zero size or lying wholly outside the viewport.
// Each remaining element gets a box and a label 13 px above it, clamped to the top edge. Its name
// is aria-label or textContent, trimmed and cut to 60 characters. Its role is the role attribute,
// else the lowercase tag name. Coordinates are rounded.
constexpr std::string_view kDraw = R"JS((() => {
const old = document.getElementById('__yxSoM');
if (old) old.remove();
const layer = document.createElement('div');
layer.id = '__yxSoM';
layer.style.cssText = 'position:fixed;left:0;top:0;width:0;height:0;z-index:2147483647;' +
  'pointer-events:none';
const marks = [];
for (const el of document.querySelectorAll('[data-yx-ref]')) {
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) continue;
  if (r.bottom < 0 || r.right < 0 || r.top > innerHeight || r.left > innerWidth) continue;
  const ref = el.getAttribute('data-yx-ref');
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;box-sizing:border-box;border:2px solid #ff2d55;' +
    'left:' + r.left + 'px;top:' + r.top + 'px;width:' + r.width + 'px;height:' + r.height + 'px';
  const label = document.createElement('div');
  label.textContent = ref;
  label.style.cssText = 'position:fixed;background:#ff2d55;color:#fff;font:11px/13px monospace;' +
    'padding:0 3px;left:' + r.left + 'px;top:' + Math.max(0, r.top - 13) + 'px';
  layer.append(box, label);
  const name = (el.getAttribute('aria-label') || el.textContent || '').trim().slice(0, 60);
  marks.push({ref, role: el.getAttribute('role') || el.tagName.toLowerCase(), name,
    x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height)});
}
document.documentElement.appendChild(layer);
return marks;
})())JS";

// Succeeds whether or not a layer exists.
constexpr std::string_view kClear =
    "(() => { const l = document.getElementById('__yxSoM'); if (l) l.remove(); return true; })()";

// A missing or non-numeric member gives 0; llround rounds halves away from zero, so 12.5 becomes
// 13.
int64_t whole(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? std::llround(it->get<double>()) : 0;
}

// A missing or non-string member gives an empty string.
std::string text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::vector<Mark>> Executor::SetOfMark(const Context& ctx) {
  // The outline runs first so the data-yx-ref attributes the script reads match the current refs;
  // if drawing then fails, those refs stay in place.
  if (auto snap = Snapshot(ctx); !snap) return fail(snap.error());
  Json v;
  if (auto st = act_->Evaluate(ctx, kDraw, &v); !st) return fail(st.error());
  std::vector<Mark> marks;
  // A non-array answer gives no marks, and non-object entries are skipped.
  if (!v.is_array()) return marks;
  marks.reserve(v.size());
  for (const Json& m : v) {
    if (!m.is_object()) continue;
    marks.push_back(Mark{.ref = text(m, "ref"),
                         .role = text(m, "role"),
                         .name = text(m, "name"),
                         .x = whole(m, "x"),
                         .y = whole(m, "y"),
                         .w = whole(m, "w"),
                         .h = whole(m, "h")});
  }
  return marks;
}

// The ref set and the data-yx-ref attributes stay as they are.
Status Executor::ClearMarks(const Context& ctx) { return act_->Evaluate(ctx, kClear); }

}  // namespace yx::command
