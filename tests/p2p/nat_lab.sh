# A NAT lab made of network namespaces, to be sourced by a test:
#
#   . tests/p2p/nat_lab.sh
#   lab_up eim            # or one-sym, both-sym
#   lab_exec a <command...>
#   lab_down              # also runs on EXIT, INT and TERM, then calls
#                         # lab_after_down when the test defines it
#
# Layout (every address lives inside the lab's own namespaces; the host's
# interfaces are never touched):
#
#   public segment 203.0.113.0/24: a bridge inside namespace "pub", with
#     tracker  203.0.113.10      seed  203.0.113.11
#     router a 203.0.113.1       router b 203.0.113.2   (outside legs)
#   private LAN a 10.88.1.0/24: router a 10.88.1.1, node a 10.88.1.10
#   private LAN b 10.88.2.0/24: router b 10.88.2.1, node b 10.88.2.10
#
# Each router masquerades its LAN behind its outside address, as a home
# router does: forwarded traffic from outside passes only when it belongs
# to a connection from inside, and NEW or INVALID packets to the router's
# own address are dropped silently (a plain Linux host would answer an
# unsolicited SYN with a reset, which defeats a simultaneous open).
# Variants: "eim" both routers map endpoint-independently (MASQUERADE keeps
# the source port); "one-sym" router b maps every connection to a random
# port (--random-fully, a symmetric NAT); "both-sym" both do.
#
# Namespace names carry a per-run tag (LAB_TAG, from the shell's pid);
# lab_up first removes leftovers of runs that were killed before their
# trap could run (tags whose pid no longer exists).
#
# Sourcing exits with 77 (skipped) without root, `ip netns` or a working
# iptables.

. "$(dirname "${BASH_SOURCE[0]}")/../support/netns_require.sh"
if ! command -v iptables >/dev/null 2>&1; then
  echo "SKIP: iptables is not installed (scripts/setup.sh installs it)"
  exit 77
fi

LAB_PREFIX="vnl"
LAB_TAG="${LAB_PREFIX}$$"
LAB_HOSTS=(pub tracker seed ra rb a b)

LAB_TRACKER_IP=203.0.113.10
LAB_SEED_IP=203.0.113.11
LAB_RA_PUBLIC_IP=203.0.113.1
LAB_RB_PUBLIC_IP=203.0.113.2

LAB_PIDS=()  # processes started with lab_spawn, ended by lab_down

lab_ns() { echo "${LAB_TAG}$1"; }

# Runs a command inside a lab host's namespace (tracker, seed, ra, rb, a,
# b, or pub for the bridge).
lab_exec() {
  local host=$1
  shift
  ip netns exec "$(lab_ns "$host")" "$@"
}

# Starts a command in the background inside a host; its pid is in LAB_PID
# and lab_down ends it.
lab_spawn() {
  local host=$1 log=$2
  shift 2
  ip netns exec "$(lab_ns "$host")" "$@" >"$log" 2>&1 &
  LAB_PID=$!
  LAB_PIDS+=("$LAB_PID")
}

lab_down() {
  local pid ns
  for pid in "${LAB_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${LAB_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  LAB_PIDS=()
  for ns in $(ip netns list | awk '{print $1}'); do
    case "$ns" in "$LAB_TAG"*) ip netns del "$ns" 2>/dev/null ;; esac
  done
  # A test's own cleanup (its work folder), when it defines one.
  if declare -F lab_after_down >/dev/null; then lab_after_down; fi
}

# Removes namespaces of earlier lab runs whose shell is gone.
lab_remove_leftovers() {
  local ns pid
  for ns in $(ip netns list | awk '{print $1}'); do
    [[ "$ns" =~ ^${LAB_PREFIX}([0-9]+)(pub|tracker|seed|ra|rb|a|b)$ ]] || continue
    pid=${BASH_REMATCH[1]}
    [ "$pid" = "$$" ] && continue
    kill -0 "$pid" 2>/dev/null && continue
    ip netns del "$ns" 2>/dev/null
  done
}

