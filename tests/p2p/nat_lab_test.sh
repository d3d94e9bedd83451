#!/usr/bin/env bash
# Hole punching between two nodes behind NAT routers, in the NAT lab
# (nat_lab.sh), with real node processes:
#
#   nat_lab_test.sh <p2p_lab_node> <eim|one-sym|both-sym> [open|keyed|raw|transfer]
#
# eim: every attempt gives a direct connection that carries a line each
# way and is handed to the target's handler. one-sym, both-sym: every
# attempt fails cleanly ("exceed retry" after "no available p2p nat
# connection"), both nodes stay up and their descriptors come back.
# raw: the same lab with plain simultaneous opens and no node code, to
# show what the routers let through (eim: all succeed; else none).
# transfer: node b finds a file of node a through the seed and copies it
# with the nodes' file transfer over punched connections only. eim: the
# copy is whole, verified and under its final name. Else: the fetch is
# given up, nothing arrived and nothing went through the overlay relay.
# Exit code 77 (skipped) without root, `ip netns` or iptables.
set -u

BIN=${1:?usage: $0 <p2p_lab_node> <variant> [open|keyed|raw|transfer]}
VARIANT=${2:?usage: $0 <p2p_lab_node> <variant> [open|keyed|raw|transfer]}
MODE=${3:-open}
HERE=$(dirname "$0")

. "$HERE/nat_lab.sh"
. "$HERE/lab_runs.sh"

LAB_WORK=$(mktemp -d)
# LAB_KEEP=1 keeps the logs (their folder is printed) for a closer look;
# LAB_ATTEMPTS=<n> sets the number of node dials.
lab_after_down() {
  if [ -n "${LAB_KEEP:-}" ]; then echo "logs kept in $LAB_WORK"; else rm -rf "$LAB_WORK"; fi
}

