// The official MCP TypeScript SDK client drives real browser sessions through yx-mcp over stdio:
// fixture pages on 127.0.0.1, snapshots and refs, clicks and typing, every page tool's success
// reply checked by the SDK against the tool's published output schema, waits, cancelation,
// human takeover, two sessions and a stored-credential login.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";
import { AjvJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/ajv";

const binary = process.env.YX_MCP_BINARY;
assert.ok(binary, "YX_MCP_BINARY must name the yx-mcp program");
// The server starts a browser, which never runs as root.
const asRoot = process.getuid?.() === 0;
const skip = asRoot && "runs as root";

const formPage = `<!doctype html>
<html><head><title>Greeting form</title>
<style>
  body { margin: 8px; font: 16px sans-serif; }
  #pad { position: fixed; right: 0; bottom: 0; width: 240px; height: 120px; background: #eef; }
  #far { display: inline-block; margin-top: 2500px; }
</style></head>
<body>
<h1>Greeting</h1>
<label for="name">Name</label> <input id="name" type="text">
<button id="go">Go</button>
<p id="out"></p>
<select id="color" aria-label="Color"><option value="r">Red</option><option value="g">Green</option></select>
<input type="checkbox" id="agree"><label for="agree">Agree</label>
<span id="tip">Hover me</span>
<input type="file" id="upload" aria-label="Upload">
<button id="save">Save</button> <span id="toast"></span>
<a href="/second">Second page</a>
<div id="pad"></div>
<p id="padlog"></p>
<p id="far">Far below</p>
<script>
  const $ = (id) => document.getElementById(id);
  $("go").onclick = () => { $("out").textContent = "Hello, " + $("name").value; };
  $("name").addEventListener("keydown", (e) => { if (e.key === "Enter") $("go").click(); });
  $("tip").onmouseenter = () => { $("tip").textContent = "Hovered"; };
  // A toast that shows a second after the click and is gone 300 ms later.
  $("save").onclick = () => setTimeout(() => {
    $("toast").textContent = "Saved!";
    setTimeout(() => { $("toast").textContent = ""; }, 300);
  }, 1000);
  const log = [];
  for (const t of ["mousedown", "mouseup"]) {
    $("pad").addEventListener(t, (e) => { log.push(t + " " + e.clientX + "," + e.clientY); $("padlog").textContent = log.join(";"); });
  }
  $("pad").addEventListener("mousemove", (e) => { window.lastMove = e.clientX + "," + e.clientY; });
</script>
</body></html>`;

const secondPage = `<!doctype html><html><head><title>Second</title></head>
<body><h1>Second page</h1><a href="/form">Back to the form</a></body></html>`;

// Mirrors the typed password into its text, so that a reply could leak it.
const loginPage = `<!doctype html><html><head><title>Login</title></head>
<body><input name="username"> <input type="password" name="password"> <p id="echo"></p>
<script>
  document.querySelector("[name=password]").addEventListener("input", (e) => {
    document.getElementById("echo").textContent = "pw: " + e.target.value;
  });
</script></body></html>`;

const pages = { "/form": formPage, "/second": secondPage, "/login": loginPage };
const password = "pw-Zq7&<x>\"ü";

let http;
let base;
let dir;
let client;
let transport;
let serverErr = "";
// Every structured result the SDK checked against an output schema, and the refusals.
let validations = 0;
const invalid = [];

class CountingValidator {
  #inner = new AjvJsonSchemaValidator();
  getValidator(schema) {
    const validate = this.#inner.getValidator(schema);
    return (input) => {
      validations++;
      const result = validate(input);
      if (!result.valid) invalid.push(result.errorMessage);
      return result;
    };
  }
}

before(async () => {
  if (asRoot) return;
  http = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const body = pages[path];
    if (!body) {
      res.writeHead(404).end("not found");
      return;
    }
    const headers = { "Content-Type": "text/html; charset=utf-8" };
    if (path === "/form") headers["Set-Cookie"] = "visit=1; Path=/";
    res.writeHead(200, headers).end(body);
  });
  await new Promise((resolve, reject) => {
    http.once("error", reject);
    http.listen(0, "127.0.0.1", resolve);
  });
  base = `http://127.0.0.1:${http.address().port}`;

  dir = mkdtempSync(join(tmpdir(), "yx-interop-"));
  const secrets = join(dir, "secrets.json");
  writeFileSync(secrets, JSON.stringify({ "demo-user": { username: "ada", password, origins: [base] } }), { mode: 0o600 });
  writeFileSync(join(dir, "upload.txt"), "uploaded bytes\n");

  transport = new StdioClientTransport({
    command: binary,
    args: [],
    // Recordings go to the test's own directory, which is removed at the end.
    env: { ...getDefaultEnvironment(), YX_SECRETS: secrets, TMPDIR: dir },
    stderr: "pipe",
  });
  // Read the diagnostics, so that a full pipe never stalls the server, and keep them for failures.
  transport.stderr.on("data", (chunk) => { serverErr += chunk; });
  client = new Client({ name: "yx-interop", version: "1.0.0" }, { jsonSchemaValidator: new CountingValidator() });
  await client.connect(transport);
  // Listing the tools is what makes the SDK check every later call's structured result.
  await client.listTools();
  const screenshot = client.getToolOutputValidator("yx_screenshot");
  assert.equal(screenshot?.({ content: [{ type: "text", text: "x" }] }).valid, false, "the SDK does not check yx_screenshot's result");
  invalid.length = 0;
});

