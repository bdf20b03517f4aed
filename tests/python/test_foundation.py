"""The whole chain: a module built in C++ with the shared helpers, imported
through the namespace package beside the host stand-ins."""
import datetime
import enum
import functools
import inspect

import numpy as np
import pandas as pd
import pytest

from zantrix.devprobe import chain


def test_class_on_a_host_base_class(env):
    from qzquant.model.base_position import BasePosition

    P = chain.ProbePosition
    assert P.__mro__[1] is BasePosition
    assert P.__module__ == "zantrix.devprobe.chain" and P.__name__ == "ProbePosition"
    assert P.__doc__ == "A position built in C++ on a Python base."
    p = P("000001.XSHE", 5)
    assert p.order_book_id == "000001.XSHE" and p.quantity == 5
    assert p.add(2) is p and p.quantity == 7
    assert p.__dict__["_quantity"] == 7        # state lives in the instance dict
    with pytest.raises(AttributeError):
        p.quantity = 1                          # read-only property
    q = P.__from_create__("600000.XSHG")       # classmethod
    assert type(q) is P and q.quantity == 1
    assert P.kind() == "probe" and p.kind() == "probe"

    class Sub(P):                               # subclassable like a Python class
        def add(self, n):
            return super().add(n * 10)

    assert Sub("x", 1).add(1).quantity == 11
    names = [k for k in vars(P) if not k.startswith("__") or k == "__from_create__"]
    assert names == ["quantity", "add", "__from_create__", "kind"]


def test_enum_built_in_order():
    assert issubclass(chain.COLOR, enum.Enum)
    assert [m.name for m in chain.COLOR] == ["RED", "GREEN", "BLUE"]
    assert chain.member(chain.COLOR, "GREEN") is chain.COLOR.GREEN
    assert chain.name_of(chain.COLOR.BLUE) == "BLUE"
    with pytest.raises(KeyError):
        chain.member(chain.COLOR, "PINK")


def test_enum_members_of_mirrored_enumerations_compare_by_name():
    from qzquant.const import POSITION_EFFECT, SIDE

    Mirror = enum.Enum("POSITION_EFFECT", ["OPEN", "CLOSE"])
    assert chain.same(POSITION_EFFECT.OPEN, Mirror.OPEN)
    assert not chain.same(POSITION_EFFECT.OPEN, Mirror.CLOSE)
    assert chain.same(SIDE.BUY, SIDE.BUY) and not chain.same(SIDE.BUY, SIDE.SELL)
    assert not chain.same("OPEN", POSITION_EFFECT.OPEN)


def test_wrapper_keeps_name_doc_signature_and_binds_as_method():
    def price(x, y=2):
        """Doc of price."""
        return x * y

    w = chain.plus_one(price)
    assert w(3) == 7 and w(3, y=3) == 10
    assert w.__name__ == "price" and w.__doc__ == "Doc of price." and w.__wrapped__ is price
    assert w.__qualname__.endswith("price") and w.__module__ == __name__
    assert str(inspect.signature(w)) == "(x, y=2)"
    assert functools.wraps(w)(lambda: 0).__name__ == "price"

    class K:
        def __init__(self):
            self.v = 4

        @chain.plus_one
        def value(self, k=1):
            return self.v * k

        @staticmethod
        @chain.plus_one
        def static(a):
            return a

    k = K()
    assert k.value() == 5 and k.value(k=2) == 9 and K.value(k) == 5
    assert K.static(1) == 2
    w.extra = "attributes can be set"
    assert w.extra == "attributes can be set"


def test_generic_wrapper_keeps_its_state_and_passes_errors():
    def f(*args, **kw):
        if kw.get("fail"):
            raise ZeroDivisionError("boom")
        return sum(args)

    w = chain.logged(f)
    assert w(1, 2, 3) == 6 and w() == 0
    with pytest.raises(ZeroDivisionError, match="boom"):
        w(fail=True)
    assert chain.calls_of(w) == [3, 0, 0]


