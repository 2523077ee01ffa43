# SPDX-License-Identifier: MIT
# Shared by the benchmark scripts (sourced, not run): a scratch folder under
# $TMPDIR (or /tmp), the simulator and qorval started in the background and stopped by
# their PIDs, the CPU a process has used, the times in the simulator's log,
# and the line's limits.
#
#   BUILD=dir         build folder (default: build/ at the top of the tree)
#   BENCH_CONSOLE=    plain (default: qorval's output to a file, no terminal)
#                     or screen (qorval on a pseudo-terminal of 80x25, the real
#                     screen with its status fields and dots)
#   BENCH_SEED=n      seed of the upload file's bytes (default 1): the same
#                     seed gives the same file on every machine
#   BENCH_KEEP=1      keep the scratch folder (the logs) for a look afterwards

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build}
console_mode=${BENCH_CONSOLE:-plain}
clk_tck=$(getconf CLK_TCK)
fill=$build/bench/qorval-bench-fill
scratch=
pids=
# Words put before qorval's command (a tool that runs it, like valgrind).
qorval_wrap=

ensure_built() {
    if [ ! -x "$build/qorval" ] || [ ! -x "$build/qorval-sim" ] || [ ! -x "$build/qorval-pfh" ] ||
        [ ! -x "$fill" ]; then
        echo "Building qorval (once) ..." >&2
        cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build "$build" -j4 --target qorval qorval-sim qorval-pfh qorval-bench-fill >/dev/null
    fi
}

# Stops what we started (SIGTERM to all, then SIGKILL to any still there
# after 5 s): only the PIDs in $pids are touched.
stop_all() {
    for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
    for p in $pids; do
        n=0
        while kill -0 "$p" 2>/dev/null && [ $n -lt 50 ]; do
            sleep 0.1
            n=$((n + 1))
        done
        kill -KILL "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    pids=
}

# stop_all, and the scratch folder removed.
cleanup() {
    stop_all
    if [ -n "$scratch" ] && [ -n "${BENCH_KEEP:-}" ]; then
        echo "kept $scratch" >&2
    elif [ -n "$scratch" ]; then
        rm -rf "$scratch"
    fi
    scratch=
}

bench_start() {
    ensure_built
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/qorval-bench.XXXXXX")
    trap cleanup EXIT
    trap 'cleanup; exit 130' INT TERM
}

# new_run NAME SPEED: a run folder with QORVAL.CFG and QORVAL.TNC; sets $run.
new_run() {
    run=$scratch/$1
    mkdir -p "$run/satellite"
    cat >"$run/QORVAL.CFG" <<CFG
MYCALL  QQ1ABC
BBSCALL QQ9BBS-12
SPEED   $2
DSPPORT 1
DEVICE  $run/tnc
CFG
    : >"$run/QORVAL.TNC"
}

# add_upload KILOBYTES: a file of seeded pseudo-random bytes (BENCH_SEED)
# with a PACSAT File Header, in $run (a copy stays as original.bin); sets
# $payload to its size in bytes.
add_upload() {
    "$fill" $(($1 * 1024)) "${BENCH_SEED:-1}" >"$run/body.bin"
    "$build/qorval-pfh" make --from QQ1ABC --to ALL --title Bench --type 1 \
        "$run/body.bin" -o "$run/BENCH" >/dev/null
    rm -f "$run/body.bin"
    cp "$run/BENCH.out" "$run/original.bin"
    payload=$(wc -c <"$run/BENCH.out")
}

# add_waiting COUNT: COUNT more small files waiting in $run ("W00001.out" and
# on, after BENCH.out by name), for the cost of a full folder.
add_waiting() {
    (cd "$run" && awk -v n="$1" 'BEGIN { for (i = 1; i <= n; i++) printf "W%05d.out\n", i }' |
        xargs touch)
}

