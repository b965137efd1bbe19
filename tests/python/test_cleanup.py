import json
import os
import re
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import plyfile
import pytest

from tarnbeck.splat import _core

sys.path.insert(0, str(Path(__file__).parent))
from colmap_builder import Point3D, points3d_bytes  # noqa: E402
from ply_builder import (  # noqa: E402
    SPLAT_PROPERTIES,
    XYZ,
    header_bytes,
    pack_records,
    vertex_header,
    write_ply,
)

ELAPSED = r"\d+(?:\.\d+)?(?:s|ms|µs|ns)"
VECTORS = Path(__file__).parent.parent / "data" / "json" / "clean.jsonl"
NAN = float("nan")

# x, y, z, the three scales, and one property the cleanup never reads, so
# that whole records are seen to travel.
PROPS = XYZ + (("float", "scale_0"), ("float", "scale_1"), ("float", "scale_2"),
               ("float", "opacity"))
SMALL = -5.0  # a scale whose area exp(-5)^2 * 3 is far below any limit used here


def splat(x, y, z, scales=(SMALL, SMALL, SMALL), tag=0.0):
    return (x, y, z, *scales, tag)


def splat_file(path, rows, props=PROPS, line_end=b"\n", count=None, extra_lines=()):
    lines = vertex_header(len(rows) if count is None else count, props, extra_lines=extra_lines)
    return write_ply(path, lines, pack_records(props, rows), line_end)


def points_file(path, xyzs, tracks=1):
    points = [Point3D(i + 1, tuple(p), track=[(7, k) for k in range(tracks)])
              for i, p in enumerate(xyzs)]
    path = Path(path)
    path.write_bytes(points3d_bytes(points))
    return path


def clean(input_file, output_file, max_area=100.0, **fields):
    config = {"input_file": str(input_file), "output_file": str(output_file),
              "max_area": max_area}
    config.update({k: str(v) if isinstance(v, Path) else v for k, v in fields.items()})
    return _core.cleanup_splats(json.dumps(config))


def split_file(path):
    content = Path(path).read_bytes()
    end = content.index(b"end_header") + len(b"end_header")
    end = content.index(b"\n", end) + 1 if b"\n" in content[end:] else len(content)
    return content[:end], content[end:]


def records_of(path, props=PROPS):
    _, data = split_file(path)
    size = struct.calcsize("<" + "f" * len(props))
    return [struct.unpack_from("<" + "f" * len(props), data, i)
            for i in range(0, len(data), size)]


def success_lines(cfg, count, kept):
    """The whole standard output of a successful call, as a pattern."""
    esc = lambda p: re.escape(str(p))  # noqa: E731
    lines = ["Starting PLY cleanup process\\.\\.\\."]
    if cfg.get("colmap_points_file") is not None:
        lines += [f"Reading COLMAP points from {esc(cfg['colmap_points_file'])} and building "
                  "grid\\.\\.\\.",
                  f"Finished reading COLMAP points and building grid in {ELAPSED}"]
    lines += [f"Reading PLY header from {esc(cfg['input_file'])}\\.\\.\\.",
              f"Finished reading PLY header in {ELAPSED}\\. Found {count} vertices\\.",
              "Reading PLY vertex data\\.\\.\\.",
              f"Finished reading PLY vertex data in {ELAPSED}",
              "Starting splat filtering \\(parallelized\\)\\.\\.\\.",
              f"Finished splat filtering in {ELAPSED}",
              f"Writing kept splats to {esc(cfg['output_file'])}\\.\\.\\.",
              f"Finished writing kept splats in {ELAPSED}\\. Kept {kept} splats\\."]
    if cfg.get("discarded_file") is not None:
        lines += [f"Writing discarded splats to {esc(cfg['discarded_file'])}\\.\\.\\.",
                  f"Finished writing discarded splats in {ELAPSED}\\. Discarded {count - kept} "
                  "splats\\."]
    lines.append(f"PLY cleanup process completed in {ELAPSED}")
    return "".join(line + "\n" for line in lines)


def printed_lines(capfd):
    return capfd.readouterr().out.splitlines()


def fault_of(call):
    """Runs call, which must fail with the module's fault exception."""
    caught_as_exception = False
    try:
        try:
            call()
        except Exception:
            caught_as_exception = True
    except BaseException as fault:  # noqa: B036 - the fault exception is what is tested
        assert not caught_as_exception
        assert type(fault).__name__ == "PanicException"
        return fault
    raise AssertionError("no fault" if not caught_as_exception else "caught by except Exception")


def keep_model(rows, points, cfg):
    """The keep flags by brute force: every point against every splat."""
    f32 = np.array(rows, dtype="<f4").astype(np.float64).reshape(-1, len(PROPS))
    x, y, z, s0, s1, s2 = (f32[:, i] for i in range(6))
    with np.errstate(over="ignore", invalid="ignore"):
        area = (np.exp(s0) ** 2 + np.exp(s1) ** 2) + np.exp(s2) ** 2
        keep = ~(area >= cfg["max_area"])
        bounds = [cfg.get(k) for k in ("min_x", "min_y", "min_z", "max_x", "max_y", "max_z")]
        if all(b is not None for b in bounds):
            keep &= ((bounds[0] <= x) & (x < bounds[3]) & (bounds[1] <= y) & (y < bounds[4])
                     & (bounds[2] <= z) & (z < bounds[5]))
        if cfg.get("colmap_points_file") is not None:
            need = cfg.get("min_neighbors", 10)
            p = np.array(points, dtype=np.float64).reshape(-1, 3)
            r = cfg.get("radius", 0.1)
            d2 = (((p[None, :, 0] - x[:, None]) ** 2 + (p[None, :, 1] - y[:, None]) ** 2)
                  + (p[None, :, 2] - z[:, None]) ** 2)
            keep &= (d2 <= r * r).sum(axis=1) >= need
    return keep.tolist()


# ---- a whole run ----

def test_run_with_every_test_and_both_outputs(tmp_path, capfd):
    rows = [splat(0.5, 0.5, 0.5, tag=1), splat(5, 0.5, 0.5, tag=2),   # B: out of bounds
            splat(0.6, 0.5, 0.5, tag=3), splat(0.5, 0.5, 0.5, (2, 2, 2), tag=4)]  # D: too large
    src = splat_file(tmp_path / "in.ply", rows)
    pts = points_file(tmp_path / "p.bin", [(0.5, 0.5, 0.5), (0.55, 0.5, 0.5), (5, 0.5, 0.5)])
    cfg = dict(input_file=src, output_file=tmp_path / "kept.ply",
               discarded_file=tmp_path / "gone.ply", min_x=0, min_y=0, min_z=0, max_x=1,
               max_y=1, max_z=1, max_area=50, colmap_points_file=pts, min_neighbors=1,
               radius=0.2)
    assert clean(**cfg) is None
    assert re.fullmatch(success_lines(cfg, 4, 2), capfd.readouterr().out)

    header, data = split_file(src)
    record = len(data) // 4
    assert (tmp_path / "kept.ply").read_bytes() == (
        header.replace(b"element vertex 4", b"element vertex 2") + data[:record]
        + data[2 * record:3 * record])
    assert (tmp_path / "gone.ply").read_bytes() == (
        header.replace(b"element vertex 4", b"element vertex 2") + data[record:2 * record]
        + data[3 * record:])
    for name, tags in (("kept.ply", [1, 3]), ("gone.ply", [2, 4])):
        vertex = plyfile.PlyData.read(str(tmp_path / name))["vertex"]
        assert vertex["opacity"].tolist() == tags
        assert [p.name for p in vertex.properties] == [n for _, n in PROPS]


