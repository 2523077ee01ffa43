#!/bin/sh
# SPDX-License-Identifier: MIT
# What qorval costs while it waits, on its screen and per file, every figure
# in one run, each beside its goal (instructions counted by callgrind and
# system calls by strace, so the figures do not depend on the machine or its
# load):
#
#   waiting      while waiting for a satellite out of reach (SECONDS_WAITING,
#                130 unless set: the loop rests up to a minute at a time, so
#                the window holds a few of its wakes), instructions a second
#                on the plain console and on the screen and system calls a
#                second on the plain console, host mode and soundcard TNC,
#                six runs side by side
#   screen       one upload on the screen (host mode, 100 KB at 19200 bit/s,
#                a controller never short of buffers): instructions per
#                uploaded byte and bytes written to the terminal per KB
#   files        small files uploaded in one pass (FILE_COUNTS, "100 1000"
#                unless set): the instructions of the whole run less those of
#                a run with one file, per further file; each file takes the
#                second of the acknowledgement's cue, so 1,000 take twenty
#                minutes
#   folder       10,000 files waiting and one more arriving: the folder reads
#                (strace) and the instructions in the 5 s after it, beyond
#                those of 5 s without a change
#   agw          the soundcard TNC over a simulated radio without a limit (no
#                key-up time, 10 Mbit/s), a 256 KB file: the payload rate
#
#   bench/figures.sh
#   FIGURES="waiting screen" SECONDS_WAITING=300 bench/figures.sh
#   FILE_COUNTS=100 bench/figures.sh
set -eu
. "$(dirname "$0")/common.sh"

figures=${FIGURES:-waiting screen files folder agw}
wait_s=${SECONDS_WAITING:-130}
file_counts=${FILE_COUNTS:-100 1000}
spare="--buffers=9999 --buffers-per-frame=1 --radio-bps=1000000"

need_tools valgrind callgrind_control strace


# folder_reads FILE: how often the strace log FILE shows the folder opened
# for reading its names.
folder_reads() { grep -c 'O_DIRECTORY' "$1" || true; }

# small_files_run COUNT: a whole run under callgrind that uploads COUNT small
# files (200 bytes behind their header) in one pass; sets $count to its
# instructions.
small_files_run() {
    new_run "files-$1" 19200
    "$fill" 200 "${BENCH_SEED:-1}" >"$run/body.bin"
    "$build/qorval-pfh" make --from QQ1ABC --to ALL --title Small --type 1 \
        "$run/body.bin" -o "$run/small" >/dev/null
    i=1
    while [ $i -le "$1" ]; do
        cp "$run/small.out" "$run/$(printf 'S%05d.out' $i)"
        i=$((i + 1))
    done
    rm -f "$run/body.bin" "$run/small.out"
    start_sim 19200 $spare
    cg_wrap "files-$1" yes
    start_qorval
    waited=0
    while kill -0 "$qorval_pid" 2>/dev/null && [ $waited -lt $(($1 * 30 + 1200)) ]; do
        sleep 0.2
        waited=$((waited + 1))
    done
    stop_pid "$qorval_pid"
    stop_pid "$sim_pid"
    qorval_wrap=
    done_files=$(find "$run/satellite" -name '*.done' | wc -l)
    if [ "$done_files" -ne "$1" ]; then
        echo "the run with $1 files finished $done_files of them" >&2
        exit 1
    fi
    count=$(cg_summary "$cg_out")
}

