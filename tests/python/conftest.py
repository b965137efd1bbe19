import platform

import pytest

IS_PYPY = platform.python_implementation() == "PyPy"

only_cpython = pytest.mark.skipif(IS_PYPY, reason="PyPy cannot refuse this (see README)")
