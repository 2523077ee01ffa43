#!/bin/sh
# SPDX-License-Identifier: MIT
# A build with -DBUILD_TESTING=OFF needs no GoogleTest: it configures with
# GoogleTest hidden from CMake, and makes the programs but no test, tool or
# benchmark.
#   check_without_tests.sh SOURCE
set -eu
src=$1
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
if ! cmake -S "$src" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    >"$build/configure.log" 2>&1; then
    cat "$build/configure.log"
    exit 1
fi
targets=$(cmake --build "$build" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
for wanted in qorval qorval-sim qorval-pfh install; do
    echo "$targets" | grep -qx "$wanted" || { echo "no target $wanted"; exit 1; }
done
unwanted=$(echo "$targets" | grep -E '^(test_|fuzz_|qorval-transcript$|qorval-bench|audio-relay$|modem-pair$|agw-bulk$|bench$)' || true)
if [ -n "$unwanted" ]; then
    echo "targets that serve the tests:" $unwanted
    exit 1
fi
echo "configured without GoogleTest: $(echo "$targets" | grep -c .) targets"
