import ctypes
import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from tarnbeck.splat import _core

sys.path.insert(0, str(Path(__file__).parent))
from colmap_builder import (  # noqa: E402
    NO_POINT3D,
    Camera,
    Image,
    Point3D,
    cameras_bytes,
    image_at,
    images_bytes,
    obs,
    points3d_bytes,
    read_cameras,
    read_images,
    read_points3d,
    write_model,
)
from conftest import IS_PYPY  # noqa: E402

VECTORS = Path(__file__).parent.parent / "data" / "json" / "split_cameras.jsonl"
FAILED = "Camera splitting failed: "
KEYS = {"cameras_loaded", "images_loaded", "points3d_loaded", "patches_written",
        "total_cameras_written", "total_images_written", "total_points3d_written"}


def patch(min_x, min_y, max_x, max_y, output_path):
    return {"min_x": min_x, "min_y": min_y, "max_x": max_x, "max_y": max_y,
            "output_path": str(output_path)}


def split(input_path, patches, save_points3d=True, min_z=-100, max_z=100):
    return _core.split_cameras_json(json.dumps({
        "input_path": str(input_path), "min_z": min_z, "max_z": max_z,
        "save_points3d": save_points3d, "patches": patches}))


def split_failure(*args, **kwargs):
    with pytest.raises(RuntimeError) as caught:
        split(*args, **kwargs)
    assert type(caught.value) is RuntimeError
    assert len(caught.value.args) == 1
    text = caught.value.args[0]
    assert text.startswith(FAILED)
    return text[len(FAILED):]


def small_model(directory):
    """Two images inside the unit square (z 0 and 3), one outside."""
    return write_model(
        directory,
        [Camera(1), Camera(2, model_id=2)],
        [image_at(1, 1, 0.5, 0.5, 0, [obs(7), obs(8)]),
         image_at(2, 2, 0.25, 0.75, 3, [obs(7)]),
         image_at(3, 1, 5, 5, 0, [obs(8)])],
        [Point3D(7, (0.5, 0.5, 0.5), track=[(1, 0), (2, 0)]),
         Point3D(8, (5, 5, 0), track=[(1, 1), (3, 0)])])


# ---- the configuration text ----

def vectors():
    with open(VECTORS, encoding="utf-8") as f:
        rows = [json.loads(line) for line in f if line.strip()]
    return [r for r in rows if r["kind"] == "split_cameras"]


