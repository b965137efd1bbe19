"""Faults of the platform seen from Python: a disk that fills up, inputs that
are directories, cannot be read or never end, and outputs that cannot be
written. The writers are split_cameras_json, merge_ply_files_py, split_ply,
cleanup_splats and OrthoCells."""

import json
import os
import pwd
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

from tarnbeck.splat import _core

sys.path.insert(0, str(Path(__file__).parent))
from colmap_builder import Camera, Point3D, image_at, obs, write_model  # noqa: E402
from ply_builder import XYZ, header_bytes, pack_records, vertex_header, write_ply  # noqa: E402

FAILED = "Camera splitting failed: "
IS_ROOT = os.geteuid() == 0


def merge_config(inputs, output):
    return json.dumps({"input_files": [str(p) for p in inputs], "output_file": str(output)})


def split_config(model, patches):
    return json.dumps({"input_path": str(model), "min_z": -100, "max_z": 100,
                       "save_points3d": True, "patches": patches})


def patch(x0, y0, x1, y1, out):
    return {"min_x": x0, "min_y": y0, "max_x": x1, "max_y": y1, "output_path": str(out)}


def xyz_ply(path, count, first=0.0):
    rows = [(first + i, first + i + 0.25, first + i + 0.5) for i in range(count)]
    return write_ply(path, vertex_header(count), pack_records(XYZ, rows))


def model_with_a_large_patch(directory):
    """Two images with few points near (0.5, 0.5) and (2.5, 0.5), and one near
    (4.5, 0.5) seen with 3,000 points: its patch writes a points3D.bin of
    about 180 KB and an images.bin of about 72 KB, the others a few hundred bytes each."""
    many = range(100, 3100)
    points = [Point3D(1, (0.5, 0.5, 0), track=[(1, 0)]),
              Point3D(2, (2.5, 0.5, 0), track=[(2, 0)])]
    points += [Point3D(i, (4.5, 0.5, 0), track=[(3, i - 100)]) for i in many]
    return write_model(directory, [Camera(1)],
                       [image_at(1, 1, 0.5, 0.5, 0, [obs(1)]),
                        image_at(2, 1, 2.5, 0.5, 0, [obs(2)]),
                        image_at(3, 1, 4.5, 0.5, 0, [obs(i) for i in many])],
                       points)


def three_patches(root):
    return [patch(0, 0, 1, 1, root / "small_a"), patch(4, 0, 5, 1, root / "large"),
            patch(2, 0, 3, 1, root / "small_b")]


def model_files(directory):
    return {p.name: p.read_bytes() for p in sorted(Path(directory).iterdir())}


CANNOT_START = 3  # the child's exit status when it cannot import the module


def run_in_child(code, tmp_path, file_size_limit=None, user=None):
    """Runs code in a fresh interpreter of this kind, under an optional limit
    on the size of any file it writes (a write past it fails with EFBIG
    rather than killing the child with SIGXFSZ) and optionally as another
    user (a pwd entry). The code sets `result`, and may use outcome(call) for
    what a call returns or raises; `result` comes back as a value, an
    exception as its type name and arguments."""
    result_path = tmp_path / "child_result.json"
    result_path.write_text("")
    result_path.chmod(0o666)
    script = textwrap.dedent("""
        import json, sys
        try:
            from tarnbeck.splat import _core
        except BaseException:
            sys.exit({cannot_start})

        def outcome(call):
            try:
                return {{"result": call()}}
            except BaseException as e:
                return {{"type": type(e).__name__, "args": list(e.args)}}

        try:
        {body}
            outcome_of_all = {{"result": result}}
        except BaseException as e:
            outcome_of_all = {{"type": type(e).__name__, "args": list(e.args)}}
        with open(sys.argv[1], "w") as f:
            json.dump(outcome_of_all, f)
        """).format(body=textwrap.indent(textwrap.dedent(code), "    "),
                    cannot_start=CANNOT_START)

    def set_up():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        if file_size_limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        if user is not None:
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)

    done = subprocess.run([sys.executable, "-c", script, str(result_path)], cwd=tmp_path,
                          preexec_fn=set_up, capture_output=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr.decode(errors="replace"))
    return json.loads(result_path.read_text())


