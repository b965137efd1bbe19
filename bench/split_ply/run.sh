#!/usr/bin/env bash
# Runs the point-cloud split benchmark against a development build:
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
PYTHONPATH="$build/pkg" "$python" "$here/bench/split_ply/bench_split_ply.py" --dir "$work" \
  --rounds "${ROUNDS:-5}"

g++ -std=c++20 -O2 -fopenmp -ffp-contract=off -I"$here/native" "$here/bench/split_ply/bench_phases.cpp" \
  "$build/libsplat_split_point_cloud.a" "$build/libsplat_ply.a" "$build/libsplat_json.a" \
  "$build/libsplat_console.a" "$build/libsplat_common.a" -lpthread -o "$work/bench_phases"
mkdir -p "$work/out_phases"
for threads in "$(nproc)" 1; do
  rm -f "$work/out_phases"/*
  sync
  printf 'phases on %s thread(s): ' "$threads"
  OMP_NUM_THREADS=$threads "$work/bench_phases" "$work/cloud.ply" "$work/out_phases" >"$work/phases.txt"
  grep -E '^(read|assign|write)_s=' "$work/phases.txt" | tr '\n' ' '
  echo
done
rm -rf "$work/out_phases"
