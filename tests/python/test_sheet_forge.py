"""The query-text builder: tables give columns, columns give condition texts,
a query renders fields, conditions, limit and offset as one line."""
import collections
import datetime
import fractions
import inspect

import pytest

from zantrix.mod.kelpo.research.normal_query import sheet_forge
from zantrix.mod.kelpo.research.normal_query.sheet_forge import StrModel, StrModelAttr, StrQuery, valuation

TABLES = ["bonus", "valuation", "balance", "cashflow", "income", "profit_report", "profit_forecast", "operating",
          "debtrepay", "profit", "growth", "cashflow_sq", "income_sq", "profit_sq", "growth_sq", "asharevalue",
          "ashareoperate", "asharedebt", "ashareprofit"]

OPS = {
    "==": lambda c, v: c == v, "!=": lambda c, v: c != v, "<": lambda c, v: c < v, ">": lambda c, v: c > v,
    "<=": lambda c, v: c <= v, ">=": lambda c, v: c >= v,
    "in_": lambda c, v: c.in_(v), "is_": lambda c, v: c.is_(v), "any_": lambda c, v: c.any_(v),
    "all_": lambda c, v: c.all_(v),
}


def rendered(op, value_text):
    if op.endswith("_"):
        return "valuation.abc.{}({})".format(op, value_text)
    return "valuation.abc{}{}".format(op, value_text)


VALUES = [
    (10, "10"),
    (1.5, "1.5"),
    (1e-05, "1e-05"),
    ("abc", "'abc'"),
    ("it's", "'it\\'s'"),
    ("a\\b", "'a\\\\b'"),
    (None, "None"),
    (True, "True"),
    (False, "False"),
    ([], "[]"),
    (["abc", 1, None, [2, 3]], "['abc', 1, None, [2, 3]]"),
    (["it's"], '["it\'s"]'),
    (("a", 2), "['a', 2]"),
    ({"x"}, "['x']"),
    (range(3), "[0, 1, 2]"),
    ({"k": 1, "j": 2}, "['k', 'j']"),
    (b"abc", "[97, 98, 99]"),
    (fractions.Fraction(1, 3), "1/3"),
    (datetime.date(2024, 1, 2), "'2024-01-02'"),
    ([datetime.date(2024, 1, 2)], "['2024-01-02']"),
    (valuation.other, "'valuation.other'"),
]


@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("value, text", VALUES, ids=[repr(v) for v, _ in VALUES])
def test_condition_table(op, value, text):
    out = OPS[op](valuation.abc, value)
    assert type(out) is str and out == rendered(op, text)


@pytest.mark.parametrize("op", list(OPS))
def test_one_shot_generator_is_consumed(op):
    gen = (i * 2 for i in range(3))
    assert OPS[op](valuation.abc, gen) == rendered(op, "[0, 2, 4]")
    assert list(gen) == []


@pytest.mark.parametrize("expr, text", [
    (lambda c: 10 < c, "valuation.abc>10"),
    (lambda c: 10 <= c, "valuation.abc>=10"),
    (lambda c: 10 > c, "valuation.abc<10"),
    (lambda c: 10 >= c, "valuation.abc<=10"),
    (lambda c: 10 == c, "valuation.abc==10"),
    (lambda c: 10 != c, "valuation.abc!=10"),
    (lambda c: "x" < c, "valuation.abc>'x'"),
    (lambda c: None == c, "valuation.abc==None"),  # noqa: E711
])
def test_mirrored_comparisons(expr, text):
    assert expr(valuation.abc) == text


def test_encode_directly_and_through_a_subclass():
    col = valuation.abc
    assert col._encode("a'b") == "'a\\'b'"
    assert col._encode("a'b", 0) == "a'b"
    assert col._encode("x", top=[]) == "x"  # top judged by its truth
    assert col._encode([("a", {"b"})]) == [["a", ["b"]]]
    assert col._encode(5) == 5 and col._encode(None) is None

    class Upper(StrModelAttr):
        def _encode(self, o, top=1):
            return "<{}>".format(o)

    c = Upper("t", "c")
    assert (c == 1, c.in_([1, 2]), c < 3) == ("t.c==<1>", "t.c.in_(<[1, 2]>)", "t.c<<3>")

    class ItemsToo(StrModelAttr):
        def _encode(self, o, top=1):
            if isinstance(o, int):
                return o * 10
            return super()._encode(o, top)

    assert ItemsToo("t", "c").in_([1, [2]]) == "t.c.in_([10, [20]])"