@pytest.fixture
def permission_dir(tmp_path):
    """A directory for tests of permission bits, and the user to run the
    calls as. Root is not stopped by permission bits, so when the tests run as
    root the calls run in a child as the unprivileged user "nobody", in a
    directory that user can reach; the test is skipped when no such user
    exists or it cannot run this interpreter with the module."""
    if not IS_ROOT:
        yield tmp_path, None
        return
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("running as root and there is no user 'nobody' to run as: permission bits "
                    "do not stop root, so the test would prove nothing")
    work = Path(tempfile.mkdtemp(prefix="splat-permissions-"))
    work.chmod(0o755)
    try:
        try:
            probe = subprocess.run(
                [sys.executable, "-c", "from tarnbeck.splat import _core"], cwd=work,
                preexec_fn=lambda: (os.setgroups([]), os.setgid(nobody.pw_gid),
                                    os.setuid(nobody.pw_uid)),
                capture_output=True, timeout=120).returncode
        except PermissionError:  # the interpreter itself is out of its reach
            probe = None
        if probe != 0:
            pytest.skip("running as root, and the user 'nobody' cannot run this interpreter "
                        "with the module (permission bits do not stop root, so the test "
                        "would prove nothing as root)")
        yield work, nobody
    finally:
        for path in work.rglob("*"):
            if path.is_dir() and not path.is_symlink():
                path.chmod(0o755)
        shutil.rmtree(work)


def calls_as(user, directory, calls):
    """The outcomes of calls, a list of (function name, JSON text), made in
    this process or, with a user, in a child as that user."""
    if user is None:
        outcomes = []
        for name, text in calls:
            try:
                outcomes.append({"result": getattr(_core, name)(text)})
            except Exception as e:
                outcomes.append({"type": type(e).__name__, "args": list(e.args)})
        return outcomes
    code = "result = [" + ", ".join(
        f"outcome(lambda: _core.{name}({text!r}))" for name, text in calls) + "]"
    outcome = run_in_child(code, directory, user=user)
    assert "result" in outcome, outcome
    return outcome["result"]


# ---- a disk that fills up ----

def test_merge_output_past_the_file_size_limit(tmp_path):
    a = xyz_ply(tmp_path / "a.ply", 5000)
    b = xyz_ply(tmp_path / "b.ply", 5000, first=1e4)
    out = tmp_path / "out.ply"
    limit = 100_000  # within b's data
    outcome = run_in_child(f"result = _core.merge_ply_files_py({merge_config([a, b], out)!r})",
                           tmp_path, file_size_limit=limit)
    assert outcome == {"type": "OSError", "args": ["File too large (os error 27)"]}
    # What was written before the failure is the merge's output, cut at the
    # limit: nothing lost, repeated or out of order.
    expected = header_bytes(vertex_header(10000)) + a.read_bytes()[-60000:] + b.read_bytes()[-60000:]
    assert out.read_bytes() == expected[:limit]


@pytest.mark.parametrize("how", ["file size limit", "/dev/full"])
def test_split_patches_written_before_a_full_disk_are_complete(tmp_path, how):
    if how == "/dev/full" and not os.path.exists("/dev/full"):
        pytest.skip("this system has no /dev/full")
    model = model_with_a_large_patch(tmp_path / "m")
    reference = tmp_path / "reference"
    _core.split_cameras_json(split_config(model, three_patches(reference)))

    faulty = tmp_path / "faulty"
    config = split_config(model, three_patches(faulty))
    if how == "/dev/full":
        # The large patch's last file lands on a device that is always full.
        (faulty / "large").mkdir(parents=True)
        (faulty / "large" / "points3D.bin").symlink_to("/dev/full")
        with pytest.raises(RuntimeError) as info:
            _core.split_cameras_json(config)
        outcome = {"type": type(info.value).__name__, "args": list(info.value.args)}
        error = "No space left on device (os error 28)"
    else:
        outcome = run_in_child(f"result = _core.split_cameras_json({config!r})", tmp_path,
                               file_size_limit=128_000)
        error = "File too large (os error 27)"
    assert outcome == {"type": "RuntimeError", "args": [FAILED + error]}
    for name in ("small_a", "small_b"):
        assert model_files(faulty / name) == model_files(reference / name)
    # The large patch's files before the one that failed are complete too.
    for name in ("cameras.bin", "images.bin"):
        assert (faulty / "large" / name).read_bytes() == (reference / "large" / name).read_bytes()


def split_ply_code(cloud, outputs):
    """The point-cloud split of cloud into one patch file per output: the
    first patch takes x < 1000, the second x >= 1000, the third everything."""
    bounds = [(-1e9, -1e9, 1000.0, 1e9), (1000.0, -1e9, 1e9, 1e9), (-1e9, -1e9, 1e9, 1e9)]
    lines = [f"config = _core.Config({str(cloud)!r})"]
    for (x0, y0, x1, y1), out in zip(bounds, outputs):
        lines.append(f"config.add_patch(_core.Patch.with_bounds({str(out)!r}, {x0}, {y0}, {x1}, {y1}))")
    lines.append("result = _core.split_ply(config)")
    return "\n".join(lines)


