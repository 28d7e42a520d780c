#!/usr/bin/env bash
# What holding a run to the publisher's signature costs: the same quorvia-update
# against the same central copy (its manifest written by quorvia-publish and
# signed by minisign), with "Chave Publica" in Quorvia.ini (verified) and
# without it (unverified):
#   cold run       the module and the shared files into an empty installation,
#                  a fresh state folder each run, over HTTP and from the share
#   no-op run      everything current, the state warm (a second run)
#   module start   --module Big.exe alone, current by time, the kept manifest in
#                  place: a first click (empty state folder, so the module is
#                  hashed once) and a repeated click (state warm), each against
#                  the unverified no-op of the same folder
# Runs alternate and repeat; medians with min-max spreads are reported. Before
# the timed runs and after them the script checks what the runs did: their
# summaries, the central bytes in place, and (with strace, one extra run each)
# how many bytes of the installed files a run read and whether it fetched the
# manifest. Not part of CI.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

usage() {
    cat <<EOF
Usage: $0 --update PATH --server PATH --publish PATH [options]
  --update PATH    the built quorvia-update
  --server PATH    the built quorvia-fileserver
  --publish PATH   the built quorvia-publish
  --size-mb N      size of the central copy (default 300)
  --big-mb N       size of the module of the start measurements, in MiB (default 60)
  --repeat N       runs per cold and no-op measurement (default 3)
  --clicks N       runs per start measurement (default 9)
  --work DIR       scratch folder (default \${TMPDIR:-/tmp}/quorvia-signed-bench)
  --keep           keep the scratch folder afterwards
EOF
}

update=""
server=""
publish=""
size_mb=300
big_mb=60
repeat=3
clicks=9
work="${TMPDIR:-/tmp}/quorvia-signed-bench"
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
    --update) update="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --publish) publish="$2"; shift 2 ;;
    --size-mb) size_mb="$2"; shift 2 ;;
    --big-mb) big_mb="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --clicks) clicks="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 64 ;;
    esac
done
need_program update quorvia-update
need_program server quorvia-fileserver
need_program publish quorvia-publish
# minisign makes the keys and signs; strace only checks what the runs read;
# openssl's SHA-256 of the big module is the reference for the hashing rate.
install_missing minisign curl python3 strace openssl

# measured COMMAND... ; runs it quietly and prints "WALL CPU": its wall seconds
# and the user plus system seconds of the process and its threads. On a shared
# machine the CPU time scatters less than the wall time. Exits on failure.
measured() {
    python3 - "$@" <<'PY' || { echo "failed: $*" >&2; exit 1; }
import resource, subprocess, sys, time
def cpu():  # what children ended so far used; a launcher's (pyenv's) too
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime
before = cpu()
start = time.perf_counter()
code = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.perf_counter() - start
print(f"{wall:.6f} {cpu() - before:.6f}")
sys.exit(code)
PY
}
# values NAME COLUMN ; field COLUMN (1 wall, 2 CPU) of each measurement in array NAME
values() {
    local -n list="$1"
    local m
    for m in "${list[@]}"; do cut -d' ' -f"$2" <<<"$m"; done
}
# median_of NAME COLUMN ; the median of that field, six decimals
median_of() {
    local -a v
    mapfile -t v < <(values "$1" "$2")
    median --digits 6 "${v[@]}"
}
# spread_of NAME COLUMN [ms] ; "median (min-max)": seconds with three decimals,
# or with ms milliseconds with one
spread_of() {
    local -a v
    mapfile -t v < <(values "$1" "$2")
    printf '%s\n' "${v[@]}" | sort -g | awk -v m="$(median --digits 6 "${v[@]}")" -v unit="${3:-s}" '
        NR == 1 { a = $1 } { b = $1 }
        END { f = unit == "ms" ? 1000 : 1; d = unit == "ms" ? "%.1f (%.1f-%.1f) ms" : "%.3f (%.3f-%.3f) s"
              printf d, m * f, a * f, b * f }'
}
# ratio_of A B COLUMN ; the ratio of the medians of arrays A and B
ratio_of() { ratio "$(median_of "$1" "$3")" "$(median_of "$2" "$3")"; }
# pair_minus A B ; measurement A minus measurement B, field by field
pair_minus() {
    awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.6f %.6f", x[1] - y[1], x[2] - y[2] }'
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

# write_ini DIR SOURCE [KEY] ; the installation's Quorvia.ini: SOURCE is the
# "url=..." or "Local Exe=..." line; with KEY the run is held to the signature.
write_ini() {
    {
        echo "[Servidor]"
        echo "$2"
        [ -z "${3:-}" ] || echo "Chave Publica=$3"
    } >"$1/Quorvia.ini"
}

# publish_signed DIR ; writes DIR's manifest and signs it with the bench's key
publish_signed() {
    "$publish" --root "$1" >/dev/null
    minisign -S -s "$work/minisign.key" -m "$1/quorvia-manifest.json" >/dev/null
}

# traced OUT COMMAND... ; runs COMMAND under strace, one trace file per thread
# (OUT.PID), so that no call is split across lines
traced() {
    local out="$1"
    shift
    rm -f "$out".*
    strace -ff -qq -s 0 -y -e trace=read,pread64 -o "$out" "$@" >/dev/null 2>&1 ||
        { echo "failed under strace: $*" >&2; exit 1; }
}
# read_bytes OUT PATH-PREFIX ; bytes the traced run read from files whose path
# begins with PATH-PREFIX, the settings file and the kept manifest left out
read_bytes() {
    cat "$1".* | awk -v prefix="$2" '
        match($0, /^(read|pread64)\([0-9]+</) {
            p = substr($0, RSTART + RLENGTH)
            p = substr(p, 1, index(p, ">") - 1)
            if (index(p, prefix) != 1 || p ~ /(Quorvia\.ini|quorvia-manifest\.json(\.minisig)?)$/) next
            if ($NF ~ /^[0-9]+$/) total += $NF
        }
        END { print total + 0 }'
}
# manifest_reads OUT CENTRAL ; bytes the traced run read of CENTRAL's manifest and signature
manifest_reads() {
    cat "$1".* | awk -v m="$2/quorvia-manifest.json" '
        index($0, "<" m ">") || index($0, "<" m ".minisig>") { if ($NF ~ /^[0-9]+$/) total += $NF }
        END { print total + 0 }'
}
# manifest_requests LOG ; downloads of the manifest the server has logged so far
manifest_requests() { grep -c 'file=quorvia-manifest\.json"' "$1" || true; }

# expect LABEL PATTERN COMMAND... ; runs COMMAND once, untimed; its summary must match
expect() {
    local label="$1" pattern="$2" line
    shift 2
    line=$("$@") || { echo "$label: exit status $? ($line)" >&2; exit 1; }
    # shellcheck disable=SC2254 # PATTERN is a glob on purpose
    case "$line" in
    $pattern) ;;
    *) echo "$label: unexpected summary: $line (wanted $pattern)" >&2; exit 1 ;;
    esac
}

