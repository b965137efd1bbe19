#!/usr/bin/env bash
# Builds the module and the phases driver in a development build folder
# (with SPLAT_BUILD_BENCHMARKS turned on there) and runs the point-cloud split
# benchmark with them:
#   bench/split_ply/run.sh BUILD_DIR [WORK_DIR]
# First split_ply against the numpy reference and plain I/O (each in fresh
# processes, ROUNDS rounds, default 5), then the three phases timed apart on
# all cores and on one. WORK_DIR (default /tmp/split_ply_bench) keeps the
# generated cloud (150 MB) for later runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-/tmp/split_ply_bench}
python=${PYTHON:-python3}
mkdir -p "$work"
cmake -S "$here" -B "$build" -DSPLAT_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target bench_split_ply_phases _core >/dev/null
PYTHONPATH="$build/pkg" "$python" "$here/bench/split_ply/bench_split_ply.py" --dir "$work" \
  --rounds "${ROUNDS:-5}"

mkdir -p "$work/out_phases"
for threads in "$(nproc)" 1; do
  rm -f "$work/out_phases"/*
  sync
  printf 'phases on %s thread(s): ' "$threads"
  OMP_NUM_THREADS=$threads "$build/bench/bench_split_ply_phases" "$work/cloud.ply" "$work/out_phases" >"$work/phases.txt"
  grep -E '^(read|assign|write)_s=' "$work/phases.txt" | tr '\n' ' '
  echo
done
rm -rf "$work/out_phases"
