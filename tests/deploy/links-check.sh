#!/usr/bin/env bash
# The workstation package's maintainer scripts never follow a link planted by
# an account other than root, on this machine (as root: it installs and purges
# quorvia-arvento). In each case the package is installed afresh, the folder
# set out as one layout leaves it (the old one, root:quorvia 2775, which any
# member of the group wrote; the service's, quorvia:quorvia 1755, which its
# account writes), the account that could write there replaces the package's
# entries and others by symbolic links to root's own folders and files
# (root:root 0700, as an attack would pick them) or by the wrong kind of file,
# and the package's real postinst is run as dpkg runs it for an upgrade. Then
# no target may have changed owner or mode, and each planted entry must be
# replaced or refused, with a line on standard error naming it. A last case
# plants links in the service's state folder and the installation folder and
# purges the package. A folder the check finds at the start is set aside and
# put back at the end.
#
# Usage: tests/deploy/links-check.sh quorvia-arvento.deb
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 quorvia-arvento.deb" >&2
  exit 64
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: installs packages: run it as root" >&2
  exit 77
fi
deb=$(realpath "$1")
folder=/opt/quorvia
service_state=/var/lib/quorvia
export DEBIAN_FRONTEND=noninteractive

failures=0
fail() {
  echo "links-check: $case_name: $*" >&2
  failures=$((failures + 1))
}
expect() {
  if [ "$2" != "$3" ]; then fail "$1: $2, expected $3"; fi
}

work=$(mktemp -d /tmp/quorvia-links-check.XXXXXX)
set_aside=""
if [ -e "$folder" ] || [ -L "$folder" ]; then
  set_aside=$(mktemp -u /opt/quorvia.before-links-check.XXXXXX)
fi
installed() {
  dpkg-query -W -f='${db:Status-Abbrev}' quorvia-arvento 2>/dev/null | grep -qv '^un'
}
# apt's output only when it fails.
apt_quiet() {
  apt-get -y -qq "$@" >"$work/apt" 2>&1 || {
    cat "$work/apt" >&2
    return 1
  }
}
purge() {
  if installed; then apt_quiet purge quorvia-arvento; fi
}
cleanup() {
  purge || true
  rm -rf "$folder" "$service_state" "$work"
  if [ -n "$set_aside" ] && { [ -e "$set_aside" ] || [ -L "$set_aside" ]; }; then
    mv -T "$set_aside" "$folder"
  fi
}
trap cleanup EXIT
purge
if [ -n "$set_aside" ]; then mv -T "$folder" "$set_aside"; fi
rm -rf "$service_state"

# The package's real maintainer scripts, as the .deb carries them.
control="$work/control"
dpkg-deb -e "$deb" "$control"
version=$(dpkg-deb -f "$deb" Version)

# An account ID nobody has: a member needs no account, only the group.
member=4242
while getent passwd "$member" >/dev/null; do member=$((member + 1)); done

# Targets an attack would pick: root's, closed to everyone else.
declare -A before
target_dir() {
  mkdir -m 0700 "$work/$1"
  before[$1]=$(stat -c %U:%G:%a "$work/$1")
}
target_file() {
  printf 'root only' >"$work/$1"
  chmod 0600 "$work/$1"
  before[$1]=$(stat -c %U:%G:%a "$work/$1")
}
targets_untouched() {
  for name in "${!before[@]}"; do
    expect "the target $name" "$(stat -c %U:%G:%a "$work/$name")" "${before[$name]}"
  done
}

fresh_install() {
  purge
  rm -rf "$folder" "$service_state" "${work:?}"/target-*
  before=()
  apt_quiet install "$deb"
  gid=$(getent group quorvia | cut -d: -f3)
  if [ "$1" = old ]; then
    # As the packages before the update service left it.
    chown root:quorvia "$folder" "$folder/Relatorio"
    chmod 2775 "$folder" "$folder/Relatorio"
  fi
}
# Runs $1 as the account that could write the folder in this layout.
as_writer() {
  if [ "$layout" = old ]; then
    setpriv --reuid="$member" --regid="$gid" --clear-groups -- sh -c "umask 002; $1"
  else
    setpriv --reuid=quorvia --regid="$gid" --clear-groups -- sh -c "umask 022; $1"
  fi
}
# The postinst of an upgrade to this version, its standard error kept.
postinst() {
  if ! (cd / && DPKG_MAINTSCRIPT_PACKAGE=quorvia-arvento DPKG_MAINTSCRIPT_NAME=postinst \
    "$control/postinst" configure "$version") >"$work/out" 2>"$work/err"; then
    fail "the postinst failed: $(cat "$work/out" "$work/err")"
  fi
}
said() {
  grep -qF "$1" "$work/err" || fail "standard error does not name $1: $(cat "$work/err")"
}

