"""split_ply: reading a PLY point cloud, filtering, sampling, assigning points
to patches and writing one points3D.bin-style file per patch with points."""
import math
import os
import signal
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from tarnbeck.splat import _core

sys.path.insert(0, str(Path(__file__).parent))
from colmap_builder import cameras_bytes, images_bytes, read_points3d  # noqa: E402
from conftest import IS_PYPY, signal_after  # noqa: E402
from ply_builder import XYZ, vertex_header, write_ply, write_vertex_ply  # noqa: E402

RGB = XYZ + (("uchar", "red"), ("uchar", "green"), ("uchar", "blue"))
INF = math.inf
RECORD = struct.Struct("<Q3d3BdQ")  # one points3D.bin record with an empty track


def cloud(path, rows, properties=RGB):
    return str(write_vertex_ply(path, properties, rows))


def grid_rows(n):
    """n points on a line, colour from the index."""
    return [(float(i), float(i) / 2, float(i % 10), i % 256, (2 * i) % 256, (3 * i) % 256)
            for i in range(n)]


def make_config(input_file, patches=(), sample_percentage=None, min_z=None, max_z=None):
    config = _core.Config(str(input_file))
    for p in patches:
        config.add_patch(p)
    if sample_percentage is not None:
        config.sample_percentage = sample_percentage
    if min_z is not None:
        config.min_z = min_z
    if max_z is not None:
        config.max_z = max_z
    return config


def box(path, min_x=-INF, min_y=-INF, max_x=INF, max_y=INF):
    return _core.Patch.with_bounds(str(path), min_x, min_y, max_x, max_y)


def file_bytes(rows):
    """The file expected for rows of (x, y, z, r, g, b), ids from 1."""
    return struct.pack("<Q", len(rows)) + b"".join(
        RECORD.pack(n, x, y, z, r, g, b, -1.0, 0) for n, (x, y, z, r, g, b) in enumerate(rows, 1))


def points_of(path):
    """(x, y, z, r, g, b) of every record, checking ids, error and track."""
    records = read_points3d(path)
    assert [p.point3d_id for p in records] == list(range(1, len(records) + 1))
    assert all(p.error == -1.0 and p.track == [] for p in records)
    return [p.xyz + p.rgb for p in records]


def split(config):
    result = _core.split_ply(config)
    assert list(result) == ["points_loaded", "total_points_written", "patches_written"]
    return result


# ---- files and counts ----

def test_single_record_file_is_59_bytes(tmp_path, capfd):
    src = cloud(tmp_path / "c.ply", [(1.5, -2.25, 3.0, 10, 20, 30)])
    out = tmp_path / "p.bin"
    result = split(make_config(src, [_core.Patch(str(out))]))
    assert result == {"points_loaded": 1, "total_points_written": 1, "patches_written": 1}
    assert out.read_bytes() == struct.pack("<QQ3d3BdQ", 1, 1, 1.5, -2.25, 3.0, 10, 20, 30, -1.0, 0)
    assert len(out.read_bytes()) == 59
    assert capfd.readouterr() == ("", "")


def test_many_points_keep_file_order_across_chunks(tmp_path):
    rows = grid_rows(123457)
    src = cloud(tmp_path / "c.ply", rows)
    out_all, out_half = tmp_path / "all.bin", tmp_path / "deep" / "er" / "half.bin"
    result = split(make_config(src, [_core.Patch(str(out_all)), box(out_half, max_x=60000.0)]))
    assert result == {"points_loaded": len(rows), "total_points_written": len(rows) + 60000,
                      "patches_written": 2}
    assert out_all.read_bytes() == file_bytes(rows)
    assert out_half.read_bytes() == file_bytes(rows[:60000])


# The record block is read in pieces of max(8 MiB, block / workers)
# (read_block in native/split_point_cloud/cloud_reader.cpp, a size not
# reachable from Python): with two workers, a block of more than 8 MiB and
# less than 16 MiB is two pieces, the second one shorter.
BLOCK_PIECE = 8 << 20
SPLIT_ALL_INTO = """
import sys
from tarnbeck.splat import _core
config = _core.Config(sys.argv[1])
config.add_patch(_core.Patch(sys.argv[2]))
print(_core.split_ply(config))
"""


