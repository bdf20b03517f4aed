"""DateTime: a datetime that carries the name of a user-defined bar."""
import datetime as pydt
import inspect
import pickle

import pandas as pd
import pytest

from zantrix.mod.stock.utils.custom_candle import DateTime

UTC = pydt.timezone.utc


def test_is_a_datetime_with_a_bar_name():
    plain = DateTime(2024, 3, 1, 9, 25)
    named = DateTime(2024, 3, 1, 9, 25, bar_name="open_auction")
    assert issubclass(DateTime, pydt.datetime) and DateTime.__module__ == "zantrix.mod.stock.utils.custom_candle"
    assert plain.bar_name is None and vars(plain) == {"bar_name": None} and named.bar_name == "open_auction"
    assert named == plain == pydt.datetime(2024, 3, 1, 9, 25) and hash(named) == hash(plain)
    assert str(named) == "2024-03-01 09:25:00" and repr(named) == "DateTime(2024, 3, 1, 9, 25)"
    assert DateTime(year=2024, month=3, day=1, tzinfo=UTC).tzinfo is UTC
    named.bar_name = "open_bar"
    assert named.bar_name == "open_bar"
    assert pd.Timestamp(named).value == pd.Timestamp("2024-03-01 09:25").value
    with pytest.raises(ValueError):
        DateTime(2024, 2, 30, bar_name="x")
    with pytest.raises(TypeError):
        DateTime(2024, 3, 1, 9, 25, 0, 0, None, "open_bar")   # the name only by keyword


def test_arithmetic_is_the_datetimes():
    t = DateTime(2024, 3, 1, 9, 30, bar_name="open_bar")
    later = t + pydt.timedelta(minutes=1)
    assert later == pydt.datetime(2024, 3, 1, 9, 31) and isinstance(later, DateTime) and later.bar_name is None
    assert t - pydt.datetime(2024, 3, 1) == pydt.timedelta(hours=9, minutes=30)
    assert (t - pydt.timedelta(days=1)).day == 29 and t < later and max(t, later) is later


def test_replace_keeps_the_name_and_the_class():
    t = DateTime(2024, 3, 1, 9, 30, bar_name="open_bar")
    midnight = t.replace(hour=0, minute=0)
    assert midnight == pydt.datetime(2024, 3, 1) and type(midnight) is DateTime and midnight.bar_name == "open_bar"
    same = t.replace()
    assert same == t and same is not t and same.bar_name == "open_bar"
    assert t.replace(2023, 1, 2, 3, 4, 5, 6) == pydt.datetime(2023, 1, 2, 3, 4, 5, 6)
    zoned = DateTime(2024, 3, 1, tzinfo=UTC, bar_name="z")
    assert zoned.replace().tzinfo is UTC and zoned.replace(tzinfo=None).tzinfo is None
    with pytest.raises(TypeError):
        t.replace(fold=1)
    with pytest.raises(ValueError):
        t.replace(month=13)
    assert DateTime.replace.__doc__ == "Return a new datetime with new values for the specified fields."
    assert list(inspect.signature(DateTime.replace).parameters) == [
        "self", "year", "month", "day", "hour", "minute", "second", "microsecond", "tzinfo"]

    class Session(DateTime):
        pass

    assert type(Session(2024, 1, 1, bar_name="s").replace(day=2)) is Session


@pytest.mark.parametrize("delta, bar_name, expected", [
    ("09:30:00", "open_bar", pydt.datetime(2024, 3, 1, 9, 30)),
    (None, None, pydt.datetime(2024, 3, 1, 14, 37, 12)),
    ("", None, pydt.datetime(2024, 3, 1, 14, 37, 12)),
    ("9:5:0", "x", pydt.datetime(2024, 3, 1, 9, 5)),
])
def test_make_dt_sets_the_time_of_day(delta, bar_name, expected):
    dt = pydt.datetime(2024, 3, 1, 14, 37, 12, 500000, tzinfo=UTC)
    got = DateTime.make_dt(dt, delta, bar_name)
    assert got == expected and got.microsecond == 0 and got.tzinfo is None and got.bar_name == bar_name
    assert type(got) is DateTime


def test_make_dt_by_keyword_and_on_a_subclass():
    source = DateTime(2024, 3, 1, 10, bar_name="ignored")
    assert DateTime.make_dt(dt=source, bar_name="b").bar_name == "b"
    assert DateTime.make_dt(source).bar_name is None

    class Session(DateTime):
        pass

    assert type(Session.make_dt(source, "09:30:00")) is Session


@pytest.mark.parametrize("delta, kind", [
    ("09:30", ValueError),
    ("09:30:00:00", ValueError),
    ("09:30:5.5", ValueError),
    ("24:00:00", ValueError),
    ("open_auction", ValueError),     # the name in the place of the time of day
    (930, AttributeError),
])
def test_make_dt_rejects_bad_times_of_day(delta, kind):
    with pytest.raises(kind):
        DateTime.make_dt(pydt.datetime(2024, 3, 1), delta)


def test_copies_are_the_base_classs():
    # datetime's own reduction carries the fields only, as for any subclass
    t = DateTime(2024, 3, 1, 9, 30, bar_name="open_bar")
    back = pickle.loads(pickle.dumps(t))
    assert back == t and type(back) is DateTime
