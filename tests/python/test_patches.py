"""patches: planning camera patches, through the Python surface."""
import collections
import math

import pytest

from tarnbeck.splat import BoundingBox, patches

CHECK = "\u2705"
NO_SOLUTION = "No solution found - try increasing max_cameras or reducing buffer"


def bounds(boxes):
    assert type(boxes) is list
    assert all(type(b) is BoundingBox for b in boxes)
    return [(b.min_x, b.max_x, b.min_y, b.max_y) for b in boxes]


def line(n, y=2.0):
    return [(float(x), y) for x in range(n)]


def clusters():
    return [(x + shift, y) for shift in (0.0, 100.0) for x in (0.0, 1.0, 2.0) for y in (0.0, 1.0)]


def two_vertical_lines():
    return [p for y in range(10) for p in ((0.0, float(y)), (1.0, float(y)))]


# ---- the plans ----

def test_one_position_with_defaults(capfd):
    assert bounds(patches([(3, 4)], None, None, None)) == [(1.5, 4.5, 2.5, 5.5)]
    assert capfd.readouterr().out == ""


def test_positions_on_one_point_are_never_split():
    assert bounds(patches([(7.0, -2.0)] * 10, 3, 1.5, None)) == [(5.5, 8.5, -3.5, -0.5)]
    assert bounds(patches([(7.0, -2.0)] * 10, 0, 0, None)) == [(7.0, 7.0, -2.0, -2.0)]


def test_horizontal_line_is_cut_into_chunks(capfd):
    assert bounds(patches(line(1000), 300, 1.5, None)) == [
        (-1.5, 300.5, 0.5, 3.5),
        (298.5, 600.5, 0.5, 3.5),
        (598.5, 900.5, 0.5, 3.5),
        (898.5, 1000.5, 0.5, 3.5),
    ]
    thin = bounds(patches(line(1000), 300, 0, None))
    assert len(thin) == 4
    assert all(b[2] == pytest.approx(1.95) and b[3] == pytest.approx(2.05) for b in thin)
    assert capfd.readouterr().out == ""


def test_default_max_cameras_is_700():
    assert len(patches(line(700), None, 1.5, None)) == 1
    assert bounds(patches(line(701), None, 1.5, None)) == [
        (-1.5, 700.5, 0.5, 3.5),
        (698.5, 701.5, 0.5, 3.5),
    ]


def test_vertical_line_is_cut_along_y():
    positions = [(5, y) for y in reversed(range(1000))]
    assert bounds(patches(positions, 300, 1.5, None))[0] == (3.5, 6.5, -1.5, 300.5)


def test_two_points_with_defaults(capfd):
    assert bounds(patches([(0.0, 0.0), (1.0, 1.0)], None, None, None)) == [(-1.5, 2.5, -1.5, 2.5)]
    assert capfd.readouterr().out == f"{CHECK} Created 1 patches (aspect cost: 1.00)\n"


def test_two_clusters(capfd):
    assert bounds(patches(clusters(), 6, 1.5, 10)) == [
        (-1.5, 21.5, -1.5, 2.5),
        (98.5, 121.5, -1.5, 2.5),
    ]
    assert capfd.readouterr().out == f"{CHECK} Created 2 patches (aspect cost: 33.06)\n"


def test_two_vertical_lines(capfd):
    got = bounds(patches(two_vertical_lines(), 10, 0.2, 2))
    want = [(-0.2, 0.7, -0.2, 10.2), (0.3, 1.2, -0.2, 10.2)]
    assert got == [pytest.approx(w) for w in want]
    assert capfd.readouterr().out.startswith(f"{CHECK} Created 2 patches (aspect cost: ")

    with pytest.raises(ValueError) as info:
        patches(two_vertical_lines(), 10, 0.5, 2)
    assert info.value.args == (NO_SOLUTION,)
    assert capfd.readouterr().out == ""


