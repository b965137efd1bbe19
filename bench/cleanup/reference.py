"""The cleanup done with numpy and scipy, as a Python user would write it.

    python reference.py CONFIG_JSON [--candidates-only]

Reads the same configuration as cleanup_splats (a binary little-endian splat
PLY whose properties are all floats, and a points3D.bin whose tracks all have
one length), runs the same three tests (the neighbour count of every splat
with scipy.spatial.cKDTree, or with --candidates-only of the splats that pass
the other two tests) and writes the kept and discarded splats under the
input's header with the count changed. Prints the time of the work (imports
excluded) as reference_s=...
"""

import json
import sys
import time

import numpy as np
from scipy.spatial import cKDTree


def read_header(path):
    lines = []
    with open(path, "rb") as f:
        for line in f:
            lines.append(line)
            if line.strip() == b"end_header":
                break
    header = b"".join(lines)
    count = 0
    names = []
    for line in lines:
        words = line.split()
        if words[:2] == [b"element", b"vertex"]:
            count = int(words[2])
        elif words[:1] == [b"property"]:
            assert words[1] == b"float", "the reference reads float properties only"
            names.append(words[2].decode())
    return header, count, names


def read_points(path):
    with open(path, "rb") as f:
        count = int(np.frombuffer(f.read(8), "<u8")[0])
        first = f.read(51)
        track = int(np.frombuffer(first[43:51], "<u8")[0])
    record = np.dtype([("id", "<u8"), ("xyz", "<f8", 3), ("rgb", "u1", 3), ("error", "<f8"),
                       ("track_length", "<u8"), ("track", "<u4", (track, 2))])
    points = np.fromfile(path, dtype=record, count=count, offset=8)
    assert (points["track_length"] == track).all(), "the reference needs tracks of one length"
    return points["xyz"]


def main():
    cfg = json.loads(open(sys.argv[1]).read())
    start = time.perf_counter()
    header, count, names = read_header(cfg["input_file"])
    splats = np.fromfile(cfg["input_file"], dtype=[(n, "<f4") for n in names], count=count,
                         offset=len(header))
    x, y, z = (splats[k].astype(np.float64) for k in ("x", "y", "z"))

    with np.errstate(over="ignore", invalid="ignore"):
        e = [np.exp(splats[f"scale_{i}"].astype(np.float64)) for i in range(3)]
        keep = ~((e[0] ** 2 + e[1] ** 2) + e[2] ** 2 >= cfg["max_area"])
    bounds = [cfg.get(k) for k in ("min_x", "min_y", "min_z", "max_x", "max_y", "max_z")]
    if all(b is not None for b in bounds):
        keep &= ((bounds[0] <= x) & (x < bounds[3]) & (bounds[1] <= y) & (y < bounds[4])
                 & (bounds[2] <= z) & (z < bounds[5]))
    if cfg.get("colmap_points_file"):
        tree = cKDTree(read_points(cfg["colmap_points_file"]))
        candidates = (np.flatnonzero(keep) if "--candidates-only" in sys.argv
                      else np.arange(count))
        found = tree.query_ball_point(np.stack([x[candidates], y[candidates], z[candidates]], 1),
                                      r=cfg["radius"], return_length=True, workers=-1)
        keep[candidates[found < cfg["min_neighbors"]]] = False

    for path, mask in ((cfg["output_file"], keep), (cfg.get("discarded_file"), ~keep)):
        if path is None:
            continue
        with open(path, "wb") as f:
            f.write(header.replace(b"element vertex %d" % count,
                                   b"element vertex %d" % int(mask.sum())))
            splats[mask].tofile(f)
    print(f"reference_s={time.perf_counter() - start:.6f}")
    print(f"kept={int(keep.sum())}")


if __name__ == "__main__":
    main()
