#!/usr/bin/env bash
# What a click costs through the update service against the same run made
# in-process, on one installation owned by the service's account and one central
# copy (a share folder: the module and the shared support files):
#   no-op          everything current, quorvia-update --module SysAdmin.exe
#                  --shared-files
#   cold refresh   the installation emptied (Quorvia.ini kept) before each run,
#                  quorvia-update --shared-files
# In-process, the folder's owner (the service's account) runs quorvia-update;
# through the service, a member of the asking group runs the same command and
# quorvia-update asks quorvia-updated over its socket. Both run through setpriv
# with QUORVIA_UPDATE_SOCKET set: only the account differs, and quorvia-update
# itself decides which way to go. Every sample is the median of several runs,
# the two ways alternating run by run; the wall time of the whole command is
# taken. The accounts come from an account database of the script's own
# (nss_wrapper), so nothing of the machine's changes. Needs root; not part of CI.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

usage() {
    cat <<EOF
Usage: $0 --update PATH --updated PATH [options]
  --update PATH    the built quorvia-update
  --updated PATH   the built quorvia-updated
  --size-mb N      size of the central copy (default 30)
  --repeat N       samples per way and case (default 3)
  --noop-runs N    runs per way in each no-op sample, which is their median (default 20)
  --cold-runs N    runs per way in each cold-refresh sample (default 5)
  --work DIR       scratch folder, reachable by other accounts
                   (default \${TMPDIR:-/tmp}/quorvia-service-bench)
  --keep           keep the scratch folder afterwards
EOF
}

update=""
updated=""
size_mb=30
repeat=3
noop_runs=20
cold_runs=5
work="${TMPDIR:-/tmp}/quorvia-service-bench"
keep=0
while [ $# -gt 0 ]; do
    case "$1" in
    --update) update="$2"; shift 2 ;;
    --updated) updated="$2"; shift 2 ;;
    --size-mb) size_mb="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --noop-runs) noop_runs="$2"; shift 2 ;;
    --cold-runs) cold_runs="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 64 ;;
    esac
done
need_program update quorvia-update
need_program updated quorvia-updated
for n in "$size_mb" "$repeat" "$noop_runs" "$cold_runs"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; usage >&2; exit 64; }
done
[ "$(id -u)" -eq 0 ] || { echo "$0 needs root: it runs commands as other accounts" >&2; exit 1; }

nss_wrapper="/usr/lib/$(uname -m)-linux-gnu/libnss_wrapper.so"
install_missing setpriv:util-linux "$nss_wrapper:libnss-wrapper"

# The service's account owns the installation; the member is in its group.
service_uid=4311
member_uid=4312

start_scratch
chmod 0755 "$work"
central="$work/central"
install="$work/install"
state="$work/state"
own_state="$work/own-state"
socket_folder="$work/run"
socket="$socket_folder/update.sock"
make_central "$central" "$size_mb"
mkdir -p "$install" "$state" "$own_state" "$socket_folder"
chown "$service_uid:$service_uid" "$install" "$state" "$own_state" "$socket_folder"
chmod 01755 "$install"
printf '[Servidor]\nLocal Exe=%s\n' "$central" >"$install/Quorvia.ini"
cat >"$work/passwd" <<EOF
root:x:0:0:root:/root:/bin/sh
quorvia:x:$service_uid:$service_uid::/nonexistent:/usr/sbin/nologin
member:x:$member_uid:$member_uid::/nonexistent:/bin/sh
EOF
cat >"$work/group" <<EOF
root:x:0:
quorvia:x:$service_uid:member
member:x:$member_uid:
EOF

as_service=(setpriv "--reuid=$service_uid" "--regid=$service_uid" --clear-groups)
as_member=(setpriv "--reuid=$member_uid" "--regid=$member_uid" --clear-groups)
"${as_member[@]}" test -r "$install/Quorvia.ini" || {
    echo "other accounts cannot reach $work: give --work a folder they can" >&2
    exit 1
}

LD_PRELOAD="$nss_wrapper" NSS_WRAPPER_PASSWD="$work/passwd" NSS_WRAPPER_GROUP="$work/group" \
    "${as_service[@]}" "$updated" --dir "$install" --state-dir "$state" --group quorvia \
    --socket "$socket" >/dev/null 2>"$work/service.log" &
pids+=("$!")
for _ in $(seq 200); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "the service did not listen:" >&2; cat "$work/service.log" >&2; exit 1; }

# The same environment for both ways; the in-process run keeps what it accepted
# in a state folder of the service's account, as the service does.
export QUORVIA_UPDATE_SOCKET="$socket" XDG_STATE_HOME="$own_state"
unset HOME

noop_args=(--dir "$install" --module "$module" --shared-files)
cold_args=(--dir "$install" --shared-files)

