"""The binding layer's signal check, driven through a test-only module.

.ci/run builds that module for each interpreter and names its folder in
SPLAT_BINDING_PROBE; without it (a plain `pip install .`) these tests skip.
"""
import os
import signal
import sys
import subprocess
import time

import pytest

probe_dir = os.environ.get("SPLAT_BINDING_PROBE")
pytestmark = pytest.mark.skipif(
    not probe_dir, reason="the test-only module is built by .ci/run (SPLAT_BINDING_PROBE)"
)


@pytest.fixture
def probe():
    sys.path.insert(0, probe_dir)
    try:
        import _binding_probe
    finally:
        sys.path.remove(probe_dir)
    return _binding_probe


def interrupt_after(seconds, signum=signal.SIGINT):
    # From another process: a thread of this one would wait for the
    # interpreter lock, which the call holds throughout.
    return subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -{int(signum)} {os.getpid()}"])


def test_interrupt_is_raised_by_the_check(probe):
    timer = interrupt_after(0.2)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        probe.check_signals_for(20.0)
    timer.wait()
    assert time.monotonic() - start < 5.0


def test_handler_runs_and_its_error_propagates(probe):
    seen = []

    def handler(signum, frame):
        seen.append(signum)
        raise ValueError("from handler")

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        timer = interrupt_after(0.1, signal.SIGUSR1)
        with pytest.raises(ValueError, match="^from handler$"):
            probe.check_signals_for(20.0)
        timer.wait()
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert seen == [signal.SIGUSR1]


def test_quiet_checks_return(probe):
    assert probe.check_signals_for(0.05) > 0


def test_interrupt_is_seen_after_many_checks(probe):
    # Thousands of quiet checks first: on PyPy the JIT then compiles what the
    # check calls, which must still let pending handlers run.
    assert probe.check_signals_for(3.0) > 1000
    timer = interrupt_after(0.2)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        probe.check_signals_for(20.0)
    timer.wait()
    assert time.monotonic() - start < 5.0
