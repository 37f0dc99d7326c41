#!/usr/bin/env bash
# Whole-process figures of the stdio transport: 100 000 "ping" lines piped through yx-mcp
# (replies per second) and the program's peak resident memory while serving.
#   bench_stdio.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: bench_stdio.sh BUILD_DIR}
bin=$build/src/server/yx-mcp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

n=100000
awk -v n=$n 'BEGIN { for (i = 1; i <= n; i++) printf "{\"jsonrpc\":\"2.0\",\"id\":%d,\"method\":\"ping\"}\n", i }' > "$work/pings"
{
  echo '{"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-06-18"}}'
  for i in $(seq 1 200); do echo "{\"jsonrpc\":\"2.0\",\"id\":\"l$i\",\"method\":\"tools/list\"}"; done
  cat "$work/pings"
} > "$work/session"

best=0
for round in 1 2 3; do
  start=$(date +%s%N)
  "$bin" < "$work/pings" > "$work/out"
  end=$(date +%s%N)
  replies=$(wc -l < "$work/out")
  [ "$replies" -eq $n ] || { echo "expected $n replies, got $replies" >&2; exit 1; }
  rate=$(( n * 1000000000 / (end - start) ))
  [ $rate -gt $best ] && best=$rate
done
echo "stdio: $best ping replies/s, best of 3 runs of $n (target >= 100000 replies/s)"

/usr/bin/time -f '%M' -o "$work/rss" "$bin" < "$work/session" > /dev/null
rss_kb=$(tail -1 "$work/rss")
awk -v kb="$rss_kb" 'BEGIN { printf "stdio: peak RSS %.1f MB serving initialize, 200 tools/list and 100000 pings (target < 10 MB)\n", kb / 1024 }'
