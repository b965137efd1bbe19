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

value() { sed -n "s/^$1=//p"; }
call_all=$("$exe" call "$work")
call_one=$(OMP_NUM_THREADS=1 "$exe" call "$work")
phases_all=$("$exe" phases "$work")
phases_one=$(OMP_NUM_THREADS=1 "$exe" phases "$work")
io=$("$exe" io "$work" "$(value output_bytes <<<"$call_all")" "$(value output_files <<<"$call_all")")
rm -rf "$work/out"

python3 - "$(nproc)" <<PY
import sys
cores = int(sys.argv[1])
def kv(text):
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
call_all, call_one = kv("""$call_all"""), kv("""$call_one""")
ph_all, ph_one, io = kv("""$phases_all"""), kv("""$phases_one"""), kv("""$io""")
f = lambda d, k: float(d[k])
print(f"model: {call_all['loaded']}; {float(call_all['input_bytes']) / 1e6:.0f} MB in")
print(f"split: {call_all['written']}; {float(call_all['output_bytes']) / 1e6:.0f} MB out")
print(f"{'':34}{'all ' + str(cores) + ' cores':>14}{'1 thread':>12}")
for label, a, b in [
    ("load", f(ph_all, "load_s"), f(ph_one, "load_s")),
    ("split (per-patch steps)", f(ph_all, "split_s"), f(ph_one, "split_s")),
    ("release of the loaded model", f(ph_all, "release_s"), f(ph_one, "release_s")),
    ("whole call", f(call_all, "call_s"), f(call_one, "call_s")),
]:
    print(f"{label:34}{a:13.3f}s{b:11.3f}s")
print(f"{'peak memory of the whole call':34}{f(call_all, 'peak_mb'):12.0f}MB{f(call_one, 'peak_mb'):10.0f}MB")
io_s = f(io, "io_s")
ratio = f(call_all, "call_s") / io_s
speedup = f(ph_one, "split_s") / f(ph_all, "split_s")
print(f"read inputs + write output bytes: {io_s:.3f}s")
print(f"whole call / that: {ratio:.2f}x (target at most 3x)")
print(f"split speed-up: {speedup:.2f}x on {cores} cores (target at least {0.7 * cores:.1f}x)")
print(f"whole-call speed-up: {f(call_one, 'call_s') / f(call_all, 'call_s'):.2f}x")
PY
