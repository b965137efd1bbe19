"""The tools' progress lines go to file descriptor 1 itself, not to sys.stdout."""
import contextlib
import io
import os
import subprocess
import sys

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
    result = subprocess.run([sys.executable, "-c", code], capture_output=True)
    assert result.returncode == 0, result.stderr
    assert int(result.stderr) > 0