bench_start
for figure in $figures; do
    case $figure in
        waiting)
            # Six runs side by side: four under callgrind, two under strace.
            for link in host agw; do
                for console_mode in plain screen; do
                    cg_wrap "waiting-$link-$console_mode"
                    waiting_start "$link" "waiting-$link-$console_mode"
                    eval "counted_${link}_$console_mode=\"$qorval_pid $cg_out\""
                done
                console_mode=plain
                qorval_wrap=
                waiting_start "$link" "syscalls-$link"
                strace -f -c -o "$run/strace.txt" -p "$qorval_pid" 2>/dev/null &
                eval "traced_$link=\"$! $run/strace.txt\""
                pids="$pids $!"
            done
            sleep 0.5
            for counted in "$counted_host_plain" "$counted_host_screen" "$counted_agw_plain" \
                "$counted_agw_screen"; do
                callgrind_control --instr=on "${counted% *}" >/dev/null 2>&1
            done
            t0=$(date +%s%N)
            sleep "$wait_s"
            line="waiting for a satellite, instructions a second:"
            for which in host_plain host_screen agw_plain agw_screen; do
                eval "counted=\$counted_$which"
                qorval_pid=${counted% *}
                cg_out=${counted#* }
                per_s=$(awk -v i="$(cg_count)" -v ns=$(($(date +%s%N) - t0)) \
                    'BEGIN { printf "%.0f", i * 1e9 / ns }')
                case $which in *plain) goal=1000 ;; *) goal=4000 ;; esac
                line="$line $(echo "$which" | tr _ ' ') $per_s ($(verdict "$per_s" $goal)),"
            done
            echo "$line goal: at most 1000 plain, 4000 screen"
            t1=$(date +%s%N)
            line="waiting for a satellite, system calls a second, plain:"
            for link in host agw; do
                eval "traced=\$traced_$link"
                kill -INT "${traced% *}"
                wait "${traced% *}" 2>/dev/null || true
                per_s=$(awk -v ns=$((t1 - t0)) '$NF == "total" { printf "%.1f", $4 * 1e9 / ns }' \
                    "${traced#* }")
                line="$line $link $per_s ($(verdict "$per_s" 5)),"
            done
            echo "$line goal: at most 5"
            stop_all
            qorval_wrap=
            ;;
        screen)
            console_mode=screen
            counted_upload screen 19200 100 $spare
            console_mode=plain
            qorval_wrap=
            per_b=$(awk -v i="$count" -v b="$payload" 'BEGIN { printf "%.0f", i / b }')
            echo "an upload on the screen (host mode): $per_b instructions per uploaded byte" \
                "($(verdict "$per_b" 400), goal: at most 400), $term_per_kb terminal bytes per" \
                "uploaded KB ($(verdict "$term_per_kb" 200), goal: at most 200)"
            ;;
        files)
            small_files_run 1
            one=$count
            line="small files in one pass, instructions per file beyond the first:"
            for k in $file_counts; do
                small_files_run "$k"
                m=$(awk -v a="$count" -v b="$one" -v k="$k" 'BEGIN { printf "%.3f", (a - b) / (k - 1) / 1e6 }')
                line="$line $k files $m M ($(verdict "$m" 0.1)),"
            done
            echo "$line goal: at most 0.1 M at 1000, flat"
            ;;
        folder)
            cg_wrap folder
            idle_start unheard 9600 10000 folder-count
            # The folder is made moments before: its time settles first.
            sleep 5
            cg_on
            sleep 5
            quiet=$(cg_count)
            touch "$run/W99999.out"
            sleep 5
            changed=$(cg_count)
            stop_pid "$qorval_pid"
            stop_pid "$sim_pid"
            qorval_wrap=
            idle_start unheard 9600 10000 folder-reads
            sleep 5
            strace -f -e trace=openat -o "$run/quiet.txt" -p "$qorval_pid" 2>/dev/null &
            strace_pid=$!
            pids="$pids $strace_pid"
            sleep 5
            kill -INT "$strace_pid"
            wait "$strace_pid" 2>/dev/null || true
            strace -f -e trace=openat -o "$run/changed.txt" -p "$qorval_pid" 2>/dev/null &
            strace_pid=$!
            pids="$pids $strace_pid"
            sleep 0.5
            touch "$run/W99999.out"
            sleep 5
            kill -INT "$strace_pid"
            wait "$strace_pid" 2>/dev/null || true
            stop_pid "$qorval_pid"
            stop_pid "$sim_pid"
            m=$(awk -v a="$changed" -v b="$quiet" 'BEGIN { printf "%.2f", (a - b) / 1e6 }')
            echo "10,000 files waiting, one more arriving: $(folder_reads "$run/changed.txt")" \
                "folder reads and $m M instructions in the 5 s after it; 5 s without a change:" \
                "$(folder_reads "$run/quiet.txt") folder reads (goal: at most one read a change)"
            ;;
        agw)
            agw_upload_run nolimit 256 --radio-bps=10000000 --txdelay-ms=0
            echo "soundcard TNC, a simulated radio without a limit: $(rate) bytes/s" \
                "($payload bytes)"
            ;;
        *)
            echo "FIGURES names waiting, screen, files, folder or agw, not $figure" >&2
            exit 2
            ;;
    esac
done
