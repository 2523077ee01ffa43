#!/bin/sh
# SPDX-License-Identifier: MIT
# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in
# a build folder of its own: a finding ends the test that met it, so the
# run fails. The libFuzzer runs are left out (they build with the
# sanitizers already). Usage: tests/sanitize.sh [BUILD_FOLDER [CTEST ARGS]]
# JOBS sets the parallel jobs (default 6).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-sanitize}
[ $# -gt 0 ] && shift
jobs=${JOBS:-6}
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$sanitizers -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizers"
cmake --build "$build" -j"$jobs"
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS UBSAN_OPTIONS
ctest --test-dir "$build" -j"$jobs" --output-on-failure -E '_libfuzzer_' "$@"
