"""The module frame: registration, __all__, docs and the shared class rules."""
import ctypes

import pytest

import tarnbeck.splat as splat
from tarnbeck.splat import _core

from conftest import IS_PYPY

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
    )
    assert result.returncode == 0, result.stderr