@pytest.mark.parametrize("kind, text", [
    (KeyError, "k"), (ValueError, "invalid key 5 (use order_book_id please)"),
    (ZeroDivisionError, "x"), (NotImplementedError, "中文信息"),
])
def test_raise_kinds_with_texts(kind, text):
    with pytest.raises(kind) as info:
        chain.raise_kind(kind, text)
    assert type(info.value) is kind
    assert info.value.args == (text,)


def test_raise_with_object_argument_and_reraise():
    with pytest.raises(KeyError) as info:
        chain.raise_key(("a", 1))
    assert info.value.args == (("a", 1),)
    with pytest.raises(ValueError) as info:
        chain.raise_from("outer")
    assert isinstance(info.value.__cause__, ZeroDivisionError)

    original = KeyError("orig")

    def f():
        raise original

    with pytest.raises(KeyError) as info:
        chain.reraise_key(f)
    assert info.value is original
    with pytest.raises(RuntimeError, match="other"):
        chain.reraise_key(lambda: 1 / 0)
    assert chain.reraise_key(lambda: 5) == 5


@pytest.mark.parametrize("value, expected", [
    (0, 0),
    (1_700_000_000_123_456_789, 1_700_000_000_123_456_789),
    (pd.Timestamp("2024-01-02 09:31:00.000000123"), pd.Timestamp("2024-01-02 09:31:00.000000123").value),
    (datetime.datetime(2024, 1, 2, 9, 31, 0, 250), pd.Timestamp("2024-01-02 09:31:00.000250").value),
    (datetime.date(1969, 12, 31), -86_400 * 10**9),
    (np.datetime64("2024-01-02T00:00:00"), pd.Timestamp("2024-01-02").value),
    (datetime.datetime(2024, 1, 2, 9, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
     pd.Timestamp("2024-01-02 01:00").value),
    (pd.Timestamp("2024-01-02 09:00", tz="Asia/Shanghai"), pd.Timestamp("2024-01-02 01:00").value),
])
def test_times_to_nanoseconds(value, expected):
    assert chain.to_ns(value) == expected


def test_times_from_nanoseconds_and_day_texts():
    t = pd.Timestamp("1999-12-31 23:59:59.999999").value
    assert chain.to_timestamp(t) == pd.Timestamp("1999-12-31 23:59:59.999999")
    assert chain.to_datetime(t) == datetime.datetime(1999, 12, 31, 23, 59, 59, 999999)
    assert chain.to_date(t) == datetime.date(1999, 12, 31)
    assert chain.to_date(-1) == datetime.date(1969, 12, 31)
    assert chain.to_yyyymmdd(pd.Timestamp("2024-03-05 14:00")) == "20240305"
    assert chain.from_yyyymmdd("20240305") == pd.Timestamp("2024-03-05").value
    for bad in ("2024035", "20240230", "2024-03-05"):
        with pytest.raises(ValueError, match="does not match format"):
            chain.from_yyyymmdd(bad)
    for bad in ("20240305", 1.5, None, True):
        with pytest.raises(TypeError):
            chain.to_ns(bad)


def test_numpy_buffers_without_copies():
    a = np.arange(5, dtype=np.float64)
    assert chain.sum_f64(a) == 10.0
    chain.double_in_place(a)
    assert a.tolist() == [0, 2, 4, 6, 8]                  # the caller's memory
    times = pd.DatetimeIndex(["2024-01-02", "2024-01-03"]).values
    assert chain.first_i64(times) == pd.Timestamp("2024-01-02").value
    assert chain.first_i64(np.array([], dtype=np.int64)) == -1
    with pytest.raises(TypeError, match="dtype"):
        chain.sum_f64(np.arange(3))                        # int64, not float64
    with pytest.raises(ValueError, match="contiguous"):
        chain.sum_f64(np.arange(6, dtype=np.float64)[::2])
    with pytest.raises(ValueError, match="one-dimensional"):
        chain.sum_f64(np.zeros((2, 2)))
    ro = np.zeros(3)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        chain.double_in_place(ro)


def test_module_globals_are_looked_up_at_each_call(monkeypatch):
    assert chain.greet() == "hello"
    monkeypatch.setattr(chain, "greeting", "patched")
    assert chain.greet() == "patched"