def test_record_block_of_more_than_one_piece_and_a_shorter_last_one(tmp_path):
    # Wide records (twelve doubles the split never reads), each its own.
    properties = RGB + tuple(("double", f"pad_{k}") for k in range(12))
    fmt = struct.Struct("<3f3B12d")
    n = (BLOCK_PIECE + BLOCK_PIECE // 2) // fmt.size
    assert (n * fmt.size) % BLOCK_PIECE != 0
    rows = [(float(i), -i / 2, float(i % 1000), i % 256, (i >> 8) % 256, (i >> 16) % 256)
            for i in range(n)]
    src = write_ply(tmp_path / "c.ply", vertex_header(n, properties),
                    b"".join(fmt.pack(*row, *[i + k / 16 for k in range(12)])
                             for i, row in enumerate(rows)))
    out = tmp_path / "p.bin"
    result = subprocess.run([sys.executable, "-c", SPLIT_ALL_INTO, str(src), str(out)],
                            capture_output=True, text=True, timeout=120,
                            env={**os.environ, "OMP_NUM_THREADS": "2"})
    assert result.returncode == 0, result.stderr
    data = out.read_bytes()
    for index, (x, y, z, r, g, b) in enumerate(rows):
        got = data[8 + index * RECORD.size:8 + (index + 1) * RECORD.size]
        assert got == RECORD.pack(index + 1, x, y, z, r, g, b, -1.0, 0), f"record {index} of {n}"
    assert len(data) == 8 + n * RECORD.size and data[:8] == struct.pack("<Q", n)
    printed = result.stdout
    assert printed == f"{{'points_loaded': {n}, 'total_points_written': {n}, 'patches_written': 1}}\n"


@pytest.mark.parametrize("patches, expected", [
    # half-open: min edge in, max edge out, on both axes
    ([(0, 0, 2, 2)], [[(0, 0), (1, 1), (0, 1), (1, 0)]]),
    # two patches sharing the edge x = 1 divide the points on it
    ([(0, 0, 1, 3), (1, 0, 3, 3)], [[(0, 0), (0, 1), (0, 2)], [(1, 1), (2, 2), (1, 0), (2, 0), (1, 2)]]),
    # overlapping patches both get the overlap
    ([(0, 0, 2, 2), (1, 1, 3, 3)], [[(0, 0), (1, 1), (0, 1), (1, 0)], [(1, 1), (2, 2), (1, 2)]]),
])
def test_patch_edges(tmp_path, patches, expected):
    points = [(0, 0), (1, 1), (2, 2), (0, 1), (1, 0), (2, 0), (0, 2), (1, 2)]
    src = cloud(tmp_path / "c.ply", [(x, y, 0.0, 1, 2, 3) for x, y in points])
    outs = [tmp_path / f"p{j}.bin" for j in range(len(patches))]
    result = split(make_config(src, [box(o, *b) for o, b in zip(outs, patches)]))
    for out, want in zip(outs, expected):
        assert [p[:2] for p in points_of(out)] == [(float(x), float(y)) for x, y in want]
    assert result["total_points_written"] == sum(len(w) for w in expected)
    assert result["points_loaded"] == len(points)


FLT_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]  # 3.4028234663852886e38


def test_default_patch_takes_all_but_nan_and_plus_infinity(tmp_path):
    rows = [(INF, 0, 0, 1, 1, 1), (0, -INF, 0, 1, 1, 1), (math.nan, 0, 0, 1, 1, 1),
            (-1e30, 1e30, 0, 1, 1, 1), (0, INF, 0, 1, 1, 1),
            (FLT_MAX, FLT_MAX, 0, 2, 2, 2), (-FLT_MAX, -FLT_MAX, 0, 3, 3, 3)]
    src = cloud(tmp_path / "c.ply", rows)
    out = tmp_path / "p.bin"
    assert split(make_config(src, [_core.Patch(str(out))]))["total_points_written"] == 4
    as_float = struct.unpack("<2f", struct.pack("<2f", -1e30, 1e30))
    assert points_of(out) == [(0.0, -INF, 0.0, 1, 1, 1), (*as_float, 0.0, 1, 1, 1),
                              (FLT_MAX, FLT_MAX, 0.0, 2, 2, 2), (-FLT_MAX, -FLT_MAX, 0.0, 3, 3, 3)]


@pytest.mark.parametrize("bounds, kept", [
    # beyond the largest float: no finite float reaches 1e300 (+inf fails
    # every x < max_x = +inf), and every float below +inf lies under it
    (dict(min_x=1e300), []),
    (dict(max_x=1e300), [-INF, -FLT_MAX, 0.0, FLT_MAX]),
    (dict(min_y=1e300), []),
    (dict(max_y=1e300), [-INF, -FLT_MAX, 0.0, FLT_MAX]),
    (dict(min_x=-1e300), [-FLT_MAX, 0.0, FLT_MAX]),
    (dict(max_x=-1e300), [-INF]),
    # halfway between the largest float and 2^128, where rounding to float
    # would give +inf, is beyond the largest float all the same
    (dict(min_x=3.4028235677973366e38), []),
    (dict(max_y=3.4028235677973366e38), [-INF, -FLT_MAX, 0.0, FLT_MAX]),
])
def test_bounds_beyond_the_float_range(tmp_path, bounds, kept):
    axis = 0 if "min_x" in bounds or "max_x" in bounds else 1
    values = [-INF, -FLT_MAX, 0.0, FLT_MAX, INF]
    rows = [(v, 0.0, 0, 1, 2, 3) if axis == 0 else (0.0, v, 0, 1, 2, 3) for v in values]
    out = tmp_path / "p.bin"
    split(make_config(cloud(tmp_path / "c.ply", rows), [box(out, **bounds)]))
    assert ([p[axis] for p in points_of(out)] if out.exists() else []) == kept


