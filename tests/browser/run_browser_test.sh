#!/usr/bin/env bash
# Runs the browser UI tests against a real node process.
# Usage: run_browser_test.sh VELMOR_BINARY NPM_WORK_DIR TEST.js [args...]
# Installs the pinned npm packages (playwright-core, hprose) into
# NPM_WORK_DIR when its lock file changed, then runs the test with node.
# The browser is Debian's chromium (CHROMIUM_PATH overrides /usr/bin/chromium).
set -euo pipefail
bin="$(realpath "$1")"
work="$2"
test_js="$(realpath "$3")"
shift 3
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
export VELMOR_BIN="$bin"
export NODE_PATH="$work/node_modules"
export VELMOR_WEB_DIR="${VELMOR_WEB_DIR:-$(realpath "$here/../../web")}"
exec node "$test_js" "$@"
