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
tracker_udp=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
tracker_tcp=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# Dev mode: the shutdown's "app exit completed" is a debug line.
sed -e "s/^RunMode *=.*/RunMode = dev/" \
    -e "s/^HTTPPort *=.*/HTTPPort = $port/" \
    -e "s/^PubsubServerAddr *=.*/PubsubServerAddr = 127.0.0.1:$pubsub_port/" \
    -e "s/^TrackerServerUDPPort *=.*/TrackerServerUDPPort = $tracker_udp/" \
    -e "s/^TrackerServerTCPPort *=.*/TrackerServerTCPPort = $tracker_tcp/" \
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

# Without a NetworkKey the node makes its own key on first use, kept owner
# only; the switch prints it (also before the first start) and the node
# joins the network of that key.
key=$(./velmor -appconf conf/app.conf -print-network-key)
[[ "$key" =~ ^[0-9a-f]{64}$ ]] || { echo "printed key: $key"; exit 1; }
[ "$(stat -c %a var/network_key)" = 600 ] || { echo "key file mode $(stat -c %a var/network_key)"; exit 1; }
[ "$(./velmor -appconf conf/app.conf -print-network-key)" = "$key" ] || { echo "key changed"; exit 1; }

start_node out.log
grep -q "joined private network" out.log || { echo "no 'joined private network'"; exit 1; }
grep -q "NetworkKey is not set" out.log || { echo "no hint about the node's own key"; exit 1; }
[ "$(stat -c %a var/node_key.pem)" = 600 ] || { echo "node key file mode"; exit 1; }
# The node's own tracker listens on loopback only, as configured.
for line in "tracker listen udp begin" "tracker listen tcp ok"; do
  grep -q "$line" out.log || { echo "no '$line'"; cat out.log; exit 1; }
done
ss -ltn "sport = :$tracker_tcp" | grep -q "127.0.0.1:$tracker_tcp" || { echo "tracker not on loopback"; exit 1; }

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
# The open network is chosen explicitly and warned about; it has no key to
# print. A malformed key stops the start.
sed -i -e "s/^NetworkKey *=.*/NetworkKey = open/" conf/app.conf
if ./velmor -appconf conf/app.conf -print-network-key 2>/dev/null; then
  echo "an open node printed a key"; exit 1
fi
start_node open.log
kill -TERM "$pid"
wait "$pid" || { echo "open run failed"; cat open.log; exit 1; }
pid=
grep -q "NetworkKey is open" open.log || { echo "no warning about the open network"; exit 1; }
sed -i -e "s/^NetworkKey *=.*/NetworkKey = 1234/" conf/app.conf
set +e
BROWSER=true timeout 20 ./velmor -appconf conf/app.conf > bad.log 2>&1
code=$?
set -e
[ "$code" -eq 1 ] && grep -q "bad NetworkKey setting" bad.log || { echo "bad key: exit $code"; cat bad.log; exit 1; }

echo "shutdown in ${elapsed_ms} ms"