after(async () => {
  // Sessions a failed test left open are closed first, so that the server's own shutdown at the
  // end of its input is quick.
  for (const session_id of [sid, second]) {
    if (session_id) await client.callTool({ name: "yx_close_session", arguments: { session_id } }).catch(() => {});
  }
  await client?.close();
  http?.closeAllConnections();
  await new Promise((resolve) => (http ? http.close(resolve) : resolve()));
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function explain(result) {
  return JSON.stringify(result).slice(0, 400) + `\nserver stderr:\n${serverErr.slice(-2000)}`;
}

// A success reply, after the SDK has checked it against the tool's output schema.
async function ok(name, args = {}) {
  const before = validations;
  const result = await client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name} failed: ${explain(result)}`);
  assert.equal(validations, before + 1, `${name}: the SDK did not check the reply against its output schema`);
  assert.deepEqual(result.structuredContent, { content: result.content });
  return result.content;
}

// The one text of a success reply.
async function text(name, args = {}) {
  const content = await ok(name, args);
  assert.equal(content.length, 1, name);
  assert.equal(content[0].type, "text", name);
  return content[0].text;
}

// The error text of a failed call.
async function failure(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, `${name} should have failed: ${explain(result)}`);
  assert.equal(result.content.length, 1);
  assert.equal(result.structuredContent, undefined);
  return result.content[0].text;
}

function refOf(outline, role, name) {
  const m = outline.match(new RegExp(`\\[(e\\d+)\\] ${role} ${JSON.stringify(name).replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`));
  assert.ok(m, `no ${role} ${name} in the outline:\n${outline}`);
  return m[1];
}

let sid;
let second;
const evaluate = (expression, session_id = sid) => text("yx_evaluate", { session_id, expression });

test("a new session navigates to a fixture page", { skip }, async () => {
  const ready = await text("yx_new_session");
  sid = ready.match(/^session (s_[0-9a-f]{24}) ready$/)?.[1];
  assert.ok(sid, ready);
  assert.equal(await text("yx_navigate", { session_id: sid, url: `${base}/form` }), `navigated to ${base}/form`);
  assert.equal(await evaluate("document.title"), '"Greeting form"');
});

test("the outline's refs drive clicks and typing", { skip }, async () => {
  const outline = await text("yx_snapshot", { session_id: sid });
  assert.match(outline, /^ *heading "Greeting"/m);
  const name = refOf(outline, "textbox", "Name");
  const go = refOf(outline, "button", "Go");
  assert.equal(await text("yx_type", { session_id: sid, ref: name, text: "Ada" }), `typed 3 chars into ${name}`);
  assert.equal(await text("yx_click", { session_id: sid, ref: go }), `clicked ${go}`);
  assert.equal(await text("yx_extract", { session_id: sid, selector: "#out" }), "Hello, Ada");

  // Typing replaces the value; Enter in the field submits through the page's own handler.
  assert.equal(await text("yx_type", { session_id: sid, selector: "#name", text: "Zoë" }), "typed 3 chars into #name");
  assert.equal(await text("yx_press", { session_id: sid, key: "Enter" }), "pressed Enter");
  const page = await text("yx_read_page", { session_id: sid });
  assert.match(page, /^Greeting\nName +Go\n\nHello, Zoë\n/);
  assert.ok(page.endsWith("Far below"), page);
  assert.equal(
    await text("yx_extract_all", { session_id: sid, fields: { greeting: "#out", title: "h1", missing: "#nothing" } }),
    '{"greeting":"Hello, Zoë","missing":null,"title":"Greeting"}',
  );

  // The same outline again (a fresh snapshot renumbers nothing on an unchanged page), and a
  // ref that was never handed out.
  assert.equal(refOf(await text("yx_snapshot", { session_id: sid }), "button", "Go"), go);
  assert.match(await failure("yx_click", { session_id: sid, ref: "e999" }), /^error: .*unknown ref "e999"/);
});

test("form controls, hover and scrolling", { skip }, async () => {
  assert.equal(await text("yx_select", { session_id: sid, selector: "#color", value: "Green" }), 'selected "Green" in #color');
  assert.equal(await evaluate("document.getElementById('color').value"), '"g"');
  assert.equal(await text("yx_check", { session_id: sid, selector: "#agree", checked: true }), "set #agree checked=true");
  assert.equal(await text("yx_check", { session_id: sid, selector: "#agree", checked: true }), "set #agree checked=true");
  assert.equal(await evaluate("document.getElementById('agree').checked"), "true");
  assert.equal(await text("yx_hover", { session_id: sid, selector: "#tip" }), "hovered #tip");
  assert.equal(await text("yx_extract", { session_id: sid, selector: "#tip" }), "Hovered");

  assert.equal(await text("yx_scroll", { session_id: sid, dx: 0, dy: 300 }), "scrolled by (0,300)");
  assert.equal(await evaluate("window.scrollY"), "300");
  assert.equal(await text("yx_scroll", { session_id: sid, selector: "#far", dy: 5 }), "scrolled #far into view");
  assert.equal(await evaluate("(() => { const r = document.getElementById('far').getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; })()"), "true");
  assert.equal(await text("yx_scroll", { session_id: sid, dx: 0, dy: -100000 }), "scrolled by (0,-100000)");
});

test("pointer tools at viewport coordinates", { skip }, async () => {
  const rect = JSON.parse(await evaluate("(() => { const r = document.getElementById('pad').getBoundingClientRect(); return [r.left, r.top]; })()"));
  const [x, y] = rect.map(Math.ceil);
  assert.equal(await text("yx_click_at", { session_id: sid, x: x + 10, y: y + 10 }), `clicked at (${x + 10},${y + 10})`);
  assert.equal(await text("yx_move_to", { session_id: sid, x: x + 50, y: y + 20 }), `moved to (${x + 50},${y + 20})`);
  assert.equal(await evaluate("window.lastMove"), `"${x + 50},${y + 20}"`);
  assert.equal(
    await text("yx_drag", { session_id: sid, x: x + 20, y: y + 20, to_x: x + 200, to_y: y + 100 }),
    `dragged (${x + 20},${y + 20}) -> (${x + 200},${y + 100})`,
  );
  assert.equal(
    await text("yx_extract", { session_id: sid, selector: "#padlog" }),
    [`mousedown ${x + 10},${y + 10}`, `mouseup ${x + 10},${y + 10}`, `mousedown ${x + 20},${y + 20}`, `mouseup ${x + 200},${y + 100}`].join(";"),
  );
});

test("history: navigate, back, forward, reload", { skip }, async () => {
  const path = () => evaluate("location.pathname");
  assert.equal(await text("yx_navigate", { session_id: sid, url: `${base}/second` }), `navigated to ${base}/second`);
  assert.equal(await text("yx_back", { session_id: sid }), "navigated back");
  assert.equal(await path(), '"/form"');
  assert.equal(await text("yx_forward", { session_id: sid }), "navigated forward");
  assert.equal(await path(), '"/second"');
  await evaluate("window.marker = 1");
  assert.equal(await text("yx_reload", { session_id: sid }), "reloaded");
  assert.equal(await evaluate("typeof window.marker"), '"undefined"');
  assert.match(await failure("yx_navigate", { session_id: sid, url: "file:///etc/passwd" }), /^error: yx_navigate: only http\(s\) URLs are allowed \(refused scheme "file"/);
  assert.equal(await text("yx_navigate", { session_id: sid, url: `${base}/form` }), `navigated to ${base}/form`);
});

test("waits and expectations, fired and not fired", { skip }, async () => {
  assert.equal(await text("yx_wait_for", { session_id: sid, predicate: "document.readyState === 'complete'" }), "condition met");
  assert.match(await text("yx_expect", { session_id: sid, kind: "appear", arg: "#go" }), /^fired: #go matched after \d+ms$/);

  // A toast that is on screen for 300 ms, a second after the click: the watcher catches it.
  await text("yx_click", { session_id: sid, selector: "#save" });
  const fired = await text("yx_expect", { session_id: sid, kind: "text", arg: "Saved!", timeout_ms: 5000 });
  const latency = Number(fired.match(/^fired: Saved! matched after (\d+)ms$/)?.[1]);
  assert.ok(latency > 0 && latency < 5000, fired);

  assert.equal(
    await text("yx_expect", { session_id: sid, kind: "text", arg: "never shown", timeout_ms: 1000 }),
    'condition "text" "never shown" did not occur within 1s',
  );
});

test("screenshot, set-of-mark, PDF and cookies", { skip }, async () => {
  const [shot] = await ok("yx_screenshot", { session_id: sid });
  assert.equal(shot.type, "image");
  assert.equal(shot.mimeType, "image/png");
  const png = Buffer.from(shot.data, "base64");
  assert.equal(png.subarray(0, 8).toString("hex"), "89504e470d0a1a0a");
  assert.ok(png.readUInt32BE(16) > 0 && png.readUInt32BE(20) > 0, "PNG without size");

  const mark = await ok("yx_mark", { session_id: sid });
  assert.equal(mark.length, 2);
  assert.equal(mark[0].type, "image");
  assert.equal(Buffer.from(mark[0].data, "base64").subarray(1, 4).toString(), "PNG");
  assert.equal(mark[1].type, "text");
  const legend = mark[1].text.split("\n");
  const count = Number(legend[0].match(/^(\d+) marks \(act with yx_click ref=…\):$/)?.[1]);
  assert.ok(count >= 5, mark[1].text);
  assert.equal(legend.length, count + 2, mark[1].text);
  assert.equal(legend.at(-1), "");
  const goLine = legend.find((l) => / "Go" @ /.test(l));
  assert.match(goLine ?? "", /^\[(e\d+)\] button "Go" @ \d+,\d+ \d+x\d+$/, mark[1].text);
  // The overlay is gone again, and the mark's ref acts on its element.
  assert.equal(await evaluate("document.getElementById('__yxSoM') === null"), "true");
  await text("yx_type", { session_id: sid, selector: "#name", text: "Marked" });
  const ref = goLine.match(/^\[(e\d+)\]/)[1];
  assert.equal(await text("yx_click", { session_id: sid, ref }), `clicked ${ref}`);
  assert.equal(await text("yx_extract", { session_id: sid, selector: "#out" }), "Hello, Marked");

  const [pdf] = await ok("yx_pdf", { session_id: sid });
  assert.equal(pdf.type, "resource");
  assert.equal(pdf.resource.uri, "yx://pdf/current.pdf");
  assert.equal(pdf.resource.mimeType, "application/pdf");
  assert.equal(Buffer.from(pdf.resource.blob, "base64").subarray(0, 5).toString(), "%PDF-");

  const cookies = JSON.parse(await text("yx_get_cookies", { session_id: sid }));
  assert.ok(Array.isArray(cookies));
  assert.equal(cookies.find((c) => c.name === "visit")?.value, "1", JSON.stringify(cookies));
  assert.equal(
    await text("yx_set_cookies", { session_id: sid, cookies: [{ name: "seeded", value: "yes", url: base }] }),
    "set 1 cookie(s)",
  );
  assert.match(await evaluate("document.cookie"), /seeded=yes/);
});

test("a file input gets a local file", { skip }, async () => {
  const path = join(dir, "upload.txt");
  assert.equal(await text("yx_set_file_input", { session_id: sid, selector: "#upload", path }), `set file input #upload to ${path}`);
  assert.equal(await evaluate("document.getElementById('upload').files[0].name"), '"upload.txt"');
  assert.match(await failure("yx_set_file_input", { session_id: sid, selector: "#upload", path: dir }), /^error: yx_set_file_input: ".*" is a directory, not a file$/);
});

test("a recording of the session becomes a bundle", { skip }, async () => {
  assert.equal(
    await text("yx_record_start", { session_id: sid, screenshots: true, dom: true }),
    `recording started for session ${sid} (video+screenshots+dom)`,
  );
  assert.match(await failure("yx_record_start", { session_id: sid }), /^error: session is already recording$/);
  await text("yx_type", { session_id: sid, selector: "#name", text: "Rec" });
  await text("yx_click", { session_id: sid, selector: "#go" });
  const stopped = await text("yx_record_stop", { session_id: sid });
  const m = stopped.match(
    /^recording stopped: \d+ events \[[^\]]*\], CDP queue \d+ dropped, video \d+ frames \(\d+ dropped\), screenshots \d+ -> (.*)$/,
  );
  assert.ok(m, stopped);
  assert.ok(m[1].startsWith(join(dir, "yx-rec-")), stopped);
  assert.ok(existsSync(join(m[1], "manifest.json")), stopped);
  assert.equal(await failure("yx_record_stop", { session_id: sid }), "error: session is not recording");
});

