#!/usr/bin/env bash
# Measures the memory of one folder listing on the client: a file-list body of
# about 50 MB (537,636 entries, as a large central tree gives) served on a
# loopback port, read by TRESTClientFileList in the process of listing-memory.
# Reports the memory the descriptors need while they are kept and the peak
# resident memory during the listing; with --baseline REV the same program is
# built against the client of REV too (exported with git archive into the
# scratch folder), so that both figures come from one run. With --update PATH
# it also serves the body to quorvia-update (a run of the module and the shared
# files, none of which the listing has) and reports that process's peak
# resident memory and wall time, from /usr/bin/time -v; --baseline-update PATH
# does the same for a second quorvia-update, alternating with the first.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

usage() {
    cat <<EOF
Usage: $0 --program PATH [options]
  --program PATH   the built listing-memory (target listing-memory)
  --baseline REV   also build listing-memory against the client of REV and measure it
  --update PATH    also measure the peak memory of this quorvia-update reading the body
  --baseline-update PATH   and of this one, alternating with it
  --entries N      entries of the body (default 537636)
  --body-mb N      size of the body in MB (10^6 bytes; default 50)
  --repeat N       runs of each program (default 3)
  --work DIR       scratch folder (default \${TMPDIR:-/tmp}/quorvia-listing-bench)
  --keep           keep the scratch folder afterwards
EOF
}

program=""
baseline=""
update=""
baseline_update=""
entries=537636
body_mb=50
repeat=3
work="${TMPDIR:-/tmp}/quorvia-listing-bench"
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
    --program) program="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    --update) update="$2"; shift 2 ;;
    --baseline-update) baseline_update="$2"; shift 2 ;;
    --entries) entries="$2"; shift 2 ;;
    --body-mb) body_mb="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 64 ;;
    esac
done
need_program program listing-memory
[ -z "$update" ] || need_program update quorvia-update
[ -z "$baseline_update" ] || need_program baseline_update quorvia-update
[ -z "$update$baseline_update" ] || install_missing /usr/bin/time:time
source_dir="$(cd "$(dirname "$0")/.." && pwd)"

start_scratch

# The body: one entry a line, names padded so that the whole is about
# body_mb MB; every entry has the central time.
body="$work/listing.json"
awk -v n="$entries" -v mb="$body_mb" 'BEGIN {
    fixed = 49   # {"fileName":"","age":"2024-03-15T12:34:56.789"},\n
    base = 24    # filler\\dNNNN\\fNNNNNNN_ as written in JSON
    pad = int(mb * 1000000 / n + 0.5) - fixed - base
    p = ""
    for (k = 0; k < pad; k++) p = p "x"
    print "["
    for (i = 0; i < n; i++)
        printf "{\"fileName\":\"filler\\\\d%04d\\\\f%07d_%s\",\"age\":\"2024-03-15T12:34:56.789\"}%s\n",
            int(i / 200), i, p, (i + 1 < n ? "," : "")
    print "]"
}' >"$body"

# build_baseline REV DIR ; listing-memory built against the client of REV
build_baseline() {
    local rev="$1" dir="$2"
    mkdir -p "$dir/src"
    git -C "$source_dir" archive "$rev" | tar -x -C "$dir/src"
    cp "$source_dir/bench/listing_memory.cpp" "$source_dir/bench/CMakeLists.txt" "$dir/src/bench/"
    grep -q '^add_subdirectory(bench)' "$dir/src/CMakeLists.txt" ||
        echo 'add_subdirectory(bench)' >>"$dir/src/CMakeLists.txt"
    cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$dir/build" --target listing-memory >/dev/null
    echo "$dir/build/bench/listing-memory"
}

