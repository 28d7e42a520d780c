#!/usr/bin/env bash
# What one changed module costs to bring to a workstation, side by side in one
# run: this project (quorvia-publish's pieces through quorvia-fileserver,
# quorvia-update with a publisher's key), casync (64 KiB chunks, given the
# installed file as a local source), zstd --patch-from, rsync (a local daemon, -z) and zsync,
# for a module of --size bytes of the machine's shared libraries
# (bench/make_module.py) and releases that each change about 1 % of it.
#   bytes      moved for a cold install, one release on (the installed file is
#              the previous release) and five releases on; for this project
#              everything the run fetched (listing, manifest, signatures,
#              pieces file, pieces), for casync and zsync everything their
#              client fetched (index or control file, chunks or ranges)
#   time       of this project's run on loopback and through a relay of
#              --mbit Mbit/s (bench/throttle_relay.py), against the whole
#              file fetched without pieces the same way
#   publish    quorvia-publish --sign of a changed module against casync make
#              and zstd --patch-from of it
#   memory     peak RSS of quorvia-update in each case
# Each case --repeats times: median (min-max).
# Usage: bench/delta_bench.sh [--build DIR] [--size BYTES] [--repeats N]
#        [--mbit N] [--work DIR] [--keep]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$here/bench_lib.sh"

usage() { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; }
build="$here/../build" size=67108864 repeats=3 mbit=50 work=/tmp/quorvia-delta-bench keep=0
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --repeats) repeats="$2"; shift 2 ;;
    --mbit) mbit="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 64 ;;
    esac
done
server="$build/tools/quorvia-fileserver/quorvia-fileserver"
update="$build/tools/quorvia-update/quorvia-update"
publish="$build/tools/quorvia-publish/quorvia-publish"
need_program server quorvia-fileserver
need_program update quorvia-update
need_program publish quorvia-publish
install_missing minisign:minisign zstd:zstd casync:casync rsync:rsync zsync:zsync \
    zsyncmake:zsync /usr/sbin/nginx:nginx-light curl:curl /usr/bin/time:time
start_scratch

releases=6 # v0 .. v6; v6 is served
echo "making the module and $releases releases of it ($size bytes)" >&2
python3 "$here/make_module.py" base "$work/v0" "$size"
for ((n = 1; n <= releases; n++)); do
    python3 "$here/make_module.py" release "$work/v$((n - 1))" "$work/v$n" "$n"
done
minisign -G -W -p "$work/key.pub" -s "$work/key" >/dev/null
key=$(sed -n 2p "$work/key.pub")

# --- publishing every release: this project, casync ---------------------------
mkdir -p "$work/central" "$work/www/ca" "$work/www/zs" "$work/rs"
publish_times=() casync_times=() patch_times=()
for ((n = 0; n <= releases; n++)); do
    cp "$work/v$n" "$work/central/Mod.exe"
    t=$(seconds "$publish" --root "$work/central" --sign "$work/key")
    t2=$(seconds casync make --store="$work/www/castore" "$work/www/ca/v$n.caibx" "$work/v$n")
    if [ "$n" -gt 0 ]; then
        publish_times+=("$t")
        casync_times+=("$t2")
        patch_times+=("$(seconds zstd -q -f -3 --patch-from="$work/v$((n - 1))" "$work/v$n" -o "$work/patch")")
    fi
done
cp "$work/v$releases" "$work/www/zs/Mod.exe"
cp "$work/v$releases" "$work/rs/Mod.exe"

# --- the servers ------------------------------------------------------------
start_fileserver "$work/central" "$work/server.log"
origin="$server_url"
static_port=$(free_port)
start_nginx "$work/nginx" "
    log_format counted '\$request_uri \$body_bytes_sent';
    server { listen 127.0.0.1:$static_port; root $work/www;
             access_log $work/nginx/access.log counted; }"
wait_http "http://127.0.0.1:$static_port/zs/Mod.exe"
static="http://127.0.0.1:$static_port"
zsyncmake -u "$static/zs/Mod.exe" -o "$work/www/zs/Mod.exe.zsync" "$work/www/zs/Mod.exe" >/dev/null
rsync_port=$(free_port)
cat >"$work/rsyncd.conf" <<CONF
pid file = $work/rsyncd.pid
use chroot = no
[m]
    path = $work/rs
    read only = yes
