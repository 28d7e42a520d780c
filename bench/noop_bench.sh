#!/usr/bin/env bash
# Measures a run with nothing to fetch over a central copy of 20,072 files, the
# workstation holding the listing of its last run:
#   no-op run   quorvia-update --url, directly and through the shipped nginx
#               site (deploy/nginx), against --share on the same folder
#   bytes       the listing's body on the wire for that no-op (origin log, and
#               curl through nginx with the kept tag) and for a run after one
#               central file changed (the compressed listing plus the file),
#               against the plain listing's size
#   signed      with --publish, the same with a publisher's key: the central
#               copy carries a signed manifest, every installation names the
#               key, and the bodies of a no-op (the listing, the manifest and
#               its signature when the run needs them) are counted
# Runs are alternated and repeated; medians (min-max) are reported.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"
here="$(cd "$(dirname "$0")" && pwd)"

usage() {
    cat <<USAGE
Usage: $0 --update PATH --server PATH [options]
  --update PATH   the built quorvia-update
  --server PATH   the built quorvia-fileserver
  --size-mb N     size of the central copy without filler (default 100)
  --filler N      small files in the filler tree (default 20000)
  --repeat N      runs per measurement (default 3)
  --no-nginx      leave out the runs through nginx
  --publish PATH  the built quorvia-publish: the central copy is published and
                  signed (minisign) and every run holds to "Chave Publica"
  --mode MODE     install (default), repair (--repair: the manifest fetched
                  again every run) or verify (--verify), for every run
  --work DIR      scratch folder (default \${TMPDIR:-/tmp}/quorvia-noop-bench)
  --keep          keep the scratch folder afterwards
USAGE
}

update=""
server=""
size_mb=100
filler=20000
repeat=3
with_nginx=1
publish=""
mode=install
work="${TMPDIR:-/tmp}/quorvia-noop-bench"
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
    --update) update="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --size-mb) size_mb="$2"; shift 2 ;;
    --filler) filler="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --no-nginx) with_nginx=0; shift ;;
    --publish) publish="$2"; shift 2 ;;
    --mode) mode="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 64 ;;
    esac
done
need_program update quorvia-update
need_program server quorvia-fileserver
[ -z "$publish" ] || need_program publish quorvia-publish
mode_option=()
case "$mode" in
install) ;;
repair | verify) mode_option=("--$mode") ;;
*) usage >&2; exit 64 ;;
esac
tools=(curl)
[ -z "$publish" ] || tools+=(minisign)
[ "$with_nginx" -eq 0 ] || tools+=(/usr/sbin/nginx:nginx)
RUNLEVEL=1 install_missing "${tools[@]}"

start_scratch
export XDG_STATE_HOME="$work/state" # never the user's own state folder

central="$work/central"
make_central "$work/base" "$size_mb"
make_filler_copy "$work/base" "$central" "$filler"
key=""
if [ -n "$publish" ]; then
    minisign -G -W -p "$work/minisign.pub" -s "$work/minisign.key" >/dev/null
    key=$(sed -n 2p "$work/minisign.pub")
    "$publish" --root "$central" >/dev/null 2>&1
    minisign -S -s "$work/minisign.key" -m "$central/quorvia-manifest.json" >/dev/null
fi
files=$(find "$central" -type f | wc -l)

start_fileserver "$central" "$work/origin.log" --max-per-address 0
origin_pid=$server_pid
listing="/folderlist?folder=%5C&mask=*.*&recursive="
if [ "$with_nginx" -eq 1 ]; then
    cache_port=$(free_port)
    # What nginx answers the workstations, status and body bytes, in its own log.
    site=$(sed -e "s#/var/cache/nginx/quorvia#$work/nginx/cache#" \
        -e "s#127.0.0.1:8080#${server_url#http://}#" -e "s/listen 80;/listen 127.0.0.1:$cache_port;/" \
        -e "s#server_name _;#server_name _; access_log $work/nginx-access.log bytes;#" \
        "$here/../deploy/nginx/quorvia-fileserver.conf")
    start_nginx "$work/nginx" "log_format bytes '\"\$request\" \$status \$body_bytes_sent';
$site"
    cache_url="http://127.0.0.1:$cache_port"
    wait_http "$cache_url/folderlist"
fi

# run DIR SOURCE-OPTION SOURCE ; one run of the module and the shared files
run() { "$update" --dir "$1" "$2" "$3" --shared-files --module "$module" "${mode_option[@]}"; }

# The first runs fill each installation and keep its listing (and the signed
# manifest with its tags); a first run is always an installing one.
for d in share url nginx; do
    fresh_local "$work/local-$d"
    [ -z "$key" ] || printf '[Servidor]\nChave Publica=%s\n' "$key" >"$work/local-$d/Quorvia.ini"
done
install_run() { "$update" --dir "$1" "$2" "$3" --shared-files --module "$module"; }
first() { install_run "$@" >/dev/null 2>&1; }
first "$work/local-share" --share "$central"
first "$work/local-url" --url "$server_url"
[ "$with_nginx" -eq 0 ] || first "$work/local-nginx" --url "$cache_url"

