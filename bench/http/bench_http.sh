#!/usr/bin/env bash
# Throughput and tail latency of the HTTP transport on loopback: wrk sends "ping" through
# POST /mcp with an MCP session and a bearer token over 64 connections, against the transport
# in-process with the real dispatcher (http_bench_server).
#   bench_http.sh BUILD_DIR [seconds]
set -euo pipefail
build=${1:?usage: bench_http.sh BUILD_DIR [seconds]}
seconds=${2:-10}
server=$build/bench/http/http_bench_server
command -v wrk >/dev/null || { echo "bench_http: wrk is not installed (scripts/setup)" >&2; exit 1; }

dir=$(mktemp -d /tmp/yx-bench-http-XXXXXX)
mkfifo "$dir/in"
"$server" <"$dir/in" >"$dir/out" &
pid=$!
exec {keep}>"$dir/in"  # the server runs until this closes
cleanup() {
  exec {keep}>&- || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

port=""
for _ in $(seq 100); do
  port=$(awk '$1 == "port" { print $2 }' "$dir/out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "bench_http: the server did not start" >&2; exit 1; }
url=http://127.0.0.1:$port/mcp

session=$(curl -s -D - -o /dev/null -X POST -H 'Accept: application/json' \
  -H 'Authorization: Bearer bench-token' \
  --data '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' "$url" |
  tr -d '\r' | awk -F': ' 'tolower($1) == "mcp-session-id" { print $2 }')
[ -n "$session" ] || { echo "bench_http: no session from initialize" >&2; exit 1; }

cat >"$dir/ping.lua" <<EOF
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
wrk.headers["Accept"] = "application/json"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-token"
wrk.headers["Mcp-Session-Id"] = "$session"
wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
EOF

out=$(wrk -t2 -c64 -d"${seconds}s" --latency -s "$dir/ping.lua" "$url")
rps=$(awk '/^Requests\/sec:/ { printf "%d", $2 }' <<<"$out")
# The 99% line of the latency distribution, in milliseconds.
p99=$(awk '$1 == "99%" {
  v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
  if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000
  printf "%.2f", v }' <<<"$out")
bad=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' <<<"$out")
errors=$(awk '/Socket errors:/ { print }' <<<"$out")

echo "ping over POST /mcp, 64 connections, ${seconds}s"
echo "  requests/s  $rps   (target >= 20000)"
echo "  p99 latency ${p99} ms   (target <= 5 ms)"
[ -z "$bad" ] || echo "  non-200 responses: $bad"
[ -z "$errors" ] || echo "  $errors"
# Figures are reported, not enforced (shared machines are noisy); wrong answers fail the run.
[ -z "$bad" ] && [ -z "$errors" ]
