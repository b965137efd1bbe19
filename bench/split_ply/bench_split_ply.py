"""split_ply against a vectorised numpy reference and against plain I/O.

The cloud: 10,000,000 points (float x, y, z and uchar red, green, blue; 150 MB)
over a 1 km square: a gently sloping ground with noise, a dozen clustered
regions (buildings, trees) with heights up to 30 m, and a few outliers far
above and below. The job: a 4 x 4 grid of 16 patches, the height range
[-1, 25) and 50 % sampling.

Each round runs, each in a fresh process and after `sync`, split_ply, the
numpy reference (numpy_reference.py) and a baseline that only reads the input
file into a fresh buffer and writes as many bytes, into as many files, as
split_ply wrote. Figures are the best of the rounds, with the slowest beside
them. Before timing, both tools run once with 100 % sampling and must write
identical files.

    PYTHONPATH=build/dev/pkg python bench/split_ply/bench_split_ply.py [--dir DIR] [--rounds N]

DIR (default /tmp/split_ply_bench) keeps the generated cloud for later runs.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
POINTS = 10_000_000
EXTENT = 1000.0
GRID = 4
MIN_Z, MAX_Z = -1.0, 25.0
SAMPLE = 50.0


def generate(path):
    rng = np.random.default_rng(2024)
    n_ground = int(POINTS * 0.55)
    n_outliers = POINTS // 100
    n_clusters = POINTS - n_ground - n_outliers
    x = np.empty(POINTS, np.float32)
    y = np.empty(POINTS, np.float32)
    z = np.empty(POINTS, np.float32)
    # ground: a slope of 5 m over the square, 0.3 m of noise
    gx, gy = rng.uniform(0, EXTENT, n_ground), rng.uniform(0, EXTENT, n_ground)
    x[:n_ground], y[:n_ground] = gx, gy
    z[:n_ground] = 0.005 * gx + rng.normal(0, 0.3, n_ground)
    # clustered regions of different sizes and heights
    centres = rng.uniform(50, EXTENT - 50, (12, 2))
    sizes = rng.uniform(15, 60, 12)
    heights = rng.uniform(5, 30, 12)
    which = rng.integers(0, 12, n_clusters)
    s = slice(n_ground, n_ground + n_clusters)
    x[s] = np.clip(centres[which, 0] + rng.normal(0, 1, n_clusters) * sizes[which], 0, EXTENT - 1e-3)
    y[s] = np.clip(centres[which, 1] + rng.normal(0, 1, n_clusters) * sizes[which], 0, EXTENT - 1e-3)
    z[s] = rng.uniform(0, 1, n_clusters) * heights[which]
    # outliers above and below
    o = slice(n_ground + n_clusters, POINTS)
    x[o], y[o] = rng.uniform(0, EXTENT, n_outliers), rng.uniform(0, EXTENT, n_outliers)
    z[o] = rng.uniform(-20, 60, n_outliers)
    order = rng.permutation(POINTS)  # scanned in no spatial order
    records = np.empty(POINTS, dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                                      ("red", "u1"), ("green", "u1"), ("blue", "u1")])
    records["x"], records["y"], records["z"] = x[order], y[order], z[order]
    shade = np.clip(z[order] * 8 + 60, 0, 255).astype(np.uint8)
    records["red"] = shade
    records["green"] = rng.integers(0, 256, POINTS, dtype=np.uint8)
    records["blue"] = 255 - shade
    header = (f"ply\nformat binary_little_endian 1.0\ncomment benchmark cloud\n"
              f"element vertex {POINTS}\nproperty float x\nproperty float y\nproperty float z\n"
              f"property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n")
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as f:
        f.write(header.encode())
        records.tofile(f)
    tmp.rename(path)


def patches(out_dir):
    step = EXTENT / GRID
    return [(i * step, j * step, (i + 1) * step, (j + 1) * step, str(out_dir / f"patch_{i}_{j}.bin"))
            for j in range(GRID) for i in range(GRID)]


def peak_mb():
    # The process's own high-water mark (ru_maxrss would carry the parent's
    # over the exec).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


# ---- the measured children ----

def child_native(cloud, out_dir, sample):
    from tarnbeck.splat import _core
    config = _core.Config(str(cloud))
    config.sample_percentage = sample
    config.min_z, config.max_z = MIN_Z, MAX_Z
    for min_x, min_y, max_x, max_y, output_file in patches(out_dir):
        config.add_patch(_core.Patch.with_bounds(output_file, min_x, min_y, max_x, max_y))
    before = peak_mb()
    start = time.perf_counter()
    result = _core.split_ply(config)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "peak_mb": peak_mb(), "start_mb": before, "result": result}


def child_numpy(cloud, out_dir, sample):
    sys.path.insert(0, str(HERE))
    import numpy_reference
    before = peak_mb()
    start = time.perf_counter()
    result = numpy_reference.split(str(cloud), patches(out_dir), sample, MIN_Z, MAX_Z)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "peak_mb": peak_mb(), "start_mb": before, "result": result}


def child_io(cloud, out_dir, sizes):
    sizes = [int(s) for s in sizes.split(",")]
    start = time.perf_counter()
    with open(cloud, "rb", buffering=0) as f:
        buffer = np.empty(os.fstat(f.fileno()).st_size, np.uint8)  # fresh, untouched pages
        f.readinto(memoryview(buffer))
    source = np.resize(buffer, max(sizes)) if max(sizes) > len(buffer) else buffer
    for k, size in enumerate(sizes):
        with open(out_dir / f"io_{k}.bin", "wb", buffering=0) as f:
            view = memoryview(source)[:size]
            while view:
                view = view[f.write(view):]
    seconds = time.perf_counter() - start
    # np.resize is not part of the I/O: time it apart and take it off
    t = time.perf_counter()
    if max(sizes) > len(buffer):
        np.resize(buffer, max(sizes))
    seconds -= time.perf_counter() - t
    return {"seconds": seconds, "peak_mb": peak_mb()}


def child(mode, cloud, out_dir, arg):
    out_dir = Path(out_dir)
    fn = {"native": child_native, "numpy": child_numpy, "io": child_io}[mode]
    if mode != "io":
        arg = float(arg)
    # split_ply prints its "Sampled" line on fd 1; keep the report on its own line
    report = fn(Path(cloud), out_dir, arg)
    sys.stdout.flush()
    os.write(1, ("\n" + json.dumps(report) + "\n").encode())


# ---- the driver ----

def run_child(mode, cloud, out_dir, arg):
    if out_dir.exists():
        shutil.rmtree(out_dir)
    out_dir.mkdir(parents=True)
    os.sync()
    proc = subprocess.run([sys.executable, __file__, "child", mode, str(cloud), str(out_dir), str(arg)],
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def tree(out_dir):
    return {p.name: p.read_bytes() for p in sorted(out_dir.iterdir())}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default="/tmp/split_ply_bench")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    work = Path(args.dir)
    work.mkdir(parents=True, exist_ok=True)
    cloud = work / "cloud.ply"
    if not cloud.exists():
        generate(cloud)
    input_bytes = cloud.stat().st_size

    # The two must agree byte for byte where no randomness is involved.
    a = run_child("native", cloud, work / "out_native", 100.0)
    b = run_child("numpy", cloud, work / "out_numpy", 100.0)
    assert a["result"] == b["result"], (a["result"], b["result"])
    assert tree(work / "out_native") == tree(work / "out_numpy"), "the outputs differ"

    runs = {"native": [], "numpy": [], "io": []}
    for _ in range(args.rounds):
        native = run_child("native", cloud, work / "out_native", SAMPLE)
        sizes = [p.stat().st_size for p in sorted((work / "out_native").iterdir())]
        runs["native"].append(native)
        runs["numpy"].append(run_child("numpy", cloud, work / "out_numpy", SAMPLE))
        runs["io"].append(run_child("io", cloud, work / "out_io", ",".join(map(str, sizes))))
    for d in ("out_native", "out_numpy", "out_io"):
        shutil.rmtree(work / d, ignore_errors=True)

    best = {k: min(r["seconds"] for r in v) for k, v in runs.items()}
    worst = {k: max(r["seconds"] for r in v) for k, v in runs.items()}
    result = runs["native"][0]["result"]
    output_bytes = sum(sizes)
    print(f"cloud: {POINTS:,} points, {input_bytes / 1e6:.0f} MB; {result['points_loaded']:,} kept, "
          f"{result['total_points_written']:,} written to {len(sizes)} files, {output_bytes / 1e6:.0f} MB")
    print(f"best of {args.rounds} rounds (slowest in brackets), on {os.cpu_count()} cores")
    for label, k in [("split_ply", "native"), ("numpy reference", "numpy"),
                     ("read input + write output bytes", "io")]:
        print(f"  {label:34}{best[k]:8.3f}s ({worst[k]:.3f})")
    peak = max(r["peak_mb"] for r in runs["native"])
    start = max(r["start_mb"] for r in runs["native"])
    print(f"  peak memory of the split_ply process: {peak:.0f} MB (interpreter before the call: "
          f"{start:.0f} MB); numpy reference process: {max(r['peak_mb'] for r in runs['numpy']):.0f} MB")
    print(f"numpy / split_ply: {best['numpy'] / best['native']:.1f}x (target at least 5x)")
    print(f"split_ply / plain I/O: {best['native'] / best['io']:.2f}x (target at most 2x)")
    print(f"peak memory / input size: {peak * 2**20 / input_bytes:.2f} (target at most 3)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child(*sys.argv[2:6])
    else:
        main()