# start_sim SPEED OPTION...: qorval-sim for $run, its log in $run/sim.log;
# sets $sim_pid once its symlink is there.
start_sim() {
    baud=$1
    shift
    "$build/qorval-sim" --link "$run/tnc" --dir "$run/satellite" --baud="$baud" "$@" \
        2>"$run/sim.log" &
    sim_pid=$!
    pids="$pids $sim_pid"
    n=0
    while [ ! -e "$run/tnc" ]; do
        if ! kill -0 "$sim_pid" 2>/dev/null || [ $n -ge 100 ]; then
            echo "qorval-sim did not start:" >&2
            cat "$run/sim.log" >&2
            exit 1
        fi
        sleep 0.05
        n=$((n + 1))
    done
}

# start_qorval: qorval in $run, in the background; sets $qorval_pid to the
# PID of qorval itself (not of a wrapper), its output in $run/out.txt.
start_qorval() {
    case $console_mode in
        plain)
            # shellcheck disable=SC2086 # the wrapper's words split on purpose
            (cd "$run" && exec $qorval_wrap "$build/qorval" </dev/null >"$run/out.txt" 2>&1) &
            qorval_pid=$!
            ;;
        screen)
            # script gives qorval a terminal; the shell it starts execs qorval,
            # so qorval is script's only child. script's input is a FIFO held
            # open for reading and writing, which never ends: at the end of
            # its input script would type the terminal's end-of-file, which
            # a program in raw mode reads as a NUL key.
            mkfifo "$run/keys"
            (cd "$run" && exec <>"$run/keys" && TERM=${TERM:-xterm} exec script -q -e -c \
                "stty rows 25 cols 80; exec $qorval_wrap '$build/qorval'" /dev/null \
                >"$run/out.txt" 2>&1) &
            wrapper=$!
            pids="$pids $wrapper"
            qorval_pid=
            n=0
            while [ -z "$qorval_pid" ] && [ $n -lt 100 ]; do
                sleep 0.05
                for c in $(cat /proc/"$wrapper"/task/*/children 2>/dev/null); do
                    # The shell's PID becomes qorval's (or its wrapper's) at exec.
                    case $(readlink /proc/"$c"/exe 2>/dev/null) in
                        "$build/qorval") qorval_pid=$c ;;
                        */sh | */dash | */bash | "") ;;
                        *) [ -n "$qorval_wrap" ] && qorval_pid=$c ;;
                    esac
                done
                n=$((n + 1))
            done
            if [ -z "$qorval_pid" ]; then
                echo "qorval did not start on its terminal" >&2
                exit 1
            fi
            ;;
        *)
            echo "BENCH_CONSOLE is plain or screen, not $console_mode" >&2
            exit 2
            ;;
    esac
    pids="$qorval_pid $pids"
}

# idle_start WAIT SPEED FILES [NAME]: a run (NAME, default idle) in which
# qorval waits for the satellite with FILES files waiting: WAIT=connect, the
# connect request is taken and never completed; WAIT=unheard, the satellite
# is out of reach and the attempt fails. Returns once qorval waits.
idle_start() {
    new_run "${4:-idle}" "$2"
    add_upload 1
    [ "$3" -gt 1 ] && add_waiting $(($3 - 1))
    case $1 in
        connect)
            start_sim "$2" --bbstat-interval-ms=0 --connect-delay-ms=600000
            start_qorval
            wait_log 'CO .*connecting' 300
            ;;
        unheard)
            start_sim "$2" --bbstat-interval-ms=0 --call=QQ8XXX
            start_qorval
            wait_log 'CO .*no answer' 300
            ;;
        *)
            echo "WAIT is connect or unheard, not $1" >&2
            exit 2
            ;;
    esac
    sleep 2
}