echo "load average before: $(load) ($(nproc) cores)"

start_scratch
export XDG_STATE_HOME="$work/state" # never the user's own state folder
central="$work/central"
make_central "$central" "$size_mb"
minisign -G -W -p "$work/minisign.pub" -s "$work/minisign.key" >/dev/null
key=$(sed -n 2p "$work/minisign.pub")
publish_signed "$central"
start_fileserver "$central" "$work/server.log"
server_log="$work/server.log"
http="url=$server_url"
share="Local Exe=$central"
local_dir="$work/local"
n_cold=${#cold_files[@]}

# --- cold runs ---
# cold SOURCE [KEY] ; one cold run into a fresh installation with a fresh state
# folder: "WALL CPU"
cold() {
    fresh_local "$local_dir"
    write_ini "$local_dir" "$1" "${2:-}"
    rm -rf "$XDG_STATE_HOME"
    measured "$update" --dir "$local_dir" --module "$module" --shared-files
}
cold_summary="checked $n_cold, stale $n_cold, fetched $n_cold, failed 0, missing 0, "
# Untimed first: every side installs the central bytes (and the server has read
# its tree before the first timed run); the verified ones, traced, read nothing
# of what they installed (each file is hashed as it is written, once).
declare -A cold_read=()
for source in "$http" "$share"; do
    for k in "" "$key"; do
        fresh_local "$local_dir"
        write_ini "$local_dir" "$source" "$k"
        rm -rf "$XDG_STATE_HOME"
        want="${cold_summary}elapsed*"
        [ -z "$k" ] || want="${cold_summary}differ 0, elapsed*"
        expect "cold run (${source%%=*}${k:+, verified})" "$want" \
            "$update" --dir "$local_dir" --module "$module" --shared-files
        for f in "${cold_files[@]}"; do
            cmp -s "$central/$f" "$local_dir/$f" || { echo "$f differs after a cold run" >&2; exit 1; }
        done
        if [ -n "$k" ]; then
            [ -f "$local_dir/quorvia-manifest.json.minisig" ] ||
                { echo "no kept manifest after a verified run" >&2; exit 1; }
            fresh_local "$local_dir"
            write_ini "$local_dir" "$source" "$k"
            rm -rf "$XDG_STATE_HOME"
            traced "$work/trace-cold" "$update" --dir "$local_dir" --module "$module" --shared-files
            cold_read[${source%%=*}]=$(read_bytes "$work/trace-cold" "$local_dir/")
        fi
    done
done

# One unverified and one verified run of MEASURE (cold or noop) from SOURCE,
# appended to the arrays named PLAIN and SIGNED; their order alternates with the
# repeat I, so that a drift of the load falls on both sides.
run_pair() {
    local measure=$1 source=$2 i=$3
    local -n plain_runs=$4 signed_runs=$5
    if ((i % 2 == 0)); then
        plain_runs+=("$("$measure" "$source")")
        signed_runs+=("$("$measure" "$source" "$key")")
    else
        signed_runs+=("$("$measure" "$source" "$key")")
        plain_runs+=("$("$measure" "$source")")
    fi
}

load_cold=$(load)
# shellcheck disable=SC2034 # filled by run_pair, by name
cold_http_plain=() cold_http_signed=() cold_share_plain=() cold_share_signed=()
manifests_before=$(manifest_requests "$server_log")
for ((i = 0; i < repeat; i++)); do
    run_pair cold "$http" "$i" cold_http_plain cold_http_signed
    run_pair cold "$share" "$i" cold_share_plain cold_share_signed
done

sleep 0.2 # the server writes its log line after the answer
cold_manifest_requests=$(($(manifest_requests "$server_log") - manifests_before))

# --- no-op runs ---
# One folder, installed by a verified run; the settings file is written before
# each run, the state stays warm.
noop_dir="$work/noop"
fresh_local "$noop_dir"
rm -rf "$XDG_STATE_HOME"
write_ini "$noop_dir" "$http" "$key"
"$update" --dir "$noop_dir" --module "$module" --shared-files >/dev/null
noop() { # SOURCE [KEY] ; one run over the installed folder: "WALL CPU"
    write_ini "$noop_dir" "$1" "${2:-}"
    measured "$update" --dir "$noop_dir" --module "$module" --shared-files
}
noop_summary="checked $n_cold, stale 0, fetched 0, failed 0, missing 0, "
for source in "$http" "$share"; do
    write_ini "$noop_dir" "$source"
    expect "no-op (${source%%=*})" "${noop_summary}elapsed*" \
        "$update" --dir "$noop_dir" --module "$module" --shared-files
    write_ini "$noop_dir" "$source" "$key"
    expect "no-op (${source%%=*}, verified)" "${noop_summary}differ 0, elapsed*" \
        "$update" --dir "$noop_dir" --module "$module" --shared-files
done
load_noop=$(load)
# shellcheck disable=SC2034 # filled by run_pair, by name
noop_http_plain=() noop_http_signed=() noop_share_plain=() noop_share_signed=()
manifests_before=$(manifest_requests "$server_log")
for ((i = 0; i < repeat; i++)); do
    run_pair noop "$http" "$i" noop_http_plain noop_http_signed
    run_pair noop "$share" "$i" noop_share_plain noop_share_signed
done
sleep 0.2 # the server writes its log line after the answer
noop_manifest_requests=$(($(manifest_requests "$server_log") - manifests_before))
# One more verified no-op over the share, traced: installed bytes read, manifest read.
write_ini "$noop_dir" "$share" "$key"
traced "$work/trace-noop" "$update" --dir "$noop_dir" --module "$module" --shared-files
noop_read=$(read_bytes "$work/trace-noop" "$noop_dir/")
noop_manifest_read=$(manifest_reads "$work/trace-noop" "$central")

# --- module start ---
# A central copy of one big module, published and signed, installed by a
# verified run: the module is current by time and the kept manifest in place.
central_big="$work/central-big"
mkdir -p "$central_big"
make_file "$central_big/Big.exe" $((big_mb * 1024))
big_bytes=$(stat -c %s "$central_big/Big.exe")
publish_signed "$central_big"
click_dir="$work/click"
fresh_local "$click_dir"
export XDG_STATE_HOME="$work/state-click"
rm -rf "$XDG_STATE_HOME"
write_ini "$click_dir" "Local Exe=$central_big" "$key"
expect "Big.exe installed (verified)" "checked 1, stale 1, fetched 1, failed 0, missing 0, differ 0, elapsed*" \
    "$update" --dir "$click_dir" --module Big.exe
click() { # [KEY] ; one start check of Big.exe: "WALL CPU"
    write_ini "$click_dir" "Local Exe=$central_big" "${1:-}"
    measured "$update" --dir "$click_dir" --module Big.exe
}
write_ini "$click_dir" "Local Exe=$central_big"
expect "click (unverified)" "checked 1, stale 0, fetched 0, failed 0, missing 0, elapsed*" \
    "$update" --dir "$click_dir" --module Big.exe
load_click=$(load)
click_plain=() click_first=() click_warm=() first_minus_warm=() warm_minus_plain=() openssl_runs=()
for ((i = 0; i < clicks; i++)); do
    # What this machine's SHA-256 does with the same file at the same moment.
    openssl_runs+=("$(measured openssl dgst -sha256 "$click_dir/Big.exe")")
    if ((i % 2 == 0)); then plain=$(click); fi
    rm -rf "$XDG_STATE_HOME" # the user's state folder empty: the module is hashed once
    first=$(click "$key")
    warm=$(click "$key")
    if ((i % 2 == 1)); then plain=$(click); fi
    click_plain+=("$plain")
    click_first+=("$first")
    click_warm+=("$warm")
    # Differences of neighbouring runs: a drift of the load cancels out.
    first_minus_warm+=("$(pair_minus "$first" "$warm")")
    warm_minus_plain+=("$(pair_minus "$warm" "$plain")")
done
# The same two clicks once more, traced.
rm -rf "$XDG_STATE_HOME"
write_ini "$click_dir" "Local Exe=$central_big" "$key"
traced "$work/trace-first" "$update" --dir "$click_dir" --module Big.exe
traced "$work/trace-warm" "$update" --dir "$click_dir" --module Big.exe
first_read=$(read_bytes "$work/trace-first" "$click_dir/")
warm_read=$(read_bytes "$work/trace-warm" "$click_dir/")
click_manifest_read=$(($(manifest_reads "$work/trace-first" "$central_big") + $(manifest_reads "$work/trace-warm" "$central_big")))
expect "repeated click (verified)" "checked 1, stale 0, fetched 0, failed 0, missing 0, differ 0, elapsed*" \
    "$update" --dir "$click_dir" --module Big.exe
load_end=$(load)

# rate SECONDS ; big_bytes hashed in SECONDS, in MB/s (10^6 bytes)
rate() { awk -v b="$big_bytes" -v s="$1" 'BEGIN { if (s > 0) printf "%.0f MB/s", b / s / 1e6; else printf "n/a" }'; }
row() { # LABEL PLAIN SIGNED COLUMN TARGET
    printf '%-22s %-26s %-26s %s %s\n' "$1" "$(spread_of "$2" "$4")" "$(spread_of "$3" "$4")" \
        "$(ratio_of "$3" "$2" "$4")" "$5"
}
click_row() { # LABEL NAME [NOTE]
    printf '  %-26s %-26s %-26s %s\n' "$1" "$(spread_of "$2" 1 ms)" "$(spread_of "$2" 2 ms)" "${3:-}"
}
echo "central copy: $(find "$central" -type f | wc -l) files (manifest and signature included), $(($(du -sb "$central" | cut -f1) / 1048576)) MiB; a cold run fetches $n_cold; runs: $repeat; clicks: $clicks; cores: $(nproc)"
echo "load average (1, 5, 15 min) before the cold runs $load_cold, the no-op runs $load_noop, the clicks $load_click; at the end $load_end"
echo "medians (min-max)      unverified                 verified                   ratio"
row "cold, HTTP, wall" cold_http_plain cold_http_signed 1 "(target <= 1.15)"
row "cold, HTTP, CPU" cold_http_plain cold_http_signed 2 ""
row "cold, share, wall" cold_share_plain cold_share_signed 1 "(target <= 1.15)"
row "cold, share, CPU" cold_share_plain cold_share_signed 2 ""
row "no-op, HTTP, wall" noop_http_plain noop_http_signed 1 "(target: the same)"
row "no-op, HTTP, CPU" noop_http_plain noop_http_signed 2 ""
row "no-op, share, wall" noop_share_plain noop_share_signed 1 "(target: the same)"
row "no-op, share, CPU" noop_share_plain noop_share_signed 2 ""
echo "verified cold runs: $cold_manifest_requests manifest downloads in the server's log over $repeat HTTP runs; traced, they read ${cold_read[url]} (HTTP) and ${cold_read[Local Exe]} (share) bytes of what they installed"
echo "verified no-op runs: $noop_manifest_requests manifest downloads in the server's log over $repeat HTTP runs; traced over the share: read $noop_read bytes of the installed files, $noop_manifest_read of the central manifest"
echo "Big.exe ($big_bytes bytes) from the share, $clicks runs each: wall                       CPU"
click_row "unverified no-op" click_plain
click_row "first click (state empty)" click_first "traced: read $first_read bytes of Big.exe"
click_row "repeated click (warm)" click_warm "traced: read $warm_read bytes"
click_row "first - repeated" first_minus_warm "hashing: $(rate "$(median_of first_minus_warm 1)") by wall, $(rate "$(median_of first_minus_warm 2)") by CPU (target >= 1000 MB/s)"
click_row "repeated - unverified" warm_minus_plain "(target < 2 ms)"
click_row "openssl dgst -sha256" openssl_runs "$(rate "$(median_of openssl_runs 1)") by wall, $(rate "$(median_of openssl_runs 2)") by CPU, whole process (reference)"
echo "the clicks read $click_manifest_read bytes of the central manifest (traced)"
