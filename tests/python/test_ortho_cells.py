"""OrthoCells: loading a splat PLY, its bounds, the raw writer and the cells."""
import fcntl
import math
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import numpy as np
import plyfile
import pytest

from tarnbeck.splat import _core
from tarnbeck.splat import OrthoCells

sys.path.insert(0, str(Path(__file__).parent))
from conftest import IS_PYPY  # noqa: E402
from ply_builder import (  # noqa: E402
    SPLAT_PROPERTIES,
    XYZ,
    header_bytes,
    pack_records,
    vertex_header,
    write_ply,
    write_vertex_ply,
)

INF = math.inf
NAN = math.nan
EVERYWHERE = (-INF, INF, -INF, INF)


def load(path):
    return OrthoCells(str(path))


def fault_of(call):
    """Runs call, which must fail with the fault exception; returns its text."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - an ordinary exception is the failure here
        pytest.fail(f"an ordinary exception instead of the fault: {error!r}")
    except BaseException as fault:  # noqa: B036 - the fault exception is what is tested
        assert type(fault).__name__ == "PanicException"
        return fault.args[0]
    pytest.fail("no fault")


def split(data):
    """(header lines, records) of a file written by the module: its header
    lines end in bare line feeds, through "end_header"."""
    end = data.index(b"end_header\n") + len(b"end_header\n")
    return data[:end].decode().split("\n")[:-1], data[end:]


def all_records(ortho, tmp_path):
    """The object's header lines as written back and its whole vertex block,
    through a cell that holds every vertex."""
    out = tmp_path / "everything.ply"
    ortho.extract_all_cells([EVERYWHERE + (str(out),)])
    return out.read_bytes() if out.exists() else None


def xy_rows(points):
    return [(x, y, float(i)) for i, (x, y) in enumerate(points)]


# ---- loading ----

def test_empty_file_gives_a_valid_object(tmp_path, capfd):
    path = tmp_path / "empty.ply"
    path.write_bytes(b"")
    ortho = load(path)
    bounds = ortho.get_bounds()
    assert bounds[:4] == (INF, -INF, INF, -INF) and math.isnan(bounds[4])
    out = tmp_path / "out.ply"
    ortho.write_ply_file(str(out), b"raw", 3)
    assert out.read_bytes() == b"raw"  # no header lines at all
    ortho.extract_all_cells([EVERYWHERE + (str(tmp_path / "cell.ply"),)])
    assert not (tmp_path / "cell.ply").exists()
    assert capfd.readouterr() == ("", "")


def test_regular_file_reporting_less_than_it_holds_loads_without_records(tmp_path):
    # Files under /proc report a size of 0; with no records promised nothing is
    # read after the header, so the reported size does not matter.
    source = "/proc/self/status"
    ortho = load(source)
    copy = tmp_path / "status"
    copy.write_bytes(open(source, "rb").read())
    expected = tmp_path / "expected.ply"
    load(copy).write_ply_file(str(expected), b"", 0)
    out = tmp_path / "out.ply"
    ortho.write_ply_file(str(out), b"", 0)
    # The header lines of one reading and of the other name the same fields.
    assert [line.split(b":")[0] for line in out.read_bytes().splitlines()] == \
        [line.split(b":")[0] for line in expected.read_bytes().splitlines()]
    bounds = ortho.get_bounds()
    assert bounds[:4] == (INF, -INF, INF, -INF) and math.isnan(bounds[4])


def test_file_without_end_header(tmp_path):
    lines = ["ply", "format binary_little_endian 1.0", "element vertex 0", "property float x",
             "  trailing line without line feed  "]
    path = tmp_path / "open.ply"
    path.write_bytes(header_bytes(lines)[:-1])
    out = tmp_path / "out.ply"
    load(path).write_ply_file(str(out), b"DATA", 9)
    assert out.read_bytes() == header_bytes(
        ["ply", "format binary_little_endian 1.0", "element vertex 9", "property float x",
         "trailing line without line feed"]) + b"DATA"

    path.write_bytes(header_bytes(["ply", "element vertex 1", "property float x"]))
    with pytest.raises(OSError) as info:
        load(path)
    assert type(info.value) is OSError
    assert info.value.args == ("failed to fill whole buffer",)


@pytest.mark.parametrize("word, count", [
    ("12", 12),
    ("+12", 12),
    ("12 and more words", 12),
    ("0012", 12),
])
def test_count_words_that_parse(tmp_path, word, count):
    rows = [(float(i), 0.0, 0.0) for i in range(count)]
    header = vertex_header(0)
    header[2] = f"element vertex {word}"
    path = write_ply(tmp_path / "in.ply", header, pack_records(XYZ, rows))
    lines, records = split(all_records(load(path), tmp_path))
    assert lines[2] == f"element vertex {count}"
    assert records == pack_records(XYZ, rows)


@pytest.mark.parametrize("word", ["-1", "12.0", "1e3", "+", "+-1", "18446744073709551616",
                                  "99999999999999999999", "１２"])
def test_count_words_that_do_not_parse(tmp_path, word):
    # the count is checked at once: the missing records are never asked for
    path = write_ply(tmp_path / "in.ply", ["ply", f"element vertex {word}", "end_header"])
    with pytest.raises(ValueError) as info:
        load(path)
    assert info.value.args == ("Invalid vertex count",)


def test_largest_count_is_valid_only_without_record_bytes(tmp_path):
    top = 2**64 - 1
    path = write_ply(tmp_path / "none.ply", ["ply", f"element vertex {top}", "end_header"])
    ortho = load(path)
    out = tmp_path / "out.ply"
    ortho.write_ply_file(str(out), b"", 0)
    assert out.read_bytes() == header_bytes(["ply", "element vertex 0", "end_header"])

    path = write_ply(tmp_path / "xyz.ply", vertex_header(top))
    assert "too large" in fault_of(lambda: load(path))


def test_hostile_count_fails_as_a_short_file_without_allocating(tmp_path):
    # 12-byte records: 1.5e18 of them fit in 64 bits but in no memory
    path = write_ply(tmp_path / "in.ply", vertex_header(1_500_000_000_000_000_000),
                     pack_records(XYZ, [(1, 2, 3)]))
    with pytest.raises(OSError) as info:
        load(path)
    assert type(info.value) is OSError
    assert info.value.args == ("failed to fill whole buffer",)


def test_short_block_fails_and_trailing_bytes_are_ignored(tmp_path):
    rows = [(1.0, 2.0, 3.0), (4.0, 5.0, 6.0)]
    records = pack_records(XYZ, rows)
    short = write_ply(tmp_path / "short.ply", vertex_header(2), records[:-1])
    with pytest.raises(OSError) as info:
        load(short)
    assert type(info.value) is OSError and info.value.args == ("failed to fill whole buffer",)

    longer = write_ply(tmp_path / "long.ply", vertex_header(2), records + b"TRAILING")
    assert split(all_records(load(longer), tmp_path))[1] == records


@pytest.mark.parametrize("lines, count", [
    (["element vertex"], 0),
    (["element vertex\t5"], 0),
    (["element  vertex 5"], 0),
    (["element vertex 2", "element vertex\t5"], 2),
    (["element vertex 2", "element vertex 3"], 3),
    (["  element vertex 3\t"], 3),
], ids=["no count", "tab before count", "two blanks", "ignored keeps earlier", "later wins",
        "trimmed"])
def test_vertex_line_forms(tmp_path, lines, count):
    rows = [(float(i), 1.0, 2.0) for i in range(count)]
    header = ["ply", "format binary_little_endian 1.0", *lines,
              "property float x", "property float y", "property float z", "end_header"]
    path = write_ply(tmp_path / "in.ply", header, pack_records(XYZ, rows) + b"\0" * 12)
    data = all_records(load(path), tmp_path)
    if count == 0:
        assert data is None  # no vertices: no file
        return
    written, records = split(data)
    assert records == pack_records(XYZ, rows)
    assert written == [line.strip() if not line.strip().startswith("element vertex ")
                       else f"element vertex {count}" for line in header]


def test_crlf_header_is_stored_trimmed_and_counted_raw(tmp_path):
    rows = [(1.0, 2.0, 3.0), (4.0, 5.0, 6.0)]
    header = ["ply ", "format binary_little_endian 1.0", "comment  spaced\t",
              "element vertex 2", "property float x", "property float y", "property float z",
              "end_header"]
    path = write_ply(tmp_path / "crlf.ply", header, pack_records(XYZ, rows), line_end=b"\r\n")
    ortho = load(path)
    out = tmp_path / "out.ply"
    ortho.write_ply_file(str(out), b"", 0)
    stored = [line.strip() for line in header]
    stored[3] = "element vertex 0"
    assert out.read_bytes() == header_bytes(stored)
    # the block starts after the carriage returns
    assert ortho.get_bounds() == (1.0, 4.0, 2.0, 5.0, 4.5)


def record(*parts):
    """Packs (struct code, value) pairs into one little-endian record."""
    return b"".join(struct.pack("<" + code, value) for code, value in parts)


@pytest.mark.parametrize("properties, rec, bounds", [
    # a type outside the table adds no bytes: x shares its offset with y
    ([("half", "x"), ("float", "y"), ("float", "z")],
     record(("f", 1.5), ("f", 2.5)), (1.5, 1.5, 1.5, 1.5, 2.5)),
    # a double counts 8 bytes, but x is still read as a float at its offset
    ([("double", "x"), ("float", "y"), ("float", "z")],
     record(("f", 7.0), ("f", 0.0), ("f", 1.0), ("f", 2.0)), (7.0, 7.0, 1.0, 1.0, 2.0)),
    # of two properties named x the later counts
    ([("float", "x"), ("float", "y"), ("float", "x"), ("float", "z")],
     record(("f", 9.0), ("f", 1.0), ("f", 3.0), ("f", 4.0)), (3.0, 3.0, 1.0, 1.0, 4.0)),
    # no x at all: read from the first 4 bytes
    ([("float", "y"), ("float", "z")],
     record(("f", 6.0), ("f", 8.0)), (6.0, 6.0, 6.0, 6.0, 8.0)),
    # every type of the table, with uchar and short before the position
    ([("uchar", "r"), ("int8", "a"), ("short", "s"), ("uint16", "t"), ("float", "x"),
      ("int", "i"), ("float64", "d"), ("float", "y"), ("float", "z")],
     record(("B", 1), ("b", 2), ("h", 3), ("H", 4), ("f", 5.0), ("i", 6), ("d", 7.0),
            ("f", 8.0), ("f", 9.0)), (5.0, 5.0, 8.0, 8.0, 9.0)),
], ids=["unknown type", "double x", "two x", "no x", "mixed types"])
def test_record_layout(tmp_path, properties, rec, bounds):
    path = write_ply(tmp_path / "in.ply", vertex_header(1, properties), rec)
    assert load(path).get_bounds() == bounds


@pytest.mark.parametrize("extra, stride", [
    # a property line with a tab after the word is not a property
    (["property\tfloat w"], 12),
    # the scalar properties of a later element count as well
    (["element face 3", "property uchar flags", "property double weight"], 21),
    # a list property has type "list": 0 bytes, named after its third word
    (["element face 1", "property list uchar int vertex_indices"], 12),
    (["property float"], 12),  # fewer than three words: ignored
])
def test_properties_of_every_element_count(tmp_path, extra, stride):
    rows = [(1.0, 2.0, 3.0), (4.0, 5.0, 6.0)]
    pad = b"P" * (stride - 12)
    records = b"".join(pack_records(XYZ, [row]) + pad for row in rows)
    path = write_ply(tmp_path / "in.ply", vertex_header(2, extra_lines=extra), records)
    ortho = load(path)
    assert ortho.get_bounds() == (1.0, 4.0, 2.0, 5.0, 4.5)
    assert split(all_records(ortho, tmp_path))[1] == records


def test_ascii_file_is_loaded_as_binary(tmp_path):
    body = b"1.0 2.0 3.0\n"  # 12 bytes: one record of three floats
    path = write_ply(tmp_path / "ascii.ply", ["ply", "format ascii 1.0", "element vertex 1",
                                             "property float x", "property float y",
                                             "property float z", "end_header"], body)
    x, y, z = struct.unpack("<3f", body)
    bounds = load(path).get_bounds()
    assert bounds[:4] == (x, x, y, y)
    assert bounds[4] == z or (math.isnan(bounds[4]) and math.isnan(z))


def test_file_errors_by_kind(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        load(tmp_path / "missing.ply")
    assert info.value.args == ("No such file or directory (os error 2)",)
    assert info.value.errno is None and info.value.filename is None
    with pytest.raises(IsADirectoryError) as info:
        load(tmp_path)
    assert info.value.args == ("Is a directory (os error 21)",)
    with pytest.raises(NotADirectoryError):
        load(write_ply(tmp_path / "plain", ["ply"]) / "below.ply")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their permissions")
def test_unreadable_file_is_a_permission_error(tmp_path):
    path = write_vertex_ply(tmp_path / "locked.ply", XYZ, [(0, 0, 0)])
    path.chmod(0)
    with pytest.raises(PermissionError):
        load(path)


def test_header_line_that_is_not_utf8(tmp_path):
    path = write_ply(tmp_path / "bad.ply", ["ply", b"comment \xff\xfe", "end_header"])
    with pytest.raises(OSError) as info:
        load(path)
    assert type(info.value) is OSError
    assert info.value.args == ("stream did not contain valid UTF-8",)


@pytest.mark.parametrize("call, text", [
    (lambda: OrthoCells(), "OrthoCells.__new__() missing 1 required positional argument: "
                           "'ply_path'"),
    (lambda: OrthoCells("a", "b"), "OrthoCells.__new__() takes 1 positional arguments but 2 "
                                   "were given"),
    (lambda: OrthoCells(path="a"), "OrthoCells.__new__() got an unexpected keyword argument "
                                   "'path'"),
    (lambda: OrthoCells(b"a.ply"), "argument 'ply_path': 'bytes' object cannot be converted to "
                                   "'PyString'"),
])
def test_constructor_arguments(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_keyword_path_and_str_subclass(tmp_path):
    class Text(str):
        pass
    path = write_vertex_ply(tmp_path / "in.ply", XYZ, [(1, 2, 3)])
    assert OrthoCells(ply_path=Text(path)).get_bounds() == (1.0, 1.0, 2.0, 2.0, 3.0)


# ---- get_bounds ----

@pytest.mark.parametrize("rows, expected", [
    ([], (INF, -INF, INF, -INF, NAN)),
    ([(NAN, 1.0, 0.0), (NAN, 2.0, 0.0)], (INF, -INF, 1.0, 2.0, 0.0)),
    ([(3.0, NAN, 1.0), (NAN, 2.0, 2.0), (-1.0, 5.0, 3.0)], (-1.0, 3.0, 2.0, 5.0, 2.0)),
    ([(1.0, 1.0, 1.0), (2.0, 2.0, NAN)], (1.0, 2.0, 1.0, 2.0, NAN)),
    ([(0.0, 0.0, INF), (1.0, 1.0, -INF)], (0.0, 1.0, 0.0, 1.0, NAN)),
    ([(-INF, 0.0, INF), (INF, 1.0, 1.0)], (-INF, INF, 0.0, 1.0, INF)),
    # plain addition in record order: 1e16 + 1 rounds back to 1e16
    ([(0.0, 0.0, 1e16), (0.0, 0.0, 1.0), (0.0, 0.0, -1e16)], (0.0, 0.0, 0.0, 0.0, 0.0)),
], ids=["empty", "all x NaN", "single NaNs", "NaN z", "opposite infinities", "infinities",
        "summation order"])
def test_bounds(tmp_path, rows, expected):
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, rows))
    result = ortho.get_bounds()
    assert type(result) is tuple and len(result) == 5
    for got, want in zip(result, expected):
        assert type(got) is float
        assert got == want or (math.isnan(got) and math.isnan(want)), (result, expected)


def test_bounds_mean_is_the_float64_mean_of_float32_values(tmp_path):
    rng = np.random.default_rng(3)
    xyz = rng.standard_normal((1000, 3)).astype("<f4") * 1000
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, xyz.tolist()))
    total = 0.0
    for z in xyz[:, 2].tolist():
        total += z
    assert ortho.get_bounds() == (float(xyz[:, 0].min()), float(xyz[:, 0].max()),
                                  float(xyz[:, 1].min()), float(xyz[:, 1].max()), total / 1000)


def test_bounds_fault_when_z_would_leave_the_record(tmp_path):
    props = (("float", "x"), ("float", "y"), ("short", "z"))
    path = write_ply(tmp_path / "one.ply", vertex_header(1, props), record(("f", 1), ("f", 2),
                                                                         ("h", 3)))
    ortho = load(path)
    fault_of(ortho.get_bounds)
    empty = load(write_ply(tmp_path / "none.ply", vertex_header(0, props)))
    assert empty.get_bounds()[:4] == (INF, -INF, INF, -INF)
    # the cells read no z, so they do not mind
    out = tmp_path / "cell.ply"
    ortho.extract_all_cells([EVERYWHERE + (str(out),)])
    assert split(out.read_bytes())[1] == record(("f", 1), ("f", 2), ("h", 3))


def test_get_bounds_takes_no_arguments(tmp_path):
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, []))
    with pytest.raises(TypeError):
        ortho.get_bounds(1)


# ---- write_ply_file ----

def test_write_replaces_every_vertex_count_and_keeps_other_lines(tmp_path):
    header = ["ply", "format binary_little_endian 1.0", "comment element vertex 5",
              "element vertex 2 with words", "property float x", "element vertex 7",
              "element face 4", "property list uchar int vertex_indices", "end_header"]
    ortho = load(write_ply(tmp_path / "in.ply", header, b"\0" * 100))
    out = tmp_path / "out.ply"
    out.write_bytes(b"an older and much longer file " * 20)
    data = b"not a whole number of records"
    assert ortho.write_ply_file(str(out), data, 18446744073709551615) is None
    expected = list(header)
    expected[3] = expected[5] = "element vertex 18446744073709551615"
    assert out.read_bytes() == header_bytes(expected) + data


def test_write_empty_bytes_and_zero_count(tmp_path):
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, [(1, 2, 3)]))
    out = tmp_path / "out.ply"
    ortho.write_ply_file(output_path=str(out), vertex_data=b"", vertex_count=0)
    assert out.read_bytes() == header_bytes(vertex_header(0))


def test_write_large_block_and_bytes_subclass(tmp_path):
    class Blob(bytes):
        pass
    rows = [(float(i), float(-i), 0.5) for i in range(5000)]
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, rows))
    out = tmp_path / "out.ply"
    ortho.write_ply_file(str(out), Blob(pack_records(XYZ, rows)), len(rows))
    vertex = plyfile.PlyData.read(str(out))["vertex"]
    np.testing.assert_array_equal(vertex["x"], np.arange(5000, dtype="<f4"))
    np.testing.assert_array_equal(vertex["y"], -np.arange(5000, dtype="<f4"))


def test_write_errors_by_kind(tmp_path):
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, [(1, 2, 3)]))
    missing = tmp_path / "no" / "out.ply"
    with pytest.raises(FileNotFoundError) as info:
        ortho.write_ply_file(str(missing), b"", 0)
    assert info.value.args == ("No such file or directory (os error 2)",)
    assert not missing.parent.exists()
    with pytest.raises(IsADirectoryError) as info:
        ortho.write_ply_file(str(tmp_path), b"", 0)
    assert info.value.args == ("Is a directory (os error 21)",)


@pytest.mark.parametrize("args, error, text", [
    (("out.ply", b"", -1), OverflowError, None),
    (("out.ply", b"", 2**64), OverflowError, None),
    (("out.ply", b"", 2.0), TypeError, "argument 'vertex_count': "),
    (("out.ply", bytearray(b"x"), 1), TypeError,
     "argument 'vertex_data': 'bytearray' object cannot be converted to 'PyBytes'"),
    (("out.ply", memoryview(b"x"), 1), TypeError, "argument 'vertex_data': "),
    ((7, bytearray(), -1), TypeError,
     "argument 'output_path': 'int' object cannot be converted to 'PyString'"),
    (("out\udc80.ply", b"", 0), UnicodeEncodeError, None),
    (("out.ply", b""), TypeError,
     "OrthoCells.write_ply_file() missing 1 required positional argument: 'vertex_count'"),
    ((), TypeError, "OrthoCells.write_ply_file() missing 3 required positional arguments: "
                    "'output_path', 'vertex_data', and 'vertex_count'"),
])
def test_write_argument_errors(tmp_path, monkeypatch, args, error, text):
    monkeypatch.chdir(tmp_path)
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, [(1, 2, 3)]))
    with pytest.raises(error) as info:
        ortho.write_ply_file(*args)
    assert type(info.value) is error
    if text is not None:
        assert str(info.value).startswith(text)
        if not text.endswith(": "):
            assert str(info.value) == text
    assert not (tmp_path / "out.ply").exists()


# ---- extract_all_cells ----

def cell_rows(path, properties=XYZ):
    """The records of a cell file, as tuples, after checking its header."""
    lines, records = split(Path(path).read_bytes())
    size = struct.calcsize("<" + "f" * len(properties))
    count = len(records) // size
    assert f"element vertex {count}" in lines and len(records) == count * size
    return [tuple(struct.unpack_from("<" + "f" * len(properties), records, i * size))
            for i in range(count)]


POINTS = [(0.0, 0.0), (1.0, 1.0), (2.0, 2.0), (1.0, 3.0), (NAN, 1.0), (1.0, NAN),
          (-5.0, 0.5), (3.0, 0.0)]


@pytest.mark.parametrize("bounds, expected", [
    ((0.0, 2.0, 0.0, 2.0), [0, 1, 2]),          # closed on every side
    ((1.0, 1.0, 1.0, 3.0), [1, 3]),             # a line of zero width
    ((0, 3, 0, 0), [0, 7]),                     # integer bounds
    ((2.0, 0.0, 0.0, 2.0), []),                 # min above max
    ((NAN, 5.0, 0.0, 5.0), []),                 # a NaN bound
    (EVERYWHERE, [0, 1, 2, 3, 6, 7]),           # all but the NaN positions
    ((-INF, 0.0, -INF, INF), [0, 6]),
    ((True, 3.5, False, 1e300), [1, 2, 3, 7]),
], ids=["closed", "zero width", "integers", "reversed", "nan bound", "everywhere",
        "half plane", "bool and huge"])
def test_cell_membership(tmp_path, capfd, bounds, expected):
    rows = xy_rows(POINTS)
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, rows))
    out = tmp_path / "cell.ply"
    assert ortho.extract_all_cells([bounds + (str(out),)]) is None
    if expected:
        got = cell_rows(out)
        assert [r[2] for r in got] == [float(i) for i in expected]
    else:
        assert not out.exists()
    assert capfd.readouterr() == ("", "")


def test_overlapping_cells_and_records_in_file_order(tmp_path):
    rng = np.random.default_rng(11)
    rows = [(float(x), float(y), float(i))
            for i, (x, y) in enumerate(rng.uniform(0, 10, (2000, 2)).astype("<f4").tolist())]
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, rows))
    cells = [(0, 6, 0, 6), (4, 10, 4, 10), (0, 10, 0, 10), (3, 3.5, -1, 11)]
    ortho.extract_all_cells([c + (str(tmp_path / f"c{i}.ply"),) for i, c in enumerate(cells)])
    for i, (x0, x1, y0, y1) in enumerate(cells):
        expected = [r for r in rows if x0 <= r[0] <= x1 and y0 <= r[1] <= y1]
        assert cell_rows(tmp_path / f"c{i}.ply") == expected


def test_cells_across_many_vertices_keep_file_order(tmp_path):
    # enough vertices that the assignment is spread over the workers
    n = 450_001
    rng = np.random.default_rng(5)
    xyz = np.empty((n, 3), dtype="<f4")
    xyz[:, :2] = rng.uniform(0, 4, (n, 2))
    xyz[:, 2] = np.arange(n)
    path = write_ply(tmp_path / "in.ply", vertex_header(n), xyz.tobytes())
    ortho = load(path)
    cells = [(float(i), float(i + 1), 0.0, 4.0) for i in range(4)] + [(1.0, 3.0, 1.0, 3.0)]
    ortho.extract_all_cells([c + (str(tmp_path / f"c{i}.ply"),) for i, c in enumerate(cells)])
    x, y = xyz[:, 0].astype(np.float64), xyz[:, 1].astype(np.float64)
    for i, (x0, x1, y0, y1) in enumerate(cells):
        vertex = plyfile.PlyData.read(str(tmp_path / f"c{i}.ply"))["vertex"]
        mask = (x >= x0) & (x <= x1) & (y >= y0) & (y <= y1)
        np.testing.assert_array_equal(vertex["z"], xyz[mask, 2])


def test_splat_cells_load_in_plyfile(tmp_path):
    rng = np.random.default_rng(2)
    dtype = [(name, "<f4") for _, name in SPLAT_PROPERTIES]
    data = np.empty(3000, dtype=dtype)
    for name, _ in dtype:
        data[name] = rng.standard_normal(3000)
    source = tmp_path / "scene.ply"
    plyfile.PlyData([plyfile.PlyElement.describe(data, "vertex")], text=False,
                    byte_order="<", comments=["made by plyfile"]).write(str(source))
    ortho = load(source)
    cells = [(-9, 0, -9, 0), (0, 9, -9, 0), (-9, 0, 0, 9), (0, 9, 0, 9)]
    ortho.extract_all_cells([c + (str(tmp_path / f"q{i}.ply"),) for i, c in enumerate(cells)])
    x, y = data["x"].astype(np.float64), data["y"].astype(np.float64)
    for i, (x0, x1, y0, y1) in enumerate(cells):
        loaded = plyfile.PlyData.read(str(tmp_path / f"q{i}.ply"))
        assert loaded.comments == ["made by plyfile"]
        expected = data[(x >= x0) & (x <= x1) & (y >= y0) & (y <= y1)]
        vertex = loaded["vertex"]
        assert vertex.count == len(expected)
        for name, _ in dtype:
            np.testing.assert_array_equal(vertex[name], expected[name])


def test_cell_header_follows_the_stored_lines(tmp_path):
    header = ["ply", "format binary_little_endian 1.0", "element vertex 2", "property float x",
              "property float y", "property float z", "element face 9",
              "property list uchar int vertex_indices", "end_header"]
    rows = [(1.0, 1.0, 1.0), (9.0, 9.0, 9.0)]
    ortho = load(write_ply(tmp_path / "in.ply", header, pack_records(XYZ, rows) + b"FACES",
                           line_end=b"\r\n"))
    out = tmp_path / "cell.ply"
    ortho.extract_all_cells([(0, 5, 0, 5, str(out))])
    expected = list(header)
    expected[2] = "element vertex 1"
    assert out.read_bytes() == header_bytes(expected) + pack_records(XYZ, rows[:1])


def test_item_beyond_the_fifth_is_ignored_and_tuple_subclass(tmp_path):
    class Cell(tuple):
        pass
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, [(1, 1, 1)]))
    ortho.extract_all_cells(cells=[(0, 2, 0, 2, str(tmp_path / "a.ply"), "ignored", None),
                                   Cell((0, 2, 0, 2, str(tmp_path / "b.ply")))])
    assert cell_rows(tmp_path / "a.ply") == cell_rows(tmp_path / "b.ply") == [(1.0, 1.0, 1.0)]


class Exploding:
    def __float__(self):
        raise ZeroDivisionError("from __float__")


@pytest.mark.parametrize("item, error, text", [
    ([0, 1, 0, 1, "x.ply"], TypeError, "'list' object cannot be converted to 'PyTuple'"),
    ((0, 1, 0, 1), IndexError, None),
    ((0, 1, "a", 1, "x.ply"), TypeError, None),
    ((0, 1, "a"), TypeError, None),  # item 2 fails before item 3 is missed
    ((0, 1, 0, 1, 5), TypeError, "'int' object cannot be converted to 'PyString'"),
    ((0, 1, 0, 1, b"x.ply"), TypeError, "'bytes' object cannot be converted to 'PyString'"),
    ((0, 1, 0, 1, "x\udc80.ply"), UnicodeEncodeError, None),
    ((0, 1, Exploding(), 1, "x.ply"), ZeroDivisionError, "from __float__"),
    ((0, 1, 0, 2**2000, "x.ply"), OverflowError, None),
])
def test_bad_cell_items_fail_before_anything_is_written(tmp_path, capfd, item, error, text):
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, [(0.5, 0.5, 0.5)]))
    first = tmp_path / "first.ply"
    with pytest.raises(error) as info:
        ortho.extract_all_cells([(0, 1, 0, 1, str(first)), item])
    assert type(info.value) is error
    assert not str(info.value).startswith("argument")
    if text is not None:
        assert str(info.value) == text
    assert not first.exists()
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("cells, text", [
    ((), "argument 'cells': 'tuple' object cannot be converted to 'PyList'"),
    (None, "argument 'cells': 'NoneType' object cannot be converted to 'PyList'"),
])
def test_cells_must_be_a_list(tmp_path, cells, text):
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, []))
    with pytest.raises(TypeError) as info:
        ortho.extract_all_cells(cells)
    assert str(info.value) == text


def test_list_changed_by_a_conversion_is_read_safely(tmp_path):
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, [(0.5, 0.5, 0.5)]))
    cells = []

    class Shrinking:
        def __float__(self):
            cells.clear()
            return 0.0
    cells += [(Shrinking(), 1, 0, 1, str(tmp_path / "a.ply")), (0, 1, 0, 1, str(tmp_path / "b.ply"))]
    ortho.extract_all_cells(cells)
    assert (tmp_path / "a.ply").exists() and not (tmp_path / "b.ply").exists()


def test_no_cells_and_no_vertices(tmp_path, capfd):
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, [(1, 1, 1)]))
    assert ortho.extract_all_cells([]) is None
    empty = load(write_vertex_ply(tmp_path / "none.ply", XYZ, []))
    empty.extract_all_cells([EVERYWHERE + (str(tmp_path / "cell.ply"),)])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.ply", "none.ply"]
    assert capfd.readouterr() == ("", "")


def test_empty_cell_leaves_an_existing_file_untouched(tmp_path):
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, [(1, 1, 1)]))
    old = tmp_path / "old.ply"
    old.write_bytes(b"keep me")
    ortho.extract_all_cells([(5, 6, 5, 6, str(old))])
    assert old.read_bytes() == b"keep me"


def test_unwritable_cell_is_reported_and_the_others_are_written(tmp_path, capfd):
    rows = xy_rows([(1.0, 1.0), (2.0, 2.0)])
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, rows))
    missing = str(tmp_path / "no" / "such" / "dir" / "cell.ply")
    directory = str(tmp_path)
    cells = [(0, 5, 0, 5, str(tmp_path / "a.ply")), (0, 5, 0, 5, missing),
             (0, 5, 0, 5, directory), (1.5, 5, 1.5, 5, str(tmp_path / "b.ply"))]
    assert ortho.extract_all_cells(cells) is None
    assert cell_rows(tmp_path / "a.ply") == rows
    assert cell_rows(tmp_path / "b.ply") == rows[1:]
    out, err = capfd.readouterr()
    assert out == ""
    assert sorted(err.splitlines(keepends=True)) == sorted([
        f"Failed to write PLY file {missing}: FileNotFoundError: "
        "No such file or directory (os error 2)\n",
        f"Failed to write PLY file {directory}: IsADirectoryError: Is a directory (os error 21)\n",
    ])
    # the description names the exception the same error raises when written directly
    with pytest.raises(FileNotFoundError):
        ortho.write_ply_file(missing, b"", 0)


def test_cells_naming_one_file_are_written_in_cell_order(tmp_path, capfd):
    rows = xy_rows([(float(i), float(i)) for i in range(10)])
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, rows))
    (tmp_path / "d").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "d")
    spellings = [str(tmp_path / "d" / "x.ply"), str(tmp_path / "d" / "." / "x.ply"),
                 str(tmp_path / "link" / "x.ply"), str(tmp_path / "d" / ".." / "d" / "x.ply")]
    for last in range(len(spellings)):
        cells = [(float(i), 9.0, 0.0, 9.0, spellings[i]) for i in range(last + 1)]
        # a cell that receives nothing does not change the outcome
        cells.append((100.0, 200.0, 0.0, 1.0, spellings[0]))
        ortho.extract_all_cells(cells)
        assert cell_rows(tmp_path / "d" / "x.ply") == rows[last:], last
    # an existing file reached through a hard link
    os.link(tmp_path / "d" / "x.ply", tmp_path / "hard.ply")
    ortho.extract_all_cells([(0, 9, 0, 9, str(tmp_path / "hard.ply")),
                             (5, 9, 0, 9, str(tmp_path / "d" / "x.ply"))])
    assert cell_rows(tmp_path / "hard.ply") == rows[5:]
    assert capfd.readouterr() == ("", "")


def test_cells_naming_one_file_through_a_dangling_link_are_written_in_cell_order(
        tmp_path, capfd, monkeypatch):
    # x.ply does not exist when the call starts, and the link leads to it all
    # the same. The large cell comes first, so that writing both at once
    # leaves the file at the large cell's length (or the large cell's file).
    rows = xy_rows([(float(i % 1000), float(i // 1000)) for i in range(100000)])
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, rows))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "lnk.ply").symlink_to("x.ply")
    small = (0.0, 1.0, 0.0, 1.0)
    ortho.extract_all_cells([small + ("alone.ply",)])
    for _ in range(3):  # two writers at once leave the small cell's file only by chance
        (tmp_path / "x.ply").unlink(missing_ok=True)
        ortho.extract_all_cells([EVERYWHERE + ("x.ply",), small + ("lnk.ply",)])
        assert (tmp_path / "x.ply").read_bytes() == (tmp_path / "alone.ply").read_bytes()
    assert cell_rows(tmp_path / "x.ply") == [rows[0], rows[1], rows[1000], rows[1001]]
    assert capfd.readouterr() == ("", "")


def test_offset_limit_of_the_cells(tmp_path, capfd):
    props = (("float", "x"), ("short", "y"))
    ortho = load(write_ply(tmp_path / "in.ply", vertex_header(1, props), record(("f", 1),
                                                                              ("h", 2))))
    out = tmp_path / "cell.ply"
    fault_of(lambda: ortho.extract_all_cells([EVERYWHERE + (str(out),)]))
    assert not out.exists()
    err = capfd.readouterr().err
    assert err != ""  # the report of the fault
    empty = load(write_ply(tmp_path / "none.ply", vertex_header(0, props)))
    empty.extract_all_cells([EVERYWHERE + (str(out),)])
    assert not out.exists()


def test_methods_and_class_rules(tmp_path):
    ortho = load(write_vertex_ply(tmp_path / "in.ply", XYZ, [(1, 1, 1)]))
    assert OrthoCells.__name__ == "OrthoCells"
    assert OrthoCells is _core.OrthoCells
    assert [n for n in ("get_bounds", "write_ply_file", "extract_all_cells")
            if callable(getattr(ortho, n))] == ["get_bounds", "write_ply_file",
                                                 "extract_all_cells"]
    with pytest.raises(AttributeError):
        ortho.header_lines = []
    with pytest.raises(TypeError) as info:
        ortho.extract_all_cells([], [])
    assert str(info.value) == ("OrthoCells.extract_all_cells() takes 1 positional arguments "
                               "but 2 were given")
    with pytest.raises(TypeError) as info:
        ortho.write_ply_file("a", b"", 0, vertex_count=0)
    assert str(info.value) == ("OrthoCells.write_ply_file() got multiple values for argument "
                               "'vertex_count'")


@pytest.mark.skipif(IS_PYPY, reason="PyPy drops the docs of methods of extension types")
def test_method_docs():
    assert OrthoCells.get_bounds.__text_signature__ == "($self)"
    assert OrthoCells.write_ply_file.__text_signature__ == (
        "($self, output_path, vertex_data, vertex_count)")
    assert OrthoCells.extract_all_cells.__text_signature__ == "($self, cells)"


# ---- progress bars ----

BAR_SCRIPT = """
import sys
from tarnbeck.splat import OrthoCells
ortho = OrthoCells(sys.argv[1])
ortho.extract_all_cells([(-1e9, 1e9, -1e9, 1e9, sys.argv[2]), (5.0, 6.0, 5.0, 6.0, sys.argv[3])])
"""


def run_on_terminal(args, env=None):
    """Runs the bar script with standard error on a pseudo-terminal 200
    columns wide and standard output on a pipe; returns (stdout, terminal)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    child_env = dict(os.environ, **(env or {}))
    for name in ("CLICOLOR_FORCE", "NO_COLOR"):
        child_env.pop(name, None)
    child = subprocess.Popen([sys.executable, "-c", BAR_SCRIPT, *map(str, args)],
                             stdout=subprocess.PIPE, stderr=slave, env=child_env)
    os.close(slave)
    chunks = []
    deadline = time.monotonic() + 60
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([master], [], [], left)[0]:
                child.kill()
                child.communicate()
                pytest.fail(f"the bar script still ran after 60 s; its terminal: {b''.join(chunks)!r}")
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the child closed the terminal
                break
            if not chunk:
                break
            chunks.append(chunk)
        out, _ = child.communicate(timeout=60)
    finally:
        os.close(master)
    code = child.returncode
    screen = b"".join(chunks).decode()
    if code != 0:
        raise subprocess.CalledProcessError(code, "bar script", screen, screen)
    return out, screen