# start_port_sim MODE FIRST_PORT BANNER CONFIG SIM_OPTION...: qorval-sim --MODE
# as the TNC of $run on the first free port of the ten from FIRST_PORT (the
# simulator writes BANNER when it listens and ends at once when the port is
# taken), named in $run's QORVAL.CFG instead of the serial line by CONFIG,
# a printf format whose %s is the port; sets $sim_pid and $sim_port.
start_port_sim() {
    mode=$1
    first=$2
    banner=$3
    config=$4
    shift 4
    p=$first
    while [ "$p" -lt $((first + 10)) ]; do
        "$build/qorval-sim" "--$mode" "$p" --dir "$run/satellite" "$@" 2>"$run/sim.log" &
        sim_pid=$!
        n=0
        while kill -0 "$sim_pid" 2>/dev/null && ! grep -q "$banner" "$run/sim.log" &&
            [ $n -lt 100 ]; do
            sleep 0.05
            n=$((n + 1))
        done
        if grep -q "$banner" "$run/sim.log"; then
            pids="$pids $sim_pid"
            sim_port=$p
            sed -i '/^DEVICE/d' "$run/QORVAL.CFG"
            # shellcheck disable=SC2059 # the format is the caller's
            printf "$config" "$p" >>"$run/QORVAL.CFG"
            return
        fi
        wait "$sim_pid" 2>/dev/null || true
        p=$((p + 1))
    done
    echo "no free port for qorval-sim --$mode ($first to $((first + 9)))" >&2
    exit 1
}

# start_agw_sim OPTION...: start_port_sim as the soundcard TNC from port 8040;
# sets $sim_pid and $agw_port.
start_agw_sim() {
    start_port_sim agw 8040 "soundcard TNC on" 'AGW       127.0.0.1:%s\nAGWWINDOW 32\n' "$@"
    agw_port=$sim_port
}

# agw_upload_run NAME KILOBYTES SIM_OPTION...: upload_run's twin on the
# simulated soundcard TNC; sets the same figures.
agw_upload_run() {
    name=$1
    kb=$2
    shift 2
    new_run "$name" 9600
    add_upload "$kb"
    start_agw_sim "$@"
    start_qorval
    data_phase $((kb * 20 + 120))
}

# start_kiss_sim SIM_OPTION...: start_port_sim as the KISS TNC from port 8050.
start_kiss_sim() {
    start_port_sim kiss 8050 "KISS TNC on" \
        'KISS      127.0.0.1:%s\nFULLDUP   ON\nTXDELAY   10\n' "$@"
}

# kiss_upload_run NAME KILOBYTES SIM_OPTION...: upload_run's twin on the
# simulated KISS TNC (qorval's own AX.25 link); sets the same figures.
kiss_upload_run() {
    name=$1
    kb=$2
    shift 2
    new_run "$name" 9600
    add_upload "$kb"
    start_kiss_sim "$@"
    start_qorval
    data_phase $((kb * 20 + 120))
}

# waiting_start LINK NAME: a run NAME in which qorval waits for a satellite
# out of reach on LINK (host: the simulated controller at 19200 bit/s; agw:
# the simulated soundcard TNC); returns once it waits.
waiting_start() {
    case $1 in
        host) idle_start unheard 19200 1 "$2" ;;
        agw)
            new_run "$2" 9600
            add_upload 1
            start_agw_sim --bbstat-interval-ms=0 --call=QQ8XXX
            start_qorval
            wait_log 'down \(' 300
            sleep 2
            ;;
        *)
            echo "LINK is host or agw, not $1" >&2
            exit 2
            ;;
    esac
}

# idle_what WAIT: what qorval waits for, in words.
idle_what() {
    case $1 in
        connect) echo "link" ;;
        *) echo "satellite out of reach" ;;
    esac
}

# cpu_ticks PID: user + system time of the process so far, in clock ticks.
cpu_ticks() {
    # The fields after the command name, which is in parentheses.
    sed 's/^.*) //' /proc/"$1"/stat | awk '{ print $12 + $13 }'
}

# cpu_ns PID: the time the process has run on a CPU so far, in nanoseconds
# (the scheduler's own count where the kernel keeps one, finer than ticks).
cpu_ns() {
    if [ -r /proc/"$1"/schedstat ]; then
        awk '{ print $1 }' /proc/"$1"/schedstat
    else
        echo $(($(cpu_ticks "$1") * 1000000000 / clk_tck))
    fi
}

