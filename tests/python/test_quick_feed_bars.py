"""QuickFeed's bars and history windows, prices and flags, calendar and
trading minutes, splits and dividends, on the sample data root."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest

from support.sample_root import DAILY, WALK_GAP, trading_days
from zantrix.mod.stock.data import equity_candle_cache as ecc
from zantrix.mod.stock.data import quick_feed as qf

T = pd.Timestamp
NAT = -9223372036854775808
DAYS = trading_days()
STORED = DAYS[DAYS < T("2024-04-30")]


def ns(text):
    return T(text).value


@pytest.fixture
def feed(sample_root):
    return qf.QuickFeed()


def inst(feed, code):
    return feed.instrument_dict[code]


# ---- history loader calls ---------------------------------------------------------------

def last_call(feed, key):
    return feed._frequncy_loader[key].calls[-1]


def test_history_window_frame(feed):
    end = ns("2024-04-26")
    frame = feed.history_window("600000.XSHG", end, 10, "1d", ["close", "open"], False, "pre")
    assert last_call(feed, "stock_d") == (("600000.XSHG", end, 10, 1, ["close", "open"], False, "pre", None, None),
                                          {})
    assert list(frame.columns) == ["close", "open"] and len(frame) == 10
    assert frame.index.dtype == "datetime64[ns]" and frame.index[-1] == T("2024-04-26")
    raw = feed.history_window("600000.XSHG", end, 3, "1d", ["close"], False, None, df=0)
    assert isinstance(raw, dict) and list(raw) == ["close"] and len(raw["close"]) == 3


@pytest.mark.parametrize("call, key, expected", [
    (lambda f: f.history_window("AU2406", 5, 20, "5m", ["close"], True, None, start_dt=1, fq_date=2),
     "futures_m", (("AU2406", 5, 20, 5, ["close"], True, None, 1, 2), {})),
    (lambda f: f.history_bars(inst(f, "600000.XSHG"), 3, "1d", ["close"], T("2024-04-26 14:35")),
     "stock_d", (("600000.XSHG", ns("2024-04-26"), 3, 1, ["close"], False, None),
                 {"fq_date": NAT, "include_now": False})),
    (lambda f: f.history_bars(inst(f, "600000.XSHG"), 3, "1m", ["close"], T("2024-04-26 14:35:20"), True, True,
                              "pre", T("2024-04-01 10:00:30")),
     "stock_m", (("600000.XSHG", ns("2024-04-26 14:35:20"), 3, 1, ["close"], True, "pre"),
                 {"fq_date": ns("2024-04-01 10:00:30"), "include_now": True})),
    (lambda f: f.date_range_bars(inst(f, "510050.XSHG"), "2024-04-01 10:00", T("2024-04-26 14:35"), "1d",
                                 ["close"], include_now=True),
     "fund_d", (("510050.XSHG", ns("2024-04-26"), None, 1, ["close"], False, None, ns("2024-04-01")),
                {"fq_date": None})),
    (lambda f: f.date_range_bars(inst(f, "AU2406"), None, T("2024-04-26 14:35"), "15m", ["close"],
                                 adjust_orig=T("2024-04-02 09:00")),
     "futures_m", (("AU2406", ns("2024-04-26 14:35"), None, 15, ["close"], False, None, NAT),
                   {"fq_date": T("2024-04-02 09:00")})),
])
def test_loader_call_shapes(feed, call, key, expected):
    call(feed)
    assert last_call(feed, key) == expected


def test_count_and_letter_errors(feed):
    with pytest.raises(ValueError):
        feed.history_window("AU2406", 5, 20, "m", ["close"], True, None)
    with pytest.raises(ValueError):
        feed.history_bars(inst(feed, "AU2406"), 3, "1.5m", ["close"], T("2024-04-26"))
    assert feed._frequncy_loader["futures_m"].calls == []


def test_get_bar_passes_the_exact_time(feed, monkeypatch):
    store = feed._frequncy_bars["stock_d"]
    seen = []
    real = store.get_bar
    monkeypatch.setattr(store, "get_bar", lambda code, t: seen.append(t) or real(code, t))
    bar = feed.get_bar(inst(feed, "600000.XSHG"), T("2024-04-26 14:35"), "1d")
    assert seen == [ns("2024-04-26 14:35")] and bar["trade_date"] == ns("2024-04-26")


# ---- offset bars -----------------------------------------------------------------------

@pytest.mark.parametrize("index_dt, offset, day", [
    ("2024-04-26", 0, "2024-04-26"), ("2024-04-27 12:00", 0, "2024-04-26"), ("2024-04-25", 1, "2024-04-26"),
    ("2024-04-29", 1, "2024-04-29"), ("2024-04-29", 5, "2024-04-29"), ("2024-04-26", -1, "2024-04-25"),
    ("2024-04-27", -1, "2024-04-26"), ("2023-06-01", 0, "2024-01-02"), ("2023-06-01", -3, "2024-01-02"),
])
def test_offset_bars(feed, index_dt, offset, day):
    row = feed.get_offset_bars("600000.XSHG", ns(index_dt), "1d", offset)
    assert list(row) == DAILY and row["trade_date"] == ns(day)


def test_offset_bars_without_rows(feed, monkeypatch):
    store = feed._frequncy_bars["stock_d"]
    monkeypatch.setattr(store, "_get_bars_base", lambda code: np.empty((0, len(DAILY))))
    with pytest.raises(IndexError):
        feed.get_offset_bars("600000.XSHG", ns("2024-04-26"), "1d")


def test_offset_bars_other_errors_pass(feed, monkeypatch):
    def broken(rows, t, offset, plus):
        raise KeyError("adapter")

    monkeypatch.setattr(qf, "ensure_divider_fdx", broken)
    with pytest.raises(KeyError, match="adapter"):
        feed.get_offset_bars("600000.XSHG", ns("2024-04-26"), "1d")


# ---- converters ------------------------------------------------------------------------

@pytest.mark.parametrize("value, fallback, expected", [
    ("12", 0, 12), (" 7 ", 0, 7), ("abc", -1, -1), ("2.5", -1, -1), (3.9, 0, 3), (-3.9, 0, -3),
    (float("nan"), -2, -2), (True, 0, 1), (12, 0, 12),
])
def test_convert_int(feed, value, fallback, expected):
    d = {"a": value}
    assert feed._convert_int(d, {"a": fallback}) is d and d["a"] == expected and type(d["a"]) is int


@pytest.mark.parametrize("value, pair, expected", [
    ("2.5", (0.0, 100), 0.025), ("", (0.0, 100), 0.0), (" 50 ", (0.0, 10), 5.0), ("x", (-1, 100), -1),
    (7, (0.0, 2), 3.5), ("inf", (0.0, 2), math.inf),
])
def test_convert_percentage(feed, value, pair, expected):
    d = {"a": value}
    assert feed._convert_percentage(d, {"a": pair}) is d and d["a"] == expected


def test_converters_fail_on_other_errors(feed):
    d = {"a": "1", "b": None}
    with pytest.raises(TypeError):
        feed._convert_int(d, {"a": 0, "b": 0})
    assert d == {"a": 1, "b": None}  # the keys before the failing one stay converted
    with pytest.raises(OverflowError):
        feed._convert_int({"a": float("inf")}, {"a": 0})
    with pytest.raises(ZeroDivisionError):
        feed._convert_percentage({"a": "1"}, {"a": (0, 0)})
    with pytest.raises(KeyError):
        feed._convert_int({}, {"a": 0})
    nan = {"a": "nan"}
    feed._convert_percentage(nan, {"a": (0, 3)})
    assert math.isnan(nan["a"])


# ---- prices and flags ------------------------------------------------------------------

def test_close_walk(feed):
    i = inst(feed, "600100.XSHG")
    close = lambda k: feed.get_close_price(i, STORED[k] + pd.Timedelta(hours=15))  # noqa: E731
    assert close(13) == 10.5 and close(10) == 10.2
    assert close(11) == 10.2 and close(12) == 10.2     # NaN after 10.2, and two NaNs
    assert math.isnan(close(WALK_GAP))                  # no bar that day
    assert feed.get_pre_close_price(i, STORED[14]) == 10.5
    assert math.isnan(feed.get_pre_close_price(i, STORED[0]))   # the calendar's first day
    assert math.isnan(feed.get_close_price(i, T("2024-04-30")))


def test_close_walk_over_a_long_nan_run(feed, monkeypatch):
    days = pd.bdate_range("2010-01-04", periods=3001)
    nan_bar, first = {"close": float("nan")}, {"close": 7.25}
    monkeypatch.setattr(feed, "get_trading_calendar", lambda: days, raising=False)
    monkeypatch.setattr(feed, "get_bar", lambda i, d, f: first if T(d) == days[0] else nan_bar, raising=False)
    assert feed.get_close_price(inst(feed, "600100.XSHG"), days[-1]) == 7.25


def test_settle_walks(feed):
    cu, opt = inst(feed, "CU2406"), inst(feed, "10006000.XSHG")
    fut = feed._frequncy_bars["futures_d"]._get_bars_base("CU2406")
    col = lambda rows, name, fields: rows[:, fields.index(name)]  # noqa: E731
    from support.sample_root import DAILY_FUTURES, DAILY_OPTION

    settle, prev = col(fut, "settle", DAILY_FUTURES), col(fut, "prev_settle", DAILY_FUTURES)
    assert feed.get_settle_price(cu, STORED[5]) == settle[5]
    assert feed.get_pre_settle_price(cu, STORED[5]) == prev[5]       # present: no look at the day before
    assert math.isnan(feed.get_pre_settle_price(cu, STORED[3]))      # present and NaN
    assert math.isnan(feed.get_settle_price(cu, T("2024-04-30")))    # no bar
    assert feed.get_pre_settle_price(cu, T("2024-04-30")) == settle[-1]  # no bar: the day before's settle
    o = feed._frequncy_bars["option_d"]._get_bars_base("10006000.XSHG")
    assert feed.get_pre_settle_price(opt, STORED[7]) == col(o, "settle", DAILY_OPTION)[6]  # absent field
    with pytest.raises(KeyError):
        feed.get_settle_price(inst(feed, "600000.XSHG"), STORED[3])   # a daily bar without "settle"


def test_flags(feed, monkeypatch):
    assert feed.is_st("000004.XSHE", T("2024-04-26 14:35")) == 1.0
    assert feed.is_st("600000.XSHG", datetime.datetime(2024, 4, 26, 14, 35)) == 0.0
    store = feed._frequncy_bars["stock_d"]
    seen = []
    real = store.get_bar
    monkeypatch.setattr(store, "get_bar", lambda code, t: seen.append(t) or real(code, t))
    days = [T("2024-04-26 14:35"), T("2024-04-24"), T("2024-04-25 09:00")]
    got = feed.is_suspended("600000.XSHG", days)
    assert got == (0.0, 0.0, 0.0) and seen == [ns("2024-04-26"), ns("2024-04-24"), ns("2024-04-25")]
    seen.clear()
    assert feed.is_suspended("600000.XSHG", []) == () and seen == []
    with pytest.raises(AttributeError):
        feed.is_suspended("600000.XSHG", [T("2024-04-26"), T("2024-04-27")])
    spell = [STORED[23], STORED[21], STORED[19], STORED[22] + pd.Timedelta(hours=14, minutes=35)]
    assert feed.is_suspended("830799.BJSE", spell) == (0.0, 1.0, 0.0, 1.0)


def test_margin_and_live_check(feed, sample_clock):
    info = feed.get_margin_info(inst(feed, "AU2406"))
    assert info == {"margin_type": "FUTURE", "long_margin_ratio": 0.1, "short_margin_ratio": 0.1}
    assert list(info) == ["margin_type", "long_margin_ratio", "short_margin_ratio"]
    now = T(sample_clock.now)
    assert feed.is_live_feed(now - pd.Timedelta(minutes=1)) is True
    assert feed.is_live_feed(now + pd.Timedelta(minutes=1)) is False
    with pytest.raises(TypeError):
        feed.is_live_feed(T("2024-04-30 10:00", tz="Asia/Shanghai"))


# ---- calendar --------------------------------------------------------------------------

@pytest.mark.parametrize("moment, day", [
    ("2024-04-26 20:00:00", "2024-04-26"), ("2024-04-26 20:00:59", "2024-04-26"),
    ("2024-04-26 20:01:00", "2024-04-29"), ("2024-04-26 23:30", "2024-04-29"),
    ("2024-04-27 10:00", "2024-04-29"), ("2024-04-27 01:00", "2024-04-29"), ("2024-04-28 20:30", "2024-04-29"),
    ("2024-02-12 10:00", "2024-02-19"), ("2024-01-02 09:00", "2024-01-02"), ("2023-12-31 10:00", "2024-01-02"),
    ("2024-04-30 15:00", "2024-04-30"),
])
def test_trading_date(feed, moment, day):
    got = feed.get_trading_date(T(moment))
    assert type(got) is datetime.date and got == T(day).date()
    assert feed.get_trading_date(T(moment).to_pydatetime()) == got


@pytest.mark.parametrize("moment", ["2024-04-30 20:30", "2024-05-01 10:00", "2030-01-01 20:30"])
def test_trading_date_past_the_calendar_fails(feed, moment):
    with pytest.raises(ValueError, match="交易日历中没有"):
        feed.get_trading_date(T(moment))


def test_trading_date_reads_the_calendar_of_each_call(feed, monkeypatch):
    moment = T("2024-04-27 10:00")
    assert feed.get_trading_date(moment) == T("2024-04-29").date()
    monkeypatch.setattr(feed, "get_trading_calendar", lambda: pd.DatetimeIndex(["2024-04-30", "2024-05-06"]))
    assert feed.get_trading_date(moment) == T("2024-04-30").date()
    monkeypatch.undo()
    assert feed.get_trading_date(moment) == T("2024-04-29").date()


class OddCalendar:
    """Trading days whose `asi8` is not the int64 array a DatetimeIndex gives."""

    def __init__(self, days, asi8):
        self.days, self.asi8 = pd.DatetimeIndex(days), asi8

    def __array__(self, dtype=None):
        return np.asarray(self.days.values, dtype=dtype)


@pytest.mark.parametrize("odd", [
    lambda ns: ns.tolist(),                          # a list
    lambda ns: ns.astype(float),                     # eight-byte floats
    lambda ns: ns.reshape(1, -1),                    # two dimensions
    lambda ns: ns.astype(">i8"),                     # int64 in the other byte order
    lambda ns: "2024-04-30",                         # a text
], ids=["list", "float", "2-d", "big-endian", "text"])
def test_calendar_with_an_odd_asi8_is_read_as_its_days(feed, monkeypatch, odd):
    days = ["2024-04-30", "2024-05-06"]
    cal = OddCalendar(days, odd(pd.DatetimeIndex(days).asi8))
    monkeypatch.setattr(feed, "get_trading_calendar", lambda: cal)
    moment = T("2024-04-27 10:00")
    assert feed.get_trading_date(moment) == T("2024-04-30").date()
    assert feed.get_pre_trade_date(T("2024-05-06")) == T("2024-04-30")
    assert feed.get_after_trade_date(T("2024-04-30")) == T("2024-05-06")


def walk(days, t, step):
    """The day-by-day walk of the previous/next trading day."""
    members, d = set(days), T(t).normalize() + pd.Timedelta(days=step)
    while (d >= days[0]) if step < 0 else (d <= days[-1]):
        if d in members:
            return d
        d += pd.Timedelta(days=step)
    return None


def test_searches_equal_the_day_walk(feed):
    for t in pd.date_range("2023-12-20", "2024-05-10", freq="17h"):
        assert feed.get_pre_trade_date(t) == walk(DAYS, t, -1), t
        assert feed.get_after_trade_date(t) == walk(DAYS, t, 1), t


@pytest.mark.parametrize("call, expected", [
    (lambda f: f.get_pre_trade_date(T("2024-01-02")), None),
    (lambda f: f.get_pre_trade_date(T("2024-04-29")), T("2024-04-26")),
    (lambda f: f.get_pre_trade_date(T("2024-04-26 23:59")), T("2024-04-25")),
    (lambda f: f.get_pre_trade_date(T("2099-01-01")), T("2024-04-30")),
    (lambda f: f.get_pre_trade_date(datetime.datetime(1990, 1, 1)), None),
    (lambda f: f.get_after_trade_date(T("2024-04-30")), None),
    (lambda f: f.get_after_trade_date(T("2099-01-01")), None),
    (lambda f: f.get_after_trade_date(T("1990-01-01")), T("2024-01-02")),
    (lambda f: f.get_after_trade_date(T("2024-02-08 21:00")), T("2024-02-19")),
])
def test_search_edges(feed, call, expected):
    assert call(feed) == expected


def test_searches_refuse_texts(feed):
    with pytest.raises(TypeError):
        feed.get_pre_trade_date("2024-04-26")
    with pytest.raises(TypeError):
        feed.get_trading_date(20240426)


def test_calendar_views(feed):
    cal = feed.get_trading_calendar()
    assert list(cal) == list(DAYS)
    nano = feed.trading_calendar_nano
    assert feed.trading_calendar_nano is nano and nano.dtype == np.int64 and nano[0] == ns("2024-01-02")
    assert feed.available_data_range("1m") == feed.available_data_range("1d") == (
        datetime.date(2005, 1, 1), datetime.date(2024, 12, 31))


# ---- trading minutes -------------------------------------------------------------------

def minutes(feed, code):
    return feed._frequncy_bars["futures_m"]._get_bars_base(code)[:, 0].astype("int64")


def between(times, lo, hi):
    return {T(t) for t in times if ns(lo) <= t <= ns(hi)}


@pytest.fixture
def no_live(monkeypatch):
    monkeypatch.setattr(ecc, "quotation_get_remote", lambda i, s, e, last, fre, fields: last)


def test_monday_holds_friday_night(feed):
    cu = inst(feed, "CU2406")
    got = feed.get_trading_minutes_for(cu, T("2024-04-29"))
    assert isinstance(got, set) and all(type(t) is pd.Timestamp for t in got)
    assert got == between(minutes(feed, "CU2406"), "2024-04-26 20:00", "2024-04-29 15:30")
    assert T("2024-04-26 20:00") in got and T("2024-04-29 15:30") in got and T("2024-04-29 15:31") not in got
    assert T("2024-04-26 21:01") in got and T("2024-04-27 01:00") in got
    assert T("2024-04-26 15:00") not in got


def test_first_calendar_day_starts_at_nine(feed, monkeypatch):
    days = DAYS[DAYS >= T("2024-04-29")]
    monkeypatch.setattr(feed, "get_trading_calendar", lambda: days, raising=False)
    got = feed.get_trading_minutes_for(inst(feed, "CU2406"), T("2024-04-29"))
    assert got == between(minutes(feed, "CU2406"), "2024-04-29 09:00", "2024-04-29 15:30")
    assert got == feed.get_trading_minutes_for(inst(feed, "CU2406"), "2024-04-29", fill_miss=True)


def test_fill_from_the_previous_day(feed, monkeypatch):
    store = feed._frequncy_bars["futures_m"]
    rows = store._get_bars_base("AU2406")
    kept = rows[rows[:, 0] <= ns("2024-04-29 10:31")]
    monkeypatch.setattr(store, "_get_bars_base", lambda code: kept)
    times = kept[:, 0].astype("int64")
    got = feed.get_trading_minutes_for(inst(feed, "AU2406"), T("2024-04-29"), fill_miss=True)
    shift = pd.Timedelta(days=3)
    copied = {t + shift for t in between(times, "2024-04-26 10:31", "2024-04-26 15:30")}
    assert got == between(times, "2024-04-26 20:00", "2024-04-29 15:30") | copied
    assert T("2024-04-29 10:31") in got and T("2024-04-29 15:00") in got


def test_fill_of_an_empty_day_after_a_monday(feed, no_live):
    times = minutes(feed, "AU2406")
    got = feed.get_trading_minutes_for(inst(feed, "AU2406"), T("2024-04-30"), fill_miss=True)
    one_day = pd.Timedelta(days=1)
    # The copy starts at 20:00 of the Friday before the Monday, so the
    # Monday's Friday-night session comes along.
    assert got == {t + one_day for t in between(times, "2024-04-26 20:00", "2024-04-29 15:30")}
    assert T("2024-04-27 21:01") in got
    assert feed.get_trading_minutes_for(inst(feed, "AU2406"), T("2024-04-30")) == set()


# ---- splits and dividends ---------------------------------------------------------------

@pytest.mark.parametrize("code, day, factor", [
    ("300750.XSHE", datetime.date(2024, 3, 11), 2.0), ("688001.XSHG", datetime.date(2024, 3, 12), 1.3),
    ("000004.XSHE", datetime.date(2024, 3, 13), 2.3), ("600000.XSHG", datetime.date(2024, 3, 11), None),
    ("300750.XSHE", T("2024-03-11"), None), ("300750.XSHE", datetime.datetime(2024, 3, 11), None),
])
def test_split_factor(feed, code, day, factor):
    assert feed.get_split(code, day) == factor


def test_dividend_record(feed):
    record = feed.get_dividend(order_book_id="600000.XSHG", dt=datetime.date(2024, 3, 4))
    assert type(record).__name__ == "Dividend"
    assert (record.symbol, record.amount, record.pay_date, record.ex_date) == (
        "600000.XSHG", 0.5, datetime.date(2024, 3, 7), datetime.date(2024, 3, 4))
    assert feed.get_dividend("600000.XSHG", datetime.date(2024, 3, 5)) is None


def test_offset_bars_with_a_numpy_position(feed, monkeypatch):
    monkeypatch.setattr(qf, "ensure_divider_fdx", lambda rows, t, offset, plus: np.int64(-2))
    assert feed.get_offset_bars("600000.XSHG", ns("2024-04-26"), "1d")["trade_date"] == ns("2024-01-02")
    monkeypatch.setattr(qf, "ensure_divider_fdx", lambda rows, t, offset, plus: np.int64(10**6))
    assert feed.get_offset_bars("600000.XSHG", ns("2024-04-26"), "1d")["trade_date"] == ns("2024-04-29")


def test_trading_minutes_of_no_day(feed):
    with pytest.raises(ValueError, match="交易日不能为空"):
        feed.get_trading_minutes_for(inst(feed, "AU2406"), None)


# ---- minute bars agree with daily bars ---------------------------------------------------

@pytest.mark.parametrize("minute_key, daily_key, code", [
    ("stock_m", "stock_d", "600000.XSHG"), ("fund_m", "fund_d", "510050.XSHG"),
    ("repo_m", "repo_d", "204001.XSHG"), ("option_m", "option_d", "10006000.XSHG"),
    ("futures_m", "futures_d", "AU2406"), ("futures_m", "futures_d", "CU2406"),
    ("futures_m", "futures_d", "IF2406"),
])
def test_minute_bars_make_up_the_daily_bars(feed, minute_key, daily_key, code):
    # each trading day's minutes (a night session counts to the next day)
    # open at the day's open, close at its close and stay inside its range
    minute = feed._frequncy_bars[minute_key]._get_bars_base(code)
    daily = feed._frequncy_bars[daily_key]._get_bars_base(code)
    by_day = {int(row[0]): row for row in daily}
    days = np.array(sorted(by_day))
    times = minute[:, 0].astype("int64")
    owner = days[np.searchsorted(days + pd.Timedelta(hours=16).value, times, side="right")]
    assert len(set(owner)) == 6
    for day in set(owner):
        bars, row = minute[owner == day], by_day[day]
        opening, high, low, close = (row[DAILY.index(f)] for f in ("open", "high", "low", "close"))
        assert low <= opening <= high and low <= close <= high
        assert bars[0, 1] == opening and bars[-1, 4] == close
        assert (bars[1:, 1] == bars[:-1, 4]).all()
        assert bars[:, 3].min() >= low and bars[:, 2].max() <= high