def test_encoding_errors_reach_the_caller():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    class Breaks:
        def __iter__(self):
            yield 1
            raise KeyError("mid-way")

    with pytest.raises(RuntimeError, match="no text"):
        valuation.abc == Bad()
    with pytest.raises(KeyError, match="mid-way"):
        valuation.abc.in_(Breaks())


def test_columns_are_plain_objects():
    col = valuation.abc
    assert StrModelAttr.__hash__ is None
    with pytest.raises(TypeError, match="unhashable"):
        {col}
    with pytest.raises(TypeError, match="unhashable"):
        {col: 1}
    assert bool(col) is True and repr(col).startswith("<zantrix.mod.kelpo.research.normal_query.sheet_forge"
                                                      ".StrModelAttr object at")
    assert "__ne__" in vars(StrModelAttr)
    assert [n for n in vars(StrModelAttr) if not n.startswith("__") or n in (
        "__init__", "__str__", "__eq__", "__ne__", "__lt__", "__gt__", "__le__", "__ge__")] == [
        "__init__", "_encode", "__str__", "__eq__", "__ne__", "__lt__", "__gt__", "__le__", "__ge__",
        "in_", "is_", "any_", "all_"]
    assert list(vars(StrQuery))[1:6] == ["__init__", "filter", "limit", "offset", "__str__"]
    assert list(vars(StrModel))[1:4] == ["__init__", "__str__", "__getattr__"]
    assert str(inspect.signature(StrModelAttr._encode)) == "(self, o, top=1)"
    assert str(inspect.signature(StrQuery.offset)) == "(self, limit)"
    assert StrModelAttr.in_.__qualname__ == "StrModelAttr.in_"
    # Fields are read afresh by every operation.
    col.name, col.key = "income", "net"
    assert (str(col), col > 1) == ("income.net", "income.net>1")


def test_table_members(monkeypatch):
    assert valuation.name == "valuation" and str(valuation) == "valuation"
    for key in ["abc", "_private", "__dunder__", "class", "市值"]:
        col = getattr(valuation, key)
        assert type(col) is StrModelAttr and (col.name, col.key) == ("valuation", key)
    assert valuation.abc is not valuation.abc
    # Tables make columns of the class the module holds at the time.
    class Column(StrModelAttr):
        pass

    monkeypatch.setattr(sheet_forge, "StrModelAttr", Column)
    assert type(valuation.abc) is Column


def test_table_without_a_name_has_no_columns():
    bare = StrModel.__new__(StrModel)
    with pytest.raises(AttributeError):
        bare.name
    with pytest.raises(AttributeError):
        bare.abc


@pytest.mark.parametrize("build, text", [
    (lambda: StrQuery(), "query().filter()"),
    (lambda: StrQuery(valuation), "query(valuation).filter()"),
    (lambda: StrQuery(valuation, sheet_forge.income), "query(valuation, income).filter()"),
    (lambda: StrQuery(valuation.abc, "valuation.x", 3, 1.5), "query(valuation.abc, valuation.x, 3, 1.5).filter()"),
    (lambda: StrQuery(valuation).filter(), "query(valuation).filter()"),
    (lambda: StrQuery(valuation).filter(valuation.a > 1, "x<2").filter(valuation.b.in_([1])),
     "query(valuation).filter(valuation.a>1, x<2, valuation.b.in_([1]))"),
    (lambda: StrQuery(valuation).limit(0), "query(valuation).filter().limit(0)"),
    (lambda: StrQuery(valuation).limit(10).limit(None), "query(valuation).filter()"),
    (lambda: StrQuery(valuation).limit(10).offset(5), "query(valuation).filter().limit(10).offset(5)"),
    (lambda: StrQuery(valuation).offset(5).limit(10), "query(valuation).filter().limit(10).offset(5)"),
    (lambda: StrQuery(valuation).offset(5), "query(valuation).filter().offset(5)"),
    (lambda: StrQuery(valuation).offset(limit=5).limit(limit=3).limit(7),
     "query(valuation).filter().limit(7).offset(5)"),
    (lambda: StrQuery(valuation).offset(5).offset(None), "query(valuation).filter()"),
])
def test_rendering(build, text):
    q = build()
    assert str(q) == text and str(q) == text


def test_query_state_and_chaining():
    q = StrQuery(valuation, valuation.abc)
    assert q.fields == (valuation, q.fields[1]) and type(q.fields) is tuple
    assert q.filters == [] and q._limit is None and q._offset is None
    assert q.filter("a") is q and q.limit(3) is q and q.offset(2) is q
    assert StrQuery().filters is not StrQuery().filters
    again = q.filter("b")  # a second chain changes the same query
    assert again is q and q.filters == ["a", "b"]


