#!/usr/bin/env bash
# Builds the keep-test timer against the libraries of a development build and
# runs the cleanup benchmark with that build's package:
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
g++ -std=c++20 -O2 -fopenmp -ffp-contract=off -I"$here/native" \
  "$here/bench/cleanup/bench_keep.cpp" \
  "$build/libsplat_cleanup.a" "$build/libsplat_ply.a" "$build/libsplat_json.a" \
  "$build/libsplat_console.a" "$build/libsplat_common.a" -lpthread -o "$work/bench_keep"
PYTHONPATH="$build/pkg" "${PYTHON:-python3}" "$here/bench/cleanup/bench_cleanup.py" \
  "$work/bench_keep" "$work" --rounds "${ROUNDS:-3}"