lab_fail_setup() {
  echo "FAIL: lab setup: $*"
  exit 1
}

# Plugs host $1 into the public bridge with address $2 on interface "pub0".
lab_join_public() {
  local host=$1 addr=$2
  lab_exec pub ip link add "p-$host" type veth peer name pub0 || return 1
  lab_exec pub ip link set pub0 netns "$(lab_ns "$host")" || return 1
  lab_exec pub ip link set "p-$host" master br0 up || return 1
  lab_exec "$host" ip addr add "$addr/24" dev pub0 || return 1
  lab_exec "$host" ip link set pub0 up
}

# Builds router $1 ("ra"/"rb") with LAN $2 ("10.88.1") and node host $3;
# $4 = "sym" maps every connection to a random port.
lab_router() {
  local router=$1 lan=$2 node=$3 mapping=$4
  lab_exec "$router" ip link add lan0 type veth peer name lan0 netns "$(lab_ns "$node")" || return 1
  lab_exec "$router" ip addr add "$lan.1/24" dev lan0 || return 1
  lab_exec "$router" ip link set lan0 up || return 1
  lab_exec "$node" ip addr add "$lan.10/24" dev lan0 || return 1
  lab_exec "$node" ip link set lan0 up || return 1
  lab_exec "$node" ip route add default via "$lan.1" || return 1
  lab_exec "$router" sysctl -qw net.ipv4.ip_forward=1 || return 1
  local random=()
  [ "$mapping" = sym ] && random=(--random-fully)
  lab_exec "$router" iptables -t nat -A POSTROUTING -o pub0 -j MASQUERADE "${random[@]}" || return 1
  lab_exec "$router" iptables -A INPUT -i pub0 -m conntrack --ctstate NEW,INVALID -j DROP || return 1
  lab_exec "$router" iptables -A FORWARD -i pub0 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT || return 1
  lab_exec "$router" iptables -A FORWARD -i pub0 -j DROP || return 1
  lab_exec "$router" iptables -A FORWARD -i lan0 -o pub0 -j ACCEPT
}

# Builds the lab for a variant: eim, one-sym or both-sym.
lab_up() {
  local variant=$1 map_a map_b
  case "$variant" in
    eim) map_a=eim map_b=eim ;;
    one-sym) map_a=eim map_b=sym ;;
    both-sym) map_a=sym map_b=sym ;;
    *) lab_fail_setup "unknown variant $variant" ;;
  esac
  lab_remove_leftovers
  trap lab_down EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if ! ip netns add "$(lab_ns pub)" 2>/dev/null; then
    echo "SKIP: cannot create network namespaces here"
    exit 77
  fi
  local host
  for host in "${LAB_HOSTS[@]:1}"; do
    ip netns add "$(lab_ns "$host")" || lab_fail_setup "namespace $host"
  done
  for host in "${LAB_HOSTS[@]}"; do
    lab_exec "$host" ip link set lo up || lab_fail_setup "lo in $host"
  done
  lab_exec pub ip link add br0 type bridge || lab_fail_setup "bridge"
  lab_exec pub ip link set br0 up || lab_fail_setup "bridge up"
  lab_join_public tracker "$LAB_TRACKER_IP" || lab_fail_setup "tracker"
  lab_join_public seed "$LAB_SEED_IP" || lab_fail_setup "seed"
  lab_join_public ra "$LAB_RA_PUBLIC_IP" || lab_fail_setup "router a outside"
  lab_join_public rb "$LAB_RB_PUBLIC_IP" || lab_fail_setup "router b outside"
  lab_router ra 10.88.1 a "$map_a" || lab_fail_setup "router a"
  lab_router rb 10.88.2 b "$map_b" || lab_fail_setup "router b"
  # An iptables that cannot work in a namespace fails above; one that
  # silently does nothing would make every variant look endpoint-independent.
  lab_exec ra iptables -t nat -S POSTROUTING | grep -q MASQUERADE ||
    lab_fail_setup "iptables rules did not take"
}