# wait_log PATTERN SECONDS: waits until the simulator's log holds PATTERN
# (an extended regular expression); fails after SECONDS or when qorval ended.
wait_log() {
    n=0
    while ! grep -Eq "$1" "$run/sim.log"; do
        if [ $n -ge $(($2 * 20)) ]; then
            echo "timed out waiting for '$1' in the simulator's log" >&2
            tail -20 "$run/sim.log" >&2
            exit 1
        fi
        if ! kill -0 "$qorval_pid" 2>/dev/null; then
            echo "qorval ended while waiting for '$1':" >&2
            tail -20 "$run/out.txt" >&2
            exit 1
        fi
        sleep 0.05
        n=$((n + 1))
    done
}

# log_ms PATTERN: the time of the first log line matching PATTERN, in ms of
# the day.
log_ms() {
    grep -E -m1 "$1" "$run/sim.log" |
        awk '{ split($1, t, /[:.]/); print ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4] }'
}

# span_ms FROM TO: milliseconds between two times of log_ms (across midnight too).
span_ms() {
    d=$(($2 - $1))
    [ $d -lt 0 ] && d=$((d + 86400000))
    echo $d
}

# stop_pid PID: SIGTERM, then waits for it (qorval shuts down in order on it).
stop_pid() {
    if kill -0 "$1" 2>/dev/null; then
        kill -TERM "$1" 2>/dev/null || true
        n=0
        while kill -0 "$1" 2>/dev/null && [ $n -lt 150 ]; do
            sleep 0.1
            n=$((n + 1))
        done
    fi
    wait "$1" 2>/dev/null || true
}

# need_tools TOOL...: stops the benchmark, saying how to get them, unless
# every tool is on the PATH.
need_tools() {
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "$tool is needed (apt-get install valgrind strace)" >&2
            exit 2
        fi
    done
}

# verdict VALUE GOAL: whether VALUE is at most GOAL ("met" or "NOT met").
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g ? "met" : "NOT met") }'; }

# percent NUMERATOR DENOMINATOR: 100 * N / D with two decimals.
percent() {
    awk -v n="$1" -v d="$2" 'BEGIN { printf "%.2f", (d > 0 ? 100 * n / d : 0) }'
}

# cg_wrap NAME [yes]: the next qorval runs under callgrind (valgrind),
# counting nothing until cg_on (with yes: counting from its start, the whole
# run in $cg_out when it ends); cg_count gives the instructions counted
# since cg_on or the count before.
cg_wrap() {
    cg_out=$scratch/$1.cg
    qorval_wrap="valgrind --tool=callgrind --instr-atstart=${2:-no} --callgrind-out-file=$cg_out \
--log-file=$scratch/$1.valgrind"
}
cg_on() { callgrind_control --instr=on "$qorval_pid" >/dev/null 2>&1; }
cg_count() {
    callgrind_control --dump "$qorval_pid" >/dev/null 2>&1
    # Each dump is a file of its own, numbered from 1.
    cg_dump=1
    while [ -e "$cg_out.$((cg_dump + 1))" ]; do cg_dump=$((cg_dump + 1)); done
    cg_summary "$cg_out.$cg_dump"
}
cg_summary() { awk '/^summary:/ { print $2; exit }' "$1"; }
# cg_function NAME: the instructions of the last cg_count's dump spent in the
# function NAME (as callgrind_annotate shows it) and what it calls.
cg_function() {
    d=1
    while [ -e "$cg_out.$((d + 1))" ]; do d=$((d + 1)); done
    callgrind_annotate --inclusive=yes "$cg_out.$d" 2>/dev/null |
        awk -v f="$1" 'index($0, f) { gsub(",", "", $1); print $1 + 0; exit }'
}

# cg_per_second SECONDS: the instructions a second qorval (under cg_wrap)
# executes over the next SECONDS.
cg_per_second() {
    cg_on
    t0=$(date +%s%N)
    sleep "$1"
    count=$(cg_count)
    t1=$(date +%s%N)
    awk -v i="$count" -v ns=$((t1 - t0)) 'BEGIN { printf "%.0f", i * 1e9 / ns }'
}

