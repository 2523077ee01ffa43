#!/bin/sh
# SPDX-License-Identifier: MIT
# The download station against the simulated server behind a KISS TNC at
# 9600 bit/s, in virtual time (qorval-bench-dl): a 50 KB file from nothing
# without loss and at 10 % frame loss each way, a directory of 200 headers
# from empty, the frames the station sent for each; then, counted by
# callgrind, the instructions of the station's own work (the simulated
# world left out) a second while it waits for a server it does not hear,
# and per frame heard while it takes the 50 KB file. Needs valgrind for the
# counts.
#
#   bench/download.sh
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
program=$build/bench/qorval-bench-dl
[ -x "$program" ] || cmake --build "$build" --target qorval-bench-dl >/dev/null
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qorval-dl-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

echo "Goals: a 50 KB file in at most 1.15 times its air time without loss, 1.5 times and"
echo "three requests at 10 % loss; 200 headers in at most 1.2 times their air time."
"$program" file
"$program" file 0.1
"$program" directory

if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind is needed for the instruction counts (apt-get install valgrind)" >&2
    exit 2
fi
# Only the station's loop counts: collection starts in it and stops in the
# world (its clock's wait, and the simulated TNC behind the line, entered
# through the bench's line: callgrind does not match the world's own
# templated names, so its work was counted as the station's).
count() {
    valgrind --tool=callgrind --callgrind-out-file="$scratch/out" --collect-atstart=no \
        --toggle-collect='qorval::dl::dl_main*' \
        --toggle-collect='*WatchedClock::wait*' \
        --toggle-collect='*CountingLine::read*' \
        --toggle-collect='*CountingLine::write*' \
        "$program" "$@" >"$scratch/stdout" 2>"$scratch/stderr"
    sed -n 's/^summary: //p' "$scratch/out"
}
short=$(count idle 60)
long=$(count idle 660)
awk -v a="$short" -v b="$long" 'BEGIN {
    per = (b - a) / 600
    printf "waiting: %.0f instructions a second (goal: at most 1000, %s)\n", per,
        per <= 1000 ? "met" : "NOT met" }'
whole=$(count file)
frames=$(sed -n 's/^file: \([0-9]*\) frames.*/\1/p' "$scratch/stdout")
awk -v a="$short" -v b="$whole" -v n="$frames" 'BEGIN {
    per = (b - a) / n
    printf "per frame heard: %.0f instructions, taking %d file frames and writing the file out (goal: at most 5000, %s)\n",
        per, n, per <= 5000 ? "met" : "NOT met" }'