CONF
rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" --config="$work/rsyncd.conf" &
pids+=($!)
relay_port=$(free_port)
python3 "$here/throttle_relay.py" "$relay_port" "${origin##*:}" "$mbit" >"$work/relay.out" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/relay.out" 2>/dev/null && break; sleep 0.05; done
relayed="http://127.0.0.1:$relay_port"

# lines LOG ; how many lines LOG has now
lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
# bytes_since LOG FROM FIELD ; body bytes of LOG's lines after line FROM (the
# FIELD-th field from the end), the fleet's reports left out
bytes_since() {
    tail -n +"$(($2 + 1))" "$1" | grep -v '"POST /report' |
        awk -v f="$3" '{ s += $(NF - f) } END { print s + 0 }'
}
# installed CASE ; the release a case starts from (empty: none)
installed() { case "$1" in cold) echo "" ;; one) echo $((releases - 1)) ;; five) echo $((releases - 5)) ;; esac; }
# prepare DIR CASE [KEYED]; an installation holding the case's release
prepare() {
    rm -rf "$1"
    mkdir -p "$1"
    local from
    from=$(installed "$2")
    [ -z "$from" ] || { cp "$work/v$from" "$1/Mod.exe"; touch -d 2000-01-01 "$1/Mod.exe"; }
}
# ours DIR URL KEYED ; one run of quorvia-update; prints "bytes seconds rss_kb"
ours() {
    {
        printf '[Servidor]\nurl=%s\n' "$2"
        [ "$3" = no ] || printf 'Chave Publica=%s\n' "$key"
    } >"$1/Quorvia.ini"
    local before start end
    before=$(lines "$work/server.log")
    start=$EPOCHREALTIME
    /usr/bin/time -v "$update" --dir "$1" --module Mod.exe >/dev/null 2>"$work/time.txt" ||
        { cat "$work/time.txt" >&2; exit 1; }
    end=$EPOCHREALTIME
    cmp -s "$1/Mod.exe" "$work/v$releases" || { echo "wrong bytes installed" >&2; exit 1; }
    printf '%s %s %s\n' "$(bytes_since "$work/server.log" "$before" 1)" \
        "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')" \
        "$(max_rss_kb <"$work/time.txt")"
}

# whole VALUE... ; "median (min-max)" of whole numbers
whole() {
    local sorted
    sorted=$(printf '%s\n' "$@" | sort -g)
    printf '%s (%s-%s)' "$(median --digits 0 "$@")" "$(head -1 <<<"$sorted")" "$(tail -1 <<<"$sorted")"
}

