"""The same job as split_ply, done the vectorised numpy way.

Reads the records with one structured np.fromfile, filters by height and
samples with boolean masks, and writes each patch's points as one structured
array of the 51-byte points3D.bin record with tofile: no Python loop per
point. The cloud must hold float x, y, z and uchar red, green, blue in that
order (as the benchmark's generator writes it).
"""

import numpy as np

CLOUD = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                  ("red", "u1"), ("green", "u1"), ("blue", "u1")])

# One points3D.bin record with an empty track: 51 bytes, no padding.
RECORD = np.dtype([("point3d_id", "<u8"), ("x", "<f8"), ("y", "<f8"), ("z", "<f8"),
                   ("r", "u1"), ("g", "u1"), ("b", "u1"), ("error", "<f8"),
                   ("track_length", "<u8")])
assert RECORD.itemsize == 51


def header_size(path):
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    return head.index(b"end_header\n") + len(b"end_header\n")


def split(input_file, patches, sample_percentage=100.0, min_z=-np.inf, max_z=np.inf, rng=None):
    """patches: (min_x, min_y, max_x, max_y, output_file); returns the counts."""
    rng = rng or np.random.default_rng()
    data = np.fromfile(input_file, dtype=CLOUD, offset=header_size(input_file))
    z = data["z"]
    points = data[(min_z <= z) & (z < max_z)]
    if sample_percentage < 100:
        points = points[rng.random(len(points)) < sample_percentage / 100]
    x = points["x"].astype(np.float64)
    y = points["y"].astype(np.float64)
    total = 0
    for min_x, min_y, max_x, max_y, output_file in patches:
        inside = (min_x <= x) & (x < max_x) & (min_y <= y) & (y < max_y)
        chosen = points[inside]
        n = len(chosen)
        if n == 0:
            continue
        records = np.empty(n, dtype=RECORD)
        records["point3d_id"] = np.arange(1, n + 1, dtype=np.uint64)
        records["x"] = x[inside]
        records["y"] = y[inside]
        records["z"] = chosen["z"]
        records["r"] = chosen["red"]
        records["g"] = chosen["green"]
        records["b"] = chosen["blue"]
        records["error"] = -1.0
        records["track_length"] = 0
        with open(output_file, "wb") as f:
            f.write(np.uint64(n).tobytes())
            records.tofile(f)
        total += n
    return {"points_loaded": len(points), "total_points_written": total,
            "patches_written": len(patches)}
