#!/usr/bin/env bash
# Spool throughput, one process per message: queues N messages (default
# 1000) with vell's spool, each in a process of its own as every producer
# runs, and the same insert into the same schema with the sqlite3
# command-line program, as a user would script it by hand. Prints the time
# per message of each and their ratio (goal: vell at most 0.8 of sqlite3).
# The two sides run in alternating blocks so that load on the machine
# falls on both alike.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build" >/dev/null
build=${VELL_BUILD_DIR:-$root/build}
driver=$build/bench/bench_spool_once
n=${1:-1000}
block=100

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A data home of its own, never the user's.
export ZAM_HOME=$tmp/zam
unset LOCALAPPDATA USERPROFILE

# Both spools are made by vell, so they hold the same table in the same
# journal mode; sqlite3 then inserts into the second one.
"$driver" bench bench "warm-up"
"$driver" peer bench "warm-up"
vell_db=$ZAM_HOME/vellery/bench/spool.db
peer_db=$ZAM_HOME/vellery/peer/spool.db

# Each block starts its processes from xargs, a small parent whose fork
# costs far less than a fork of this shell, so that process start-up
# weighs as little as it can on both sides.
now_ns() { date +%s%N; }
vell_ns=0
peer_ns=0
i=0
while [ "$i" -lt "$n" ]; do
  end=$((i + block))
  [ "$end" -gt "$n" ] && end=$n
  t0=$(now_ns)
  seq "$i" $((end - 1)) | xargs -I{} "$driver" bench bench "message {}"
  t1=$(now_ns)
  seq "$i" $((end - 1)) | xargs -I{} sqlite3 "$peer_db" \
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('bench', 'message {}', unixepoch(), 0, 0);"
  t2=$(now_ns)
  vell_ns=$((vell_ns + t1 - t0))
  peer_ns=$((peer_ns + t2 - t1))
  i=$end
done

rows() { sqlite3 "$1" "SELECT COUNT(*) FROM messages WHERE body LIKE 'message %';"; }
[ "$(rows "$vell_db")" -eq "$n" ] || { echo "spool.sh: vell stored $(rows "$vell_db") of $n rows" >&2; exit 1; }
[ "$(rows "$peer_db")" -eq "$n" ] || { echo "spool.sh: sqlite3 stored $(rows "$peer_db") of $n rows" >&2; exit 1; }

awk -v n="$n" -v v="$vell_ns" -v p="$peer_ns" 'BEGIN {
  printf "spool: %d messages, one process each\n", n
  printf "  vell     %7.3f ms/message\n", v / n / 1e6
  printf "  sqlite3  %7.3f ms/message\n", p / n / 1e6
  printf "  ratio    %7.3f (goal: at most 0.800)\n", v / p
}'
