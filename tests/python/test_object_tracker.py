"""ObjectTracker: the filter sequence, independent objects and the index checks."""
import pytest

import zmsdk

# (measurement, returned position) of a steady walk along x with the default
# gains; the positions are the single-precision results, exactly.
WALK = [((10, 20), (10.0, 20.0)), ((12, 20), (11.0, 20.0)), ((14, 20), (12.515000343322754, 20.0)),
        ((16, 20), (14.294925689697266, 20.0))]


def point(x, y):
    p = zmsdk.Point()
    p.x, p.y = x, y
    return p


def test_default_gains_give_the_filter_sequence():
    tracker = zmsdk.ObjectTracker(1)
    for measurement, expected in WALK:
        p = tracker.update_and_predict(0, point(*measurement))
        assert isinstance(p, zmsdk.Point)
        assert (p.x, p.y) == expected


def test_explicit_gains_equal_to_the_defaults_agree():
    default, explicit = zmsdk.ObjectTracker(1), zmsdk.ObjectTracker(1, 0.5, 0.005)
    for measurement, _ in WALK:
        a = default.update_and_predict(0, point(*measurement))
        b = explicit.update_and_predict(0, point(*measurement))
        assert (a.x, a.y) == (b.x, b.y)


def test_other_gains_change_the_result():
    tracker = zmsdk.ObjectTracker(1, 1.0, 0.0)
    tracker.update_and_predict(0, point(0, 0))
    p = tracker.update_and_predict(0, point(4, -2))
    assert (p.x, p.y) == (4.0, -2.0)


def test_objects_are_independent():
    tracker = zmsdk.ObjectTracker(2)
    tracker.update_and_predict(1, point(500, -3))
    for i, (measurement, expected) in enumerate(WALK):
        tracker.update_and_predict(1, point(100 * i, 1))
        p = tracker.update_and_predict(0, point(*measurement))
        assert (p.x, p.y) == expected


@pytest.mark.parametrize("n, index", [(1, 1), (1, -1), (0, 0), (3, 3), (3, 2**40)], ids=str)
def test_index_outside_the_objects_raises_index_error(n, index):
    tracker = zmsdk.ObjectTracker(n)
    with pytest.raises(IndexError, match="outside"):
        tracker.update_and_predict(index, point(1, 1))


def test_negative_count_raises_value_error():
    with pytest.raises(ValueError, match="negative"):
        zmsdk.ObjectTracker(-1)
    with pytest.raises(ValueError, match="negative"):
        zmsdk.ObjectTracker(-1, 0.5, 0.005)


@pytest.mark.parametrize("call", [
    lambda: zmsdk.ObjectTracker(n=1),
    lambda: zmsdk.ObjectTracker(1).update_and_predict(index=0, measurement=point(1, 1)),
    lambda: zmsdk.ObjectTracker(1.5),
    lambda: zmsdk.ObjectTracker(1).update_and_predict(0, (1, 1)),
], ids=["named count", "named update arguments", "float count", "tuple measurement"])
def test_arguments_are_positional_and_typed(call):
    with pytest.raises(TypeError):
        call()


def test_no_docstrings():
    # Only pybind11's generated signatures, whose arguments are unnamed.
    assert zmsdk.ObjectTracker.__doc__ is None
    assert zmsdk.ObjectTracker.__init__.__doc__.split() == [
        "__init__(*args,", "**kwargs)", "Overloaded", "function.",
        "1.", "__init__(self:", "zmsdk.ObjectTracker,", "arg0:", "int)", "->", "None",
        "2.", "__init__(self:", "zmsdk.ObjectTracker,", "arg0:", "int,", "arg1:", "float,", "arg2:", "float)", "->",
        "None"]
    assert zmsdk.ObjectTracker.update_and_predict.__doc__.strip() == (
        "update_and_predict(self: zmsdk.ObjectTracker, arg0: int, arg1: zmsdk.Point) -> zmsdk.Point")
