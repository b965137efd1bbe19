"""Writing tools in a process whose standard descriptors are closed.

A process started with `>&-`, or a daemon that closed descriptors 0-2, hands
the next opened file the lowest free descriptor: a file the module opened
there would take the console's lines for that descriptor. Each case runs a
tool in a child process started with some of the descriptors closed and
compares every file it wrote, byte for byte, with a run of the same tool with
all of them open.
"""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from colmap_builder import Camera, Point3D, image_at, obs, write_model  # noqa: E402
from ply_builder import XYZ, write_vertex_ply  # noqa: E402

SPLAT = XYZ + (("float", "scale_0"), ("float", "scale_1"), ("float", "scale_2"),
               ("float", "opacity"))
RGB = XYZ + (("uchar", "red"), ("uchar", "green"), ("uchar", "blue"))
CELLS = 40  # half of them in a folder that does not exist
ROUNDS = 4  # extractions, each into a folder of its own


def make_inputs(folder):
    folder.mkdir()
    for name, first in (("a", 0.0), ("b", 10.0)):
        write_vertex_ply(folder / f"{name}.ply", XYZ,
                         [(first + i, first + i + 0.5, 1.0) for i in range(3)])
    # scale -5 is kept below max_area 1, scale 2 is not
    write_vertex_ply(folder / "splats.ply", SPLAT,
                     [(float(i), 0.0, 0.0, *([-5.0 if i % 3 else 2.0] * 3), float(i))
                      for i in range(12)])
    write_vertex_ply(folder / "cloud.ply", RGB,
                     [(float(i), float(i) / 2, 1.0, i, 2 * i, 3 * i) for i in range(20)])
    write_vertex_ply(folder / "cells.ply", XYZ,
                     [(float(i % 5), float(i // 5), float(i)) for i in range(2000)])
    write_model(folder / "model", [Camera(1), Camera(2, model_id=2)],
                [image_at(1, 1, 0.5, 0.5, 0, [obs(7), obs(8)]),
                 image_at(2, 2, 0.25, 0.75, 3, [obs(7)]),
                 image_at(3, 1, 5, 5, 0, [obs(8)])],
                [Point3D(7, (0.5, 0.5, 0.5), track=[(1, 0), (2, 0)]),
                 Point3D(8, (5, 5, 0), track=[(1, 1), (3, 0)])])


# What the child runs, with `src` the inputs' folder and `out` an empty one.
TOOLS = {
    "cleanup": """
from tarnbeck.splat import cleanup_splats
cleanup_splats(json.dumps({"input_file": f"{src}/splats.ply", "output_file": f"{out}/kept.ply",
                           "discarded_file": f"{out}/discarded.ply", "max_area": 1.0}))
""",
    "merge": """
from tarnbeck.splat import merge_ply_files_py
merge_ply_files_py(json.dumps({"input_files": [f"{src}/a.ply", f"{src}/b.ply"],
                               "output_file": f"{out}/merged.ply"}))
""",
    "split_ply": """
from tarnbeck.splat import _core
config = _core.Config(f"{src}/cloud.ply")
config.add_patch(_core.Patch(f"{out}/all.bin"))
config.add_patch(_core.Patch.with_bounds(f"{out}/low.bin", 0.0, 0.0, 9.5, 100.0))
config.add_patch(_core.Patch.with_bounds(f"{out}/high.bin", 9.5, 0.0, 100.0, 100.0))
_core.split_ply(config)
""",
    "extract_all_cells": f"""
from tarnbeck.splat import OrthoCells
ortho = OrthoCells(f"{{src}}/cells.ply")
for r in range({ROUNDS}):
    os.mkdir(f"{{out}}/{{r}}")
    ortho.extract_all_cells([(i % 5 - 0.5, i % 5 + 0.5, -1.0, 1e9,
                              f"{{out}}/{{r}}/{{'missing/' if i % 2 else ''}}cell_{{i:02}}.ply")
                             for i in range({CELLS})])
""",
    "write_ply_file": """
from tarnbeck.splat import OrthoCells
ortho = OrthoCells(f"{src}/cells.ply")
ortho.write_ply_file(f"{out}/written.ply", bytes(range(24)), 2)
""",
    "split_cameras_json": """
from tarnbeck.splat import split_cameras_json
split_cameras_json(json.dumps({
    "input_path": f"{src}/model", "min_z": -1, "max_z": 5, "save_points3d": True,
    "patches": [{"min_x": 0, "min_y": 0, "max_x": 1, "max_y": 1, "output_path": f"{out}/p1"},
                {"min_x": 0, "min_y": 0, "max_x": 9, "max_y": 9, "output_path": f"{out}/p2"}]}))
""",
}

# The child checks that the descriptors it was started without are closed,
# runs the tool and reports on a pipe of its own above them.
CHILD = """
import json, os, sys, traceback
report, closed, src, out = int(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3], sys.argv[4]
try:
    def is_open(fd):
        try:
            os.fstat(fd)
            return True
        except OSError:
            return False
    assert [fd for fd in range(3) if not is_open(fd)] == closed, "not started as asked"
    exec(sys.argv[5])
    message = "ok"
except BaseException:
    message = traceback.format_exc()
os.write(report, message.encode())
"""

CLOSED_SETS = [(1,), (2,), (0, 1), (1, 2), (0, 1, 2)]


def run_tool(src, tool, out, closed):
    """Runs the tool in a child started without the descriptors `closed`;
    returns the child's (stdout, stderr) and every file in out, by name."""
    return run_child(TOOLS[tool], src, out, closed)


def run_child(code, src, out, closed):
    """run_tool for any code that the child runs in place of a tool."""
    out.mkdir()
    read_end, write_end = os.pipe()
    try:
        child = subprocess.run(
            [sys.executable, "-c", CHILD, str(write_end), json.dumps(list(closed)),
             str(src), str(out), code],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            pass_fds=(write_end,), preexec_fn=lambda: [os.close(fd) for fd in closed],
            timeout=60)
        os.close(write_end)
        write_end = -1
        report = b""
        while chunk := os.read(read_end, 65536):
            report += chunk
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
    assert report.decode() == "ok", child.stderr.decode(errors="replace")
    files = {str(p.relative_to(out)): p.read_bytes() for p in sorted(out.rglob("*"))
             if p.is_file()}
    return child.stdout, child.stderr, files


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """Each tool's console text and files with every descriptor open."""
    tmp_path = tmp_path_factory.mktemp("open")
    make_inputs(tmp_path / "in")
    return tmp_path / "in", {tool: run_tool(tmp_path / "in", tool, tmp_path / tool, ())
                             for tool in TOOLS}


def test_reference_runs_print_and_write(reference):
    # The runs that the others are compared with print on both descriptors
    # and write files, so that lines would have somewhere to land.
    _, runs = reference
    assert b"Concatenating vertex data...\n" in runs["merge"][0]
    assert b"PLY cleanup process completed in " in runs["cleanup"][0]
    failures = runs["extract_all_cells"][1].decode().splitlines()
    assert len(failures) == ROUNDS * CELLS // 2
    assert all(line.startswith("Failed to write PLY file ") for line in failures)
    assert sorted(runs["extract_all_cells"][2]) == [f"{r}/cell_{i:02}.ply" for r in range(ROUNDS)
                                                    for i in range(0, CELLS, 2)]
    assert sorted(runs["cleanup"][2]) == ["discarded.ply", "kept.ply"]
    assert all(files for _, _, files in runs.values())


@pytest.mark.parametrize("closed", CLOSED_SETS, ids=lambda c: "closed " + "+".join(map(str, c)))
@pytest.mark.parametrize("tool", list(TOOLS))
def test_files_are_those_of_a_run_with_the_descriptors_open(reference, tmp_path, tool, closed):
    src, runs = reference
    _, _, files = run_tool(src, tool, tmp_path / "out", closed)
    expected = runs[tool][2]
    assert list(files) == list(expected)
    for name, data in files.items():
        assert data == expected[name], name


# An open that fails while a standard descriptor is closed (and so held by a
# placeholder meanwhile) fails with its own error: closing the placeholders
# afterwards must not put another error number, or none, in its place.
FAILED_OPEN = """
from tarnbeck.splat import cleanup_splats
try:
    cleanup_splats(json.dumps({"input_file": f"{src}/splats.ply",
                               "output_file": f"{out}/missing/kept.ply", "max_area": 1.0}))
except OSError as error:
    assert error.args == ("No such file or directory (os error 2)",), repr(error)
else:
    raise AssertionError("the output in a missing folder was opened")
"""


@pytest.mark.parametrize("closed", [(0,), (1,), (2,)], ids=lambda c: f"closed {c[0]}")
def test_a_failed_open_reports_its_own_error(reference, tmp_path, closed):
    src, _ = reference
    _, _, files = run_child(FAILED_OPEN, src, tmp_path / "out", closed)
    assert files == {}
