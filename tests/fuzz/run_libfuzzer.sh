#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds a libFuzzer target with clang (address and undefined-behaviour
# sanitizers) in its own build folder and fuzzes it for a while: by default
# fuzz_receiver (the receiver and the packet handler), starting from a copy
# of the corpus and the regression cases; fuzz_kiss (the KISS decoder and
# the AX.25 link) from a copy of kiss_corpus; fuzz_bcast (the broadcast
# codec, directory, file and request policy) from a copy of bcast_corpus. Needs clang and
# libclang-rt-14-dev (Debian).
#
#   tests/fuzz/run_libfuzzer.sh [SECONDS [BUILD_DIR [TARGET]]]
#
# The tests run it for 20 seconds. A longer run by hand, say ten minutes:
#
#   tests/fuzz/run_libfuzzer.sh 600
#
# A crashing input is left as crash-<hash> in BUILD_DIR (default
# build-fuzz in the source tree); put it in tests/fuzz/regressions/ once the
# fault is fixed, so the ordinary test run replays it from then on. New
# inputs the run found are kept in BUILD_DIR/corpus-found-TARGET; copy any that
# reach new paths into tests/fuzz/corpus/ to keep the seeds strong.
set -eu

seconds=${1:-20}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=${2:-$source_dir/build-fuzz}
target=${3:-fuzz_receiver}
# The target works in a scratch folder of its own, so every path given to it
# must be absolute.
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
jobs=${FUZZ_BUILD_JOBS:-2}

cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQORVAL_FUZZ=ON >/dev/null
cmake --build "$build_dir" --target "$target" -j "$jobs"

found="$build_dir/corpus-found-$target"
mkdir -p "$found"
seeds=""
case $target in
    fuzz_receiver)
        cp "$here"/corpus/* "$found"/
        seeds="-dict=$here/receiver.dict $here/regressions"
        ;;
    fuzz_kiss) cp "$here"/kiss_corpus/* "$found"/ ;;
    fuzz_bcast) cp "$here"/bcast_corpus/* "$found"/ ;;
esac

# A single process that ends by itself after the time given; nothing is
# left running.
# shellcheck disable=SC2086
exec "$build_dir/tests/fuzz/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build_dir/" "$found" $seeds
