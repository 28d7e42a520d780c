#!/usr/bin/env bash
# Fails unless every program given is built hardened as QUORVIA_HARDEN builds it:
#   stack protector   it calls __stack_chk_fail
#   fortify           it calls a __*_chk function, unless it calls none of the libc
#                     functions that have one
#   bind now          BIND_NOW in its dynamic section (FLAGS or FLAGS_1 NOW)
#   relro             a GNU_RELRO segment
#   pie               an ELF of type DYN
# Usage: scripts/check-hardening.sh PROGRAM...
set -euo pipefail
export LC_ALL=C

if [ $# -eq 0 ]; then
  echo "usage: $0 PROGRAM..." >&2
  exit 64
fi
command -v readelf >/dev/null || { echo "readelf is missing (package binutils)" >&2; exit 69; }

# The functions fortify can replace: those the C library has a checked __NAME_chk of.
fortifiable() {
  readelf --dyn-syms -W "$1" | awk '$8 ~ /^__.+_chk(@|$)/ { sub(/@.*/, "", $8); print $8 }' |
    sed -e 's/^__//' -e 's/_chk$//' | sort -u
}

# The functions a program imports, without their version suffix.
imports() {
  readelf --dyn-syms -W "$1" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u
}

libc_of() {
  ldd "$1" | awk '$1 ~ /^libc\.so/ { print $3 }'
}

failed=0
for program in "$@"; do
  problems=()
  if ! header=$(readelf -h "$program" 2>/dev/null); then
    echo "$program: not an ELF file"
    failed=1
    continue
  fi
  grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || problems+=("not PIE (type is not DYN)")
  readelf -lW "$program" | grep -q GNU_RELRO || problems+=("no GNU_RELRO segment")
  readelf -dW "$program" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
    problems+=("not bound now (no BIND_NOW, FLAGS_1 NOW)")

  symbols=$(imports "$program")
  grep -qx __stack_chk_fail <<<"$symbols" || problems+=("no stack protector (__stack_chk_fail)")
  checked=$(grep -Ec '^__.+_chk$' <<<"$symbols" || true)
  fortify="$checked checked calls"
  if [ "$checked" -eq 0 ]; then
    libc=$(libc_of "$program")
    if [ -z "$libc" ]; then
      problems+=("no checked calls, and its C library was not found to tell whether any apply")
    else
      plain=$(comm -12 <(fortifiable "$libc") <(grep -v '^__' <<<"$symbols") | tr '\n' ' ')
      if [ -n "$plain" ]; then
        problems+=("not fortified: calls ${plain% } without their checked versions")
      else
        fortify="no fortifiable calls"
      fi
    fi
  fi

  if [ ${#problems[@]} -eq 0 ]; then
    echo "$program: hardened (PIE, RELRO, BIND_NOW, stack protector, $fortify)"
  else
    failed=1
    for problem in "${problems[@]}"; do
      echo "$program: $problem"
    done
  fi
done
exit $failed
