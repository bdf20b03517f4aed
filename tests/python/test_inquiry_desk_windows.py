"""Week and month windows of the research module, and the minute relabelling
(operate_index), against their rules and the pandas formulation of bench/."""
import calendar
import datetime
import os
import sys

import numpy as np
import pandas as pd
import pytest

desk = None  # the research module, set by the fixture below


@pytest.fixture(autouse=True)
def _desk(research_desk):
    global desk
    desk = research_desk


sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import pandas_relabel as ref  # noqa: E402


def w(a, b, days):
    return (a + " 00:00:00", b + " 23:59:59", days)


@pytest.mark.parametrize("fn, dtstr, n, expected", [
    ("get_wek_interval", "20180315", 3, [w("2018-02-26", "2018-03-04", 6), w("2018-03-05", "2018-03-11", 6),
                                         w("2018-03-12", "2018-03-15", 3)]),
    ("get_wek_interval", "20180312", 2, [w("2018-03-05", "2018-03-11", 6), w("2018-03-12", "2018-03-12", 0)]),
    ("get_wek_interval", "20180318", 2, [w("2018-03-05", "2018-03-11", 6), w("2018-03-12", "2018-03-18", 6)]),
    ("get_wek_interval", "20190102", 2, [w("2018-12-24", "2018-12-30", 6), w("2018-12-31", "2019-01-02", 2)]),
    ("get_wek_interval", "20180315", 0, [w("2018-03-12", "2018-03-15", 3)]),
    ("get_wek_interval", "20180315", -3, [w("2018-03-12", "2018-03-15", 3)]),
    ("get_mon_interval", "20180301", 2, [w("2018-02-01", "2018-02-28", 27), w("2018-03-01", "2018-03-01", 0)]),
    ("get_mon_interval", "20180331", 1, [w("2018-03-01", "2018-03-31", 30)]),
    ("get_mon_interval", "20180115", 3, [w("2017-11-01", "2017-11-30", 29), w("2017-12-01", "2017-12-31", 30),
                                         w("2018-01-01", "2018-01-15", 14)]),
    ("get_mon_interval", "20160310", 2, [w("2016-02-01", "2016-02-29", 28), w("2016-03-01", "2016-03-10", 9)]),
    ("get_mon_interval", "20181231 10:00", 2, [w("2018-11-01", "2018-11-30", 29), w("2018-12-01", "2018-12-31", 30)]),
    ("get_mon_interval", "20180315", -3, [w("2018-03-01", "2018-03-15", 14)]),
    # February has 29 days only in a Gregorian leap year.
    ("get_mon_interval", "21000310", 2, [w("2100-02-01", "2100-02-28", 27), w("2100-03-01", "2100-03-10", 9)]),
    ("get_mon_interval", "20000310", 2, [w("2000-02-01", "2000-02-29", 28), w("2000-03-01", "2000-03-10", 9)]),
])
def test_window_examples(fn, dtstr, n, expected):
    got = getattr(desk, fn)(dtstr, n)
    assert got == expected and all(type(t[2]) is int for t in got)


def test_long_month_lists_start_in_the_right_month():
    fourteen = desk.get_mon_interval("20180315", 14)
    assert len(fourteen) == 14 and fourteen[0] == w("2017-02-01", "2017-02-28", 27)
    assert fourteen[-1] == w("2018-03-01", "2018-03-15", 14)
    assert desk.get_mon_interval("20170110", 12)[0] == w("2016-02-01", "2016-02-29", 28)
    assert desk.get_mon_interval(dtstr="20180315", n=1) == [w("2018-03-01", "2018-03-15", 14)]


@pytest.mark.parametrize("dtstr, n, error, text", [
    ("2018-03-15", 2, ValueError, "time data '2018-03-' does not match format '%Y%m%d'"),
    ("20180230", 2, ValueError, "day is out of range for month"),
    (20180315, 2, TypeError, "'int' object is not subscriptable"),
    ("20180315", 2.0, TypeError, "'float' object cannot be interpreted as an integer"),
])
@pytest.mark.parametrize("fn", ["get_wek_interval", "get_mon_interval"])
def test_window_errors_are_pythons(fn, dtstr, n, error, text):
    with pytest.raises(error) as caught:
        getattr(desk, fn)(dtstr, n)
    assert str(caught.value) == text


def test_every_day_of_a_century_gives_adjacent_whole_windows():
    one_second = datetime.timedelta(seconds=1)
    day = datetime.date(1999, 1, 1)
    while day <= datetime.date(2101, 12, 31):
        text = day.strftime("%Y%m%d")
        for fn, whole in (("get_wek_interval", "week"), ("get_mon_interval", "month")):
            got = getattr(desk, fn)(text, 15)
            assert len(got) == 15
            spans = [(datetime.datetime.fromisoformat(a), datetime.datetime.fromisoformat(b), d) for a, b, d in got]
            assert spans[-1][1] == datetime.datetime.combine(day, datetime.time(23, 59, 59))
            for (a, b, d), nxt in zip(spans, spans[1:] + [None]):
                assert (b - a).days == d and a.time() == datetime.time(0) and b.time() == datetime.time(23, 59, 59)
                if nxt is None:
                    continue
                assert nxt[0] - b == one_second
                if whole == "week":
                    assert a.isoweekday() == 1 and d == 6
                else:
                    assert a.day == 1 and b.day == calendar.monthrange(a.year, a.month)[1]
        day += datetime.timedelta(days=1)


# -- operate_index -----------------------------------------------------------

