#!/usr/bin/env bash
# What an eavesdropper on the overlay sees: in a network namespace of its
# own (only a loopback, removed on exit, also when the test fails or is
# interrupted) a seed and a node replicate a user while tcpdump records the
# loopback. With a network key the capture holds none of the user's fields
# in the clear (names, key, "Password", the password's digests); as a
# control, the same run on the open network shows the name, which proves
# the capture sees the overlay's traffic. The test's own RPC calls to the
# nodes' HTTP ports are left out of the search.
#
#   netns_capture_test.sh <velmor binary> <npm work folder>
#
# Exit code 77 (skipped) without root, `ip netns` or tcpdump.
set -u

BIN=${1:?usage: $0 <velmor binary> <npm work folder>}
NPM_DIR=${2:?usage: $0 <velmor binary> <npm work folder>}
HERE=$(cd "$(dirname "$0")" && pwd)
RUN_JS="$HERE/../support/run_js_test.sh"

. "$HERE/../support/netns_require.sh"
if ! command -v tcpdump >/dev/null 2>&1; then
  echo "SKIP: tcpdump is not installed (scripts/setup.sh installs it)"
  exit 77
fi

NS="vmc$$"
WORK=$(mktemp -d)
DUMP_PID=
JS_PID=

cleanup() {
  [ -n "$JS_PID" ] && kill "$JS_PID" 2>/dev/null && wait "$JS_PID" 2>/dev/null
  [ -n "$DUMP_PID" ] && kill "$DUMP_PID" 2>/dev/null && wait "$DUMP_PID" 2>/dev/null
  # Node processes left behind by an interrupted run live in the namespace.
  ip netns pids "$NS" 2>/dev/null | xargs -r kill -9 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*"
  exit 1
}

# The namespace has no route out: install the pinned packages first.
bash "$RUN_JS" "$BIN" "$NPM_DIR" "$HERE/capture_traffic.js" prepare || fail "npm packages"

if ! ip netns add "$NS" 2>/dev/null; then
  echo "SKIP: cannot create network namespaces here"
  exit 77
fi
ip netns exec "$NS" ip link set lo up || fail "loopback up"

# Runs the replication with network key $1 while tcpdump records the
# namespace's loopback into $WORK/$2.pcap; the script's output goes to
# $WORK/$2.out.
capture() {
  local key=$1 name=$2
  ip netns exec "$NS" tcpdump -i lo -U -Z root -w "$WORK/$name.pcap" 2>"$WORK/$name.tcpdump" &
  DUMP_PID=$!
  for _ in $(seq 1 100); do
    grep -q "listening on" "$WORK/$name.tcpdump" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "listening on" "$WORK/$name.tcpdump" || fail "tcpdump did not start: $(cat "$WORK/$name.tcpdump")"

  # The nodes' folders go under $WORK, removed even when a run is killed.
  TMPDIR="$WORK" ip netns exec "$NS" timeout 300 bash "$RUN_JS" "$BIN" "$NPM_DIR" "$HERE/capture_traffic.js" "$key" \
    >"$WORK/$name.out" 2>&1 &
  JS_PID=$!
  wait "$JS_PID"
  local status=$?
  JS_PID=
  kill -INT "$DUMP_PID"
  wait "$DUMP_PID"
  DUMP_PID=
  [ "$status" -eq 0 ] || { cat "$WORK/$name.out"; fail "the $name run failed"; }
}

# The value of field $2 printed by run $1.
field() { sed -n "s/^$2=//p" "$WORK/$1.out" | head -n 1; }

# The packets of run $1 without the HTTP traffic of the test's RPC calls,
# into $WORK/$1.overlay.pcap.
overlay_only() {
  local filter="" port
  for port in $(field "$1" http_ports); do
    filter+="${filter:+ or }tcp port $port"
  done
  [ -n "$filter" ] || fail "no HTTP ports in the $1 run's output"
  tcpdump -r "$WORK/$1.pcap" -w "$WORK/$1.overlay.pcap" "not ($filter)" 2>/dev/null ||
    fail "filtering the $1 capture"
}

capture "$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" keyed
capture open open

# Control: on the open network the overlay carries the user in the clear.
overlay_only open
open_pcap="$WORK/open.overlay.pcap"
grep -aq "$(field open second_name)" "$open_pcap" ||
  fail "the open run's capture does not show the name: the capture misses the overlay"
grep -aq "$(field open user_key)" "$open_pcap" || fail "the open run's capture does not show the user key"
grep -aq "pbkdf2-sha256" "$open_pcap" || fail "the open run's capture does not show the password digest"

overlay_only keyed
keyed_pcap="$WORK/keyed.overlay.pcap"
size=$(stat -c %s "$keyed_pcap")
[ "$size" -gt 10000 ] || fail "the keyed capture holds only $size bytes of overlay traffic"
password=$(field keyed password)
legacy_digest=$(printf '%s' "$password" | sha1sum | cut -d' ' -f1)
for secret in "$(field keyed first_name)" "$(field keyed second_name)" "$(field keyed user_key)" \
              "$password" "$legacy_digest" "Password" "pbkdf2-sha256"; do
  [ -n "$secret" ] || fail "a field is missing from the keyed run's output"
  if grep -aq -- "$secret" "$keyed_pcap"; then
    fail "the keyed capture shows \"$secret\" in the clear"
  fi
done
hex=$(grep -aoE '[0-9a-f]{40}' "$keyed_pcap" | head -n 3)
[ -z "$hex" ] || fail "the keyed capture holds 40-hex text: $hex"

echo "PASS: the keyed overlay carried $size bytes and none of the user's fields in the clear"
exit 0
