#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (build-fuzz) and runs each
# for a bounded time, all at once where the cores allow. Fails when any
# target finds a crash, a leak, undefined behaviour or an input that takes
# longer than the per-input limit; the input is left under
# build-fuzz/findings/<target>/ and the target's log is printed.
#
#   bash scripts/fuzz.sh                   # every target, 60 s each
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh links_fuzz url_fuzz
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
build="${QUILLANE_FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"

(cd "$here" && cmake --preset fuzz -B "$build" >/dev/null)
cmake --build "$build"

# Longest input worth trying per target: room for deep nesting and alias
# bombs in the documents, a long URL, a few dozen instruction lines.
declare -A max_len=(
  [links_fuzz]=16384 [snapshots_fuzz]=16384 [url_fuzz]=4096 [quoted_fuzz]=4096
  [target_fuzz]=256 [ghc_instructions_fuzz]=4096 [cabal_instructions_fuzz]=4096
)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${!max_len[@]}"); fi

# Instrumented frames are several times larger than plain ones; the readers'
# depth bounds are sized for the plain build's default 8 MiB stack.
ulimit -s 65536
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

jobs=$(nproc)
pids=()
names=()
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  seeds="$here/fuzz/corpus/$name"
  work="$build/work/$name"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  # Keep to one running target per core.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -max_len="${max_len[$t]:-4096}" -artifact_prefix="$findings/" -print_final_stats=1 \
    "$work" "$seeds" >"$build/$t.log" 2>&1 &
  pids+=($!)
  names+=("$t")
done

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]}: clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/${names[$i]}.log" | grep -o '[0-9]*$') runs)"
  else
    failed=1
    echo "fuzz: ${names[$i]}: FAILED; inputs in $build/findings/${names[$i]}/"
    tail -n 60 "$build/${names[$i]}.log"
  fi
done
exit $failed
