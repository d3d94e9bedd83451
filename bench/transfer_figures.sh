#!/usr/bin/env bash
# Transfer figures, one run side by side: a file of random data (1 GiB)
# moved between two node processes, downloaded on B while B fetches it
# from A, over a direct (hole-punched) connection and relayed through the
# overlay, each with a network key (mutual TLS) and on the open network;
# against two anchors measured in the same run on the same file:
#   1. raw TCP: a plain loopback socket copy into a file on disk,
#   2. Syncthing 1.x syncing the file between two instances (B's transfer
#      phase: from its start on the file to the complete file).
# Plus the time to the first byte on B of a file held on A, whole and for
# a range of its last 65536 bytes.
#
#   bench/transfer_figures.sh [VELMOR_BINARY]
#
# VELMOR_BINARY defaults to build-opt/src/app/velmor, configured and built
# (under the build lock) when build-opt is missing or out of date.
# Knobs (environment): SIZE_MIB (1024) the big file, PROBE_MIB (64) the
# first-byte files, SHAPES ("direct-key direct-open relayed-key
# relayed-open"), NPM_DIR (where the hprose client is installed; kept),
# KEEP_TMP=1 keeps the work folder (node logs under nodes/).
# PERF_DIR=DIR samples A and B with `perf record -g` during the big download
# into DIR/<shape>.data.
#
# Needs root and `ip netns`: everything that talks (nodes, Syncthing, the
# raw copy) runs in a network namespace made here with only loopback up,
# and removed at exit with every process in it. Writes to disk go under a
# mktemp folder, removed at exit. Downloads on B go to /dev/null (B itself
# writes the content into its store as it arrives).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
size_mib="${SIZE_MIB:-1024}"
probe_mib="${PROBE_MIB:-64}"
shapes="${SHAPES:-direct-key direct-open relayed-key relayed-open}"
npm_dir="${NPM_DIR:-${TMPDIR:-/tmp}/velmor-transfer-figures-npm}"

[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 1; }
ip netns list >/dev/null 2>&1 || { echo "ip netns is not available"; exit 1; }
for tool in curl node npm python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
if ! command -v syncthing >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends syncthing >/dev/null
fi

# ---- the node binary ----
if [ -n "${1:-}" ]; then
  velmor_bin="$(realpath "$1")"
else
  if [ ! -f "$repo/build-opt/build.ninja" ]; then
    cmake -S "$repo" -B "$repo/build-opt" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELMOR_TESTS=ON -DVELMOR_BENCH=ON >/dev/null
  fi
  (cd "$repo" && flock /tmp/velmor-build.lock cmake --build build-opt --target velmor) >/dev/null
  velmor_bin="$repo/build-opt/src/app/velmor"
fi
[ -x "$velmor_bin" ] || { echo "no node binary at $velmor_bin"; exit 1; }

# ---- the hprose client for the driver (from the npm registry, outside the namespace) ----
packages="$repo/tests/support"
mkdir -p "$npm_dir"
node "$packages/check_node_engines.js" "$packages/package-lock.json"
if ! cmp -s "$packages/package-lock.json" "$npm_dir/package-lock.json" || [ ! -d "$npm_dir/node_modules" ]; then
  cp "$packages/package.json" "$packages/package-lock.json" "$npm_dir/"
  (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

# ---- disk room: the file, its raw and Syncthing copies, and per shape A's
# upload and store and B's copy ----
work="$(mktemp -d "${TMPDIR:-/tmp}/velmor-transfer-figures.XXXXXX")"
need_mib=$((size_mib * 6 + probe_mib * 8 + 2048))
free_mib=$(df -Pm "$work" | awk 'NR == 2 {print $4}')
if [ "$free_mib" -lt "$need_mib" ]; then
  echo "not enough disk under $work: $free_mib MiB free, $need_mib MiB needed"; rm -rf "$work"; exit 1
fi

# ---- the network namespace: only loopback, removed at exit with its processes ----
ns="velmor-fig-$$"
in_ns() { ip netns exec "$ns" env -u http_proxy -u https_proxy -u all_proxy \
  -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY "$@"; }
cleanup() {
  set +e
  if ip netns list 2>/dev/null | grep -qw "$ns"; then
    local pids
    pids="$(ip netns pids "$ns" 2>/dev/null)"
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null; done
    for pid in $pids; do
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null
    done
    ip netns del "$ns"
  fi
  if [ "${KEEP_TMP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
# Long steps run in the background and are waited for, so that a signal
# reaches the trap (and the namespace is torn down) at once.
run() { "$@" & wait $!; }
trap 'exit 130' INT
trap 'exit 143' TERM
ip netns add "$ns"
in_ns ip link set lo up
links="$(in_ns ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')"
[ "$links" = "lo " ] || { echo "namespace $ns has more than loopback: $links"; exit 1; }

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- the data ----
echo "making $size_mib MiB + $probe_mib MiB of random data in $work" >&2
head -c "$((size_mib << 20))" /dev/urandom > "$work/big.bin"
head -c "$((probe_mib << 20))" /dev/urandom > "$work/probe.bin"
big_sha1="$(sha1sum "$work/big.bin" | cut -d' ' -f1)"

cmd_raw="python3 bench/transfer/raw_copy.py big.bin raw.out"
cmd_st="python3 bench/transfer/syncthing_pair.py big.bin WORK"
cmd_nodes="node bench/transfer/figures.js big.bin probe.bin $shapes"

# ---- 1. raw TCP ----
echo "raw TCP copy" >&2
run in_ns python3 "$here/transfer/raw_copy.py" "$work/big.bin" "$work/raw.out" > "$work/raw.json"
rm -f "$work/raw.out"

# ---- 2. Syncthing ----
echo "Syncthing" >&2
mkdir -p "$work/syncthing"
run in_ns python3 "$here/transfer/syncthing_pair.py" "$work/big.bin" "$work/syncthing" > "$work/syncthing.json"

# ---- 3. the nodes ----
echo "nodes: $shapes" >&2
mkdir -p "$work/nodes"
status=0
# shellcheck disable=SC2086
run in_ns env VELMOR_BIN="$velmor_bin" NODE_PATH="$npm_dir/node_modules" TMPDIR="$work/nodes" KEEP_NODES=1 \
  FIG_BIG_SHA1="$big_sha1" node "$here/transfer/figures.js" "$work/big.bin" "$work/probe.bin" $shapes \
  > "$work/nodes.jsonl" 2> >(tee "$work/figures.log" >&2) || { status=1; echo "the node driver failed" >&2; }
grep -q '"error"' "$work/raw.json" "$work/syncthing.json" "$work/nodes.jsonl" && status=1

python3 "$here/transfer/report.py" --size-mib "$size_mib" --probe-mib "$probe_mib" \
  --raw "$work/raw.json" --syncthing "$work/syncthing.json" --nodes "$work/nodes.jsonl" \
  --velmor "$velmor_bin" --load "$load_before" \
  --command "SIZE_MIB=$size_mib PROBE_MIB=$probe_mib SHAPES=\"$shapes\" bench/transfer_figures.sh ${1:-}" \
  --command "raw TCP:   $cmd_raw" --command "Syncthing: $cmd_st" --command "nodes:     $cmd_nodes"
exit "$status"