def test_random_scene_matches_brute_force_and_loads_in_plyfile(tmp_path, capfd):
    rng = np.random.default_rng(16)
    n, m = 1500, 2500
    values = rng.standard_normal((n, len(SPLAT_PROPERTIES))).astype("<f4")
    names = [name for _, name in SPLAT_PROPERTIES]
    values[:, :3] = rng.uniform(-2, 2, (n, 3))
    values[:, names.index("scale_0"):names.index("scale_0") + 3] = rng.normal(-1, 0.6, (n, 3))
    array = np.empty(n, dtype=[(name, "<f4") for name in names])
    for j, name in enumerate(names):
        array[name] = values[:, j]
    src = tmp_path / "scene.ply"
    plyfile.PlyData([plyfile.PlyElement.describe(array, "vertex")],
                    text=False, byte_order="<").write(str(src))
    points = rng.uniform(-2.2, 2.2, (m, 3))
    pts = points_file(tmp_path / "pts.bin", points.tolist(), tracks=0)
    cfg = dict(input_file=src, output_file=tmp_path / "kept.ply",
               discarded_file=tmp_path / "gone.ply", min_x=-1.8, min_y=-1.9, min_z=-1.7,
               max_x=1.9, max_y=1.6, max_z=1.8, max_area=1.0, colmap_points_file=pts,
               min_neighbors=4, radius=0.45)
    clean(**cfg)

    rows = [tuple(values[i, [names.index(k) for k in ("x", "y", "z", "scale_0", "scale_1",
                                                       "scale_2", "opacity")]])
            for i in range(n)]
    flags = np.array(keep_model(rows, points.tolist(), cfg))
    assert 0.1 * n < flags.sum() < 0.9 * n  # the scene exercises both outcomes
    assert re.fullmatch(success_lines(cfg, n, int(flags.sum())), capfd.readouterr().out)
    kept = plyfile.PlyData.read(str(tmp_path / "kept.ply"))["vertex"]
    gone = plyfile.PlyData.read(str(tmp_path / "gone.ply"))["vertex"]
    for name in names:
        np.testing.assert_array_equal(kept[name], array[name][flags])
        np.testing.assert_array_equal(gone[name], array[name][~flags])


# ---- the neighbour test ----

INT_MAX_CELL = 3e9   # beyond cell 2147483647 with radius 1: saturates to it
INT_MIN_CELL = -3e9


@pytest.mark.parametrize("points, where, radius, need, kept", [
    ([(0.1, 0, 0)], (0, 0, 0), 0.1, 1, True),          # d2 equals radius^2 exactly
    ([(0.1000001, 0, 0)], (0, 0, 0), 0.1, 1, False),   # in a neighbouring cell, but too far
    ([(0.05, 0, 0), (-0.05, 0, 0), (0, 0.09, 0)], (0, 0, 0), 0.1, 3, True),  # three cells
    ([(0.05, 0, 0), (-0.05, 0, 0)], (0, 0, 0), 0.1, 3, False),
    ([(0.01, 0, 0), (0.01, 0, 0)], (0, 0, 0), 0.1, 2, True),  # a repeated point counts twice
    ([(0.3, 0, 0)], (0.2, 0, 0), 0.1, 1, True),        # 0.3 / 0.1 lies in cell 2
    ([(0, 0, 0)], (0.25, 0, 0), -0.5, 1, True),        # a negative radius: cells -1 and 0
    ([(0, 0, 0)], (0.6, 0, 0), -0.5, 1, False),
    ([(NAN, 0, 0)], (0, 0, 0), 1.0, 1, False),         # NaN lies in cell 0 but never counts
    ([(NAN, 0, 0)], (0, 0, 0), 1.0, 0, True),
    ([(0, 0, 0)], (NAN, 0, 0), 1.0, 1, False),         # a NaN splat looks around cell 0
    ([(0, 0, 0)], (NAN, 0, 0), 1.0, 0, True),
    ([(INT_MAX_CELL, 0, 0)], (INT_MAX_CELL, 0, 0), 1.0, 1, True),
    # the cell after 2147483647 is -2147483648, whose points are far away
    ([(INT_MAX_CELL, 0, 0), (INT_MIN_CELL, 0, 0)], (INT_MAX_CELL, 0, 0), 1.0, 2, False),
    ([(INT_MIN_CELL, 0, 0)], (INT_MIN_CELL, 0, 0), 1.0, 1, True),
    ([], (0, 0, 0), 0.1, 1, False),                    # an empty grid
    ([], (0, 0, 0), 0.1, 0, True),
])
def test_neighbour_test(tmp_path, capfd, points, where, radius, need, kept):
    src = splat_file(tmp_path / "in.ply", [splat(*where)])
    pts = points_file(tmp_path / "p.bin", points)
    clean(src, tmp_path / "out.ply", colmap_points_file=pts, min_neighbors=need, radius=radius)
    assert len(records_of(tmp_path / "out.ply")) == (1 if kept else 0)
    assert f"Kept {1 if kept else 0} splats." in capfd.readouterr().out


def test_without_points_file_every_splat_passes(tmp_path, capfd):
    rows = [splat(i * 1000.0, 0, 0) for i in range(3)]
    src = splat_file(tmp_path / "in.ply", rows)
    clean(src, tmp_path / "out.ply", min_neighbors=5)
    assert (tmp_path / "out.ply").read_bytes() == src.read_bytes()
    assert "COLMAP" not in capfd.readouterr().out


@pytest.mark.parametrize("neighbours, kept", [(10, True), (9, False)])
def test_min_neighbors_defaults_to_ten(tmp_path, capfd, neighbours, kept):
    # No min_neighbors key: ten points within the radius keep the splat,
    # nine do not.
    src = splat_file(tmp_path / "in.ply", [splat(0, 0, 0)])
    pts = points_file(tmp_path / "p.bin", [(0.005 * k, 0, 0) for k in range(neighbours)])
    clean(src, tmp_path / "out.ply", colmap_points_file=pts)
    assert len(records_of(tmp_path / "out.ply")) == (1 if kept else 0)
    assert f"Kept {1 if kept else 0} splats." in capfd.readouterr().out


# ---- the bounds and area tests ----

BOUNDS = dict(min_x=0, min_y=10, min_z=20, max_x=1, max_y=11, max_z=21)