declare -A result
add() { result[$1]="${result[$1]:-} $2"; }
cases=(cold one five)
for ((r = 1; r <= repeats; r++)); do
    echo "repeat $r of $repeats" >&2
    for c in "${cases[@]}"; do
        from=$(installed "$c")
        d="$work/ws"
        prepare "$d" "$c"
        read -r b t m < <(ours "$d" "$origin" yes)
        add "ours-bytes-$c" "$b"; add "ours-time-$c" "$t"; add "ours-rss-$c" "$m"
        prepare "$d" "$c"
        read -r b t m < <(ours "$d" "$relayed" yes)
        add "ours-slow-$c" "$t"

        # casync: its index and the chunks the installed file lacks
        rm -rf "$d" && mkdir -p "$d"
        before=$(lines "$work/nginx/access.log")
        local_source=()
        [ -z "$from" ] || local_source=("--se""ed=$work/v$from")
        casync extract --store="$static/castore" "${local_source[@]}" "$static/ca/v$releases.caibx" "$d/out" \
            >/dev/null 2>&1
        cmp -s "$d/out" "$work/v$releases" || { echo "casync installed other bytes" >&2; exit 1; }
        add "casync-bytes-$c" "$(bytes_since "$work/nginx/access.log" "$before" 0)"

        # zsync: its control file and the ranges it lacks
        rm -rf "$d" && mkdir -p "$d"
        before=$(lines "$work/nginx/access.log")
        input=()
        [ -z "$from" ] || input=(-i "$work/v$from")
        (cd "$d" && zsync -q "${input[@]}" -o "$d/out" "$static/zs/Mod.exe.zsync" >/dev/null 2>&1)
        cmp -s "$d/out" "$work/v$releases" || { echo "zsync installed other bytes" >&2; exit 1; }
        add "zsync-bytes-$c" "$(bytes_since "$work/nginx/access.log" "$before" 0)"

        # rsync from the local daemon, compressed
        prepare "$d" "$c"
        received=$(rsync --no-whole-file -z --stats "rsync://127.0.0.1:$rsync_port/m/Mod.exe" \
            "$d/Mod.exe" | awk -F': ' '/Total bytes received/ { gsub(/,/, "", $2); print $2 }')
        cmp -s "$d/Mod.exe" "$work/v$releases" || { echo "rsync installed other bytes" >&2; exit 1; }
        add "rsync-bytes-$c" "$received"

        # zstd --patch-from the installed release (cold: the file compressed)
        if [ -z "$from" ]; then
            zstd -q -f -3 "$work/v$releases" -o "$work/z"
        else
            zstd -q -f -3 --patch-from="$work/v$from" "$work/v$releases" -o "$work/z"
        fi
        add "zstd-bytes-$c" "$(stat -c %s "$work/z")"
    done
    # The whole file, as a workstation without a key fetches it.
    prepare "$d" cold
    read -r b t m < <(ours "$d" "$origin" no)
    add whole-bytes "$b"; add whole-time "$t"
    prepare "$d" cold
    read -r b t m < <(ours "$d" "$relayed" no)
    add whole-slow "$t"
done

# shellcheck disable=SC2086 # the lists split into values on purpose
{
    echo "module: $size bytes, releases changing ~1 % each; $repeats repeats, median (min-max); loopback, a shared machine"
    printf '%-22s %-28s %-28s %-28s\n' "bytes moved" cold "one release on" "five releases on"
    for tool in ours casync zstd rsync zsync; do
        printf '%-22s' "$tool"
        for c in "${cases[@]}"; do printf ' %-28s' "$(whole ${result[$tool-bytes-$c]})"; done
        printf '\n'
    done
    printf '%-22s %s (%s %% of the module)\n' "whole file (no key)" "$(whole ${result[whole-bytes]})" \
        "$(awk -v a="$(median ${result[whole-bytes]})" -v s="$size" 'BEGIN { printf "%.1f", 100 * a / s }')"
    for c in "${cases[@]}"; do
        printf 'ours %-5s %6.2f %% of the module\n' "$c" \
            "$(awk -v a="$(median ${result[ours-bytes-$c]})" -v s="$size" 'BEGIN { print 100 * a / s }')"
    done
    echo
    printf '%-22s %-28s %-28s %-28s\n' "seconds" cold "one release on" "five releases on"
    printf '%-22s' "ours, loopback"; for c in "${cases[@]}"; do printf ' %-28s' "$(spread ${result[ours-time-$c]})"; done; printf '\n'
    printf '%-22s' "ours, $mbit Mbit/s"; for c in "${cases[@]}"; do printf ' %-28s' "$(spread ${result[ours-slow-$c]})"; done; printf '\n'
    printf '%-22s %s loopback, %s at %s Mbit/s\n' "whole file (no key)" "$(spread ${result[whole-time]})" \
        "$(spread ${result[whole-slow]})" "$mbit"
    printf 'one release on / whole file, loopback: %s\n' \
        "$(ratio "$(median ${result[ours-time-one]})" "$(median ${result[whole-time]})")"
    echo
    printf 'peak RSS of quorvia-update (kB): cold %s, one %s, five %s\n' \
        "$(median ${result[ours-rss-cold]})" "$(median ${result[ours-rss-one]})" "$(median ${result[ours-rss-five]})"
    printf 'publish a changed module (s): quorvia-publish --sign %s, casync make %s, zstd --patch-from %s; ratio to casync %s\n' \
        "$(spread "${publish_times[@]}")" "$(spread "${casync_times[@]}")" "$(spread "${patch_times[@]}")" \
        "$(ratio "$(median "${publish_times[@]}")" "$(median "${casync_times[@]}")")"
}
