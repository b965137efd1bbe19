"""The binding layer's signal check, driven through a test-only module.

.ci/run builds that module for each interpreter and names its folder in
SPLAT_BINDING_PROBE; without it (a plain `pip install .`) these tests skip.
"""
import os
import signal
import sys
import time

import pytest

from conftest import signal_after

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


def test_interrupt_is_raised_by_the_check(probe, interrupt_handler):
    start = time.monotonic()
    with signal_after(0.2), pytest.raises(KeyboardInterrupt):
        probe.check_signals_for(20.0)
    assert time.monotonic() - start < 5.0


def test_handler_runs_and_its_error_propagates(probe):
    seen = []

    def handler(signum, frame):
        seen.append(signum)
        raise ValueError("from handler")

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        with signal_after(0.1, signal.SIGUSR1), pytest.raises(ValueError, match="^from handler$"):
            probe.check_signals_for(20.0)
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert seen == [signal.SIGUSR1]


def test_quiet_checks_return(probe):
    assert probe.check_signals_for(0.05) > 0


def test_interrupt_is_seen_after_many_checks(probe, interrupt_handler):
    # Thousands of quiet checks first: on PyPy the JIT then compiles what the
    # check calls, which must still let pending handlers run.
    assert probe.check_signals_for(3.0) > 1000
    start = time.monotonic()
    with signal_after(0.2), pytest.raises(KeyboardInterrupt):
        probe.check_signals_for(20.0)
    assert time.monotonic() - start < 5.0
