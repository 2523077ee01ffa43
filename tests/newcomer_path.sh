#!/bin/sh
# SPDX-License-Identifier: MIT
# A newcomer's first night, as the README's quick start tells it, with the
# files shipped in examples/: the modem started on its sample as the README
# says (only its hardware swapped, as the modem tests do: audio from a pipe
# that stays open and to nowhere, no keying line), QORVAL.CFG copied from
# the sample with the lines the README names made active, a file made with
# qorval-pfh, and qorval started. It passes once qorval says it uses the TNC
# ("Using the KISS TNC at 127.0.0.1:8001" or "Using the soundcard TNC at
# 127.0.0.1:8000") and then ends in order on SIGTERM with exit code 0.
#
#   newcomer_path.sh SOURCE BUILD kiss|agw
#
# The modem listens on every address of the machine, so this refuses to run
# unless the network namespace it runs in has no interface but loopback
# (the test that runs it makes one). Every wait has a bound; it stops what
# it started by PID, and leaves nothing behind.
set -eu
src=$1
build=$2
kind=$3
case $kind in
kiss) uses="Using the KISS TNC at 127.0.0.1:8001" line="KISS" at=127.0.0.1:8001 ;;
agw) uses="Using the soundcard TNC at 127.0.0.1:8000" line="AGW" at=127.0.0.1:8000 ;;
*)
    echo "usage: newcomer_path.sh SOURCE BUILD kiss|agw" >&2
    exit 2
    ;;
esac

top=$(mktemp -d)
modem_pid=
qorval_pid=
stop() {
    for p in $qorval_pid $modem_pid; do
        kill -TERM "$p" 2>/dev/null || true
    done
    for p in $qorval_pid $modem_pid; do
        wait "$p" 2>/dev/null || true
    done
    exec 3>&- 2>/dev/null || true
    rm -rf "$top"
}
trap stop EXIT
trap 'exit 1' INT TERM
fail() {
    echo "newcomer_path ($kind): $*"
    for f in "$top/modem/direwolf.out" "$top/station/console.txt" "$top/station/qorval.log"; do
        [ -f "$f" ] && { echo "--- $f"; tr -d '\r' <"$f" | tail -n 20; }
    done
    exit 1
}

if awk 'NR > 2 { sub(/:.*/, "", $1); if ($1 != "lo") found = 1 } END { exit !found }' \
    /proc/self/net/dev; then
    echo "newcomer_path: this network namespace has interfaces beside loopback; run it in one" \
        "of its own" >&2
    exit 2
fi

# The README starts with what CI does on a clean machine: the same packages
# installed, the same test command.
packages() {
    sed -n '/^ *apt-get install/,/[^\\]$/p' "$1" | tr ' \\' '\n\n' |
        grep -v -e '^$' -e '^-' -e '^apt-get$' -e '^install$' | sort
}
ci=$(packages "$src/.ci/run")
[ -n "$ci" ] && [ "$(packages "$src/README.md")" = "$ci" ] ||
    fail "the README's install line and .ci/run's install other packages"
grep -qxF "    $(tail -n 1 "$src/.ci/run")" "$src/README.md" ||
    fail "the README's test command is not .ci/run's last line"

# What the script does is what the README says: its lines are checked here,
# so the two cannot part.
for said in "direwolf -c direwolf-9600.conf" "$line $at" \
    "Ready to accept KISS TCP client application 0 on port 8001" \
    "Ready to accept AGW client application 0 on port 8000" "$uses"; do
    grep -qF "$said" "$src/README.md" || fail "the README does not say \"$said\""
done

# Polls (a tenth of a second at a time, at most $2 seconds) until file $1
# holds the text $3; false once the time is up or process $4 has ended.
wait_for() {
    n=0
    while [ $n -lt $(($2 * 10)) ]; do
        grep -qF "$3" "$1" 2>/dev/null && return 0
        kill -0 "$4" 2>/dev/null || return 1
        sleep 0.1
        n=$((n + 1))
    done
    return 1
}

# The modem, on the sample for 9600 bit/s.
mkdir "$top/modem" "$top/station"
cd "$top/modem"
sed -e 's/^ADEVICE .*/ADEVICE stdin null/' -e 's/^PTT /#PTT /' \
    "$src/examples/direwolf-9600.conf" >direwolf-9600.conf
mkfifo audio
direwolf -t 0 -c direwolf-9600.conf <audio >direwolf.out 2>&1 &
modem_pid=$!
exec 3>audio
ready="Ready to accept AGW client application 0 on port 8000"
[ "$kind" = kiss ] && ready="Ready to accept KISS TCP client application 0 on port 8001"
wait_for direwolf.out 20 "$ready" "$modem_pid" || fail "the modem did not say \"$ready\""

# The station: the sample QORVAL.CFG with the lines of the chosen interface
# made active, and one file to upload.
cd "$top/station"
if [ "$kind" = kiss ]; then
    sed -e 's/^#\(KISS \)/\1/' -e 's/^#\(FULLDUP \)/\1/' -e 's/^#\(TXDELAY \)/\1/' \
        -e 's/^#\(SOUND OFF\)/\1/' "$src/examples/QORVAL.CFG" >QORVAL.CFG
else
    sed -e 's/^#\(AGW \)/\1/' "$src/examples/QORVAL.CFG" >QORVAL.CFG
fi
grep -q "^$line  *$at\$" QORVAL.CFG ||
    fail "the sample QORVAL.CFG has no line #$line $at to make active"
echo "Hello from a first night." >hello.txt
"$build/qorval-pfh" make --from QQ1ABC --to ALL --title Hello hello.txt >/dev/null
# A runtime folder of its own: the station's lock is no other run's.
mkdir runtime
XDG_RUNTIME_DIR=$top/station/runtime "$build/qorval" </dev/null >console.txt 2>&1 &
qorval_pid=$!
wait_for console.txt 20 "$uses" "$qorval_pid" || fail "qorval did not say \"$uses\""

# A link being tried is given up in order first, which over KISS can take
# its retries (half a minute with the defaults).
kill -TERM "$qorval_pid"
n=0
while kill -0 "$qorval_pid" 2>/dev/null && [ $n -lt 600 ]; do
    sleep 0.1
    n=$((n + 1))
done
kill -0 "$qorval_pid" 2>/dev/null && fail "qorval still runs 60 s after SIGTERM"
code=0
wait "$qorval_pid" || code=$?
qorval_pid=
[ $code -eq 0 ] || fail "qorval ended with exit code $code on SIGTERM"
# The file made as the README says is one a server takes.
! grep -q "refuses these" console.txt || fail "qorval finds the file a server would refuse"
echo "newcomer_path ($kind): qorval said \"$uses\" and ended in order"
