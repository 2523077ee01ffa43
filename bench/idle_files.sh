#!/bin/sh
# SPDX-License-Identifier: MIT
# Idle CPU with many files waiting against one file, measured side by side
# over the same window (so the machine's load weighs on both alike): two
# simulators whose satellite is out of reach, two qorvals waiting
# disconnected, one with a single file and one with FILES (default 10000).
#
#   bench/idle_files.sh
#   FILES=50000 SECONDS_IDLE=60 bench/idle_files.sh
set -eu
. "$(dirname "$0")/common.sh"

speed=${SPEED:-9600}
window=${SECONDS_IDLE:-20}
files=${FILES:-10000}

bench_start
idle_start unheard "$speed" 1 one
one=$qorval_pid
idle_start unheard "$speed" "$files" many
many=$qorval_pid
t0=$(date +%s%N)
a0=$(cpu_ns "$one")
b0=$(cpu_ns "$many")
sleep "$window"
a1=$(cpu_ns "$one")
b1=$(cpu_ns "$many")
t1=$(date +%s%N)
stop_pid "$one"
stop_pid "$many"
w=$((t1 - t0))
echo "idle at $speed bit/s, $console_mode console, waiting for the $(idle_what unheard)," \
    "$((w / 1000000000)) s side by side:"
awk -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v w="$w" -v n="$files" 'BEGIN {
    printf "1 file waiting: %.3f %% of one core\n", 100 * a / w
    printf "%d files waiting: %.3f %% of one core\n", n, 100 * b / w
    r = a > 0 ? b / a : 0
    printf "ratio: %.2f (target: at most 2, %s)\n", r, r <= 2 ? "met" : "NOT met"
}'
