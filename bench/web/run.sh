#!/usr/bin/env bash
# Web server figures of the node against Debian's nginx, side by side on
# loopback:
#   1. download of a 1 GiB static file with curl (throughput ratio),
#   2. wrk on /api/life against nginx answering a small static file
#      (requests per second ratio),
#   3. IsOfficialPeer calls per second with the hprose client over
#      WebSocket, one client and CLIENTS concurrent clients.
# Usage: bench/web/run.sh [VELMOR_BINARY]
#   VELMOR_BINARY defaults to build-webbench/src/app/velmor. Setting
#   RPC_SERVER=path/to/hprose_interop_server measures figure 3 against that
#   server instead of the node.
# Knobs (environment): FILE_SIZE (1G), DOWNLOAD_RUNS (5), WRK_ARGS
# ("-t2 -c32 -d10s"), RPC_SECONDS (5), CLIENTS (16), NPM_DIR (where the
# hprose client is installed; kept between runs), KEEP_TMP=1 keeps the
# work folder, PERF_STAT=1 also prints the node's context switches and CPU
# time during each figure (needs perf).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
velmor_bin="$(realpath "${1:-$repo/build-webbench/src/app/velmor}")"
file_size="${FILE_SIZE:-1G}"
download_runs="${DOWNLOAD_RUNS:-5}"
wrk_args="${WRK_ARGS:--t2 -c32 -d10s}"
rpc_seconds="${RPC_SECONDS:-5}"
clients="${CLIENTS:-16}"
npm_dir="${NPM_DIR:-${TMPDIR:-/tmp}/velmor-webbench-npm}"

for tool in curl wrk nginx node npm python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing $tool (apt-get install -y curl wrk nginx-light nodejs npm)"; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$velmor_bin" ] || { echo "no node binary at $velmor_bin"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/velmor-webbench.XXXXXX")"
chmod 755 "$work"  # nginx workers may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [ "${KEEP_TMP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until URL answers 200, or gives up after ~30 s.
wait_http() {
  for _ in $(seq 1 300); do
    code="$(curl --noproxy '*' -s -o /dev/null -w '%{http_code}' "$1" || true)"
    [ "$code" = 200 ] && return 0
    sleep 0.1
  done
  echo "no answer from $1"; return 1
}

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.3f}' if b else 'n/a')" "$1" "$2"; }
median() { python3 -c 'import sys,statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# ---- the served files: one copy, hard-linked into both document roots ----
mkdir -p "$work/app/static" "$work/app/conf" "$work/nginx/www" "$work/nginx/tmp"
truncate -s "$file_size" "$work/big.bin"  # sparse: both servers read it from the page cache
printf '{"AllReady":true}\n' > "$work/small.txt"
ln "$work/big.bin" "$work/app/static/big.bin"
ln "$work/big.bin" "$work/nginx/www/big.bin"
ln "$work/small.txt" "$work/nginx/www/small.txt"

# ---- nginx ----
nginx_port="$(free_port)"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
  }
}
CONF
"$nginx_bin" -p "$work/nginx/" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" \
  > "$work/nginx/out.log" 2>&1 &
pids+=($!)
wait_http "http://127.0.0.1:$nginx_port/small.txt"

# ---- the node, in its own application folder ----
http_port="$(free_port)"
pubsub_port="$(free_port)"
sed -e "s/^HTTPPort *=.*/HTTPPort = $http_port/" \
    -e "s/^HTTPAddr *=.*/HTTPAddr = 127.0.0.1/" \
    -e "s/^PubsubServerAddr *=.*/PubsubServerAddr = 127.0.0.1:$pubsub_port/" \
    -e "s/^TrackerServerUDPPort *=.*/TrackerServerUDPPort = 0/" \
    -e "s/^TrackerServerTCPPort *=.*/TrackerServerTCPPort = 0/" \
    "$repo/conf/app.conf" > "$work/app/conf/app.conf"
ln -s "$velmor_bin" "$work/app/velmor"  # the application folder is the folder of argv[0]
(cd "$work/app" && BROWSER=true exec ./velmor -appconf "$work/app/conf/app.conf" \
  > "$work/app/out.log" 2>&1 < /dev/null) &
node_pid=$!
pids+=("$node_pid")
wait_http "http://127.0.0.1:$http_port/api/life" || { tail -20 "$work/app/out.log"; exit 1; }

echo "node  $velmor_bin on 127.0.0.1:$http_port"
echo "nginx $("$nginx_bin" -v 2>&1 | sed 's/.*: //') on 127.0.0.1:$nginx_port"
echo

