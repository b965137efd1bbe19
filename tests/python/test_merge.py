import json
import os
import re
import shutil
import sys
from pathlib import Path

import numpy as np
import plyfile
import pytest

from tarnbeck.splat import _core

sys.path.insert(0, str(Path(__file__).parent))
from ply_builder import (  # noqa: E402
    SPLAT_PROPERTIES,
    XYZ,
    header_bytes,
    pack_records,
    vertex_header,
    write_ply,
    write_vertex_ply,
)

ELAPSED = r"\d+(?:\.\d+)?(?:s|ms|µs|ns)"
VECTORS = Path(__file__).parent.parent / "data" / "json" / "merge.jsonl"


def merge(inputs, output):
    return _core.merge_ply_files_py(
        json.dumps({"input_files": [str(p) for p in inputs], "output_file": str(output)}))


def xyz_file(path, count, first=0.0):
    rows = [(first + i, first + i + 0.25, first + i + 0.5) for i in range(count)]
    return write_vertex_ply(path, XYZ, rows)


def data_of(path):
    content = Path(path).read_bytes()
    end = content.index(b"end_header\n") + len(b"end_header\n")
    return content[end:]


def header_of(path):
    content = Path(path).read_bytes()
    return content[:content.index(b"end_header\n") + len(b"end_header\n")]


def success_lines(inputs, counts, output):
    """The full standard output of a successful merge, as a pattern."""
    total = sum(counts)
    lines = ["Starting PLY merge process...", "Reading PLY headers and counting vertices..."]
    lines += [f"  {re.escape(str(p))}: {c} vertices" for p, c in zip(inputs, counts)]
    lines.append(f"Total vertices across all files: {total}")
    lines.append("Concatenating vertex data...")
    for p, c in zip(inputs, counts):
        lines.append(f"  Reading vertex data from {re.escape(str(p))}\\.\\.\\.")
        lines.append(f"    Added {c} vertices in {ELAPSED}")
    lines.append(f"PLY merge process completed in {ELAPSED}")
    lines.append(f"Successfully merged {len(inputs)} files into {re.escape(str(output))}")
    lines.append(f"Total vertices: {total}")
    return "".join(line + "\n" for line in lines)


# ---- successful merges ----

def test_two_inputs_are_joined_in_order(tmp_path, capfd):
    a = xyz_file(tmp_path / "a.ply", 3)
    b = xyz_file(tmp_path / "b.ply", 4, first=100.0)
    out = tmp_path / "out.ply"
    assert merge([a, b], out) is None

    assert header_of(out) == header_bytes(vertex_header(7))
    assert data_of(out) == data_of(a) + data_of(b)
    assert re.fullmatch(success_lines([a, b], [3, 4], out), capfd.readouterr().out)


def test_array_form_and_existing_output_is_overwritten(tmp_path, capfd):
    a = xyz_file(tmp_path / "a.ply", 2)
    out = tmp_path / "out.ply"
    out.write_bytes(b"old content that is longer than the merged file " * 10)
    _core.merge_ply_files_py(json.dumps([[str(a), str(a)], str(out)]))
    assert out.read_bytes() == header_bytes(vertex_header(4)) + data_of(a) * 2
    assert re.fullmatch(success_lines([a, a], [2, 2], out), capfd.readouterr().out)


def test_bytes_after_the_records_and_differing_properties_are_copied(tmp_path, capfd):
    face = ["element face 1", "property list uchar int vertex_indices"]
    a = write_ply(tmp_path / "a.ply", vertex_header(1, extra_lines=face),
                  pack_records(XYZ, [(1, 2, 3)]) + b"\x03\x00\x00\x00\x00" + b"TRAIL")
    props_b = (("double", "x"), ("uchar", "red"))
    b = write_ply(tmp_path / "b.ply", vertex_header(2, props_b),
                  pack_records(props_b, [(1.5, 7), (2.5, 8)]) + b"\n\nend")
    out = tmp_path / "out.ply"
    merge([a, b], out)
    assert out.read_bytes() == (
        header_bytes(vertex_header(3, extra_lines=face)) + data_of(a) + data_of(b))
    assert data_of(a).endswith(b"TRAIL") and data_of(b).endswith(b"\n\nend")
    capfd.readouterr()


