"""BoundingBox, and through it the class rules every class of the module shares."""
import copy
import math
import pickle
import re
import subprocess
import sys
import weakref

import pytest

from tarnbeck.splat import BoundingBox, patches

from conftest import only_cpython


def test_values_are_stored_unchanged():
    box = BoundingBox(5, 1, 0, 2)  # a lower bound may exceed its upper bound
    assert (box.min_x, box.max_x, box.min_y, box.max_y) == (5.0, 1.0, 0.0, 2.0)
    assert all(type(v) is float for v in (box.min_x, box.max_x, box.min_y, box.max_y))
    assert box.width == -4.0
    assert box.height == 2.0


def test_keywords_ints_and_bools():
    box = BoundingBox(max_y=True, min_y=False, max_x=3, min_x=1.5)
    assert (box.min_x, box.max_x, box.min_y, box.max_y) == (1.5, 3.0, 0.0, 1.0)


def test_objects_with_float_and_index():
    class F:
        def __float__(self):
            return 2.5

    box = BoundingBox(F(), 10**3, -0.0, float("inf"))
    assert box.min_x == 2.5 and box.max_x == 1000.0
    assert math.copysign(1, box.min_y) == -1 and box.max_y == math.inf


def test_nan_is_kept():
    box = BoundingBox(float("nan"), 1, 0, 2)
    assert math.isnan(box.min_x) and math.isnan(box.width)
    assert box.height == 2.0


def test_width_and_height_follow_the_bounds():
    box = BoundingBox(1, 2, 3, 4)
    box.max_x = 10
    box.min_y = -1
    assert box.max_x == 10.0 and type(box.max_x) is float
    assert box.width == 9.0 and box.height == 5.0


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((1, 2, 3, 4, 5), {}, "BoundingBox.__new__() takes 4 positional arguments but 5 were given"),
        ((), {}, "BoundingBox.__new__() missing 4 required positional arguments: "
                 "'min_x', 'max_x', 'min_y', and 'max_y'"),
        ((1, 2), {}, "BoundingBox.__new__() missing 2 required positional arguments: "
                     "'min_y' and 'max_y'"),
        ((1, 2, 3), {}, "BoundingBox.__new__() missing 1 required positional argument: 'max_y'"),
        ((1, 2, 3), {"min_x": 4}, "BoundingBox.__new__() got multiple values for argument 'min_x'"),
        ((1, 2, 3, 4), {"x": 4}, "BoundingBox.__new__() got an unexpected keyword argument 'x'"),
        # too many positional arguments is reported before a bad keyword
        ((1, 2, 3, 4, 5), {"x": 1}, "BoundingBox.__new__() takes 4 positional arguments but 5 were given"),
    ],
)
def test_binding_errors(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        BoundingBox(*args, **kwargs)
    assert str(info.value) == text


def test_conversion_error_names_the_argument():
    with pytest.raises(TypeError) as info:
        BoundingBox("1", 2, 3, 4)
    assert str(info.value).startswith("argument 'min_x': ")
    assert type(info.value) is TypeError
    with pytest.raises(TypeError, match=r"^argument 'max_y': "):
        BoundingBox(1, 2, 3, None)


def test_errors_other_than_type_error_pass_unchanged():
    class Bad:
        def __float__(self):
            raise ValueError("no float here")

    with pytest.raises(ValueError) as info:
        BoundingBox(1, Bad(), 3, 4)
    assert str(info.value) == "no float here"
    with pytest.raises(OverflowError):
        BoundingBox(1, 10**400, 3, 4)


def test_setter_converts_and_leaves_field_on_failure():
    box = BoundingBox(1, 2, 3, 4)
    with pytest.raises(TypeError) as info:
        box.max_x = "wide"
    assert str(info.value).startswith("argument 'max_x': ")
    assert box.max_x == 2.0


def test_deleting_a_bound_is_refused():
    box = BoundingBox(1, 2, 3, 4)
    with pytest.raises(AttributeError) as info:
        del box.min_y
    assert str(info.value) == "can't delete attribute"
    assert box.min_y == 3.0


@pytest.mark.parametrize("name", ["width", "height"])
def test_width_and_height_are_read_only(name):
    box = BoundingBox(1, 2, 3, 4)
    with pytest.raises(AttributeError):
        setattr(box, name, 3)
    with pytest.raises(AttributeError):
        delattr(box, name)
    assert (box.width, box.height) == (1.0, 1.0)


def test_class_rules():
    assert BoundingBox.__name__ == "BoundingBox"
    assert BoundingBox.__qualname__ == "BoundingBox"
    assert BoundingBox.__bases__ == (object,)
    with pytest.raises(TypeError):

        class Wider(BoundingBox):
            pass

    box = BoundingBox(1, 2, 3, 4)
    with pytest.raises(AttributeError):
        box.colour = "red"
    assert not hasattr(box, "colour")
    with pytest.raises(AttributeError):
        del box.colour


def test_identity_equality_and_hash():
    a, b = BoundingBox(1, 2, 3, 4), BoundingBox(1, 2, 3, 4)
    assert a != b and a == a
    assert hash(a) != hash(b) and hash(a) == hash(a)
    assert repr(a).startswith("<tarnbeck.splat._core.BoundingBox object at ")


@only_cpython
def test_weak_references_refused():
    with pytest.raises(TypeError):
        weakref.ref(BoundingBox(1, 2, 3, 4))


# ---- What the interpreter must never get past -------------------------------
# Each case that used to crash PyPy runs in a child process.


def run_child(code, timeout=60):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)