def full_bar():
    return re.escape("[" + "█" * 40 + "]")


def test_three_bars_on_a_terminal(tmp_path):
    rows = [(float(i), 0.0, 0.0) for i in range(10)]
    source = tmp_path / "data" / "scene.ply"
    source.parent.mkdir()
    write_vertex_ply(source, XYZ, rows)
    out, screen = run_on_terminal([source, tmp_path / "a.ply", tmp_path / "b.ply"])
    assert out == b""
    rate = r"\((?:\d{1,3}(?:,\d{3})*(?:\.\d+)?)/s\)"
    for pattern in [
        r"Reading scene\.ply \[░{40}\] 0 B/120 B \(0s\)",
        r"PLY data loaded " + full_bar() + r" 120 B/120 B \(0s\)",
        r"Assigning splats to cells \[░{40}\] 0/10 " + rate,
        r"Assignment complete " + full_bar() + r" 10/10 " + rate,
        r"Writing cell PLY files \[░{40}\] 0/2 " + rate,
        r"Cell PLY files written " + full_bar() + r" 2/2 " + rate,
    ]:
        assert re.search(pattern, screen), (pattern, screen)
    order = [screen.index(m) for m in ("Reading scene.ply", "PLY data loaded",
                                       "Assigning splats", "Assignment complete",
                                       "Writing cell PLY files", "Cell PLY files written")]
    assert order == sorted(order)
    assert "\x1b[36m" not in screen  # standard output is no terminal: no colours
    assert cell_rows(tmp_path / "a.ply") == rows


