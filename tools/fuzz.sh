#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each: first every input kept in
# fuzz/corpus/<target>/ (the seeds and the inputs of faults found before),
# then new inputs for SECONDS. Exits non-zero when a target fails a check,
# crashes, leaks, or takes more memory than its limits allow.
#   tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# Defaults: 20 seconds, every target (fuzz/*.cpp). CXX picks the compiler
# (default clang++-16, else clang++), BUILD_DIR the build folder (build/fuzz),
# JOBS the build's parallelism. Inputs that add coverage collect in
# BUILD_DIR/corpus/<target>/; the input of a failure is kept as
# BUILD_DIR/findings/<target>-crash-* (copy it into fuzz/corpus/<target>/
# once the fault is mended, so that every later run replays it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
build=${BUILD_DIR:-$root/build/fuzz}
cxx=${CXX:-$(command -v clang++-16 || command -v clang++ || true)}
[ -n "$cxx" ] || { echo "no clang++ found (Debian: apt-get install clang-16 libclang-rt-16-dev libomp-16-dev)"; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DSPLAT_BUILD_MODULE=OFF -DSPLAT_BUILD_TESTS=OFF -DSPLAT_BUILD_FUZZERS=ON >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}" >"$build/build.log" 2>&1 || {
  tail -50 "$build/build.log"; echo "fuzz build failed"; exit 1; }

mkdir -p "$build/findings"
status=0
for t in "${targets[@]}"; do
  echo "== fuzz_$t: the kept inputs, then ${seconds}s of new ones"
  work="$build/corpus/$t"
  mkdir -p "$work"
  dict=()
  [ -f "$root/fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  # Memory: no single allocation above 64 MiB and no more than 1 GiB in all
  # (each target also bounds the heap of every call by its input's size).
  if ! "$build/fuzz/fuzz_$t" "$work" "$root/fuzz/corpus/$t" "${dict[@]}" \
       -max_total_time="$seconds" -max_len=65536 -timeout=10 \
       -rss_limit_mb=1024 -malloc_limit_mb=64 \
       -artifact_prefix="$build/findings/$t-" -print_final_stats=1 \
       >"$build/$t.log" 2>&1; then
    tail -60 "$build/$t.log"
    echo "FAILED: fuzz_$t (input kept under $build/findings/)"
    status=1
  else
    grep -E "^Done|stat::number_of_executed_units|stat::peak_rss_mb" "$build/$t.log" || true
  fi
done
[ $status -eq 0 ] && echo "fuzzing found nothing"
exit $status