# measure NAME PROGRAM ; runs it repeat times, prints the medians
measure() {
    local name="$1" prog="$2" i out
    local -a desc=() peak=() growth=()
    for ((i = 0; i < repeat; i++)); do
        out="$("$prog" "$body")"
        desc+=("$(awk '/^descriptors_kib/ { print $2 }' <<<"$out")")
        peak+=("$(awk '/^peak_rss_kib/ { print $2 }' <<<"$out")")
        growth+=("$(awk '/^peak_growth_kib/ { print $2 }' <<<"$out")")
        count="$(awk '/^entries/ { print $2 }' <<<"$out")"
        [ "$count" -eq "$entries" ] || { echo "$name read $count entries of $entries" >&2; exit 1; }
    done
    local d p g
    d="$(median "${desc[@]}")"
    p="$(median "${peak[@]}")"
    g="$(median "${growth[@]}")"
    printf '%-9s descriptors %6d KiB   peak RSS %7d KiB (%s x body)   peak growth %7d KiB = %s x descriptors (target < 2)\n' \
        "$name" "$d" "$p" "$(ratio "$((p * 1024))" "$body_bytes")" "$g" "$(ratio "$g" "$d")"
}

body_bytes="$(stat -c %s "$body")"
echo "listing body: $entries entries, $body_bytes bytes; repeat $repeat (medians)"
if [ -n "$baseline" ]; then
    base_program="$(build_baseline "$baseline" "$work/baseline")"
    measure "$baseline" "$base_program"
fi
measure "this" "$program"

[ -n "$update$baseline_update" ] || exit 0

# --- quorvia-update reading the body ------------------------------------------
port_file="$work/port"
"$program" --serve "$body" >"$port_file" &
pids+=($!)
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$port_file")"

# update_peak PROGRAM ; one run of PROGRAM; its peak RSS in KiB and its wall
# time in seconds. None of the files asked for is listed: the run ends with
# "holds none of the 56 files" (exit 2; "SysAdmin.exe: not in the central copy",
# exit 1, since the module's own verdict), which it can know only once it has
# read the whole listing.
update_peak() {
    local local_dir="$work/local" status=0
    rm -rf "$local_dir"
    mkdir -p "$local_dir"
    /usr/bin/time -v "$1" --dir "$local_dir" --url "$url" --module SysAdmin.exe --shared-files \
        >"$work/update.out" 2>"$work/update.err" || status=$?
    if ! { [ "$status" -eq 2 ] && grep -q 'holds none of the' "$work/update.err"; } &&
        ! { [ "$status" -eq 1 ] && grep -q 'not in the central copy' "$work/update.err"; }; then
        echo "quorvia-update did not read the listing (exit $status):" >&2
        cat "$work/update.out" "$work/update.err" >&2
        exit 1
    fi
    echo "$(max_rss_kb <"$work/update.err") $(awk -F': ' '/Elapsed \(wall clock\)/ {
        n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' \
        "$work/update.err")"
}
declare -a this_peaks=() base_peaks=() this_times=() base_times=()
for ((i = 0; i < repeat; i++)); do
    if [ -n "$update" ]; then
        read -r kb seconds <<<"$(update_peak "$update")"
        this_peaks+=("$kb")
        this_times+=("$seconds")
    fi
    if [ -n "$baseline_update" ]; then
        read -r kb seconds <<<"$(update_peak "$baseline_update")"
        base_peaks+=("$kb")
        base_times+=("$seconds")
    fi
done
# peak_line NAME COUNT PEAKS... SECONDS... ; medians and spreads of the peaks
# (in MiB) and of the wall times
peak_line() {
    local name="$1" count="$2"
    shift 2
    local peaks=("${@:1:count}") times=("${@:count+1}")
    printf '%s\n' "${peaks[@]}" | sort -g | awk -v n="$name" -v m="$(median "${peaks[@]}")" \
        -v t="$(spread "${times[@]}")" '
        NR == 1 { a = $1 } { b = $1 }
        END { printf "quorvia-update (%s) peak RSS %.1f MiB (%.1f-%.1f) (target < 120 MiB), %s s\n", n, m / 1024, a / 1024, b / 1024, t }'
}
[ ${#base_peaks[@]} -eq 0 ] || peak_line "baseline" "$repeat" "${base_peaks[@]}" "${base_times[@]}"
[ ${#this_peaks[@]} -eq 0 ] || peak_line "this" "$repeat" "${this_peaks[@]}" "${this_times[@]}"
