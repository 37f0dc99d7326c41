// The official MCP TypeScript SDK client against the real yx-mcp over streamable HTTP, with a
// bearer token.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import net from "node:net";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const binary = process.env.YX_MCP_BINARY;
assert.ok(binary, "YX_MCP_BINARY must name the yx-mcp program");
// The server starts a browser, which never runs as root.
const asRoot = process.getuid?.() === 0;
const token = "interop-token";

let server;
let base;
let client;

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

// Resolves once the server says it listens; rejects if it exits first or takes over 60 s.
function started(child) {
  return new Promise((resolve, reject) => {
    let err = "";
    const timer = setTimeout(() => reject(new Error(`no listening line in 60 s:\n${err}`)), 60_000);
    child.stderr.on("data", (chunk) => {
      err += chunk;
      if (err.includes("streamable HTTP transport listening on")) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`yx-mcp exited with ${code}:\n${err}`));
    });
  });
}

before(async () => {
  if (asRoot) return;
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  server = spawn(binary, [], {
    stdio: ["ignore", "ignore", "pipe"],
    env: {
      ...process.env,
      YX_MCP_HTTP_ADDR: `127.0.0.1:${port}`,
      YX_MCP_API_TOKENS: `${token}:browser:read,browser:write,browser:admin`,
    },
  });
  await started(server);
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  client = new Client({ name: "yx-interop", version: "1.0.0" });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once("exit", resolve));
    server.kill("SIGTERM");
    const timer = setTimeout(() => server.kill("SIGKILL"), 10_000);
    await exited;
    clearTimeout(timer);
  }
});

test("initialize over HTTP reports the server and gives a session", { skip: asRoot && "runs as root" }, () => {
  assert.deepEqual(client.getServerVersion(), { name: "quorvantelix", version: "0.2.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.transport.sessionId, /^mcpsess_[0-9a-f]{24}$/);
});

test("ping and tools/list over HTTP", { skip: asRoot && "runs as root" }, async () => {
  assert.deepEqual(await client.ping(), {});
  const { tools, nextCursor } = await client.listTools();
  assert.equal(tools.length, 57);
  assert.equal(nextCursor, undefined);
});

test("a tool call over HTTP answers with MCP content", { skip: asRoot && "runs as root" }, async () => {
  const result = await client.callTool({ name: "yx_nope", arguments: {} });
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, "error: no open session (call yx_new_session first)");
});

test("without the token the server asks for one", { skip: asRoot && "runs as root" }, async () => {
  const res = await fetch(`${base}/mcp`, {
    method: "POST",
    headers: { Accept: "application/json", "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  assert.equal(res.status, 401);
  assert.equal(res.headers.get("www-authenticate"), 'Bearer resource_metadata="/.well-known/oauth-protected-resource"');
  assert.equal(await res.text(), "a valid Authorization: Bearer token is required\n");
});
