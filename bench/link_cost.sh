#!/bin/sh
# SPDX-License-Identifier: MIT
# What an uploaded byte costs qorval on each of its two links, side by side
# over the same simulated radio (RADIO_BPS, 9600 unless set) in one run:
#
#   host mode:  qorval on the simulated controller's pseudo-terminal at
#               19200 bit/s, paced by the controller's free-buffer count;
#   soundcard:  qorval on `qorval-sim --agw`, the simulated soundcard TNC,
#               paced by the frames outstanding (AGWWINDOW 32);
#   KISS:       qorval on `qorval-sim --kiss`, the simulated KISS TNC, over
#               qorval's own AX.25 link (FULLDUP ON, TXDELAY 10; only with
#               LINKS naming it, as LINKS=kiss).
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
        kiss) kiss_upload_run "kiss-$2" "$kb" --radio-bps="$radio" ${KISS_SIM:-} ;;
    esac
}

# idle LINK: qorval waiting for a satellite out of reach on LINK (host or
# agw), counted by callgrind for $idle_s seconds; sets $per_second.
idle() {
    cg_wrap "idle-$1"
    waiting_start "$1" "idle-$1"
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
        if [ "$link" = kiss ]; then
            esc=$(cg_function 'qorval::kiss::encode_into(')
            line="$line, $(awk -v i="${esc:-0}" -v b="$payload" 'BEGIN { printf "%.1f", i / b }')"
            line="$line of them in the KISS escaping"
        fi
    fi
    case $link in
        host) echo "host mode  $line" ;;
        agw) echo "soundcard  $line" ;;
        kiss) echo "KISS       $line" ;;
    esac
done
if [ $counting = yes ]; then
    for link in ${LINKS:-host agw}; do
        [ "$link" = kiss ] && continue
        idle "$link"
        case $link in
            host) echo "host mode  idle, the satellite out of reach: $per_second instructions a second" ;;
            agw) echo "soundcard  idle, the satellite out of reach: $per_second instructions a second" ;;
        esac
    done
else
    echo "(valgrind is not installed: no instruction counts)"
fi