# What a script does as the data phase starts and ends (it may redefine them:
# start and stop a measuring tool on $qorval_pid).
on_data_start() { :; }
on_data_end() { :; }

# data_phase SECONDS: with the simulator and qorval started for $run, one
# upload's data phase, the satellite's UL_GO_RESP to its UL_ACK_RESP (at
# most SECONDS): sets $data_ms, and $data_ticks and $data_ns (qorval's CPU
# between the two, in clock ticks and in nanoseconds); fails unless the file
# arrived whole. qorval then ends by itself, nothing being left to upload;
# both are stopped.
data_phase() {
    wait_log 'UL_GO_RESP' 120
    on_data_start
    c0=$(cpu_ticks "$qorval_pid")
    n0=$(cpu_ns "$qorval_pid")
    wait_log 'UL_ACK_RESP|UL_NAK_RESP' "$1"
    c1=$(cpu_ticks "$qorval_pid")
    n1=$(cpu_ns "$qorval_pid")
    on_data_end
    if ! grep -q 'UL_ACK_RESP' "$run/sim.log" || ! cmp -s "$run/original.bin" "$run"/satellite/*.done; then
        echo "the upload did not arrive whole:" >&2
        grep satellite: "$run/sim.log" | tail -5 >&2
        exit 1
    fi
    data_ms=$(span_ms "$(log_ms 'UL_GO_RESP')" "$(log_ms 'UL_ACK_RESP')")
    data_ticks=$((c1 - c0))
    data_ns=$((n1 - n0))
    n=0
    while kill -0 "$qorval_pid" 2>/dev/null && [ $n -lt 600 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    stop_pid "$qorval_pid"
    stop_pid "$sim_pid"
}

# upload_run NAME SPEED KILOBYTES SIM_OPTION...: one upload of a file of
# KILOBYTES through a fresh simulator, measured by data_phase; sets $payload
# too.
upload_run() {
    name=$1
    speed=$2
    kb=$3
    shift 3
    new_run "$name" "$speed"
    add_upload "$kb"
    start_sim "$speed" "$@"
    start_qorval
    data_phase $((kb * 4 + 120))
}

# counted_upload NAME SPEED KILOBYTES SIM_OPTION...: upload_run under
# callgrind, counting the data phase alone: sets $count (instructions) and
# $term_per_kb (bytes qorval wrote to its output, the terminal on the
# screen, per uploaded KB).
counted_upload() {
    cg_wrap "$1"
    on_data_start() {
        cg_on
        term0=$(wc -c <"$run/out.txt")
    }
    on_data_end() {
        count=$(cg_count)
        term1=$(wc -c <"$run/out.txt")
    }
    upload_run "$@"
    term_per_kb=$(awk -v t=$((term1 - term0)) -v b="$payload" 'BEGIN { printf "%.0f", t * 1024 / b }')
    on_data_start() { :; }
    on_data_end() { :; }
}

# Payload bytes a second over the data phase, and that against the line's
# limit of SPEED / 10 bytes a second.
rate() {
    awk -v b="$payload" -v ms="$data_ms" 'BEGIN { printf "%.0f", b * 1000 / ms }'
}

# framing_ceiling SPEED: the payload bytes a second that the line can carry
# at most for $run/original.bin in host-mode data frames: 126 bytes a frame
# behind SOH, '.', the port byte and the 2-byte FTL0 header, an ETB after,
# every 0x01, 0x10 and 0x17 escaped, and the DATA_END frame (7 bytes).
framing_ceiling() {
    od -An -v -tu1 "$run/original.bin" | tr -s ' ' '\n' | awk -v speed="$1" -v size="$payload" '
        $1 == 1 || $1 == 16 || $1 == 23 { esc++ }
        END {
            frames = int((size + 125) / 126)
            last = size - 126 * (frames - 1)
            if (last == 1 || last == 16 || last == 23) esc++
            line = size + esc + 6 * frames + 7
            printf "%.1f", size * speed / 10 / line
        }'
}
