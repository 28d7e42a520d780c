#!/usr/bin/env bash
# A workstation's upgrade from the layout where the group wrote the launcher's
# folder, on this machine (as root: it installs and purges quorvia-arvento).
# OLD.deb is installed, its folder made as the earlier packages left it
# (root:quorvia 2775, files of a member of the group in it, one of them still
# open for writing), NEW.deb is installed over it, and then everything in the
# folder must be the update service's, with its content and times kept.
# At the end the package is purged; what the check put in the folder goes, and
# the folder, the account and the group with it unless an earlier run or
# installation left files there. Meant for a test machine: whatever else the
# folder holds is handed over to the service too.
#
# Usage: tests/deploy/upgrade-check.sh OLD.deb NEW.deb
set -euo pipefail

if [ $# -ne 2 ] || [ ! -f "$1" ] || [ ! -f "$2" ]; then
  echo "usage: $0 OLD.deb NEW.deb" >&2
  exit 64
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: installs packages: run it as root" >&2
  exit 77
fi
old=$(realpath "$1")
new=$(realpath "$2")
folder=/opt/quorvia
export DEBIAN_FRONTEND=noninteractive

fail() {
  echo "upgrade-check: $*" >&2
  exit 1
}

# Compares "what" with what it should be.
expect() {
  if [ "$2" != "$3" ]; then fail "$1: $2, expected $3"; fi
}

# An account ID nobody has: the member needs no account, only the group.
member=4242
while getent passwd "$member" >/dev/null; do member=$((member + 1)); done

# On the folder's file system, for a hard link into it.
work=$(mktemp -d /opt/quorvia-upgrade-check.XXXXXX)
holder=""
cleanup() {
  if [ -n "$holder" ]; then
    touch "$work/go"
    wait "$holder" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if dpkg-query -W -f='${Status}' quorvia-arvento 2>/dev/null | grep -qv "not-installed"; then
  apt-get purge -y -qq quorvia-arvento >/dev/null
fi
# An account the package did not make is not its to remove at the end, nor a
# folder holding files the check did not put there.
user_before=$(getent passwd quorvia || true)
folder_before=$(if [ -e "$folder" ]; then echo there; fi)
apt-get install -y -qq "$old" >/dev/null

# The old layout.
gid=$(getent group quorvia | cut -d: -f3)
chown root:quorvia "$folder" "$folder/Relatorio"
chmod 2775 "$folder" "$folder/Relatorio"
as_member() {
  setpriv --reuid="$member" --regid="$gid" --clear-groups -- sh -c "umask 002; $1"
}
chown "$member" "$work"
as_member "
  cd $folder
  printf 'module v1' > Modulo && chmod 0775 Modulo
  printf 'setuid' > Perigo && chmod 4755 Perigo
  printf 'report' > Relatorio/relatorio.rav
  mkdir sub && printf 'data' > sub/dado.bin
  printf '[Servidor]\nLocal Exe=/mnt/quorvia\n' > Quorvia.ini
  printf '%s host 1\n' \$\$ > .quorvia-update.lock
  ln -s /etc/hostname Atalho
  printf 'mine' > $work/own.txt && ln $work/own.txt Vinculo
  mkfifo Cano
"
# Times a central copy would have given them, to the nanosecond.
timed=(Modulo Perigo Relatorio/relatorio.rav sub/dado.bin Quorvia.ini Vinculo)
declare -A times
for file in "${timed[@]}"; do
  touch -d "2021-03-04 05:06:07.123456789" "$folder/$file"
  times[$file]=$(stat -c %y "$folder/$file")
done
expect "sub's mode before" "$(stat -c %a "$folder/sub")" 2775
expect "Perigo's mode before" "$(stat -c %a "$folder/Perigo")" 4755
hostname_before=$(stat -c %U:%G:%a /etc/hostname)

# A member who keeps Modulo open for writing, to write into it after the upgrade.
as_member "exec 3>>$folder/Modulo; : > $work/opened
  while [ ! -e $work/go ]; do sleep 0.1; done; printf planted >&3" &
holder=$!
while [ ! -e "$work/opened" ]; do sleep 0.1; done

output=$(apt-get install -y -qq "$new" 2>&1) || fail "the upgrade failed: $output"
echo "$output" | grep -q "$folder now belongs to the update service" ||
  fail "the upgrade did not say it converted the folder: $output"

touch "$work/go"
wait "$holder" || fail "the member's write through the open descriptor failed"
holder=""

expect "the folder" "$(stat -c %U:%G:%a "$folder")" quorvia:quorvia:1755
expect "Relatorio" "$(stat -c %U:%G:%a "$folder/Relatorio")" quorvia:quorvia:755
expect "the launcher" "$(stat -c %U:%G:%a "$folder/quorvia-arvento")" root:root:755
expect "Modulo" "$(stat -c %U:%G:%a "$folder/Modulo")" quorvia:quorvia:755
expect "Perigo" "$(stat -c %U:%G:%a "$folder/Perigo")" quorvia:quorvia:755
expect "the report" "$(stat -c %U:%G:%a "$folder/Relatorio/relatorio.rav")" quorvia:quorvia:644
expect "sub" "$(stat -c %U:%G:%a "$folder/sub")" quorvia:quorvia:755
expect "sub/dado.bin" "$(stat -c %U:%G:%a "$folder/sub/dado.bin")" quorvia:quorvia:644
expect "Quorvia.ini" "$(stat -c %U:%G:%a "$folder/Quorvia.ini")" root:root:644
expect "the planted link" "$(stat -c %U:%G "$folder/Atalho")" quorvia:quorvia
expect "the link's target" "$(stat -c %U:%G:%a /etc/hostname)" "$hostname_before"
expect "the hard-linked file outside" "$(stat -c %u:%h "$work/own.txt")" "$member:1"
expect "the pipe" "$(test -e "$folder/Cano" && echo there || echo gone)" gone
expect "the old lock" "$(test -e "$folder/.quorvia-update.lock" && echo there || echo gone)" gone
for file in "${timed[@]}"; do
  expect "$file's time" "$(stat -c %y "$folder/$file")" "${times[$file]}"
done
expect "Modulo's content" "$(cat "$folder/Modulo")" "module v1"
expect "Vinculo's content" "$(cat "$folder/Vinculo")" "mine"
expect "the content the member wrote through the old descriptor" "$(cat "$folder/Modulo")" "module v1"
expect "Quorvia.ini's content" "$(cat "$folder/Quorvia.ini")" "$(printf '[Servidor]\nLocal Exe=/mnt/quorvia')"

# What the check put there goes; then the purge removes the folder, the
# service's account and the group, all made by the package.
for file in "${timed[@]}" Atalho; do rm -f "$folder/$file"; done
rmdir "$folder/sub"
apt-get purge -y -qq quorvia-arvento >/dev/null
if [ -z "$folder_before" ]; then
  test ! -e "$folder" || fail "the purge left $folder"
  if [ -z "$user_before" ] && getent passwd quorvia >/dev/null; then
    fail "the purge left the user quorvia, which the package made"
  fi
fi
echo "upgrade-check: the old folder was handed over to the update service"
