#!/bin/sh
# SPDX-License-Identifier: MIT
# What an uploaded byte costs qorval on each of its two links, side by side
# over the same simulated radio (RADIO_BPS, 9600 unless set) in one run:
#
#   host mode:  qorval on the simulated controller's pseudo-terminal at
#               19200 bit/s, paced by the controller's free-buffer count;
#   soundcard:  qorval on `qorval-sim --agw`, the simulated soundcard TNC,
#               paced by the frames outstanding (AGWWINDOW 32).
#
# For each: the payload rate (the server's go to its acknowledgement), the
# instructions per uploaded byte (callgrind, user space: the same on any
# machine) and qorval's CPU per uploaded KB (user + system, scheduler time),
# from two separate runs, so that the counting does not slow the timed one;
# then the instructions a second while qorval waits for a satellite out of
# reach (SECONDS_IDLE, 20 unless set). Needs valgrind for the instructions
# (without it, only the CPU).
#
#   bench/link_cost.sh                    a 32 KB file at 9600 bit/s
#   KB=64 RADIO_BPS=1200 bench/link_cost.sh
set -eu
. "$(dirname "$0")/common.sh"

kb=${KB:-32}
radio=${RADIO_BPS:-9600}
idle_s=${SECONDS_IDLE:-20}
agw_port=

# A free port for the simulated soundcard TNC: the simulator says when it
# listens and ends at once when the port is taken.
start_agw_sim() {
    for p in 8040 8041 8042 8043 8044 8045 8046 8047 8048 8049; do
        "$build/qorval-sim" --agw "$p" --dir "$run/satellite" "$@" 2>"$run/sim.log" &
        sim_pid=$!
        n=0
        while kill -0 "$sim_pid" 2>/dev/null && ! grep -q "soundcard TNC on" "$run/sim.log" &&
            [ $n -lt 100 ]; do
            sleep 0.05
            n=$((n + 1))
        done
        if grep -q "soundcard TNC on" "$run/sim.log"; then
            pids="$pids $sim_pid"
            agw_port=$p
            return
        fi
        wait "$sim_pid" 2>/dev/null || true
    done
    echo "no free port for the simulated soundcard TNC (8040 to 8049)" >&2
    exit 1
}

# agw_upload_run NAME KILOBYTES SIM_OPTION...: upload_run's twin on the
# simulated soundcard TNC; sets the same figures.
agw_upload_run() {
    name=$1
    kb=$2
    shift 2
    new_run "$name" 9600
    add_upload "$kb"
    start_agw_sim "$@"
    sed -i '/^DEVICE/d' "$run/QORVAL.CFG"
    printf 'AGW       127.0.0.1:%s\nAGWWINDOW 32\n' "$agw_port" >>"$run/QORVAL.CFG"
    start_qorval
    data_phase $((kb * 20 + 120))
}

# one LINK COUNT: an upload on LINK (host or agw); COUNT=yes under callgrind.
one() {
    if [ "$2" = yes ]; then
        cg_wrap "$1"
        on_data_start() { cg_on; }
        on_data_end() { count=$(cg_count); }
    else
        qorval_wrap=
        on_data_start() { :; }
        on_data_end() { :; }
    fi
    case $1 in
        host) upload_run "host-$2" 19200 "$kb" --radio-bps="$radio" ${HOST_SIM:-} ;;
        agw) agw_upload_run "agw-$2" "$kb" --radio-bps="$radio" ${AGW_SIM:-} ;;
    esac
}

# idle LINK: qorval waiting for a satellite out of reach on LINK (host or
# agw), counted by callgrind for $idle_s seconds; sets $per_second.
idle() {
    cg_wrap "idle-$1"
    case $1 in
        host) idle_start unheard 19200 1 idle-host ;;
        agw)
            new_run idle-agw 9600
            add_upload 1
            start_agw_sim --bbstat-interval-ms=0 --call=QQ8XXX
            sed -i '/^DEVICE/d' "$run/QORVAL.CFG"
            printf 'AGW       127.0.0.1:%s\n' "$agw_port" >>"$run/QORVAL.CFG"
            start_qorval
            wait_log 'down \(' 300
            sleep 2
            ;;
    esac
    per_second=$(cg_per_second "$idle_s")
    stop_pid "$qorval_pid"
    stop_pid "$sim_pid"
}

bench_start
counting=no
command -v valgrind >/dev/null 2>&1 && command -v callgrind_control >/dev/null 2>&1 && counting=yes
for link in ${LINKS:-host agw}; do
    one "$link" no
    cpu=$(awk -v ns="$data_ns" -v b="$payload" 'BEGIN { printf "%.2f", ns / 1e6 * 1024 / b }')
    line="$payload bytes at $(rate) bytes/s over a $radio bit/s radio, $cpu ms of CPU per KB"
    if [ $counting = yes ]; then
        one "$link" yes
        line="$line, $(awk -v i="$count" -v b="$payload" 'BEGIN { printf "%.0f", i / b }')"
        line="$line instructions per byte"
    fi
    case $link in
        host) echo "host mode  $line" ;;
        agw) echo "soundcard  $line" ;;
    esac
done
if [ $counting = yes ]; then
    for link in ${LINKS:-host agw}; do
        idle "$link"
        case $link in
            host) echo "host mode  idle, the satellite out of reach: $per_second instructions a second" ;;
            agw) echo "soundcard  idle, the satellite out of reach: $per_second instructions a second" ;;
        esac
    done
else
    echo "(valgrind is not installed: no instruction counts)"
fi