@pytest.mark.parametrize("min_z, max_z, zs, kept", [
    (1.0, 2.0, [0.5, 1.0, 1.5, 2.0, 2.5], [1.0, 1.5]),     # half-open height range
    (None, None, [INF, -INF, 0.0, math.nan], [-INF, 0.0]),  # default bounds
    (math.nan, None, [0.0, 1.0], []),                        # a NaN bound drops all
    (3.0, 1.0, [2.0], []),                                   # min above max
])
def test_height_filter(tmp_path, min_z, max_z, zs, kept):
    src = cloud(tmp_path / "c.ply", [(0, 0, z, 5, 6, 7) for z in zs])
    out = tmp_path / "p.bin"
    result = split(make_config(src, [_core.Patch(str(out))], min_z=min_z, max_z=max_z))
    assert result["points_loaded"] == len(kept)
    if kept:
        assert [p[2] for p in points_of(out)] == kept
    else:
        assert not out.exists()


def test_patch_without_points_writes_nothing(tmp_path):
    src = cloud(tmp_path / "c.ply", [(0, 0, 0, 1, 2, 3)])
    untouched = tmp_path / "keep.bin"
    untouched.write_bytes(b"old")
    missing_dir = tmp_path / "never" / "made.bin"
    out = tmp_path / "p.bin"
    result = split(make_config(src, [box(untouched, 5, 5, 6, 6), box(missing_dir, 1, 1, 0, 0),
                                     _core.Patch(str(out))]))
    assert result == {"points_loaded": 1, "total_points_written": 1, "patches_written": 3}
    assert untouched.read_bytes() == b"old"
    assert not (tmp_path / "never").exists()
    assert out.stat().st_size == 59


def test_no_patches_still_reads_and_counts(tmp_path, capfd):
    src = cloud(tmp_path / "c.ply", grid_rows(10))
    assert split(make_config(src)) == {"points_loaded": 10, "total_points_written": 0,
                                       "patches_written": 0}
    assert os.listdir(tmp_path) == ["c.ply"]


def test_same_output_file_by_other_spellings_keeps_the_last_patch(tmp_path, monkeypatch):
    rows = grid_rows(20000)
    src = cloud(tmp_path / "c.ply", rows)
    (tmp_path / "d").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "d")
    monkeypatch.chdir(tmp_path)
    spellings = ["d/same.bin", str(tmp_path / "link" / "same.bin"), "d/../d/./same.bin",
                 "d//same.bin"]
    sizes = [20000, 15000, 12000, 10]
    patches = [box(s, max_x=n) for s, n in zip(spellings, sizes)]
    result = split(make_config(src, patches))
    assert result["total_points_written"] == sum(sizes)
    assert (tmp_path / "d" / "same.bin").read_bytes() == file_bytes(rows[:10])


def through_a_dangling_link(tmp_path):
    if not os.path.lexists(tmp_path / "lnk.bin"):
        (tmp_path / "lnk.bin").symlink_to("d/same.bin")
    (tmp_path / "d" / "same.bin").unlink(missing_ok=True)
    return "lnk.bin"


def past_a_missing_folder(tmp_path):
    # the split makes nodir, and nodir/.. is the folder that holds d
    if (tmp_path / "nodir").exists():
        (tmp_path / "nodir").rmdir()
    (tmp_path / "d" / "same.bin").write_bytes(b"old")
    return "nodir/../d/same.bin"


@pytest.mark.parametrize("spell", [through_a_dangling_link, past_a_missing_folder],
                         ids=lambda f: f.__name__)
def test_same_output_file_not_there_by_one_spelling_keeps_the_last_patch(
        tmp_path, monkeypatch, spell):
    # One spelling leads to the file only through a link whose target is
    # missing, or a folder that is missing. The large patch comes first, so
    # that writing both at once leaves the file at the large patch's length.
    rows = grid_rows(100000)
    src = cloud(tmp_path / "c.ply", rows)
    (tmp_path / "d").mkdir()
    monkeypatch.chdir(tmp_path)
    for _ in range(3):  # two writers at once leave the small file only by chance
        config = make_config(src, [box("d/same.bin"), box(spell(tmp_path), max_x=10)])
        assert split(config)["total_points_written"] == 100010
        assert (tmp_path / "d" / "same.bin").read_bytes() == file_bytes(rows[:10])


# ---- sampling ----

