"""The console beside other writers, threads and fork: no call hangs, lines stay whole.

Each case runs in a child process of its own session with a timeout: a call
that blocked in a write while holding the interpreter lock would stop every
Python thread of that process for good, and whatever the child started (such
as `yes`) is killed with it.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from ply_builder import SPLAT_PROPERTIES, XYZ, write_vertex_ply  # noqa: E402


def run_child(tmp_path, code, timeout=60):
    """Runs code in a new Python process; returns the JSON it writes on fd 1."""
    script = tmp_path / "child.py"
    script.write_text(code)
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        out = None
    if out is None:
        pytest.fail(f"the child process hung (killed after {timeout} s)")
    assert proc.returncode == 0, err.decode(errors="replace")
    return json.loads(out)


# Puts one pipe on the descriptors FDS, drained by a Python thread of the
# child that hands each chunk to keep(); finish() puts the descriptors back,
# waits for the end of the pipe and writes the result as JSON on fd 1.
PIPE_ON_FDS = r'''
import fcntl, json, os, threading, time
FDS = {fds}
r, w = os.pipe()
if {small}:
    try:
        fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ: a pipe of one page fills at once
    except OSError:
        pass
saved = {{fd: os.dup(fd) for fd in FDS}}
for fd in FDS:
    os.dup2(w, fd)
os.close(w)
chunks = []
def keep(data):
    chunks.append(data)
def drain():
    while True:
        data = os.read(r, 65536)
        if not data:
            return
        keep(data)
reader = threading.Thread(target=drain, daemon=True)
def finish(result):
    for fd in FDS:
        os.dup2(saved[fd], fd)  # the pipe's last write end goes: the reader sees its end
    reader.join()
    if "text" not in result:
        result["text"] = b"".join(chunks).decode()
    os.write(1, json.dumps(result).encode())
'''


def pipe_child(fds, body, small=False):
    return PIPE_ON_FDS.format(fds=tuple(fds), small=small) + body


def merge_config(tmp_path, name, count):
    folder = tmp_path / name
    folder.mkdir()
    inputs = [str(write_vertex_ply(folder / f"part_{i:04}.ply", XYZ, [(float(i), 0.0, 1.0)]))
              for i in range(count)]
    return json.dumps({"input_files": inputs, "output_file": str(folder / "out.ply")})


@pytest.mark.skipif(shutil.which("yes") is None, reason="needs the yes program")
def test_merges_beside_a_child_process_that_fills_the_same_pipe(tmp_path):
    # `yes` inherits fd 1 and needs no interpreter lock: it can fill the pipe
    # between any check for room and the write that follows it.
    config = merge_config(tmp_path, "in", 3)
    mark = "Successfully merged 3 files"
    body = (
        "import subprocess\n"
        "from tarnbeck.splat import merge_ply_files_py\n"
        f"MARK, tail, seen = {mark.encode()!r}, [b''], [0]\n"
        "def keep(data):\n"  # counts the merges' closing lines, keeps nothing
        "    data = tail[0] + data\n"
        "    seen[0] += data.count(MARK)\n"
        "    tail[0] = data[-(len(MARK) - 1):]\n"
        "reader.start()\n"
        "yes = subprocess.Popen(['yes'])\n"
        "try:\n"
        "    for _ in range(50):\n"
        f"        merge_ply_files_py({config!r})\n"
        "finally:\n"
        "    yes.kill()\n"
        "    yes.wait()\n"
        "finish({'text': '', 'seen': seen})\n"
    )
    result = run_child(tmp_path, pipe_child([1], body))
    assert result["seen"] == [50]


def test_pool_tools_on_eight_threads_printing_on_one_pipe(tmp_path):
    # fd 1 and fd 2 are one small pipe: the console's writer for fd 2 (the
    # cells' failure lines) fills the pipe that the lines on fd 1 go to, and
    # the other way round.
    splats = write_vertex_ply(tmp_path / "splats.ply", SPLAT_PROPERTIES,
                              [[float(i % 7)] * len(SPLAT_PROPERTIES) for i in range(200)])
    clean = json.dumps({"input_file": str(splats), "output_file": str(tmp_path / "kept{}.ply"),
                        "max_area": 1e30})
    cells = [(-1e30, 1e30, -1e30, 1e30, str(tmp_path / ("missing" if i % 2 else "ok") /
                                             f"cell_{i:03}.ply")) for i in range(200)]
    (tmp_path / "ok").mkdir()
    merge = merge_config(tmp_path, "in", 20)
    body = (
        "from tarnbeck.splat import OrthoCells, cleanup_splats, merge_ply_files_py\n"
        f"ortho = OrthoCells({str(splats)!r})\n"
        "counts = [[0, 0, 0] for _ in range(8)]\n"
        "def work(n):\n"
        "    end = time.monotonic() + 4\n"
        "    while time.monotonic() < end:\n"
        "        kind = (n + sum(counts[n])) % 3\n"
        "        if kind == 0:\n"
        f"            cleanup_splats({clean!r}.replace('{{}}', str(n)))\n"
        "        elif kind == 1:\n"
        f"            ortho.extract_all_cells({cells!r})\n"
        "        else:\n"
        f"            merge_ply_files_py({merge!r})\n"
        "        counts[n][kind] += 1\n"
        "reader.start()\n"
        "threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]\n"
        "for t in threads: t.start()\n"
        "for t in threads: t.join()\n"
        "finish({'counts': counts})\n"
    )
    result = run_child(tmp_path, pipe_child([1, 2], body, small=True), timeout=120)
    cleanups, extractions, merges = (sum(c[k] for c in result["counts"]) for k in range(3))
    assert min(cleanups, extractions, merges) > 0
    # Every line of every call reached the pipe, whole.
    lines = result["text"].splitlines(keepends=True)
    assert sum(line.startswith("PLY cleanup process completed in ") for line in lines) == cleanups
    assert lines.count("Total vertices: 20\n") == merges
    failures = [line for line in lines if line.startswith("Failed to write PLY file ")]
    assert len(failures) == 100 * extractions
    assert all(line.endswith(": FileNotFoundError: No such file or directory (os error 2)\n")
               for line in failures)


def test_forked_child_prints_while_a_parent_thread_waits_in_a_write(tmp_path):
    # The parent's merge fills fd 1, a pipe that nobody reads yet, and waits
    # in a console write; the main thread forks meanwhile. The child has a
    # console of its own: its merge prints to its own fd 1, and none of the
    # parent's pending lines go there.
    big = merge_config(tmp_path, "parent", 3000)
    small = merge_config(tmp_path, "child", 2)
    child_out = tmp_path / "child_out.txt"
    body = (
        "import termios\n"
        "from tarnbeck.splat import merge_ply_files_py\n"
        f"merge = threading.Thread(target=merge_ply_files_py, args=({big!r},))\n"
        "merge.start()\n"
        "def pending():\n"
        "    return int.from_bytes(fcntl.ioctl(r, termios.FIONREAD, b'\\0' * 4), 'little')\n"
        "level, since = -1, time.monotonic()\n"
        "while level <= 0 or time.monotonic() - since < 0.3:\n"  # the pipe stays full: the merge waits
        "    if pending() != level:\n"
        "        level, since = pending(), time.monotonic()\n"
        "    time.sleep(0.01)\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        f"    fd = os.open({str(child_out)!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
        "    os.dup2(fd, 1)\n"
        f"    merge_ply_files_py({small!r})\n"
        "    os._exit(0)\n"
        "end = time.monotonic() + 20\n"
        "while time.monotonic() < end and os.waitpid(pid, os.WNOHANG) == (0, 0):\n"
        "    time.sleep(0.01)\n"
        "hung = time.monotonic() >= end\n"
        "if hung:\n"
        "    os.kill(pid, 9)\n"
        "    os.waitpid(pid, 0)\n"
        "reader.start()\n"
        "merge.join(60)\n"
        "finish({'child_hung': hung, 'parent_done': not merge.is_alive()})\n"
    )
    result = run_child(tmp_path, pipe_child([1], body, small=True))
    assert result == {"child_hung": False, "parent_done": True, "text": result["text"]}
    child = child_out.read_text()
    assert child.startswith("Starting PLY merge process...\n") and child.endswith("Total vertices: 2\n")
    assert child.count("Starting PLY merge") == 1 and str(tmp_path / "parent") not in child
    parent = result["text"]
    assert parent.count("Starting PLY merge") == 1 and str(tmp_path / "child") not in parent
    assert parent.count(" vertices\n") == 3000 and parent.endswith("Total vertices: 3000\n")


def test_cell_failure_lines_stay_whole_beside_another_writer(tmp_path):
    # fd 2 is a small pipe drained by a thread while another thread writes
    # whole lines of its own there; a write of more than PIPE_BUF bytes would
    # let those lines in between.
    source = write_vertex_ply(tmp_path / "in.ply", XYZ, [(0.0, 0.0, 0.0)])
    folder = tmp_path / ("missing-folder-" + "m" * 80)
    cells = [(-1.0, 1.0, -1.0, 1.0, str(folder / f"cell_{i:05}.ply")) for i in range(1500)]
    other = "other writer " + "o" * 90 + "\n"
    body = (
        "from tarnbeck.splat import OrthoCells\n"
        f"ortho = OrthoCells({str(source)!r})\n"
        "stop, written = threading.Event(), [0]\n"
        "def other():\n"
        "    while not stop.is_set():\n"
        f"        os.write(2, {other.encode()!r})\n"
        "        written[0] += 1\n"
        "reader.start()\n"
        "t = threading.Thread(target=other)\n"
        "t.start()\n"
        "for _ in range(4):\n"
        f"    ortho.extract_all_cells({cells!r})\n"
        "stop.set()\n"
        "t.join()\n"
        "finish({'written': written[0]})\n"
    )
    result = run_child(tmp_path, pipe_child([2], body, small=True))
    lines = result["text"].splitlines(keepends=True)
    expected = {f"Failed to write PLY file {c[4]}: FileNotFoundError: "
                "No such file or directory (os error 2)\n" for c in cells}
    cut = [line for line in lines if line != other and line not in expected]
    assert cut == []
    assert lines.count(other) == result["written"]
    assert len(lines) - result["written"] == 4 * len(cells)
    assert set(lines) - {other} == expected
