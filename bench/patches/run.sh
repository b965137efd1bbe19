#!/usr/bin/env bash
# Builds (through CMake, with SPLAT_BUILD_BENCHMARKS turned on in the build
# folder) and runs the planner benchmark in a build folder made by
# tools/devbuild (any configuration; Release is what counts).
#   bench/patches/run.sh BUILD_DIR [REPEAT]
# The planner's closing lines go to standard output, the times to standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: bench/patches/run.sh BUILD_DIR [REPEAT]}" && pwd)
cmake -S "$here" -B "$build" -DSPLAT_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target bench_patches >/dev/null
"$build/bench/bench_patches" "${2:-5}" >/dev/null
