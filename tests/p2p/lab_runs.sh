# Runs of the NAT lab program on a lab that is up (nat_lab.sh), shared by
# the lab test and the figures script. Each run leaves its processes' logs
# in the work folder $LAB_WORK.

LAB_ECHO_PORT=7000

# Waits up to $2 seconds (in steps of 0.1 s) for command $3... to succeed.
lab_wait_for() {
  local what=$1 bound=$2
  shift 2
  local steps=$((bound * 10))
  while ! "$@"; do
    steps=$((steps - 1))
    if [ "$steps" -le 0 ]; then
      echo "timed out waiting for $what"
      return 1
    fi
    sleep 0.1
  done
}

# Plain simultaneous opens between hosts a and b, $2 attempts; the PUNCH
# lines end up in $LAB_WORK/raw-a.log and raw-b.log, and in raw.log one
# line per attempt: ok when both sides connected, with the later side's
# time (the side that dialled first waits for the other).
lab_run_raw() {
  local bin=$1 attempts=$2
  mkdir -p "$LAB_WORK/raw"
  lab_spawn tracker "$LAB_WORK/echo.log" "$bin" --echo "$LAB_ECHO_PORT"
  lab_wait_for "the echo server" 10 grep -qs ECHO "$LAB_WORK/echo.log" || return 1
  local side pids=()
  for side in a b; do
    local peer=b
    [ "$side" = b ] && peer=a
    lab_spawn "$side" "$LAB_WORK/raw-$side.log" "$bin" --raw-punch --name "$side" --peer "$peer" \
      --echo-addr "$LAB_TRACKER_IP:$LAB_ECHO_PORT" --dir "$LAB_WORK/raw" --attempts "$attempts"
    pids+=("$LAB_PID")
  done
  wait "${pids[@]}" 2>/dev/null
  paste -d' ' "$LAB_WORK/raw-a.log" "$LAB_WORK/raw-b.log" | awk '{
    if ($2 != "ok" || $5 != "ok") { print "PUNCH fail"; next }
    a = substr($3, 4) + 0; b = substr($6, 4) + 0
    print "PUNCH ok ms=" (a > b ? a : b)
  }' >"$LAB_WORK/raw.log"
  return 0
}

# Counts the "PUNCH ok" lines of a log.
lab_punch_ok() {
  local n
  n=$(grep -cs '^PUNCH ok' "$1")
  echo "${n:-0}"
}

# The median of the ms= values of the "PUNCH ok" lines of a log, or "-".
lab_punch_median_ms() {
  grep -s '^PUNCH ok' "$1" | sed 's/.*ms=\([0-9]*\).*/\1/' | sort -n |
    awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
         else print int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}

LAB_SEED_ADDR="$LAB_SEED_IP:14159"
LAB_TRACKER_TCP="$LAB_TRACKER_IP:12061"
LAB_TRACKER_UDP="$LAB_TRACKER_IP:12060"

# The number of open descriptors of process $1.
lab_fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

# The public hosts' processes: the tracker and the seed, with the extra
# arguments $2... (the network key); returns once both are up.
lab_start_public() {
  local bin=$1
  shift
  lab_spawn tracker "$LAB_WORK/tracker.log" "$bin" --tracker-ports 12060,12061 \
    --tracker-listen "$LAB_TRACKER_IP" --out "$LAB_WORK/tracker.out" "$@"
  lab_spawn seed "$LAB_WORK/seed.log" "$bin" --id lab-seed --listen :14159 \
    --out "$LAB_WORK/seed.out" "$@"
  lab_wait_for "the tracker" 30 grep -qs READY "$LAB_WORK/tracker.out" || return 1
  lab_wait_for "the seed" 30 grep -qs READY "$LAB_WORK/seed.out"
}

# Real nodes: a tracker, a seed, node b (the target) and node a, which
# dials b $2 times (one DialRetry attempt each); $3 is the network key in
# hex, or empty for the open network. Each process writes its result lines
# to $LAB_WORK/<host>.out and its log to <host>.log; node a's pid is in
# LAB_A_PID, node b's in LAB_B_PID and b's descriptors before the dials in
# LAB_B_FDS. Returns once node a printed its FDS line.
lab_run_p2p() {
  local bin=$1 attempts=$2 key=$3
  local key_args=()
  [ -n "$key" ] && key_args=(--key "$key")
  lab_start_public "$bin" "${key_args[@]}" || return 1
  local node_args=(--listen :14159 --seed "$LAB_SEED_ADDR" --trackers "$LAB_TRACKER_TCP"
                   --udp-trackers "$LAB_TRACKER_UDP" "${key_args[@]}")
  lab_spawn b "$LAB_WORK/b.log" "$bin" --id lab-b "${node_args[@]}" --out "$LAB_WORK/b.out"
  LAB_B_PID=$LAB_PID
  lab_wait_for "node b" 60 grep -qs READY "$LAB_WORK/b.out" || return 1
  LAB_B_FDS=$(lab_fds "$LAB_B_PID")
  lab_spawn a "$LAB_WORK/a.log" "$bin" --id lab-a "${node_args[@]}" --out "$LAB_WORK/a.out" \
    --dial lab-b --attempts "$attempts"
  LAB_A_PID=$LAB_PID
  lab_wait_for "node a's dials" $((attempts * 40 + 60)) grep -qs '^FDS' "$LAB_WORK/a.out"
}

# The nodes' file transfer: node a holds a file of $2 random bytes in its
# store ($LAB_WORK/store-a, named by its SHA-1, which is put in LAB_FILE);
# node b finds it through the seed and copies it into $LAB_WORK/store-b
# over punched connections only, giving up after $3 seconds. Node a's pid
# is in LAB_A_PID, node b's exit code in LAB_B_RC; result lines and logs
# as in lab_run_p2p. Returns once node b ended.
lab_run_transfer() {
  local bin=$1 bytes=$2 bound=$3
  mkdir -p "$LAB_WORK/store-a" "$LAB_WORK/store-b" || return 1
  head -c "$bytes" /dev/urandom >"$LAB_WORK/store-a/new" || return 1
  LAB_FILE=$(sha1sum "$LAB_WORK/store-a/new" | cut -d' ' -f1)
  mv "$LAB_WORK/store-a/new" "$LAB_WORK/store-a/$LAB_FILE" || return 1
  lab_start_public "$bin" || return 1
  local node_args=(--listen :14159 --seed "$LAB_SEED_ADDR" --trackers "$LAB_TRACKER_TCP"
                   --udp-trackers "$LAB_TRACKER_UDP")
  lab_spawn a "$LAB_WORK/a.log" "$bin" --id lab-a "${node_args[@]}" --out "$LAB_WORK/a.out" \
    --store "$LAB_WORK/store-a"
  LAB_A_PID=$LAB_PID
  lab_wait_for "node a" 60 grep -qs READY "$LAB_WORK/a.out" || return 1
  lab_spawn b "$LAB_WORK/b.log" "$bin" --id lab-b "${node_args[@]}" --out "$LAB_WORK/b.out" \
    --store "$LAB_WORK/store-b" --fetch "$LAB_FILE" --fetch-seconds "$bound"
  LAB_B_PID=$LAB_PID
  # Start-up, the search, the sync and the wind-down of a given-up sync.
  lab_wait_for "node b's fetch" $((bound + 120)) grep -qs '^FETCH' "$LAB_WORK/b.out" || return 1
  wait "$LAB_B_PID"
  LAB_B_RC=$?
}
