#!/bin/sh
# SPDX-License-Identifier: MIT
# What a lost frame costs the KISS link: the upload's payload rate through
# the simulated KISS TNC (qorval-sim --kiss) at 9600 bit/s, window 32,
# full duplex, with a share of the frames on the air lost each way, against
# a satellite that negotiates selective reject and against one that offers
# REJ alone (--server-rej-only). Each rate is printed beside the loss-free
# rate of the same peer and, with SREJ, beside its goal: at 1 / 5 / 10 %
# loss 90 / 80 / 70 % of (1 - loss) times the loss-free rate. The losses
# are the simulator's seeded draws (--seed), so a run repeats.
#
#   bench/srej_loss.sh                  a 16 KB file, 0 1 5 10 % loss
#   KB=32 LOSSES="0 5" bench/srej_loss.sh
#   SEED=9 bench/srej_loss.sh          other draws of the same losses
set -eu
. "$(dirname "$0")/common.sh"

kb=${KB:-16}
losses=${LOSSES:-0 1 5 10}
peers=${PEERS:-srej rej}
seed=${SEED:-7}

# start_kiss_sim OPTION...: start_port_sim as the KISS TNC from port 8060, with
# a window of 32.
start_kiss_sim() {
    start_port_sim kiss 8060 "KISS TNC on" \
        'KISS       127.0.0.1:%s\nAX25WINDOW 32\nFULLDUP    ON\nTXDELAY    10\n' "$@"
}

# kiss_upload_run NAME LOSS PEER: one upload at LOSS % through a fresh
# simulator, measured by data_phase; sets $payload and $data_ms.
kiss_upload_run() {
    new_run "$1" 9600
    add_upload "$kb"
    peer_opt=
    [ "$3" = rej ] && peer_opt=--server-rej-only
    # shellcheck disable=SC2086 # no option or one
    start_kiss_sim --radio-bps=9600 --server-window=32 --loss="$2" --seed="$seed" $peer_opt
    start_qorval
    data_phase $((kb * 40 + 120))
}

bench_start
for peer in $peers; do
    base=
    for loss in $losses; do
        kiss_upload_run "$peer-$loss" "$loss" "$peer"
        r=$(rate)
        [ -z "$base" ] && base=$r
        line="$peer peer, $loss % lost: $r bytes/s"
        if [ "$loss" != 0 ]; then
            line="$line = $(percent "$r" "$(awk -v b="$base" -v l="$loss" \
                'BEGIN { printf "%.1f", b * (1 - l / 100) }')") % of (1 - loss) x $base"
            if [ "$peer" = srej ]; then
                case $loss in
                    1) goal=90 ;;
                    5) goal=80 ;;
                    10) goal=70 ;;
                    *) goal= ;;
                esac
                [ -n "$goal" ] && line="$line (goal: at least $goal %)"
            fi
        else
            line="$line (loss-free, $(percent "$r" 1200) % of the radio's 1200 bytes/s)"
        fi
        echo "$line"
    done
done