def test_split_ply_patch_file_past_the_file_size_limit(tmp_path):
    # 1,000 points below x 1000 (51 KB of records) and 3,000 above (153 KB):
    # only the first patch's file fits under a limit of 100 KB.
    rows = [(i, i + 0.25, i + 0.5) for i in range(1000)] + [(1e4 + i, 0.5, 0.5) for i in range(3000)]
    cloud = write_ply(tmp_path / "cloud.ply", vertex_header(4000), pack_records(XYZ, rows))
    reference = [tmp_path / "ref" / f"{i}.bin" for i in range(3)]
    assert run_in_child(split_ply_code(cloud, reference), tmp_path)["result"]["patches_written"] == 3
    outputs = [tmp_path / "out" / f"{i}.bin" for i in range(3)]
    outcome = run_in_child(split_ply_code(cloud, outputs), tmp_path, file_size_limit=100_000)
    assert outcome == {"type": "OSError", "args": ["Write error: File too large (os error 27)"]}
    # The patch that fits is complete; the others stop at the limit.
    assert outputs[0].read_bytes() == reference[0].read_bytes()
    for out, ref in zip(outputs[1:], reference[1:]):
        assert out.read_bytes() == ref.read_bytes()[:100_000]


SCALED = XYZ + (("float", "scale_0"), ("float", "scale_1"), ("float", "scale_2"))


def test_cleanup_output_past_the_file_size_limit(tmp_path):
    rows = [(i, 0.5, 0.5, 0.0, 0.0, 0.0) for i in range(20000)]  # 480 KB of records
    splats = write_ply(tmp_path / "splats.ply", vertex_header(20000, SCALED), pack_records(SCALED, rows))
    config = json.dumps({"input_file": str(splats), "output_file": str(tmp_path / "kept.ply"),
                         "max_area": 10.0})
    outcome = run_in_child(f"result = _core.cleanup_splats({config!r})", tmp_path,
                           file_size_limit=100_000)
    assert outcome == {"type": "OSError", "args": ["File too large (os error 27)"]}
    # Every splat passes the area test: the output is the input, cut at the limit.
    assert (tmp_path / "kept.ply").read_bytes() == splats.read_bytes()[:100_000]


def test_cells_past_the_file_size_limit_are_reported_and_the_others_written(tmp_path):
    source = xyz_ply(tmp_path / "in.ply", 20000)  # x from 0 to 19999, 240 KB of records
    small, large = tmp_path / "small.ply", tmp_path / "large.ply"
    stderr = tmp_path / "stderr.txt"
    code = (f"import os\n"
            f"os.dup2(os.open({str(stderr)!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)\n"
            f"cells = _core.OrthoCells({str(source)!r})\n"
            f"result = cells.extract_all_cells([(0, 99, -1e9, 1e9, {str(small)!r}), "
            f"(0, 1e9, -1e9, 1e9, {str(large)!r})])")
    outcome = run_in_child(code, tmp_path, file_size_limit=100_000)
    assert outcome == {"result": None}
    assert stderr.read_text() == (
        f"Failed to write PLY file {large}: OSError: File too large (os error 27)\n")
    records = source.read_bytes()[len(header_bytes(vertex_header(20000))):]
    assert small.read_bytes() == header_bytes(vertex_header(100)) + records[:1200]
    assert len(large.read_bytes()) == 100_000


# ---- inputs that are directories or cannot be read ----

@pytest.mark.parametrize("name", ["cameras.bin", "images.bin", "points3D.bin"])
def test_split_input_file_that_is_a_directory(tmp_path, name):
    model = model_with_a_large_patch(tmp_path / "m")
    (model / name).unlink()
    (model / name).mkdir()
    with pytest.raises(RuntimeError) as info:
        _core.split_cameras_json(split_config(model, [patch(0, 0, 1, 1, tmp_path / "out")]))
    assert info.value.args == (FAILED + "Is a directory (os error 21)",)
    assert not (tmp_path / "out").exists()


def test_merge_input_that_is_a_directory(tmp_path, capfd):
    a = xyz_ply(tmp_path / "a.ply", 3)
    (tmp_path / "dir.ply").mkdir()
    with pytest.raises(OSError) as info:
        _core.merge_ply_files_py(merge_config([a, tmp_path / "dir.ply"], tmp_path / "out.ply"))
    assert type(info.value) is OSError
    assert info.value.args == ("Is a directory (os error 21)",)
    assert not (tmp_path / "out.ply").exists()
    capfd.readouterr()


