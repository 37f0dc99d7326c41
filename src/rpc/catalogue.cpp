/*
 * Builds the tool catalogue: every tool's name, description, JSON Schema for its arguments,
 * behaviour hints and output schema, as one JSON array. toolSpecs holds the tools and their
 * argument lists in listing order, and toolAnnotations holds each tool's title, hints and output
 * kind, keyed by name. buildToolDefs walks the specs in order and joins each one with its
 * annotation, turning argument kinds into schemas through argSchema and output kinds through
 * outputSchema. It fails on the first tool that has no annotation or no output kind.
 * Catalogue::get runs this once per process and caches the array, its serialized "tools" listing,
 * or the failure.
 */
#include "rpc/catalogue.h"

namespace yx::rpc {

namespace {

// The two-key fragment {"type", "description"} that every property and output schema here starts
// from; callers add keys such as items or additionalProperties to the returned copy.
Json prop(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// Built on first use and kept in a function-local static. argSchema returns Json by value, so each
// session_id property is a copy of this one object, and all of them share its text whatever
// description the ArgSpec carries.
const Json& sessionProp() {
  static const Json p = prop("string", "The session id returned by yx_new_session.");
  return p;
}

// The schema of the signals argument, shared by every tool that targets an element. It is built
// once, by an immediately invoked lambda, because the nested object is too large to rebuild for
// each tool.
const Json& signalsProp() {
  static const Json p = [] {
    Json s =
        prop("object",
             "Alternative to ref/selector: describe the target by role/name/attributes and "
             "let the server score candidates and pick the best match, or fail clearly on "
             "ambiguity/low confidence instead of guessing. Takes priority over ref/selector.");
    // No "required" list is set, so every key is optional to the schema. The defaults quoted for
    // threshold and ambiguity_margin repeat kDefaultThreshold and kDefaultAmbiguityMargin from
    // resolve.h, so a change there needs this text changed to match. Signals::frameURL has no key
    // here.
    s["properties"] = Json{
        {"role", prop("string", "ARIA/accessibility role, e.g. button, link, textbox.")},
        {"name", prop("string", "Accessible name / visible label, e.g. \"Submit\".")},
        {"text", prop("string", "Visible text content, if different from name.")},
        {"tag", prop("string", "Lowercase HTML tag, e.g. button, input, a.")},
        {"id", prop("string", "The element's id attribute, if known.")},
        {"test_id", prop("string",
                         "data-testid (or data-test/data-cy) value, if known — the strongest "
                         "signal.")},
        {"name_attr", prop("string", "The name= attribute (form fields).")},
        {"type", prop("string", "The input type= attribute, e.g. email, checkbox.")},
        {"href", prop("string", "Link target, for anchors.")},
        {"placeholder", prop("string", "Placeholder text, for inputs.")},
        {"threshold", prop("number",
                           "Override the minimum confidence score [0,1] to accept a match "
                           "(default 0.55).")},
        {"ambiguity_margin",
         prop("number",
              "Override how close two scores must be to count as tied/ambiguous (default "
              "0.08).")},
    };
    return s;
  }();
  return p;
}

// Maps one argument kind to its property schema. Most kinds use the ArgSpec's own description, but
// kSessionID and kSignals return the shared fragments, so any description given with those kinds
// never appears in the schema.
Json argSchema(const ArgSpec& arg) {
  switch (arg.kind) {
    case kSessionID:
      return sessionProp();
    // A copy of the shared signals object, whose text and nested properties are the same for
    // yx_click, yx_type, yx_select and the other targeting tools.
    case kSignals:
      return signalsProp();
    case kString:
      return prop("string", arg.description);
    case kInteger:
      return prop("integer", arg.description);
    case kNumber:
      return prop("number", arg.description);
    case kBoolean:
      return prop("boolean", arg.description);
    case kObject:
      return prop("object", arg.description);
    // An object whose keys are free but whose values must be strings. yx_extract_all uses it for
    // its field name to CSS selector map.
    case kStringMap: {
      Json p = prop("object", arg.description);
      p["additionalProperties"] = Json{{"type", "string"}};
      return p;
    }
    // An array of objects whose fields are left unconstrained. yx_set_cookies uses it for its
    // CookieParam objects.
    case kObjectArray: {
      Json p = prop("array", arg.description);
      p["items"] = Json{{"type", "object"}};
      return p;
    }
    // An array of plain strings. yx_block_requests uses it for its URL substrings.
    case kStringArray: {
      Json p = prop("array", arg.description);
      p["items"] = Json{{"type", "string"}};
      return p;
    }
    // An array of rules, each an object with url_pattern, set (a map of header name to string
    // value) and remove (a list of header names). No key of a rule is required, so a rule holding
    // only url_pattern still passes the schema.
    case kHeaderOverrides: {
      Json set = prop("object", "Header name -> value to add/replace.");
      set["additionalProperties"] = Json{{"type", "string"}};
      Json remove = prop("array", "Header names to delete.");
      remove["items"] = Json{{"type", "string"}};
      Json rule = {{"type", "object"},
                   {"properties",
                    {{"url_pattern",
                      prop("string",
                           "Plain substring matched against the request URL. Empty matches every "
                           "request.")},
                     {"set", set},
                     {"remove", remove}}}};
      // The outer array carries the ArgSpec's description, while the rule and its parts carry the
      // fixed texts above.
      Json p = prop("array", arg.description);
      p["items"] = rule;
      return p;
    }
  }
  // A kind outside the listed cases gets an empty object, which puts no constraint on the value at
  // all.
  return Json::object();
}

// Builds one tool's input schema from its args, in order. A repeated arg name would keep only the
// last schema under properties while appearing twice in required.
Json inputSchema(const ToolSpec& spec) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const ArgSpec& arg : spec.args) {
    properties[arg.name] = argSchema(arg);
    if (arg.required) required.push_back(arg.name);
  }
  // A tool with no required args gets no "required" key at all rather than an empty array.
  // yx_new_session, with an empty arg list, ends up as {"type":"object","properties":{}}.
  Json schema = {{"type", "object"}, {"properties", properties}};
  if (!required.empty()) schema["required"] = required;
  return schema;
}

// An output schema: an object whose "content" array holds `minItems`..`maxItems` of `items`.
Json contentSchema(Json items, int count, bool withIsError) {
  // Setting minItems and maxItems both to count fixes the length of content exactly: 1 for text,
  // image, PDF and resource, and 2 for the marked screenshot with its legend.
  Json props = {
      {"content", {{"type", "array"}, {"minItems", count}, {"maxItems", count}, {"items", items}}}};
  // Only the text kind passes withIsError, because error messages come back in-band as a text
  // item. isError is added to properties but left out of required, so results without it still
  // match.
  if (withIsError) {
    props["isError"] = prop("boolean",
                            "true when text carries an error message, per MCP's in-band "
                            "tool-error convention");
  }
  // Only content is required, so an extra isError flag or an absent one both satisfy the schema.
  return {{"type", "object"}, {"properties", props}, {"required", {"content"}}};
}

// An object schema with the given properties and required keys. Each content item and the nested
// resource object are built with it.
Json item(Json properties, Json required) {
  return {{"type", "object"}, {"properties", properties}, {"required", required}};
}

// Both type and mimeType are pinned with const, so only a PNG image item matches. The same item is
// reused as one branch of the marked output.
Json imageItem() {
  return item({{"type", {{"const", "image"}}},
               {"data", prop("string", "base64-encoded PNG bytes")},
               {"mimeType", {{"const", "image/png"}}}},
              {"type", "data", "mimeType"});
}

// mimeType is passed in as a schema fragment, not a string. That lets PDF output pin
// application/pdf with const while kResource accepts any string. The outer item wraps the inner
// resource object and requires both type and resource.
Json resourceItem(Json mimeType, std::string_view blobDescription) {
  Json resource = item({{"uri", {{"type", "string"}}},
                        {"mimeType", mimeType},
                        {"blob", prop("string", blobDescription)}},
                       {"uri", "mimeType", "blob"});
  return item({{"type", {{"const", "resource"}}}, {"resource", resource}}, {"type", "resource"});
}

// Turns an annotation's output kind into its schema. Every case returns a content wrapper built by
// contentSchema, and only kText allows isError.
Json outputSchema(OutputSchema kind) {
  switch (kind) {
    case OutputSchema::kText:
      return contentSchema(
          item({{"type", {{"const", "text"}}}, {"text", {{"type", "string"}}}}, {"type", "text"}),
          1, true);
    case OutputSchema::kImage:
      return contentSchema(imageItem(), 1, false);
    case OutputSchema::kPDF:
      return contentSchema(resourceItem({{"const", "application/pdf"}}, "base64-encoded PDF bytes"),
                           1, false);
    // The legend is a text item whose description explains its content. It is kept separate from
    // the kText item, which gets no description.
    case OutputSchema::kMark: {
      Json legend = item({{"type", {{"const", "text"}}},
                          {"text", prop("string", "ref legend: one line per marked element")}},
                         {"type", "text"});
      // Each of the two items must match exactly one branch of oneOf. Since the branches pin
      // different "type" constants, no item can match both. The schema does not fix which item
      // comes first.
      return contentSchema({{"oneOf", {imageItem(), legend}}}, 2, false);
    }
    // Unlike kPDF, the media type here is left as any string.
    case OutputSchema::kResource:
      // Downloads and response bodies come back as one resource item of any media type.
      return contentSchema(resourceItem({{"type", "string"}}, "base64-encoded bytes"), 1, false);
  }
  // Reached only for a kind value outside the enum's cases, giving an output schema with no
  // constraints.
  return Json::object();
}

}  // namespace