# What must hold after every postinst: the folder and Relatorio are real
# folders of the service, the launcher is root's file or gone, and nothing
# planted decided where a change of owner or mode went.
layout_holds() {
  expect "the folder" "$(stat -c %F:%U:%G:%a "$folder")" directory:quorvia:quorvia:1755
  expect "Relatorio" "$(stat -c %F:%U:%G:%a "$folder/Relatorio")" directory:quorvia:quorvia:755
  if [ -e "$folder/quorvia-arvento" ] || [ -L "$folder/quorvia-arvento" ]; then
    expect "the launcher" "$(stat -c %F:%U:%G:%a "$folder/quorvia-arvento")" \
      "regular file:root:root:755"
  fi
  targets_untouched
}

for layout in old service; do
  case_name="$layout layout, links"
  fresh_install "$layout"
  target_dir target-relatorio
  target_file target-launcher
  target_dir target-link
  plant="
    cd $folder
    rm -rf Relatorio && ln -s $work/target-relatorio Relatorio
    rm -f quorvia-arvento && ln -s $work/target-launcher quorvia-arvento
  "
  if [ "$layout" = old ]; then
    target_file target-ini
    target_file target-lock
    target_dir target-nested
    plant="$plant
      ln -s $work/target-ini Quorvia.ini
      ln -s $work/target-lock .quorvia-update.lock
      ln -s $work/target-link Atalho
      mkdir sub && ln -s $work/target-nested sub/Atalho
    "
  else
    plant="$plant
      ln -s $work/target-link Atalho
    "
  fi
  as_writer "$plant"
  postinst
  layout_holds
  said "$folder/Relatorio"
  said "$folder/quorvia-arvento"
  if [ "$layout" = old ]; then
    expect "the lock" "$(test -e "$folder/.quorvia-update.lock" || test -L "$folder/.quorvia-update.lock" && echo there || echo gone)" gone
    expect "Quorvia.ini" "$(stat -c %F:%U:%G "$folder/Quorvia.ini")" "symbolic link:root:root"
    expect "sub/Atalho" "$(stat -c %F:%U:%G "$folder/sub/Atalho")" "symbolic link:quorvia:quorvia"
  fi

  case_name="$layout layout, wrong kinds"
  fresh_install "$layout"
  target_dir target-inside
  as_writer "
    cd $folder
    rm -rf Relatorio && printf 'not a folder' > Relatorio
    rm -f quorvia-arvento && mkdir quorvia-arvento && ln -s $work/target-inside quorvia-arvento/x
    mkfifo Cano
  "
  if [ "$layout" = old ]; then
    # Where only the administrator's settings file belongs, a folder the
    # member could go on writing.
    as_writer "mkdir $folder/Quorvia.ini && ln -s $work/target-inside $folder/Quorvia.ini/x"
  fi
  postinst
  layout_holds
  said "$folder/Relatorio"
  said "$folder/quorvia-arvento"
  if [ "$layout" = old ]; then
    expect "the pipe" "$(test -e "$folder/Cano" && echo there || echo gone)" gone
    expect "the folder Quorvia.ini" "$(stat -c %U:%G:%a "$folder/Quorvia.ini")" quorvia:quorvia:755
  fi
done

# The purge removes the service's state and the folder's empty folders: links
# its account planted there are removed, never followed.
case_name="purge"
fresh_install service
mkdir -m 0755 "$service_state"
chown quorvia:quorvia "$service_state"
target_dir target-state
target_dir target-deeper
target_dir target-report
as_writer "
  ln -s $work/target-state $service_state/listings
  mkdir $service_state/fleet && ln -s $work/target-deeper $service_state/fleet/x
  mkdir $folder/Relatorio/vazio && ln -s $work/target-report $folder/Relatorio/Atalho
"
apt-get purge -y -qq quorvia-arvento >"$work/out" 2>&1 || fail "the purge failed: $(cat "$work/out")"
targets_untouched
expect "the service's state" "$(test -e "$service_state" && echo there || echo gone)" gone
grep -q "^$folder still holds 1 file " "$work/out" ||
  fail "the purge did not say what it left: $(cat "$work/out")"
expect "the link left" "$(stat -c %F "$folder/Relatorio/Atalho")" "symbolic link"

if [ "$failures" -ne 0 ]; then
  echo "links-check: $failures failures" >&2
  exit 1
fi
echo "links-check: no maintainer script followed a planted link"
