"""cleanup_splats against a numpy + scipy reference on the same files.

    python bench_cleanup.py BENCH_KEEP WORK_DIR [--rounds N]

Generates in WORK_DIR (once, kept for later runs) a splat PLY of 1,000,000
splats with the 62 float properties of a trained scene (position, normal, 48
colour coefficients, opacity, 3 scales, 4 rotations) and a COLMAP
points3D.bin of 1,000,000 points with tracks of 4 elements, spread over the
same scene: a gently curved 300 m x 300 m terrain, with one splat in ten
floating in the air above it. The cleanup keeps splats within radius 1 of at
least 10 points, inside all six bounds, below a max_area.

Each round runs, every one in a fresh process: cleanup_splats on all cores,
cleanup_splats on one (OMP_NUM_THREADS=1), the reference (reference.py), and
the keep test alone (BENCH_KEEP) on all cores and on one. The reference
queries the neighbours of every splat, as the plain form of the three tests
does; its variant that queries only the splats passing the other two tests
is timed too. The figures are the
best of the rounds; peak memory is the largest resident size of a process.
The kept and discarded files of cleanup_splats and the reference are
compared byte for byte.
"""

import argparse
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
SPLATS = 1_000_000
POINTS = 1_000_000
TRACK = 4

NAMES = (["x", "y", "z", "nx", "ny", "nz"] + [f"f_dc_{i}" for i in range(3)]
         + [f"f_rest_{i}" for i in range(45)] + ["opacity"] + [f"scale_{i}" for i in range(3)]
         + [f"rot_{i}" for i in range(4)])
assert len(NAMES) == 62


def surface(rng, n):
    x = rng.uniform(0, 300, n)
    y = rng.uniform(0, 300, n)
    z = 5 * np.sin(x / 40) * np.cos(y / 35) + rng.normal(0, 0.2, n)
    return x, y, z


def generate(work):
    rng = np.random.default_rng(2026)
    ply, pts = work / "scene.ply", work / "points3D.bin"
    if ply.exists() and pts.exists():
        return ply, pts
    x, y, z = surface(rng, SPLATS)
    floaters = rng.random(SPLATS) < 0.1
    z[floaters] = rng.uniform(-10, 30, floaters.sum())
    values = rng.standard_normal((SPLATS, 62)).astype("<f4")
    values[:, 0], values[:, 1], values[:, 2] = x, y, z
    first_scale = NAMES.index("scale_0")
    values[:, first_scale:first_scale + 3] = rng.normal(-3, 1, (SPLATS, 3))
    header = ("ply\nformat binary_little_endian 1.0\n"
              f"element vertex {SPLATS}\n"
              + "".join(f"property float {n}\n" for n in NAMES) + "end_header\n").encode()
    with open(ply, "wb") as f:
        f.write(header)
        values.tofile(f)

    px, py, pz = surface(rng, POINTS)
    record = np.dtype([("id", "<u8"), ("xyz", "<f8", 3), ("rgb", "u1", 3), ("error", "<f8"),
                       ("track_length", "<u8"), ("track", "<u4", (TRACK, 2))])
    points = np.zeros(POINTS, dtype=record)
    points["id"] = np.arange(1, POINTS + 1)
    points["xyz"] = np.stack([px, py, pz], 1)
    points["rgb"] = rng.integers(0, 256, (POINTS, 3))
    points["error"] = rng.uniform(0, 2, POINTS)
    points["track_length"] = TRACK
    points["track"] = rng.integers(0, 5000, (POINTS, TRACK, 2))
    with open(pts, "wb") as f:
        f.write(np.uint64(POINTS).tobytes())
        points.tofile(f)
    return ply, pts


def config(work, ply, pts, tag):
    return {"input_file": str(ply), "output_file": str(work / f"kept_{tag}.ply"),
            "discarded_file": str(work / f"discarded_{tag}.ply"),
            "min_x": 10, "min_y": 10, "min_z": -8, "max_x": 290, "max_y": 290, "max_z": 8,
            "max_area": 0.5, "colmap_points_file": str(pts), "min_neighbors": 10, "radius": 1}


# The process's own high-water mark of resident memory. (The rusage of a
# child would not do: Linux carries the parent's maximum over into it.)
PEAK = """
def peak_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return f"peak_mb={int(line.split()[1]) / 1024:.1f}"
"""

OURS = PEAK + """
import sys, time
from tarnbeck.splat import _core
text = open(sys.argv[1]).read()
start = time.perf_counter()
_core.cleanup_splats(text)
print(f"call_s={time.perf_counter() - start:.6f}", file=sys.stderr)
print(peak_mb(), file=sys.stderr)
"""


