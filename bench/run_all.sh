#!/bin/sh
# Every benchmark in turn, with their default settings (about six minutes):
# idle CPU on the plain console and on the screen, at 9600 and 19200 bit/s,
# CPU per uploaded KB on both, and the throughput table.
#
#   bench/run_all.sh
#   BUILD=dir bench/run_all.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)

for speed in 9600 19200; do
    for console in plain screen; do
        SPEED=$speed BENCH_CONSOLE=$console "$here/idle_cpu.sh"
    done
done
for console in plain screen; do
    BENCH_CONSOLE=$console "$here/upload_cpu.sh"
done
"$here/throughput.sh"
