#!/bin/sh
# SPDX-License-Identifier: MIT
# qorval over two real software modems (direwolf, through tools/audio-relay,
# in a network namespace of their own) against the raw rate of the same
# link, side by side on the same pair of modems:
#
#   raw:    tools/agw-bulk, the bytes of the upload file in `D` frames of 128
#           bytes as fast as the link takes them (RAW_WINDOW frames kept
#           outstanding, 32 unless set; 0 hands the modem all at once), from
#           link-up to the last byte received;
#   qorval: the upload of the same file through one modem to
#           `qorval-sim --agw-client` on the other, from the satellite's
#           UL_GO_RESP to its UL_ACK_RESP: over the modem's AGW interface
#           (its own AX.25 link) for each AGWWINDOW asked for, and over its
#           KISS port (qorval's AX.25 link) for each AX25WINDOW asked for,
#           with KISS_CFG's lines in QORVAL.CFG (none unless set: qorval's
#           defaults, the modem's radio settings its own).
#
# Setups: 9600 bit/s with TXDELAY 10 and EMAXFRAME 32 (16 KB), 9600 bit/s
# with the modems' default settings (16 KB), 1200 bit/s with the defaults
# (4 KB). It needs root (for the namespace) and the package direwolf.
#
#   bench/soundcard.sh                      every setup, both links, window 32
#   AGWWINDOWS="7 16 32" bench/soundcard.sh
#   LINKS=kiss AX25WINDOWS="32 64" KISS_CFG="FULLDUP ON" bench/soundcard.sh
#   SETUPS=fast bench/soundcard.sh          fast, default and/or slow
#   RAW_WINDOW=0 bench/soundcard.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)

# The modems listen on every address: everything runs in a fresh network
# namespace, entered by running this script again inside one.
if [ -z "${QORVAL_BENCH_NETNS:-}" ]; then
    if ! command -v direwolf >/dev/null; then
        echo "soundcard.sh: direwolf is not installed (Debian package direwolf)" >&2
        exit 2
    fi
    QORVAL_BENCH_NETNS=1 exec unshare -n "$here/soundcard.sh" "$@"
fi

. "$here/common.sh"

windows=${AGWWINDOWS:-32}
kiss_windows=${AX25WINDOWS:-32}
kiss_cfg=${KISS_CFG:-}
links=${LINKS:-agw kiss}
kiss_port=8003
raw_window=${RAW_WINDOW:-32}
setups=${SETUPS:-fast default slow}
tools=$build/tools

bench_start
if [ ! -x "$tools/modem-pair" ] || [ ! -x "$tools/agw-bulk" ] || [ ! -x "$tools/audio-relay" ]; then
    cmake --build "$build" -j4 --target modem-pair agw-bulk audio-relay >/dev/null
fi

# start_modems NAME MODEM-PAIR-OPTION...: sets $modems_pid once both answer.
start_modems() {
    air=$scratch/$1-air
    shift
    mkdir -p "$air"
    "$tools/modem-pair" --dir "$air" "$@" >"$air/ready" 2>&1 &
    modems_pid=$!
    pids="$pids $modems_pid"
    n=0
    while ! grep -q "modem-pair:" "$air/ready"; do
        if [ $n -ge 600 ]; then
            echo "the modems did not come up" >&2
            exit 1
        fi
        sleep 0.1
        n=$((n + 1))
    done
    if ! grep -q ": ready" "$air/ready"; then
        cat "$air/ready" >&2
        exit 1
    fi
}

# raw_run BYTES: sets $raw_ms and $raw_rate.
raw_run() {
    line=$("$tools/agw-bulk" --send 127.0.0.1:8001 --receive 127.0.0.1:8002 --bytes "$1" \
        --frame 128 --window "$raw_window" --timeout 900)
    raw_ms=$(echo "$line" | sed 's/.* in \([0-9]*\) ms.*/\1/')
    raw_rate=$(awk -v b="$1" -v ms="$raw_ms" 'BEGIN { printf "%.0f", b * 1000 / ms }')
}

# qorval_run LINK NAME KILOBYTES WINDOW: one upload through the modems over
# LINK (agw or kiss), measured by data_phase; sets $payload too.
qorval_run() {
    new_run "$2" 9600
    sed -i '/^DEVICE/d' "$run/QORVAL.CFG"
    if [ "$1" = agw ]; then
        printf 'AGW       127.0.0.1:8001\nAGWWINDOW %s\n' "$4" >>"$run/QORVAL.CFG"
    else
        printf 'KISS       127.0.0.1:%s\nAX25WINDOW %s\n%s\n' "$kiss_port" "$4" "$kiss_cfg" \
            >>"$run/QORVAL.CFG"
    fi
    shift
    add_upload "$2"
    "$build/qorval-sim" --agw-client 127.0.0.1:8002 --dir "$run/satellite" \
        --bbstat-interval-ms=5000 --no-bbstat-while-linked 2>"$run/sim.log" &
    sim_pid=$!
    pids="$pids $sim_pid"
    # qorval tries to connect at once and gives the attempt up when it hears
    # a status meanwhile: it starts right after the first broadcast.
    n=0
    while ! grep -q 'agw: BBSTAT' "$run/sim.log"; do
        if ! kill -0 "$sim_pid" 2>/dev/null || [ $n -ge 300 ]; then
            echo "qorval-sim did not come on the air:" >&2
            cat "$run/sim.log" >&2
            exit 1
        fi
        sleep 0.1
        n=$((n + 1))
    done
    start_qorval
    data_phase $(($2 * 20 + 120))
}

for setup in $setups; do
    case $setup in
        fast) kb=16 what="9600 bit/s, TXDELAY 10, EMAXFRAME 32" opts="--txdelay 10 --emaxframe 32" ;;
        default) kb=16 what="9600 bit/s, default settings" opts="" ;;
        slow) kb=4 what="1200 bit/s, default settings" opts="--modem 1200" ;;
        *)
            echo "SETUPS holds fast, default or slow, not $setup" >&2
            exit 2
            ;;
    esac
    # shellcheck disable=SC2086
    start_modems "$setup" $opts --kiss-a "$kiss_port"
    for link in $links; do
        case $link in
            agw) key=AGWWINDOW ws=$windows ;;
            kiss) key=AX25WINDOW ws=$kiss_windows ;;
            *)
                echo "LINKS holds agw or kiss, not $link" >&2
                exit 2
                ;;
        esac
        for w in $ws; do
            qorval_run "$link" "$setup-$link-$w" "$kb" "$w"
            raw_run "$payload"
            r=$(rate)
            echo "$what, $payload bytes: raw $raw_rate bytes/s ($raw_ms ms)," \
                "qorval $key $w $r bytes/s ($data_ms ms) = $(percent "$r" "$raw_rate") % of raw," \
                "qorval CPU $((data_ns / 1000000)) ms" \
                "($(awk -v ns="$data_ns" -v b="$payload" \
                    'BEGIN { printf "%.2f", ns / 1e6 * 1024 / b }') ms per KB)," \
                "modem warnings: $(grep -c 'queue is out of control' "$air/a/direwolf.log" || true)"
        done
    done
    stop_pid "$modems_pid"
done
