#!/usr/bin/env bash
# The fleet under a morning rush, on this machine:
#   file rate     wrk -t2 -c32 on 4 KiB files for --duration seconds after a
#                 10 s warm-up: alone, then while 5,000 reports arrive from 250
#                 loopback addresses (bench/fleet_reports.py) in the same time,
#                 then alone again; the ratio of the rate with reports to the
#                 mean of the two alone, and every report stored (none lost);
#   report cost   the server's CPU seconds (user + system) for 5,000 reports in
#                 --duration seconds with no file traffic, as a share of the
#                 CPU seconds it spent serving files alone in as long: the most
#                 the reports can take from the file rate, free of this
#                 machine's drift and of the sender's own CPU;
#   /fleet        the page for those 5,000 workstations, fetched 20 times;
#   database      fleet-month: 5,000 workstations reporting every hour for 720
#                 hours into the store with the default retention, its size.
# Three repeats; medians and spread. Absolute figures depend on the machine
# (and on what else runs on it): say which with them.
#
# Usage: bench/fleet_bench.sh --server PATH --month PATH [--repeats N]
#        [--duration S] [--work DIR] [--keep] [--skip-month]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_lib.sh"

usage() {
    sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
}
server="" month="" repeats=3 duration=60 work=/tmp/quorvia-fleet-bench keep=0 skip_month=0
while [ $# -gt 0 ]; do
    case "$1" in
    --server) server="$2"; shift 2 ;;
    --month) month="$2"; shift 2 ;;
    --repeats) repeats="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --skip-month) skip_month=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 64 ;;
    esac
done
need_program server quorvia-fileserver
[ "$skip_month" -eq 1 ] || need_program month fleet-month
RUNLEVEL=1 install_missing wrk curl python3
start_scratch
ulimit -n "$(ulimit -Hn)"

static="$work/static"
small_files "$static" "$work/paths.lua"
rate() { awk '/Requests\/sec/ { print $2 }' "$1"; }
metric() { curl -s "$1/metrics" | awk -v m="$2" '$1 == m { print $2 }'; }

# The server's CPU time so far (user + system), in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
files_alone() {
    local out="$1" before
    before=$(cpu_ticks "$server_pid")
    wrk -t2 -c32 -d"${duration}s" -s "$work/paths.lua" "$server_url" >"$out"
    echo $(($(cpu_ticks "$server_pid") - before))
}

alone=() busy=() ratios=() pages=() shares=() costs=()
for ((r = 1; r <= repeats; r++)); do
    state="$work/state$r"
    start_fileserver "$static" "$work/server$r.log" --state-dir "$state" --threads 2
    # The first seconds after a start run slower (caches, the answer cache filling).
    wrk -t2 -c32 -d10s -s "$work/paths.lua" "$server_url" >/dev/null
    files_ticks=$(files_alone "$work/alone$r.out")
    python3 "$here/fleet_reports.py" "$server_url" 5000 "$duration" "r$r" \
        --save-secrets "$work/secrets$r.json" >"$work/reports$r.out" &
    sender=$!
    wrk -t2 -c32 -d"${duration}s" -s "$work/paths.lua" "$server_url" >"$work/busy$r.out"
    wait "$sender"
    files_alone "$work/after$r.out" >/dev/null
    a=$(awk -v x="$(rate "$work/alone$r.out")" -v y="$(rate "$work/after$r.out")" \
        'BEGIN { printf "%.2f", (x + y) / 2 }')
    b=$(rate "$work/busy$r.out")
    read -r sent ok refused failed <"$work/reports$r.out"
    # The same reports again (their workstations are known now, as the next
    # morning's are) with nothing else for the server to do.
    before=$(cpu_ticks "$server_pid")
    python3 "$here/fleet_reports.py" "$server_url" 5000 "$duration" "r$r" --secrets "$work/secrets$r.json" \
        >"$work/again$r.out"
    sleep 2 # the writer's last batch
    report_ticks=$(($(cpu_ticks "$server_pid") - before))
    read -r _ again_ok _ _ <"$work/again$r.out"
    received=$(metric "$server_url" quorvia_fleet_reports_received_total)
    stored=$(metric "$server_url" quorvia_fleet_reports_stored_total)
    dropped=$(metric "$server_url" quorvia_fleet_reports_dropped_total)
    rows=$(curl -s "$server_url/fleet.json" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
    times=()
    for _ in $(seq 20); do times+=("$(curl -s -o /dev/null -w '%{time_total}' "$server_url/fleet")"); done
    page=$(median --digits 4 "${times[@]}")
    tick=$(getconf CLK_TCK)
    share=$(awk -v x="$report_ticks" -v y="$files_ticks" 'BEGIN { printf "%.4f", x / y }')
    cost=$(awk -v x="$report_ticks" -v t="$tick" 'BEGIN { printf "%.2f", x / t }')
    echo "repeat $r: files alone $a/s (mean of before and after), with reports $b/s" \
        "(ratio $(ratio "$b" "$a")); reports sent $sent, 200 $ok, refused $refused, failed $failed;" \
        "again with secrets: 200 $again_ok of 5000, server CPU $cost s, $share of its CPU serving" \
        "files alone; server received $received, stored $stored, dropped $dropped;" \
        "/fleet.json rows $rows; /fleet median ${page} s (20 fetches)"
    alone+=("$a") busy+=("$b") ratios+=("$(ratio "$b" "$a")") pages+=("$page")
    shares+=("$share") costs+=("$cost")
    stop_pid "$server_pid"
done
echo "file rate alone:        $(spread "${alone[@]}") requests/s"
echo "file rate with reports: $(spread "${busy[@]}") requests/s"
echo "ratio:                  $(spread "${ratios[@]}")"
echo "5,000 reports cost:     $(spread "${costs[@]}") CPU s of the server"
echo "  as a share of files:  $(spread "${shares[@]}") (the rate they may cost)"
echo "/fleet, 5,000 rows:     $(spread "${pages[@]}") s"

if [ "$skip_month" -eq 0 ]; then
    sizes=()
    for ((r = 1; r <= repeats; r++)); do
        rm -rf "$work/month"
        line=$("$month" "$work/month" 5000 720)
        echo "month $r: $line"
        sizes+=("$(awk '{ for (i = 1; i < NF; i++) if ($i == "database_bytes") printf "%.1f", $(i + 1) / 1048576 }' <<<"$line")")
    done
    echo "database after a month: $(spread "${sizes[@]}") MB"
fi
