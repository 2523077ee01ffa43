#!/bin/sh
# SPDX-License-Identifier: MIT
# CPU qorval uses while it waits for the satellite, which sends no status
# broadcast: its run time over the window, read from /proc/<pid>/schedstat
# (or from the clock ticks of /proc/<pid>/stat).
#   WAIT=connect   the simulated controller takes the connect request but
#                  never completes it: qorval waits for the link (default)
#   WAIT=unheard   the satellite is out of reach: the connect attempt fails
#                  and qorval waits disconnected, where it also checks
#                  whether any file is left to upload
#   FILES=n        n files waiting to be uploaded (default 1)
#
#   bench/idle_cpu.sh                       9600 bit/s, 20 s, plain console
#   SPEED=19200 SECONDS_IDLE=60 bench/idle_cpu.sh
#   BENCH_CONSOLE=screen bench/idle_cpu.sh  with the real screen
#   WAIT=unheard FILES=10000 bench/idle_cpu.sh
set -eu
. "$(dirname "$0")/common.sh"

speed=${SPEED:-9600}
window=${SECONDS_IDLE:-20}
files=${FILES:-1}
wait_for=${WAIT:-connect}

bench_start
idle_start "$wait_for" "$speed" "$files"
t0=$(date +%s%N)
c0=$(cpu_ns "$qorval_pid")
sleep "$window"
c1=$(cpu_ns "$qorval_pid")
t1=$(date +%s%N)

stop_pid "$qorval_pid"
echo "idle at $speed bit/s, $console_mode console, waiting for the $(idle_what "$wait_for")," \
    "$files file(s) waiting, $(((t1 - t0) / 1000000000)) s:" \
    "$(awk -v ns=$((c1 - c0)) 'BEGIN { printf "%.1f", ns / 1e6 }') ms of CPU"
echo "idle CPU: $(awk -v c=$((c1 - c0)) -v w=$((t1 - t0)) 'BEGIN { printf "%.3f", 100 * c / w }') %" \
    "of one core"
