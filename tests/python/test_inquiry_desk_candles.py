"""Week, month and year candles (get_yea_interval, generate_pd_data,
day_step_process) and minute-step candles (get_trade_minutes,
minute_step_process) over the stand-in get_price."""
import os
import sys

import numpy as np
import pandas as pd
import pytest

from zantrix.mod.kelpo.research import inquiry_desk as outside
from zantrix.mod.kelpo.utils.compat import pd_Panel
desk = None  # the research module, set by the fixture below


@pytest.fixture(autouse=True)
def _desk(research_desk):
    global desk
    desk = research_desk


sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import pandas_candles as ref  # noqa: E402

DAYS = pd.bdate_range("2019-11-01", "2020-03-31")


@pytest.fixture(autouse=True)
def bars():
    outside.clear_bars()
    outside.set_trade_days(None)
    rng = np.random.default_rng(11)
    n = len(DAYS)
    daily = pd.DataFrame({"open": rng.random(n) * 10, "high": rng.random(n) * 10 + 10, "low": rng.random(n),
                          "close": rng.random(n) * 10, "volume": rng.integers(1, 1000, n).astype(float),
                          "turnover": rng.random(n) * 1e6, "settle": rng.random(n)}, index=DAYS)
    daily.loc[daily.index[5], "volume"] = np.nan
    outside.set_bars("A", "1d", daily)
    outside.set_bars("B", "1d", daily.iloc[::3] * 2)
    yield
    outside.clear_bars()


def w(a, b, days):
    return (a + " 00:00:00", b + " 23:59:59", days)


@pytest.mark.parametrize("dtstr, n, expected", [
    ("20180101", 3, [w("2016-01-01", "2016-12-31", 365), w("2017-01-01", "2017-12-31", 364),
                     w("2018-01-01", "2018-01-01", 0)]),
    ("20200229", 2, [w("2019-01-01", "2019-12-31", 364), w("2020-01-01", "2020-02-29", 59)]),
    ("20161231 15:00:00", 1, [w("2016-01-01", "2016-12-31", 365)]),
    ("20180315", 0, [w("2018-01-01", "2018-03-15", 73)]),
    ("20180315", -1, [w("2018-01-01", "2018-03-15", 73)]),
])
def test_year_windows(dtstr, n, expected):
    assert desk.get_yea_interval(dtstr, n) == expected


def test_candle_row_worked_example():
    idx = pd.DatetimeIndex(["2020-01-02", "2020-01-03", "2020-01-06"])
    bars = pd.DataFrame({"open": [10, 11, 12.], "close": [10.5, 11.5, 12.5], "high": [11, 13, 12.],
                         "low": [9, 10, 8.], "volume": [100, 200, np.nan]}, index=idx)
    row = desk.generate_pd_data(bars, ["low", "volume", "nothing", "open", "close", "high"])
    expected = pd.DataFrame({"low": [8.0], "volume": [300.0], "open": [10.0], "close": [12.5], "high": [13.0]},
                            index=[idx[-1]])
    pd.testing.assert_frame_equal(row, expected)
    missing = bars.assign(volume=np.nan, high=np.nan)
    row = desk.generate_pd_data(missing, ["volume", "high"])
    assert row["volume"].iloc[0] == 0 and np.isnan(row["high"].iloc[0])
    empty = desk.generate_pd_data(bars.iloc[:0], ["open"])
    assert empty.empty and list(empty.columns) == [] and len(empty.index) == 0
    with pytest.raises(KeyError):
        desk.generate_pd_data(bars, ["settle"])


def windows(end, n):
    return desk.get_wek_interval(end, n)[::-1]


def literal(date_list, securities, fields, bar_count):
    return ref.day_step_process(outside.get_price, outside.get_trade_days, date_list, securities, fields, False,
                                "pre", bar_count)