@pytest.mark.parametrize("percentage, line", [
    (100, None), (250, None), (INF, None), (math.nan, None),
    (0, "Sampled 0.0%: 0 points\n"),
    (-5, "Sampled -5.0%: 0 points\n"),
    (-INF, "Sampled -inf%: 0 points\n"),
])
def test_sampling_keeps_all_or_nothing(tmp_path, capfd, percentage, line):
    rows = grid_rows(50)
    src = cloud(tmp_path / "c.ply", rows)
    out = tmp_path / "p.bin"
    result = split(make_config(src, [_core.Patch(str(out))], sample_percentage=percentage))
    everything = percentage >= 100
    assert result["points_loaded"] == (50 if everything else 0)
    assert out.exists() == everything
    assert capfd.readouterr().out == (line or "")


@pytest.mark.parametrize("percentage, text", [(50, "50.0"), (33.35, "33.4"), (0.5, "0.5")])
def test_sampling_keeps_a_share_in_file_order(tmp_path, capfd, percentage, text):
    rows = grid_rows(20000)
    src = cloud(tmp_path / "c.ply", rows)
    out = tmp_path / "p.bin"
    result = split(make_config(src, [_core.Patch(str(out))], sample_percentage=percentage))
    n = result["points_loaded"]
    expected = len(rows) * percentage / 100
    assert abs(n - expected) < 6 * math.sqrt(expected) + 1  # far beyond chance
    assert capfd.readouterr().out == f"Sampled {text}%: {n} points\n"
    kept = points_of(out)
    assert len(kept) == n
    xs = [p[0] for p in kept]
    assert xs == sorted(set(xs))
    assert all(p == rows[int(p[0])] for p in kept)


def test_sampling_draws_afresh_each_call(tmp_path, capfd):
    src = cloud(tmp_path / "c.ply", grid_rows(2000))
    out = tmp_path / "p.bin"
    config = make_config(src, [_core.Patch(str(out))], sample_percentage=50)
    split(config)
    first = out.read_bytes()
    split(config)
    assert out.read_bytes() != first
    capfd.readouterr()


