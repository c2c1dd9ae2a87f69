#!/usr/bin/env bash
# End-to-end delivery time: from the start of a `vell send` process to the
# EVENT line on the standard output of a streaming `vell poll`, beside a
# floor measured in the same run against the same poll: a static C program
# (bench/peers/frame.c) that is handed the poll's registered address and
# writes one frame. Prints the mean time of each and their ratio (goal: at
# most 1.5), then the peak memory (VmHWM) of the poll after all those
# deliveries (goal: at most 4 MiB).
#
# The runs are split into rounds that alternate which side goes first, so
# that load drifting on the machine falls on both alike. Both sides are
# started by this shell the same way and read their body from a here-string.
#
#   bench/roundtrip.sh            # RUNS=1000 per side, ROUNDS=10
#   RUNS=200 bench/roundtrip.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build" >/dev/null
build=${VELL_BUILD_DIR:-$root/build}
vell=$build/vell
peer=$build/bench/bench_frame
runs=${RUNS:-1000}
rounds=${ROUNDS:-10}
per_round=$(( (runs + rounds - 1) / rounds ))

tmp=$(mktemp -d)
poll_pid=""
cleanup() {
  if [ -n "$poll_pid" ]; then
    kill "$poll_pid" 2>/dev/null || true
    wait "$poll_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
# A data home of its own, never the user's.
export ZAM_HOME=$tmp/zam HOME=$tmp/home CLAUDE_CONFIG_DIR=$tmp/claude
unset LOCALAPPDATA USERPROFILE ZAM_TRACE VELL_UNDER_WRAPPER VELL_HANDOFF_CHILD
mkdir -p "$HOME" "$CLAUDE_CONFIG_DIR"

id=bench
mkfifo "$tmp/lines"
"$vell" poll "$id" >"$tmp/lines" 2>"$tmp/poll.err" &
poll_pid=$!
exec 3<"$tmp/lines"

addr=""
for _ in $(seq 200); do
  addr=$(sqlite3 "$ZAM_HOME/vellery/.registry" "SELECT address FROM agents WHERE id = '$id';" 2>/dev/null || true)
  [ -n "$addr" ] && break
  sleep 0.05
done
[ -n "$addr" ] || { echo "roundtrip.sh: the poll never registered" >&2; exit 1; }

# Microseconds from $EPOCHREALTIME, which costs no process.
usecs() { local t=${1/[.,]/}; echo $((10#$t)); }

expect_line() {
  local line
  IFS= read -r line <&3
  if [ "$line" != "<EVENT type=\"msg\" from=\"bench-sender\">$1</EVENT>" ]; then
    echo "roundtrip.sh: unexpected line: $line" >&2
    exit 1
  fi
}

vell_us=0
peer_us=0
run_vell() {
  local i t0 t1
  for ((i = 0; i < per_round; i++)); do
    t0=$EPOCHREALTIME
    "$vell" send "$id" bench-sender <<<"message $i"
    expect_line "message $i"
    t1=$EPOCHREALTIME
    vell_us=$((vell_us + $(usecs "$t1") - $(usecs "$t0")))
  done
}
run_peer() {
  local i t0 t1
  for ((i = 0; i < per_round; i++)); do
    t0=$EPOCHREALTIME
    "$peer" "$addr" bench-sender <<<"message $i"
    expect_line "message $i"
    t1=$EPOCHREALTIME
    peer_us=$((peer_us + $(usecs "$t1") - $(usecs "$t0")))
  done
}

# Warm-up: page cache, registry and spool files.
per_round_saved=$per_round
per_round=20
run_vell
run_peer
vell_us=0
peer_us=0
per_round=$per_round_saved

for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then run_vell; run_peer; else run_peer; run_vell; fi
done
n=$((per_round * rounds))

# Nothing went through the spool: every message was a frame.
spooled=$(sqlite3 "$ZAM_HOME/vellery/$id/spool.db" "SELECT COUNT(*) FROM messages;" 2>/dev/null || echo 0)
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$poll_pid/status")
deliveries=$((n * 2 + 40))

awk -v n="$n" -v v="$vell_us" -v p="$peer_us" -v s="$spooled" -v h="$hwm_kb" -v d="$deliveries" 'BEGIN {
  printf "roundtrip: %d messages per side, send start to EVENT line of a streaming poll\n", n
  printf "  vell send   %7.3f ms/message\n", v / n / 1000
  printf "  C peer      %7.3f ms/message (floor: one frame to the registered address)\n", p / n / 1000
  printf "  ratio       %7.3f (goal: at most 1.500)\n", v / p
  printf "  spooled     %d (every message should go by frame)\n", s
  printf "poll memory after %d deliveries: VmHWM %d KiB = %.2f MiB (goal: at most 4 MiB)\n", d, h, h / 1024
}'
