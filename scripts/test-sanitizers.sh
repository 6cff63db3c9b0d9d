#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# (the "asan" preset, in build-asan) and runs every test in it. Any report
# fails the run: leaks and undefined behaviour stop the process that meets
# them, and the test that started it fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
cd "$here"
cmake --preset asan >/dev/null
cmake --build --preset asan

# Instrumented frames are several times larger than plain ones; the readers'
# depth bounds are sized for the plain build's default 8 MiB stack, so the
# instrumented suite gets room in proportion.
ulimit -s 65536
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --preset asan -j "$(nproc)" </dev/null