test("status, and cancel of a long wait from the same client", { skip }, async () => {
  assert.equal(await text("yx_cancel", { session_id: sid }), '{"action_id":"","canceled":false}');
  const idle = await text("yx_status", { session_id: sid });
  const status = JSON.parse(idle);
  assert.deepEqual(Object.keys(status), ["action_id", "active", "active_tab", "created", "id", "recording", "tab_count", "takeover_reason", "waiting_for_human"]);
  assert.equal(status.id, sid);
  assert.equal(status.active, false);
  assert.equal(status.tab_count, 1);
  assert.match(status.active_tab, /^[0-9A-F]{32}$/);
  assert.match(status.created, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/);

  // A predicate that never holds: the wait would take 15 s unless cancelled.
  const started = Date.now();
  const waiting = client.callTool({ name: "yx_wait_for", arguments: { session_id: sid, predicate: "false" } });
  let actionID = "";
  for (let i = 0; i < 100 && !actionID; i++) {
    const s = JSON.parse((await client.callTool({ name: "yx_status", arguments: { session_id: sid } })).content[0].text);
    if (s.active) actionID = s.action_id;
    else await new Promise((r) => setTimeout(r, 20));
  }
  assert.match(actionID, /^action-\d+$/);
  const cancel = await client.callTool({ name: "yx_cancel", arguments: { session_id: sid } });
  assert.equal(cancel.content[0].text, JSON.stringify({ action_id: actionID, canceled: true }));
  const waited = await waiting;
  assert.equal(waited.isError, true);
  assert.match(waited.content[0].text, /^error: .*context canceled/);
  assert.ok(Date.now() - started < 10_000, "the cancelled wait ran to its end");

  // The slot is free again and the session still works.
  assert.equal(JSON.parse(await text("yx_status", { session_id: sid })).active, false);
  assert.equal(await text("yx_extract", { session_id: sid, selector: "h1" }), "Greeting");
});