@pytest.mark.parametrize("where, bounds, kept", [
    ((0, 10, 20), BOUNDS, True),       # every lower bound belongs to its interval
    ((1, 10.5, 20.5), BOUNDS, False),  # an upper bound does not
    ((0.5, 11, 20.5), BOUNDS, False),
    ((0.5, 10.5, 21), BOUNDS, False),
    ((0.5, 10.5, 20.99), BOUNDS, True),
    ((NAN, 10.5, 20.5), BOUNDS, False),
    ((500, -500, 500), {k: v for k, v in BOUNDS.items() if k != "max_z"}, True),  # five bounds
    ((500, -500, 500), dict(BOUNDS, min_x=None), True),
])
def test_bounds_test(tmp_path, capfd, where, bounds, kept):
    src = splat_file(tmp_path / "in.ply", [splat(*where)])
    clean(src, tmp_path / "out.ply", **bounds)
    assert len(records_of(tmp_path / "out.ply")) == (1 if kept else 0)
    capfd.readouterr()


@pytest.mark.parametrize("scales, max_area, kept", [
    ((0, 0, 0), 3.0, False),     # area 3.0 is not below 3.0
    ((0, 0, 0), 3.5, True),
    ((NAN, 0, 0), 3.0, True),    # a NaN area passes
    ((400, 0, 0), 1e300, False),  # exp(400) is finite, its square is not
    ((800, 0, 0), 1e300, False),  # exp(800) is infinite
    ((-800, -800, -800), 1e-300, True),  # an area of 0 is below a tiny limit
    ((0, 0, 0), -1.0, False),
])
def test_area_test(tmp_path, capfd, scales, max_area, kept):
    src = splat_file(tmp_path / "in.ply", [splat(0, 0, 0, scales)])
    clean(src, tmp_path / "out.ply", max_area=max_area)
    assert len(records_of(tmp_path / "out.ply")) == (1 if kept else 0)
    capfd.readouterr()


# ---- the header and record layout ----