def test_condition_that_is_no_text_fails_at_each_rendering():
    q = StrQuery(valuation).filter(valuation.abc)
    for _ in range(2):
        with pytest.raises(TypeError, match="expected str instance, StrModelAttr found"):
            str(q)


@pytest.mark.parametrize("call, message", [
    (lambda: StrQuery(valuation, x=1), "StrQuery.__init__() got an unexpected keyword argument 'x'"),
    (lambda: StrQuery().filter(cond="a"), "StrQuery.filter() got an unexpected keyword argument 'cond'"),
    (lambda: StrQuery().offset(offset=5), "StrQuery.offset() got an unexpected keyword argument 'offset'"),
    (lambda: StrQuery().limit(), "StrQuery.limit() missing 1 required positional argument: 'limit'"),
    (lambda: StrQuery().limit(1, 2), "StrQuery.limit() takes 2 positional arguments but 3 were given"),
    (lambda: StrQuery().offset(1, limit=2), "StrQuery.offset() got multiple values for argument 'limit'"),
    (lambda: StrModel(), "StrModel.__init__() missing 1 required positional argument: 'name'"),
    (lambda: StrModelAttr("t"), "StrModelAttr.__init__() missing 1 required positional argument: 'key'"),
    (lambda: valuation.abc.in_(), "StrModelAttr.in_() missing 1 required positional argument: 'obj'"),
    (lambda: valuation.abc.is_(1, 2), "StrModelAttr.is_() takes 2 positional arguments but 3 were given"),
    (lambda: valuation.abc._encode(), "StrModelAttr._encode() missing 1 required positional argument: 'o'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_accepted():
    assert valuation.abc.any_(obj=[1]) == "valuation.abc.any_([1])"
    assert valuation.abc._encode(o="x", top=0) == "x"
    assert str(StrModelAttr(name="t", key="k")) == "t.k"


def test_tables_and_export_list():
    assert sheet_forge.__all__ == TABLES
    for name in TABLES:
        table = getattr(sheet_forge, name)
        assert type(table) is StrModel and table.name == name
    ns = {}
    exec("from zantrix.mod.kelpo.research.normal_query.sheet_forge import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(TABLES)


# --- what the query text may hold: whole counts and identifiers only ---------

@pytest.mark.parametrize("value, text", [
    ("10", ".limit(10)"), (2.0, ".limit(2)"), (fractions.Fraction(7, 2), ".limit(3)"), (True, ".limit(1)"),
    (0, ".limit(0)"),
])
def test_limit_goes_through_int(value, text):
    assert str(StrQuery(valuation).limit(value)) == "query(valuation).filter()" + text
    assert str(StrQuery(valuation).offset(value)) == "query(valuation).filter()" + text.replace("limit", "offset")


@pytest.mark.parametrize("value, kind, message", [
    ("10).filter(x", ValueError, "invalid literal for int() with base 10: '10).filter(x'"),
    ("1.5", ValueError, "invalid literal for int()"),
    (-1, ValueError, "must be 0 or more, got -1"),
    ("-3", ValueError, "must be 0 or more, got '-3'"),
    (valuation.abc, TypeError, "int() argument must be"),
    ([1], TypeError, "int() argument must be"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
])
@pytest.mark.parametrize("method", ["limit", "offset"])
def test_bad_counts_are_refused_and_change_nothing(method, value, kind, message):
    q = StrQuery(valuation).limit(4).offset(6)
    with pytest.raises(kind) as info:
        getattr(q, method)(value)
    assert message in str(info.value)
    assert (q._limit, q._offset) == (4, 6)
    assert str(q) == "query(valuation).filter().limit(4).offset(6)"


@pytest.mark.parametrize("name", ["a b", "a(b", "a.b", "", "1a", "x)", "t,u"])
def test_names_must_be_identifiers(name):
    with pytest.raises(ValueError, match="table name must be an identifier"):
        StrModel(name)
    with pytest.raises(ValueError, match="table name must be an identifier"):
        StrModelAttr(name, "k")
    with pytest.raises(ValueError, match="column name must be an identifier"):
        StrModelAttr("t", name)
    with pytest.raises(AttributeError, match="'StrModel' object has no attribute"):
        getattr(valuation, name)
    assert getattr(valuation, name, None) is None and not hasattr(valuation, name)


def test_names_that_are_no_text_enter_unchanged():
    assert str(StrModelAttr(valuation, 3)) == "valuation.3"
    assert str(StrModel(7).x) == "7.x"


def test_refused_construction_makes_nothing():
    obj = StrModelAttr.__new__(StrModelAttr)
    with pytest.raises(ValueError):
        obj.__init__("t", "a b")
    assert vars(obj) == {}
