import contextlib
import os
import platform
import signal
import subprocess

import pytest

IS_PYPY = platform.python_implementation() == "PyPy"

only_cpython = pytest.mark.skipif(IS_PYPY, reason="PyPy cannot refuse this (see README)")


@pytest.fixture
def interrupt_handler():
    """Python's own SIGINT handler (KeyboardInterrupt) for the test, the old
    one back after it. A process started with SIGINT ignored (a background
    job of a script, nohup) has no handler, and an interrupt a test sends
    would be lost."""
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, old)


@contextlib.contextmanager
def signal_after(seconds, signum=signal.SIGINT):
    """Sends signum to this process after the given seconds, from another
    process: a thread of this one would wait for the interpreter lock, which
    the module's calls hold throughout. Leaving the block waits (bounded) for
    the sender to have sent it."""
    sender = subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -{int(signum)} {os.getpid()}"])
    late = False
    try:
        yield sender
    finally:
        while True:
            try:
                sender.wait(timeout=seconds + 30)
                break
            except KeyboardInterrupt:  # it came after the block: not pytest's to see
                late = True
            except subprocess.TimeoutExpired:
                sender.kill()
                sender.wait()
                pytest.fail(f"the sender of signal {int(signum)} did not end")
        if late:
            pytest.fail("the interrupt came after the block had ended")
