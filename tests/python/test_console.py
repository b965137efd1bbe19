"""The tools' progress lines go to file descriptor 1 itself, not to sys.stdout."""
import contextlib
import io
import json
import os
import subprocess
import sys

import pytest

from tarnbeck.splat import patches

LINE = [(float(i), float(i % 7)) for i in range(50)]  # spread in two dimensions: a grid plan


def test_lines_bypass_sys_stdout(capfd):
    replaced = io.StringIO()
    with contextlib.redirect_stdout(replaced):
        patches(LINE, 10, 0.5, 10)
    assert replaced.getvalue() == ""
    out, err = capfd.readouterr()
    assert out.startswith("✅ Created ") and out.endswith(")\n")
    assert err == ""


def test_closed_standard_output_drops_the_line():
    code = (
        "import os\n"
        "from tarnbeck.splat import patches\n"
        "os.close(1)\n"
        f"boxes = patches({LINE!r}, 10, 0.5, 10)\n"
        "os.write(2, str(len(boxes)).encode())\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert int(result.stderr) > 0


# ---- A pipe on fd 1 or 2 that a thread of the same process drains ----------
#
# Notebook kernels and output-capturing libraries read the process's own
# descriptors from a Python thread. A tool that blocked in a write while
# holding the interpreter lock would stop that thread for good, so each case
# runs in a child process with a timeout.

SLOW_PIPE = r'''
import fcntl, json, os, sys, threading, time
FD = {fd}
r, w = os.pipe()
try:
    fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ: a small pipe fills at once
except OSError:
    pass
saved = os.dup(FD)
os.dup2(w, FD)
os.close(w)
chunks = []
def drain():
    while True:
        data = os.read(r, 512)
        if not data:
            return
        chunks.append(data)
        time.sleep(0.0002)  # a slow reader
reader = threading.Thread(target=drain)
reader.start()
'''

RESTORE = r'''
os.dup2(saved, FD)  # closes the pipe's last write end: the reader sees its end
reader.join()
os.write(1, json.dumps(b"".join(chunks).decode()).encode())
'''


def run_with_slow_pipe(fd, body, timeout=60, env=None):
    code = SLOW_PIPE.format(fd=fd) + body + RESTORE
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        timeout=timeout,
        env={**os.environ, **(env or {})},
    )
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return json.loads(result.stdout)


def test_merge_printing_more_than_the_pipe_holds(tmp_path):
    from ply_builder import XYZ, write_vertex_ply

    # Long paths make the merge print far more than the 4 KiB pipe holds.
    folder = tmp_path / ("d" * 120)
    folder.mkdir()
    inputs = []
    for i in range(60):
        path = folder / f"part_{i:03}.ply"
        write_vertex_ply(path, XYZ, [(float(i), 0.0, 1.0)])
        inputs.append(str(path))
    config = {"input_files": inputs, "output_file": str(tmp_path / "out.ply")}
    body = (
        "from tarnbeck.splat import merge_ply_files_py\n"
        f"merge_ply_files_py({json.dumps(config)!r})\n"
    )
    text = run_with_slow_pipe(1, body)
    assert text.startswith("Starting PLY merge process...\n")
    assert text.count(" vertices\n") == 60 and text.endswith("Total vertices: 60\n")
    assert all(f"Reading vertex data from {p}...\n" in text for p in inputs)
    assert len(text) > 4096 * 4


PROBE_ENV = {"SPLAT_BINDING_PROBE": os.environ.get("SPLAT_BINDING_PROBE", "")}
needs_probe = pytest.mark.skipif(
    not os.environ.get("SPLAT_BINDING_PROBE"),
    reason="the test-only module is built by .ci/run (SPLAT_BINDING_PROBE)",
)
IMPORT_PROBE = "sys.path.insert(0, os.environ['SPLAT_BINDING_PROBE'])\nimport _binding_probe as probe\n"


@needs_probe
def test_two_threads_print_at_once_to_a_slow_pipe():
    # Each thread's calls print on fd 1 while the other may be waiting for
    # the console or the interpreter lock.
    line = "x" * 300 + "\n"
    body = IMPORT_PROBE + (
        "def work(tag):\n"
        "    for _ in range(20):\n"
        f"        probe.lines(5, tag + {line!r}, 0)\n"
        "threads = [threading.Thread(target=work, args=(t,)) for t in 'ab']\n"
        "for t in threads: t.start()\n"
        "for t in threads: t.join()\n"
    )
    text = run_with_slow_pipe(1, body, env=PROBE_ENV)
    lines = text.splitlines(keepends=True)
    # Whole lines only, none lost, none torn apart by the other thread's.
    assert sorted(set(lines)) == ["a" + line, "b" + line]
    assert lines.count("a" + line) == lines.count("b" + line) == 100


@needs_probe
@pytest.mark.parametrize("where, count", [(1, 400), (2, 40), (3, 1)], ids=["worker lines", "worker faults", "caller fault"])
def test_standard_error_lines_reach_a_slow_pipe(where, count):
    # Lines from pool workers while the caller waits for the pool, and fault
    # reports, on fd 2 drained by a thread of the process. A marker line from
    # the calling thread afterwards comes after everything the workers wrote.
    line = "line from the pool " + "y" * (200 if where != 3 else 20000) + "\n"
    body = IMPORT_PROBE + (
        "try:\n"
        f"    probe.lines({count}, {line!r}, {where})\n"
        "except BaseException as error:\n"
        "    assert type(error).__name__ == 'PanicException', error\n"
        "probe.lines(1, 'END\\n', 4)\n"
    )
    text = run_with_slow_pipe(2, body, env=PROBE_ENV)
    assert text.endswith("END\n")
    assert text.count(line) == count
    if where != 1:
        assert text.count("faulted at ") == count


@needs_probe
def test_worker_lines_are_written_before_the_call_returns(tmp_path):
    # Workers that meet each other on fd 2 hand lines to the console's writer
    # thread; the call still returns only once they are in the file, so a
    # process that ends right after it loses none.
    target = tmp_path / "err.txt"
    line = "line from the pool " + "z" * 300 + "\n"
    code = (
        "import os, sys\n" + IMPORT_PROBE
        + f"fd = os.open({str(target)!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
        "os.dup2(fd, 2)\n"
        "for _ in range(20):\n"
        f"    probe.lines(200, {line!r}, 1)\n"
        "os._exit(0)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], timeout=60,
                            env={**os.environ, **PROBE_ENV, "OMP_NUM_THREADS": "8"})
    assert result.returncode == 0
    assert target.read_text().count(line) == 20 * 200