fail() {
  echo "FAIL ($VARIANT, $MODE): $*"
  local f
  for f in "$LAB_WORK"/*.out "$LAB_WORK"/*.log; do
    [ -e "$f" ] || continue
    echo "---- $(basename "$f") (last lines)"
    tail -n 30 "$f"
  done
  exit 1
}

lab_up "$VARIANT"

if [ "$MODE" = raw ]; then
  ATTEMPTS=10
  [ "$VARIANT" = eim ] || ATTEMPTS=3
  lab_run_raw "$BIN" "$ATTEMPTS" || fail "raw run"
  want=0
  [ "$VARIANT" = eim ] && want=$ATTEMPTS
  got=$(lab_punch_ok "$LAB_WORK/raw.log")
  [ "$got" -eq "$want" ] || fail "$got of $ATTEMPTS plain simultaneous opens, want $want"
  echo "PASS: $want of $ATTEMPTS plain simultaneous opens through the $VARIANT routers"
  exit 0
fi

if [ "$MODE" = transfer ]; then
  # Past a whole number of chunks: the last one holds 5 bytes.
  BYTES=$((8 * 1024 * 1024 + 5))
  # Through a symmetric NAT the sync waits for a connection in vain.
  BOUND=120
  [ "$VARIANT" = eim ] || BOUND=45
  lab_run_transfer "$BIN" "$BYTES" "$BOUND" || fail "the nodes did not come up or finish"
  kill -0 "$LAB_A_PID" 2>/dev/null || fail "node a ended"
  grep -q "^FOUND place=Net peer=lab-a size=$BYTES\$" "$LAB_WORK/b.out" ||
    fail "node b did not find the file on node a through the seed"
  grep -q 'Sanitizer' "$LAB_WORK/b.log" && fail "node b's sanitizer report"
  # Only the punched path: neither side made a relayed connection.
  grep -q 'ConnPubsub .* listen begin' "$LAB_WORK/a.log" "$LAB_WORK/b.log" &&
    fail "a relayed connection was made"
  copy="$LAB_WORK/store-b/$LAB_FILE"
  if [ "$VARIANT" = eim ]; then
    [ "$LAB_B_RC" -eq 0 ] && grep -q '^FETCH ok ' "$LAB_WORK/b.out" ||
      fail "node b's fetch failed (exit $LAB_B_RC)"
    [ "$(sha1sum <"$copy" | cut -d' ' -f1)" = "$LAB_FILE" ] || fail "the copy's SHA-1 differs"
    cmp -s "$LAB_WORK/store-a/$LAB_FILE" "$copy" || fail "the copy differs from the original"
    # The temporary file took the final name and the resume record is gone.
    [ "$(ls -A "$LAB_WORK/store-b")" = "$LAB_FILE" ] ||
      fail "node b's store holds $(ls -A "$LAB_WORK/store-b" | tr '\n' ' ')"
    grep -q 'add conn to cache' "$LAB_WORK/a.log" ||
      fail "node a's transfer was not handed the punched connection"
    echo "PASS: $BYTES bytes copied between the private nodes over a punched connection:" \
      "$(grep '^FETCH ok' "$LAB_WORK/b.out")"
    exit 0
  fi
  [ "$LAB_B_RC" -eq 1 ] && grep -q '^FETCH fail error=not done after ' "$LAB_WORK/b.out" ||
    fail "want a fetch given up after $BOUND s (exit $LAB_B_RC)"
  grep -q 'did not end once cancelled' "$LAB_WORK/b.out" && fail "the given-up sync did not end"
  [ -e "$copy" ] && fail "the file reached node b"
  grep -q 'add conn to cache' "$LAB_WORK/a.log" "$LAB_WORK/b.log" && fail "a direct connection was made"
  echo "PASS: no direct connection through the $VARIANT routers, and the direct-only fetch" \
    "moved nothing through the relay"
  exit 0
fi

KEY=""
[ "$MODE" = keyed ] && KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
# A failed attempt costs its two 10 s dials and a pause: keep those few.
ATTEMPTS=5
[ "$VARIANT" = eim ] || ATTEMPTS=2
ATTEMPTS=${LAB_ATTEMPTS:-$ATTEMPTS}

lab_run_p2p "$BIN" "$ATTEMPTS" "$KEY" || fail "the nodes did not come up or finish"
ok=$(lab_punch_ok "$LAB_WORK/a.out")
for pid in "$LAB_A_PID" "$LAB_B_PID"; do
  kill -0 "$pid" 2>/dev/null || fail "a node process ended"
done
grep -q '^ACCEPTED-BAD' "$LAB_WORK/b.out" && fail "the target got a connection that did not carry the line"

if [ "$VARIANT" = eim ]; then
  [ "$ok" -eq "$ATTEMPTS" ] || fail "$ok of $ATTEMPTS attempts connected"
  # Direct connections: each side sees the other's router, nothing between.
  direct=$(grep -c "^PUNCH ok .* remote=$LAB_RB_PUBLIC_IP:" "$LAB_WORK/a.out")
  [ "$direct" -eq "$ATTEMPTS" ] || fail "$direct of $ATTEMPTS connections lead to router b"
  # The handler runs after the initiator's line arrived; give it its moment.
  accepted="^ACCEPTED from=lab-a remote=$LAB_RA_PUBLIC_IP:"
  all_accepted() { [ "$(grep -c "$accepted" "$LAB_WORK/b.out")" -eq "$ATTEMPTS" ]; }
  lab_wait_for "the target's handler" 10 all_accepted ||
    fail "the target's handler got $(grep -c "$accepted" "$LAB_WORK/b.out") of $ATTEMPTS"
  echo "PASS: $ATTEMPTS of $ATTEMPTS punched connections through endpoint-independent NATs ($MODE)"
  exit 0
fi

[ "$ok" -eq 0 ] && [ "$(grep -c '^PUNCH fail error=exceed retry ' "$LAB_WORK/a.out")" -eq "$ATTEMPTS" ] ||
  fail "want $ATTEMPTS failures with \"exceed retry\""
# The routers, not the trackers, stopped them: both sides got an address
# and dialled it in vain.
for side in a b; do
  grep -q "can't establish tcp-udp connection" "$LAB_WORK/$side.log" ||
    fail "node $side's dials did not fail"
done
read -r _ before after < <(grep '^FDS' "$LAB_WORK/a.out" | tr '=' ' ' | awk '{print $1, $3, $5}')
[ "$after" -le "$before" ] || fail "node a holds $after descriptors after the failures, $before before"
# The target's flows end after the initiator's: wait for them.
b_fds_back() { [ "$(lab_fds "$LAB_B_PID")" -le "$LAB_B_FDS" ]; }
lab_wait_for "node b's descriptors" 30 b_fds_back ||
  fail "node b holds $(lab_fds "$LAB_B_PID") descriptors after the failures, $LAB_B_FDS before"
grep -q '^ACCEPTED' "$LAB_WORK/b.out" && fail "the target's handler got a connection"
kill -0 "$LAB_B_PID" 2>/dev/null || fail "node b ended"
echo "PASS: $ATTEMPTS clean failures through the $VARIANT routers ($MODE), nothing leaked"
exit 0