# With PERF_STAT=1, counts the node's context switches and CPU time between
# perf_begin and perf_end: the node hands work between threads per request
# and per body chunk, and these counts show what that costs.
perf_begin() {
  [ "${PERF_STAT:-0}" = 1 ] || return 0
  perf stat -x, -e context-switches,task-clock -p "$node_pid" -o "$work/perf.txt" &
  perf_pid=$!
  sleep 0.3
}
perf_line=""
perf_end() {  # sets perf_line
  [ "${PERF_STAT:-0}" = 1 ] || return 0
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" || true
  perf_line="$(awk -F, '/context-switches/ {cs=$1} /task-clock/ {ms=$1}
    END {printf "   node: %d context switches, %.0f ms CPU", cs, ms}' "$work/perf.txt")"
}

# ---- 1. static download ----
download() {
  curl --noproxy '*' -s --max-time 300 -o /dev/null -w '%{speed_download}' "$1"
}
node_speeds=(); nginx_speeds=()
download "http://127.0.0.1:$nginx_port/big.bin" >/dev/null  # warm the page cache
for _ in $(seq 1 "$download_runs"); do
  node_speeds+=("$(download "http://127.0.0.1:$http_port/static/big.bin")")
  nginx_speeds+=("$(download "http://127.0.0.1:$nginx_port/big.bin")")
done
# Counting slows the download down, so it watches one extra, untimed one.
if [ "${PERF_STAT:-0}" = 1 ]; then
  perf_begin
  download "http://127.0.0.1:$http_port/static/big.bin" >/dev/null
  perf_end
fi
node_dl="$(median "${node_speeds[@]}")"
nginx_dl="$(median "${nginx_speeds[@]}")"
mib() { python3 -c "import sys; print(f'{float(sys.argv[1])/1048576:.0f} MiB/s')" "$1"; }
echo "1. download of $file_size (median of $download_runs, curl speed_download)"
echo "   node  $(mib "$node_dl")   runs: ${node_speeds[*]}"
echo "   nginx $(mib "$nginx_dl")   runs: ${nginx_speeds[*]}"
echo "   ratio node/nginx $(ratio "$node_dl" "$nginx_dl")   (goal >= 0.8)"
[ -n "$perf_line" ] && echo "$perf_line during one more (untimed) node download"
echo

# ---- 2. small answers under wrk ----
rps() { wrk $wrk_args "$1" | tee -a "$work/wrk.log" | awk '/^Requests\/sec:/ {print $2}'; }
perf_begin
node_rps="$(rps "http://127.0.0.1:$http_port/api/life")"
node_requests="$(awk '/requests in/ {print $1}' "$work/wrk.log")"
perf_end
nginx_rps="$(rps "http://127.0.0.1:$nginx_port/small.txt")"
echo "2. wrk $wrk_args"
echo "   node  /api/life   $node_rps req/s"
echo "   nginx /small.txt  $nginx_rps req/s"
echo "   ratio node/nginx $(ratio "$node_rps" "$nginx_rps")"
[ -n "$perf_line" ] && echo "$perf_line for $node_requests requests"
grep -E 'Non-2xx|Socket errors' "$work/wrk.log" | sed 's/^/   /' || true
echo

# ---- 3. RPC calls per second ----
mkdir -p "$npm_dir"
cp "$here/package.json" "$here/rpc_bench.js" "$npm_dir/"
if [ ! -d "$npm_dir/node_modules/hprose" ]; then
  (cd "$npm_dir" && npm install --no-audit --no-fund --loglevel=error >/dev/null)
fi
rpc_port="$http_port"
rpc_what="node"
if [ -n "${RPC_SERVER:-}" ]; then
  "$(realpath "$RPC_SERVER")" > "$work/rpc_port.txt" < /dev/null 2>"$work/rpc_err.log" &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/rpc_port.txt" ] && break; sleep 0.1; done
  rpc_port="$(head -n1 "$work/rpc_port.txt")"
  rpc_what="$(basename "$RPC_SERVER")"
fi
echo "3. IsOfficialPeer over WebSocket, hprose 2.0.51 client ($rpc_what, ${rpc_seconds}s each)"
[ -z "${RPC_SERVER:-}" ] && perf_begin
node "$npm_dir/rpc_bench.js" "ws://127.0.0.1:$rpc_port/api/wsrpc" "$rpc_seconds" "$clients" |
  sed -e "s/^sequential_calls_per_sec /   sequential (1 client)   /" \
      -e "s/^concurrent_calls_per_sec /   concurrent ($clients clients) /" -e 's/$/ calls\/s/'
if [ -z "${RPC_SERVER:-}" ]; then
  perf_end
  [ -n "$perf_line" ] && echo "$perf_line during both RPC figures (with warm-ups)"
fi
exit 0
