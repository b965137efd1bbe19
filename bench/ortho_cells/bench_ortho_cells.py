"""OrthoCells against a numpy reference and against plain reading and writing.

Writes a Gaussian-splat PLY of SPLATS splats with 62 float properties (the
layout of a 3-D Gaussian-splatting scene, positions spread uniformly over a
100 x 100 square), then times, alternately and REPEAT times each:

- ortho: OrthoCells(path) and extract_all_cells on an 8 x 8 grid of 64 cells;
- numpy: the reference in numpy_reference.py doing the same job;
- io:    reading the input file into a fresh buffer and writing the same
         output bytes (64 files) from it, the floor that any tool must pay.

The three write into separate folders on the same disk, emptied before each
run. Prints the best time of each, the ratios of the best times and the
medians of each round's own ratios; checks that ortho and numpy wrote
identical files.

    PYTHONPATH=build/dev/pkg python bench/ortho_cells/bench_ortho_cells.py [--dir DIR]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import numpy_reference  # noqa: E402

from tarnbeck.splat import _core  # noqa: E402

NAMES = (["x", "y", "z", "nx", "ny", "nz"] + [f"f_dc_{i}" for i in range(3)]
         + [f"f_rest_{i}" for i in range(45)] + ["opacity"]
         + [f"scale_{i}" for i in range(3)] + [f"rot_{i}" for i in range(4)])
assert len(NAMES) == 62
SIDE = 100.0
GRID = 8


def write_scene(path, splats, seed=7):
    rng = np.random.default_rng(seed)
    dtype = np.dtype([(n, "<f4") for n in NAMES])
    data = np.empty(splats, dtype=dtype)
    raw = data.view(np.float32).reshape(splats, len(NAMES))
    raw[:] = rng.standard_normal((splats, len(NAMES)), dtype=np.float32)
    data["x"] = rng.uniform(0.0, SIDE, splats).astype(np.float32)
    data["y"] = rng.uniform(0.0, SIDE, splats).astype(np.float32)
    header = ["ply", "format binary_little_endian 1.0", f"element vertex {splats}"]
    header += [f"property float {n}" for n in NAMES] + ["end_header"]
    with open(path, "wb") as f:
        f.write(("\n".join(header) + "\n").encode())
        data.tofile(f)


def grid_cells(folder):
    step = SIDE / GRID
    return [(i * step, (i + 1) * step, j * step, (j + 1) * step,
             os.path.join(folder, f"cell_{i}_{j}.ply"))
            for i in range(GRID) for j in range(GRID)]


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def run_ortho(path, cells):
    ortho = _core.OrthoCells(path)
    ortho.extract_all_cells(cells)


def run_io(path, outputs):
    """Reads the input whole into a fresh buffer, then writes each output's
    bytes (taken from that buffer) to its own file."""
    size = os.path.getsize(path)
    buffer = bytearray(size)
    with open(path, "rb", buffering=0) as f:
        view = memoryview(buffer)
        done = 0
        while done < size:
            done += f.readinto(view[done:])
    view = memoryview(buffer)
    start = 0
    for out_path, nbytes in outputs:
        take = min(nbytes, size - start)
        with open(out_path, "wb", buffering=0) as f:
            f.write(view[start:start + take])
        start = (start + take) % size


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def quiet(fn):
    """Runs fn with standard error on /dev/null, so that no bar is drawn even
    when the benchmark runs on a terminal."""
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 2)
        return fn()
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", help="folder for input and outputs (default: a temporary one)")
    parser.add_argument("--splats", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="bench_ortho_cells_", dir=args.dir)
    try:
        path = os.path.join(root, "scene.ply")
        write_scene(path, args.splats)
        folders = {k: os.path.join(root, k) for k in ("ortho", "numpy", "io")}
        cells = {k: grid_cells(folders[k]) for k in ("ortho", "numpy")}

        # A first run of each brings the input into the page cache and gives
        # the output sizes for the io baseline.
        fresh(folders["ortho"])
        quiet(lambda: run_ortho(path, cells["ortho"]))
        fresh(folders["numpy"])
        numpy_reference.extract_all_cells(path, cells["numpy"])
        written = sorted(os.listdir(folders["ortho"]))
        assert written == sorted(os.listdir(folders["numpy"]))
        for name in written:
            a = Path(folders["ortho"], name).read_bytes()
            b = Path(folders["numpy"], name).read_bytes()
            assert a == b, f"{name} differs between OrthoCells and the reference"
        outputs = [(os.path.join(folders["io"], name),
                    os.path.getsize(os.path.join(folders["ortho"], name))) for name in written]
        out_bytes = sum(n for _, n in outputs)

        jobs = {
            "ortho": lambda: quiet(lambda: run_ortho(path, cells["ortho"])),
            "numpy": lambda: numpy_reference.extract_all_cells(path, cells["numpy"]),
            "io": lambda: run_io(path, outputs),
        }
        times = {k: [] for k in jobs}
        for _ in range(args.repeat):
            for name, job in jobs.items():
                fresh(folders[name])
                os.sync()
                times[name].append(timed(job))

        best = {k: min(v) for k, v in times.items()}
        print(f"input: {args.splats:,} splats x 62 floats, {os.path.getsize(path) / 1e6:.0f} MB; "
              f"output: {len(written)} cells, {out_bytes / 1e6:.0f} MB; "
              f"{os.cpu_count()} processors")
        for name, label in (("ortho", "OrthoCells load + 64 cells"),
                            ("numpy", "numpy reference"),
                            ("io", "read input + write output bytes")):
            runs = ", ".join(f"{t:.3f}" for t in times[name])
            print(f"{label:34} best {best[name]:.3f} s  (runs: {runs})")
        print(f"numpy reference / OrthoCells: {best['numpy'] / best['ortho']:.2f}x (target at least 5x)")
        print(f"OrthoCells / read+write:      {best['ortho'] / best['io']:.2f}x (target at most 2x)")
        # Each round runs the three one after the other; the median of the
        # rounds' own ratios is less sensitive to the machine's moods.
        print(f"medians of the rounds' ratios: "
              f"{median([n / o for n, o in zip(times['numpy'], times['ortho'])]):.2f}x and "
              f"{median([o / i for o, i in zip(times['ortho'], times['io'])]):.2f}x")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
