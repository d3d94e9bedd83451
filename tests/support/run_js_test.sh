#!/usr/bin/env bash
# Runs an end-to-end JS test against real node processes.
# Usage: run_js_test.sh VELMOR_BINARY NPM_WORK_DIR TEST.js [args...]
# Installs the pinned hprose client into NPM_WORK_DIR once, then runs the
# test with node, the binary in VELMOR_BIN and the client on NODE_PATH.
set -euo pipefail
bin="$(realpath "$1")"
work="$2"
test_js="$(realpath "$3")"
shift 3
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$work/"
if [ ! -d "$work/node_modules/hprose" ]; then
  (cd "$work" && npm install --no-audit --no-fund --loglevel=error >/dev/null)
fi
export VELMOR_BIN="$bin"
export NODE_PATH="$work/node_modules"
exec node "$test_js" "$@"