@pytest.mark.parametrize("count_line, count", [
    ("element vertex +12", 12),
    ("element vertex 012", 12),
    ("element vertex  12", 12),
])
def test_count_not_in_plain_form_stays_in_the_header(tmp_path, capfd, count_line, count):
    lines = ["ply", "format binary_little_endian 1.0", count_line,
             "property float x", "property float y", "property float z", "end_header"]
    records = pack_records(XYZ, [(i, i, i) for i in range(count)])
    a = write_ply(tmp_path / "a.ply", lines, records)
    b = xyz_file(tmp_path / "b.ply", 1)
    out = tmp_path / "out.ply"
    merge([a, b], out)
    assert out.read_bytes() == header_bytes(lines) + records + data_of(b)
    printed = capfd.readouterr().out
    assert f"  {a}: 12 vertices\n" in printed
    assert "Total vertices across all files: 13\n" in printed
    assert printed.endswith("Total vertices: 13\n")


@pytest.mark.parametrize("line, count", [
    ("element vertex", 0),
    ("element vertex_x 5", 5),
    ("  element vertex 6  ", 6),
    ("element vertex\t8 trailing words", 8),
    ("element vertex\u00a09", 9),
    ("element verte 5", 0),
], ids=["no count", "no blank after prefix", "blanks around", "tab and more words",
        "no-break space", "short prefix"])
def test_vertex_line_forms(tmp_path, capfd, line, count):
    a = write_ply(tmp_path / "a.ply", ["ply", line, "end_header"], b"DATA")
    out = tmp_path / "out.ply"
    merge([a], out)
    assert f"  {a}: {count} vertices\n" in capfd.readouterr().out
    assert data_of(out) == b"DATA"


def test_later_vertex_line_and_crlf_lines(tmp_path, capfd):
    lines = ["ply", "element vertex 2", "element vertex 3", "end_header\r"]
    a = write_ply(tmp_path / "a.ply", lines, b"XYZ")
    b = xyz_file(tmp_path / "b.ply", 1)
    out = tmp_path / "out.ply"
    merge([a, b], out)
    # the count searched for is the one that counted (3); the other line stays
    assert out.read_bytes() == header_bytes(
        ["ply", "element vertex 2", "element vertex 4", "end_header\r"]) + b"XYZ" + data_of(b)
    assert "Total vertices across all files: 4\n" in capfd.readouterr().out


def test_replacement_also_hits_longer_text(tmp_path, capfd):
    lines = ["ply", "comment element vertex 10 in a comment", "comment element vertex 1x",
             "element vertex 1", "property float x", "property float y", "property float z",
             "end_header"]
    a = write_ply(tmp_path / "a.ply", lines, pack_records(XYZ, [(0, 0, 0)]))
    b = xyz_file(tmp_path / "b.ply", 2)
    out = tmp_path / "out.ply"
    merge([a, b], out)
    expected = [line.replace("element vertex 1", "element vertex 3") for line in lines]
    assert expected[1] == "comment element vertex 30 in a comment"
    assert header_of(out) == header_bytes(expected)
    capfd.readouterr()


def test_first_input_without_vertex_line_replaces_count_zero(tmp_path, capfd):
    lines = ["ply", "comment element vertex 0", "comment element vertex 5", "end_header"]
    a = write_ply(tmp_path / "a.ply", lines, b"")
    b = xyz_file(tmp_path / "b.ply", 5)
    out = tmp_path / "out.ply"
    merge([a, b], out)
    assert out.read_bytes() == header_bytes(
        ["ply", "comment element vertex 5", "comment element vertex 5", "end_header"]) + data_of(b)
    capfd.readouterr()