def test_rows_fallback_whatever_the_order_of_its_rectangles(capfd):
    positions = [(0.0, 0.0)] + [(i * 0.1, 5.0) for i in range(30)]
    got = sorted(bounds(patches(positions, 10, 0.5, 1)))
    assert len(got) == 4
    assert got[0] == (-0.5, 0.5, -0.5, 0.5)  # the lone position's own row
    for (min_x, max_x, min_y, max_y), first in zip(got[1:], (0.0, 1.0, 2.0)):
        assert (min_y, max_y) == (4.5, 5.5)
        assert min_x == pytest.approx(first - 0.5) and max_x == pytest.approx(first + 1.4)
    assert capfd.readouterr().out == f"{CHECK} Created 4 patches (aspect cost: 6.86)\n"


def test_few_positions_spread_in_two_dimensions_get_the_whole_grid(capfd):
    # x grid: step 1 from 0 with 8 columns; y grid: step 1 from 0 with 10 bins.
    positions = [(0.3, 0.7), (2.2, 9.1), (7.7, 4.4), (5.0, 5.0)]
    assert bounds(patches(positions, 4, 0.75, 10)) == [(-0.75, 8.75, -0.75, 10.75)]
    assert capfd.readouterr().out == f"{CHECK} Created 1 patches (aspect cost: 1.21)\n"


