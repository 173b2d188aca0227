#!/usr/bin/env bash
# What a quiet boot costs the host: `boardsim boot -q` run RUNS times (30 by default) after one
# run that warms the caches, and the medians of its wall time and of its CPU time (user and
# system), in milliseconds. A measurement, not a test: the figure depends on the machine.
#
#   tools/boot-timing.sh [RUNS] [BOARDSIM]      BOARDSIM: build/release/boardsim by default
set -euo pipefail
runs=${1:-30}
boardsim=${2:-build/release/boardsim}
"$boardsim" boot -q >/dev/null
TIMEFORMAT='%3R %3U %3S'
times=$(for ((i = 0; i < runs; i++)); do { time "$boardsim" boot -q >/dev/null 2>&1; } 2>&1; done)
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wall=$(awk '{ print $1 * 1000 }' <<<"$times" | median)
cpu=$(awk '{ print ($2 + $3) * 1000 }' <<<"$times" | median)
echo "boardsim boot -q: median $wall ms of wall time, $cpu ms of CPU, over $runs runs"
