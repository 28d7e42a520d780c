#!/usr/bin/env bash
# The administrator's views of a fleet of 5,000 workstations, on this machine:
# the server is given 5,000 reports (bench/fleet_reports.py, a tenth of them
# failing for one of three reasons), then each view is fetched 20 times with
# curl and its median time kept:
#   /fleet                          the first page (250 rows), progress, reasons
#   /fleet?q=desk-42                a search
#   /fleet?sort=seen&order=desc&page=10   another order, a later page
#   /fleet?status=failing           a status
#   /fleet.csv                      every workstation as CSV
#   /fleet.json                     every workstation as JSON
# Three repeats (a fresh server and state folder each); medians and spread.
# Absolute figures depend on the machine (and on what else runs on it): say
# which with them.
#
# Usage: bench/fleet_page_bench.sh --server PATH [--repeats N] [--fetches N]
#        [--work DIR] [--keep]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/bench_lib.sh"

usage() {
    sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
}
server="" repeats=3 fetches=20 work=/tmp/quorvia-fleet-page-bench keep=0
while [ $# -gt 0 ]; do
    case "$1" in
    --server) server="$2"; shift 2 ;;
    --repeats) repeats="$2"; shift 2 ;;
    --fetches) fetches="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 64 ;;
    esac
done
need_program server quorvia-fileserver
RUNLEVEL=1 install_missing curl python3
start_scratch

mkdir -p "$work/root"
echo module >"$work/root/Modulo.exe"
views=("/fleet" "/fleet?q=desk-42" "/fleet?sort=seen&order=desc&page=10"
    "/fleet?status=failing" "/fleet.csv" "/fleet.json")
declare -A results
for ((r = 1; r <= repeats; r++)); do
    start_fileserver "$work/root" "$work/server$r.log" --state-dir "$work/state$r" --threads 2
    QUORVIA_FAILING_EVERY=10 python3 "$here/fleet_reports.py" "$server_url" 5000 10 "r$r" \
        >"$work/reports$r.out"
    read -r sent ok _ _ <"$work/reports$r.out"
    rows=$(curl -s "$server_url/fleet.json" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
    line="repeat $r: reports sent $sent, 200 $ok; /fleet.json rows $rows;"
    for view in "${views[@]}"; do
        times=()
        for ((i = 0; i < fetches; i++)); do
            times+=("$(curl -s -o /dev/null -w '%{time_total}' "$server_url$view")")
        done
        m=$(median --digits 4 "${times[@]}")
        results[$view]+="$m "
        line+=" $view ${m} s;"
    done
    echo "$line"
    stop_pid "$server_pid"
done
for view in "${views[@]}"; do
    # shellcheck disable=SC2086 # the medians, one word each
    printf '%-40s %s s\n' "$view" "$(spread ${results[$view]})"
done
