#!/usr/bin/env bash
# Builds (through CMake, with SPLAT_BUILD_BENCHMARKS turned on in the build
# folder) the grid and keep-test timer and the module, and runs the cleanup
# benchmark with that build's package:
#   bench/cleanup/run.sh BUILD_DIR [WORK_DIR]
# WORK_DIR (default /tmp/cleanup_bench) receives the generated scenes (about
# 1.3 GB, kept for later runs) and the outputs. ROUNDS (default 5) sets the
# number of rounds, RUNS (default 1) how many times the whole benchmark runs
# (the README gives ranges over several runs), SCENES (default all) a
# comma-separated subset of terrain, clustered, cube, cube_sorted. Needs numpy
# and scipy in the Python that runs it (PYTHON, default python3).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-/tmp/cleanup_bench}
mkdir -p "$work"
cmake -S "$here" -B "$build" -DSPLAT_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target bench_cleanup_keep _core >/dev/null
for run in $(seq "${RUNS:-1}"); do
  echo "== run $run of ${RUNS:-1}, $(date -u +%FT%TZ), load: $(cut -d' ' -f1-3 /proc/loadavg)"
  PYTHONPATH="$build/pkg" "${PYTHON:-python3}" "$here/bench/cleanup/bench_cleanup.py" \
    "$build/bench/bench_cleanup_keep" "$work" --rounds "${ROUNDS:-5}" \
    ${SCENES:+--scenes "$SCENES"}
done
