#!/bin/sh
# Builds the libFuzzer targets with clang and the sanitizers, then runs each for a
# bounded time. Usage: fuzz/run-fuzzers.sh [SECONDS_PER_TARGET]  (default 60)
# BUILD_DIR overrides the build folder (default build-fuzz in the checkout).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
build=${BUILD_DIR:-$here/build-fuzz}
targets="fuzz_file_list_json fuzz_iso_date_time fuzz_manifest fuzz_pieces_file fuzz_chunk_index fuzz_patch"

# clang and its sanitizer runtimes come with the other build packages.
"$here/scripts/install-deps.sh"

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVIA_FUZZ=ON -DQUORVIA_SANITIZE=ON >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets

status=0
for target in $targets; do
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  # A manifest nested deep enough to overflow a recursive reader is about
  # 200 KB: the manifest target must be able to try such inputs.
  # (0: libFuzzer guesses from the corpus.)
  case $target in
    fuzz_manifest) max_len=300000 ;;
    *) max_len=0 ;;
  esac
  echo "== $target for ${seconds}s"
  # New inputs go to the first folder; the checked-in examples are read only.
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len="$max_len" \
       -artifact_prefix="$build/fuzz-corpus/$target-" \
       "$corpus" "$here/fuzz/corpus/$target"; then
    echo "== $target FAILED (reproducer in $build/fuzz-corpus/)"
    status=1
  fi
done
exit $status
