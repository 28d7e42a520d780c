#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs the whole test suite.
#   scripts/test.sh              ordinary build (GCC) in build/
#   scripts/test.sh --clang      the same built with clang++ in build-clang/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer build (clang++) in build-tsan/; a report fails the test
set -euo pipefail
cd "$(dirname "$0")/.."

# The configurations are CMakePresets.json's; each has its own build folder.
preset=gcc
case "${1:-}" in
  "") ;;
  --clang) preset=clang ;;
  --sanitize) preset=asan ;;
  --tsan) preset=tsan ;;
  *)
    echo "usage: scripts/test.sh [--clang | --sanitize | --tsan]" >&2
    exit 64
    ;;
esac

# CI keeps the ordinary, the Clang and the ThreadSanitizer build at no warnings.
extra=()
if [ "${CI:-}" = "true" ] && [ "$preset" != asan ]; then
  extra+=(-DQUORVIA_WERROR=ON)
fi

scripts/install-deps.sh
cmake --preset "$preset" "${extra[@]}"
cmake --build --preset "$preset" -j"$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}"
# Qt and the C library are not built with ThreadSanitizer: the calls their own code
# makes into it (malloc, memcpy, their locks) are left out, and where our code hands
# work over through Qt the hand-over is announced to it (platform/thread_sanitizer.h).
# scripts/tsan.supp says what else is left out and why.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$PWD/scripts/tsan.supp}"
ctest --preset "$preset"