def test_file_without_end_header_is_all_header(tmp_path, capfd):
    whole = b"ply\nelement vertex 2\nno end of header here\nlast line without line feed"
    a = tmp_path / "a.ply"
    a.write_bytes(whole)
    b = xyz_file(tmp_path / "b.ply", 3)
    out = tmp_path / "out.ply"

    merge([a, b], out)  # first: its whole content is the header
    assert out.read_bytes() == whole.replace(b"element vertex 2", b"element vertex 5") + data_of(b)
    merge([b, a], out)  # later: it contributes no data
    assert out.read_bytes() == header_bytes(vertex_header(5)) + data_of(b)
    printed = capfd.readouterr().out
    assert f"  {a}: 2 vertices\n" in printed
    assert f"    Added 2 vertices in " in printed


def test_empty_first_input_gives_an_empty_header(tmp_path, capfd):
    a = tmp_path / "empty.ply"
    a.write_bytes(b"")
    b = xyz_file(tmp_path / "b.ply", 2)
    out = tmp_path / "out.ply"
    merge([a, b], out)
    assert out.read_bytes() == data_of(b)
    assert re.fullmatch(success_lines([a, b], [0, 2], out), capfd.readouterr().out)


def test_total_wraps_modulo_two_to_the_64(tmp_path, capfd):
    big = 2**64 - 1
    a = write_ply(tmp_path / "a.ply", ["ply", f"element vertex {big}", "end_header"], b"")
    b = write_ply(tmp_path / "b.ply", ["ply", "element vertex 3", "end_header"], b"")
    out = tmp_path / "out.ply"
    merge([a, b], out)
    assert out.read_bytes() == header_bytes(["ply", "element vertex 2", "end_header"])
    assert "Total vertices: 2\n" in capfd.readouterr().out


def test_large_inputs_are_copied_exactly(tmp_path, capfd):
    rng = np.random.default_rng(5)
    blobs = [rng.integers(0, 256, n, dtype=np.uint8).tobytes() for n in (8191, 8192, 70001)]
    paths = [write_ply(tmp_path / f"{i}.ply", ["ply", "element vertex 1", "end_header"], blob)
             for i, blob in enumerate(blobs)]
    out = tmp_path / "out.ply"
    merge(paths, out)
    assert out.read_bytes() == header_bytes(
        ["ply", "element vertex 3", "end_header"]) + b"".join(blobs)
    capfd.readouterr()


@pytest.mark.parametrize("counts", [[5], [3, 0, 7], [1000, 1, 2500, 17]])
def test_splat_files_load_in_plyfile(tmp_path, capfd, counts):
    rng = np.random.default_rng(len(counts))
    dtype = [(name, "<f4") for _, name in SPLAT_PROPERTIES]
    arrays = []
    paths = []
    for i, n in enumerate(counts):
        values = rng.standard_normal((n, len(dtype))).astype("<f4")
        array = np.empty(n, dtype=dtype)
        for j, (name, _) in enumerate(dtype):
            array[name] = values[:, j]
        arrays.append(array)
        path = tmp_path / f"part{i}.ply"
        plyfile.PlyData([plyfile.PlyElement.describe(array, "vertex")],
                        text=False, byte_order="<").write(str(path))
        paths.append(path)
    out = tmp_path / "merged.ply"
    merge(paths, out)

    loaded = plyfile.PlyData.read(str(out))
    vertex = loaded["vertex"]
    assert vertex.count == sum(counts)
    expected = np.concatenate(arrays)
    for name, _ in dtype:
        np.testing.assert_array_equal(vertex[name], expected[name])
    assert re.fullmatch(success_lines(paths, counts, out), capfd.readouterr().out)


# ---- the configuration text ----

def load_vectors():
    return [json.loads(line) for line in VECTORS.read_text().splitlines() if line.strip()]


