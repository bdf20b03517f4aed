"""The sorted-array look-ups, as the price-adjustment matrix and the
historical data source call them."""
import numpy as np
import pytest

from zantrix.mod.kelpo.data import _almanac_aids as aids

TIES = [10, 20, 20, 30]
VARIANTS = [("_idx", np.int64), ("_fdx", np.float64)]


def fn(name, suffix):
    return getattr(aids, name + suffix)


@pytest.mark.parametrize("suffix,dtype", VARIANTS)
@pytest.mark.parametrize(
    "name,value,want",
    [
        # before the first, on, between, on a tie, on and after the last
        ("get_divider", 5, -1), ("get_divider", 10, 0), ("get_divider", 20, 2),
        ("get_divider", 25, 2), ("get_divider", 30, 3), ("get_divider", 35, 3),
        ("next_divider", 5, 0), ("next_divider", 10, 1), ("next_divider", 20, 3),
        ("next_divider", 30, 4), ("next_divider", 35, 4),
        ("previous_divider", 11, 0), ("previous_divider", 20, 0),
        ("previous_divider", 21, 2), ("previous_divider", 35, 3),
    ],
)
def test_positions_with_ties(name, value, want, suffix, dtype):
    assert fn(name, suffix)(np.array(TIES, dtype=dtype), value) == want


@pytest.mark.parametrize("suffix,dtype", VARIANTS)
def test_previous_divider_cannot_go_earlier(suffix, dtype):
    f = fn("previous_divider", suffix)
    for dividers, value in ((TIES, 5), (TIES, 10), ([], 10)):
        with pytest.raises(ValueError, match="^Cannot go earlier in calendar!$"):
            f(np.array(dividers, dtype=dtype), value)


@pytest.mark.parametrize("suffix,dtype", VARIANTS)
def test_empty_array(suffix, dtype):
    empty = np.array([], dtype=dtype)
    assert fn("get_divider", suffix)(empty, 10) == -1
    assert fn("next_divider", suffix)(empty, 10) == 0
    # nothing to match: counted from the gap before everything
    assert fn("ensure_divider", suffix)(empty, 10, 1, 1) == 0
    assert fn("previous_bar", suffix)(empty, 10, 60) == -2


@pytest.mark.parametrize("suffix,dtype", VARIANTS)
@pytest.mark.parametrize("value,want", [(130, 1), (180, 2), (181, 2), (240, 3), (60, 0), (0, -2), (-5, -2)])
def test_previous_bar(value, want, suffix, dtype):
    assert fn("previous_bar", suffix)(np.array([0, 60, 120, 180], dtype=dtype), value, 60) == want


@pytest.mark.parametrize("suffix,dtype", VARIANTS)
@pytest.mark.parametrize(
    "value,offset,match_plus,want",
    [
        (20, 1, 0, 1), (20, 1, 1, 2), (25, 1, 0, 2), (25, 1, 1, 2), (5, 1, 0, 0), (5, 1, 1, 0),
        (30, 1, 1, 3), (35, 1, 1, 3), (15, 1, 0, 1),
        (25, 0, 0, 1), (25, -1, -1, 1), (25, -2, -2, 0), (20, 0, 0, 1), (20, -1, -1, 0),
        (5, 0, 0, 0), (5, -1, -1, 0), (35, 5, 5, 7),
    ],
)
def test_ensure_divider(value, offset, match_plus, want, suffix, dtype):
    f = fn("ensure_divider", suffix)
    assert f(np.array([10, 20, 30], dtype=dtype), value, offset, match_plus) == want
    assert f(dividers=np.array([10, 20, 30], dtype=dtype), minute_val=value, offset=offset,
             match_plus=match_plus) == want


@pytest.mark.parametrize("suffix,dtype", VARIANTS)
def test_ensure_divider_range_covers_both_ends(suffix, dtype):
    f = fn("ensure_divider", suffix)
    d = np.array([10, 20, 30], dtype=dtype)
    assert list(d[f(d, 15, 1, 0):f(d, 30, 1, 1)]) == [20, 30]
    assert f(np.array(TIES, dtype=dtype), 20, 1, 0) == 2


def test_float_dividers():
    halves = np.array([1.5, 2.5])
    assert aids.get_divider_fdx(halves, 2) == 0
    assert aids.ensure_divider_fdx(halves, 2, 1, 0) == 1
    # a float minute_val is truncated by the integer conversion
    assert aids.get_divider_fdx(halves, 2.9) == 0
    assert aids.get_divider_idx(np.array([1, 2, 3]), 2.9) == 1
    # nanosecond times on whole seconds compare exactly with float64 dividers
    day = 1_577_836_800 * 10**9
    days = np.array([day, day + 86_400 * 10**9], dtype=np.float64)
    assert aids.ensure_divider_fdx(days, day, 1, 0) == 0
    assert aids.ensure_divider_fdx(days, day, 1, 1) == 1


