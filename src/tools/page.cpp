// The page tools: each is a short step over the active tab's command executor.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/encoding.h"
#include "core/format.h"
#include "core/sys.h"
#include "core/utf8.h"
#include "tools/tools.h"

namespace yx::tools {

namespace {

// Output longer than 127 characters is truncated. With "%.0f" values round, so 12.6 prints as
// "13".
std::string printf0(const char* format, double a, double b) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

// Advances by the byte length decodeRune reports, so "héllo" (6 bytes) counts 5.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeRune(s.substr(i)).second;
  return n;
}

Json imageContent(std::string_view png) {
  // The PNG bytes travel base64-encoded inside an image content item.
  return Json{{"type", "image"}, {"data", base64Encode(png)}, {"mimeType", "image/png"}};
}

Result<Json> done(Status st, std::string reply) {
  // A failed status returns its error, and the reply text is used only on success.
  if (!st) return fail(st.error());
  return textContent(std::move(reply));
}

}  // namespace

std::optional<Result<Json>> Host::pageTool(const Context& ctx, std::string_view name, const Args& a,
                                           const Lookup& found, command::Executor& ex) {
  const std::string& cdpSess = found.sess->CDPSess;
  command::Target target = targetOf(a);
  std::string label = targetLabel(target);
  // This gate is applied only to evaluate, wait_for, screenshot, pdf and get_cookies below.
  auto armed = [&]() { return refuseWhileArmed(cdpSess, name); };

  if (name == "yx_navigate") {
    // The URL must pass safeNavURL before any navigation starts.
    if (auto st = safeNavURL(a.url); !st) return fail(st.error());
    return done(ex.Navigate(ctx, a.url), "navigated to " + a.url);
  }
  if (name == "yx_back") return done(ex.Back(ctx), "navigated back");
  if (name == "yx_forward") return done(ex.Forward(ctx), "navigated forward");
  if (name == "yx_reload") return done(ex.Reload(ctx), "reloaded");
  if (name == "yx_snapshot") {
    auto snap = ex.Snapshot(ctx);
    if (!snap) return fail(snap.error());
    return textContent(snap->String());
  }
  if (name == "yx_read_page") {
    auto text = ex.ReadPage(ctx);
    if (!text) return fail(text.error());
    return textContent(std::move(*text));
  }
  if (name == "yx_extract") {
    auto text = ex.Extract(ctx, a.selector);
    if (!text) return fail(text.error());
    return textContent(std::move(*text));
  }
  if (name == "yx_extract_all") {
    if (a.fields.empty()) return fail("yx_extract_all: fields is required and must be non-empty");
    auto values = ex.ExtractAll(ctx, a.fields);
    if (!values) return fail(values.error());
    Json doc = Json::object();
    // Fields with no value become JSON null rather than being left out.
    for (auto& [k, v] : *values) doc[k] = v ? Json(*v) : Json(nullptr);
    return textContent(toJSON(doc));
  }
  if (name == "yx_click") return done(ex.Click(ctx, target), "clicked " + label);
  if (name == "yx_type") {
    return done(ex.Type(ctx, target, a.text),
                "typed " + std::to_string(codePoints(a.text)) + " chars into " + label);
  }
  if (name == "yx_select") {
    return done(ex.Select(ctx, target, a.value), "selected " + quote(a.value) + " in " + label);
  }
  if (name == "yx_check") {
    return done(ex.Check(ctx, target, a.checked),
                "set " + label + " checked=" + (a.checked ? "true" : "false"));
  }
  if (name == "yx_hover") return done(ex.Hover(ctx, target), "hovered " + label);
  if (name == "yx_scroll") {
    // Any target (a ref, a selector or signals) scrolls that element into view; without one, the
    // page scrolls by dx,dy.
    if (!a.ref.empty() || !a.selector.empty() || a.signals) {
      return done(ex.ScrollIntoView(ctx, target), "scrolled " + label + " into view");
    }
    return done(ex.ScrollBy(ctx, a.dx, a.dy),
                "scrolled by (" + std::to_string(a.dx) + "," + std::to_string(a.dy) + ")");
  }
  if (name == "yx_press") return done(ex.Press(ctx, a.key), "pressed " + a.key);
  if (name == "yx_click_at") {
    return done(ex.ClickAt(ctx, a.x, a.y), printf0("clicked at (%.0f,%.0f)", a.x, a.y));
  }
  if (name == "yx_move_to") {
    return done(ex.MoveTo(ctx, a.x, a.y), printf0("moved to (%.0f,%.0f)", a.x, a.y));
  }
  if (name == "yx_drag") {
    return done(
        ex.DragTo(ctx, a.x, a.y, a.toX, a.toY),
        printf0("dragged (%.0f,%.0f)", a.x, a.y) + printf0(" -> (%.0f,%.0f)", a.toX, a.toY));
  }
  if (name == "yx_evaluate") {
    if (auto st = armed(); !st) return fail(st.error());
    Json value;
    if (auto st = ex.Evaluate(ctx, a.expression, &value); !st) return fail(st.error());
    return textContent(toJSON(value));
  }
  if (name == "yx_wait_for") {
    if (auto st = armed(); !st) return fail(st.error());
    // The wait is fixed at 15 s, whatever timeout the caller passed.
    return done(ex.WaitFor(ctx, a.predicate, std::chrono::seconds(15)), "condition met");
  }
  if (name == "yx_screenshot") {
    if (auto st = armed(); !st) return fail(st.error());
    auto png = ex.Screenshot(ctx);
    if (!png) return fail(png.error());
    return Json::array({imageContent(*png)});
  }
  if (name == "yx_pdf") {
    if (auto st = armed(); !st) return fail(st.error());
    auto pdf = ex.PDF(ctx);
    if (!pdf) return fail(pdf.error());
    return Json::array({Json{{"type", "resource"},
                             {"resource",
                              {{"uri", "yx://pdf/current.pdf"},
                               {"mimeType", "application/pdf"},
                               {"blob", base64Encode(*pdf)}}}}});
  }
  if (name == "yx_get_cookies") {
    if (auto st = armed(); !st) return fail(st.error());
    auto cookies = ex.GetCookies(ctx);
    if (!cookies) return fail(cookies.error());
    return textContent(toJSON(Json(*cookies)));
  }
  if (name == "yx_set_cookies") {
    return done(ex.SetCookies(ctx, a.cookies),
                "set " + std::to_string(a.cookies.size()) + " cookie(s)");
  }
  return std::nullopt;
}