// The tools in the order the listing shows them, built once on first call. Each entry is a name, a
// description and a list of args. An arg is a name, a kind and then optionally whether it is
// required and its description. Each name must also appear in toolAnnotations, or Catalogue::get
// fails for the whole process.
const std::vector<ToolSpec>& toolSpecs() {
  // The description texts are sent as they are to the client. Any limits or defaults they state
  // (timeouts, the 15s wait, interception costs) are promises the command handlers must keep.
  // Nothing in this file checks them.
  static const std::vector<ToolSpec> specs = {
      {"yx_new_session",
       "Open a fresh, isolated browser session (its own cookies and storage). Returns a session id "
       "to pass to the other tools. Call this first.",
       {}},
      {"yx_navigate",
       "Navigate the session to a URL and wait for the page to finish loading.",
       {{"session_id", kSessionID},
        {"url", kString, true, "Absolute URL to load, e.g. https://example.com."}}},
      {"yx_snapshot",
       "Return an accessibility outline of the current page. Every actionable element (button, "
       "link, textbox, checkbox, …) is prefixed with a ref like [e1]. Use those refs with yx_click "
       "and yx_type. Take a fresh snapshot after the page changes.",
       {{"session_id", kSessionID}}},
      {"yx_click",
       "Click an element. Prefer a ref from the latest yx_snapshot; a CSS selector also works. "
       "signals is a fallback when a ref has gone stale (page rerendered) or no reliable selector "
       "exists — see its description. Fails if the element is not actionable (hidden or detached), "
       "or if signals is ambiguous/low-confidence.",
       {{"session_id", kSessionID},
        {"ref", kString, false, "A ref from yx_snapshot, e.g. e3."},
        {"selector", kString, false, "A CSS selector, used if ref is omitted."},
        {"signals", kSignals}}},
      {"yx_type",
       "Type text into a field, replacing its current value. Target it by ref (preferred), CSS "
       "selector, or signals (see its description).",
       {{"session_id", kSessionID},
        {"ref", kString, false, "A ref from yx_snapshot for the input, e.g. e2."},
        {"selector", kString, false, "A CSS selector, used if ref is omitted."},
        {"signals", kSignals},
        {"text", kString, true, "The text to type."}}},
      {"yx_press",
       "Press a single key in the focused element, e.g. Enter, Tab, Escape, ArrowDown.",
       {{"session_id", kSessionID}, {"key", kString, true, "A key name such as Enter or Tab."}}},
      {"yx_evaluate",
       "Evaluate a JavaScript expression in the page and return its JSON value. Use for reading "
       "state or performing actions the other tools do not cover. Disabled while a credential is "
       "injected (after yx_login) — start a new session to re-enable.",
       {{"session_id", kSessionID},
        {"expression", kString, true, "A JavaScript expression, e.g. document.title."}}},
      {"yx_extract",
       "Return the trimmed text content of the first element matching a CSS selector.",
       {{"session_id", kSessionID},
        {"selector", kString, true, "A CSS selector, e.g. #result or h1."}}},
      {"yx_extract_all",
       "Pull several named fields from the page in one round-trip: "
       "{\"name\":\"#title\",\"price\":\".price\"} returns "
       "{\"name\":\"Widget\",\"price\":\"$19\"}. A selector matching nothing comes back null for "
       "that field rather than failing the whole call.",
       {{"session_id", kSessionID}, {"fields", kStringMap, true, "Field name -> CSS selector."}}},
      {"yx_read_page",
       "Return the page's visible text, whitespace-collapsed. Use this to READ a page's content "
       "cheaply instead of taking a screenshot.",
       {{"session_id", kSessionID}}},
      {"yx_select",
       "Choose an option in a <select> (or set any input's value), by option value or visible "
       "text. Target by ref, selector, or signals.",
       {{"session_id", kSessionID},
        {"ref", kString, false, "A ref from yx_snapshot."},
        {"selector", kString, false, "A CSS selector, used if ref is omitted."},
        {"signals", kSignals},
        {"value", kString, true, "The option value or visible text to choose."}}},
      {"yx_check",
       "Set a checkbox or radio to a desired state. Clicks only when the state needs to change.",
       {{"session_id", kSessionID},
        {"ref", kString, false, "A ref from yx_snapshot."},
        {"selector", kString, false, "A CSS selector, used if ref is omitted."},
        {"signals", kSignals},
        {"checked", kBoolean, true, "Desired checked state."}}},
      {"yx_hover",
       "Hover the pointer over an element, revealing hover menus/tooltips. Target by ref, "
       "selector, or signals.",
       {{"session_id", kSessionID},
        {"ref", kString, false, "A ref from yx_snapshot."},
        {"selector", kString, false, "A CSS selector, used if ref is omitted."},
        {"signals", kSignals}}},
      {"yx_scroll",
       "Scroll an element into view (give ref, selector, or signals), or scroll the window by a "
       "pixel delta (give dx/dy) for infinite-scroll pages.",
       {{"session_id", kSessionID},
        {"ref", kString, false, "A ref to scroll into view."},
        {"selector", kString, false, "A CSS selector to scroll into view."},
        {"signals", kSignals},
        {"dx", kInteger, false, "Horizontal scroll in px (window scroll)."},
        {"dy", kInteger, false, "Vertical scroll in px (window scroll)."}}},
      {"yx_back", "Navigate back in history.", {{"session_id", kSessionID}}},
      {"yx_forward", "Navigate forward in history.", {{"session_id", kSessionID}}},
      {"yx_reload", "Reload the current page.", {{"session_id", kSessionID}}},
      {"yx_wait_for",
       "Wait (up to 15s) until a JavaScript predicate becomes truthy. Use to wait for async UI, "
       "e.g. document.querySelector('.done').",
       {{"session_id", kSessionID},
        {"predicate", kString, true,
         "A JavaScript expression evaluated repeatedly until truthy."}}},
      {"yx_expect",
       "Register an on-node watcher and wait for a condition, catching it even if it is only "
       "briefly true (which yx_wait_for's polling can miss — e.g. a toast that shows for 800ms). "
       "kind is 'appear' (a selector matches), 'gone' (a selector matches nothing), or 'text' (the "
       "page's visible text contains a substring). Register it BEFORE triggering the action you "
       "expect to cause the event.",
       {{"session_id", kSessionID},
        {"kind", kString, true, "One of: appear, gone, text."},
        {"arg", kString, true, "A CSS selector (appear/gone) or a substring (text)."},
        {"timeout_ms", kInteger, false, "Max wait in ms (default 15000, max 30000)."}}},
      {"yx_screenshot",
       "Capture a PNG screenshot of the current viewport and return it as an image.",
       {{"session_id", kSessionID}}},
      {"yx_pdf",
       "Render the current page to a PDF and return it (for archiving pages, invoices, or "
       "reports). Refused while a secret is armed.",
       {{"session_id", kSessionID}}},
      {"yx_get_cookies",
       "Return all cookies in the session as JSON — save it to reuse auth state later with "
       "yx_set_cookies.",
       {{"session_id", kSessionID}}},
      {"yx_set_cookies",
       "Seed cookies into the session so it starts already authenticated. `cookies` is an array of "
       "CDP CookieParam objects ({name, value, url or domain, path, secure, httpOnly, expires}).",
       {{"session_id", kSessionID}, {"cookies", kObjectArray, true, "CDP CookieParam objects."}}},
      {"yx_click_at",
       "Click at a raw viewport pixel coordinate (no element lookup). Pixel grounding for a vision "
       "model — pair with yx_screenshot or yx_mark to choose the point.",
       {{"session_id", kSessionID},
        {"x", kNumber, true, "Viewport x in CSS pixels."},
        {"y", kNumber, true, "Viewport y in CSS pixels."}}},
      {"yx_move_to",
       "Move the pointer to a viewport pixel coordinate (e.g. to trigger hover), no click.",
       {{"session_id", kSessionID},
        {"x", kNumber, true, "Viewport x in CSS pixels."},
        {"y", kNumber, true, "Viewport y in CSS pixels."}}},
      {"yx_drag",
       "Press at (x,y), drag to (to_x,to_y), and release — a pointer-based drag for custom "
       "draggables (sliders, canvases, kanban cards).",
       {{"session_id", kSessionID},
        {"x", kNumber, true, "Start x in CSS pixels."},
        {"y", kNumber, true, "Start y in CSS pixels."},
        {"to_x", kNumber, true, "End x in CSS pixels."},
        {"to_y", kNumber, true, "End y in CSS pixels."}}},
      {"yx_mark",
       "Set-of-Mark: overlay numbered boxes on every actionable element and return an annotated "
       "screenshot plus a legend mapping each mark (e1, e2, …) to its role, name, and box. Use it "
       "to ground a vision decision, then act with yx_click(ref=…).",
       {{"session_id", kSessionID}}},
      {"yx_secrets",
       "List the login names available to yx_login. Returns only names, never credentials.",
       {}},
      {"yx_login",
       "Log in using a stored credential by name (see yx_secrets). The password and any 2FA code "
       "are injected directly into the page; they are NEVER returned to you, and any attempt to "
       "read them back is redacted. Login only succeeds if the current page's origin is on the "
       "credential's allowlist. Navigate to the login page first.",
       {{"session_id", kSessionID},
        {"name", kString, true, "The credential name to log in as, e.g. test-user."}}},
      {"yx_record_start",
       "Begin recording the session: a durable event log (console, network, actions, watchers) "
       "plus, by default, a screencast video. Optionally also capture periodic full-page "
       "screenshots, or skip the video. Returns when recording has started.",
       {{"session_id", kSessionID},
        {"screenshots", kBoolean, false,
         "Also capture periodic full-page screenshots into the bundle."},
        {"screenshot_interval_ms", kInteger, false,
         "Milliseconds between screenshots (default 2000)."},
        {"no_video", kBoolean, false,
         "Skip the ffmpeg screencast video track (useful where ffmpeg is unavailable)."},
        {"dom", kBoolean, false,
         "Also record an rrweb-style DOM track (full snapshot + incremental mutations)."}}},
      {"yx_record_stop",
       "Stop recording and assemble a bundle (events.ndjson, per-track projections, and "
       "video/session.mp4). Returns the bundle path and a summary.",
       {{"session_id", kSessionID}}},
      {"yx_tabs",
       "List the open tabs/popups in this session (including any a click just opened). Each row "
       "shows an index, title, URL, and target id; the active tab is marked with *.",
       {{"session_id", kSessionID}}},
      {"yx_switch_tab",
       "Make another tab the active one so subsequent tools drive it. Identify it by tab_id (from "
       "yx_tabs, preferred) or tab_index.",
       {{"session_id", kSessionID},
        {"tab_id", kString, false, "Target id of the tab to switch to (from yx_tabs)."},
        {"tab_index", kInteger, false,
         "Index of the tab from yx_tabs (used if tab_id is omitted)."}}},
      {"yx_current_tab",
       "Return the target id of the tab tools are currently driving (matches the * row in "
       "yx_tabs).",
       {{"session_id", kSessionID}}},
      {"yx_new_tab",
       "Open a new tab (defaults to about:blank) and switch to it, so subsequent tools drive what "
       "you just opened.",
       {{"session_id", kSessionID},
        {"url", kString, false, "URL to open in the new tab. Defaults to about:blank."}}},
      {"yx_close_tab",
       "Close a tab (defaults to the active one). Closing the active tab auto-switches to another "
       "remaining tab. The last open tab in a session cannot be closed.",
       {{"session_id", kSessionID},
        {"tab_id", kString, false,
         "Target id of the tab to close (from yx_tabs). Defaults to the active tab."}}},
      {"yx_wait_for_popup",
       "Wait for the page to open a new tab/popup (e.g. via window.open or a target=_blank link), "
       "then switch to it. Call this right after the action expected to trigger the popup.",
       {{"session_id", kSessionID},
        {"timeout_ms", kInteger, false, "Milliseconds to wait before giving up. Default 30000."}}},
      {"yx_close_session",
       "Close a browser session and free its resources.",
       {{"session_id", kSessionID}}},
      {"yx_status",
       "Report a session's explicit lifecycle status: created time, whether it's recording, "
       "whether a tool call is currently in flight (and its action id, for yx_cancel), whether "
       "it's waiting for human takeover, and tab count. Useful after losing track of a "
       "long-running call, or for polling without driving the page.",
       {{"session_id", kSessionID}}},
      {"yx_cancel",
       "Interrupt the currently in-flight tool call on this session, if any. Safe to call "
       "concurrently with the call it's meant to interrupt — it does not wait behind it.",
       {{"session_id", kSessionID}}},
      {"yx_set_file_input",
       "Set a <input type=file> element's selected file(s) to a single local file, by its path on "
       "this machine. Target by ref, selector, or signals.",
       {{"session_id", kSessionID},
        {"ref", kString, false, "A ref from yx_snapshot for the file input, e.g. e2."},
        {"selector", kString, false, "A CSS selector, used if ref is omitted."},
        {"signals", kSignals},
        {"path", kString, true,
         "Absolute or relative path to the file to upload, on this machine."}}},
      {"yx_wait_for_download",
       "Wait for a browser download to reach a terminal state (completed/canceled). Trigger the "
       "download first (e.g. a click), then call this. Returns guid/filename/state/size; pass the "
       "guid to yx_get_download to fetch the bytes.",
       {{"session_id", kSessionID},
        {"download_guid", kString, false,
         "Wait for this specific download's guid; omit to wait for the first download to finish."},
        {"timeout_ms", kInteger, false, "Max wait in ms (default 15000)."}}},
      {"yx_get_download",
       "Fetch a completed download's bytes (as a resource) and its suggested filename. The "
       "download must already be completed — call yx_wait_for_download first.",
       {{"session_id", kSessionID},
        {"download_guid", kString, true, "The download's guid, from yx_wait_for_download."}}},
      {"yx_list_downloads",
       "List every download this session has tracked (any state — inProgress/completed/canceled), "
       "in the order each one started.",
       {{"session_id", kSessionID}}},
      {"yx_cancel_download",
       "Cancel an in-flight download via the browser's own cancellation. If the download finishes "
       "completing before the cancel takes effect, this is not an error — the returned state "
       "reflects what actually happened (completed or canceled).",
       {{"session_id", kSessionID},
        {"download_guid", kString, true,
         "The download's guid, from yx_wait_for_download or yx_list_downloads."},
        {"timeout_ms", kInteger, false,
         "Max wait for a terminal state after canceling (default 5000)."}}},
      {"yx_wait_for_dialog",
       "Wait for a JS dialog (alert/confirm/prompt/beforeunload) to open. Trigger the action that "
       "raises it first, then call this to inspect it before deciding how to handle it with "
       "yx_handle_dialog. An unhandled dialog is auto-resolved after ~10s (beforeunload accepted, "
       "everything else dismissed) so the session's page never hangs forever.",
       {{"session_id", kSessionID},
        {"timeout_ms", kInteger, false, "Max wait in ms (default 15000)."}}},
      {"yx_handle_dialog",
       "Accept or dismiss the currently pending JS dialog. Fails if no dialog is pending (call "
       "yx_wait_for_dialog or yx_get_dialog first, or the dialog may already have been "
       "auto-resolved).",
       {{"session_id", kSessionID},
        {"accept", kBoolean, false,
         "Accept (OK/true) or dismiss (Cancel/false) the dialog. Default false."},
        {"prompt_text", kString, false,
         "For a prompt() dialog: the text to submit when accepting."}}},
      {"yx_get_dialog",
       "Return the currently pending dialog, or the most recently handled one if none is pending. "
       "Fails if no dialog has occurred yet on this session.",
       {{"session_id", kSessionID}}},
      {"yx_wait_for_response",
       "Wait for a network response matching a URL substring (and optionally an HTTP method) to "
       "finish loading. Returns request_id, url, method, status, headers, failed. Pass request_id "
       "to yx_get_response_body to read the body.",
       {{"session_id", kSessionID},
        {"url_pattern", kString, false,
         "Plain substring to match against the request URL (no globbing/regex); omit to match any "
         "request."},
        {"method", kString, false,
         "HTTP method to match exactly, e.g. POST; omit to match any method."},
        {"timeout_ms", kInteger, false, "Max wait in ms (default 15000)."}}},
      {"yx_get_response_body",
       "Fetch a finished network response's body (as a resource), by request_id from "
       "yx_wait_for_response.",
       {{"session_id", kSessionID},
        {"request_id", kString, true, "The request's id, from yx_wait_for_response."}}},
      {"yx_block_requests",
       "Start blocking every request whose URL contains any of the given substrings (e.g. block "
       "analytics/ads before testing). Every request now pauses briefly for interception, so only "
       "enable this when you actually need it. Call yx_unblock_requests to turn it back off.",
       {{"session_id", kSessionID},
        {"patterns", kStringArray, true, "Plain substrings matched against each request's URL."}}},
      {"yx_unblock_requests",
       "Stop blocking requests and turn off request interception (see yx_block_requests).",
       {{"session_id", kSessionID}}},
      {"yx_set_header_overrides",
       "Rewrite outgoing request headers matching a URL substring: set adds/replaces headers, "
       "remove deletes them (both case-insensitive on header name). Reliable for ordinary headers; "
       "Chrome recomputes a few browser-managed ones (notably Referer) after interception, so "
       "`remove` on those is not guaranteed to reach the real request. Replaces the full rule list "
       "each call — pass an empty overrides list to clear. Like yx_block_requests, this turns on "
       "request interception, so every request pays a brief round-trip while any rules are active.",
       {{"session_id", kSessionID},
        {"overrides", kHeaderOverrides, true,
         "Rules applied in order; a later rule's set/remove wins over an earlier rule's for the "
         "same header name."}}},
      {"yx_export_storage_state",
       "Capture this session's cookies plus the current page's origin's localStorage, as JSON you "
       "can save and later replay with yx_import_storage_state to restore a signed-in state "
       "without logging in again.",
       {{"session_id", kSessionID}}},
      {"yx_import_storage_state",
       "Replay a storage state captured by yx_export_storage_state: seeds cookies immediately, "
       "then briefly navigates to each captured origin to restore its localStorage before "
       "returning to whatever page you were on. Only http(s) origins are allowed, same as "
       "yx_navigate.",
       {{"session_id", kSessionID},
        {"storage_state", kObject, true,
         "A storage state object previously returned by yx_export_storage_state."}}},
      {"yx_request_human_takeover",
       "Mark this session as waiting for a human (e.g. a CAPTCHA or MFA prompt you cannot solve). "
       "Every other tool on this session is refused until yx_resume_from_takeover is called, so "
       "your own automation can't race a human acting on the same page. Idempotent: calling it "
       "again while already waiting keeps the original reason.",
       {{"session_id", kSessionID},
        {"reason", kString, true, "Why a human is needed, e.g. captcha_detected or mfa_prompt."}}},
      {"yx_resume_from_takeover",
       "Clear this session's human-takeover state (set by yx_request_human_takeover), letting "
       "normal tool calls run again. Fails if the session was not waiting for a human.",
       {{"session_id", kSessionID}}},
  };
  // Returned by reference to the static, so callers may hold the reference for the life of the
  // process.
  return specs;
}

