// A short browsing session with yx-mcp that a newcomer can follow. It serves a small page on
// 127.0.0.1, starts the server, and speaks MCP (JSON-RPC, one message per line) to it over stdio:
// open a session, load the page, read its outline, type into the text box and click the button by
// their refs, read the result, save a screenshot, close. Every request is printed with its
// arguments, every reply shortened.
// Usage: node demo.mjs COMMAND [ARG...]   (the command that starts yx-mcp)
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chownSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const page = `<!doctype html>
<html><head><title>yx-mcp demo</title>
<style>body { font: 18px sans-serif; margin: 40px; } #shown { color: #06c; }</style></head>
<body>
<h1>Say something</h1>
<label for="message">Message</label> <input id="message" type="text" size="30">
<button id="show">Show</button>
<p id="shown">Nothing shown yet.</p>
<script>
  document.getElementById("show").onclick = () => {
    document.getElementById("shown").textContent = "You typed: " + document.getElementById("message").value;
  };
</script>
</body></html>`;

const replyLimit = 200;
const requestTimeoutMS = 60_000;

function shorten(text) {
  const cut = text.length > replyLimit ? `${text.slice(0, replyLimit)}… (${text.length} chars)` : text;
  return cut.replace(/\n+$/, "").replace(/\n/g, "\n    ");
}

function kib(base64) {
  return `${(Buffer.from(base64, "base64").length / 1024).toFixed(1)} KiB`;
}

// One line per content item: texts shortened, images and resources by size.
function describeContent(content) {
  return content.map((item) => {
    if (item.type === "text") return shorten(item.text);
    if (item.type === "image") return `[${item.mimeType} image, ${kib(item.data)}]`;
    if (item.type === "resource") return `[resource ${item.resource.uri}, ${item.resource.mimeType}, ${kib(item.resource.blob)}]`;
    return shorten(JSON.stringify(item));
  });
}

// The page server.
const http = createServer((req, res) => {
  if (new URL(req.url, "http://x").pathname !== "/") {
    res.writeHead(404).end("not found");
    return;
  }
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(page);
});
await new Promise((resolve, reject) => {
  http.once("error", reject);
  http.listen(0, "127.0.0.1", resolve);
});
const pageURL = `http://127.0.0.1:${http.address().port}/`;
console.log(`serving the demo page at ${pageURL}`);

const pending = new Map(); // request id -> what to do with its reply
let stopping = false; // an interrupt or the end of the demo: no more requests
let nextId = 1;

// The server, in a process group of its own so that a last-resort kill reaches it through any
// wrapper (runuser when started by root).
console.log(`starting: ${process.argv.slice(2).join(" ")}`);
const server = spawn(process.argv[2], process.argv.slice(3), { stdio: ["pipe", "pipe", "pipe"], detached: true });
const exited = new Promise((resolve) => {
  server.once("exit", (code, signal) => resolve(code ?? signal));
  server.once("error", (err) => resolve(`not started (${err.message})`));
});
// A server that is gone answers nothing more: fail what still waits for it at once.
exited.then(() => {
  for (const answer of pending.values()) answer({ exited: true });
  pending.clear();
});
server.stdin.on("error", () => {}); // a server that died early: its exit is reported below

createInterface({ input: server.stdout }).on("line", (line) => {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    console.log(`  [server stdout] ${line}`);
    return;
  }
  pending.get(msg.id)?.(msg);
  pending.delete(msg.id);
});
createInterface({ input: server.stderr }).on("line", (line) => console.log(`  [server] ${line}`));

function send(msg) {
  server.stdin.write(JSON.stringify(msg) + "\n");
}

function request(method, params) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      pending.delete(id);
      reject(new Error(`no reply to ${method} within ${requestTimeoutMS / 1000} s`));
    }, requestTimeoutMS);
    pending.set(id, (reply) => {
      clearTimeout(timer);
      if (reply.exited) reject(new Error(`the server exited before answering ${method}`));
      else if (reply.error) reject(new Error(`${method}: ${reply.error.code} ${reply.error.message}`));
      else resolve(reply.result);
    });
    send({ jsonrpc: "2.0", id, method, ...(params ? { params } : {}) });
  });
}