Result<Json> Host::expect(const Context& ctx, const Args& a, const Lookup& found) {
  if (auto st = refuseWhileArmed(found.sess->CDPSess, "yx_expect"); !st) return fail(st.error());
  std::shared_ptr<watch::Engine> eng;
  {
    std::lock_guard lock(mu);
    // The engine is looked up under mu and used after the lock is released; the shared_ptr keeps
    // it alive.
    if (auto e = engines_.find(found.sess->CDPSess); e != engines_.end()) eng = e->second;
  }
  if (!eng) return fail("no watcher engine for session");
  Duration timeout = std::chrono::seconds(15);
  // A positive timeout is capped at 30000 ms, so 60000 becomes 30 s. Zero or less keeps 15 s.
  if (a.timeoutMS > 0) timeout = std::chrono::milliseconds(std::min<int64_t>(a.timeoutMS, 30000));
  auto outcome = eng->Expect(ctx, a.kind, a.arg, timeout);
  if (!outcome) return fail(outcome.error());
  if (outcome->fired) {
    char ms[64];
    // The latency is rounded to whole milliseconds.
    std::snprintf(ms, sizeof ms, "%.0f", outcome->firing.latencyMS);
    return textContent("fired: " + outcome->firing.match + " matched after " + ms + "ms");
  }
  return textContent("condition " + quote(a.kind) + " " + quote(a.arg) + " did not occur within " +
                     formatDuration(timeout));
}

Result<Json> Host::mark(const Context& ctx, const Lookup& found, command::Executor& ex) {
  const std::string& cdpSess = found.sess->CDPSess;
  if (auto st = refuseWhileArmed(cdpSess, "yx_mark"); !st) return fail(st.error());
  auto marks = ex.SetOfMark(ctx);
  if (!marks) return fail(marks.error());
  // The screenshot is taken while the marks are drawn. ClearMarks runs whether or not the
  // screenshot succeeded, and its result is ignored.
  auto png = ex.Screenshot(ctx);
  (void)ex.ClearMarks(ctx);
  if (!png) return fail(png.error());
  std::string legend = std::to_string(marks->size()) + " marks (act with yx_click ref=\u2026):\n";
  for (const command::Mark& m : *marks) {
    legend += "[" + m.ref + "] " + m.role + " " + quote(m.name) + " @ " + std::to_string(m.x) +
              "," + std::to_string(m.y) + " " + std::to_string(m.w) + "x" + std::to_string(m.h) +
              "\n";
  }
  // The legend passes through redactText for this session. textContent returns an array, and [0]
  // is its single item.
  return Json::array({imageContent(*png), textContent(redactText(cdpSess, legend))[0]});
}