@pytest.mark.parametrize("vector", vectors(), ids=lambda v: v["text"][:60])
def test_configuration_vectors(vector, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    small_model(tmp_path / "m")
    expect = vector["expect"]
    if expect.startswith("ERR "):
        with pytest.raises(ValueError) as caught:
            _core.split_cameras_json(vector["text"])
        assert type(caught.value) is ValueError
        assert caught.value.args == ("JSON parse error: " + expect[4:],)
        return
    parsed = json.loads(expect[3:])
    try:
        result = _core.split_cameras_json(vector["text"])
    except RuntimeError as error:  # only a failure after parsing is allowed
        assert str(error).startswith(FAILED)
        return
    assert set(result) == KEYS
    assert result["patches_written"] == len(parsed["patches"])
    # The images whose centre lies in each parsed box (identity rotations,
    # so the centre is minus the translation).
    images = [(0.5, 0.5, 0), (0.25, 0.75, 3), (5, 5, 0)]
    expected_images = sum(
        1 for p in parsed["patches"] for x, y, z in images
        if p["min_x"] <= x <= p["max_x"] and p["min_y"] <= y <= p["max_y"]
        and parsed["min_z"] <= z <= parsed["max_z"])
    assert result["total_images_written"] == expected_images
    for p in parsed["patches"]:
        assert (tmp_path / p["output_path"] / "images.bin").exists()
        assert (tmp_path / p["output_path"] / "points3D.bin").exists() == parsed["save_points3d"]


def test_syntax_error_opens_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=r"^JSON parse error: .* at line 1 column \d+$"):
        _core.split_cameras_json('{"input_path": "m", "patches": [')
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("call, message", [
    (lambda: _core.split_cameras_json(),
     "split_cameras_json() missing 1 required positional argument: 'config_json'"),
    (lambda: _core.split_cameras_json("{}", "{}"),
     "split_cameras_json() takes 1 positional arguments but 2 were given"),
    (lambda: _core.split_cameras_json(config="{}"),
     "split_cameras_json() got an unexpected keyword argument 'config'"),
    (lambda: _core.split_cameras_json(b"{}"),
     "argument 'config_json': 'bytes' object cannot be converted to 'PyString'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_text_that_cannot_be_encoded():
    with pytest.raises(UnicodeEncodeError):
        _core.split_cameras_json('{"input_path": "\udc80"}')


# ---- splitting ----

def test_result_counts_and_keyword_call(tmp_path):
    small_model(tmp_path / "m")
    result = _core.split_cameras_json(config_json=json.dumps({
        "input_path": str(tmp_path / "m"), "min_z": -1, "max_z": 5, "save_points3d": True,
        "patches": [patch(0, 0, 1, 1, tmp_path / "a"), patch(0, 0, 10, 10, tmp_path / "b")]}))
    assert type(result) is dict
    assert all(type(v) is int for v in result.values())
    assert result == {"cameras_loaded": 2, "images_loaded": 3, "points3d_loaded": 2,
                      "patches_written": 2, "total_cameras_written": 2 + 2,
                      "total_images_written": 2 + 3, "total_points3d_written": 1 + 2}


def test_renumbering_tracks_and_observations(tmp_path):
    # Image 1 sees 5, 12, no point, 9, a point outside the box; point 30 is
    # inside but seen only from image 2, which is outside.
    write_model(tmp_path / "m", [Camera(1), Camera(4, model_id=5)], [
        image_at(1, 4, 1, 1, 0,
                 [obs(5, 0.5), obs(12, 1.5), obs(NO_POINT3D), obs(9, 3.5), obs(77)]),
        image_at(2, 1, 50, 50, 0, [obs(30), obs(12)]),
    ], [
        Point3D(5, (1, 1, 1), (1, 2, 3), 0.9, [(1, 0)]),
        Point3D(12, (2, 2, 2), (4, 5, 6), 0.9, [(2, 1), (1, 1), (1, 1)]),
        Point3D(9, (3, 3, 3), (7, 8, 9), 0.9, [(1, 3), (1, 40)]),
        Point3D(30, (4, 4, 4), track=[(2, 0)]),
        Point3D(77, (60, 60, 0), track=[(1, 4)]),
    ])
    result = split(tmp_path / "m", [patch(0, 0, 10, 10, tmp_path / "out")])
    assert result["total_points3d_written"] == 3

    out = tmp_path / "out"
    assert [(c.camera_id, c.model_id, len(c.params)) for c in read_cameras(out / "cameras.bin")] \
        == [(4, 5, 8)]
    (image,) = read_images(out / "images.bin")
    assert image.image_id == 1 and image.camera_id == 4 and image.name == "image_1.jpg"
    assert image.points2d == [(0.5, 2.5, 3), (1.5, 2.5, 1), (3.5, 2.5, 2)]
    points = read_points3d(out / "points3D.bin")
    assert [(p.point3d_id, p.xyz, p.rgb, p.error, p.track) for p in points] == [
        (1, (2, 2, 2), (4, 5, 6), -1.0, [(1, 1), (1, 1)]),   # old 12, duplicate kept
        (2, (3, 3, 3), (7, 8, 9), -1.0, [(1, 2)]),           # old 9, index 40 dropped
        (3, (1, 1, 1), (1, 2, 3), -1.0, [(1, 0)]),           # old 5
    ]


def test_empty_patch_writes_count_only_files(tmp_path):
    small_model(tmp_path / "m")
    result = split(tmp_path / "m", [patch(100, 100, 200, 200, tmp_path / "e" / "f")])
    assert result["patches_written"] == 1
    assert result["total_images_written"] == result["total_points3d_written"] == 0
    for name in ("cameras.bin", "images.bin", "points3D.bin"):
        assert (tmp_path / "e" / "f" / name).read_bytes() == bytes(8)


def test_without_points3d_an_old_file_stays(tmp_path):
    small_model(tmp_path / "m")
    (tmp_path / "p").mkdir()
    (tmp_path / "p" / "points3D.bin").write_bytes(b"from an earlier run")
    result = split(tmp_path / "m", [patch(0, 0, 1, 1, tmp_path / "p"),
                                    patch(0, 0, 1, 1, tmp_path / "q")], save_points3d=False)
    assert result["total_points3d_written"] == 2
    assert (tmp_path / "p" / "points3D.bin").read_bytes() == b"from an earlier run"
    assert not (tmp_path / "q" / "points3D.bin").exists()
    assert len(read_images(tmp_path / "q" / "images.bin")) == 2


def test_no_patches_still_reads_every_file(tmp_path):
    small_model(tmp_path / "m")
    assert split(tmp_path / "m", []) == {
        "cameras_loaded": 2, "images_loaded": 3, "points3d_loaded": 2, "patches_written": 0,
        "total_cameras_written": 0, "total_images_written": 0, "total_points3d_written": 0}
    (tmp_path / "m" / "points3D.bin").unlink()
    assert split_failure(tmp_path / "m", [], save_points3d=False) == \
        "No such file or directory (os error 2)"


def broken(name, content):
    def make(directory):
        small_model(directory)
        (directory / name).write_bytes(content)
    return make


HUGE = struct.pack("<Q", 2**64 - 1)


@pytest.mark.parametrize("make, text", [
    (lambda d: None, "No such file or directory (os error 2)"),
    (broken("cameras.bin", cameras_bytes([Camera(1)])[:-1]), "failed to fill whole buffer"),
    (broken("images.bin", b"\1\0\0"), "failed to fill whole buffer"),
    (broken("cameras.bin", struct.pack("<QIIQQ", 1, 1, 6, 64, 48)), "Unknown camera model: 6"),
    (broken("cameras.bin", struct.pack("<QIIQQ", 1, 1, 2**32 - 1, 64, 48)),
     "Unknown camera model: 4294967295"),
    (broken("images.bin", images_bytes([Image(1, 1, name=b"ab\xff")])),
     "invalid utf-8 sequence of 1 bytes from index 2"),
    (broken("images.bin", images_bytes([Image(1, 1, name=b"a\xc3")])),
     "incomplete utf-8 byte sequence from index 1"),
    (broken("points3D.bin", HUGE + points3d_bytes([Point3D(1, (0, 0, 0))])[8:]),
     "failed to fill whole buffer"),
    (broken("images.bin", struct.pack("<QI7dI", 1, 1, 1, 0, 0, 0, 0, 0, 0, 1) + b"n\0" + HUGE),
     "failed to fill whole buffer"),
    (broken("points3D.bin", struct.pack("<QQ3d3BdQ", 1, 1, 0, 0, 0, 0, 0, 0, 0, 2**64 - 1)),
     "failed to fill whole buffer"),
    (lambda d: broken("points3D.bin", b"\1")(d) or (d / "cameras.bin").write_bytes(
        struct.pack("<QIIQQ", 1, 1, 6, 64, 48)), "Unknown camera model: 6"),
    (lambda d: broken("points3D.bin", b"\1")(d) or (d / "images.bin").unlink(),
     "No such file or directory (os error 2)"),
    (lambda d: broken("cameras.bin", struct.pack("<QIIQQ", 1, 1, 6, 64, 48))(d) or
     (d / "images.bin").unlink(), "Unknown camera model: 6"),
    # The points fail at once, but the images, read beside them, fail first
    # in the order of the files, only at their end.
    (lambda d: broken("images.bin", images_bytes(
        [image_at(k, 1, 0, 0, 0, [obs(7)]) for k in range(1, 3000)] + [Image(3000, 1, name=b"ab\xff")]
    ))(d) or (d / "points3D.bin").unlink(), "invalid utf-8 sequence of 1 bytes from index 2"),
    # Counts far above the records present, which have lists.
    (broken("images.bin", struct.pack("<Q", 2**40) + images_bytes(
        [image_at(k, 1, 0, 0, 0, [obs(7)] * 4) for k in range(1, 400)])[8:]),
     "failed to fill whole buffer"),
    (broken("points3D.bin", struct.pack("<Q", 2**40) + points3d_bytes(
        [Point3D(k, (0, 0, 0), track=[(1, 0)] * 3) for k in range(1, 400)])[8:]),
     "failed to fill whole buffer"),
], ids=["missing", "cut camera", "short count", "model 6", "model all ones", "bad byte",
        "cut sequence", "hostile point count", "hostile observation count",
        "hostile track length", "cameras and points broken", "images missing, points broken",
        "cameras broken, images missing", "points missing, images broken at their end",
        "image count 2^40", "point count 2^40"])
def test_load_failures(make, text, tmp_path):
    make(tmp_path / "m")
    assert split_failure(tmp_path / "m", [patch(0, 0, 1, 1, tmp_path / "out")]) == text
    assert not (tmp_path / "out").exists()


def opened_names(directory, call):
    """Runs call() and returns the names of the files in directory that were
    opened meanwhile (seen through inotify)."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        pytest.skip("inotify is not available: " + os.strerror(ctypes.get_errno()))
    try:
        in_open = 0x20
        if libc.inotify_add_watch(fd, bytes(directory), in_open) < 0:
            pytest.skip("inotify cannot watch the folder: " + os.strerror(ctypes.get_errno()))
        call()
        events = b""
        while True:
            try:
                events += os.read(fd, 65536)
            except BlockingIOError:
                break
    finally:
        os.close(fd)
    names = []
    at = 0
    while at < len(events):
        _, _, _, length = struct.unpack_from("<iIII", events, at)
        name = events[at + 16:at + 16 + length].rstrip(b"\0").decode()
        if name:
            names.append(name)
        at += 16 + length
    return names


@pytest.mark.parametrize("content, text", [
    (struct.pack("<QIIQQ", 1, 1, 6, 64, 48), "Unknown camera model: 6"),
    (cameras_bytes([Camera(1)])[:-1], "failed to fill whole buffer"),
], ids=["model 6", "cut"])
def test_failing_cameras_open_no_other_model_file(content, text, tmp_path):
    broken("cameras.bin", content)(tmp_path / "m")
    failures = []
    opened = opened_names(tmp_path / "m", lambda: failures.append(split_failure(tmp_path / "m", [])))
    assert failures == [text]
    assert opened == ["cameras.bin"]


def bytes_read_by_this_process():
    try:
        with open("/proc/self/io") as f:
            return int(next(line for line in f if line.startswith("rchar:")).split()[1])
    except OSError as error:
        pytest.skip(f"/proc/self/io cannot be read: {error}")


def test_failing_images_stop_the_points_early(tmp_path):
    # The images fail in their first record; the points, read beside them,
    # need not be read to their end.
    broken("images.bin", images_bytes([Image(1, 1, name=b"ab\xff")]))(tmp_path / "m")
    record = np.dtype([("id", "<u8"), ("xyz", "<f8", 3), ("rgb", "u1", 3), ("error", "<f8"),
                       ("track_length", "<u8"), ("image_id", "<u4"), ("point2d_idx", "<u4")])
    points = np.zeros(600_000, dtype=record)
    points["id"] = np.arange(1, len(points) + 1)
    points["track_length"] = 1
    points["image_id"] = 1
    points_file = tmp_path / "m" / "points3D.bin"
    points_file.write_bytes(struct.pack("<Q", len(points)) + points.tobytes())
    before = bytes_read_by_this_process()
    assert split_failure(tmp_path / "m", []) == "invalid utf-8 sequence of 1 bytes from index 2"
    assert bytes_read_by_this_process() - before < points_file.stat().st_size // 4


# tools/sanitize.sh preloads the sanitizers' runtime into the interpreter. That
# runtime needs descriptors of its own: it checks a class's type the first
# time it meets one through a pipe, and with no descriptor left for the pipe it
# reports a sound object as a fault.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizers' runtime needs free descriptors of its own")
def test_one_free_descriptor_loads_the_model(tmp_path):
    # Every descriptor below the limit but one in use: the model files are
    # read one at a time when they must, on a pool of several workers.
    images = [image_at(k, 1 + k % 2, k % 7, k % 5, 0, [obs(p) for p in range(k, k + 40)])
              for k in range(1, 2001)]
    points = [Point3D(p, (p % 7, p % 5, 0), track=[(1 + p % 2000, 0)]) for p in range(1, 20001)]
    model = write_model(tmp_path / "m", [Camera(1), Camera(2, model_id=2)], images, points)
    code = f"""
import json, os, resource, sys
from tarnbeck.splat import split_cameras_json
config = json.dumps({{"input_path": {str(model)!r}, "min_z": -100, "max_z": 100,
                     "save_points3d": True,
                     "patches": [{{"min_x": 0, "min_y": 0, "max_x": 3, "max_y": 3,
                                  "output_path": {str(tmp_path / "out")!r}}}]}})
expected = split_cameras_json(config)
top = max(int(name) for name in os.listdir("/proc/self/fd"))
while True:  # fills the free descriptors below the highest in use
    fd = os.open("/dev/null", os.O_RDONLY)
    if fd > top:
        os.close(fd)
        break
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (top + 2, hard))
for _ in range(20):
    assert split_cameras_json(config) == expected
"""
    env = dict(os.environ, OMP_NUM_THREADS="4")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stderr


def test_nul_bytes_in_paths(tmp_path):
    small_model(tmp_path / "m")
    assert split_failure(str(tmp_path / "m") + "\0", []) == \
        "file name contained an unexpected NUL byte"
    assert split_failure(tmp_path / "m", [patch(0, 0, 1, 1, str(tmp_path / "o") + "\0x")]) == \
        "file name contained an unexpected NUL byte"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m"]


def test_first_failing_patch_is_reported_after_all_ran(tmp_path):
    small_model(tmp_path / "m")
    (tmp_path / "plain").write_bytes(b"x")
    patches = [patch(0, 0, 1, 1, tmp_path / "one"),
               patch(0, 0, 1, 1, tmp_path / "plain"),
               patch(0, 0, 1, 1, tmp_path / "three"),
               patch(0, 0, 1, 1, tmp_path / "plain" / "four"),
               patch(0, 0, 1, 1, tmp_path / "five")]
    assert split_failure(tmp_path / "m", patches) == "File exists (os error 17)"
    assert (tmp_path / "plain").read_bytes() == b"x"
    for ok in ("one", "three", "five"):
        assert len(read_images(tmp_path / ok / "images.bin")) == 2
    del patches[1]
    assert split_failure(tmp_path / "m", patches) == "Not a directory (os error 20)"


def test_patches_sharing_a_directory_run_in_patch_order(tmp_path):
    small_model(tmp_path / "m")
    for _ in range(10):
        result = split(tmp_path / "m", [patch(0, 0, 10, 10, tmp_path / "same"),
                                        patch(0, 0, 1, 1, tmp_path / "other"),
                                        patch(4, 4, 6, 6, str(tmp_path / "same") + "/")])
        assert result["patches_written"] == 3
        assert result["total_images_written"] == 3 + 2 + 1
        assert [i.image_id for i in read_images(tmp_path / "same" / "images.bin")] == [3]
        assert [p.xyz for p in read_points3d(tmp_path / "same" / "points3D.bin")] == [(5, 5, 0)]


def grid_model(directory):
    """A 20 x 20 grid of images one apart, each seeing 30 points of its own."""
    images, points = [], []
    for i in range(400):
        x, y = i % 20 + 0.5, i // 20 + 0.5
        ids = range(len(points) + 1, len(points) + 31)
        points += [Point3D(pid, (x, y, 0), track=[(i + 1, k)]) for k, pid in enumerate(ids)]
        images.append(image_at(i + 1, 1, x, y, 0, [obs(pid) for pid in ids]))
    return write_model(directory, [Camera(1)], images, points)


def relative_and_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return "out", str(tmp_path / "out")


def through_dot_dot(tmp_path, monkeypatch):
    (tmp_path / "sub").mkdir()
    return str(tmp_path / "out"), str(tmp_path / "sub" / ".." / "out")


def through_a_symbolic_link(tmp_path, monkeypatch):
    (tmp_path / "out").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "out", target_is_directory=True)
    return str(tmp_path / "out"), str(tmp_path / "link")


def through_a_dangling_link(tmp_path, monkeypatch):
    # out does not exist before the first split: the link leads to it all the same
    (tmp_path / "link").symlink_to("out", target_is_directory=True)
    return str(tmp_path / "out"), str(tmp_path / "link")


@pytest.mark.parametrize("spell", [relative_and_absolute, through_dot_dot,
                                   through_a_symbolic_link, through_a_dangling_link],
                         ids=lambda f: f.__name__)
def test_one_directory_under_two_spellings_is_written_by_one_patch_at_a_time(
        spell, tmp_path, monkeypatch):
    # The first patch writes the whole grid, the last a corner of it, into one
    # directory by two spellings: the files left are the last patch's, whole.
    grid_model(tmp_path / "m")
    first, last = spell(tmp_path, monkeypatch)
    corner = (10, 10, 13, 13)
    split(tmp_path / "m", [patch(*corner, tmp_path / "alone")])
    for _ in range(5):
        result = split(tmp_path / "m", [patch(0, 0, 20, 20, first),
                                        patch(0, 0, 2, 2, tmp_path / "other"),
                                        patch(*corner, last)])
        assert result["patches_written"] == 3
        assert result["total_images_written"] == 400 + 4 + 9
        for name in ("cameras.bin", "images.bin", "points3D.bin"):
            assert (tmp_path / "out" / name).read_bytes() == \
                (tmp_path / "alone" / name).read_bytes(), name
    assert len(read_images(tmp_path / "out" / "images.bin")) == 9
    assert len(read_points3d(tmp_path / "out" / "points3D.bin")) == 9 * 30
    if not IS_PYPY:  # pycolmap is built for CPython only
        pycolmap = pytest.importorskip("pycolmap")
        model = pycolmap.Reconstruction(str(tmp_path / "out"))
        assert model.num_images() == 9
        assert model.num_points3D() == 9 * 30


def test_records_are_written_in_ascending_id_order(tmp_path):
    write_model(tmp_path / "m", [Camera(9), Camera(2), Camera(5)],
                [image_at(30, 9, 1, 1, 0), image_at(4, 2, 2, 2, 0), image_at(17, 5, 3, 3, 0)],
                [])
    split(tmp_path / "m", [patch(0, 0, 10, 10, tmp_path / "o")])
    assert [c.camera_id for c in read_cameras(tmp_path / "o" / "cameras.bin")] == [2, 5, 9]
    assert [i.image_id for i in read_images(tmp_path / "o" / "images.bin")] == [4, 17, 30]


# ---- an independent reader ----

def camera_centre(qvec, tvec):
    """-R^T t, with every step rounded on its own, in the splitter's grouping."""
    w, x, y, z = qvec
    tx, ty, tz = tvec
    r00 = 1 - 2 * (y * y + z * z)
    r10 = 2 * (x * y + w * z)
    r20 = 2 * (x * z - w * y)
    r01 = 2 * (x * y - w * z)
    r11 = 1 - 2 * (x * x + z * z)
    r21 = 2 * (w * x + y * z)
    r02 = 2 * (w * y + x * z)
    r12 = 2 * (y * z - w * x)
    r22 = 1 - 2 * (x * x + y * y)
    return (-((r00 * tx + r10 * ty) + r20 * tz),
            -((r01 * tx + r11 * ty) + r21 * tz),
            -((r02 * tx + r12 * ty) + r22 * tz))


@pytest.mark.skipif(IS_PYPY, reason="pycolmap is built for CPython only")
def test_pycolmap_loads_every_patch_consistently(tmp_path):
    pycolmap = pytest.importorskip("pycolmap")
    options = pycolmap.SyntheticDatasetOptions(
        num_rigs=4, num_frames_per_rig=12, num_points3D=400)
    reconstruction = pycolmap.synthesize_dataset(options)
    model = tmp_path / "model"
    model.mkdir()
    reconstruction.write_binary(str(model))
    for extra in ("rigs.bin", "frames.bin"):  # not part of the model we read
        (model / extra).unlink(missing_ok=True)

    # Four quadrants around the median camera centre; z unbounded in effect.
    inputs = read_images(model / "images.bin")
    centres = {im.image_id: camera_centre(im.qvec, im.tvec) for im in inputs}
    xs = sorted(c[0] for c in centres.values())
    ys = sorted(c[1] for c in centres.values())
    mx, my = xs[len(xs) // 2], ys[len(ys) // 2]
    big = 1e9
    boxes = [(-big, -big, mx, my), (mx, -big, big, my), (-big, my, mx, big), (mx, my, big, big)]
    patches = [patch(*box, tmp_path / f"patch{i}") for i, box in enumerate(boxes)]
    result = split(model, patches, min_z=-big, max_z=big)
    assert result["images_loaded"] == reconstruction.num_images()
    assert result["points3d_loaded"] == reconstruction.num_points3D()
    assert result["patches_written"] == 4

    totals = {"images": 0, "points": 0}
    covered = set()
    for (min_x, min_y, max_x, max_y), p in zip(boxes, patches):
        part = pycolmap.Reconstruction(p["output_path"])
        expected = {i for i, (x, y, _) in centres.items()
                    if min_x <= x <= max_x and min_y <= y <= max_y}
        assert set(part.images) == expected
        assert sorted(part.points3D) == list(range(1, part.num_points3D() + 1))
        for point_id, point in part.points3D.items():
            assert point.error == -1.0
            assert point.track.length() > 0
            for element in point.track.elements:
                seen = part.images[element.image_id].points2D[element.point2D_idx]
                assert seen.point3D_id == point_id
        for image_id, image in part.images.items():
            source = reconstruction.images[image_id]
            assert image.name == source.name
            assert image.camera_id == source.camera_id
            for idx, point2d in enumerate(image.points2D):
                assert point2d.has_point3D()  # only observations of kept points survive
                track = part.points3D[point2d.point3D_id].track
                assert any(e.image_id == image_id and e.point2D_idx == idx
                           for e in track.elements)
        for camera_id, camera in part.cameras.items():
            assert camera.params.tolist() == reconstruction.cameras[camera_id].params.tolist()
        covered |= set(part.images)
        totals["images"] += part.num_images()
        totals["points"] += part.num_points3D()
    assert covered == set(centres)  # the quadrants cover the plane
    assert result["total_images_written"] == totals["images"]
    assert result["total_points3d_written"] == totals["points"]
    assert totals["points"] > 0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_forked_child_splits_after_the_parent_did(tmp_path):
    # The worker pool does not survive fork; a child forked after a parallel
    # split must still split (on one thread) instead of waiting forever.
    model = small_model(tmp_path / "model")
    code = f"""
import json, os, sys
from tarnbeck.splat import split_cameras_json
def run(tag):
    patches = [{{"min_x": 0, "min_y": 0, "max_x": 1, "max_y": 1,
                "output_path": os.path.join({str(tmp_path)!r}, tag + str(i))}} for i in range(8)]
    return split_cameras_json(json.dumps({{"input_path": {str(model)!r}, "min_z": -100,
        "max_z": 100, "save_points3d": True, "patches": patches}}))
parent = run("parent")
pid = os.fork()
if pid == 0:
    import signal
    signal.alarm(60)  # a hang ends the child
    os._exit(0 if run("child") == parent else 3)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "child7" / "images.bin").read_bytes() == \
        (tmp_path / "parent7" / "images.bin").read_bytes()


def test_bytes_after_the_last_record_cost_no_memory(tmp_path):
    # One image and one point, each file followed by 300 MiB of zero bytes
    # (sparse, so they take no disk space): the readers size their storage
    # from the records, so the call's peak memory does not follow the files.
    model = write_model(tmp_path / "m", [Camera(1)], [image_at(1, 1, 0, 0, 0, [obs(1)])],
                        [Point3D(1, (0, 0, 0), track=[(1, 0)])])
    for name in ("images.bin", "points3D.bin"):
        path = model / name
        os.truncate(path, path.stat().st_size + (300 << 20))
    code = f"""
import json, resource
from tarnbeck.splat import split_cameras_json
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
result = split_cameras_json(json.dumps({{"input_path": {str(model)!r}, "min_z": -1,
    "max_z": 1, "save_points3d": True, "patches": [{{"min_x": -1, "min_y": -1, "max_x": 1,
    "max_y": 1, "output_path": {str(tmp_path / "out")!r}}}]}}))
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(result["total_points3d_written"], (after - before) // 1024)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    written, grown_mib = map(int, result.stdout.split())
    assert written == 1
    assert grown_mib < 64


# ---- records in any order ----

def model_with_duplicates(point_ids, image_ids):
    """Images and points spread over a 10 x 10 square, each image seeing a few
    points, and earlier records of some ids that later ones replace: the final
    records in ascending id order, and the replaced ones by id."""
    import random
    rng = random.Random(5)
    points = {pid: Point3D(pid, (rng.uniform(0, 10), rng.uniform(0, 10), rng.uniform(-1, 1)),
                           (rng.randrange(256), rng.randrange(256), 7), 0.5)
              for pid in point_ids}
    images = {}
    for image_id in image_ids:
        seen = rng.sample(point_ids, 12)
        images[image_id] = image_at(image_id, 1 + image_id % 2, rng.uniform(0, 10),
                                    rng.uniform(0, 10), 0, [obs(pid, k, 0.5) for k, pid in
                                                            enumerate(seen)])
        for k, pid in enumerate(seen):
            points[pid].track.append((image_id, k))
    # Replaced records differ in place, colour and lists from the final ones.
    replaced_points = {pid: Point3D(pid, (rng.uniform(0, 10), rng.uniform(0, 10), 0), (1, 2, 3),
                                    9.0, [(image_ids[0], 0)])
                       for pid in rng.sample(point_ids, len(point_ids) // 5)}
    replaced_images = {iid: image_at(iid, 2, rng.uniform(0, 10), rng.uniform(0, 10), 0,
                                     [obs(point_ids[0])])
                       for iid in rng.sample(image_ids, len(image_ids) // 5)}
    return ([images[i] for i in sorted(images)], [points[p] for p in sorted(points)],
            replaced_images, replaced_points)


def in_order(final, replaced, order, key):
    """The final records in the order asked for, each replaced record of an id
    somewhere before the final one."""
    import random
    records = list(final)
    if order == "strictly descending":
        return records[::-1]
    if order == "descending":
        records.reverse()
    else:
        random.Random(11).shuffle(records)
    out = []
    for record in records:
        earlier = replaced.get(key(record))
        if earlier is not None:
            out.append(earlier)
        out.append(record)
    return out


SPREAD_POINT_IDS = [(k * 0x9E3779B97F4A7C15) % 2**64 for k in range(1, 301)]
TOP = 2**64 - 1


@pytest.mark.parametrize("order", ["descending", "shuffled", "strictly descending"])
@pytest.mark.parametrize("point_ids, image_ids", [
    ([1 + 3 * k for k in range(300)], [2 * k + 1 for k in range(40)]),
    ([TOP - 2 * k for k in range(300)], [2**32 - 1 - 3 * k for k in range(40)]),
    (SPREAD_POINT_IDS + [TOP], [(k * 0x9E3779B1) % 2**32 for k in range(1, 40)] + [2**32 - 1]),
], ids=["ids close together", "largest ids", "ids spread wide"])
def test_records_in_any_order_split_as_in_ascending_order(point_ids, image_ids, order, tmp_path):
    images, points, replaced_images, replaced_points = model_with_duplicates(point_ids, image_ids)
    cameras = [Camera(1), Camera(2, model_id=3)]
    write_model(tmp_path / "ascending", cameras, images, points)
    write_model(tmp_path / "other", cameras,
                in_order(images, replaced_images, order, lambda i: i.image_id),
                in_order(points, replaced_points, order, lambda p: p.point3d_id))
    patches = lambda name: [patch(x, y, x + 5, y + 5, tmp_path / name / f"{x}_{y}")
                            for x in (0, 5) for y in (0, 5)]
    expected = split(tmp_path / "ascending", patches("from_ascending"))
    assert split(tmp_path / "other", patches("from_other")) == expected
    assert expected["images_loaded"] == len(image_ids)
    assert expected["points3d_loaded"] == len(point_ids)
    assert expected["total_points3d_written"] > 0
    for name in ("cameras.bin", "images.bin", "points3D.bin"):
        for x in (0, 5):
            for y in (0, 5):
                assert (tmp_path / "from_other" / f"{x}_{y}" / name).read_bytes() == \
                    (tmp_path / "from_ascending" / f"{x}_{y}" / name).read_bytes(), name