// Calls a tool, prints the call and its reply, and fails the demo on an error reply.
async function tool(name, args = {}) {
  if (stopping) throw new Error("stopped");
  console.log(`\n→ ${name} ${JSON.stringify(args)}`);
  const started = performance.now();
  const result = await request("tools/call", { name, arguments: args });
  const ms = Math.round(performance.now() - started);
  const lines = describeContent(result.content);
  lines.forEach((line, i) => console.log(`${i === 0 ? "←" : " "} ${line}${i === lines.length - 1 ? `   (${ms} ms)` : ""}`));
  if (result.isError) throw new Error(`${name} failed`);
  return result.content;
}

async function stopServer() {
  if (server.exitCode !== null || server.signalCode !== null || server.pid === undefined) return exited;
  server.stdin.end(); // end of input: the server closes its sessions, its browser and exits
  const kill = (signal) => {
    try {
      process.kill(-server.pid, signal);
    } catch {
      // already gone
    }
  };
  const term = setTimeout(() => kill("SIGTERM"), 20_000);
  const hard = setTimeout(() => kill("SIGKILL"), 25_000);
  const status = await exited;
  clearTimeout(term);
  clearTimeout(hard);
  return status;
}

for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, async () => {
    if (stopping) return;
    stopping = true;
    console.error(`\ndemo: ${signal}, stopping`);
    await stopServer();
    http.closeAllConnections();
    http.close();
    process.exit(130);
  });
}

try {
  console.log("\n→ initialize");
  const init = await request("initialize", { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "yx-demo", version: "1" } });
  console.log(`← ${init.serverInfo.name} ${init.serverInfo.version}, protocol ${init.protocolVersion}`);
  send({ jsonrpc: "2.0", method: "notifications/initialized" });
  console.log("\n→ tools/list");
  const { tools } = await request("tools/list");
  console.log(`← ${tools.length} tools: ${tools.slice(0, 8).map((t) => t.name).join(", ")}, …`);

  const ready = (await tool("yx_new_session"))[0].text;
  const session_id = ready.match(/session (\S+) ready/)[1];
  await tool("yx_navigate", { session_id, url: pageURL });

  const outline = (await tool("yx_snapshot", { session_id }))[0].text;
  const refOf = (role, name) => outline.match(new RegExp(`\\[(e\\d+)\\] ${role} "${name}"`))?.[1];
  const textbox = refOf("textbox", "Message");
  const button = refOf("button", "Show");
  if (!textbox || !button) throw new Error("the outline has no Message text box or Show button");
  console.log("   the outline's refs:");
  for (const line of outline.split("\n").filter((l) => /\[e\d+\]/.test(l))) console.log(`    ${line.trim()}`);

  await tool("yx_click", { session_id, ref: textbox });
  await tool("yx_type", { session_id, ref: textbox, text: "Hello from yx-mcp" });
  await tool("yx_click", { session_id, ref: button });
  await tool("yx_extract", { session_id, selector: "#shown" });

  const [image] = await tool("yx_screenshot", { session_id });
  const file = join(tmpdir(), `yx-demo-screenshot-${randomBytes(4).toString("hex")}.png`);
  writeFileSync(file, Buffer.from(image.data, "base64"), { flag: "wx", mode: 0o644 });
  // Started through sudo: the file belongs to the person who asked for it.
  if (process.env.SUDO_UID && process.env.SUDO_GID) {
    chownSync(file, Number(process.env.SUDO_UID), Number(process.env.SUDO_GID));
  }
  console.log(`   screenshot saved to ${file}`);

  await tool("yx_close_session", { session_id });
} catch (err) {
  console.error(`\ndemo: ${err.message}`);
  process.exitCode = 1;
} finally {
  stopping = true;
  const status = await stopServer();
  http.closeAllConnections();
  await new Promise((resolve) => http.close(resolve));
  console.log(`\nserver exited with status ${status}; page server stopped`);
  if (status !== 0) process.exitCode = 1;
}
