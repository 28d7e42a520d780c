#!/usr/bin/env bash
# What one small download costs quorvia-fileserver, two builds side by side:
#   CPU per request   --rounds rounds; in each, each server serves 1,000 files of
#                     4 KiB to wrk -t2 -c32 for --duration seconds after a 3 s
#                     warm-up, and its user + system CPU time (/proc/PID/stat)
#                     is divided by the requests; the ratio of the two per round
#   instructions      each server under valgrind --tool=callgrind for 6 s and
#                     for 15 s of wrk -t1 -c4: the difference of the two runs'
#                     user-space instructions over that of their downloads (the
#                     start, which hashes the files, falls out), which does not
#                     drift with the machine as times do
# Usage: bench/download_cost.sh --server PATH --against PATH [--rounds N]
#        [--duration S] [--work DIR] [--keep]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$here/bench_lib.sh"

usage() {
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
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
    *) usage >&2; exit 64 ;;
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
downloads() { grep -c '"GET /download' "$1" || true; }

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

# Instructions of PROGRAM under callgrind for SECONDS of requests; prints
# "instructions downloads".
instructions() {
    local program="$1" seconds="$2" port out
    port=$(free_port)
    rm -f "$work/access.log" "$work/callgrind.out"
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$program" \
        --root "$static" --listen "127.0.0.1:$port" --max-per-address 0 --threads 2 \
        --log "$work/access.log" >/dev/null 2>&1 &
    local pid=$!
    pids+=("$pid")
    # Slow to start under valgrind: up to a minute.
    for _ in $(seq 600); do curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && break; sleep 0.1; done
    wrk -t1 -c4 -d"${seconds}s" -s "$work/paths.lua" "http://127.0.0.1:$port" >/dev/null
    kill -INT "$pid"
    wait "$pid" 2>/dev/null || true
    out=$(callgrind_annotate "$work/callgrind.out" | awk '/PROGRAM TOTALS/ && !n++ { gsub(",", "", $1); print $1 }')
    echo "$out $(downloads "$work/access.log")"
}

ratios=() mine=() theirs=()
for ((r = 1; r <= rounds; r++)); do
    # Which build goes first alternates, so neither always meets a machine the
    # other has just warmed.
    if ((r % 2)); then
        a=$(cpu_per_request "$against")
        s=$(cpu_per_request "$server")
    else
        s=$(cpu_per_request "$server")
        a=$(cpu_per_request "$against")
    fi
    echo "round $r: $s µs per request, against $a µs (ratio $(ratio "$s" "$a"))"
    mine+=("$s") theirs+=("$a") ratios+=("$(ratio "$s" "$a")")
done
echo "CPU per request:          $(spread "${mine[@]}") µs, against $(spread "${theirs[@]}") µs"
echo "  ratio:                  $(spread "${ratios[@]}")"
for side in server against; do
    program=${!side}
    read -r shorter shorter_served < <(instructions "$program" 6)
    read -r longer longer_served < <(instructions "$program" 15)
    echo "instructions per download ($side):" \
        "$(((longer - shorter) / (longer_served - shorter_served)))" \
        "($shorter_served and $longer_served downloads)"
done
