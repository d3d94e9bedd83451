#!/usr/bin/env bash
# Hole-punching figures in the NAT lab (tests/p2p/nat_lab.sh): per NAT
# variant, the success rate over N attempts and the median time to a
# connection, for plain simultaneous opens (no node code: what the routers
# allow) and for the nodes' DialRetry (one attempt per call, open network).
#
#   bench/nat_lab_figures.sh <p2p_lab_node> [attempts, default 20] [variant...]
#
# Needs root, `ip netns` and iptables; prints one table row per variant.
set -u

BIN=${1:?usage: $0 <p2p_lab_node> [attempts] [variant...]}
ATTEMPTS=${2:-20}
shift $(($# < 2 ? $# : 2))
VARIANTS=("$@")
[ "${#VARIANTS[@]}" -gt 0 ] || VARIANTS=(eim one-sym both-sym)
LAB=$(cd "$(dirname "$0")/../tests/p2p" && pwd)

# One variant in a shell of its own: the lab's namespaces and traps belong
# to that shell.
measure() {
  bash -c '
    set -u
    . "$1/nat_lab.sh"
    . "$1/lab_runs.sh"
    LAB_WORK=$(mktemp -d)
    lab_after_down() { rm -rf "$LAB_WORK"; }
    lab_up "$2" >&2
    lab_run_raw "$3" "$4" >&2
    raw_ok=$(lab_punch_ok "$LAB_WORK/raw.log")
    raw_ms=$(lab_punch_median_ms "$LAB_WORK/raw.log")
    lab_down
    LAB_WORK=$(mktemp -d)
    lab_up "$2" >&2
    lab_run_p2p "$3" "$4" "" >&2
    p2p_ok=$(lab_punch_ok "$LAB_WORK/a.out")
    p2p_ms=$(lab_punch_median_ms "$LAB_WORK/a.out")
    printf "%-9s %10s %12s %10s %12s\n" "$2" "$raw_ok/$4" "$raw_ms" "$p2p_ok/$4" "$p2p_ms"
  ' measure "$LAB" "$1" "$BIN" "$ATTEMPTS"
}

printf "%-9s %10s %12s %10s %12s\n" variant "raw ok" "raw med ms" "p2p ok" "p2p med ms"
for v in "${VARIANTS[@]}"; do measure "$v"; done