noop_share=()
noop_url=()
noop_nginx=()
for ((i = 0; i < repeat; i++)); do
    noop_url+=("$(seconds run "$work/local-url" --url "$server_url")")
    noop_share+=("$(seconds run "$work/local-share" --share "$central")")
    [ "$with_nginx" -eq 0 ] || noop_nginx+=("$(seconds run "$work/local-nginx" --url "$cache_url")")
done
# One more no-op run, alone in the origin's log: every request it made (the
# log is written behind the answers: the lines of earlier requests come first).
sleep 1
before=$(wc -l <"$work/origin.log")
noop_summary=$(run "$work/local-url" --url "$server_url")
sleep 1
noop_lines=$(tail -n +"$((before + 1))" "$work/origin.log")
# The same through nginx, as nginx answered the workstation.
noop_nginx_lines=""
if [ "$with_nginx" -eq 1 ]; then
    before=$(wc -l <"$work/nginx-access.log")
    run "$work/local-nginx" --url "$cache_url" >/dev/null
    sleep 1
    noop_nginx_lines=$(tail -n +"$((before + 1))" "$work/nginx-access.log")
fi
# body_bytes LINES ; the requests and the sum of their body bytes ('"GET ..." STATUS BYTES ...')
body_bytes() { awk -F'" ' 'NF > 1 { split($2, f, " "); n++; b += f[2] } END { printf "%d requests, %d bytes of body", n, b }' <<<"$1"; }

plain_bytes=$(curl -s "$server_url$listing" | wc -c)
gzip_bytes=$(curl -s -H 'Accept-Encoding: gzip' "$server_url$listing" | wc -c)
tag=$(curl -s -o /dev/null -D - -H 'Accept-Encoding: gzip' "$server_url$listing" |
    awk -F': ' 'tolower($1) == "etag" { sub(/\r$/, "", $2); print $2 }')
through_nginx=""
if [ "$with_nginx" -eq 1 ]; then
    through_nginx=$(curl -s -o /dev/null --compressed -H "If-None-Match: $tag" \
        -w '%{http_code}, %{size_download} bytes of body, %{size_header} of headers' "$cache_url$listing")
fi

# One central file the run installs changed: the next installing run reads the
# compressed listing and that file.
changed="common.ini"
head -c 4096 /dev/urandom >"$central/$changed"
if [ -n "$publish" ]; then # published again: the run fetches the new manifest whole
    "$publish" --root "$central" >/dev/null 2>&1
    minisign -S -s "$work/minisign.key" -m "$central/quorvia-manifest.json" >/dev/null
fi
digest=$(sha256sum "$central/$changed" | cut -c1-64)
for _ in $(seq 100); do
    curl -s "$server_url$listing" | grep -q "$digest" && break
    sleep 0.1
done
sleep 1
before=$(wc -l <"$work/origin.log")
changed_summary=$(install_run "$work/local-url" --url "$server_url") # installs, whatever --mode
sleep 1
changed_lines=$(tail -n +"$((before + 1))" "$work/origin.log")
cmp -s "$central/$changed" "$work/local-url/$changed" || { echo "$changed was not fetched" >&2; exit 1; }

stop_pid "$origin_pid"
[ "$with_nginx" -eq 0 ] || stop_pid "$nginx_pid"

nu=$(median "${noop_url[@]}")
ns=$(median "${noop_share[@]}")
echo
echo "central copy: $files files; repeat $repeat; mode $mode; ${key:+signed, key set; }$(nproc) cores, load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "no-op run    --url $(spread "${noop_url[@]}") s   --share $(spread "${noop_share[@]}") s   ratio $(ratio "$nu" "$ns") (target <= 1.0)"
if [ "$with_nginx" -eq 1 ]; then
    nn=$(median "${noop_nginx[@]}")
    echo "             through nginx $(spread "${noop_nginx[@]}") s   ratio to --share $(ratio "$nn" "$ns") (target <= 1.2)"
    echo "             a listing request through nginx with the kept tag (curl): $through_nginx"
fi
echo "             one more run: $noop_summary; its requests (origin log: status, body bytes, seconds):"
sed -E 's/^[^"]*"(GET|POST) /               \1 /' <<<"$noop_lines"
echo "             in all: $(body_bytes "$noop_lines") (target < 4096 with a key)"
if [ "$with_nginx" -eq 1 ]; then
    echo "             one more run through nginx, as nginx answered it: $(body_bytes "$noop_nginx_lines")"
    sed -E 's/^[^"]*"(GET|POST) /               \1 /' <<<"$noop_nginx_lines"
fi
echo "listing      plain $plain_bytes bytes, gzip $gzip_bytes bytes; tag $tag"
echo "one changed file ($changed, 4096 bytes): $changed_summary; its requests:"
sed -E 's/^[^"]*"(GET|POST) /               \1 /' <<<"$changed_lines"
