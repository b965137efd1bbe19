#!/usr/bin/env bash
# Builds and runs the camera splitting benchmark against the libraries of a
# development build:
#   bench/split_cameras/run.sh BUILD_DIR [WORK_DIR]
# WORK_DIR (default /tmp/split_cameras_bench) receives the generated model
# (about 380 MB, kept for later runs) and the split output.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-/tmp/split_cameras_bench}
mkdir -p "$work"
exe="$work/bench_split_cameras"
g++ -std=c++20 -O2 -fopenmp -ffp-contract=off -I"$here/native" \
  "$here/bench/split_cameras/bench_split_cameras.cpp" \
  "$build/libsplat_split_cameras.a" "$build/libsplat_common.a" -lpthread -o "$exe"
[ -f "$work/model/points3D.bin" ] || "$exe" generate "$work"

echo "== all cores"
all=$("$exe" measure "$work" | tee /dev/stderr | sed -n 's/^split_seconds=//p')
echo "== OMP_NUM_THREADS=1"
one=$(OMP_NUM_THREADS=1 "$exe" measure "$work" | tee /dev/stderr | sed -n 's/^split_seconds=//p')
cores=$(nproc)
python3 - "$one" "$all" "$cores" <<'PY'
import sys
one, all_, cores = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
speedup = one / all_
print(f"split speed-up on {cores} cores: {speedup:.2f}x "
      f"(target >= {0.7 * cores:.1f}x, that is {speedup / cores:.2f} of the cores)")
PY
rm -rf "$work/out"
