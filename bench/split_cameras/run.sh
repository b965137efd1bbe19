#!/usr/bin/env bash
# Builds (through CMake, with SPLAT_BUILD_BENCHMARKS turned on in the build
# folder) and runs the camera splitting benchmark in a development build:
#   bench/split_cameras/run.sh BUILD_DIR [WORK_DIR]
# WORK_DIR (default /tmp/split_cameras_bench) receives the generated model in
# three record orders (about 150 MB each, kept for later runs) and the split
# output of each order, which are compared file by file at the end, and two
# cut-short copies of the ascending model, whose images.bin or points3D.bin
# has a record count twice the records it holds: their loads fail, and are
# timed against the load of the whole model.
# Each measurement runs ROUNDS times (default 5), each in a fresh process, the
# three orders one after the other within a round; like the read/write
# baseline, the figures are the best round, with the slowest shown beside
# them (the first round after a pause is often slow on virtual machines,
# whose host maps fresh memory on first touch).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-/tmp/split_cameras_bench}
mkdir -p "$work"
cmake -S "$here" -B "$build" -DSPLAT_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target bench_split_cameras memory_copy >/dev/null
exe="$build/bench/bench_split_cameras"
copy="$build/bench/memory_copy"
orders="ascending descending shuffled"
[ -f "$work/model_shuffled/points3D.bin" ] || "$exe" generate "$work"
for file in images points3D; do
  cut="$work/model_cut_$file"
  [ -f "$cut/points3D.bin" ] && continue
  mkdir -p "$cut"
  cp "$work/model_ascending"/*.bin "$cut/"
  python3 - "$cut/$file.bin" <<'PY'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    count, = struct.unpack("<Q", f.read(8))
    f.seek(0)
    f.write(struct.pack("<Q", 2 * count))
PY
done

value() { sed -n "s/^$1=//p"; }
rounds=${ROUNDS:-5}
declare -A call phases
call_one= phases_one= load_whole= load_cut_images= load_cut_points=
for _ in $(seq "$rounds"); do
  for order in $orders; do
    call[$order]+=$("$exe" call "$work/model_$order" "$work/out_$order")$'\n'
    phases[$order]+=$("$exe" phases "$work/model_$order" "$work/out_phases")$'\n'
  done
  call_one+=$(OMP_NUM_THREADS=1 "$exe" call "$work/model_ascending" "$work/out_phases")$'\n'
  phases_one+=$(OMP_NUM_THREADS=1 "$exe" phases "$work/model_ascending" "$work/out_phases")$'\n'
  load_whole+=$("$exe" load "$work/model_ascending")$'\n'
  load_cut_images+=$("$exe" load "$work/model_cut_images")$'\n'
  load_cut_points+=$("$exe" load "$work/model_cut_points3D")$'\n'
done
rm -rf "$work/out_phases"
copy_one=$("$copy" 1 | value copy_gbs)
copy_all=$("$copy" "$(nproc)" | value copy_gbs)
out_bytes=$(value output_bytes <<<"${call[ascending]}" | head -1)
out_files=$(value output_files <<<"${call[ascending]}" | head -1)
io=$("$exe" io "$work/model_ascending" "$work/io_baseline" "$out_bytes" "$out_files")
# The split writes by id: every order gives the same files.
same=yes
for order in descending shuffled; do
  diff -r -q "$work/out_ascending" "$work/out_$order" >&2 || same=no
done
rm -rf "$work"/out_*

python3 - "$(nproc)" "$same" "$(cat /proc/loadavg)" <<PY
import sys
cores, same, load = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def kv(text):
    # Every value of a key over the rounds.
    d = {}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            d.setdefault(k, []).append(v)
    return d
orders = "$orders".split()
call = {"ascending": kv("""${call[ascending]}"""), "descending": kv("""${call[descending]}"""),
        "shuffled": kv("""${call[shuffled]}""")}
ph = {"ascending": kv("""${phases[ascending]}"""), "descending": kv("""${phases[descending]}"""),
      "shuffled": kv("""${phases[shuffled]}""")}
call_one, ph_one, io = kv("""$call_one"""), kv("""$phases_one"""), kv("""$io""")
loads = {"whole": kv("""$load_whole"""), "images.bin": kv("""$load_cut_images"""),
         "points3D.bin": kv("""$load_cut_points""")}
f = lambda d, k: min(float(v) for v in d[k])
worst = lambda d, k: max(float(v) for v in d[k])
def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2
asc = call["ascending"]
print(f"model: {asc['loaded'][0]}; {float(asc['input_bytes'][0]) / 1e6:.0f} MB in")
print(f"split: {asc['written'][0]}; {float(asc['output_bytes'][0]) / 1e6:.0f} MB out")
print(f"best of $rounds rounds (slowest in brackets); load average at the end: {load}")
io_s = f(io, "io_s")
print(f"read inputs + write output bytes (plain I/O): {io_s:.3f}s")
print()
print(f"records of images.bin and points3D.bin, all {cores} cores:")
print(f"{'order':12}{'whole call':>18}{'/ ascending':>13}{'(median)':>10}{'/ plain I/O':>13}"
      f"{'load':>17}{'split':>17}{'peak':>8}")
for order in orders:
    c, p = call[order], ph[order]
    pairs = [float(o) / float(a) for o, a in zip(c["call_s"], asc["call_s"])]
    print(f"{order:12}{f(c, 'call_s'):9.3f}s ({worst(c, 'call_s'):.3f})"
          f"{f(c, 'call_s') / f(asc, 'call_s'):12.2f}x{median(pairs):9.2f}x"
          f"{f(c, 'call_s') / io_s:12.2f}x"
          f"{f(p, 'load_s'):8.3f}s ({worst(p, 'load_s'):.3f})"
          f"{f(p, 'split_s'):8.3f}s ({worst(p, 'split_s'):.3f})"
          f"{worst(c, 'peak_mb'):6.0f}MB")
print("targets: descending at most 1.15x ascending, shuffled at most 1.5x plain I/O")
print(f"outputs of the three orders identical: {same}")
print()
print("ascending records:")
print(f"{'':34}{'all ' + str(cores) + ' cores':>18}{'1 thread':>18}")
pa = ph["ascending"]
for label, d1, d2, k in [
    ("load", pa, ph_one, "load_s"),
    ("split (per-patch steps)", pa, ph_one, "split_s"),
    ("release of the loaded model", pa, ph_one, "release_s"),
    ("whole call", asc, call_one, "call_s"),
]:
    print(f"{label:34}{f(d1, k):9.3f}s ({worst(d1, k):.3f}){f(d2, k):9.3f}s ({worst(d2, k):.3f})")
print(f"{'fresh pages mapped by the split':34}{int(pa['split_faults'][0]):14d}{int(ph_one['split_faults'][0]):18d}")
print(f"{'peak memory of the whole call':34}{worst(asc, 'peak_mb'):12.0f}MB{worst(call_one, 'peak_mb'):16.0f}MB")
print(f"whole call / plain I/O: {f(asc, 'call_s') / io_s:.2f}x (target at most 3x)")
speedup = f(ph_one, "split_s") / f(pa, "split_s")
print(f"split speed-up: {speedup:.2f}x on {cores} cores (target at least {0.7 * cores:.1f}x)")
# Each round runs both one after the other; the median of those pairs is
# less sensitive to the machine's moods than the ratio of the best times.
pairs = [float(o) / float(a) for o, a in zip(ph_one["split_s"], pa["split_s"])]
print(f"split speed-up, median of the rounds' pairs: {median(pairs):.2f}x")
print(f"whole-call speed-up: {f(call_one, 'call_s') / f(asc, 'call_s'):.2f}x")
print()
whole = loads["whole"]
print(f"load alone, whole model: {f(whole, 'load_s'):.3f}s ({worst(whole, 'load_s'):.3f})")
for name in ("images.bin", "points3D.bin"):
    d = loads[name]
    print(f"{name} with a count twice its records fails ({', '.join(sorted(set(d['failure'])))}) "
          f"in {f(d, 'load_s'):.3f}s ({worst(d, 'load_s'):.3f}): "
          f"{f(d, 'load_s') / f(whole, 'load_s'):.2f}x the whole load (target at most 3x)")
print(f"for scale, a plain memory copy: {float('$copy_all') / float('$copy_one'):.2f}x faster on {cores} cores than on one")
PY