// Per-tool annotations keyed by name. std::less<> is a transparent comparator, so find takes a
// string_view without first building a std::string, which annotation relies on. Each value lists,
// in order: title, readOnlyHint, destructiveHint, idempotentHint, openWorldHint, a string field
// that buildToolDefs does not emit, and the output kind.
const std::map<std::string, ToolAnnotation, std::less<>>& toolAnnotations() {
  // An entry whose name has no spec is never listed by buildToolDefs, but Catalogue::annotation
  // still finds it. Only the entry for yx_screenshot gives kImage, yx_pdf kPDF and yx_mark kMark.
  // yx_get_download and yx_get_response_body give kResource, and all the others give kText.
  static const std::map<std::string, ToolAnnotation, std::less<>> annotations = {
      {"yx_new_session",
       {"New Session", false, false, false, false, "browser:admin", OutputSchema::kText}},
      {"yx_navigate", {"Navigate", false, false, true, true, "browser:write", OutputSchema::kText}},
      {"yx_snapshot", {"Snapshot", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_click", {"Click", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_type", {"Type", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_press", {"Press Key", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_evaluate",
       {"Evaluate JavaScript", false, true, false, true, "browser:write", OutputSchema::kText}},
      {"yx_extract",
       {"Extract Text", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_extract_all",
       {"Extract Multiple Fields", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_read_page",
       {"Read Page", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_select",
       {"Select Option", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_check",
       {"Set Checkbox", false, false, true, true, "browser:write", OutputSchema::kText}},
      {"yx_hover", {"Hover", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_scroll", {"Scroll", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_back",
       {"Navigate Back", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_forward",
       {"Navigate Forward", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_reload", {"Reload", false, false, true, true, "browser:write", OutputSchema::kText}},
      {"yx_wait_for",
       {"Wait For Condition", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_expect",
       {"Expect Condition", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_screenshot",
       {"Screenshot", true, false, false, true, "browser:read", OutputSchema::kImage}},
      {"yx_pdf", {"Render PDF", true, false, false, true, "browser:read", OutputSchema::kPDF}},
      {"yx_get_cookies",
       {"Get Cookies", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_set_cookies",
       {"Set Cookies", false, false, true, true, "browser:write", OutputSchema::kText}},
      {"yx_click_at",
       {"Click At Coordinate", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_move_to",
       {"Move Pointer", false, false, true, true, "browser:write", OutputSchema::kText}},
      {"yx_drag", {"Drag", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_mark", {"Mark Elements", true, false, false, true, "browser:read", OutputSchema::kMark}},
      {"yx_secrets",
       {"List Credential Names", true, false, false, false, "browser:read", OutputSchema::kText}},
      {"yx_login",
       {"Log In With Stored Credential", false, true, false, true, "browser:admin",
        OutputSchema::kText}},
      {"yx_record_start",
       {"Start Recording", false, false, false, false, "browser:write", OutputSchema::kText}},
      {"yx_record_stop",
       {"Stop Recording", false, false, false, false, "browser:write", OutputSchema::kText}},
      {"yx_tabs", {"List Tabs", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_switch_tab",
       {"Switch Tab", false, false, true, false, "browser:write", OutputSchema::kText}},
      {"yx_current_tab",
       {"Current Tab", true, false, true, false, "browser:read", OutputSchema::kText}},
      {"yx_new_tab", {"New Tab", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_close_tab",
       {"Close Tab", false, true, false, false, "browser:write", OutputSchema::kText}},
      {"yx_wait_for_popup",
       {"Wait For Popup", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_close_session",
       {"Close Session", false, true, false, false, "browser:admin", OutputSchema::kText}},
      {"yx_status",
       {"Session Status", true, false, false, false, "browser:read", OutputSchema::kText}},
      {"yx_cancel",
       {"Cancel In-Flight Action", false, false, true, true, "browser:write", OutputSchema::kText}},
      {"yx_set_file_input",
       {"Set File Input", false, false, false, true, "browser:write", OutputSchema::kText}},
      {"yx_wait_for_download",
       {"Wait For Download", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_get_download",
       {"Get Download", true, false, false, true, "browser:read", OutputSchema::kResource}},
      {"yx_list_downloads",
       {"List Downloads", true, false, true, true, "browser:read", OutputSchema::kText}},
      {"yx_cancel_download",
       {"Cancel Download", false, true, false, true, "browser:write", OutputSchema::kText}},
      {"yx_wait_for_dialog",
       {"Wait For Dialog", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_handle_dialog",
       {"Handle Dialog", false, true, false, true, "browser:write", OutputSchema::kText}},
      {"yx_get_dialog",
       {"Get Dialog", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_wait_for_response",
       {"Wait For Response", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_get_response_body",
       {"Get Response Body", true, false, false, true, "browser:read", OutputSchema::kResource}},
      {"yx_block_requests",
       {"Block Requests", false, false, true, true, "browser:write", OutputSchema::kText}},
      {"yx_unblock_requests",
       {"Unblock Requests", false, false, true, true, "browser:write", OutputSchema::kText}},
      {"yx_set_header_overrides",
       {"Set Header Overrides", false, false, true, true, "browser:write", OutputSchema::kText}},
      {"yx_export_storage_state",
       {"Export Storage State", true, false, false, true, "browser:read", OutputSchema::kText}},
      {"yx_import_storage_state",
       {"Import Storage State", false, true, true, true, "browser:write", OutputSchema::kText}},
      {"yx_request_human_takeover",
       {"Request Human Takeover", false, false, true, false, "browser:admin", OutputSchema::kText}},
      {"yx_resume_from_takeover",
       {"Resume From Takeover", false, false, false, false, "browser:admin", OutputSchema::kText}},
  };
  // Like the specs, the map lives until the process ends, and annotation returns pointers into it.
  return annotations;
}

// Joins specs with annotations in spec order into the array of tool definitions. It stops at the
// first spec that cannot be completed, so a failing result names only one tool even when several
// are broken.
Result<Json> buildToolDefs(const std::vector<ToolSpec>& specs,
                           const std::map<std::string, ToolAnnotation, std::less<>>& annotations) {
  Json defs = Json::array();
  for (const ToolSpec& spec : specs) {
    // A transparent lookup by the spec's name, where a near-miss spelling counts as a missing
    // entry.
    auto it = annotations.find(spec.name);
    if (it == annotations.end()) {
      return fail("yx-mcp: tool " + spec.name + " has no entry in toolAnnotations");
    }
    const ToolAnnotation& a = it->second;
    // The output kind is optional in ToolAnnotation, but every listed tool must have one. A
    // definition without outputSchema is refused here, not emitted.
    if (!a.outputSchema) {
      return fail("yx-mcp: tool " + spec.name + " has no outputSchema in toolAnnotations");
    }
    // The four hints are copied as booleans under their JSON names. Of the annotation's fields,
    // only the title, the hints and the output kind reach the definition.
    defs.push_back({{"name", spec.name},
                    {"description", spec.description},
                    {"inputSchema", inputSchema(spec)},
                    {"annotations",
                     {{"title", a.title},
                      {"readOnlyHint", a.readOnlyHint},
                      {"destructiveHint", a.destructiveHint},
                      {"idempotentHint", a.idempotentHint},
                      {"openWorldHint", a.openWorldHint}}},
                    {"outputSchema", outputSchema(*a.outputSchema)}});
  }
  return defs;
}

// The static is initialized on the first call only, and the language runs that initializer once
// even when several threads call get together. A build failure is stored too, so every later call
// returns the same error without retrying.
Result<const Catalogue*> Catalogue::get() {
  static const Result<const Catalogue*> built = []() -> Result<const Catalogue*> {
    auto defs = buildToolDefs(toolSpecs(), toolAnnotations());
    // The error from buildToolDefs is passed on unchanged, and no Catalogue is allocated in that
    // case.
    if (!defs) return fail(defs.error());
    // The pointer stays valid until the process exits, so callers may keep it without ownership.
    auto* c = new Catalogue();  // one per process, never freed
    c->defs_ = std::move(*defs);
    // Computed from defs_ after it has been moved in, which is why this line must follow the one
    // above. Once built, the listing never changes.
    c->listResult_ = toJSON(Json{{"tools", c->defs_}});
    return c;
  }();
  return built;
}

// Looks the tool up in the annotation map directly, not in defs_. Unknown names give nullptr, and
// a found pointer stays valid for the life of the process because the map is a never-destroyed
// static of toolAnnotations.
const ToolAnnotation* Catalogue::annotation(std::string_view tool) const {
  auto& all = toolAnnotations();
  auto it = all.find(tool);
  return it == all.end() ? nullptr : &it->second;
}

}  // namespace yx::rpc
