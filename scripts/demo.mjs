// Drives one yx-mcp process over stdio and prints the exchange.
// Usage: node demo.mjs COMMAND [ARG...]   (the command that starts yx-mcp)
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const server = spawn(process.argv[2], process.argv.slice(3), { stdio: ["pipe", "pipe", "pipe"] });
const pending = new Map();
let nextId = 1;

createInterface({ input: server.stdout }).on("line", (line) => {
  const msg = JSON.parse(line);
  pending.get(msg.id)?.(msg);
  pending.delete(msg.id);
});
createInterface({ input: server.stderr }).on("line", (line) => console.log(`  [server] ${line}`));

function show(label, value, limit = 600) {
  const text = JSON.stringify(value);
  console.log(`${label} ${text.length > limit ? text.slice(0, limit) + ` … (${text.length} bytes)` : text}`);
}

function request(method, params) {
  const msg = { jsonrpc: "2.0", id: nextId++, method, ...(params ? { params } : {}) };
  show("→", msg);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no reply to ${method} within 60 s`)), 60000);
    pending.set(msg.id, (reply) => {
      clearTimeout(timer);
      resolve(reply);
    });
    server.stdin.write(JSON.stringify(msg) + "\n");
  });
}

function notify(method) {
  const msg = { jsonrpc: "2.0", method };
  show("→", msg);
  server.stdin.write(JSON.stringify(msg) + "\n");
}

try {
  show("←", await request("initialize", { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "demo", version: "1" } }));
  notify("notifications/initialized");
  const list = await request("tools/list");
  console.log(`← ${list.result.tools.length} tools:`);
  for (const t of list.result.tools) console.log(`    ${t.name.padEnd(28)} ${t.annotations.title}`);
  show("←", await request("ping"));
  show("←", await request("tools/call", { name: "yx_new_session", arguments: {} }));
} catch (err) {
  console.error(`demo: ${err.message}`);
  process.exitCode = 1;
} finally {
  server.stdin.end();
  const status = await new Promise((resolve) => server.on("exit", (code) => resolve(code)));
  console.log(`server exited with status ${status}`);
  if (status !== 0) process.exitCode = 1;
}
