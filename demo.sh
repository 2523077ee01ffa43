#!/bin/sh
# SPDX-License-Identifier: MIT
# A short demo: qorval uploads three sample files to the simulated TNC and
# satellite file server (qorval-sim on a pseudo-terminal), then shows what
# the satellite holds, the renamed local files and the log.
#
#   ./demo.sh            build what is missing and run in demo-run/
#   ./demo.sh --agw      the same through a simulated soundcard TNC (its AGW
#                        interface on 127.0.0.1; no radio needed)
#   ./demo.sh --kiss     the same through a simulated KISS TNC on 127.0.0.1,
#                        qorval running the AX.25 link itself, on an air
#                        that loses one frame in twenty
#   ./demo.sh --download as --kiss, then qorval-dl in demo-run/station (as
#                        QQ2XYZ) hears the satellite's broadcasts and fetches
#                        the three files back (a minute or so)
#   BUILD=dir ./demo.sh  use another build folder
set -eu

agw=no
kiss=no
download=no
case "${1:-}" in
--agw) agw=yes ;;
--kiss) kiss=yes ;;
--download) kiss=yes download=yes ;;
"") ;;
*)
    echo "usage: ./demo.sh [--agw | --kiss | --download]" >&2
    exit 2
    ;;
esac

top=$(cd "$(dirname "$0")" && pwd)
# A build folder of its own, without the tests: the demo needs only the
# programs, and so no GoogleTest.
build=${BUILD:-$top/build-demo}
run=$top/demo-run

if [ ! -x "$build/qorval" ] || [ ! -x "$build/qorval-sim" ] || [ ! -x "$build/qorval-pfh" ]; then
    # CMake's own lines show the build's progress (it takes a minute or so).
    echo "Building qorval (once) in $build ..."
    cmake -S "$top" -B "$build" -DBUILD_TESTING=OFF
    cmake --build "$build" -j4 --target qorval qorval-sim qorval-pfh
    echo
fi

rm -rf "$run"
mkdir -p "$run/satellite"
cd "$run"

if [ $agw = no ] && [ $kiss = no ]; then
    cat >QORVAL.CFG <<CFG
MYCALL  QQ1ABC
BBSCALL QQ9BBS-12
SPEED   9600
DSPPORT 1
DEVICE  $run/tnc
CFG
    cat >QORVAL.TNC <<TNC
TXDELAY 25
MAXFRAME 2
TNC
fi

printf 'Hello from the qorval demo.\r\n73 de QQ1ABC\r\n' >hello.txt
i=0
while [ $i -lt 40 ]; do
    printf 'Line %02d of a longer bulletin, with enough text to need several packets.\r\n' $i
    i=$((i + 1))
done >bulletin.txt
head -c 3000 /dev/urandom >picture.bin
"$build/qorval-pfh" make --from QQ1ABC --to ALL --title "Hello" hello.txt -o HELLO
"$build/qorval-pfh" make --from QQ1ABC --to ALL --title "Bulletin" bulletin.txt -o BULLETIN
"$build/qorval-pfh" make --from QQ1ABC --to QQ2XYZ --title "Picture" --type 1 picture.bin -o PICTURE
rm -f hello.txt bulletin.txt picture.bin

sim=
stop_sim() {
    if [ -n "$sim" ] && kill -0 "$sim" 2>/dev/null; then
        kill -TERM "$sim" 2>/dev/null || true
        wait "$sim" 2>/dev/null || true
    fi
}
trap stop_sim EXIT INT TERM
# The first free port of a few for a simulated TNC on 127.0.0.1: the
# simulator says when it listens ("... TNC on"), or ends at once when the
# port is taken. Sets $tnc_port and $sim.
listen_sim() {
    for tnc_port in 8010 8011 8012 8013 8014 8015 8016 8017 8018 8019; do
        "$build/qorval-sim" "$@" $tnc_port --dir "$run/satellite" 2>"$run/sim.log" &
        sim=$!
        n=0
        while kill -0 "$sim" 2>/dev/null && ! grep -q "TNC on" "$run/sim.log" &&
            [ $n -lt 50 ]; do
            sleep 0.1
            n=$((n + 1))
        done
        grep -q "TNC on" "$run/sim.log" && return 0
        wait "$sim" 2>/dev/null || true
        sim=
    done
    echo "No free port for the simulated TNC (8010 to 8019)." >&2
    exit 1
}
if [ $kiss = yes ]; then
    listen_sim --loss-every 20 --kiss
    cat >QORVAL.CFG <<CFG
MYCALL     QQ1ABC
BBSCALL    QQ9BBS-12
KISS       127.0.0.1:$tnc_port
AX25WINDOW 32
TXDELAY    10
FULLDUP    ON
CFG
elif [ $agw = no ]; then
    "$build/qorval-sim" --link "$run/tnc" --dir "$run/satellite" 2>"$run/sim.log" &
    sim=$!
    n=0
    while [ ! -e "$run/tnc" ] && [ $n -lt 50 ]; do
        sleep 0.1
        n=$((n + 1))
    done
else
    listen_sim --txdelay-ms 100 --agw
    cat >QORVAL.CFG <<CFG
MYCALL    QQ1ABC
BBSCALL   QQ9BBS-12
DSPPORT   1
AGW       127.0.0.1:$tnc_port
AGWWINDOW 32
CFG
fi

code=0
"$build/qorval" || code=$?
stop_sim
trap - EXIT INT TERM

echo
echo "qorval ended with exit code $code."
echo
echo "The satellite holds (in $run/satellite):"
ls -l "$run/satellite" | sed 1d
echo
echo "The local files now:"
ls -l "$run" | sed 1d | grep -v -e ' satellite$' -e ' tnc' -e 'sim.log$' -e 'QORVAL\.' || true
echo
echo "qorval.log:"
tr -d '\r' <"$run/qorval.log"
[ $download = yes ] && [ $code = 0 ] || exit $code

# The download side: the satellite again (its directory is the files it
# holds), and qorval-dl in a station folder of its own, ended once the three
# bodies are there (or after three minutes).
[ -x "$build/qorval-dl" ] || cmake --build "$build" -j4 --target qorval-dl
echo
echo "qorval-dl fetches them back through the simulated KISS TNC (the satellite's"
echo "first status comes about 30 s after it starts) ..."
trap stop_sim EXIT INT TERM
listen_sim --kiss
mkdir -p "$run/station"
cd "$run/station"
cat >QORVAL.CFG <<CFG
MYCALL  QQ2XYZ
BBSCALL QQ9BBS-12
KISS    127.0.0.1:$tnc_port
CFG
"$build/qorval-dl" --quiet &
dl=$!
n=0
while [ $n -lt 1800 ] && kill -0 $dl 2>/dev/null &&
    ! { [ -e HELLO.TXT ] && [ -e BULLETIN.TXT ] && [ -e PICTURE.BIN ]; }; do
    sleep 0.1
    n=$((n + 1))
done
kill -TERM $dl 2>/dev/null || true
dl_code=0
wait $dl || dl_code=$?
stop_sim
trap - EXIT INT TERM
echo
echo "qorval-dl ended with exit code $dl_code. The station folder now:"
ls -l "$run/station" | sed 1d
echo
"$build/qorval-dl" list
echo
echo "qorval-dl.log:"
tr -d '\r' <qorval-dl.log
exit $dl_code
