#!/usr/bin/env bash
# What one small download costs quorvia-fileserver, two builds side by side:
#   CPU per request   --rounds rounds; in each, each server serves 1,000 files of
#                     4 KiB to wrk -t2 -c32 for --duration seconds after a 3 s
#                     warm-up, and its user + system CPU time (/proc/PID/stat)
#                     is divided by the requests; the ratio of the two per
#                     round, and of two runs of the old build: how far two
#                     runs of one build differ here
#   instructions      each server under valgrind --tool=callgrind, counted over
#                     --duration seconds of wrk -t1 -c4 after a warm-up: all
#                     user-space instructions per download, and those of the
#                     request callbacks alone, which do not drift with the
#                     machine as times do
# Usage: bench/download_cost.sh --server PATH --against PATH [--rounds N]
#        [--duration S] [--work DIR] [--keep]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$here/bench_lib.sh"

usage() {
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
}
server="" against="" rounds=5 duration=10 work=/tmp/quorvia-download-cost keep=0
while [ $# -gt 0 ]; do
    case "$1" in
    --server) server="$2"; shift 2 ;;
    --against) against="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 64 ;;
    esac
done
need_program server quorvia-fileserver
need_program against quorvia-fileserver
RUNLEVEL=1 install_missing wrk curl python3 valgrind
start_scratch

static="$work/static"
small_files "$static" "$work/paths.lua"
tick=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# serve PROGRAM ; starts PROGRAM on the files, its access log in $work/access.log.
serve() {
    rm -f "$work/access.log"
    local saved="$server"
    server="$1"
    start_fileserver "$static" /dev/null --max-per-address 0 --threads 2 --log "$work/access.log"
    server="$saved"
}

# CPU microseconds per request of PROGRAM, one round.
cpu_per_request() {
    serve "$1"
    wrk -t2 -c32 -d3s -s "$work/paths.lua" "$server_url" >/dev/null
    local before after out requests
    before=$(cpu_ticks "$server_pid")
    out=$(wrk -t2 -c32 -d"${duration}s" -s "$work/paths.lua" "$server_url")
    after=$(cpu_ticks "$server_pid")
    requests=$(awk '/requests in/ { print $1 }' <<<"$out")
    stop_pid "$server_pid"
    awk -v t=$((after - before)) -v k="$tick" -v n="$requests" 'BEGIN { printf "%.2f", t / k * 1e6 / n }'
}

# Instructions of PROGRAM under callgrind, counted only over SECONDS of wrk
# -t1 -c4 after a 3 s warm-up (which makes the kept answers); prints "all path
# downloads": every user-space instruction of the process, those under the
# engine's request callbacks (the download path, the same for every request),
# and the downloads that callgrind saw answered.
instructions() {
    local program="$1" seconds="$2" port pid tree
    port=$(free_port)
    rm -f "$work/callgrind.out"
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind.out" \
        "$program" --root "$static" --listen "127.0.0.1:$port" --max-per-address 0 \
        --threads 2 --log /dev/null >/dev/null 2>&1 &
    pid=$!
    pids+=("$pid")
    # Slow to start under valgrind: up to a minute.
    for _ in $(seq 600); do curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && break; sleep 0.1; done
    wrk -t1 -c4 -d3s -s "$work/paths.lua" "http://127.0.0.1:$port" >/dev/null
    callgrind_control -i on "$pid" >/dev/null 2>&1
    wrk -t1 -c4 -d"${seconds}s" -s "$work/paths.lua" "http://127.0.0.1:$port" >/dev/null
    callgrind_control -i off "$pid" >/dev/null 2>&1
    kill -INT "$pid"
    wait "$pid" 2>/dev/null || true
    tree=$(callgrind_annotate --tree=calling --inclusive=yes --threshold=100 "$work/callgrind.out")
    # The callbacks are named as in the engine's wrapper of both builds.
    awk '
        function count(text) { gsub(",", "", text); return text + 0 }
        /PROGRAM TOTALS/ && !all { all = count($1) }
        /^ *[0-9,]+ .*\*  .*FileServer::Engine::(access|completed)\(/ { path += count($1) }
        /> .*FileServer::answerDownload\(/ {
            if (match($0, /\([0-9,]+x\)/)) downloads += count(substr($0, RSTART + 1, RLENGTH - 3))
        }
        END { print all, path, downloads }' <<<"$tree"
}

# Which build goes first turns with the round, so neither always meets a
# machine the other has just warmed; the old build runs twice, and the ratio of
# its two runs says how far two runs of one build differ on this machine.
ratios=() controls=() mine=() theirs=()
for ((r = 1; r <= rounds; r++)); do
    case $((r % 3)) in
    1) a=$(cpu_per_request "$against"); s=$(cpu_per_request "$server"); c=$(cpu_per_request "$against") ;;
    2) s=$(cpu_per_request "$server"); c=$(cpu_per_request "$against"); a=$(cpu_per_request "$against") ;;
    0) c=$(cpu_per_request "$against"); a=$(cpu_per_request "$against"); s=$(cpu_per_request "$server") ;;
    esac
    echo "round $r: $s µs per request, against $a and $c µs" \
        "(ratio $(ratio "$s" "$a"); the old build against itself $(ratio "$c" "$a"))"
    mine+=("$s") theirs+=("$a") ratios+=("$(ratio "$s" "$a")") controls+=("$(ratio "$c" "$a")")
done
echo "CPU per request:          $(spread "${mine[@]}") µs, against $(spread "${theirs[@]}") µs"
echo "  ratio:                  $(spread "${ratios[@]}")"
echo "  old build against itself: $(spread "${controls[@]}")"
for side in server against; do
    read -r all path served < <(instructions "${!side}" "$duration")
    echo "instructions per download ($side): $((all / served)) in all, $((path / served))" \
        "in the request callbacks ($served downloads)"
done
