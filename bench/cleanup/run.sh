#!/usr/bin/env bash
# Builds (through CMake, with SPLAT_BUILD_BENCHMARKS turned on in the build
# folder) the keep-test timer and the module, and runs the cleanup benchmark
# with that build's package:
#   bench/cleanup/run.sh BUILD_DIR [WORK_DIR]
# WORK_DIR (default /tmp/cleanup_bench) receives the generated inputs (about
# 330 MB, kept for later runs) and the outputs. ROUNDS (default 3) sets the
# number of rounds. Needs numpy and scipy in the Python that runs it (PYTHON,
# default python3).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-/tmp/cleanup_bench}
mkdir -p "$work"
cmake -S "$here" -B "$build" -DSPLAT_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target bench_cleanup_keep _core >/dev/null
PYTHONPATH="$build/pkg" "${PYTHON:-python3}" "$here/bench/cleanup/bench_cleanup.py" \
  "$build/bench/bench_cleanup_keep" "$work" --rounds "${ROUNDS:-3}"
