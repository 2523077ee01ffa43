#!/bin/sh
# SPDX-License-Identifier: MIT
# The instructions the broadcast pieces take per frame heard, counted by
# callgrind: a 50 KB file's frames (decoded, classified, told to the request
# policy, taken by the file being received, checked when whole) and 200
# directory headers (the same, taken by the directory; "again": heard once
# more by a directory that holds them), each run with
# ROUNDS rounds and with none, the difference divided by the frames taken.
# Needs valgrind.
#
#   bench/bcast_cost.sh
#   ROUNDS=5 bench/bcast_cost.sh
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
rounds=${ROUNDS:-3}
program=$build/bench/qorval-bench-bcast
if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind is needed (apt-get install valgrind)" >&2
    exit 2
fi
[ -x "$program" ] || cmake --build "$build" --target qorval-bench-bcast >/dev/null
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qorval-bcast-cost.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

count() {
    valgrind --tool=callgrind --callgrind-out-file="$scratch/out" "$program" "$1" "$2" \
        >"$scratch/stdout" 2>"$scratch/stderr"
    sed -n 's/^summary: //p' "$scratch/out"
}

for what in file directory again; do
    base=$(count "$what" 0)
    full=$(count "$what" "$rounds")
    frames=$(sed -n 's/^\([0-9]*\) frames.*/\1/p' "$scratch/stdout")
    awk -v a="$base" -v b="$full" -v n="$frames" -v r="$rounds" -v w="$what" 'BEGIN {
        per = (b - a) / (n * r)
        printf "%s frames: %d per round, %.0f instructions per frame heard (target: at most 5000, %s)\n",
            w, n, per, per <= 5000 ? "met" : "NOT met" }'
done
