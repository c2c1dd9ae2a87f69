#!/usr/bin/env bash
# Spool cost per message, one process per message: queues N messages
# (default 1000) with vell's spool, each in a process of its own as every
# producer runs, and makes the same insert into the same schema with the
# sqlite3 command-line program, as a user would script it by hand. Prints
# the time per message of each and their ratio (goal: vell at most 0.8 of
# sqlite3). Runs alternate between the two sides so that load on the
# machine falls on both alike.
#
# The driver that queues one message is linked as the vell binary is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build" >/dev/null
build=${VELL_BUILD_DIR:-$root/build}
n=${1:-1000}
alternate=$build/bench/bench_alternate
driver=$build/bench/bench_spool_once
command -v sqlite3 >/dev/null || { echo "spool.sh: sqlite3 is not installed (scripts/bootstrap)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A data home of its own, never the user's.
export ZAM_HOME=$tmp/zam
unset LOCALAPPDATA USERPROFILE

# Every spool is made by vell, so all hold the same table in the same
# journal mode; sqlite3 inserts into the "peer" ones.
for perch in bench peer; do "$driver" "$perch" bench "warm-up"; done
db() { echo "$ZAM_HOME/vellery/$1/spool.db"; }
insert="INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('bench', 'message {}', unixepoch(), 0, 0);"

read -r vell_ns peer_ns < <("$alternate" "$n" "$driver" bench bench "message {}" -- sqlite3 "$(db peer)" "$insert")

for perch in bench peer; do
  rows=$(sqlite3 "$(db "$perch")" "SELECT COUNT(*) FROM messages WHERE body LIKE 'message %';")
  [ "$rows" -eq "$n" ] || { echo "spool.sh: $perch holds $rows of $n rows" >&2; exit 1; }
done

awk -v n="$n" -v v="$vell_ns" -v p="$peer_ns" 'BEGIN {
  printf "spool: %d messages, one process each\n", n
  printf "  vell     %7.3f ms/message\n", v / n / 1e6
  printf "  sqlite3  %7.3f ms/message\n", p / n / 1e6
  printf "  ratio    %7.3f (goal: at most 0.800)\n", v / p
}'
