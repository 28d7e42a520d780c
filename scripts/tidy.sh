#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the product sources, not the
# tests, fuzzers or benchmarks; any finding fails. The compile commands come from a
# Clang configuration of the shipped programs in build-tidy/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build_dir=build-tidy
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF >/dev/null
# The sources include what moc generates.
mapfile -t autogen < <(ninja -C "$build_dir" -t targets all |
  sed -n 's/^\([^/:][^:]*_autogen\): phony$/\1/p' | grep -v '/CMakeFiles/')
cmake --build "$build_dir" --target "${autogen[@]}" >/dev/null

# Our headers are checked where they are included; Qt's and the system's are not.
root=$(printf '%s' "$PWD" | sed 's/[][\.*^$+?(){}|]/\\&/g')
ours="^$root/(platform|command_line|protocol|client|catalogue|server|update|updated|dialogs|launcher|tools)/"
if command -v run-clang-tidy >/dev/null; then
  # Its own progress lines (each command it runs) are left out of the output.
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  status=0
  run-clang-tidy -quiet -j"$(nproc)" -p "$build_dir" -header-filter="$ours" "$ours" \
    >"$log" 2>&1 || status=$?
  grep -v -e '^clang-tidy' -e '^[0-9]* warnings\? generated\.$' "$log" || true
  exit "$status"
fi
sed -n 's/^ *"file": "\(.*\)",\?$/\1/p' "$build_dir/compile_commands.json" | grep -E "$ours" |
  xargs -r -P2 -n1 clang-tidy -quiet -p "$build_dir" -header-filter="$ours"
