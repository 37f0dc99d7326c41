// Two real yx-mcp replicas, each with its own browser, behind Debian's HAProxy running the
// configuration of deploy/haproxy, on loopback. MCP clients are the official TypeScript SDK over
// streamable HTTP. A replica answers a session id it did not create with 404 "unknown or expired
// session", so a client whose requests keep succeeding proves that each of them reached the
// replica that created its session; asking both replicas directly, and the balancer's table,
// says which one that is.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.YX_MCP_BINARY;
const haproxyBin = process.env.HAPROXY ?? "haproxy";
const config = path.join(process.env.YX_DEPLOY_DIR ?? path.join(here, "../../deploy"), "haproxy/haproxy.cfg");
assert.ok(binary, "YX_MCP_BINARY must name the yx-mcp program");
// The replicas start browsers, which never run as root.
const skip = process.getuid?.() === 0 && "runs as root";
// Replica A holds at most this many MCP sessions.
const capacityA = 3;

let dir;
let balancer;
const replicas = {}; // "yx1" (A) and "yx2" (B): { child, base, devtoolsPort }
const clients = []; // { client, id, replica }
const children = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Polls `probe` every 100 ms until it gives a truthy value; fails after `ms`.
async function until(what, probe, ms = 20_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function start(cmd, args, env, readyText, name) {
  const child = spawn(cmd, args, { stdio: ["ignore", "ignore", "pipe"], env: { ...process.env, ...env } });
  children.push(child);
  let err = "";
  child.stderr.on("data", (chunk) => (err += chunk));
  child.output = () => err;
  if (!readyText) return { child };
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name}: not ready in 60 s:\n${err}`)), 60_000);
    child.stderr.on("data", () => {
      if (err.includes(readyText)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited (${code ?? signal}):\n${err}`));
    });
  });
  return { child, ready };
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
  await exited;
  clearTimeout(timer);
}

// One command on HAProxy's runtime API.
function runtime(command) {
  return new Promise((resolve, reject) => {
    const s = net.connect(path.join(dir, "haproxy.sock"));
    let out = "";
    s.setTimeout(5_000, () => s.destroy(new Error("runtime API timed out")));
    s.on("data", (d) => (out += d));
    s.on("end", () => resolve(out));
    s.on("error", reject);
    s.end(`${command}\n`);
  });
}

