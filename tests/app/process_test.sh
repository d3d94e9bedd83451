#!/usr/bin/env bash
# Starts the node in a temporary application folder with an explicit
# loopback configuration, stops it with SIGTERM and checks that it shuts
# down cleanly (exit code 0, "app exit completed") within 5 seconds, and
# that its features became ready in the start-up's order.
set -euo pipefail
binary="$1"
source_root="$2"

app="$(mktemp -d)"
trap '[ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$app"' EXIT
mkdir -p "$app/conf"
cp "$binary" "$app/velmor"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
pubsub_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# Dev mode: the shutdown's "app exit completed" is a debug line.
sed -e "s/^RunMode *=.*/RunMode = dev/" \
    -e "s/^HTTPPort *=.*/HTTPPort = $port/" \
    -e "s/^PubsubServerAddr *=.*/PubsubServerAddr = 127.0.0.1:$pubsub_port/" \
    -e "s/^TrackerServerUDPPort *=.*/TrackerServerUDPPort = 0/" \
    -e "s/^TrackerServerTCPPort *=.*/TrackerServerTCPPort = 0/" \
    "$source_root/conf/app.conf" > "$app/conf/app.conf"

cd "$app"
# Starts the node with its output in LOG and polls (10 s at most) for its
# "ready" line; sets pid.
start_node() {
  # A stand-in browser: the launch must not open anything on a test machine.
  BROWSER=true ./velmor -appconf conf/app.conf > "$1" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    grep -q "ready\." "$1" && break
    sleep 0.1
  done
  grep -q "velmor v1.0.0 ready\." "$1" || { echo "node did not get ready"; cat "$1"; exit 1; }
}

start_node out.log

start=$(date +%s%N)
kill -TERM "$pid"
set +e
wait "$pid"
code=$?
set -e
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
pid=

cat out.log | tail -5
[ "$code" -eq 0 ] || { echo "exit code $code, want 0"; exit 1; }
grep -q "app exit completed" out.log || { echo "no 'app exit completed'"; exit 1; }
[ "$elapsed_ms" -le 5000 ] || { echo "shutdown took ${elapsed_ms} ms"; exit 1; }
[ -d var/db_data ] && [ -f var/log/app.log ] || { echo "folders or log file missing"; exit 1; }

# The features come up in the start-up's order: the store, the peer id and
# the overlay node start in turn and become ready in the reverse order,
# then the replication.
order=$(grep -o "change life status {name:[A-Za-z]*, newStatus:[a-z]*" out.log |
        sed -e 's/.*name://' -e 's/, newStatus:/=/' | tr '\n' ' ')
want="RawStore=initing GetPeerId=initing Pubsub=initing Pubsub=ready GetPeerId=ready RawStore=ready "
want+="Repair=initing Repair=ready "
[ "$order" = "$want" ] || { echo "readiness order: $order"; echo "want: $want"; exit 1; }

# In prod (the bundled profile) no debug line is written.
sed -i -e "s/^RunMode *=.*/RunMode = prod/" conf/app.conf
start_node prod.log
kill -TERM "$pid"
wait "$pid" || { echo "prod run failed"; cat prod.log; exit 1; }
pid=
if grep -q "app exit completed" prod.log; then
  echo "prod run wrote debug lines"; grep -m3 "app exit completed" prod.log; exit 1
fi
echo "shutdown in ${elapsed_ms} ms"