FORKED_SAMPLING = """
import os, signal, sys, traceback
from tarnbeck.splat import _core
src, out = sys.argv[1], sys.argv[2]
def split(name):
    config = _core.Config(src)
    config.sample_percentage = 50
    config.add_patch(_core.Patch(os.path.join(out, name)))
    # a second patch, so that the assignment starts the worker pool
    config.add_patch(_core.Patch.with_bounds(os.path.join(out, "left-" + name),
                                             float("-inf"), float("-inf"), 1000.0, float("inf")))
    _core.split_ply(config)
split("parent.bin")
children = []
for k in range(3):
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)  # a hang ends the child
        code = 0
        try:
            split("child%d.bin" % k)
        except BaseException:
            traceback.print_exc()
            code = 3
        os._exit(code)
    children.append(pid)
sys.exit(max(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_forked_children_draw_samples_of_their_own(tmp_path):
    # The parent samples first, so its thread's generator is seeded when it
    # forks; each child must not go on with the numbers the parent would draw.
    src = cloud(tmp_path / "c.ply", grid_rows(20000))
    result = subprocess.run([sys.executable, "-c", FORKED_SAMPLING, src, str(tmp_path)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("Sampled 50.0%: ") == 4
    outputs = [(tmp_path / f"child{k}.bin").read_bytes() for k in range(3)]
    assert all(len(o) > 8 for o in outputs)
    assert len(set(outputs)) == 3, "forked children repeated one sample"


# ---- the reader's header rules ----

@pytest.mark.parametrize("properties, fmt, values, expected", [
    # "red" after "r" wins, and "r" after "red"
    (XYZ + (("uchar", "r"), ("uchar", "red"), ("uchar", "g"), ("uchar", "b")),
     "<3f4B", (1, 2, 3, 10, 11, 12, 13), (1.0, 2.0, 3.0, 11, 12, 13)),
    (XYZ + (("uchar", "red"), ("uchar", "r"), ("uchar", "green"), ("uchar", "blue")),
     "<3f4B", (1, 2, 3, 10, 11, 12, 13), (1.0, 2.0, 3.0, 11, 12, 13)),
    # no colour at all: white
    (XYZ, "<3f", (1, 2, 3), (1.0, 2.0, 3.0, 255, 255, 255)),
    # no x: read at offset 0 (here: y's bytes)
    ((("float", "y"), ("float", "z")), "<2f", (4, 5), (4.0, 4.0, 5.0, 255, 255, 255)),
    # float64 counts 4 bytes to this reader; a colour is one byte whatever
    # its declared type (here the low byte of an int)
    ((("float", "x"), ("float64", "w"), ("float", "y"), ("float", "z"), ("int", "red")),
     "<4fi", (1, 0, 2, 3, 0x0102037F), (1.0, 2.0, 3.0, 0x7F, 255, 255)),
    # a face element's list line counts 4 bytes, named "uchar"
    (XYZ + (("list", "uchar"), ("uchar", "blue")), "<3fiB", (1, 2, 3, -1, 9),
     (1.0, 2.0, 3.0, 255, 255, 9)),
])
def test_properties_and_colours(tmp_path, properties, fmt, values, expected):
    src = write_ply(tmp_path / "c.ply", vertex_header(1, properties), struct.pack(fmt, *values))
    out = tmp_path / "p.bin"
    split(make_config(src, [_core.Patch(str(out))]))
    assert points_of(out) == [expected]


def test_double_z_is_read_as_a_float_from_its_first_four_bytes(tmp_path):
    props = (("double", "z"), ("float", "x"), ("float", "y"), ("uchar", "red"))
    records = b"".join(struct.pack("<f", z) + b"\xAA\xBB\xCC\xDD" + struct.pack("<ffB", x, 9, r)
                       for z, x, r in [(7.5, 1, 5), (-2.0, 2, 6)])
    src = write_ply(tmp_path / "c.ply", vertex_header(2, props), records)
    out = tmp_path / "p.bin"
    split(make_config(src, [_core.Patch(str(out))]))
    assert points_of(out) == [(1.0, 9.0, 7.5, 5, 255, 255), (2.0, 9.0, -2.0, 6, 255, 255)]


def count_lines(count_line, extra=()):
    return ["ply", "format binary_little_endian 1.0", count_line, *extra,
            "property float x", "property float y", "property float z", "end_header"]


@pytest.mark.parametrize("lines, records, loaded", [
    (count_lines("element vertex +2"), 2, 2),
    (count_lines("element vertex 2 trailing words"), 2, 2),
    (count_lines("element vertex 5", ["element vertex 2"]), 2, 2),  # the later count
    (count_lines("element\tvertex 2"), 2, 0),                       # not an element-vertex line
    (count_lines("element vertex\t2"), 2, 0),
    (count_lines("element vertex"), 2, 0),                          # shorter than the prefix
    # the face element's list line adds a 4-byte property named "uchar"
    (count_lines("element vertex 2") [:-1] + ["element face 0",
                                              "property list uchar int vertex_indices",
                                              "end_header"], 2, 2),
])
def test_header_lines(tmp_path, lines, records, loaded):
    stride = 16 if "property list uchar int vertex_indices" in lines else 12
    data = b"".join(struct.pack("<fff", i, i, i) + b"\0" * (stride - 12) for i in range(records))
    src = write_ply(tmp_path / "c.ply", lines, data)
    out = tmp_path / "p.bin"
    result = split(make_config(src, [_core.Patch(str(out))]))
    assert result["points_loaded"] == loaded
    if loaded:
        assert [p[0] for p in points_of(out)] == [float(i) for i in range(loaded)]


def test_end_header_with_blanks_and_crlf(tmp_path):
    lines = vertex_header(1, XYZ)[:-1] + ["  end_header \r"]
    src = write_ply(tmp_path / "c.ply", lines, struct.pack("<fff", 1, 2, 3))
    out = tmp_path / "p.bin"
    split(make_config(src, [_core.Patch(str(out))]))
    assert points_of(out) == [(1.0, 2.0, 3.0, 255, 255, 255)]


@pytest.mark.parametrize("content, loaded", [
    (b"", 0),
    (b"ply\nformat binary_little_endian 1.0\n", 0),               # no end_header, no count
    (b"ply\nelement vertex 0\nproperty float x\nend_header\n", 0),
    (b"ply\nelement vertex 3\n", 0),                              # a count but no properties
])
def test_files_without_records(tmp_path, capfd, content, loaded):
    src = tmp_path / "c.ply"
    src.write_bytes(content)
    out = tmp_path / "p.bin"
    if content.endswith(b"element vertex 3\n"):
        # count 3 with a stride of 0: x cannot lie inside a record
        with pytest.raises(BaseException) as info:
            _core.split_ply(make_config(src, [_core.Patch(str(out))]))
        assert type(info.value).__name__ == "PanicException"
        assert not isinstance(info.value, Exception)
    else:
        assert split(make_config(src, [_core.Patch(str(out))]))["points_loaded"] == loaded
    assert not out.exists()
    capfd.readouterr()


# ---- failures ----

def read_error(tmp_path, content):
    src = tmp_path / "c.ply"
    src.write_bytes(content)
    out = tmp_path / "p.bin"
    with pytest.raises(OSError) as info:
        _core.split_ply(make_config(src, [_core.Patch(str(out))]))
    assert type(info.value) is OSError and info.value.errno is None
    assert not out.exists()
    return info.value.args


XYZ_HEAD = b"ply\nformat binary_little_endian 1.0\nproperty float x\nproperty float y\nproperty float z\n"


@pytest.mark.parametrize("content, text", [
    (b"ply\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\nend_header\n"
     + b"\0" * 23, "failed to fill whole buffer"),
    (XYZ_HEAD + b"element vertex 1\n", "failed to fill whole buffer"),  # no end_header
    (b"ply\ncomment caf\xe9\nend_header\n", "stream did not contain valid UTF-8"),
    (b"ply\nelement vertex -5\nend_header\n", "invalid digit found in string"),
    (b"ply\nelement vertex +\nend_header\n", "invalid digit found in string"),
    (b"ply\nelement vertex 1e3\nend_header\n", "invalid digit found in string"),
    (b"ply\nelement vertex 99999999999999999999\nend_header\n",
     "number too large to fit in target type"),
])
def test_read_errors(tmp_path, capfd, content, text):
    assert read_error(tmp_path, content) == ("PLY read error: " + text,)
    assert capfd.readouterr() == ("", "")


def test_missing_input(tmp_path):
    with pytest.raises(OSError) as info:
        _core.split_ply(make_config(tmp_path / "nope.ply", [_core.Patch(str(tmp_path / "p"))]))
    assert type(info.value) is OSError
    assert info.value.args == ("PLY read error: No such file or directory (os error 2)",)


HOSTILE = (b"ply\nformat binary_little_endian 1.0\nelement vertex 1000000000000\n"
           b"property float x\nproperty float y\nproperty float z\nend_header\n" + b"\0" * 120)


def test_hostile_count_fails_without_allocating(tmp_path):
    """A count of 10^12 records (12 TB) in a 200-byte file, read by a process
    that may map no more than 4 GiB beside what it has: the call must compare
    the block with the file's size instead of asking for memory."""
    src = tmp_path / "hostile.ply"
    src.write_bytes(HOSTILE)
    code = (
        "import resource, sys\n"
        "from tarnbeck.splat import _core\n"
        "def mapped():\n"
        "    with open('/proc/self/statm') as f:\n"
        "        return int(f.read().split()[0]) * resource.getpagesize()\n"
        "config = _core.Config(sys.argv[1])\n"
        "config.add_patch(_core.Patch(sys.argv[2]))\n"
        "limit = mapped() + (4 << 30)\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "try:\n"
        "    _core.split_ply(config)\n"
        "except OSError as e:\n"
        "    print(type(e).__name__, e.args[0])\n"
    )
    result = subprocess.run([sys.executable, "-c", code, str(src), str(tmp_path / "p.bin")],
                            capture_output=True, text=True, timeout=120)
    assert result.stdout == "OSError PLY read error: failed to fill whole buffer\n", result.stderr
    assert not (tmp_path / "p.bin").exists()