test("human takeover gates the session until resumed", { skip }, async () => {
  assert.equal(await text("yx_request_human_takeover", { session_id: sid, reason: "captcha_detected" }), '{"reason":"captcha_detected","waiting_for_human":true}');
  assert.equal(await text("yx_request_human_takeover", { session_id: sid, reason: "mfa_prompt" }), '{"reason":"captcha_detected","waiting_for_human":true}');
  assert.equal(await failure("yx_click", { session_id: sid, selector: "#go" }), `error: session "${sid}" is waiting for human takeover: captcha_detected`);
  const status = JSON.parse(await text("yx_status", { session_id: sid }));
  assert.equal(status.waiting_for_human, true);
  assert.equal(status.takeover_reason, "captcha_detected");
  assert.equal(await text("yx_resume_from_takeover", { session_id: sid }), "resumed from human takeover");
  assert.equal(await failure("yx_resume_from_takeover", { session_id: sid }), "error: session is not waiting for human takeover");
  assert.equal(await text("yx_click", { session_id: sid, selector: "#go" }), "clicked #go");
});

test("two sessions are isolated and run side by side", { skip }, async () => {
  second = (await text("yx_new_session")).match(/^session (s_[0-9a-f]{24}) ready$/)?.[1];
  assert.ok(second && second !== sid);
  assert.equal(await failure("yx_read_page"), "error: session_id is required (2 sessions open)");

  const [a, b] = await Promise.all([
    client.callTool({ name: "yx_navigate", arguments: { session_id: sid, url: `${base}/second` } }),
    client.callTool({ name: "yx_navigate", arguments: { session_id: second, url: `${base}/login` } }),
  ]);
  assert.equal(a.content[0].text, `navigated to ${base}/second`);
  assert.equal(b.content[0].text, `navigated to ${base}/login`);
  // The cookie seeded into the first session's context is not in the second's.
  assert.ok(!(await evaluate("document.cookie", second)).includes("seeded"));
  assert.match(await evaluate("document.cookie", sid), /seeded=yes/);
});

test("a stored credential is typed by the server and never shown", { skip }, async () => {
  assert.equal(await text("yx_secrets"), "available logins: demo-user");
  assert.equal(await text("yx_login", { session_id: second, name: "demo-user" }), `logged in as "demo-user" on ${base} (injected: username+password)`);
  assert.equal(await text("yx_extract", { session_id: second, selector: "#echo" }), "pw: «redacted»");
  assert.match(await failure("yx_screenshot", { session_id: second }), /^error: /);
  assert.ok(!serverErr.includes(password));
});

test("closing sessions", { skip }, async () => {
  assert.equal(await text("yx_close_session", { session_id: second }), `session ${second} closed`);
  assert.equal(await failure("yx_status", { session_id: second }), `error: unknown session "${second}"`);
  // One session left: the id may be omitted, and an unknown name is reported as such.
  assert.equal(await text("yx_extract", { selector: "h1" }), "Second page");
  assert.equal(await failure("yx_nope"), 'error: unknown tool "yx_nope"');
  assert.equal(await text("yx_close_session", { session_id: sid }), `session ${sid} closed`);
  assert.equal(await failure("yx_status"), "error: session_id is required (0 sessions open)");
  assert.deepEqual(invalid, []);
});
