#!/usr/bin/env bash
# Whole-process figures of the stdio transport with the browser running (see bench_stdio.mjs).
#   bench_stdio.sh BUILD_DIR
# The browser refuses to run as root; when started by root the server runs as "yxtest".
set -euo pipefail
build=${1:?usage: bench_stdio.sh BUILD_DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$build/src/server/yx-mcp
if [ "$(id -u)" -ne 0 ]; then
  exec node "$here/bench_stdio.mjs" "$bin"
fi
id yxtest >/dev/null 2>&1 || useradd --create-home --shell /bin/bash yxtest
dir=$(mktemp -d /tmp/yx-bench-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$bin" "$dir/"
chmod 755 "$dir" "$dir/yx-mcp"
node "$here/bench_stdio.mjs" runuser -u yxtest -- "$dir/yx-mcp"
