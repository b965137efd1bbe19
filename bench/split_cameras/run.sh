#!/usr/bin/env bash
# Builds (through CMake, with SPLAT_BUILD_BENCHMARKS turned on in the build
# folder) and runs the camera splitting benchmark in a development build:
#   bench/split_cameras/run.sh BUILD_DIR [WORK_DIR]
# WORK_DIR (default /tmp/split_cameras_bench) receives the generated model
# (about 380 MB, kept for later runs) and the split output.
# Each measurement runs ROUNDS times (default 3), each in a fresh process;
# like the read/write baseline, the figures are the best round, with the
# slowest shown beside them (the first round after a pause is often slow on
# virtual machines, whose host maps fresh memory on first touch).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-/tmp/split_cameras_bench}
mkdir -p "$work"
cmake -S "$here" -B "$build" -DSPLAT_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target bench_split_cameras memory_copy >/dev/null
exe="$build/bench/bench_split_cameras"
copy="$build/bench/memory_copy"
[ -f "$work/model/points3D.bin" ] || "$exe" generate "$work"

value() { sed -n "s/^$1=//p"; }
rounds=${ROUNDS:-3}
call_all= call_one= phases_all= phases_one=
for _ in $(seq "$rounds"); do
  call_all+=$("$exe" call "$work")$'\n'
  call_one+=$(OMP_NUM_THREADS=1 "$exe" call "$work")$'\n'
  phases_all+=$("$exe" phases "$work")$'\n'
  phases_one+=$(OMP_NUM_THREADS=1 "$exe" phases "$work")$'\n'
done
copy_one=$("$copy" 1 | value copy_gbs)
copy_all=$("$copy" "$(nproc)" | value copy_gbs)
io=$("$exe" io "$work" "$(value output_bytes <<<"$call_all" | head -1)" "$(value output_files <<<"$call_all" | head -1)")
rm -rf "$work/out"

python3 - "$(nproc)" <<PY
import sys
cores = int(sys.argv[1])
def kv(text):
    # Every value of a key over the rounds.
    d = {}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            d.setdefault(k, []).append(v)
    return d
call_all, call_one = kv("""$call_all"""), kv("""$call_one""")
ph_all, ph_one, io = kv("""$phases_all"""), kv("""$phases_one"""), kv("""$io""")
f = lambda d, k: min(float(v) for v in d[k])
worst = lambda d, k: max(float(v) for v in d[k])
for d in (call_all, call_one, ph_all, ph_one, io):
    for k in list(d):
        if k not in ("call_s", "load_s", "split_s", "release_s", "io_s", "peak_mb"):
            d[k] = d[k][0]
print(f"model: {call_all['loaded']}; {float(call_all['input_bytes']) / 1e6:.0f} MB in")
print(f"split: {call_all['written']}; {float(call_all['output_bytes']) / 1e6:.0f} MB out")
print(f"best of $rounds rounds (slowest in brackets)")
print(f"{'':34}{'all ' + str(cores) + ' cores':>18}{'1 thread':>18}")
for label, d1, d2, k in [
    ("load", ph_all, ph_one, "load_s"),
    ("split (per-patch steps)", ph_all, ph_one, "split_s"),
    ("release of the loaded model", ph_all, ph_one, "release_s"),
    ("whole call", call_all, call_one, "call_s"),
]:
    print(f"{label:34}{f(d1, k):9.3f}s ({worst(d1, k):.3f}){f(d2, k):9.3f}s ({worst(d2, k):.3f})")
print(f"{'fresh pages mapped by the split':34}{int(ph_all['split_faults']):14d}{int(ph_one['split_faults']):18d}")
print(f"{'peak memory of the whole call':34}{worst(call_all, 'peak_mb'):12.0f}MB{worst(call_one, 'peak_mb'):16.0f}MB")
io_s = f(io, "io_s")
ratio = f(call_all, "call_s") / io_s
speedup = f(ph_one, "split_s") / f(ph_all, "split_s")
print(f"read inputs + write output bytes: {io_s:.3f}s")
print(f"whole call / that: {ratio:.2f}x (target at most 3x)")
print(f"split speed-up: {speedup:.2f}x on {cores} cores (target at least {0.7 * cores:.1f}x)")
# Each round runs both one after the other; the median of those pairs is
# less sensitive to the machine's moods than the ratio of the best times.
pairs = sorted(float(o) / float(a) for o, a in zip(ph_one["split_s"], ph_all["split_s"]))
mid = len(pairs) // 2
median = pairs[mid] if len(pairs) % 2 else (pairs[mid - 1] + pairs[mid]) / 2
print(f"split speed-up, median of the rounds' pairs: {median:.2f}x")
print(f"whole-call speed-up: {f(call_one, 'call_s') / f(call_all, 'call_s'):.2f}x")
print(f"for scale, a plain memory copy: {float('$copy_all') / float('$copy_one'):.2f}x faster on {cores} cores than on one")
PY