@pytest.mark.parametrize("content, text", [
    (b"ply\nelement vertex 18446744073709551615\nproperty float x\nend_header\n",
     "attempt to multiply with overflow"),
    (b"ply\nelement vertex 1\nproperty uchar x\nend_header\n\0",
     "the x position at byte 0 does not fit in a record of 1 bytes"),
    # y or z one byte at the end of a 9-byte record, x and the other inside
    (b"ply\nelement vertex 1\nproperty float x\nproperty float y\nproperty uchar z\nend_header\n"
     + b"\0" * 9, "the z position at byte 8 does not fit in a record of 9 bytes"),
    (b"ply\nelement vertex 1\nproperty float x\nproperty float z\nproperty uchar y\nend_header\n"
     + b"\0" * 9, "the y position at byte 8 does not fit in a record of 9 bytes"),
    # records of no bytes: the position fault, before anything is taken for
    # the 10^15 records
    (b"ply\nelement vertex 1000000000000000\nend_header\n",
     "the x position at byte 0 does not fit in a record of 0 bytes"),
])
def test_block_size_overflow_and_position_limit_are_faults(tmp_path, capfd, content, text):
    src = tmp_path / "c.ply"
    src.write_bytes(content)
    with pytest.raises(BaseException) as info:
        _core.split_ply(make_config(src, [_core.Patch(str(tmp_path / "p.bin"))]))
    assert type(info.value).__name__ == "PanicException"
    assert not isinstance(info.value, Exception)
    assert info.value.args == (text,)
    assert "faulted at" in capfd.readouterr().err
    assert not (tmp_path / "p.bin").exists()


def test_write_error_is_reported_after_the_other_files_are_done(tmp_path, capfd):
    src = cloud(tmp_path / "c.ply", grid_rows(100))
    (tmp_path / "plain").write_text("x")
    good = tmp_path / "good.bin"
    config = make_config(src, [_core.Patch(str(good)), _core.Patch(str(tmp_path / "plain" / "p.bin")),
                               _core.Patch(str(tmp_path / "plain"))])
    with pytest.raises(OSError) as info:
        _core.split_ply(config)
    assert type(info.value) is OSError
    # the first failing patch in patch order is the one reported
    assert info.value.args == ("Write error: File exists (os error 17)",)
    assert good.read_bytes() == file_bytes(grid_rows(100))
    capfd.readouterr()


@pytest.mark.parametrize("call, error, text", [
    (lambda: _core.split_ply("cloud.ply"), TypeError,
     "argument 'config': 'str' object cannot be converted to 'Config'"),
    (lambda: _core.split_ply(_core.Patch("p")), TypeError,
     "argument 'config': 'Patch' object cannot be converted to 'Config'"),
    (lambda: _core.split_ply(conf=None), TypeError,
     "split_ply() got an unexpected keyword argument 'conf'"),
    (lambda: _core.split_ply(), TypeError,
     "split_ply() missing 1 required positional argument: 'config'"),
])
def test_argument_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert info.value.args == (text,)


