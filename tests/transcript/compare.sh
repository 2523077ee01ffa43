#!/bin/sh
# SPDX-License-Identifier: MIT
# Compares everything observable of two fixed whole runs (serial bytes, log,
# trace, screen transcript, exit codes, file names) between a revision and
# the working tree:  tests/transcript/compare.sh [REVISION]   (default: main)
# Builds the revision in a scratch worktree; exits 0 when all are identical.
# The simulated server puts the machine's time into its login response, so
# both runs are made at one fixed time (faketime, Debian package faketime)
# when it is there; without it the login lines and their bytes differ.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
rev=${1:-main}
scratch=$(mktemp -d)
trap 'git -C "$top" worktree remove --force "$scratch/old" >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
git -C "$top" worktree add --detach "$scratch/old" "$rev" >/dev/null
for side in old new; do
    src=$top
    [ "$side" = old ] && src=$scratch/old
    cmake -S "$src" -B "$scratch/build-$side" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$scratch/build-$side" -j6 --target qorval-transcript >/dev/null
    if command -v faketime >/dev/null; then
        (cd "$scratch" && TZ=UTC faketime -f "@2024-01-01 00:00:00" \
            "$scratch/build-$side/tests/qorval-transcript" "$scratch/out-$side")
    else
        (cd "$scratch" && TZ=UTC "$scratch/build-$side/tests/qorval-transcript" "$scratch/out-$side")
    fi
done
if diff -r "$scratch/out-old" "$scratch/out-new" >"$scratch/diff"; then
    echo "identical: $(ls "$scratch/out-new" | tr '\n' ' ')($(wc -c <"$scratch/out-new/serial.bin") serial bytes, $(wc -l <"$scratch/out-new/screen.txt") screen pieces)"
else
    head -c 3000 "$scratch/diff"
    echo
    echo "DIFFERENT"
    exit 1
fi
