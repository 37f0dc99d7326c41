#!/usr/bin/env bash
# What the balancer costs: requests/s and p99 latency of "ping" and of a "yx_status" tool call
# over POST /mcp at 64 connections, once straight to one replica and once through HAProxy (the
# configuration of deploy/haproxy) in front of two replicas, with the sessions spread over both.
# The replicas are the HTTP transport with the real dispatcher and an instant tool host
# (http_bench_server, as bench_http.sh uses), so that the figures are the transport's and the
# balancer's, not a browser's.
#   bench_balancer.sh BUILD_DIR [seconds]
set -euo pipefail
build=${1:?usage: bench_balancer.sh BUILD_DIR [seconds]}
seconds=${2:-5}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
server=$build/bench/http/http_bench_server
haproxy=$(command -v haproxy || echo /usr/sbin/haproxy)
command -v wrk >/dev/null || { echo "bench_balancer: wrk is not installed (scripts/setup)" >&2; exit 1; }
[ -x "$haproxy" ] || { echo "bench_balancer: haproxy is not installed (scripts/setup)" >&2; exit 1; }
[ -x "$server" ] || { echo "bench_balancer: $server is not built" >&2; exit 1; }

dir=$(mktemp -d /tmp/yx-bench-balancer-XXXXXX)
pids=()
keeps=()
cleanup() {
  for fd in "${keeps[@]}"; do eval "exec $fd>&-" || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A replica, which runs until its standard input closes; its port goes to `port`.
replica() {
  local name=$1 fd
  mkfifo "$dir/$name.in"
  "$server" <"$dir/$name.in" >"$dir/$name.out" &
  pids+=($!)
  exec {fd}>"$dir/$name.in"
  keeps+=("$fd")
  for _ in $(seq 200); do
    port=$(awk '$1 == "port" { print $2 }' "$dir/$name.out")
    [ -n "$port" ] && return
    sleep 0.05
  done
  echo "bench_balancer: replica $name did not start" >&2
  exit 1
}
replica a
portA=$port
replica b
portB=$port

front=$(free_port)
YX_HAPROXY_BIND=127.0.0.1:$front YX_REPLICA_1=127.0.0.1:$portA YX_REPLICA_2=127.0.0.1:$portB \
  YX_HAPROXY_PEER=bench YX_HAPROXY_PEER_ADDR=127.0.0.1:$(free_port) \
  YX_HAPROXY_STATS_SOCKET=$dir/haproxy.sock \
  "$haproxy" -db -f "$top/deploy/haproxy/haproxy.cfg" >"$dir/haproxy.log" 2>&1 &
pids+=($!)
stat() { python3 - "$dir/haproxy.sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode() + b"\n")
out = b""
while True:
    d = s.recv(65536)
    if not d: break
    out += d
print(out.decode())
PY
}
up=0
for _ in $(seq 100); do
  [ -S "$dir/haproxy.sock" ] && [ "$(stat 'show stat' 2>/dev/null | grep -c ',UP,')" -ge 3 ] && { up=1; break; }
  sleep 0.1
done
[ $up -eq 1 ] || { echo "bench_balancer: the replicas did not come up behind haproxy" >&2; cat "$dir/haproxy.log" >&2; exit 1; }

initialize() {
  curl -s -D - -o /dev/null -X POST -H 'Accept: application/json' -H 'Authorization: Bearer bench-token' \
    --data '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' "$1/mcp" |
    tr -d '\r' | awk -F': ' 'tolower($1) == "mcp-session-id" { print $2 }'
}
# Eight sessions each way: straight on replica A, and through the balancer (which spreads them).
direct=()
balanced=()
for _ in $(seq 8); do
  direct+=("$(initialize "http://127.0.0.1:$portA")")
  balanced+=("$(initialize "http://127.0.0.1:$front")")
done
spread=$(stat "show table yx_mcp" | grep -o 'server_key=yx[12]' | sort | uniq -c | awk '{ printf "%s%s=%s", sep, substr($2, 12), $1; sep=" " }')

# A wrk script that sends `body`, taking the sessions in turn.
script() {
  local file=$1 body=$2
  shift 2
  {
    echo 'local ids = {'
    printf '  "%s",\n' "$@"
    echo '}'
    echo "local body = '$body'"
    cat <<'LUA'
local n = 0
wrk.method = "POST"
wrk.headers["Accept"] = "application/json"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-token"
wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
request = function()
  n = n + 1
  wrk.headers["Mcp-Session-Id"] = ids[n % #ids + 1]
  return wrk.format(nil, nil, nil, body)
end
LUA
  } >"$file"
}
ping='{"jsonrpc":"2.0","id":1,"method":"ping"}'
status='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"yx_status","arguments":{}}}'

# Runs wrk; prints "requests/s p99-ms", or fails on any error or non-200 answer.
run() {
  local url=$1 lua=$2 out rps p99
  out=$(wrk -t2 -c64 -d"${seconds}s" --latency -s "$lua" "$url/mcp")
  if grep -qE 'Non-2xx or 3xx responses|Socket errors' <<<"$out"; then
    echo "bench_balancer: errors against $url:" >&2
    echo "$out" >&2
    return 1
  fi
  rps=$(awk '/^Requests\/sec:/ { printf "%d", $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000
    printf "%.2f", v }' <<<"$out")
  echo "$rps $p99"
}

echo "HAProxy with two replicas (sessions: $spread) against one replica alone,"
echo "64 connections, the better of two ${seconds}s runs each"
status_all=0
for kind in ping yx_status; do
  body=$ping
  [ $kind = yx_status ] && body=$status
  script "$dir/direct.lua" "$body" "${direct[@]}"
  script "$dir/balanced.lua" "$body" "${balanced[@]}"
  # Alternated twice, the better run of each counting: the machines are shared and noisy.
  rps1=0 rps2=0
  for _ in 1 2; do
    read -r r p < <(run "http://127.0.0.1:$portA" "$dir/direct.lua") || { status_all=1; continue 2; }
    [ "$r" -gt "$rps1" ] && { rps1=$r; p991=$p; }
    read -r r p < <(run "http://127.0.0.1:$front" "$dir/balanced.lua") || { status_all=1; continue 2; }
    [ "$r" -gt "$rps2" ] && { rps2=$r; p992=$p; }
  done
  cost=$(awk -v a="$rps1" -v b="$rps2" 'BEGIN { printf "%.0f", (1 - b / a) * 100 }')
  printf '  %-9s one replica %6d req/s p99 %6s ms | balancer %6d req/s p99 %6s ms | cost %s%% (target <= 20%%)\n' \
    "$kind" "$rps1" "$p991" "$rps2" "$p992" "$cost"
done
exit $status_all
