#!/bin/sh
# CPU qorval uses while it waits for the satellite: the simulated controller
# takes the connect request but never completes it, and the satellite sends
# no status broadcast, so qorval sits in its main loop with nothing to do.
# Its user + system time over the window is read from /proc/<pid>/stat.
#
#   bench/idle_cpu.sh                       9600 bit/s, 20 s, plain console
#   SPEED=19200 SECONDS_IDLE=60 bench/idle_cpu.sh
#   BENCH_CONSOLE=screen bench/idle_cpu.sh  with the real screen
set -eu
. "$(dirname "$0")/common.sh"

speed=${SPEED:-9600}
window=${SECONDS_IDLE:-20}

bench_start
new_run idle "$speed"
add_upload 1
start_sim "$speed" --bbstat-interval-ms=0 --connect-delay-ms=600000
start_qorval
# The set-up is over once the connect request has reached the controller.
wait_log 'CO .*connecting' 60
sleep 1

t0=$(date +%s%N)
c0=$(cpu_ticks "$qorval_pid")
sleep "$window"
c1=$(cpu_ticks "$qorval_pid")
t1=$(date +%s%N)

stop_pid "$qorval_pid"
wall_ms=$(((t1 - t0) / 1000000))
cpu_ms=$(((c1 - c0) * 1000 / clk_tck))
echo "idle at $speed bit/s, $console_mode console, $((wall_ms / 1000)) s:" \
    "$((c1 - c0)) ticks of $((1000 / clk_tck)) ms"
echo "idle CPU: $(percent "$cpu_ms" "$wall_ms") % of one core"