def test_config_keyword_and_the_config_is_not_changed(tmp_path):
    src = cloud(tmp_path / "c.ply", grid_rows(5))
    config = make_config(src, [box(tmp_path / "p.bin", 0, 0, 3, 3)], sample_percentage=100)
    before = config.to_json()
    assert _core.split_ply(config=config)["points_loaded"] == 5
    assert config.to_json() == before
    config.min_z = 1.0  # the borrow ended with the call


# ---- an independent reader ----

@pytest.mark.skipif(IS_PYPY, reason="pycolmap is built for CPython only")
def test_pycolmap_reads_the_patch_files(tmp_path):
    pycolmap = pytest.importorskip("pycolmap")
    rows = [(0.5 + i, 0.25 * i, -1.5 + i, (10 * i) % 256, 20, 30) for i in range(40)]
    src = cloud(tmp_path / "c.ply", rows)
    model_a, model_b = tmp_path / "a", tmp_path / "b"
    split(make_config(src, [box(model_a / "points3D.bin", max_x=20), box(model_b / "points3D.bin", 20)]))
    for model, part in [(model_a, rows[:20]), (model_b, rows[20:])]:
        (model / "cameras.bin").write_bytes(cameras_bytes([]))
        (model / "images.bin").write_bytes(images_bytes([]))
        reconstruction = pycolmap.Reconstruction(str(model))
        assert sorted(reconstruction.points3D) == list(range(1, len(part) + 1))
        for point_id, row in zip(range(1, len(part) + 1), part):
            point = reconstruction.points3D[point_id]
            assert tuple(point.xyz) == row[:3]
            assert tuple(int(c) for c in point.color) == row[3:]
            assert point.error == -1.0
            assert point.track.length() == 0


# ---- interrupts ----

def long_assignment(tmp_path):
    """A Config whose assignment takes many seconds and writes nothing: many
    empty rectangles, each tested against every point."""
    src = cloud(tmp_path / "c.ply", grid_rows(200000))
    out = tmp_path / "out"
    out.mkdir()
    json_text = ('{"input_file": "%s", "patches": [%s]}'
                 % (src, ",".join('{"min_x": 1, "max_x": 0, "output_file": "%s/p%d.bin"}' % (out, j)
                                  for j in range(200000))))
    return _core.Config.from_json(json_text), out


def test_interrupt_while_assigning_is_an_os_error_and_touches_nothing(tmp_path, interrupt_handler):
    config, out = long_assignment(tmp_path)
    start = time.monotonic()
    with signal_after(0.5), pytest.raises(OSError) as info:
        _core.split_ply(config)
    assert time.monotonic() - start < 20
    assert type(info.value) is OSError
    assert info.value.args == ("Assignment error: Signal check failed: KeyboardInterrupt: ",)
    assert os.listdir(out) == []


def test_signal_handler_may_run_a_split_of_its_own(tmp_path, interrupt_handler):
    """The handler runs while the outer call's workers are busy; a split it
    starts (which uses the worker pool to read) must not wait for them."""
    config, out = long_assignment(tmp_path)
    inner_dir = tmp_path / "inner"
    inner_dir.mkdir()
    inner = make_config(cloud(inner_dir / "c.ply", grid_rows(1000)),
                        [_core.Patch(str(inner_dir / "p.bin"))])
    results = []

    def handler(signum, frame):
        results.append(_core.split_ply(inner))

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        with signal_after(0.3, signal.SIGUSR1), signal_after(1.0), pytest.raises(OSError) as info:
            _core.split_ply(config)
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert info.value.args == ("Assignment error: Signal check failed: KeyboardInterrupt: ",)
    assert results == [{"points_loaded": 1000, "total_points_written": 1000, "patches_written": 1}]
    assert (inner_dir / "p.bin").read_bytes() == file_bytes(grid_rows(1000))
    assert os.listdir(out) == []


PIPE_WAIT = 30  # seconds: far more than any call of these tests takes

RELEASE_PIPE = """
import sys, time
time.sleep(float(sys.argv[2]))
sys.stderr.write("the call had not ended after %s s: reading %s to end it\\n"
                 % (sys.argv[2], sys.argv[1]))
with open(sys.argv[1], "rb") as f:
    f.read()
"""


@pytest.fixture
def blocked_patch(tmp_path):
    """A patch file that is a named pipe: its writer waits in open() until
    someone reads, which keeps the writing phase running on cue. Should the
    call not end on its cue (an interrupt that is lost), another process reads
    the pipe after PIPE_WAIT seconds: the writer and the call then end, and
    the test fails instead of waiting for good."""
    fifo = tmp_path / "fifo.bin"
    os.mkfifo(fifo)
    releaser = subprocess.Popen([sys.executable, "-c", RELEASE_PIPE, str(fifo), str(PIPE_WAIT)])
    yield fifo
    releaser.kill()
    releaser.wait(timeout=PIPE_WAIT)
    # Never leave a writer waiting for a reader.
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        while os.read(fd, 1 << 16):
            pass
    except BlockingIOError:
        pass
    finally:
        os.close(fd)


