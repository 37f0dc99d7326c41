// The official MCP TypeScript SDK client against the real yx-mcp over stdio.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { Ajv } from "ajv";

const binary = process.env.YX_MCP_BINARY;
assert.ok(binary, "YX_MCP_BINARY must name the yx-mcp program");

let client;
let transport;

before(async () => {
  transport = new StdioClientTransport({ command: binary, args: [], stderr: "pipe" });
  client = new Client({ name: "yx-interop", version: "1.0.0" });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
});

test("initialize reports the server and a protocol version the SDK speaks", () => {
  assert.deepEqual(client.getServerVersion(), { name: "quorvantelix", version: "0.2.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
});

test("ping", async () => {
  assert.deepEqual(await client.ping(), {});
});

test("tools/list gives the whole catalogue in one page", async () => {
  const { tools, nextCursor } = await client.listTools();
  assert.equal(tools.length, 57);
  assert.equal(nextCursor, undefined);
  assert.equal(tools[0].name, "yx_new_session");
  assert.equal(tools[56].name, "yx_resume_from_takeover");
  for (const t of tools) {
    assert.equal(t.inputSchema.type, "object", t.name);
    assert.equal(typeof t.annotations.title, "string", t.name);
    assert.equal(t.outputSchema.type, "object", t.name);
  }
});

test("a failing tool call is an isError result, not a protocol error", async () => {
  const result = await client.callTool({ name: "yx_click", arguments: { selector: "#go" } });
  assert.equal(result.isError, true);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  assert.match(result.content[0].text, /^error: /);
});

test("an unknown tool is an isError result too", async () => {
  const result = await client.callTool({ name: "yx_nope", arguments: {} });
  assert.equal(result.isError, true);
  // A name that no session tool has is looked up with the page tools, which need a session first.
  assert.equal(result.content[0].text, "error: no open session (call yx_new_session first)");
});

// What a successful reply of each tool looks like, by the kind of content it returns.
const png = "iVBORw0KGgo=";
const successContent = {
  yx_screenshot: [{ type: "image", data: png, mimeType: "image/png" }],
  yx_pdf: [{ type: "resource", resource: { uri: "yx://pdf/current.pdf", mimeType: "application/pdf", blob: "JVBERg==" } }],
  yx_mark: [
    { type: "image", data: png, mimeType: "image/png" },
    { type: "text", text: "e1 button \"OK\" (10,10 80x20)" },
  ],
  yx_get_download: [{ type: "resource", resource: { uri: "yx://download/abc", mimeType: "application/zip", blob: "UEsDBA==" } }],
  yx_get_response_body: [{ type: "resource", resource: { uri: "yx://response-body/1.2", mimeType: "text/html", blob: "PGgxPg==" } }],
};

test("every tool's success reply satisfies its published output schema", async () => {
  const { tools } = await client.listTools();
  const ajv = new Ajv({ strict: false });
  for (const t of tools) {
    const content = successContent[t.name] ?? [{ type: "text", text: "done" }];
    const validate = ajv.compile(t.outputSchema);
    assert.ok(validate({ content }), `${t.name}: ${ajv.errorsText(validate.errors)}`);
    // A reply of the wrong kind is refused, so the schema really constrains it.
    const wrong = content[0].type === "text" ? [{ type: "image", data: png, mimeType: "image/png" }] : [{ type: "text", text: "x" }];
    assert.ok(!validate({ content: wrong }), `${t.name} accepted the wrong kind of content`);
  }
});