// Server name → its state as HAProxy sees it ("UP", "NOLB", "DOWN", ...).
async function serverStates() {
  const [header, ...rows] = (await runtime("show stat")).trim().split("\n");
  const cols = header.replace(/^# /, "").split(",");
  const states = {};
  for (const row of rows) {
    const f = row.split(",");
    if (f[cols.indexOf("pxname")] === "yx_mcp" && f[cols.indexOf("svname")].startsWith("yx")) {
      states[f[cols.indexOf("svname")]] = f[cols.indexOf("status")];
    }
  }
  return states;
}

// Session id → server name, from the balancer's stick table.
async function stickTable() {
  const table = {};
  for (const m of (await runtime("show table yx_mcp")).matchAll(/key=(\S+) .*server_key=(\S+)/g)) {
    table[m[1]] = m[2];
  }
  return table;
}

async function post(base, sessionId, body) {
  const res = await fetch(`${base}/mcp`, {
    method: "POST",
    headers: { Accept: "application/json", "Content-Type": "application/json", "Mcp-Session-Id": sessionId },
    body: JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
}

// Which replica holds a session, asking each of them directly; exactly one must.
async function holder(sessionId) {
  const holders = [];
  for (const [name, r] of Object.entries(replicas)) {
    if (r.child.exitCode !== null || r.child.signalCode !== null) continue;
    const { status, text } = await post(r.base, sessionId, { jsonrpc: "2.0", id: 1, method: "ping" });
    if (status === 200) holders.push(name);
    else assert.equal(text, "unknown or expired session\n", `${name}: ${status} ${text}`);
  }
  assert.equal(holders.length, 1, `${sessionId} is held by ${holders}`);
  return holders[0];
}

const text = (result) => result.content.map((c) => c.text).join("\n");

// Whether this build has the tool layer; without it every tool answers that it is not available.
let withTools;

// A client through the balancer. Its browser session (when the build has tools) is opened by
// open(), so that many can be opened at once.
async function connect() {
  const transport = new StreamableHTTPClientTransport(new URL(`${balancer.base}/mcp`));
  const client = new Client({ name: "yx-balancer-test", version: "1.0.0" });
  await client.connect(transport);
  const entry = { client, transport, id: transport.sessionId };
  entry.replica = await holder(entry.id);
  clients.push(entry);
  return entry;
}

async function open(entry, { list = false } = {}) {
  if (list) {
    // The SDK compiles every tool's output schema: a listing costs the client a second of CPU.
    const { tools } = await entry.client.listTools();
    assert.equal(tools.length, 57);
  }
  const opened = await entry.client.callTool({ name: "yx_new_session", arguments: {} });
  withTools ??= !/not available in this build yet/.test(text(opened));
  if (withTools) {
    assert.ok(!opened.isError, text(opened));
    entry.browserSession = /session (s_[0-9a-f]+) ready/.exec(text(opened))[1];
  }
  return entry;
}

// Requests of every kind a client makes after the start; each must reach its own replica, which
// knows the client's browser session.
async function work(entry) {
  assert.deepEqual(await entry.client.ping(), {});
  const args = withTools ? { session_id: entry.browserSession } : {};
  const status = await entry.client.callTool({ name: "yx_status", arguments: args });
  if (withTools) {
    assert.ok(!status.isError, text(status));
    assert.ok(text(status).includes(entry.browserSession), text(status));
  } else {
    assert.match(text(status), /^error: /);
  }
}

const on = (replica) => clients.filter((c) => c.replica === replica && !c.gone);

before(async () => {
  if (skip) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "yx-balancer-"));
  const starting = [];
  for (const [name, extra] of [["yx1", { YX_MCP_MAX_SESSIONS: String(capacityA) }], ["yx2", {}]]) {
    const port = await freePort();
    // The replica killed below cannot remove its sessions' download directories: they go to the
    // test's own directory, removed at the end.
    const { child, ready } = start(binary, [], { YX_MCP_HTTP_ADDR: `127.0.0.1:${port}`, TMPDIR: dir, ...extra },
      "streamable HTTP transport listening on", name);
    replicas[name] = { child, base: `http://127.0.0.1:${port}` };
    starting.push(ready.then(() => {
      replicas[name].devtoolsPort = Number(/ready: ws:\/\/127\.0\.0\.1:(\d+)\//.exec(child.output())[1]);
    }));
  }
  await Promise.all(starting);

  const port = await freePort();
  const { child } = start(haproxyBin, ["-db", "-f", config], {
    YX_HAPROXY_BIND: `127.0.0.1:${port}`,
    YX_REPLICA_1: new URL(replicas.yx1.base).host,
    YX_REPLICA_2: new URL(replicas.yx2.base).host,
    YX_HAPROXY_PEER: "balancer-test",
    YX_HAPROXY_PEER_ADDR: `127.0.0.1:${await freePort()}`,
    YX_HAPROXY_STATS_SOCKET: path.join(dir, "haproxy.sock"),
    YX_HAPROXY_CHECK_INTER: "300ms",
  }, null, "haproxy");
  balancer = { child, base: `http://127.0.0.1:${port}` };
  await until("both replicas up in the balancer", async () => {
    if (child.exitCode !== null) assert.fail(`haproxy exited:\n${child.output()}`);
    try {
      const s = await serverStates();
      return s.yx1 === "UP" && s.yx2 === "UP";
    } catch {
      return false;
    }
  });
});

after(async () => {
  for (const c of clients) await c.client.close().catch(() => {});
  for (const child of children.reverse()) await stop(child);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test("every request of a session reaches the replica that created it", { skip }, async () => {
  for (let i = 0; i < 4; i++) await connect();
  await Promise.all(clients.map((c) => open(c, { list: true })));
  // New sessions go to the replica with fewer connections: both get some.
  assert.ok(on("yx1").length > 0 && on("yx2").length > 0, clients.map((c) => c.replica).join());
  assert.ok(on("yx1").length < capacityA);
  await Promise.all(clients.map((c) => work(c)));
  // The balancer learned each session from its replica's answer to "initialize".
  const table = await stickTable();
  for (const c of clients) assert.equal(table[c.id], c.replica, c.id);
  // A replica's tools know only the browser sessions opened on it.
  if (withTools) {
    for (const c of clients) {
      const other = clients.find((d) => d.replica !== c.replica);
      const status = await c.client.callTool({ name: "yx_status", arguments: { session_id: other.browserSession } });
      assert.ok(status.isError, `${c.replica} knows ${other.replica}'s session: ${text(status)}`);
    }
  }
});

test("a replica at capacity gets no new session while its own keep working", { skip }, async () => {
  // Fill A through the balancer: only A's own answer tells when it is full.
  const full = async () => (await fetch(`${replicas.yx1.base}/readyz`)).status === 503;
  while (!(await full())) {
    assert.ok(clients.length < 20, "A never filled up");
    await open(await connect());
  }
  assert.equal(on("yx1").length, capacityA);
  const res = await fetch(`${replicas.yx1.base}/readyz`);
  assert.equal(await res.text(), "at capacity\n");
  assert.equal((await fetch(`${replicas.yx1.base}/healthz`)).status, 200);
  await until("A out of rotation", async () => (await serverStates()).yx1 === "NOLB", 10_000);

  const before = clients.length;
  for (let i = 0; i < 3; i++) await connect();
  await Promise.all(clients.slice(before).map((c) => open(c)));
  for (const c of clients.slice(before)) assert.equal(c.replica, "yx2", "a new session went to the full replica");
  await Promise.all(on("yx1").map((c) => work(c)));

  // A session that ends frees its place: A takes new sessions again.
  const leaving = on("yx1")[0];
  await leaving.transport.terminateSession();
  leaving.gone = true;
  await until("A back in rotation", async () => (await serverStates()).yx1 === "UP", 10_000);
});

test("a replica killed mid-run ends only its own clients' sessions", { skip }, async () => {
  const victims = on("yx1");
  const survivors = on("yx2");
  assert.ok(victims.length > 0 && survivors.length > 0);
  const { child, devtoolsPort } = replicas.yx1;

  // Every client keeps working in a loop; A dies while they run. The loops run at their own pace,
  // so a victim's failure counts as caused by the kill when the kill had begun, whatever its round.
  let killing = false;
  let killed = false;
  const loops = [...victims, ...survivors].map(async (c) => {
    for (let i = 0; i < 8; i++) {
      if (i === 3 && c === victims[0]) {
        killing = true;
        child.kill("SIGKILL");
        await new Promise((r) => child.once("exit", r));
        killed = true;
      }
      if (i > 3) await until("the kill", () => killed);
      try {
        await work(c);
      } catch (e) {
        return { c, error: e, afterKill: killing };
      }
    }
    return { c, error: null };
  });
  const outcomes = await Promise.all(loops);
  for (const { c, error, afterKill } of outcomes) {
    if (c.replica === "yx2") {
      assert.equal(error, null, `${c.id} on the surviving replica failed: ${error}`);
    } else {
      assert.ok(error, `${c.id} went on after its replica died`);
      assert.ok(afterKill, `${c.id} failed before the kill: ${error}`);
      // A request caught in flight by the kill fails as it may; the next one goes to the other
      // replica, which has never heard of the session.
      await assert.rejects(c.client.ping(), /unknown or expired session/);
      c.gone = true;
    }
  }
  await Promise.all(survivors.map((c) => work(c)));

  // A client of the dead replica starts again and lands on the live one.
  const again = await open(await connect());
  assert.equal(again.replica, "yx2");
  await work(again);
  await until("A down in the balancer", async () => (await serverStates()).yx1 === "DOWN", 10_000);

  // A's browser went with it.
  await until("A's browser gone", () => new Promise((resolve) => {
    const s = net.connect(devtoolsPort, "127.0.0.1");
    s.once("connect", () => { s.destroy(); resolve(false); });
    s.once("error", () => resolve(true));
  }), 10_000);
});
