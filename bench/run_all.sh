#!/bin/sh
# SPDX-License-Identifier: MIT
# Every benchmark in turn, with their default settings (about forty
# minutes, more with the soundcard TNCs): idle CPU on the plain console and
# on the screen, at 9600 and 19200 bit/s, idle CPU with 10,000 files waiting
# against one, CPU after a line hangs up, CPU per uploaded KB on both, the
# throughput table, the instruction and system-call counts and the figures
# of waiting, the screen and many files (when valgrind and strace are
# there), the two links side by side over the same simulated radio, what a
# lost frame costs the KISS link with and without selective reject, and the
# rates over two real software modems (with direwolf, as root).
#
#   bench/run_all.sh
#   BUILD=dir bench/run_all.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)

for speed in 9600 19200; do
    for console in plain screen; do
        SPEED=$speed BENCH_CONSOLE=$console "$here/idle_cpu.sh"
    done
done
"$here/idle_files.sh"
"$here/hangup_cpu.sh"
for console in plain screen; do
    BENCH_CONSOLE=$console "$here/upload_cpu.sh"
done
"$here/throughput.sh"
if command -v valgrind >/dev/null 2>&1 && command -v strace >/dev/null 2>&1; then
    "$here/instructions.sh"
    "$here/figures.sh"
else
    echo "bench/instructions.sh and bench/figures.sh skipped: they need valgrind and strace"
fi
"$here/link_cost.sh"
"$here/srej_loss.sh"
# Over real software modems: needs the package direwolf and root (for the
# modems' network namespace); about six minutes.
if command -v direwolf >/dev/null && [ "$(id -u)" = 0 ]; then
    "$here/soundcard.sh"
else
    echo "bench/soundcard.sh skipped: it needs direwolf (Debian package direwolf) and root"
fi