# timed_ms WAY EXPECTED ARGS... ; runs quorvia-update the WAY (owner: by the
# folder's owner, in-process; member: through the service), sets elapsed_ms to the wall
# time of the whole command; its summary line must start with EXPECTED.
timed_ms() {
    local way="$1" expected="$2" start end us summary
    shift 2
    local -a who=("${as_service[@]}")
    [ "$way" = owner ] || who=("${as_member[@]}")
    start=$EPOCHREALTIME
    "${who[@]}" "$update" "$@" >"$work/out" 2>"$work/err" || {
        echo "failed ($way): $update $*" >&2
        cat "$work/out" "$work/err" >&2
        exit 1
    }
    end=$EPOCHREALTIME
    us=$((10#${end//[.,]/} - 10#${start//[.,]/}))
    printf -v elapsed_ms '%d.%03d' $((us / 1000)) $((us % 1000))
    summary=$(<"$work/out")
    [[ "$summary" == "$expected"* ]] || {
        echo "unexpected summary ($way): $summary, not $expected..." >&2
        exit 1
    }
}

# empty_installation ; everything but Quorvia.ini goes
empty_installation() { find "$install" -mindepth 1 -maxdepth 1 ! -name Quorvia.ini -exec rm -rf {} +; }

shared_count=$((${#cold_files[@]} - 1))
noop_expected="checked $((shared_count + 1)), stale 0, fetched 0, failed 0,"
cold_expected="checked $shared_count, stale $shared_count, fetched $shared_count, failed 0,"

# sample CASE RUNS ; one sample of each way, RUNS runs each, alternating which
# goes first; appends the medians to in_process and through_service.
sample() {
    local case="$1" runs="$2" j way
    local -a own=() asked=() order
    for ((j = 0; j < runs; j++)); do
        order=(owner member)
        [ $(((${#in_process[@]} + j) % 2)) -eq 0 ] || order=(member owner)
        for way in "${order[@]}"; do
            if [ "$case" = cold ]; then
                empty_installation
                timed_ms "$way" "$cold_expected" "${cold_args[@]}"
            else
                timed_ms "$way" "$noop_expected" "${noop_args[@]}"
            fi
            if [ "$way" = owner ]; then own+=("$elapsed_ms"); else asked+=("$elapsed_ms"); fi
        done
    done
    in_process+=("$(median --digits 3 "${own[@]}")")
    through_service+=("$(median --digits 3 "${asked[@]}")")
}

# report LABEL ; the medians of both ways, their spread and the difference
report() {
    local own asked difference i
    own=$(median --digits 3 "${in_process[@]}")
    asked=$(median --digits 3 "${through_service[@]}")
    difference=$(awk -v a="$asked" -v b="$own" 'BEGIN { printf "%+.1f", a - b }')
    local -a each=()
    for ((i = 0; i < ${#in_process[@]}; i++)); do
        each+=("$(awk -v a="${through_service[i]}" -v b="${in_process[i]}" 'BEGIN { printf "%.3f", a - b }')")
    done
    printf '%s\n' "$1"
    printf '    in-process       %s ms\n' "$(spread "${in_process[@]}")"
    printf '    through service  %s ms\n' "$(spread "${through_service[@]}")"
    printf '    difference       %s ms (target <= +10 ms): %s; sample by sample %s\n' "$difference" \
        "$(awk -v d="$difference" 'BEGIN { print (d <= 10 ? "met" : "NOT met") }')" \
        "$(printf '%s\n' "${each[@]}" | sort -g | awk '{ v[NR] = $1 } END {
            m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%+.1f (%+.1f to %+.1f) ms", m, v[1], v[NR] }')"
}

# The central copy's write-back is not to land in the first samples (every run
# syncs its lock file); then warm both ways and fill the installation.
sync
timed_ms member "checked $((shared_count + 1)), stale $((shared_count + 1))," "${noop_args[@]}"
timed_ms owner "$noop_expected" "${noop_args[@]}"

in_process=() through_service=()
for ((r = 0; r < repeat; r++)); do sample noop "$noop_runs"; done
noop_in_process=("${in_process[@]}") noop_through_service=("${through_service[@]}")

in_process=() through_service=()
for ((r = 0; r < repeat; r++)); do sample cold "$cold_runs"; done

# What the service installed is the central copy's, and its account's.
empty_installation
timed_ms member "$cold_expected" "${cold_args[@]}"
for f in "${cold_files[@]:1}"; do
    cmp -s "$central/$f" "$install/$f" || { echo "$f differs after a run through the service" >&2; exit 1; }
    [ "$(stat -c %u "$install/$f")" -eq "$service_uid" ] || { echo "$f is not the service's" >&2; exit 1; }
done

echo "central copy: $(find "$central" -type f | wc -l) files, $(($(du -sb "$central" | cut -f1) / 1048576)) MiB; shared files: $shared_count; repeat $repeat; cores: $(nproc); load average $(cut -d' ' -f1-3 /proc/loadavg)"
cold_in_process=("${in_process[@]}") cold_through_service=("${through_service[@]}")
in_process=("${noop_in_process[@]}") through_service=("${noop_through_service[@]}")
report "no-op (--module $module --shared-files), each sample the median of $noop_runs runs:"
in_process=("${cold_in_process[@]}") through_service=("${cold_through_service[@]}")
report "cold refresh of the shared files (--shared-files), each sample the median of $cold_runs runs:"
