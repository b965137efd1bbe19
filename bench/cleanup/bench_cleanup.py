"""cleanup_splats against a numpy + scipy reference and against plain I/O, on three scenes.

    python bench_cleanup.py BENCH_KEEP WORK_DIR [--rounds N] [--scenes a,b,...]

Generates in WORK_DIR (once, kept for later runs) three scenes, each a splat
PLY of 1,000,000 splats with the 62 float properties of a trained scene
(position, normal, 48 colour coefficients, opacity, 3 scales, 4 rotations)
and a COLMAP points3D.bin of 1,000,000 points with tracks of 4 elements:

- terrain: a gently curved 300 m x 300 m surface carrying the points and the
  splats, one splat in ten floating in the air above it; all six bounds.
- clustered: 40 dense clusters (a few metres across) holding three quarters
  of the points and of the splats, the rest spread thinly over a
  300 m x 300 m x 40 m box.
- cube: points and splats uniform in a 100 m cube, about 1 point per m^3,
  so that nearly every splat counts all 27 cells around it and fails.
  Beside it cube_sorted: the same splats sorted by their 1 m cell (x, then
  y, then z), against the same points file.

Every scene is cleaned with radius 1, min_neighbors 10 and max_area 0.5,
writing the kept splats only. Each round runs, every one in a fresh process:
cleanup_splats on all cores and on one (OMP_NUM_THREADS=1), the reference
(reference.py), and a plain-Python baseline that reads both input files and
writes as many bytes as the kept file holds; on cube_sorted cleanup_splats on
all cores only. Then BENCH_KEEP times the grid build and the keep test alone,
in one process, on all cores and on one. The figures are the best of the
rounds with the slowest in brackets; the phases are the tool's own lines.
Peak memory is the largest resident size of a process. The kept files of
cleanup_splats and the reference are compared byte for byte every round.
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
SCENES = ("terrain", "clustered", "cube", "cube_sorted")

NAMES = (["x", "y", "z", "nx", "ny", "nz"] + [f"f_dc_{i}" for i in range(3)]
         + [f"f_rest_{i}" for i in range(45)] + ["opacity"] + [f"scale_{i}" for i in range(3)]
         + [f"rot_{i}" for i in range(4)])
assert len(NAMES) == 62


def surface(rng, n):
    x = rng.uniform(0, 300, n)
    y = rng.uniform(0, 300, n)
    z = 5 * np.sin(x / 40) * np.cos(y / 35) + rng.normal(0, 0.2, n)
    return x, y, z


def write_splats(path, rng, x, y, z):
    values = rng.standard_normal((len(x), 62)).astype("<f4")
    values[:, 0], values[:, 1], values[:, 2] = x, y, z
    first_scale = NAMES.index("scale_0")
    values[:, first_scale:first_scale + 3] = rng.normal(-3, 1, (len(x), 3))
    header = ("ply\nformat binary_little_endian 1.0\n"
              f"element vertex {len(x)}\n"
              + "".join(f"property float {n}\n" for n in NAMES) + "end_header\n").encode()
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as f:
        f.write(header)
        values.tofile(f)
    tmp.rename(path)


def write_points(path, rng, px, py, pz):
    record = np.dtype([("id", "<u8"), ("xyz", "<f8", 3), ("rgb", "u1", 3), ("error", "<f8"),
                       ("track_length", "<u8"), ("track", "<u4", (TRACK, 2))])
    points = np.zeros(len(px), dtype=record)
    points["id"] = np.arange(1, len(px) + 1)
    points["xyz"] = np.stack([px, py, pz], 1)
    points["rgb"] = rng.integers(0, 256, (len(px), 3))
    points["error"] = rng.uniform(0, 2, len(px))
    points["track_length"] = TRACK
    points["track"] = rng.integers(0, 5000, (len(px), TRACK, 2))
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as f:
        f.write(np.uint64(len(px)).tobytes())
        points.tofile(f)
    tmp.rename(path)


def clustered(rng, n, centres, sigmas):
    """Three quarters of n around the centres, the rest thinly over the box."""
    inside = rng.random(n) < 0.75
    which = rng.integers(0, len(centres), n)
    xyz = centres[which] + rng.normal(0, 1, (n, 3)) * sigmas[which, None]
    background = rng.uniform((0, 0, 0), (300, 300, 40), (n, 3))
    xyz[~inside] = background[~inside]
    return xyz[:, 0], xyz[:, 1], xyz[:, 2]


def generate(work, scene):
    ply, pts = work / f"{scene}.ply", work / f"{scene.removesuffix('_sorted')}_points3D.bin"
    if ply.exists() and pts.exists():
        return ply, pts
    if scene == "terrain":
        # The scene of the earlier runs of this benchmark, drawn the same way.
        rng = np.random.default_rng(2026)
        x, y, z = surface(rng, SPLATS)
        floaters = rng.random(SPLATS) < 0.1
        z[floaters] = rng.uniform(-10, 30, floaters.sum())
        write_splats(ply, rng, x, y, z)
        write_points(pts, rng, *surface(rng, POINTS))
    elif scene == "clustered":
        rng = np.random.default_rng(2027)
        centres = rng.uniform((20, 20, 2), (280, 280, 38), (40, 3))
        sigmas = rng.uniform(1.5, 5, 40)
        write_splats(ply, rng, *clustered(rng, SPLATS, centres, sigmas))
        write_points(pts, rng, *clustered(rng, POINTS, centres, sigmas))
    elif scene == "cube":
        rng = np.random.default_rng(2028)
        x, y, z = rng.uniform(0, 100, (3, SPLATS))
        write_splats(ply, rng, x, y, z)
        write_points(pts, rng, *rng.uniform(0, 100, (3, POINTS)))
    else:  # cube_sorted: the cube's records sorted by cell
        cube, _ = generate(work, "cube")
        header = cube.read_bytes()[:cube.stat().st_size - SPLATS * 62 * 4]
        values = np.fromfile(cube, "<f4", offset=len(header)).reshape(SPLATS, 62)
        cells = np.floor(values[:, :3].astype(np.float64))
        order = np.lexsort((cells[:, 2], cells[:, 1], cells[:, 0]))
        tmp = ply.with_suffix(".tmp")
        with open(tmp, "wb") as f:
            f.write(header)
            values[order].tofile(f)
        tmp.rename(ply)
    return ply, pts


def config(scene, ply, pts, output):
    cfg = {"input_file": str(ply), "output_file": str(output), "max_area": 0.5,
           "colmap_points_file": str(pts), "min_neighbors": 10, "radius": 1}
    if scene == "terrain":
        cfg.update(min_x=10, min_y=10, min_z=-8, max_x=290, max_y=290, max_z=8)
    return cfg


# The process's own high-water mark of resident memory. (The rusage of a
# child would not do: Linux carries the parent's maximum over into it.)
PEAK = """
def peak_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return f"peak_mb={int(line.split()[1]) / 1024:.1f}"
"""

OURS = PEAK + """
import resource, sys, time
from tarnbeck.splat import _core
text = open(sys.argv[1]).read()
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
before = cpu()
start = time.perf_counter()
_core.cleanup_splats(text)
print(f"call_s={time.perf_counter() - start:.6f}", file=sys.stderr)
print(f"cpu_s={cpu() - before:.6f}", file=sys.stderr)
print(peak_mb(), file=sys.stderr)
"""

REFERENCE = PEAK + f"""
import sys
sys.path.insert(0, {str(HERE)!r})
import reference
reference.main()
print(peak_mb())
"""

# Plain Python: both inputs read whole into fresh memory, then as many bytes
# as the kept file holds written to a new file.
PLAIN = """
import sys, time
splats, points, output, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
start = time.perf_counter()
with open(splats, "rb") as f:
    data = f.read()