def test_byte_bar_counts_the_block_in_chunks(tmp_path):
    count = 100_000  # 1.2 MB: one chunk of 1 MiB and the rest
    xyz = np.zeros((count, 3), dtype="<f4")
    source = write_ply(tmp_path / "big.ply", vertex_header(count), xyz.tobytes())
    _, screen = run_on_terminal([source, tmp_path / "a.ply", tmp_path / "b.ply"])
    assert re.search(r"Reading big\.ply \[█{34}░{6}\] 1\.00 MiB/1\.14 MiB", screen), screen
    assert re.search(r"PLY data loaded " + full_bar() + r" 1\.14 MiB/1\.14 MiB \(0s\)", screen)


@pytest.mark.parametrize("count, moved", [(100_000, True), (99_999, False)])
def test_assigning_bar_moves_once_per_hundred_thousand(tmp_path, count, moved):
    xyz = np.zeros((count, 3), dtype="<f4")
    source = write_ply(tmp_path / "in.ply", vertex_header(count), xyz.tobytes())
    _, screen = run_on_terminal([source, tmp_path / "a.ply", tmp_path / "b.ply"])
    in_progress = re.findall(r"Assigning splats to cells \[(.{40})\] (\d+)/(\d+)", screen)
    assert in_progress[0] == ("░" * 40, "0", str(count))
    later = in_progress[1:]
    if moved:
        assert later == [("█" * 40, str(count), str(count))]
    else:
        assert later == []
    assert re.search(r"Assignment complete " + full_bar() + f" {count}/{count} ", screen)


