#!/usr/bin/env bash
# Start-up cost of vell: the whole-process time of `vell --version` beside a
# static C program that prints one line (bench/peers/hello.c), measured in the
# same run, as a ratio. The hook handlers run on every tool call of every
# session, so this is the floor every one of them pays. Goal: at most 1.3.
#
# Uses hyperfine when present (no shell in between), else a plain loop whose
# figures include the shell's own fork and exec for both programs alike.
# The runs are split into rounds that alternate which program goes first, so
# that a machine whose load drifts during the run does not favour either.
#
#   bench/startup.sh              # RUNS=2000 ROUNDS=10 by default
#   RUNS=500 bench/startup.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELL_BUILD_DIR:-$root/build}
vell=${VELL_BIN:-$build/vell}
peer=$build/bench/bench_hello
runs=${RUNS:-2000}
rounds=${ROUNDS:-10}
goal=1.3

if [ ! -x "$vell" ] || [ ! -x "$peer" ]; then
  "$root/scripts/build" >/dev/null
fi

per_round=$(( (runs + rounds - 1) / rounds ))
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Appends "<vell seconds> <peer seconds>" for one round: the means to
# $tmp/means, the fastest single runs to $tmp/mins.
measure_hyperfine() {
  local first=$1 second=$2 csv=$tmp/round.csv line
  hyperfine -N --style none --warmup 20 --runs "$per_round" --export-csv "$csv" \
    "$first --version" "$second --version" >/dev/null 2>&1
  # CSV columns: command,mean,stddev,median,user,system,min,max
  line=$(awk -F, -v vell="$vell --version" 'NR > 1 {
      if ($1 == vell) { vm = $2; vn = $7 } else { pm = $2; pn = $7 } }
    END { print vm, pm, vn, pn }' "$csv")
  set -- $line
  echo "$1 $2" >>"$tmp/means"
  echo "$3 $4" >>"$tmp/mins"
}

loop_seconds() {
  local prog=$1 start end
  start=$(date +%s%N)
  for ((i = 0; i < per_round; i++)); do "$prog" --version >/dev/null; done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$per_round" 'BEGIN { printf "%.9f", ns / n / 1e9 }'
}

measure_loop() {
  local first=$1 second=$2 a b
  a=$(loop_seconds "$first")
  b=$(loop_seconds "$second")
  if [ "$first" = "$vell" ]; then echo "$a $b" >>"$tmp/means"; else echo "$b $a" >>"$tmp/means"; fi
}

if command -v hyperfine >/dev/null; then
  method=hyperfine
else
  method=loop
fi

: >"$tmp/means"
: >"$tmp/mins"
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then first=$vell second=$peer; else first=$peer second=$vell; fi
  "measure_$method" "$first" "$second"
done

echo "start-up: $((per_round * rounds)) runs of each in $rounds rounds ($method)"
awk -v goal="$goal" '{ v += $1; p += $2; n++ }
  END {
    v /= n; p /= n
    printf "  vell --version   mean %8.3f ms\n", v * 1000
    printf "  static C peer    mean %8.3f ms\n", p * 1000
    printf "  ratio            %.2f (goal: at most %s)\n", v / p, goal
  }' "$tmp/means"
if [ -s "$tmp/mins" ]; then
  awk '{ if (n == 0 || $1 < v) v = $1; if (n == 0 || $2 < p) p = $2; n++ }
    END { printf "  fastest runs     %.3f ms / %.3f ms, ratio %.2f\n", v * 1000, p * 1000, v / p }' "$tmp/mins"
fi
