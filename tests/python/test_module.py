"""The module frame: registration, __all__, docs and the shared class rules."""
import ctypes
import os
import pickle
import shutil
import subprocess
import sys

import pytest

import tarnbeck.splat as splat
from tarnbeck.splat import _core

from conftest import IS_PYPY
from ply_builder import XYZ, write_vertex_ply

REGISTRATION_ORDER = [
    "Config",
    "Patch",
    "split_ply",
    "BoundingBox",
    "patches",
    "cleanup_splats",
    "merge_ply_files_py",
    "split_cameras_json",
    "OrthoCells",
]

SIGNATURES = {
    "Config": "(input_file)",
    "Patch": "(output_file)",
    "split_ply": "(config)",
    "BoundingBox": "(min_x, max_x, min_y, max_y)",
    "patches": "(camera_positions, max_cameras, buffer_meters, target_bins)",
    "cleanup_splats": "(config_json)",
    "merge_ply_files_py": "(config_json)",
    "split_cameras_json": "(config_json)",
    "OrthoCells": "(ply_path)",
}


def registered():
    return [name for name in REGISTRATION_ORDER if name in _core.__all__]


def test_all_lists_registered_names_in_order():
    assert isinstance(_core.__all__, list)
    assert "BoundingBox" in _core.__all__
    assert _core.__all__ == registered(), "names out of registration order or unknown names"
    public = sorted(a for a in dir(_core) if not a.startswith("__"))
    assert public == sorted(_core.__all__)
    for name in _core.__all__:
        assert getattr(_core, name) is getattr(splat, name)
    assert splat.__all__ == _core.__all__


def test_module_doc():
    assert _core.__doc__ == "The main native module of tarnbeck.splat."


@pytest.mark.parametrize("name", registered())
def test_docs_are_text_signatures(name):
    obj = getattr(_core, name)
    assert obj.__text_signature__ == SIGNATURES[name]
    if isinstance(obj, type):
        assert obj.__doc__ in ("", None)  # nothing follows the signature block
        assert obj.__name__ == obj.__qualname__ == name
        assert obj.__module__ == "tarnbeck.splat._core"
    else:
        assert obj.__doc__ in ("", None) or obj.__doc__ == f"{name}{SIGNATURES[name]}\n--\n\n"
        assert obj.__name__ == name
        assert obj.__module__ == _core.__name__


def initialise_again():
    if hasattr(ctypes, "PyDLL"):
        init = ctypes.PyDLL(_core.__file__).PyInit__core
        init.restype = ctypes.py_object
        return init()
    # PyPy's ctypes cannot call into the C API; load the extension file anew.
    import importlib.machinery
    import importlib.util

    loader = importlib.machinery.ExtensionFileLoader(_core.__name__, _core.__file__)
    spec = importlib.util.spec_from_file_location(_core.__name__, _core.__file__, loader=loader)
    return loader.create_module(spec)


def test_initialiser_again_returns_the_same_module():
    again = initialise_again()
    assert again is _core
    assert _core.__all__ == registered()
    assert len(_core.__all__) == len(set(_core.__all__))


def test_import_raises_no_deprecation_warning():
    import subprocess
    import sys

    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import tarnbeck.splat"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr


def make_instances(tmp_path):
    ply = tmp_path / "cells.ply"
    write_vertex_ply(ply, XYZ, [(0.0, 0.0, 0.0)])
    return [
        _core.Config("c"),
        _core.Patch("p"),
        _core.BoundingBox(1, 2, 3, 4),
        _core.OrthoCells(str(ply)),
    ]


def test_interpreter_messages_name_the_bare_class(tmp_path):
    for instance in make_instances(tmp_path):
        cls = type(instance)
        name = cls.__name__
        assert name in ("Config", "Patch", "BoundingBox", "OrthoCells")
        assert cls.__qualname__ == name
        assert type(cls.__module__) is str and cls.__module__ == "tarnbeck.splat._core"
        assert repr(instance).startswith(f"<tarnbeck.splat._core.{name} object at ")
        with pytest.raises(AttributeError) as raised:
            instance.colour = 1
        assert str(raised.value) == f"'{name}' object has no attribute 'colour'"
        with pytest.raises(AttributeError) as raised:
            instance.colour
        assert str(raised.value) == f"'{name}' object has no attribute 'colour'"
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            with pytest.raises(TypeError) as raised:
                pickle.dumps(instance, protocol)
            assert str(raised.value) == f"cannot pickle '{name}' object"
        with pytest.raises(TypeError) as raised:
            cls.__new__(int)
        assert str(raised.value) == f"{name}.__new__(int): int is not a subtype of {name}"
        with pytest.raises(TypeError) as raised:
            type("Sub", (cls,), {})
        assert str(raised.value) == f"type '{name}' is not an acceptable base type"


PROBE = os.environ.get("SPLAT_BINDING_PROBE")


@pytest.mark.skipif(not PROBE, reason="the test-only module is built by .ci/run (SPLAT_BINDING_PROBE)")
def test_one_worker_pool_whatever_the_number_of_calling_threads():
    code = (
        "import os, sys, threading\n"
        f"sys.path.insert(0, {PROBE!r})\n"
        "import _binding_probe as probe\n"
        "def tasks():\n"
        "    return len(os.listdir('/proc/self/task'))\n"
        "go, stop = threading.Barrier(5), threading.Event()\n"
        "used = []\n"
        "def call():\n"
        "    go.wait()\n"
        "    used.append(probe.pool_loop(64))\n"
        "    stop.wait()\n"
        "threads = [threading.Thread(target=call) for _ in range(4)]\n"
        "for t in threads: t.start()\n"
        "before = tasks()\n"
        "go.wait()\n"
        "while len(used) < 4: stop.wait(0.01)\n"
        "after = tasks()\n"
        "stop.set()\n"
        "for t in threads: t.join()\n"
        "print(before, after, min(used))\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "OMP_NUM_THREADS": "4"},
    )
    assert result.returncode == 0, result.stderr
    before, after, workers = map(int, result.stdout.split())
    assert workers >= 2  # the loops still spread over the pool
    # One pool of four: its host and three more workers, while all four
    # calling threads are still alive.
    assert after - before <= 4, (before, after)


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_only_the_initialiser_is_exported():
    result = subprocess.run(
        ["nm", "-D", "--defined-only", _core.__file__], capture_output=True, text=True, check=True,
        timeout=60,
    )
    names = [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]
    assert names == ["PyInit__core"]
