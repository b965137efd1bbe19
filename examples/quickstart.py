"""A small end-to-end run of tarnbeck.splat on data it makes itself.

It plans patches over camera positions, writes a tiny COLMAP model and splits it
into those patches, merges two small PLY files, splits a point cloud into
patch files, cleans a small splat file against the COLMAP points and cuts it
into cells. Everything is written to a temporary folder, which is removed at
the end.
"""
import json
import random
import struct
import tempfile
from pathlib import Path

import tarnbeck.splat as splat


def write_colmap_model(folder, centres):
    """cameras.bin, images.bin and points3D.bin: one camera, one image per centre,
    one 3-D point in front of each image, seen by that image."""
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "cameras.bin", "wb") as f:
        # id 1, model 1 (PINHOLE: fx, fy, cx, cy), 640 x 480
        f.write(struct.pack("<QiiQQ4d", 1, 1, 1, 640, 480, 500.0, 500.0, 320.0, 240.0))
    with open(folder / "images.bin", "wb") as f:
        f.write(struct.pack("<Q", len(centres)))
        for image_id, (x, y) in enumerate(centres, start=1):
            # identity rotation, so the translation is minus the centre
            f.write(struct.pack("<i4d3di", image_id, 1, 0, 0, 0, -x, -y, -2.0, 1))
            f.write(f"image_{image_id}.jpg".encode() + b"\0")
            f.write(struct.pack("<Q", 1))
            f.write(struct.pack("<ddQ", 320.0, 240.0, image_id))
    with open(folder / "points3D.bin", "wb") as f:
        f.write(struct.pack("<Q", len(centres)))
        for point_id, (x, y) in enumerate(centres, start=1):
            f.write(struct.pack("<Q3d3Bd", point_id, x, y, 0.0, 200, 120, 40, 0.5))
            f.write(struct.pack("<Q", 1))
            f.write(struct.pack("<ii", point_id, 0))


def write_ply(path, points):
    header = (
        "ply\nformat binary_little_endian 1.0\n"
        f"element vertex {len(points)}\n"
        "property float x\nproperty float y\nproperty float z\nend_header\n"
    )
    with open(path, "wb") as f:
        f.write(header.encode())
        for point in points:
            f.write(struct.pack("<3f", *point))


def write_splats(path, splats):
    """A splat PLY: position and three log-scales per splat."""
    names = ["x", "y", "z", "scale_0", "scale_1", "scale_2"]
    header = (
        "ply\nformat binary_little_endian 1.0\n"
        f"element vertex {len(splats)}\n"
        + "".join(f"property float {name}\n" for name in names)
        + "end_header\n"
    )
    with open(path, "wb") as f:
        f.write(header.encode())
        for splat_record in splats:
            f.write(struct.pack("<6f", *splat_record))


def main():
    rng = random.Random(7)
    centres = [(rng.uniform(0, 400), rng.uniform(0, 100)) for _ in range(2000)]

    boxes = splat.patches(centres, 300, 2.0, None)
    print(f"{len(boxes)} patches, the first at x {boxes[0].min_x:.1f}..{boxes[0].max_x:.1f}, "
          f"y {boxes[0].min_y:.1f}..{boxes[0].max_y:.1f}")

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        write_colmap_model(tmp / "model", centres)
        config = {
            "input_path": str(tmp / "model"),
            "min_z": -10.0,
            "max_z": 10.0,
            "save_points3d": True,
            "patches": [
                {"min_x": b.min_x, "min_y": b.min_y, "max_x": b.max_x, "max_y": b.max_y,
                 "output_path": str(tmp / "patches" / f"patch_{i:02d}")}
                for i, b in enumerate(boxes)
            ],
        }
        counts = splat.split_cameras_json(json.dumps(config))
        print("split:", ", ".join(f"{k} {counts[k]}" for k in sorted(counts)))

        write_ply(tmp / "a.ply", [(0, 0, 0), (1, 0, 0)])
        write_ply(tmp / "b.ply", [(0, 1, 0), (0, 0, 1), (1, 1, 1)])
        splat.merge_ply_files_py(json.dumps({
            "input_files": [str(tmp / "a.ply"), str(tmp / "b.ply")],
            "output_file": str(tmp / "merged.ply"),
        }))
        print("merged header:", (tmp / "merged.ply").read_bytes().split(b"end_header")[0].decode().split("\n")[2])

        cloud = [(rng.uniform(0, 400), rng.uniform(0, 100), rng.uniform(-1, 3)) for _ in range(5000)]
        write_ply(tmp / "cloud.ply", cloud)
        cloud_config = splat.Config(str(tmp / "cloud.ply"))
        cloud_config.min_z = 0.0
        for i, b in enumerate(boxes):
            cloud_config.add_patch(splat.Patch.with_bounds(
                str(tmp / "cloud" / f"patch_{i:02d}.bin"), b.min_x, b.min_y, b.max_x, b.max_y))
        print("point-cloud split:", splat.split_ply(cloud_config))

        # Splats near the cameras' points stay; one far from every point goes.
        splats = [(x, y, 0.0, -2.0, -2.0, -2.0) for x, y in centres[:100]] + [(1000.0, 1000.0, 0.0, -2.0, -2.0, -2.0)]
        write_splats(tmp / "splats.ply", splats)
        splat.cleanup_splats(json.dumps({
            "input_file": str(tmp / "splats.ply"),
            "output_file": str(tmp / "clean.ply"),
            "discarded_file": str(tmp / "discarded.ply"),
            "max_area": 1.0,
            "colmap_points_file": str(tmp / "model" / "points3D.bin"),
            "min_neighbors": 1,
            "radius": 0.5,
        }))

        cells = splat.OrthoCells(str(tmp / "clean.ply"))
        min_x, max_x, min_y, max_y, mean_z = cells.get_bounds()
        mid_x = (min_x + max_x) / 2
        cells.extract_all_cells([
            (min_x, mid_x, min_y, max_y, str(tmp / "west.ply")),
            (mid_x, max_x, min_y, max_y, str(tmp / "east.ply")),
        ])
        print("cells written:", sorted(p.name for p in tmp.glob("*st.ply")))


if __name__ == "__main__":
    main()