Result<Json> Host::setFileInput(const Context& ctx, const Args& a, const Lookup& found,
                                command::Executor& ex) {
  (void)found;
  namespace fs = std::filesystem;
  if (a.path.empty()) return fail("yx_set_file_input: path is required");
  std::error_code ec;
  // A relative path resolves against the current directory. lexically_normal then collapses "."
  // and "..", so "/a/b/../c" becomes "/a/c".
  fs::path abs = fs::absolute(fs::path(a.path), ec);
  if (ec) return fail("yx_set_file_input: " + ec.message());
  abs = abs.lexically_normal();
  std::string absText = abs.string();
  // A trailing slash is dropped, except when the path is "/" itself.
  if (absText.size() > 1 && absText.back() == '/') absText.pop_back();

  struct stat st {};
  // stat follows symlinks, so st describes the final target.
  if (::stat(absText.c_str(), &st) != 0) {
    return fail("yx_set_file_input: stat " + absText + ": " + errnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return fail("yx_set_file_input: " + quote(absText) + " is a directory, not a file");
  }
  // A local file is the page's to read once uploaded: never the server's own credentials, nor
  // the kernel's views of processes and devices (the environment of this process holds tokens).
  fs::path real = fs::canonical(abs, ec);
  // canonical resolves symlinks. If it fails, the absolute text is checked instead.
  std::string realText = ec ? absText : real.string();
  for (std::string_view root : {"/proc", "/sys", "/dev"}) {
    // Refuses the root itself or anything beneath it; "/devices" passes because it lacks the
    // "/dev/" prefix.
    if (realText == root || realText.starts_with(std::string(root) + "/")) {
      return fail("yx_set_file_input: " + quote(absText) + " may not be uploaded");
    }
  }
  if (!secretsPath.empty()) {
    struct stat secret {};
    // The match is by device and inode, so any other name or hard link for the secrets file is
    // refused as well.
    if (::stat(secretsPath.c_str(), &secret) == 0 && secret.st_dev == st.st_dev &&
        secret.st_ino == st.st_ino) {
      return fail("yx_set_file_input: " + quote(absText) + " may not be uploaded");
    }
  }
  // Directories are reported above; other non-regular files, such as FIFOs and sockets, are
  // refused here after the location checks.
  if (!S_ISREG(st.st_mode)) {
    return fail("yx_set_file_input: " + quote(absText) + " is not a regular file");
  }
  command::Target target = targetOf(a);
  // The absolute normalized path is passed to the page, not the canonical one.
  if (auto set = ex.SetFileInput(ctx, target, absText); !set) return fail(set.error());
  return textContent("set file input " + targetLabel(target) + " to " + absText);
}

Result<Json> Host::login(const Context& ctx, const Args& a, const Lookup& found) {
  // A running recording is sealed first, so that nothing typed below is captured.
  bool recording;
  {
    std::lock_guard lock(mu);
    // The recording pointer is read under mu.
    recording = found.state->recording != nullptr;
  }
  if (recording) {
    if (auto stopped = stopRecording(ctx, found); !stopped) {
      return fail(Error::wrap("seal recording before credential injection", stopped.error()));
    }
  }
  auto caller = std::make_shared<cdp::CallerFor<vault::Caller>>(cdp);
  auto result = vault->Login(ctx, *caller, found.sess->CDPSess, a.name);
  if (!result) return fail(result.error());
  std::string injected;
  // Injected field names are joined with "+".
  for (const std::string& f : result->injected) {
    if (!injected.empty()) injected += "+";
    injected += f;
  }
  return textContent("logged in as " + quote(a.name) + " on " + result->origin +
                     " (injected: " + injected + ")");
}

Result<Json> Host::secrets() {
  // A null vault is treated the same as one with no names.
  std::vector<std::string> names = vault ? vault->Names() : std::vector<std::string>{};
  if (names.empty())
    return textContent("no secrets configured (set YX_SECRETS to a credentials file)");
  std::string list;
  for (const std::string& n : names) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  return textContent("available logins: " + list);
}

}  // namespace yx::tools