@pytest.mark.parametrize("count_line, count", [
    ("element vertex 2", 2),
    ("element vertex +2", 2),
    ("element vertex 002", 2),
    ("element vertex\t2", 2),
    ("element vertex_data 2", 2),
    ("element vertex", 0),
    ("element vertex2", 0),
    ("element vertices 2", 0),
    ("  element vertex 2 more words  ", 2),
])
def test_count_line_forms(tmp_path, capfd, count_line, count):
    lines = ["ply", "format binary_little_endian 1.0", count_line]
    lines += [f"property {t} {n}" for t, n in PROPS] + ["end_header"]
    data = pack_records(PROPS, [splat(1, 2, 3, tag=1), splat(4, 5, 6, tag=2)])
    src = write_ply(tmp_path / "in.ply", lines, data)
    clean(src, tmp_path / "out.ply", discarded_file=tmp_path / "d.ply")
    out = capfd.readouterr().out
    assert f"Found {count} vertices." in out
    assert f"Kept {count} splats." in out
    # only the plain text "element vertex {count}" is rewritten; a count in
    # another form stays as it was
    assert (tmp_path / "out.ply").read_bytes() == header_bytes(lines) + data[:len(data) * count // 2]
    assert (tmp_path / "d.ply").read_bytes() == header_bytes(lines).replace(
        f"element vertex {count}".encode(), b"element vertex 0")


@pytest.mark.parametrize("word, text", [
    ("-1", "invalid digit found in string"),
    ("12.0", "invalid digit found in string"),
    ("1e3", "invalid digit found in string"),
    ("+", "invalid digit found in string"),
    ("18446744073709551616", "number too large to fit in target type"),
    # parses, but no file holds that many records: refused before allocating
    ("18446744073709551615", "failed to fill whole buffer"),
    ("1000000000000000", "failed to fill whole buffer"),
    ("3", "failed to fill whole buffer"),
])
def test_bad_or_hostile_counts(tmp_path, capfd, word, text):
    lines = ["ply", f"element vertex {word}"] + [f"property {t} {n}" for t, n in PROPS]
    src = write_ply(tmp_path / "in.ply", lines + ["end_header"],
                    pack_records(PROPS, [splat(0, 0, 0)] * 2))
    with pytest.raises(OSError) as info:
        clean(src, tmp_path / "out.ply")
    assert type(info.value) is OSError
    assert info.value.args == (text,)
    printed = printed_lines(capfd)
    parsed = text.startswith("failed")
    assert printed[-1] == ("Reading PLY vertex data..." if parsed else
                           f"Reading PLY header from {src}...")
    assert not (tmp_path / "out.ply").exists()


@pytest.mark.parametrize("before, size", [
    ("uchar", 1), ("u8", 1), ("uint8", 4), ("char", 4), ("short", 4), ("float64", 4),
    ("double", 8), ("f64", 8), ("int", 4), ("f32", 4), ("anything", 4),
])
def test_type_sizes_place_the_fields(tmp_path, capfd, before, size):
    # Bytes 0xFF read as a float are a NaN, which fails the bounds test: the
    # splat is kept only when x, y and z are read where they really are.
    props = ((before, "pad"),) + PROPS
    record = b"\xff" * size + pack_records(PROPS, [splat(0.5, 0.5, 0.5)])
    src = write_ply(tmp_path / "in.ply", vertex_header(2, props), record * 2)
    clean(src, tmp_path / "out.ply", min_x=0, min_y=0, min_z=0, max_x=1, max_y=1, max_z=1)
    assert (tmp_path / "out.ply").read_bytes() == src.read_bytes()
    assert "Kept 2 splats." in capfd.readouterr().out


@pytest.mark.parametrize("props, record, kept", [
    # one float x: x, y, z and the scales all read the same four bytes
    ((("float", "x"),), struct.pack("<f", 0.5), True),
    ((("float", "x"),), struct.pack("<f", 1.5), False),
    # a double x is read from its first four bytes as a float: the low half
    # of 0.5 as a double is 0, which lies within the bounds
    ((("double", "x"), ("double", "y")), struct.pack("<dd", 0.5, 7.0), True),
    # the later of two properties of one name counts
    (((("float", "x"),) + PROPS[:3] + PROPS[3:6]),
     struct.pack("<7f", 9.0, 0.5, 0.5, 0.5, 0, 0, 0), True),
    # properties of another element count towards the record too
    ((("float", "x"), ("list", "uchar")), struct.pack("<ff", 0.5, 9.0), True),
])
def test_record_layout_forms(tmp_path, capfd, props, record, kept):
    src = write_ply(tmp_path / "in.ply", vertex_header(1, props), record)
    clean(src, tmp_path / "out.ply", max_area=50, min_x=0, min_y=0, min_z=0,
          max_x=1, max_y=1, max_z=1)
    assert f"Kept {int(kept)} splats." in capfd.readouterr().out
    header, data = split_file(tmp_path / "out.ply")
    assert data == (record if kept else b"")


def test_property_line_forms(tmp_path, capfd):
    lines = ["ply", "element vertex 1",
             "propertyx float x",        # counts: no blank needed after "property"
             "property float",           # two words: ignored
             "property list uchar int vertex_indices",  # type list (4 bytes) named uchar
             "property float y", "end_header"]
    record = struct.pack("<fff", 0.5, 9.0, 0.5)
    src = write_ply(tmp_path / "in.ply", lines, record)
    clean(src, tmp_path / "out.ply", max_area=50, min_x=0, min_y=0, min_z=0,
          max_x=1, max_y=1, max_z=1)
    assert "Kept 1 splats." in capfd.readouterr().out
    assert split_file(tmp_path / "out.ply")[1] == record


@pytest.mark.parametrize("props", [
    (("float", "a"), ("uchar", "x")),   # x is one byte at the end of a five-byte record
    (("uchar", "x"),),
    (),                                  # no properties at all
])
def test_record_layout_that_cannot_be_judged_is_a_fault(tmp_path, capfd, props):
    size = sum(1 if t == "uchar" else 4 for t, _ in props)
    src = write_ply(tmp_path / "in.ply", vertex_header(2, props), b"\x01" * size * 2)
    fault = fault_of(lambda: clean(src, tmp_path / "out.ply"))
    assert fault.args and fault.args[0]
    printed = printed_lines(capfd)
    assert printed[-1] == "Starting splat filtering (parallelized)..."
    assert not (tmp_path / "out.ply").exists()


def test_empty_input_file_is_a_fault_after_line_10(tmp_path, capfd):
    src = tmp_path / "empty.ply"
    src.write_bytes(b"")
    fault_of(lambda: clean(src, tmp_path / "out.ply"))
    printed = printed_lines(capfd)
    assert printed[2].endswith(". Found 0 vertices.")
    assert printed[-1] == f"Writing kept splats to {tmp_path / 'out.ply'}..."
    assert len(printed) == 8
    assert not (tmp_path / "out.ply").exists() or (tmp_path / "out.ply").read_bytes() == b""


def test_header_without_end_header(tmp_path, capfd):
    whole = b"ply\nelement vertex 0\nproperty float x\nno end of header"
    src = tmp_path / "in.ply"
    src.write_bytes(whole)
    clean(src, tmp_path / "out.ply")
    assert (tmp_path / "out.ply").read_bytes() == whole
    src.write_bytes(whole.replace(b"vertex 0", b"vertex 1"))
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        clean(src, tmp_path / "out.ply")
    capfd.readouterr()


# ---- the written files ----

def test_all_kept_is_byte_identical_and_none_kept_is_header_only(tmp_path, capfd):
    rows = [splat(i, i, i, tag=i) for i in range(5)]
    src = splat_file(tmp_path / "in.ply", rows)
    clean(src, tmp_path / "all.ply", discarded_file=tmp_path / "none.ply")
    assert (tmp_path / "all.ply").read_bytes() == src.read_bytes()
    header, _ = split_file(src)
    assert (tmp_path / "none.ply").read_bytes() == header.replace(
        b"element vertex 5", b"element vertex 0")
    assert plyfile.PlyData.read(str(tmp_path / "none.ply"))["vertex"].count == 0

    clean(src, tmp_path / "nothing.ply", max_area=1e-9)
    assert (tmp_path / "nothing.ply").read_bytes() == header.replace(
        b"element vertex 5", b"element vertex 0")
    assert "Kept 0 splats." in capfd.readouterr().out


def test_crlf_and_comments_in_the_header(tmp_path, capfd):
    lines = ["ply", "format binary_little_endian 1.0", "comment element vertex 3 made by hand",
             "comment element vertex 30", "element vertex 3"]
    lines += [f"property {t} {n}" for t, n in PROPS] + ["end_header"]
    data = pack_records(PROPS, [splat(0, 0, 0, tag=1), splat(0, 0, 0, (9, 9, 9), tag=2),
                                splat(0, 0, 0, tag=3)])
    src = write_ply(tmp_path / "in.ply", lines, data, line_end=b"\r\n")
    clean(src, tmp_path / "out.ply", discarded_file=tmp_path / "d.ply")
    kept_lines = [line.replace("element vertex 3", "element vertex 2") for line in lines]
    assert kept_lines[2] == "comment element vertex 2 made by hand"
    assert kept_lines[3] == "comment element vertex 20"
    size = len(data) // 3
    assert (tmp_path / "out.ply").read_bytes() == (
        header_bytes(kept_lines, b"\r\n") + data[:size] + data[2 * size:])
    assert (tmp_path / "d.ply").read_bytes() == header_bytes(
        [line.replace("element vertex 3", "element vertex 1") for line in lines],
        b"\r\n") + data[size:2 * size]
    capfd.readouterr()


def test_face_element_lines_stay_but_its_data_does_not(tmp_path, capfd):
    # The face's list property counts towards the record (4 bytes), as every
    # property line does; what follows the vertex block is never written.
    face = ["element face 2", "property list uchar int vertex_indices"]
    data = pack_records(PROPS, [splat(0, 0, 0, tag=1), splat(0, 0, 0, tag=2)])
    faces = b"\x03" + struct.pack("<3i", 0, 1, 0) + b"\x03" + struct.pack("<3i", 1, 0, 1)
    src = write_ply(tmp_path / "in.ply", vertex_header(2, PROPS, extra_lines=face), data + faces)
    clean(src, tmp_path / "out.ply", max_area=1e30)
    header = header_bytes(vertex_header(2, PROPS, extra_lines=face))
    assert (tmp_path / "out.ply").read_bytes() == header + (data + faces)[:2 * 32]
    assert "Kept 2 splats." in capfd.readouterr().out


def test_output_naming_the_input_is_allowed(tmp_path, capfd):
    rows = [splat(0, 0, 0, tag=1), splat(0, 0, 0, (9, 9, 9), tag=2)]
    src = splat_file(tmp_path / "in.ply", rows)
    original = src.read_bytes()
    clean(src, src, max_area=10, discarded_file=tmp_path / "d.ply")
    size = (len(original) - len(split_file(src)[0])) // 2
    assert src.read_bytes() == original.replace(b"vertex 2", b"vertex 1")[:-size]
    assert records_of(src) == [tuple(np.float32(v).item() for v in rows[0])]
    assert records_of(tmp_path / "d.ply") == [tuple(np.float32(v).item() for v in rows[1])]
    capfd.readouterr()


# ---- failures ----

@pytest.mark.parametrize("radius", [0, 0.0, -0.0])
def test_zero_radius(tmp_path, capfd, radius):
    with pytest.raises(ValueError) as info:
        # the radius is checked first, before the discarded file
        clean(tmp_path / "missing.ply", tmp_path / "out.ply", radius=radius,
              colmap_points_file=tmp_path / "missing.bin", discarded_file=tmp_path / "out.ply")
    assert type(info.value) is ValueError
    assert str(info.value) == "Radius cannot be 0.0. Please provide a positive radius value."
    assert capfd.readouterr().out == "Starting PLY cleanup process...\n"


def test_discarded_file_that_is_the_output_is_refused(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    src = splat_file(tmp_path / "in.ply", [splat(0, 0, 0)])
    (tmp_path / "sub").mkdir()
    existing = tmp_path / "out.ply"
    existing.write_bytes(b"keep me")
    os.symlink(existing, tmp_path / "link.ply")
    for output, discarded in [("out.ply", "out.ply"), ("out.ply", "./sub/../out.ply"),
                              (str(existing), "link.ply"), ("new.ply", str(tmp_path / "new.ply"))]:
        with pytest.raises(ValueError) as info:
            clean(src, output, discarded_file=discarded,
                  colmap_points_file=tmp_path / "missing.bin")
        assert type(info.value) is ValueError
        assert str(info.value) == "Discarded file is also the output file: " + discarded
        assert capfd.readouterr().out == "Starting PLY cleanup process...\n"
    assert existing.read_bytes() == b"keep me"
    assert not (tmp_path / "new.ply").exists()

    # the discarded file may name the input: it has been read whole by then
    clean(src, "other.ply", discarded_file="in.ply", max_area=1e-9)
    assert len(records_of(tmp_path / "in.ply")) == 1
    assert records_of(tmp_path / "other.ply") == []
    capfd.readouterr()


# Links made before the call, (name, target, is a directory): none of the
# files they lead to exists yet. "{tmp}" stands for the temporary directory.
@pytest.mark.parametrize("links, output, discarded", [
    ([("lnk.ply", "out.ply", False)], "out.ply", "lnk.ply"),
    ([("lnk.ply", "disc.ply", False)], "lnk.ply", "disc.ply"),
    ([("l1.ply", "l2.ply", False), ("l2.ply", "out.ply", False)], "out.ply", "l1.ply"),
    ([("lnk.ply", "{tmp}/out.ply", False)], "out.ply", "lnk.ply"),
    ([("lnk.ply", "./sub/../out.ply", False)], "{tmp}/out.ply", "lnk.ply"),
    # the link's relative target is read from the folder it really lies in,
    # sub/d, not from the linked spelling of that folder
    ([("dl", "sub/d", True), ("sub/d/lnk.ply", "../out.ply", False)], "sub/out.ply",
     "dl/lnk.ply"),
], ids=["to-output", "output-to-discarded", "chain", "absolute", "relative-dots",
        "in-linked-folder"])
def test_discarded_file_that_is_the_output_through_a_dangling_link_is_refused(
        tmp_path, capfd, monkeypatch, links, output, discarded):
    monkeypatch.chdir(tmp_path)
    src = splat_file(tmp_path / "in.ply", [splat(0, 0, 0), splat(1, 1, 1, scales=(5, 5, 5))])
    (tmp_path / "sub" / "d").mkdir(parents=True)
    for name, target, is_dir in links:
        os.symlink(target.format(tmp=tmp_path), name, target_is_directory=is_dir)
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    output, discarded = output.format(tmp=tmp_path), discarded.format(tmp=tmp_path)
    with pytest.raises(ValueError) as info:
        clean(src, output, max_area=10, discarded_file=discarded)
    assert type(info.value) is ValueError
    assert str(info.value) == "Discarded file is also the output file: " + discarded
    assert capfd.readouterr().out == "Starting PLY cleanup process...\n"
    # nothing was written: every link still leads nowhere
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before
    assert not os.path.exists(output) and not os.path.exists(discarded)


def test_points_file_failures(tmp_path, capfd):
    src = splat_file(tmp_path / "in.ply", [splat(0, 0, 0)])
    good = points_file(tmp_path / "good.bin", [(0, 0, 0), (1, 1, 1)], tracks=3)
    content = good.read_bytes()
    cases = [
        (tmp_path / "missing.bin", None, "No such file or directory (os error 2)"),
        (tmp_path / "dir", None, "Is a directory (os error 21)"),
        (tmp_path / "short.bin", struct.pack("<Q", 3) + content[8:], "failed to fill whole buffer"),
        (tmp_path / "track.bin", content[:-4], "failed to fill whole buffer"),
        (tmp_path / "count.bin", content[:4], "failed to fill whole buffer"),
        # hostile counts: nothing is reserved beyond what the file can hold
        (tmp_path / "huge.bin", struct.pack("<Q", 2**63) + content[8:], "failed to fill whole buffer"),
        (tmp_path / "track_huge.bin",
         content[:8 + 43] + struct.pack("<Q", 2**62) + content[8 + 51:],
         "failed to fill whole buffer"),
    ]
    (tmp_path / "dir").mkdir()
    for path, data, text in cases:
        if data is not None:
            path.write_bytes(data)
        with pytest.raises(OSError) as info:
            clean(src, tmp_path / "out.ply", colmap_points_file=path, min_neighbors=1)
        assert type(info.value) is OSError
        assert info.value.args == (text,), path
        assert capfd.readouterr().out == (
            "Starting PLY cleanup process...\n"
            f"Reading COLMAP points from {path} and building grid...\n")
    assert not (tmp_path / "out.ply").exists()

    # bytes after the last counted point are never read
    (tmp_path / "tail.bin").write_bytes(struct.pack("<Q", 1) + content[8:] + b"junk")
    clean(src, tmp_path / "out.ply", colmap_points_file=tmp_path / "tail.bin", min_neighbors=1)
    assert "Kept 1 splats." in capfd.readouterr().out


def test_splat_file_failures(tmp_path, capfd):
    pts = points_file(tmp_path / "p.bin", [])
    with pytest.raises(OSError) as info:
        clean(tmp_path / "missing.ply", tmp_path / "out.ply", colmap_points_file=pts)
    assert type(info.value) is OSError
    assert info.value.args == ("No such file or directory (os error 2)",)
    assert info.value.errno is None
    printed = printed_lines(capfd)
    assert printed[-1].startswith("Finished reading COLMAP points and building grid in ")
    assert len(printed) == 3

    with pytest.raises(OSError) as info:
        clean(tmp_path, tmp_path / "out.ply")
    assert info.value.args == ("Is a directory (os error 21)",)
    assert printed_lines(capfd)[-1] == f"Reading PLY header from {tmp_path}..."

    bad = write_ply(tmp_path / "bad.ply", [b"ply", b"comment \xff", b"end_header"])
    with pytest.raises(OSError) as info:
        clean(bad, tmp_path / "out.ply")
    assert info.value.args == ("stream did not contain valid UTF-8",)
    capfd.readouterr()
    assert not (tmp_path / "out.ply").exists()


def test_output_that_cannot_be_created(tmp_path, capfd):
    src = splat_file(tmp_path / "in.ply", [splat(0, 0, 0)])
    out = tmp_path / "no" / "dir" / "out.ply"
    with pytest.raises(OSError) as info:
        clean(src, out)
    assert type(info.value) is OSError
    assert info.value.args == ("No such file or directory (os error 2)",)
    assert printed_lines(capfd)[-1] == f"Writing kept splats to {out}..."

    with pytest.raises(OSError) as info:
        clean(src, tmp_path / "out.ply", discarded_file=out)
    assert info.value.args == ("No such file or directory (os error 2)",)
    printed = printed_lines(capfd)
    assert printed[-1] == f"Writing discarded splats to {out}..."
    assert (tmp_path / "out.ply").read_bytes() == src.read_bytes()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("count", [1, 2000])  # waiting in the buffer, or written at once
def test_write_failures(tmp_path, capfd, count):
    src = splat_file(tmp_path / "in.ply", [splat(0, 0, 0)] * count)
    with pytest.raises(OSError) as info:
        clean(src, "/dev/full")
    assert type(info.value) is OSError
    assert info.value.args == ("No space left on device (os error 28)",)
    assert printed_lines(capfd)[-1] == "Writing kept splats to /dev/full..."

    with pytest.raises(OSError) as info:
        clean(src, tmp_path / "out.ply", discarded_file="/dev/full", max_area=1e-9)
    assert info.value.args == ("No space left on device (os error 28)",)
    printed = printed_lines(capfd)
    assert printed[-1] == "Writing discarded splats to /dev/full..."
    assert printed[-2].endswith("Kept 0 splats.")


# ---- the configuration text ----

def load_vectors():
    return [json.loads(line) for line in VECTORS.read_text().splitlines() if line.strip()]


def test_json_vectors(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(3)
    rows = [splat(*rng.uniform(-0.3, 1.3, 3), scales=tuple(rng.normal(-0.3, 0.5, 3)), tag=i)
            for i in range(60)]
    splat_file(tmp_path / "in.ply", rows)
    points = rng.uniform(-0.3, 1.3, (300, 3)).tolist()
    for name in ("p.bin", "p"):
        points_file(tmp_path / name, points)
    vectors = load_vectors()
    assert vectors
    seen_ok = 0
    for vector in vectors:
        kind, _, rest = vector["expect"].partition(" ")
        if kind == "ERR":
            with pytest.raises(ValueError) as info:
                _core.cleanup_splats(vector["text"])
            assert type(info.value) is ValueError
            assert str(info.value) == "JSON parse error: " + rest, vector["text"]
            assert capfd.readouterr().out == ""
            continue
        assert kind == "OK"
        cfg = json.loads(rest)
        assert _core.cleanup_splats(vector["text"]) is None
        flags = keep_model(rows, points, cfg)
        kept = [r for r, f in zip(rows, flags) if f]
        assert records_of(cfg["output_file"]) == [
            tuple(np.float32(v).item() for v in r) for r in kept], vector["text"]
        if cfg["discarded_file"] is not None:
            assert len(records_of(cfg["discarded_file"])) == len(rows) - len(kept)
            os.remove(cfg["discarded_file"])
        assert re.fullmatch(success_lines(cfg, len(rows), len(kept)), capfd.readouterr().out)
        os.remove(cfg["output_file"])
        seen_ok += 1
    assert seen_ok > 0


def test_config_json_must_be_text(capfd):
    with pytest.raises(TypeError, match="^argument 'config_json': "):
        _core.cleanup_splats(b"{}")
    with pytest.raises(TypeError, match=re.escape(
            "cleanup_splats() missing 1 required positional argument: 'config_json'")):
        _core.cleanup_splats()
    assert _core.cleanup_splats.__text_signature__ == "(config_json)"
    assert capfd.readouterr().out == ""


def test_interrupt_waits_for_the_end_of_the_call(tmp_path, capfd, interrupt_handler):
    # Every splat counts all 100,000 points near it (min_neighbors is never
    # reached), so the keep test takes a while even on many cores.
    rng = np.random.default_rng(9)
    n_points = 100_000
    record = np.dtype([("id", "<u8"), ("xyz", "<f8", 3), ("rgb", "u1", 3), ("error", "<f8"),
                       ("track_length", "<u8")])
    points = np.zeros(n_points, dtype=record)
    points["xyz"] = rng.uniform(0, 0.01, (n_points, 3))
    pts = tmp_path / "p.bin"
    pts.write_bytes(struct.pack("<Q", n_points) + points.tobytes())
    rows = [splat(0.005, 0.005, 0.005, tag=i) for i in range(10_000)]
    src = splat_file(tmp_path / "in.ply", rows)

    # The interrupt comes from another process: a thread of this one could
    # not run while the call holds the interpreter lock.
    started = time.time()
    killer = subprocess.Popen(
        ["sh", "-c", f"sleep 0.05; date +%s.%N; kill -INT {os.getpid()}"],
        stdout=subprocess.PIPE)
    with pytest.raises(KeyboardInterrupt):
        clean(src, tmp_path / "out.ply", colmap_points_file=pts, min_neighbors=10**9)
        time.sleep(30)  # an interrupt that came after the call is raised here
    fired = float(killer.communicate(timeout=30)[0])
    printed = capfd.readouterr().out
    total = re.search(f"PLY cleanup process completed in ({ELAPSED})", printed).group(1)
    seconds = float(re.match(r"[\d.]+", total).group()) * {
        "s": 1, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}[re.search(r"[a-zµ]+$", total).group()]
    if fired > started + seconds:
        pytest.skip("the call ended before the interrupt came")
    assert (tmp_path / "out.ply").read_bytes() == split_file(src)[0].replace(
        b"element vertex 10000", b"element vertex 0")


# ---- both outputs opened before either is written ----


# The kept splats cannot be written: the discarded file, opened already, is
# left as it was (or not made at all).
@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("before", [None, b"keep me"])
def test_discarded_file_untouched_when_the_kept_splats_fail(tmp_path, capfd, before):
    src = splat_file(tmp_path / "in.ply", [splat(0, 0, 0)] * 2000)
    gone = tmp_path / "gone.ply"
    if before is not None:
        gone.write_bytes(before)
    with pytest.raises(OSError) as info:
        clean(src, "/dev/full", discarded_file=gone, max_area=1e-9)
    assert info.value.args == ("No space left on device (os error 28)",)
    assert printed_lines(capfd)[-1] == "Writing kept splats to /dev/full..."
    if before is None:
        assert not gone.exists()
    else:
        assert gone.read_bytes() == before


# A discarded file that is a link to a missing file: the open makes that
# file through the link, as a plain open would, and cannot tell it from one
# that came there meanwhile, so it leaves it, empty, when the kept splats
# fail; the link stays as it was.
@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_discarded_file_made_through_a_link_is_left_empty_when_the_kept_splats_fail(tmp_path,
                                                                                    capfd):
    src = splat_file(tmp_path / "in.ply", [splat(0, 0, 0)] * 2000)
    os.symlink("target.ply", tmp_path / "gone.ply")
    with pytest.raises(OSError) as info:
        clean(src, "/dev/full", discarded_file=tmp_path / "gone.ply", max_area=1e-9)
    assert info.value.args == ("No space left on device (os error 28)",)
    capfd.readouterr()
    assert sorted(os.listdir(tmp_path)) == ["gone.ply", "in.ply", "target.ply"]
    assert os.readlink(tmp_path / "gone.ply") == "target.ply"
    assert (tmp_path / "target.ply").read_bytes() == b""


# Another user's entry in a sticky world-writable folder (as the shared
# temporary folder is): the kernel refuses to follow its link, or to open its
# file or FIFO with O_CREAT, while fs.protected_symlinks, fs.protected_regular
# and fs.protected_fifos are on (the CI run turns them on where they are off).
# The outputs are opened as a plain open(path, O_WRONLY | O_CREAT) is, so the
# cleanup is refused as that open is, and nothing is made or written, whether
# it names the entry itself or a link of the caller's own leads there.
OTHER_UID = 54321


def protection_is_on(name):
    try:
        with open(f"/proc/sys/fs/{name}") as f:
            return int(f.read()) >= 1
    except (OSError, ValueError):
        return False


def plant_link(at, target):
    os.symlink(target, at)
    os.lchown(at, OTHER_UID, OTHER_UID)


def plant_file(at, target):
    at.write_bytes(b"another user's bytes")
    os.chown(at, OTHER_UID, OTHER_UID)
    os.chmod(at, 0o666)


def plant_fifo(at, target):
    os.mkfifo(at, 0o666)
    os.chown(at, OTHER_UID, OTHER_UID)
    os.chmod(at, 0o666)
    # a reader, so that an open that got through would not block
    return os.open(at, os.O_RDONLY | os.O_NONBLOCK)


@pytest.mark.parametrize("plant, protection", [(plant_link, "protected_symlinks"),
                                               (plant_file, "protected_regular"),
                                               (plant_fifo, "protected_fifos")],
                         ids=["link", "file", "fifo"])
@pytest.mark.parametrize("role", ["output_file", "discarded_file"])
@pytest.mark.parametrize("through_own_link", [False, True], ids=["entry", "own-link"])
def test_another_users_entry_in_a_sticky_folder_is_refused_as_a_plain_open_is(
        tmp_path, capfd, plant, protection, role, through_own_link):
    if os.geteuid() != 0:
        pytest.skip("needs root, to give the planted entry another user's uid")
    if not protection_is_on(protection):
        pytest.skip(f"fs.{protection} is off on this machine (.ci/run turns it on)")
    src = splat_file(tmp_path / "in.ply", [splat(0, 0, 0), splat(1, 1, 1, scales=(5, 5, 5))])
    sticky = tmp_path / "sticky"
    sticky.mkdir()
    os.chmod(sticky, 0o1777)
    entry, target = sticky / "x.ply", tmp_path / "target.ply"
    reader = plant(entry, target)
    path = entry
    if through_own_link:
        path = tmp_path / "own.ply"
        os.symlink(entry, path)
    try:
        with pytest.raises(PermissionError) as plain:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o666))
        kept = tmp_path / "kept.ply"
        outputs = {"output_file": path} if role == "output_file" else \
            {"output_file": kept, "discarded_file": path}
        with pytest.raises(OSError) as info:
            clean(src, max_area=10, **outputs)
        assert type(info.value) is OSError
        assert info.value.args == (f"{os.strerror(plain.value.errno)} (os error 13)",)
        printed = printed_lines(capfd)
        if role == "output_file":
            assert printed[-1] == f"Writing kept splats to {path}..."
        else:
            assert printed[-1] == f"Writing discarded splats to {path}..."
            assert len(records_of(kept)) == 1
        assert not os.path.lexists(target)
        assert os.lstat(entry).st_uid == OTHER_UID
        if plant is plant_file:
            assert entry.read_bytes() == b"another user's bytes"
        if reader is not None:  # no writer came: the FIFO is empty and at its end
            assert os.read(reader, 65536) == b""
    finally:
        if reader is not None:
            os.close(reader)


# Two mounts of one folder.


@pytest.fixture
def two_mounts(tmp_path):
    """Folder a, mounted at bm as well (a bind mount); unmounted afterwards."""
    if os.geteuid() != 0:
        pytest.skip("a bind mount needs root")
    (tmp_path / "a").mkdir()
    (tmp_path / "bm").mkdir()
    try:
        done = subprocess.run(["mount", "--bind", str(tmp_path / "a"), str(tmp_path / "bm")],
                              capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        pytest.skip("no mount command on this machine")
    if done.returncode != 0:
        pytest.skip(f"mount --bind is not allowed here: {done.stderr.strip()}")
    try:
        yield tmp_path
    finally:
        subprocess.run(["umount", str(tmp_path / "bm")], check=True, timeout=60)


# The target does not exist yet, so no path tells that the two are one file.
@pytest.mark.parametrize("output, discarded", [("bm/out.ply", "a/out.ply"),
                                               ("a/out.ply", "bm/out.ply")])
def test_discarded_file_that_is_the_output_through_a_second_mount_is_refused(
        two_mounts, capfd, monkeypatch, output, discarded):
    monkeypatch.chdir(two_mounts)
    src = splat_file(two_mounts / "in.ply", [splat(0, 0, 0), splat(1, 1, 1, scales=(5, 5, 5))])
    with pytest.raises(ValueError) as info:
        clean(src, output, max_area=10, discarded_file=discarded)
    assert type(info.value) is ValueError
    assert str(info.value) == "Discarded file is also the output file: " + discarded
    printed = printed_lines(capfd)
    assert printed[-1] == f"Writing kept splats to {output}..."
    assert not any(line.startswith("Finished writing kept splats") for line in printed)
    # the file that the call created, empty, is gone again
    assert os.listdir("a") == []


def test_output_that_exists_through_a_second_mount(two_mounts, capfd, monkeypatch):
    monkeypatch.chdir(two_mounts)
    src = splat_file(two_mounts / "in.ply", [splat(0, 0, 0)])
    (two_mounts / "a" / "out.ply").write_bytes(b"keep me")
    with pytest.raises(ValueError) as info:
        clean(src, "bm/out.ply", discarded_file="a/out.ply")
    assert str(info.value) == "Discarded file is also the output file: a/out.ply"
    assert capfd.readouterr().out == "Starting PLY cleanup process...\n"
    assert (two_mounts / "a" / "out.ply").read_bytes() == b"keep me"


# The output is a link to a file not there yet in the mounted folder, from
# beside it or from inside it: the open makes that file through the link, as
# a plain open would, and the refusal leaves it there, empty, as the call
# cannot tell it from one that came there meanwhile. The link stays, and an
# output that is there already is left as it is.
@pytest.mark.parametrize("link, text", [("lnk.ply", "a/out.ply"), ("a/lnk.ply", "out.ply")],
                         ids=["beside", "inside"])
def test_output_through_a_link_and_a_second_mount_is_refused(
        two_mounts, capfd, monkeypatch, link, text):
    monkeypatch.chdir(two_mounts)
    src = splat_file(two_mounts / "in.ply", [splat(0, 0, 0)])
    os.symlink(text, link)
    before = sorted(os.listdir("a"))
    with pytest.raises(ValueError) as info:
        clean(src, link, discarded_file="bm/out.ply")
    assert str(info.value) == "Discarded file is also the output file: bm/out.ply"
    assert printed_lines(capfd)[-1] == f"Writing kept splats to {link}..."
    assert sorted(os.listdir("a")) == sorted(set(before) | {"out.ply"})
    assert (two_mounts / "a" / "out.ply").read_bytes() == b""
    assert os.readlink(link) == text

    (two_mounts / "a" / "out.ply").write_bytes(b"keep me")
    with pytest.raises(ValueError) as info:
        clean(src, link, discarded_file="bm/out.ply")
    assert str(info.value) == "Discarded file is also the output file: bm/out.ply"
    capfd.readouterr()
    assert (two_mounts / "a" / "out.ply").read_bytes() == b"keep me"


def test_two_files_through_two_mounts_are_written(two_mounts, capfd, monkeypatch):
    monkeypatch.chdir(two_mounts)
    rows = [splat(0, 0, 0, tag=1), splat(1, 1, 1, scales=(5, 5, 5), tag=2)]
    src = splat_file(two_mounts / "in.ply", rows)
    clean(src, "bm/out.ply", max_area=10, discarded_file="a/gone.ply")
    assert records_of("a/out.ply") == [tuple(np.float32(v).item() for v in rows[0])]
    assert records_of("bm/gone.ply") == [tuple(np.float32(v).item() for v in rows[1])]
    cfg = {"input_file": str(src), "output_file": "bm/out.ply", "discarded_file": "a/gone.ply"}
    assert re.fullmatch(success_lines(cfg, 2, 1), capfd.readouterr().out)


@pytest.fixture
def two_tmpfs(tmp_path):
    """Folders a and b, each a fresh tmpfs of its own; unmounted afterwards."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mounted = []
    try:
        for name in ("a", "b"):
            (tmp_path / name).mkdir()
            try:
                done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "none",
                                       str(tmp_path / name)],
                                      capture_output=True, text=True, timeout=60)
            except FileNotFoundError:
                pytest.skip("no mount command on this machine")
            if done.returncode != 0:
                pytest.skip(f"mounting a tmpfs is not allowed here: {done.stderr.strip()}")
            mounted.append(tmp_path / name)
        yield tmp_path
    finally:
        for folder in mounted:
            subprocess.run(["umount", str(folder)], check=True, timeout=60)


# Each fresh tmpfs numbers its files from the same start, so the first file
# of each has the same inode number; they are two files all the same.
def test_files_of_one_inode_number_on_two_file_systems_are_written(two_tmpfs, capfd,
                                                                   monkeypatch):
    monkeypatch.chdir(two_tmpfs)
    rows = [splat(0, 0, 0, tag=1), splat(1, 1, 1, scales=(5, 5, 5), tag=2)]
    src = splat_file(two_tmpfs / "in.ply", rows)
    clean(src, "a/out.ply", max_area=10, discarded_file="b/gone.ply")
    kept, gone = os.stat("a/out.ply"), os.stat("b/gone.ply")
    assert (kept.st_ino, kept.st_dev != gone.st_dev) == (gone.st_ino, True)
    assert records_of("a/out.ply") == [tuple(np.float32(v).item() for v in rows[0])]
    assert records_of("b/gone.ply") == [tuple(np.float32(v).item() for v in rows[1])]
    cfg = {"input_file": str(src), "output_file": "a/out.ply", "discarded_file": "b/gone.ply"}
    assert re.fullmatch(success_lines(cfg, 2, 1), capfd.readouterr().out)


# ---- the edges of the readers' tiles and pieces, and the last flush ----
#
# The points file is read in tiles of 8 MiB (read_colmap_points in
# native/cleanup/grid.cpp) and the vertex block in pieces of 4 MiB
# (read_vertex_block in native/cleanup/cleanup.cpp); neither size is
# reachable from Python, so they are named here.
POINTS_TILE = 8 << 20
VERTEX_PIECE = 4 << 20
POINT_RECORD = np.dtype([("id", "<u8"), ("xyz", "<f8", 3), ("rgb", "u1", 3), ("error", "<f8"),
                         ("track_length", "<u8")])  # one point with an empty track: 51 bytes
SPLAT_RECORD = np.dtype([(name, "<f4") for _, name in PROPS])


def splat_block_file(path, records):
    header = header_bytes(vertex_header(len(records), PROPS))
    path.write_bytes(header + records.tobytes())
    return path


def assert_same_records(path, expected):
    """The file's records are the expected ones, compared one by one so that
    the first wrong record is named."""
    _, data = split_file(path)
    size = expected.dtype.itemsize
    assert len(data) % size == 0
    got = np.frombuffer(data, dtype=expected.dtype)
    common = min(len(got), len(expected))
    as_bytes = lambda a: a.view(np.uint8).reshape(len(a), size)  # noqa: E731
    differ = np.flatnonzero((as_bytes(got[:common]) != as_bytes(expected[:common])).any(axis=1))
    first = int(differ[0]) if differ.size else common
    assert (len(got), first) == (len(expected), len(expected)), \
        f"{len(got)} records where {len(expected)} are expected; the first wrong one is {first}"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("full, fields, last_line", [
    # Every splat discarded: the kept file is its header alone, which waits
    # in the buffer until the last flush.
    ("output_file", {"max_area": 1e-9}, "Writing kept splats to /dev/full..."),
    # Every splat kept: so is the discarded file.
    ("discarded_file", {}, "Writing discarded splats to /dev/full..."),
])
def test_a_header_only_file_that_cannot_be_written(tmp_path, capfd, full, fields, last_line):
    src = splat_file(tmp_path / "in.ply", [splat(0, 0, 0, tag=i) for i in range(3)])
    paths = {"output_file": tmp_path / "out.ply", full: "/dev/full"}
    with pytest.raises(OSError) as info:
        clean(src, paths.pop("output_file"), **paths, **fields)
    assert type(info.value) is OSError
    assert info.value.args == ("No space left on device (os error 28)",)
    assert printed_lines(capfd)[-1] == last_line


def test_last_point_ending_where_the_file_ends_past_the_first_tile(tmp_path, capfd):
    # A tile and a quarter of points with empty tracks: the last one's head
    # ends at the last byte of the second tile, which the file fills only in
    # part. Only that last point lies near the splat.
    n = (POINTS_TILE + POINTS_TILE // 4) // POINT_RECORD.itemsize
    points = np.zeros(n, dtype=POINT_RECORD)
    points["id"] = np.arange(1, n + 1)
    points["xyz"][:, 0] = 100.0 + np.arange(n)
    points["xyz"][-1] = (0.0, 0.0, 0.0)
    pts = tmp_path / "p.bin"
    pts.write_bytes(struct.pack("<Q", n) + points.tobytes())
    size = pts.stat().st_size
    assert POINTS_TILE < size < 2 * POINTS_TILE and size % POINTS_TILE != 0
    src = splat_file(tmp_path / "in.ply", [splat(0.25, 0, 0, tag=7)])
    clean(src, tmp_path / "out.ply", colmap_points_file=pts, radius=1.0, min_neighbors=1)
    assert (tmp_path / "out.ply").read_bytes() == src.read_bytes()
    assert printed_lines(capfd)[-2].endswith("Kept 1 splats.")


def test_vertex_block_of_more_than_one_piece_and_a_shorter_last_one(tmp_path, capfd):
    # A piece and a half of records, each its own (the opacity holds its
    # index); every third one is too large and is discarded.
    n = (VERTEX_PIECE + VERTEX_PIECE // 2) // SPLAT_RECORD.itemsize
    assert (n * SPLAT_RECORD.itemsize) % VERTEX_PIECE != 0
    records = np.zeros(n, dtype=SPLAT_RECORD)
    index = np.arange(n)
    records["x"] = index
    records["y"] = -index / 2
    records["z"] = index % 1000
    for name in ("scale_0", "scale_1", "scale_2"):
        records[name] = np.where(index % 3 == 0, 5.0, SMALL)
    records["opacity"] = index
    src = splat_block_file(tmp_path / "in.ply", records)
    out, rejected = tmp_path / "out.ply", tmp_path / "rejected.ply"
    clean(src, out, max_area=100.0, discarded_file=rejected)
    assert_same_records(out, records[index % 3 != 0])
    assert_same_records(rejected, records[index % 3 == 0])
    capfd.readouterr()
