// Whole-process figures of yx-mcp over stdio, browser running:
//  - start to "ready" (median of 5 starts),
//  - 100 000 "ping" lines piped through the server once it is ready (replies per second),
//  - the server's own peak resident memory (VmHWM, browser excluded) after ready and after the pings.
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
s.child.stdin.end();
await s.exited;
