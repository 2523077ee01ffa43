#!/bin/sh
# SPDX-License-Identifier: MIT
# CPU qorval uses once a line under it hangs up, in three faults:
#   setup     the controller dies (qorval-sim killed) during the TNC set-up
#   idle      the serial line hangs up while qorval waits and sends nothing
#             (the satellite out of reach)
#   terminal  the terminal under the screen closes (its pseudo-terminal's
#             other side killed) while qorval waits: the close-up that
#             follows the hang-up
# For each: how long qorval took to end after the fault, its exit code, and
# its CPU over the WINDOW seconds after the fault (default 5) as a share of
# one core. A run that spins shows close to 100 %.
#
#   bench/hangup_cpu.sh
#   FAULTS="idle terminal" WINDOW=10 bench/hangup_cpu.sh
set -eu
. "$(dirname "$0")/common.sh"

window=${WINDOW:-5}
faults=${FAULTS:-"setup idle terminal"}

# ended PID: true once the process has exited (a zombie not yet reaped, or
# gone); its CPU figures stay readable while it is a zombie.
ended() {
    [ ! -r /proc/"$1"/stat ] && return 0
    state=$(sed 's/^.*) //' /proc/"$1"/stat | awk '{ print $1 }')
    [ "$state" = Z ] || [ "$state" = X ]
}

# cpu_or LAST PID: the process's CPU so far in ns, or LAST once it is gone
# (the shell may have reaped it already).
cpu_or() {
    v=$(cpu_ns "$2" 2>/dev/null) || v=
    case $v in
        '' | *[!0-9]*) echo "$1" ;;
        *) echo "$v" ;;
    esac
}

# fault KILL_PID: qorval's CPU and the time noted, then KILL_PID killed.
fault() {
    c0=$(cpu_ns "$qorval_pid")
    t0=$(date +%s%N)
    kill -KILL "$1"
}

# after_fault: from the fault on, WINDOW seconds or until qorval has ended:
# prints the figures of $fault. A qorval that ends at once may be gone
# before its last milliseconds are read; they are within "ended after".
after_fault() {
    c1=$c0
    t1=$t0
    end_ms=
    n=0
    while [ $n -lt $((window * 20)) ]; do
        if ended "$qorval_pid"; then
            end_ms=$((($(date +%s%N) - t0) / 1000000))
            break
        fi
        c1=$(cpu_or "$c1" "$qorval_pid")
        t1=$(date +%s%N)
        sleep 0.05
        n=$((n + 1))
    done
    c1=$(cpu_or "$c1" "$qorval_pid")
    # The window, or the time it ran on when it did not end within it.
    span=$((window * 1000000000))
    [ $((t1 - t0)) -gt $span ] && span=$((t1 - t0))
    # Only a child of ours tells its exit code; on the screen qorval is
    # script's.
    code=
    if [ -n "$end_ms" ] && [ "$console_mode" = plain ]; then
        wait "$qorval_pid" 2>/dev/null && code=", exit 0" || code=", exit $?"
    fi
    echo "$fault: ended after ${end_ms:-more than $((window * 1000))} ms$code," \
        "CPU $(awk -v ns=$((c1 - c0)) 'BEGIN { printf "%.1f", ns / 1e6 }') ms in the" \
        "${window} s after the fault: $(percent $((c1 - c0)) "$span") % of one core"
    stop_pid "$qorval_pid"
}

bench_start
for fault in $faults; do
    case $fault in
        setup)
            console_mode=plain
            new_run setup 9600
            # Enough lines that the set-up is still under way at the kill.
            for p in TXDELAY MAXFRAME PACLEN FRACK RESPTIME PERSIST SLOTTIME RETRY; do
                echo "$p 10" >>"$run/QORVAL.TNC"
            done
            add_upload 1
            start_sim 9600
            start_qorval
            wait_log 'cmd "' 60
            fault "$sim_pid"
            after_fault
            ;;
        idle)
            console_mode=plain
            idle_start unheard 9600 1 idle
            fault "$sim_pid"
            after_fault
            ;;
        terminal)
            console_mode=screen
            idle_start unheard 9600 1 terminal
            # The screen's terminal goes: script holds its other side.
            fault "$wrapper"
            after_fault
            stop_pid "$sim_pid"
            ;;
        *)
            echo "FAULTS holds setup, idle and terminal, not $fault" >&2
            exit 2
            ;;
    esac
done
