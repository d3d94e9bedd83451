#!/usr/bin/env bash
# Runs an end-to-end JS test against real node processes.
# Usage: run_js_test.sh VELMOR_BINARY NPM_WORK_DIR TEST.js [args...]
# Installs the pinned npm packages of PACKAGE_DIR (default: this folder,
# the hprose client) into NPM_WORK_DIR whenever its lock file changed, then
# runs the test with node, the binary in VELMOR_BIN and the packages on
# NODE_PATH.
set -euo pipefail
bin="$(realpath "$1")"
work="$2"
test_js="$(realpath "$3")"
shift 3
packages="${PACKAGE_DIR:-$(cd "$(dirname "$0")" && pwd)}"
mkdir -p "$work"
node "$(dirname "$0")/check_node_engines.js" "$packages/package-lock.json"
if ! cmp -s "$packages/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules" ]; then
  cp "$packages/package.json" "$packages/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
export VELMOR_BIN="$bin"
export NODE_PATH="$work/node_modules"
exec node "$test_js" "$@"