def drain(path):
    """The bytes a writer of the pipe writes, read by another process: an
    open() here would wait for good for a writer that never comes."""
    return subprocess.run(["cat", str(path)], stdout=subprocess.PIPE, timeout=PIPE_WAIT,
                          check=True).stdout


def wait_for(path, content, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if path.exists() and path.read_bytes() == content:
            return True
        time.sleep(0.02)
    return False


def test_interrupt_while_writing_raises_at_once_and_the_files_complete(tmp_path, blocked_patch,
                                                                       interrupt_handler):
    rows = grid_rows(30000)
    src = cloud(tmp_path / "c.ply", rows)
    others = [tmp_path / f"p{j}.bin" for j in range(3)]
    config = make_config(src, [_core.Patch(str(blocked_patch))] + [_core.Patch(str(p)) for p in others])
    with signal_after(0.5), pytest.raises(KeyboardInterrupt) as info:
        _core.split_ply(config)
    assert info.value.args == ("Interrupted: KeyboardInterrupt: ",)
    expected = file_bytes(rows)
    # The writer of the pipe still waits; it writes the whole file once read.
    assert drain(blocked_patch) == expected
    for p in others:
        assert wait_for(p, expected), p


def test_signal_handler_sees_the_config_borrowed(tmp_path, blocked_patch):
    src = cloud(tmp_path / "c.ply", grid_rows(10))
    config = make_config(src, [_core.Patch(str(blocked_patch))], min_z=-3.0)
    seen = []

    def handler(signum, frame):
        seen.append(config.min_z)
        seen.append(config.to_json())
        config.min_z = 0.0  # refused while split_ply holds its borrow

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        with signal_after(0.3, signal.SIGUSR1), pytest.raises(KeyboardInterrupt) as info:
            _core.split_ply(config)
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert info.value.args == ("Interrupted: RuntimeError: Already borrowed",)
    assert seen[0] == -3.0 and '"minZ": -3.0' in seen[1]
    assert config.min_z == -3.0
    assert drain(blocked_patch) == file_bytes(grid_rows(10))


# ---- progress bars ----

BAR_SCRIPT = """
import sys
from tarnbeck.splat import _core
config = _core.Config(sys.argv[1])
config.add_patch(_core.Patch(sys.argv[2]))
config.add_patch(_core.Patch.with_bounds(sys.argv[3], 0, 0, 10, 10))
print(_core.split_ply(config), flush=True)
"""


def run_with_stderr(tmp_path, stderr):
    src = cloud(tmp_path / "c.ply", grid_rows(100))
    return subprocess.Popen(
        [sys.executable, "-c", BAR_SCRIPT, src, str(tmp_path / "a.bin"), str(tmp_path / "b.bin")],
        stdout=subprocess.PIPE, stderr=stderr, env={**os.environ, "TERM": "xterm"})


def test_bars_on_a_terminal(tmp_path):
    import pty
    master, slave = pty.openpty()
    proc = run_with_stderr(tmp_path, slave)
    os.close(slave)
    chunks = []

    def read_all():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # the terminal's last user has gone
                return
            if not data:
                return
            chunks.append(data)

    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    try:
        out, _ = proc.communicate(timeout=60)
    finally:
        proc.kill()  # nothing if it has ended; else a hang ends here
        proc.wait()
    reader.join(timeout=10)
    assert not reader.is_alive(), "the terminal stayed open after the child had ended"
    os.close(master)
    assert proc.returncode == 0
    assert out == b"{'points_loaded': 100, 'total_points_written': 110, 'patches_written': 2}\n"
    screen = b"".join(chunks).decode()
    full = "[" + "\u2588" * 40 + "]"
    for closing in [f"Extraction complete {full} 100/100 (",
                    f"Assignment complete {full} 100/100 (",
                    f"Writing complete {full} 2/2"]:
        assert closing in screen
    order = [screen.index(m) for m in ["Extraction complete", "Assignment complete",
                                       "Writing complete"]]
    assert order == sorted(order)
    assert screen.index("Writing complete") > screen.rindex("Assignment complete")
    # standard output is a pipe: no colours
    assert "\x1b[36m" not in screen


def test_no_bar_when_standard_error_is_a_file(tmp_path):
    with open(tmp_path / "err.txt", "wb") as err:
        proc = run_with_stderr(tmp_path, err)
        out, _ = proc.communicate(timeout=60)
    assert proc.returncode == 0
    assert out.startswith(b"{'points_loaded': 100")
    assert (tmp_path / "err.txt").read_bytes() == b""
