// Whole-process figures of yx-mcp over stdio, browser running:
//  - start to "ready" (median of 5 starts),
//  - 100 000 "ping" lines piped through the server once it is ready (replies per second),
//  - the server's own peak resident memory (VmHWM, browser excluded) after ready and after the pings,
//  - its thread count after 10 tool calls and after 10 000 more (each call runs on a thread of its
//    own, which must end with the call).
// Usage: node bench_stdio.mjs COMMAND [ARG...]   (the command that starts yx-mcp)
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";

const cmd = process.argv[2];
const args = process.argv.slice(3);

function start() {
  const t0 = process.hrtime.bigint();
  const child = spawn(cmd, args, { stdio: ["pipe", "pipe", "pipe"] });
  const ready = new Promise((resolve, reject) => {
    let err = "";
    child.stderr.on("data", (d) => {
      err += d;
      if (err.includes("yx-mcp: ready: ")) resolve(Number(process.hrtime.bigint() - t0) / 1e6);
    });
    child.on("exit", (code) => reject(new Error(`yx-mcp exited with ${code} before ready:\n${err}`)));
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return { child, ready, exited };
}

// The pid of yx-mcp itself: the child, or the child's child when started through runuser.
function serverPid(pid) {
  const comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  if (comm === "yx-mcp") return pid;
  for (const t of readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(/\s+/)) {
    if (t && readFileSync(`/proc/${t}/comm`, "utf8").trim() === "yx-mcp") return Number(t);
  }
  throw new Error("yx-mcp process not found");
}

function peakRSSMB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(/VmHWM:\s+(\d+) kB/);
  return Number(m[1]) / 1024;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const startTimes = [];
for (let i = 0; i < 5; i++) {
  const s = start();
  startTimes.push(await s.ready);
  s.child.stdin.end();
  await s.exited;
}
console.log(`process start to "ready", median of 5: ${median(startTimes).toFixed(0)} ms`);

const s = start();
await s.ready;
const pid = serverPid(s.child.pid);
console.log(`peak RSS of yx-mcp after ready (browser excluded): ${peakRSSMB(pid).toFixed(1)} MB (target < 15 MB)`);

const n = 100000;
let lines = "";
for (let i = 1; i <= n; i++) lines += `{"jsonrpc":"2.0","id":${i},"method":"ping"}\n`;
let replies = 0;
let buffered = "";
const done = new Promise((resolve) => {
  s.child.stdout.on("data", (d) => {
    buffered += d;
    const parts = buffered.split("\n");
    buffered = parts.pop();
    replies += parts.length;
    if (replies >= n) resolve();
  });
});
const t0 = process.hrtime.bigint();
s.child.stdin.write(lines);
await done;
const secs = Number(process.hrtime.bigint() - t0) / 1e9;
console.log(`stdio: ${Math.round(n / secs)} ping replies/s for ${n} pings (target >= 100000 replies/s)`);
console.log(`peak RSS of yx-mcp serving stdio (browser excluded): ${peakRSSMB(pid).toFixed(1)} MB (target < 10 MB)`);
// Replies to `count` tool calls starting at id `from`, sent in one write.
async function toolCalls(from, count) {
  let text = "";
  for (let i = from; i < from + count; i++) {
    text += `{"jsonrpc":"2.0","id":${i},"method":"tools/call","params":{"name":"yx_status","arguments":{}}}\n`;
  }
  let seen = 0;
  let rest = "";
  await new Promise((resolve) => {
    const onData = (d) => {
      const parts = (rest + d).split("\n");
      rest = parts.pop();
      seen += parts.length;
      if (seen >= count) {
        s.child.stdout.off("data", onData);
        resolve();
      }
    };
    s.child.stdout.on("data", onData);
    s.child.stdin.write(text);
  });
}

function threads() {
  return Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/Threads:\s+(\d+)/)[1]);
}

// The thread count once it has held still for 100 ms: a call's thread ends just after its reply.
async function settledThreads() {
  let last = -1;
  let same = 0;
  for (let i = 0; i < 250 && same < 5; i++) {
    const now = threads();
    same = now === last ? same + 1 : 0;
    last = now;
    await new Promise((r) => setTimeout(r, 20));
  }
  return last;
}

s.child.stdout.removeAllListeners("data");
await toolCalls(n + 1, 10);
const after10 = await settledThreads();
for (let from = n + 11; from < n + 11 + 10000; from += 1000) await toolCalls(from, 1000);
const after10000 = await settledThreads();
console.log(`threads of yx-mcp after 10 tool calls: ${after10}, after 10 000 more: ${after10000} (target: the same)`);
s.child.stdin.end();
await s.exited;