def test_week_candles_one_get_price_call_oldest_first():
    w3 = windows("20200115", 3)
    got = desk.day_step_process("d", w3, "A", ["open", "close", "volume", "high"], False, "pre", 3, False)
    price = [c for c in outside.price_calls]
    assert len(price) == 1 and price[0]["start_date"] == w3[-1][0] and price[0]["end_date"] == w3[0][1]
    assert list(got.index) == [pd.Timestamp("2020-01-03"), pd.Timestamp("2020-01-10"), pd.Timestamp("2020-01-15")]
    assert [c["start_date"] for c in outside.trade_day_calls] == [x[0] for x in w3]
    pd.testing.assert_frame_equal(got, literal(w3, "A", ["open", "close", "volume", "high"], 3))


@pytest.mark.parametrize("securities", ["A", ["A", "B"], ("A", "B"), ["B", "A", "C"]])
@pytest.mark.parametrize("fields", [["open", "close", "volume", "turnover", "low"], ["volume", "x", "open"]])
@pytest.mark.parametrize("end, n, bar_count", [("20200115", 6, 6), ("20200329", 12, 4), ("20200105", 3, 1),
                                               ("20200110", 2, 0)])
def test_week_and_month_candles_equal_the_per_window_steps(securities, fields, end, n, bar_count):
    if isinstance(securities, tuple):  # one frame: get_price answers a tuple as one code
        outside.set_bars(securities, "1d", outside.BARS[("A", "1d")])
    for date_list in (windows(end, n), desk.get_mon_interval(end, n)[::-1]):
        got = desk.day_step_process("d", date_list, securities, fields, False, "pre", bar_count, False)
        expected = literal(date_list, securities, fields, bar_count)
        if isinstance(securities, list):
            assert list(got) == list(expected)
            for code in got:
                pd.testing.assert_frame_equal(got[code], expected[code])
        else:
            pd.testing.assert_frame_equal(got, expected)


def test_bar_count_one_gives_two_rows_and_empty_windows_add_nothing():
    got = desk.day_step_process("d", windows("20200115", 3), "A", ["close"], False, "pre", 1, False)
    assert len(got) == 2  # the count is first compared after the second candle
    # A week without trading days and a week without bars add no row.
    outside.set_trade_days([d for d in DAYS if not ("2020-01-06" <= str(d.date()) <= "2020-01-10")])
    got = desk.day_step_process("d", windows("20200115", 3), "A", ["close"], False, "pre", 3, False)
    assert list(got.index.strftime("%m-%d")) == ["01-03", "01-15"]
    outside.set_trade_days(None)
    outside.set_bars("A", "1d", outside.BARS[("A", "1d")].drop(pd.bdate_range("2020-01-06", "2020-01-10")))
    got = desk.day_step_process("d", windows("20200115", 3), "A", ["close"], False, "pre", 3, False)
    assert list(got.index.strftime("%m-%d")) == ["01-03", "01-15"]


def test_forms_panel_empty_mapping_and_default_fields():
    date_list = windows("20200115", 3)
    panel = desk.day_step_process("d", date_list, ["A", "B"], ["close"], False, "pre", 3, True)
    assert isinstance(panel, pd_Panel) and panel.orient == "minor" and list(panel.frames) == ["A", "B"]
    frame = desk.day_step_process("d", date_list, "A", ["close"], False, "pre", 3, True)
    assert isinstance(frame, pd.DataFrame)
    assert desk.day_step_process("d", date_list, [], ["close"], False, "pre", 3, False) == {}
    # Without fields get_price is asked for None and each candle carries the
    # candle fields the bars hold, in the candle order.
    got = desk.day_step_process("d", date_list, "A", None, False, "pre", 3, False)
    assert outside.price_calls[-1]["fields"] is None
    assert list(got.columns) == ["open", "high", "low", "close", "volume", "turnover", "settle"]
    pd.testing.assert_frame_equal(got, literal(date_list, "A", None, 3))


# -- minute-step candles -----------------------------------------------------

def minutes(start, end):
    idx = pd.date_range("2020-01-10 " + start, "2020-01-10 " + end, freq="T")
    n = len(idx)
    return pd.DataFrame({"open": np.arange(n) + 1.0, "close": np.arange(n) + 1.5, "high": np.arange(n) + 2.0,
                         "low": np.arange(n) + 0.5, "volume": np.ones(n)}, index=idx)


