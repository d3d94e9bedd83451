#!/usr/bin/env bash
# Resource and file figures of the node (figures.js) with nginx beside it on
# loopback for the upload (WebDAV PUT) and download (static file) figures.
# Usage: bench/resources/run.sh [VELMOR_BINARY]
#   VELMOR_BINARY defaults to ../build-rel/src/app/velmor (a Release build).
# Knobs (environment): FILE_SIZE (1G), CHUNK_SIZE (4194304), UPLOAD_RUNS (3),
# DOWNLOAD_RUNS (5), CLIENTS (8), CHILDREN (1000), TREE_FANOUT (10),
# PRIME_PAGES (1: write and remove a scratch file before each upload),
# NPM_DIR (where the hprose client is installed; kept between runs),
# KEEP_TMP=1 keeps the work folder.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
velmor_bin="$(realpath "${1:-$repo/../build-rel/src/app/velmor}")"
file_size="${FILE_SIZE:-1G}"
npm_dir="${NPM_DIR:-${TMPDIR:-/tmp}/velmor-resbench-npm}"

for tool in curl node npm python3 uptime; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || { echo "missing nginx (apt-get install -y nginx-light)"; exit 1; }
[ -x "$velmor_bin" ] || { echo "no node binary at $velmor_bin"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/velmor-resbench.XXXXXX")"
chmod 755 "$work"  # nginx workers may run as another user
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
  fi
  if [ "${KEEP_TMP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Random content: neither server nor file system can shortcut it.
mkdir -p "$work/nginx/www/dav" "$work/nginx/tmp"
head -c "$file_size" /dev/urandom > "$work/big.bin"
chmod 666 "$work/big.bin"
chmod 777 "$work/nginx/www/dav" "$work/nginx/tmp"
echo ok > "$work/nginx/www/small.txt"

# nginx: static files from www/, PUT into www/dav/, two workers, sendfile.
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
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
    location /dav/ {
      dav_methods PUT;
      dav_access user:rw group:rw all:r;
      client_max_body_size 0;
      client_body_buffer_size 1m;
    }
  }
}
CONF
"$nginx_bin" -p "$work/nginx/" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" \
  > "$work/nginx/out.log" 2>&1 &
nginx_pid=$!
for _ in $(seq 1 100); do
  [ "$(curl --noproxy '*' -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$nginx_port/small.txt" || true)" = 200 ] && break
  sleep 0.1
done
echo "nginx $("$nginx_bin" -v 2>&1 | sed 's/.*: //') on 127.0.0.1:$nginx_port (pid $nginx_pid)"

bash "$repo/tests/support/run_js_test.sh" "$velmor_bin" "$npm_dir" "$here/figures.js" \
  "$work/big.bin" "http://127.0.0.1:$nginx_port" "$work/nginx/www"