with open(points, "rb") as f:
    other = f.read()
with open(output, "wb") as f:
    f.write(memoryview(data)[:size])
print(f"plain_s={time.perf_counter() - start:.6f}")
"""


def run_measured(cmd, env=None):
    os.sync()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    text = proc.stdout.decode()
    if proc.returncode != 0:
        sys.exit(f"{cmd} failed:\n{text}")
    return text


def value(text, key):
    return float(re.search(rf"^{key}=(\S+)$", text, re.M).group(1))


ELAPSED = {"s": 1.0, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}


def printed_seconds(text, prefix):
    m = re.search(rf"^{re.escape(prefix)}(\d+(?:\.\d+)?)(s|ms|µs|ns)", text, re.M)
    return float(m.group(1)) * ELAPSED[m.group(2)]


# The tool's phase lines, by the short names printed below.
PHASES = {"grid": "Finished reading COLMAP points and building grid in ",
          "header": "Finished reading PLY header in ",
          "vertices": "Finished reading PLY vertex data in ",
          "keep": "Finished splat filtering in ",
          "write": "Finished writing kept splats in "}


def ours(cfg_path, env=None):
    text = run_measured([sys.executable, "-c", OURS, str(cfg_path)], env)
    row = {"call": value(text, "call_s"), "cpu": value(text, "cpu_s"), "mem": value(text, "peak_mb")}
    for name, prefix in PHASES.items():
        row[name] = printed_seconds(text, prefix)
    return row


def spread(values, digits=3, scale=1.0):
    lo, hi = min(values) * scale, max(values) * scale
    return f"{lo:.{digits}f} ({hi:.{digits}f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench_keep")
    parser.add_argument("work")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--scenes", default=",".join(SCENES))
    args = parser.parse_args()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    scenes = args.scenes.split(",")
    inputs = {s: generate(work, s) for s in scenes}
    cfgs = {}
    for s in scenes:
        for tag in ("ours", "ref"):
            path = work / f"config_{s}_{tag}.json"
            path.write_text(json.dumps(config(s, *inputs[s], work / f"kept_{s}_{tag}.ply")))
            cfgs[s, tag] = path

    one = dict(os.environ, OMP_NUM_THREADS="1")
    rows = {s: {k: [] for k in ("all", "one", "ref", "plain", "keep_all", "keep_one",
                                "grid_all", "grid_one")} for s in scenes}
    same = {s: True for s in scenes}
    kept = {}
    for _ in range(args.rounds):
        for s in scenes:
            r = rows[s]
            r["all"].append(ours(cfgs[s, "ours"]))
            if s != "cube_sorted":
                r["one"].append(ours(cfgs[s, "ours"], one))
                text = run_measured([sys.executable, "-c", REFERENCE, str(cfgs[s, "ref"])])
                r["ref"].append({"call": value(text, "reference_s"), "mem": value(text, "peak_mb")})
            ours_out, ref_out = work / f"kept_{s}_ours.ply", work / f"kept_{s}_ref.ply"
            if s != "cube_sorted":
                same[s] &= ours_out.read_bytes() == ref_out.read_bytes()
            kept[s] = ours_out.stat().st_size
            plain_out = work / f"plain_{s}.ply"
            text = run_measured([sys.executable, "-c", PLAIN, str(inputs[s][0]), str(inputs[s][1]),
                                 str(plain_out), str(kept[s])])
            r["plain"].append(value(text, "plain_s"))
            for path in (ours_out, ref_out, plain_out):
                path.unlink(missing_ok=True)
        for s in scenes:
            r = rows[s]
            text = run_measured([args.bench_keep, str(cfgs[s, "ours"]), "5"])
            r["keep_all"].append(value(text, "keep_s"))
            r["grid_all"].append(value(text, "grid_s"))
            workers = int(value(text, "workers"))
            if s != "cube_sorted":
                text = run_measured([args.bench_keep, str(cfgs[s, "ours"]), "3"], one)
                r["keep_one"].append(value(text, "keep_s"))
                r["grid_one"].append(value(text, "grid_s"))

    os.system("uptime")
    print(f"best of {args.rounds} rounds (slowest in brackets), {workers} workers; "
          f"{SPLATS:,} splats of 62 floats, {POINTS:,} COLMAP points per scene")
    for s in scenes:
        r = rows[s]
        size_mb = inputs[s][0].stat().st_size / 2**20
        best = {k: min(x["call"] for x in r[k]) for k in ("all", "one", "ref") if r[k]}
        best["plain"] = min(r["plain"])
        print(f"\n{s}: splat file {size_mb:.0f} MiB, points file "
              f"{inputs[s][1].stat().st_size / 2**20:.0f} MiB, kept file "
              f"{kept[s] / 2**20:.1f} MiB")
        print(f"  cleanup_splats, all cores: {spread([x['call'] for x in r['all']])} s, CPU time "
              f"{spread([x['cpu'] for x in r['all']])} s")
        if r["one"]:
            print(f"  cleanup_splats, one core:  {spread([x['call'] for x in r['one']])} s")
            print(f"  numpy + scipy reference:   {spread([x['call'] for x in r['ref']])} s; "
                  f"kept files {'identical' if same[s] else 'DIFFERENT'}")
        print(f"  plain Python read + write: {spread(r['plain'])} s")
        if r["ref"]:
            print(f"  reference / call: {best['ref'] / best['all']:.2f}x (target at least 5x); "
                  f"call / plain I/O: {best['all'] / best['plain']:.2f}x (target at most 2x)")
        else:
            print(f"  call / plain I/O: {best['all'] / best['plain']:.2f}x")
        for k in ("all", "one"):
            if not r[k]:
                continue
            print(f"  phases, {'all cores' if k == 'all' else 'one core '}: " + ", ".join(
                f"{name} {min(x[name] for x in r[k]) * 1e3:.1f}" for name in PHASES) + " ms")
        print(f"  alone, in one process: grid {spread(r['grid_all'], 1, 1e3)} ms, "
              f"keep test {spread(r['keep_all'], 1, 1e3)} ms on all cores", end="")
        if r["grid_one"]:
            print(f"; grid {spread(r['grid_one'], 1, 1e3)} ms, keep test "
                  f"{spread(r['keep_one'], 1, 1e3)} ms on one")
            print(f"  grid phase, one core / all cores: "
                  f"{min(x['grid'] for x in r['one']) / min(x['grid'] for x in r['all']):.2f}x "
                  f"in the call, {min(r['grid_one']) / min(r['grid_all']):.2f}x alone "
                  f"(target at least 3x); keep test {min(r['keep_one']) / min(r['keep_all']):.2f}x")
        else:
            print()
        peak = max(x["mem"] for x in r["all"] + r["one"])
        print(f"  peak memory: {peak:.0f} MiB = {peak / size_mb:.2f}x the splat file "
              f"(target at most 1.5x)" + (f"; reference {max(x['mem'] for x in r['ref']):.0f} MiB"
                                          if r["ref"] else ""))
    if "cube" in scenes and "cube_sorted" in scenes:
        a = min(x["keep"] for x in rows["cube"]["all"])
        b = min(x["keep"] for x in rows["cube_sorted"]["all"])
        print(f"\ncube keep test, file order / sorted by cell: {a * 1e3:.1f} / {b * 1e3:.1f} ms "
              f"= {a / b:.2f}x in the call; {min(rows['cube']['keep_all']) * 1e3:.1f} / "
              f"{min(rows['cube_sorted']['keep_all']) * 1e3:.1f} ms = "
              f"{min(rows['cube']['keep_all']) / min(rows['cube_sorted']['keep_all']):.2f}x alone "
              f"(target at most 1.5x)")
    return 0 if all(same.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
