#!/usr/bin/env bash
# Installs the hprose npm client (pinned) into a work folder, starts the
# interop server on loopback and runs the client checks against it.
set -euo pipefail
server="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
work="$2"

mkdir -p "$work"
cp "$here/package.json" "$here/interop.js" "$work/"
[ -f "$here/package-lock.json" ] && cp "$here/package-lock.json" "$work/"
cd "$work"
if [ ! -d node_modules/hprose ]; then
  npm install --no-audit --no-fund --loglevel=error >/dev/null
fi

rm -f port.txt
"$server" > port.txt < /dev/null &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s port.txt ] && break; sleep 0.1; done
port="$(head -n1 port.txt)"
[ -n "$port" ] || { echo "interop server did not start"; exit 1; }
echo "interop server on 127.0.0.1:$port"
node interop.js "$port"