def test_none_selects_the_defaults(capfd):
    positions = [(float(i % 37), float(i // 37)) for i in range(2000)]
    assert bounds(patches(positions, None, None, None)) == bounds(patches(positions, 700, 1.5, 100))
    out = capfd.readouterr().out.splitlines()
    assert len(out) == 2 and out[0] == out[1]


def test_every_call_returns_new_objects():
    a = patches([(3, 4)], None, None, None)
    b = patches([(3, 4)], None, None, None)
    assert a[0] is not b[0]
    a[0].min_x = 100
    assert b[0].min_x == 1.5


def test_accepted_forms():
    Point = collections.namedtuple("Point", "x y")

    class F:
        def __float__(self):
            return 3.0

    want = [(1.5, 4.5, 2.5, 5.5)]
    assert bounds(patches(((3, 4),), 1, 1.5, 100)) == want  # a tuple of tuples, ints
    assert bounds(patches([Point(3.0, 4.0)], True, 1.5, False)) == want  # tuple subclass, bools
    assert bounds(patches([(F(), 4)], 1, 1.5, None)) == want
    assert bounds(patches(camera_positions=[(3, 4)], target_bins=None, buffer_meters=1.5,
                          max_cameras=None)) == want


# ---- errors ----

@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        (([(0, 0)], None), {}, "patches() missing 2 required positional arguments: "
                               "'buffer_meters' and 'target_bins'"),
        ((), {}, "patches() missing 4 required positional arguments: "
                 "'camera_positions', 'max_cameras', 'buffer_meters', and 'target_bins'"),
        (([(0, 0)], None, None, None, None), {},
         "patches() takes 4 positional arguments but 5 were given"),
        (([(0, 0)], None, None), {"buffer_meters": 1},
         "patches() got multiple values for argument 'buffer_meters'"),
        (([(0, 0)], None, None, None), {"bins": 1},
         "patches() got an unexpected keyword argument 'bins'"),
    ],
)
def test_binding_errors(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        patches(*args, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "positions, max_cameras, buffer, bins, error, prefix",
    [
        ("ab", None, None, None, TypeError, "argument 'camera_positions': "),
        ([[1.0, 2.0]], None, None, None, TypeError, "argument 'camera_positions': "),
        ([(1.0, "y")], None, None, None, TypeError, "argument 'camera_positions': "),
        ((p for p in [(1, 2)]), None, None, None, TypeError, "argument 'camera_positions': "),
        (42, None, None, None, TypeError, "argument 'camera_positions': "),
        ([(0, 0)], 2.0, None, None, TypeError, "argument 'max_cameras': "),
        ([(0, 0)], "7", None, None, TypeError, "argument 'max_cameras': "),
        ([(0, 0)], None, "x", None, TypeError, "argument 'buffer_meters': "),
        ([(0, 0)], None, None, 1.5, TypeError, "argument 'target_bins': "),
    ],
)
def test_conversion_type_errors_name_the_argument(positions, max_cameras, buffer, bins, error,
                                                  prefix):
    with pytest.raises(error) as info:
        patches(positions, max_cameras, buffer, bins)
    assert type(info.value) is TypeError
    assert str(info.value).startswith(prefix)


def test_conversion_errors_without_prefix():
    with pytest.raises(ValueError) as info:
        patches([(1.0, 2.0, 3.0)], None, None, None)
    assert str(info.value) == "expected tuple of length 2, but got tuple of length 3"
    with pytest.raises(ValueError) as info:
        patches([(1.0,)], None, None, None)
    assert str(info.value) == "expected tuple of length 2, but got tuple of length 1"
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError) as info:
            patches([(0, 0)], bad, None, None)
        assert not str(info.value).startswith("argument")
        with pytest.raises(OverflowError):
            patches([(0, 0)], None, None, bad)
    with pytest.raises(OverflowError):
        patches([(10**400, 0)], None, None, None)
    # 2^64 - 1 itself is accepted.
    assert len(patches([(0, 0)], 2**64 - 1, None, None)) == 1


def test_conversions_run_in_order_before_the_empty_list_test():
    with pytest.raises(ValueError) as info:
        patches([], None, None, None)
    assert info.value.args == ("Camera positions cannot be empty",)
    with pytest.raises(TypeError) as info:
        patches([], 1.0, None, None)
    assert str(info.value).startswith("argument 'max_cameras': ")
    with pytest.raises(TypeError) as info:
        patches([[0, 0]], 1.0, None, None)  # the first failing argument wins
    assert str(info.value).startswith("argument 'camera_positions': ")
    with pytest.raises(OverflowError):
        patches([], None, None, -1)


def test_user_errors_in_items_pass_unchanged():
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("no float here")

    with pytest.raises(ZeroDivisionError):
        patches([(Bad(), 0)], None, None, None)


# ---- faults ----

def fault_of(call):
    """Runs call, which must fail with the module's fault exception."""
    caught_as_exception = False
    try:
        try:
            call()
        except Exception:
            caught_as_exception = True
    except BaseException as fault:  # noqa: B036 - the fault exception is what is tested
        assert not caught_as_exception
        assert type(fault).__name__ == "PanicException"
        assert not isinstance(fault, Exception)
        return fault
    raise AssertionError("no fault" if not caught_as_exception else "caught by except Exception")


def test_zero_max_cameras_on_a_line_is_a_fault(capfd):
    fault = fault_of(lambda: patches(line(5), 0, 1.5, None))
    assert fault.args == ("chunk size must be non-zero",)
    printed = capfd.readouterr()
    assert printed.out == ""
    assert "chunk size must be non-zero" in printed.err


@pytest.mark.parametrize(
    "positions, bins, text",
    [
        ([(0.0, 0.0), (1.0, 1.0)], 0, "the x grid has no columns"),
        ([(math.nan, 0.0), (math.nan, 1.0)], 100, "Invalid range: [inf, -inf]"),
        ([(math.inf, 0.0), (math.inf, 1.0)], 100, "Invalid range: [inf, inf]"),
        ([(0.0, 0.0), (1.0, 1.0)], 2**64 - 1, "capacity overflow"),
    ],
)
def test_grid_faults(capfd, positions, bins, text):
    fault = fault_of(lambda: patches(positions, 10, 1.5, bins))
    assert fault.args[0].startswith(text)
    printed = capfd.readouterr()
    assert printed.out == ""
    assert text in printed.err


def test_zero_max_cameras_in_two_dimensions():
    with pytest.raises(ValueError) as info:
        patches([(0, 0), (1, 1)], 0, 1.5, 10)
    assert info.value.args == (NO_SOLUTION,)
    fault = fault_of(lambda: patches([(0, 0), (0.01, 0), (1, 1)], 0, 1.5, 10))
    assert fault.args == ("chunk size must be non-zero",)


def test_calls_work_after_a_fault(capfd):
    fault_of(lambda: patches(line(5), 0, 1.5, None))
    assert len(patches(line(5), 2, 1.5, None)) == 3
