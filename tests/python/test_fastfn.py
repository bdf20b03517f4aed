"""The fast callables of the class helper: they behave as Python functions,
methods and properties do, argument errors word for word included."""
import functools
import inspect

import pytest

from zantrix.devprobe import chain


class FastProbe:
    """The same signatures in Python, for the reference errors."""

    def __init__(self, order_book_id, quantity=0):
        self._order_book_id = order_book_id
        self._quantity = quantity

    def fill(self, trade, price=None, *, note="", tag):
        pass

    def only(self, x, /, y):
        pass

    def send(self, symbol, price=None, **kwargs):
        pass


def fast_add(a, b=1):
    pass


CALLS = [
    ("p.fill()", "missing positional"),
    ("p.fill(1, 2, 3)", "too many"),
    ("p.fill(1, 2, 3, tag=1)", "too many with keyword-only"),
    ("p.fill(1, zz=1)", "unexpected keyword"),
    ("p.fill(1, trade=2, tag=1)", "multiple values"),
    ("p.fill(1)", "missing keyword-only"),
    ("P.fill()", "unbound: self missing too"),
    ("p.only(x=1, y=2)", "positional-only by keyword"),
    ("P(1, 2, 3, 4)", "constructor"),
    ("P()", "constructor missing"),
    ("p.send()", "missing with **kwargs"),
    ("p.send(1, 2, 3)", "too many with **kwargs"),
    ("p.send(1, symbol=2)", "multiple values with **kwargs"),
    ("p.send(1, self=2)", "self by keyword with **kwargs"),
    ("add()", "module function"),
    ("add(1, 2, 3)", "module function, too many"),
    ("add(1, c=2)", "module function, keyword"),
]


@pytest.mark.parametrize("call,case", CALLS, ids=[c[1] for c in CALLS])
def test_argument_errors_read_as_pythons_own(call, case):
    def message(P, add):
        p = P("000001.XSHE", 1)
        with pytest.raises(TypeError) as e:
            eval(call, {"P": P, "p": p, "add": add})
        return str(e.value)

    ours = message(chain.FastProbe, chain.fast_add)
    assert ours == message(FastProbe, fast_add)
    assert "incompatible" not in ours and "000001" not in ours


def test_calls_defaults_keywords_and_binding():
    P = chain.FastProbe
    p = P("000001.XSHE", 3)
    assert p.fill(2, tag=0) == (None, "", 0) and p.quantity == 5
    assert p.fill(trade=1, price=9.5, note="n", tag="t") == (9.5, "n", "t") and p.quantity == 6
    assert P.fill(p, 1, tag=None) == (None, "", None)       # unbound, self first
    bound = p.fill
    assert bound.__self__ is p and bound(1, tag=1) and p.quantity == 8
    assert p.only(1, y=2) == (1, 2)
    assert P.make("600000.XSHG").quantity == 1 and P.kind() == "fast" and p.kind() == "fast"
    assert chain.fast_add(2) == 3 and chain.fast_add(a=2, b=5) == 7

    class Sub(P):  # still subclassable, super() reaches the C++ method
        def fill(self, trade, price=None, *, note="", tag=None):
            return super().fill(trade * 10, price, note=note, tag=tag)

    s = Sub("x")
    assert s.fill(1) == (None, "", None) and s.quantity == 10


def test_a_kwargs_tail_collects_the_other_keywords_in_order():
    p = chain.FastProbe("a")
    assert p.send("X") == ("X", None, {})
    out = p.send("X", z=1, price=2.5, a=2)
    assert out == ("X", 2.5, {"z": 1, "a": 2}) and list(out[2]) == ["z", "a"]
    first, second = p.send("X", k=1)[2], p.send("X", k=1)[2]
    assert first == second and first is not second                        # a fresh dict per call
    assert str(inspect.signature(chain.FastProbe.send)) == "(self, symbol, price=None, **kwargs)"


def test_metadata_signature_and_wraps():
    P = chain.FastProbe
    assert P.fill.__name__ == "fill" and P.fill.__qualname__ == "FastProbe.fill"
    assert P.fill.__module__ == "zantrix.devprobe.chain" and P.fill.__doc__ == "Adds trade to the quantity."
    assert str(inspect.signature(P.fill)) == "(self, trade, price=None, *, note='', tag)"
    assert str(inspect.signature(P("a").fill)) == "(trade, price=None, *, note='', tag)"
    assert str(inspect.signature(chain.fast_add)) == "(a, b=1)"
    assert chain.fast_add.__qualname__ == "fast_add" and chain.fast_add.__doc__ == "Adds two numbers."
    assert "FastProbe.__init__" == P.__init__.__qualname__
    w = functools.wraps(P.fill)(lambda *a, **k: 0)
    assert w.__qualname__ == "FastProbe.fill" and w.__wrapped__ is P.fill
    assert repr(P.fill).startswith("<function FastProbe.fill at ")


def test_properties_are_properties():
    P = chain.FastProbe
    p = P("000001.XSHE", 4)
    assert isinstance(P.quantity, property) and P.quantity.__doc__ == "the quantity"
    assert P.quantity.fget(p) == 4 and P.quantity.fget.__qualname__ == "FastProbe.quantity"
    assert P.quantity.fset is None and P.label.fset is not None
    with pytest.raises(AttributeError, match="property 'quantity' of 'FastProbe' object has no setter"):
        p.quantity = 1
    with pytest.raises(AttributeError, match="has no deleter"):
        del p.label
    p.label = "x"
    assert p.label == "x" and p.__dict__["_label"] == "x"
    P.label.fset(p, "y")
    assert p.label == "y"
    # a field the instance lacks raises Python's own AttributeError
    q = P.__new__(P)
    with pytest.raises(AttributeError, match="'FastProbe' object has no attribute '_quantity'"):
        q.quantity
    p.__dict__["_quantity"] = 9                  # written from outside, read afresh
    assert p.quantity == 9


def test_globals_are_read_at_each_call_and_errors_pass_through(monkeypatch):
    p = chain.FastProbe("a", 3)
    assert p.scale() == 3 * chain.SCALE
    monkeypatch.setattr(chain, "SCALE", 10)
    assert p.scale() == 30
    monkeypatch.delattr(chain, "SCALE")
    with pytest.raises(NameError, match="name 'SCALE' is not defined"):
        p.scale()
    with pytest.raises(KeyError, match="k"):
        p.boom()
    with pytest.raises(ValueError, match="^拒绝$"):
        p.refuse()
    assert p.twice(4) == 8 and p.twice(x="ab") == "abab"
    with pytest.raises(TypeError, match=r"^FastProbe\.twice\(\) missing 1 required positional argument: 'x'$"):
        p.twice()


def test_fast_members_on_a_plain_extension_class():
    c = chain.Counter()
    assert c.bump() == 1 and c.bump(by=4) == 5 and c.count == 5
    assert chain.Counter.bump.__qualname__ == "Counter.bump"
    with pytest.raises(TypeError, match=r"^Counter.bump\(\) got an unexpected keyword argument 'step'$"):
        c.bump(step=2)
    with pytest.raises(AttributeError):
        c.count = 1
