#!/usr/bin/env bash
# LAN discovery between three overlay nodes, each in a network namespace of
# its own, joined by a bridge that lives in a fourth namespace: the veth
# pairs are made inside the bridge namespace and one end of each is moved
# into a node namespace, so the host's interfaces are never touched and
# every broadcast stays on that bridge. Everything is removed on exit,
# also when the test fails.
#
#   netns_discovery_test.sh <path of pubsub_netns_node> [keyed]
#
# "keyed": the three nodes share a network key (authenticated discovery,
# TLS links), and a fourth node with another key on the same bridge must
# find, dial and hear none of them, nor they it.
# Exit code 77 (skipped) without root or without `ip netns`.
set -u

NODE_BIN=${1:?usage: $0 <pubsub_netns_node> [keyed]}
MODE=${2:-open}

. "$(dirname "$0")/../support/netns_require.sh"

TAG="vpd$$"
BRIDGE_NS="${TAG}br"
NODE_NS=("${TAG}n1" "${TAG}n2" "${TAG}n3")
IDS=("netns-node-1" "netns-node-2" "netns-node-3")
KEYS=("" "" "")
if [ "$MODE" = keyed ]; then
  key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
  KEYS=("$key" "$key" "$key" "$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')")
  NODE_NS+=("${TAG}n4")
  IDS+=("netns-stranger")
fi
LAST=$((${#IDS[@]} - 1))
WORK=$(mktemp -d)
PIDS=()
declare -A PID_OF  # node index -> its pid

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in "${NODE_NS[@]}" "$BRIDGE_NS"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for i in $(seq 0 "$LAST"); do
    echo "---- ${IDS[$i]} (last lines)"
    tail -n 40 "$WORK/node$i.log" 2>/dev/null
  done
  exit 1
}

if ! ip netns add "$BRIDGE_NS" 2>/dev/null; then
  echo "SKIP: cannot create network namespaces here"
  exit 77
fi
in_bridge() { ip netns exec "$BRIDGE_NS" "$@"; }
in_bridge ip link set lo up || fail "bridge namespace"
in_bridge ip link add br0 type bridge || fail "bridge"
in_bridge ip link set br0 up || fail "bridge up"

for i in $(seq 0 "$LAST"); do
  ns=${NODE_NS[$i]}
  ip netns add "$ns" || fail "namespace $ns"
  in_bridge ip link add "v$i" type veth peer name "e$i" || fail "veth $i"
  in_bridge ip link set "e$i" netns "$ns" || fail "move veth $i"
  in_bridge ip link set "v$i" master br0 || fail "attach veth $i"
  in_bridge ip link set "v$i" up || fail "veth $i up"
  ip netns exec "$ns" ip link set lo up || fail "lo $i"
  ip netns exec "$ns" ip addr add "10.77.0.$((i + 1))/24" dev "e$i" || fail "address $i"
  ip netns exec "$ns" ip link set "e$i" up || fail "e$i up"
done

# Staggered starts: a node's single discovery pass finds the nodes that
# already listen; together the passes connect every pair. The stranger
# starts first, so that its pass reaches the members' listeners and theirs
# reach its listener.
order=$(seq 0 "$LAST")
[ "$LAST" -eq 3 ] && order="3 0 1 2"
for i in $order; do
  ip netns exec "${NODE_NS[$i]}" "$NODE_BIN" "${IDS[$i]}" 2 "$WORK/stop" "$WORK/result$i" \
    ${KEYS[$i]:+"${KEYS[$i]}"} >"$WORK/node$i.log" 2>&1 &
  PIDS+=($!)
  PID_OF[$i]=$!
  sleep 1
done

for _ in $(seq 1 90); do
  done_count=0
  for i in 0 1 2; do
    grep -q '^OK' "$WORK/result$i" 2>/dev/null && done_count=$((done_count + 1))
  done
  [ "$done_count" -eq 3 ] && break
  alive=0
  for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=$((alive + 1)); done
  [ "$alive" -eq 0 ] && break
  sleep 0.5
done
touch "$WORK/stop"

status=0
for i in 0 1 2; do
  wait "${PID_OF[$i]}" || status=1
done
# The stranger never sees two peers, so it ends on the stop file: its code
# says nothing.
[ "$LAST" -eq 3 ] && wait "${PID_OF[3]}"
PIDS=()
[ "$status" -eq 0 ] || fail "a node did not see all its neighbours"

for i in 0 1 2; do
  for j in 0 1 2; do
    [ "$i" -eq "$j" ] && continue
    grep -q "peers=.*${IDS[$j]}," "$WORK/result$i" || fail "${IDS[$i]} did not find ${IDS[$j]}"
    grep -q "heard=.*${IDS[$j]}," "$WORK/result$i" || fail "${IDS[$i]} did not hear ${IDS[$j]}"
  done
  grep -q "dial to local area peer success" "$WORK/node$i.log" ||
    [ "$i" -eq 0 ] || fail "${IDS[$i]} dialled no local-area peer"
done
if [ "$LAST" -eq 3 ]; then
  [ -e "$WORK/result3" ] && fail "the stranger found and heard two peers"
  grep -q "dial to local area peer success" "$WORK/node3.log" && fail "the stranger dialled a member"
  for i in 0 1 2; do
    grep -q "netns-stranger" "$WORK/result$i" && fail "${IDS[$i]} found the stranger"
  done
  echo "PASS: three members found, dialled and heard each other; the stranger none of them"
  exit 0
fi
echo "PASS: three nodes found, dialled and heard each other"
exit 0