def test_constructor_refuses_every_type_but_its_own():
    code = (
        "from tarnbeck.splat import BoundingBox\n"
        "class Plain: pass\n"
        "for given in (int, object, Plain, type):\n"
        "    try:\n"
        "        BoundingBox.__new__(given, 1, 2, 3, 4)\n"
        "    except TypeError as error:\n"
        "        print(error)\n"
        "try:\n"
        "    BoundingBox.__new__(5, 1, 2, 3, 4)\n"
        "except TypeError as error:\n"
        "    print(error)\n"
    )
    result = run_child(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"BoundingBox.__new__({name}): {name} is not a subtype of BoundingBox"
        for name in ("int", "object", "Plain", "type")
    ] + ["BoundingBox.__new__(X): X is not a type object (int)"]


def test_subclass_through_a_mixin_never_gets_an_instance():
    # A mixin's own __init_subclass__ hides the class's refusal of subclasses
    # (PyPy lets the class statement through; CPython refuses it itself).
    code = (
        "from tarnbeck.splat import BoundingBox\n"
        "class Mixin:\n"
        "    def __init_subclass__(cls, **kw): pass\n"
        "try:\n"
        "    class Sub(Mixin, BoundingBox): pass\n"
        "except TypeError as error:\n"
        "    print('class refused:', error)\n"
        "    raise SystemExit(0)\n"
        "refused = 0\n"
        "for attempt in (lambda: BoundingBox.__new__(Sub, 1, 2, 3, 4), lambda: Sub(1, 2, 3, 4),\n"
        "                lambda: object.__new__(Sub).min_x, lambda: object.__new__(BoundingBox).min_x):\n"
        "    for _ in range(2000):\n"
        "        try:\n"
        "            attempt()\n"
        "        except TypeError:\n"
        "            refused += 1\n"
        "import gc; gc.collect()\n"
        "print('refused', refused)\n"
    )
    result = run_child(code)
    assert result.returncode == 0, result.stderr
    out = result.stdout.strip()
    assert out.startswith("class refused:") or out == "refused 8000", out


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_and_copying_are_refused(protocol):
    box = BoundingBox(1.5, 2.5, 3.5, 4.5)
    with pytest.raises(TypeError, match=r"^cannot pickle 'BoundingBox' object$"):
        pickle.dumps(box, protocol)
    with pytest.raises(TypeError, match="^cannot pickle "):
        copy.copy(box)
    assert (box.min_x, box.max_y) == (1.5, 4.5)


def test_float_parameter_takes_an_object_with_only_index():
    class Index:
        def __index__(self):
            return 7

    box = BoundingBox(Index(), 1, 2, 3)
    assert box.min_x == 7.0 and type(box.min_x) is float
    box.max_y = Index()
    assert box.max_y == 7.0
    with pytest.raises(OverflowError):
        BoundingBox(1, 2, 3, type("Huge", (), {"__index__": lambda self: 10**400})())


def test_error_texts_keep_nul_characters():
    with pytest.raises(TypeError) as info:
        BoundingBox(1, 2, 3, 4, **{"x\x00y": 1})
    assert str(info.value) == "BoundingBox.__new__() got an unexpected keyword argument 'x\x00y'"

    class Inner:
        def __float__(self):
            raise TypeError("inner\x00tail")

    with pytest.raises(TypeError) as info:
        BoundingBox(Inner(), 2, 3, 4)
    assert str(info.value) == "argument 'min_x': inner\x00tail"

    odd = type("odd", (), {})
    odd.__qualname__ = "odd\x00name"
    with pytest.raises(TypeError) as info:
        patches([odd()], None, None, None)  # the module's own conversion text
    assert str(info.value) == "argument 'camera_positions': 'odd\x00name' object cannot be converted to 'PyTuple'"


def test_lone_surrogate_keyword_is_an_unexpected_keyword():
    with pytest.raises(TypeError) as info:
        BoundingBox(1, 2, 3, 4, **{"\ud800": 1})
    assert str(info.value) == "BoundingBox.__new__() got an unexpected keyword argument '\ud800'"


@pytest.mark.parametrize(
    "attempt",
    [
        lambda b: setattr(b, "__class__", object),
        lambda b: delattr(b, "__class__"),
        lambda b: b.__setattr__(1, 2),
        lambda b: b.__delattr__(1),
    ],
    ids=["set __class__", "delete __class__", "non-str name", "delete non-str name"],
)
def test_assignments_refused_as_without_a_dict(attempt):
    box = BoundingBox(1, 2, 3, 4)
    with pytest.raises(TypeError):
        attempt(box)
    assert type(box) is BoundingBox and box.max_y == 4.0


def test_unknown_attribute_is_still_an_attribute_error():
    box = BoundingBox(1, 2, 3, 4)
    for name in ("colour", "__doc__"):
        with pytest.raises(AttributeError):
            setattr(box, name, 1)