def test_trade_minutes():
    outside.set_bars("A", "1m", minutes("09:31", "10:13"))
    got = desk.get_trade_minutes(["A", "B"], None, "2020-01-10 10:13", 5)
    assert got == list(pd.date_range("2020-01-10 10:09", periods=5, freq="T"))
    call = outside.price_calls[-1]
    assert (call["symbol"], call["frequency"], call["fields"], call["bar_count"], call["fq"],
            call["skip_paused"]) == ("A", "1m", ["open"], 5, "pre", False)
    assert desk.get_trade_minutes("A", "2020-01-10 10:00", "2020-01-10 10:02", 99) == \
        list(pd.date_range("2020-01-10 10:00", periods=3, freq="T"))
    assert desk.get_trade_minutes("Z", None, "2020-01-10 10:13", 5) is None


def five(securities="A", end="2020-01-10 10:13", step=5, bar_count=3, is_panel=False):
    return desk.minute_step_process(securities, "%dm" % step, ["open", "close", "high", "low", "volume"], False,
                                    "pre", end, step, bar_count, "m", is_panel)


def test_the_worked_example_at_1013():
    outside.set_bars("A", "1m", minutes("09:31", "10:13"))
    got = five()
    assert list(got.index.strftime("%H:%M")) == ["10:05", "10:10", "10:13"]
    partial = [c for c in outside.price_calls if c.get("frequency") == "4m"]
    assert len(partial) == 1 and partial[0]["end_date"] == pd.Timestamp("2020-01-10 10:13")
    last = outside.price_calls[-1]
    assert last["frequency"] == "5m" and last["bar_count"] == 2 and str(last["end_date"]) == "2020-01-10 10:09:00"
    # The partial bucket 10:10-10:13: open of 10:10, close of 10:13, summed volume.
    assert got["open"].iloc[-1] == 40.0 and got["close"].iloc[-1] == 43.5 and got["volume"].iloc[-1] == 4.0


@pytest.mark.parametrize("step, end, rows, last", [
    (1, "10:13", 3, "10:13"),     # no partial bucket: bar_count whole candles
    (5, "10:10", 3, "10:10"),     # the newest minute on a boundary
    (60, "10:37", 2, "10:37"),    # the partial bucket of 38 minutes
])
def test_no_partial_or_long_partial_bucket(step, end, rows, last):
    outside.set_bars("A", "1m", minutes("08:00", end))
    got = five(end="2020-01-10 " + end, step=step, bar_count=3 if step != 60 else 2)
    assert len(got) == rows and got.index[-1].strftime("%H:%M") == last
    if step == 60:
        assert [c["frequency"] for c in outside.price_calls if c.get("frequency", "").endswith("m")][-2] == "38m"


def test_lists_with_and_without_a_partial_bucket():
    outside.set_bars("A", "1m", minutes("09:31", "10:13"))
    outside.set_bars("B", "1m", minutes("09:31", "10:08"))
    got = five(["A", "B", "Z"])
    assert list(got) == ["A", "B", "Z"]
    assert list(got["A"].index.strftime("%H:%M")) == ["10:05", "10:10", "10:13"]
    # B has no partial bars: its complete buckets alone, relabelled.
    assert list(got["B"].index.strftime("%H:%M")) == ["10:03", "10:08"]
    assert got["Z"].empty
    assert got["A"]["volume"].iloc[-1] == 4.0  # the partial rows after 10:09 only
    assert isinstance(five(["A", "B"], is_panel=True), pd_Panel)
    outside.set_bars("A", "1m", minutes("09:31", "10:10"))
    got = five(["A", "B"], end="2020-01-10 10:10")  # no partial bucket: the mapping as get_price gave it
    assert list(got["A"].index.strftime("%H:%M")) == ["10:00", "10:05", "10:10"]
    assert list(got["B"].index.strftime("%H:%M")) == ["09:58", "10:03", "10:08"]


def test_no_data_and_a_tuple():
    got = five("A")
    assert isinstance(got, pd.DataFrame) and got.empty
    both = five(["A", "B"])
    assert list(both) == ["A", "B"] and all(f.empty for f in both.values())
    outside.set_bars("A", "1m", minutes("09:31", "10:13"))
    assert five(("A", "B")) is None