def test_json_vectors(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    counts = {"a.ply": 1, "b.ply": 2}
    for name, n in counts.items():
        xyz_file(tmp_path / name, n)
    vectors = load_vectors()
    assert vectors
    for vector in vectors:
        kind, _, rest = vector["expect"].partition(" ")
        if kind == "ERR":
            with pytest.raises(ValueError) as info:
                _core.merge_ply_files_py(vector["text"])
            assert type(info.value) is ValueError
            assert str(info.value) == "JSON parse error: " + rest, vector["text"]
            assert capfd.readouterr().out == ""
            continue
        assert kind == "OK"
        expected = json.loads(rest)
        inputs, output = expected["input_files"], expected["output_file"]
        if not inputs:
            with pytest.raises(ValueError, match="^No input files provided for merging.$"):
                _core.merge_ply_files_py(vector["text"])
            assert capfd.readouterr().out == "Starting PLY merge process...\n"
            continue
        _core.merge_ply_files_py(vector["text"])
        total = sum(counts[p] for p in inputs)
        assert header_of(output) == header_bytes(vertex_header(total)), vector["text"]
        assert data_of(output) == b"".join(data_of(p) for p in inputs)
        printed = capfd.readouterr().out
        assert re.fullmatch(success_lines(inputs, [counts[p] for p in inputs], output), printed)
        os.remove(output)


def test_config_json_must_be_text(capfd):
    with pytest.raises(TypeError, match="^argument 'config_json': "):
        _core.merge_ply_files_py(b"{}")
    with pytest.raises(TypeError, match=re.escape(
            "merge_ply_files_py() missing 1 required positional argument: 'config_json'")):
        _core.merge_ply_files_py()
    assert capfd.readouterr().out == ""


# ---- failures ----

def test_empty_input_list(tmp_path, capfd):
    out = tmp_path / "out.ply"
    with pytest.raises(ValueError) as info:
        merge([], out)
    assert str(info.value) == "No input files provided for merging."
    assert capfd.readouterr().out == "Starting PLY merge process...\n"
    assert not out.exists()


def test_missing_first_input_is_plain_os_error(tmp_path, capfd):
    out = tmp_path / "out.ply"
    with pytest.raises(OSError) as info:
        merge([tmp_path / "missing.ply"], out)
    assert type(info.value) is OSError
    assert info.value.errno is None
    assert info.value.args == ("No such file or directory (os error 2)",)
    assert str(info.value).endswith(" (os error 2)")
    assert capfd.readouterr().out == (
        "Starting PLY merge process...\nReading PLY headers and counting vertices...\n")
    assert not out.exists()


def test_missing_third_input_leaves_the_output_alone(tmp_path, capfd):
    a = xyz_file(tmp_path / "a.ply", 3)
    b = xyz_file(tmp_path / "b.ply", 4)
    missing = tmp_path / "c.ply"
    out = tmp_path / "out.ply"
    with pytest.raises(OSError) as info:
        merge([a, b, missing], out)
    assert type(info.value) is OSError
    assert capfd.readouterr().out == (
        "Starting PLY merge process...\nReading PLY headers and counting vertices...\n"
        f"  {a}: 3 vertices\n  {b}: 4 vertices\n")
    assert not out.exists()

    out.write_bytes(b"keep me")  # an existing output is not truncated either
    with pytest.raises(OSError):
        merge([a, b, missing], out)
    assert out.read_bytes() == b"keep me"
    capfd.readouterr()


@pytest.mark.parametrize("header, text", [
    ([b"ply", b"element vertex -5", b"end_header"], "invalid digit found in string"),
    ([b"ply", b"element vertex 99999999999999999999", b"end_header"],
     "number too large to fit in target type"),
    ([b"ply", b"element vertex +", b"end_header"], "invalid digit found in string"),
    ([b"ply", b"element vertex 5x", b"end_header"], "invalid digit found in string"),
    ([b"ply", b"comment \xff\xfe", b"end_header"], "stream did not contain valid UTF-8"),
], ids=["negative", "too large", "lone sign", "trailing letter", "not utf-8"])
def test_bad_headers_are_plain_os_errors(tmp_path, capfd, header, text):
    good = xyz_file(tmp_path / "good.ply", 1)
    bad = write_ply(tmp_path / "bad.ply", header, b"")
    out = tmp_path / "out.ply"
    with pytest.raises(OSError) as info:
        merge([good, bad], out)
    assert type(info.value) is OSError
    assert info.value.args == (text,)
    assert info.value.errno is None
    assert capfd.readouterr().out.endswith(f"  {good}: 1 vertices\n")
    assert not out.exists()


def test_directory_as_input_is_plain_os_error(tmp_path, capfd):
    with pytest.raises(OSError) as info:
        merge([tmp_path], tmp_path / "out.ply")
    assert type(info.value) is OSError
    assert str(info.value).endswith(" (os error 21)")
    capfd.readouterr()


def test_output_that_cannot_be_created(tmp_path, capfd):
    a = xyz_file(tmp_path / "a.ply", 1)
    out = tmp_path / "no" / "such" / "dir" / "out.ply"
    with pytest.raises(OSError) as info:
        merge([a], out)
    assert type(info.value) is OSError
    assert str(info.value) == "No such file or directory (os error 2)"
    assert capfd.readouterr().out.endswith("Total vertices across all files: 1\n")
    assert not (tmp_path / "no").exists()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("data_size, last_line", [
    (100, "    Added 1 vertices in "),      # everything waits in the buffer: the flush fails
    (100000, "  Reading vertex data from "),  # a large copy fails while writing
])
def test_write_failures_are_plain_os_errors(tmp_path, capfd, data_size, last_line):
    a = write_ply(tmp_path / "a.ply", ["ply", "element vertex 1", "end_header"],
                  b"x" * data_size)
    with pytest.raises(OSError) as info:
        merge([a], "/dev/full")
    assert type(info.value) is OSError
    assert str(info.value) == "No space left on device (os error 28)"
    printed = capfd.readouterr().out
    assert printed.splitlines()[-1].startswith(last_line)
    assert "completed" not in printed


# ---- an output that is also an input ----

@pytest.mark.parametrize("how", ["same path", "other spelling", "hard link", "symbolic link"])
def test_output_that_is_an_input_is_refused(tmp_path, capfd, how):
    a = xyz_file(tmp_path / "a.ply", 3)
    b = xyz_file(tmp_path / "b.ply", 4)
    if how == "same path":
        out = b
    elif how == "other spelling":
        out = f"{tmp_path}/./b.ply"  # pathlib would drop the "."
    elif how == "hard link":
        out = tmp_path / "link.ply"
        os.link(b, out)
    else:
        out = tmp_path / "link.ply"
        os.symlink(b, out)
    before = b.read_bytes()
    with pytest.raises(ValueError) as info:
        merge([a, b], out)
    assert type(info.value) is ValueError
    assert str(info.value) == f"Output file is also an input file: {out}"
    assert b.read_bytes() == before
    assert capfd.readouterr().out == (
        "Starting PLY merge process...\nReading PLY headers and counting vertices...\n"
        f"  {a}: 3 vertices\n  {b}: 4 vertices\nTotal vertices across all files: 7\n")


def test_header_errors_come_before_the_output_check(tmp_path, capfd):
    a = xyz_file(tmp_path / "a.ply", 3)
    with pytest.raises(OSError) as info:
        merge([a, tmp_path / "missing.ply"], a)
    assert type(info.value) is OSError
    assert a.read_bytes() == header_bytes(vertex_header(3)) + data_of(a)
    capfd.readouterr()


def test_copy_of_an_input_is_a_different_file(tmp_path, capfd):
    a = xyz_file(tmp_path / "a.ply", 3)
    out = tmp_path / "out.ply"
    shutil.copy(a, out)
    merge([a, out], out.with_name("final.ply"))
    merge([a], out)  # same content, other file: allowed
    assert out.read_bytes() == a.read_bytes()
    capfd.readouterr()