def run_measured(cmd, env=None):
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    text = proc.stdout.decode()
    if proc.returncode != 0:
        sys.exit(f"{cmd} failed:\n{text}")
    return text


REFERENCE = f"""
import sys
sys.path.insert(0, {str(HERE)!r})
import reference
reference.main()
print(peak_mb())
"""


def value(text, key):
    return float(re.search(rf"^{key}=(\S+)$", text, re.M).group(1))


ELAPSED = {"s": 1.0, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}


def printed_seconds(text, prefix):
    m = re.search(rf"^{re.escape(prefix)}(\d+(?:\.\d+)?)(s|ms|µs|ns)", text, re.M)
    return float(m.group(1)) * ELAPSED[m.group(2)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench_keep")
    parser.add_argument("work")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    ply, pts = generate(work)
    cfgs = {}
    for tag in ("ours", "ref"):
        cfgs[tag] = work / f"config_{tag}.json"
        cfgs[tag].write_text(json.dumps(config(work, ply, pts, tag)))

    one = dict(os.environ, OMP_NUM_THREADS="1")
    rows = {k: [] for k in ("call_all", "call_one", "filter_all", "filter_one", "ref",
                            "keep_all", "keep_one", "mem_ours", "mem_ref", "ref_candidates")}
    for _ in range(args.rounds):
        text = run_measured([sys.executable, "-c", OURS, str(cfgs["ours"])])
        rows["call_all"].append(value(text, "call_s"))
        rows["filter_all"].append(printed_seconds(text, "Finished splat filtering in "))
        rows["mem_ours"].append(value(text, "peak_mb"))
        text = run_measured([sys.executable, "-c", OURS, str(cfgs["ours"])], one)
        rows["call_one"].append(value(text, "call_s"))
        rows["filter_one"].append(printed_seconds(text, "Finished splat filtering in "))
        text = run_measured([sys.executable, "-c", PEAK + REFERENCE, str(cfgs["ref"])])
        rows["ref"].append(value(text, "reference_s"))
        rows["mem_ref"].append(value(text, "peak_mb"))
        text = run_measured([sys.executable, "-c", PEAK + REFERENCE, str(cfgs["ref"]),
                             "--candidates-only"])
        rows["ref_candidates"].append(value(text, "reference_s"))
        kept_ref = int(value(text, "kept"))
        text = run_measured([args.bench_keep, str(cfgs["ours"]), "5"])
        rows["keep_all"].append(value(text, "keep_s"))
        workers = int(value(text, "workers"))
        text = run_measured([args.bench_keep, str(cfgs["ours"]), "3"], one)
        rows["keep_one"].append(value(text, "keep_s"))

    same = all((work / f"{kind}_ours.ply").read_bytes() == (work / f"{kind}_ref.ply").read_bytes()
               for kind in ("kept", "discarded"))
    best = {k: min(v) for k, v in rows.items()}
    size_mb = ply.stat().st_size / 2**20
    print(f"splat file {size_mb:.0f} MiB ({SPLATS:,} splats of 62 floats), points file "
          f"{pts.stat().st_size / 2**20:.0f} MiB ({POINTS:,} points); kept {kept_ref:,}; "
          f"outputs {'identical' if same else 'DIFFERENT'} to the reference's")
    print(f"best of {args.rounds} rounds, {workers} workers")
    print(f"cleanup_splats, all cores: {best['call_all']:.3f}s "
          f"(filter line {best['filter_all']:.3f}s)")
    print(f"cleanup_splats, one core:  {best['call_one']:.3f}s "
          f"(filter line {best['filter_one']:.3f}s)")
    print(f"numpy + scipy reference:   {best['ref']:.3f}s")
    print(f"  (querying only the splats that pass the other tests: {best['ref_candidates']:.3f}s)")
    print(f"speed-up over the reference: {best['ref'] / best['call_all']:.2f}x (target at least 5x); "
          f"{best['ref_candidates'] / best['call_all']:.2f}x over the candidates-only form")
    print(f"keep test alone: {best['keep_all'] * 1e3:.1f}ms on all cores, "
          f"{best['keep_one'] * 1e3:.1f}ms on one: {best['keep_one'] / best['keep_all']:.2f}x "
          f"(target at least {0.7 * workers:.1f}x)")
    print(f"peak memory: {max(rows['mem_ours']):.0f} MiB = "
          f"{max(rows['mem_ours']) / size_mb:.2f}x the splat file (target at most 2.5x); "
          f"reference {max(rows['mem_ref']):.0f} MiB")
    for tag in ("ours", "ref"):
        for kind in ("kept", "discarded"):
            (work / f"{kind}_{tag}.ply").unlink()
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