def test_failing_loads_and_their_bars(tmp_path):
    # A regular file too short for its count fails before any bar is shown.
    short = write_ply(tmp_path / "short.ply", vertex_header(1000), b"\0" * 100)
    with pytest.raises(subprocess.CalledProcessError) as info:
        run_on_terminal([short, "a", "b"])
    assert "OSError: failed to fill whole buffer" in info.value.output
    assert "Reading" not in info.value.output

    # A pipe has no size to bound the block by and cannot be positioned at
    # it: it is refused as it is opened (without waiting for a writer),
    # before anything is read.
    fifo = tmp_path / "fifo.ply"
    os.mkfifo(fifo)
    with pytest.raises(subprocess.CalledProcessError) as info:
        run_on_terminal([fifo, "a", "b"])
    assert f"\r\nOSError: {fifo} is a named pipe, not a regular file\r\n" in info.value.output
    assert "Reading" not in info.value.output


def test_nothing_on_standard_error_when_it_is_a_file(tmp_path):
    rows = [(float(i), 0.0, 0.0) for i in range(10)]
    source = write_vertex_ply(tmp_path / "scene.ply", XYZ, rows)
    with open(tmp_path / "err.txt", "wb") as err:
        child = subprocess.run([sys.executable, "-c", BAR_SCRIPT, str(source),
                                str(tmp_path / "a.ply"), str(tmp_path / "b.ply")],
                               stdout=subprocess.PIPE, stderr=err, timeout=60)
    assert child.returncode == 0
    assert child.stdout == b""
    assert (tmp_path / "err.txt").read_bytes() == b""