def frame_at(*times, end=None):
    idx = pd.DatetimeIndex([pd.Timestamp("2020-01-10 " + t) if len(t) <= 8 else pd.Timestamp(t) for t in times])
    return pd.DataFrame({"v": np.arange(len(idx), dtype=float)}, index=idx)


@pytest.mark.parametrize("time, inner, last_moving, last_other", [
    ("09:04", "09:05", "09:04", "09:04"),
    ("09:34", "09:35", "09:34", "09:34"),
    ("10:30", "10:30", "10:30", "10:30"),
    ("10:34:30", "10:35:30", "10:34:30", "10:34:30"),
    ("11:29", "11:30", "11:29", "11:29"),
    ("11:29:30", "11:30", "11:29:30", "11:29:30"),
    ("14:59", "15:00", "15:00", "14:59"),
    ("23:59", "2020-01-11 00:00", "23:59", "23:59"),
])
def test_step_mode_labels_at_each_row_position(time, inner, last_moving, last_other):
    def label(t):
        return pd.Timestamp(t if len(t) > 8 else "2020-01-10 " + t)

    inside = desk.operate_index(frame_at("08:00", time, "2020-01-12 08:00"), "2020-01-10")
    assert inside.index[1] == label(inner) and list(inside["v"]) == [0.0, 1.0, 2.0]
    for end, expected in (("2020-01-10", last_moving), ("2020-01-10 15:00", last_moving),
                          ("2020-01-10 14:59:00", last_other), ("2020-01-10 23:59:59", last_other),
                          ("2020-01-10 14:30", last_other)):
        out = desk.operate_index(frame_at("08:00", time), end)
        assert out.index[-1] == label(expected), end
        assert desk.operate_index(frame_at(time), end).index[0] == label(expected)  # one row: the last row


def test_end_time_is_read_only_for_a_last_row_at_1459():
    frame = frame_at("09:34", "10:30")
    assert list(desk.operate_index(frame, object()).index.strftime("%H:%M")) == ["09:35", "10:30"]
    with pytest.raises(ValueError):
        desk.operate_index(frame_at("14:59"), "no date")


def test_a_moved_label_takes_the_row_at_its_new_time():
    frame = frame_at("09:34", "09:35", "09:36")
    out = desk.operate_index(frame, "2020-01-10")
    assert list(out.index.strftime("%H:%M")) == ["09:35", "09:35", "09:36"] and list(out["v"]) == [1.0, 1.0, 2.0]


def test_one_minute_mode():
    closing = frame_at("14:57", "14:58", "14:59")
    out = desk.operate_index(closing, "2020-01-10", True)
    assert list(out.index.strftime("%H:%M")) == ["14:58", "14:59", "15:00"] and list(out["v"]) == [1.0, 2.0, 2.0]
    other = frame_at("14:56", "14:57", "14:58")
    pd.testing.assert_frame_equal(desk.operate_index(other, "2020-01-10", oneminute=True), other)


@pytest.mark.parametrize("oneminute", [False, True])
def test_empty_frame_is_returned_itself_and_input_never_changes(oneminute):
    empty = pd.DataFrame({"v": []}, index=pd.DatetimeIndex([]))
    assert desk.operate_index(empty, "2020-01-10", oneminute) is empty
    frame = frame_at("09:34", "14:59")
    before = frame.copy()
    out = desk.operate_index(frame, "2020-01-10", oneminute)
    pd.testing.assert_frame_equal(frame, before)
    assert out is not frame


def test_unusable_index_raises_pandas_error():
    backwards = frame_at("10:00", "09:34", "10:30")
    with pytest.raises(ValueError) as ours:
        desk.operate_index(backwards, "2020-01-10")
    with pytest.raises(ValueError) as theirs:
        backwards.reindex(pd.DatetimeIndex(["2020-01-10 10:00", "2020-01-10 09:35", "2020-01-10 10:30"]), method="pad")
    assert str(ours.value) == str(theirs.value)


def generated_frames():
    rng = np.random.default_rng(20240101)
    sessions = []
    for day in pd.bdate_range("2020-01-06", periods=4):
        for a, b in (("09:30", "11:30"), ("13:00", "15:00"), ("21:00", "23:59")):
            sessions.append(pd.date_range(day + pd.Timedelta(a + ":00"), day + pd.Timedelta(b + ":00"), freq="T"))
    minutes = sessions[0].append(sessions[1:])
    for k in range(60):
        keep = np.sort(rng.choice(len(minutes), size=int(rng.integers(1, 400)), replace=False))
        idx = minutes[keep]
        if k % 3 == 0:  # seconds within the minute
            idx = (idx + pd.to_timedelta(rng.integers(0, 59, len(idx)), unit="s")).unique().sort_values()
        if k % 4 == 0:  # a closing 14:59 row last
            idx = idx[idx < idx[-1].normalize() + pd.Timedelta("14:59:00")]
            if len(idx) == 0:
                continue
            idx = idx.append(pd.DatetimeIndex([idx[-1].normalize() + pd.Timedelta("14:59:00")])).unique()
        idx.name = "dt" if k % 2 else None
        yield pd.DataFrame({"f": rng.random(len(idx)), "i": rng.integers(0, 9, len(idx)),
                            "s": rng.choice(list("xyz"), len(idx))}, index=idx)


@pytest.mark.parametrize("oneminute", [False, True])
def test_agrees_with_the_pandas_formulation(oneminute):
    for frame in generated_frames():
        for end in ("2020-01-10", "2020-01-10 14:59:00", "2020-01-10 14:30", "2020-01-10 15:00"):
            pd.testing.assert_frame_equal(desk.operate_index(frame, end, oneminute),
                                          ref.operate_index(frame, end, oneminute))
