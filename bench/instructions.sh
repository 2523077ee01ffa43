#!/bin/sh
# SPDX-License-Identifier: MIT
# The instructions qorval executes, counted by callgrind (user space, the
# same on a fast or a slow or a busy machine), and the system calls it makes,
# counted by strace:
#   per uploaded byte:  one upload of a seeded file (KB, default 100) at
#                       19200 bit/s to a controller never short of buffers,
#                       from the satellite's UL_GO_RESP to its UL_ACK_RESP;
#                       on the screen also the bytes written to the terminal
#   per idle second:    waiting for a connect that never completes (20 s;
#                       WAIT=unheard: for a satellite out of reach, where the
#                       wait for its status is shown)
# each on the plain console and on the screen (a pseudo-terminal of 80 x 25),
# with the targets beside them. Needs valgrind and strace.
#
#   bench/instructions.sh
#   WHAT="upload-plain idle-plain" KB=200 bench/instructions.sh
#   WHAT=syscalls-plain bench/instructions.sh
set -eu
. "$(dirname "$0")/common.sh"

kb=${KB:-100}
speed=${SPEED:-19200}
window=${SECONDS_IDLE:-20}
what=${WHAT:-upload-plain upload-screen idle-plain idle-screen syscalls-plain syscalls-screen}
spare="--buffers=9999 --buffers-per-frame=1 --radio-bps=1000000"

need_tools valgrind callgrind_control strace

per_byte() { awk -v i="$1" -v b="$payload" 'BEGIN { printf "%.0f", i / b }'; }

bench_start
for job in $what; do
    console_mode=${job#*-}
    case $job in
        upload-*)
            counted_upload "$job" "$speed" "$kb" $spare
            n=$(per_byte "$count")
            if [ "$console_mode" = plain ]; then t=150; else t=1500; fi
            echo "upload of $payload bytes at $speed bit/s, $console_mode console:" \
                "$count instructions, $n per uploaded byte (target: at most $t, $(verdict "$n" $t))"
            if [ "$console_mode" = screen ]; then
                tb=$term_per_kb
                echo "  written to the terminal: $tb bytes per uploaded KB" \
                    "(target: at most 1024, $(verdict "$tb" 1024))"
            fi
            ;;
        idle-*)
            # Counted over a whole run, once waiting 5 s and once waiting
            # 5 s plus the window: their difference is the window's. (A dump
            # asked for while qorval rests in poll() for up to a minute would
            # come only when it wakes.)
            counts=
            for extra in 0 "$window"; do
                cg_wrap "$job-$extra" yes
                idle_start "${WAIT:-connect}" "$speed" 1 "$job-$extra"
                sleep $((5 + extra))
                stop_pid "$qorval_pid"
                stop_pid "$sim_pid"
                counts="$counts $(cg_summary "$cg_out")"
            done
            per_second=$(echo "$counts" | awk -v w="$window" '{ printf "%.0f", ($2 - $1) / w }')
            if [ "$console_mode" = plain ]; then t=12800; else t=150000; fi
            echo "idle at $speed bit/s, $console_mode console, waiting for the" \
                "$(idle_what "${WAIT:-connect}"), $window s: $per_second instructions a second" \
                "(target: at most $t, $(verdict "$per_second" $t))"
            ;;
        syscalls-*)
            qorval_wrap=
            on_data_start() {
                strace -f -c -o "$run/strace.txt" -p "$qorval_pid" 2>/dev/null &
                strace_pid=$!
                pids="$pids $strace_pid"
                sleep 0.5
            }
            on_data_end() {
                kill -INT "$strace_pid"
                wait "$strace_pid" 2>/dev/null || true
            }
            upload_run "$job" "$speed" "$kb" $spare
            calls=$(awk '$NF == "total" { print $4 }' "$run/strace.txt")
            n=$(awk -v c="$calls" -v b="$payload" 'BEGIN { printf "%.2f", c / b }')
            echo "upload of $payload bytes at $speed bit/s, $console_mode console: $calls system" \
                "calls, $n per uploaded byte$([ "$console_mode" = plain ] &&
                    echo " (target: at most 0.5, $(verdict "$n" 0.5))")"
            ;;
        *)
            echo "WHAT names upload-, idle- or syscalls- with plain or screen, not $job" >&2
            exit 2
            ;;
    esac
done
