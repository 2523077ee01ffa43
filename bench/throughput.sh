#!/bin/sh
# SPDX-License-Identifier: MIT
# The upload's payload throughput against the serial line's limit (10 bits a
# byte at the configured speed) and against the most that the host-mode
# framing leaves of it for this file, at 9600 and 19200 bit/s, with
#   spare buffers:  a controller that is never short of buffers and a radio
#                   far faster than the line, so the line alone sets the pace;
#   default radio:  the simulator's default controller and 9600 bit/s radio.
# The data phase runs from the satellite's UL_GO_RESP to its UL_ACK_RESP. The
# file is the same on every run (a seeded generator, BENCH_SEED).
#
#   bench/throughput.sh                    48 KB files
#   KB=200 SPEEDS=19200 bench/throughput.sh
set -eu
. "$(dirname "$0")/common.sh"

kb=${KB:-48}
speeds=${SPEEDS:-9600 19200}
spare="--buffers=9999 --buffers-per-frame=1 --radio-bps=1000000"

bench_start
for speed in $speeds; do
    for setup in spare default; do
        if [ $setup = spare ]; then
            upload_run "$setup-$speed" "$speed" "$kb" $spare
            what="spare buffers, radio 1000000 bit/s"
        else
            upload_run "$setup-$speed" "$speed" "$kb"
            what="default radio (9600 bit/s, 2000 buffers, 40 a frame)"
        fi
        r=$(rate)
        ceiling=$(framing_ceiling "$speed")
        echo "SPEED $speed, $what: $payload bytes in $data_ms ms"
        echo "throughput: $r bytes/s = $(percent "$r" $((speed / 10))) % of the line's limit," \
            "$(percent "$r" "$ceiling") % of the framing ceiling ($ceiling bytes/s)" \
            "$([ $setup = spare ] && echo "(target: at least 99 %)")"
    done
done