def test_strided_and_read_only_views():
    matrix = np.arange(36, dtype=np.float64).reshape(4, 9) * 10
    column = matrix[:, 0]
    assert not column.flags.c_contiguous
    column.flags.writeable = False
    for value in (-1, 0, 90, 95, 270, 500):
        for name in ("get_divider", "next_divider"):
            assert fn(name, "_fdx")(column, value) == fn(name, "_fdx")(column.copy(), value)
        assert aids.ensure_divider_fdx(column, value, 1, 1) == aids.ensure_divider_fdx(column.copy(), value, 1, 1)
    ints = np.arange(0, 100, 10, dtype=np.int64)[::-1][::-1][::2]  # a strided view
    assert aids.get_divider_idx(ints, 45) == 2
    # a subclass of ndarray is an array too
    assert aids.get_divider_idx(np.ma.masked_array([10, 20], dtype=np.int64), 15) == 0


def test_results_are_ints_and_signatures_are_real():
    import inspect

    assert type(aids.get_divider_idx(np.array([1], dtype=np.int64), np.int64(1))) is int
    assert list(inspect.signature(aids.ensure_divider_fdx).parameters) == ["dividers", "minute_val", "offset", "match_plus"]
    assert list(inspect.signature(aids.previous_bar_idx).parameters) == ["dividers", "minute_val", "bar_val"]


I64 = np.array([10, 20], dtype=np.int64)
F64 = np.array([10.0, 20.0])


@pytest.mark.parametrize(
    "call,kind",
    [
        (lambda: aids.get_divider_idx(I64), TypeError),
        (lambda: aids.get_divider_idx(I64, 1, 2), TypeError),
        (lambda: aids.get_divider_idx(I64, minute_val=1, other=2), TypeError),
        (lambda: aids.get_divider_idx(I64, 1, minute_val=1), TypeError),
        (lambda: aids.get_divider_idx([10, 20], 1), TypeError),
        (lambda: aids.get_divider_idx(F64, 1), ValueError),
        (lambda: aids.get_divider_idx(I64.astype(np.int32), 1), ValueError),
        (lambda: aids.get_divider_idx(I64.astype(">i8"), 1), ValueError),
        (lambda: aids.get_divider_idx(I64.reshape(1, 2), 1), ValueError),
        (lambda: aids.get_divider_fdx(I64, 1), ValueError),
        (lambda: aids.get_divider_fdx(F64.astype(np.float32), 1), ValueError),
        (lambda: aids.get_divider_idx(I64, "15"), TypeError),
        (lambda: aids.get_divider_idx(I64, None), TypeError),
        (lambda: aids.get_divider_idx(I64, 2**63), OverflowError),
        (lambda: aids.previous_bar_idx(I64, 15, -(2**63) - 1), OverflowError),
        (lambda: aids.ensure_divider_idx(I64, 15, 2**31, 0), OverflowError),
        (lambda: aids.ensure_divider_fdx(F64, 15, 0, -(2**31) - 1), OverflowError),
        # past the 32-bit result range: refused rather than wrapped
        (lambda: aids.ensure_divider_idx(I64, 25, 2**31 - 1, 0), OverflowError),
        # None passes the check and numpy's search refuses it
        (lambda: aids.get_divider_idx(None, 1), ValueError),
    ],
)
def test_argument_checks(call, kind):
    with pytest.raises(kind):
        call()


def test_wrong_arrays_are_refused_not_converted():
    a = np.array([10, 20], dtype=np.int32)
    with pytest.raises(ValueError, match="int64"):
        aids.next_divider_idx(a, 15)
    assert a.dtype == np.int32


class Resizing:
    """An integer whose conversion resizes the dividers to a new buffer (the
    old one is freed), as careless or hostile caller code might."""

    def __init__(self, value, array):
        self.value, self.array = value, array

    def __index__(self):
        self.array.resize((50_000,), refcheck=False)
        return self.value


SCALARS = {"get_divider": (25,), "next_divider": (25,), "previous_divider": (25,), "previous_bar": (25, 5),
           "ensure_divider": (25, 1, 0)}


@pytest.mark.parametrize("suffix,dtype", VARIANTS)
@pytest.mark.parametrize("name,position", [(n, p) for n, args in SCALARS.items() for p in range(len(args))])
def test_a_conversion_that_resizes_the_dividers(name, position, suffix, dtype):
    dividers = np.array(TIES, dtype=dtype)
    args = list(SCALARS[name])
    args[position] = Resizing(args[position], dividers)
    got = fn(name, suffix)(dividers, *args)
    assert dividers.shape == (50_000,)  # resized before the search, which sees the new array
    assert got == fn(name, suffix)(dividers.copy(), *SCALARS[name])