def test_unreadable_inputs(permission_dir, capfd):
    directory, user = permission_dir
    model = model_with_a_large_patch(directory / "m")
    os.chmod(model / "images.bin", 0)
    a = xyz_ply(directory / "a.ply", 3)
    b = xyz_ply(directory / "b.ply", 3)
    os.chmod(b, 0)
    outcomes = calls_as(user, directory, [
        ("split_cameras_json", split_config(model, [patch(0, 0, 1, 1, directory / "out")])),
        ("merge_ply_files_py", merge_config([a, b], directory / "out.ply")),
    ])
    assert outcomes == [
        {"type": "RuntimeError", "args": [FAILED + "Permission denied (os error 13)"]},
        {"type": "OSError", "args": ["Permission denied (os error 13)"]},
    ]
    assert not (directory / "out").exists()
    assert not (directory / "out.ply").exists()
    capfd.readouterr()


def test_output_directory_without_write_permission(permission_dir, capfd):
    directory, user = permission_dir
    locked = directory / "locked"
    locked.mkdir()
    model = model_with_a_large_patch(directory / "m")
    a = xyz_ply(directory / "a.ply", 3)
    os.chmod(locked, stat.S_IRUSR | stat.S_IXUSR | stat.S_IRGRP | stat.S_IXGRP |
             stat.S_IROTH | stat.S_IXOTH)
    try:
        outcomes = calls_as(user, directory, [
            ("split_cameras_json", split_config(model, [patch(0, 0, 1, 1, locked / "out")])),
            ("merge_ply_files_py", merge_config([a], locked / "out.ply")),
        ])
    finally:
        os.chmod(locked, stat.S_IRWXU)
    assert outcomes == [
        {"type": "RuntimeError", "args": [FAILED + "Permission denied (os error 13)"]},
        {"type": "OSError", "args": ["Permission denied (os error 13)"]},
    ]
    assert list(locked.iterdir()) == []
    capfd.readouterr()


# ---- inputs that never end ----
#
# Every reader bounds what it keeps by the size of a regular file; an input
# that has none is refused when it is opened, before anything is read. The
# calls run in a child so that a reader that kept reading could not take the
# test process's memory with it.

def never_ending_inputs(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # no writer: opening it must not wait for one
    return [("/dev/zero", "character device"), ("/dev/urandom", "character device"),
            (str(fifo), "named pipe")]


def test_merge_input_that_never_ends(tmp_path):
    a = xyz_ply(tmp_path / "a.ply", 3)
    for path, what in never_ending_inputs(tmp_path):
        if not os.path.exists(path):
            continue
        outcome = run_in_child(
            f"result = _core.merge_ply_files_py({merge_config([a, path], tmp_path / 'o')!r})",
            tmp_path)
        assert outcome == {"type": "OSError", "args": [f"{path} is a {what}, not a regular file"]}
        assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("name", ["cameras.bin", "images.bin", "points3D.bin"])
def test_split_input_that_never_ends(tmp_path, name):
    model = model_with_a_large_patch(tmp_path / "m")
    for path, what in never_ending_inputs(tmp_path):
        if not os.path.exists(path):
            continue
        (model / name).unlink()
        (model / name).symlink_to(path)
        outcome = run_in_child(
            f"result = _core.split_cameras_json("
            f"{split_config(model, [patch(0, 0, 1, 1, tmp_path / 'out')])!r})", tmp_path)
        assert outcome == {"type": "RuntimeError",
                           "args": [f"{FAILED}{model / name} is a {what}, not a regular file"]}
        assert not (tmp_path / "out").exists()


def test_inputs_reached_through_links_and_descriptors_still_work(tmp_path, capfd):
    # Symbolic links and /proc/self/fd paths that lead to regular files are
    # regular files.
    a = xyz_ply(tmp_path / "a.ply", 3)
    (tmp_path / "link.ply").symlink_to(a)
    with open(a, "rb") as f:
        by_fd = f"/proc/self/fd/{f.fileno()}"
        if not os.path.exists(by_fd):
            pytest.skip("this system has no /proc/self/fd")
        _core.merge_ply_files_py(merge_config([tmp_path / "link.ply", by_fd], tmp_path / "o.ply"))
    data = a.read_bytes()[len(header_bytes(vertex_header(3))):]
    assert (tmp_path / "o.ply").read_bytes() == header_bytes(vertex_header(6)) + data + data
    capfd.readouterr()
