#!/bin/sh
# SPDX-License-Identifier: MIT
# qorval's CPU (user + system) per uploaded kilobyte over the data phase of
# one upload, with a controller that is never short of buffers.
#
#   bench/upload_cpu.sh                 200 KB at 19200 bit/s, plain console
#   KB=100 SPEED=9600 BENCH_CONSOLE=screen bench/upload_cpu.sh
set -eu
. "$(dirname "$0")/common.sh"

kb=${KB:-200}
speed=${SPEED:-19200}

bench_start
upload_run upload "$speed" "$kb" --buffers=9999 --buffers-per-frame=1 --radio-bps=1000000
cpu_ms=$(awk -v ns="$data_ns" 'BEGIN { printf "%.1f", ns / 1e6 }')
echo "upload of $payload bytes at $speed bit/s, $console_mode console: $cpu_ms ms of CPU" \
    "in $data_ms ms ($(percent "$cpu_ms" "$data_ms") % of one core)"
awk -v ms="$cpu_ms" -v b="$payload" \
    'BEGIN { printf "CPU per uploaded KB: %.2f ms\n", ms * 1024 / b }'
