"""get_price_future, get_price_stock and get_dividend_information through the
real QuickFeed (the futures root of support/sample_root.py; the sample root
for dividends, whose corporate actions come through the side data vault)."""
import datetime
import types

import numpy as np
import pandas as pd
import pytest

from qzquant.utils.exception import QZInvalidArgument
from zantrix.mod.kelpo.utils.compat import pd_Panel


def reads(desk, monkeypatch):
    seen = []
    source = desk.data_proxy._data_source
    real = source.history_window

    def recording(*args):
        seen.append(args)
        return real(*args)

    monkeypatch.setattr(source, "history_window", recording)
    return seen


@pytest.mark.parametrize("codes, fre_step, fields, text", [
    ("SR2005", "0m", ["close"], "Unsupported fre_step: 0m"),
    ("SR2005", "-1d", ["close"], "Unsupported fre_step: -1d"),
    ("SR2005", "1.5d", ["close"], "Unsupported fre_step: 1.5d"),
    ("SR2005", "d", ["close"], "Unsupported fre_step: d"),
    ("SR2005", "xm", ["close"], "Unsupported fre_step: xm"),
    ("SR2005", "1w", ["close"], "Unsupported fre_step: 1w"),
    ("SR2005", "1M", ["close"], "Unsupported fre_step: 1M"),
    ("SR2005", "1d", [], "fields can not be empty"),
    ("SR2005", "1d", ["calendar_date"], "fields can not be empty"),
    ("SR2005", "1d", ["close", "nothing"], "Unknown fields: ['nothing']"),
    (["SR2005", "ZZ9999"], "1d", ["close"], "Unknown symbol_list: ZZ9999"),
])
def test_argument_errors_in_check_order(futures_desk, monkeypatch, codes, fre_step, fields, text):
    seen = reads(futures_desk, monkeypatch)
    with pytest.raises(QZInvalidArgument) as caught:
        futures_desk.get_price_future(codes, "20191201", "20200110", fre_step, fields)
    assert str(caught.value) == text
    if "fields" in text or "fre_step" in text:
        assert seen == []  # refused before any read


def test_shapes(futures_desk, monkeypatch):
    seen = reads(futures_desk, monkeypatch)
    one = futures_desk.get_price_future("SR2005", "20191201", "20200110", " 5m", ["close"])
    assert isinstance(one, pd.DataFrame) and list(one.columns) == ["close"]
    assert seen[0][:8] == ("SR2005", pd.Timestamp("20200110").value, 0, " 5m", ["trade_date", "close"], False, None,
                           pd.Timestamp("20191201").value)
    mapping = futures_desk.get_price_future(["SR2005", "M2005", "SR2005"], "20191201", "20200110", "1d", ["close"])
    assert list(mapping) == ["SR2005", "M2005"] and len(seen) == 4
    panel = futures_desk.get_price_future(["SR2005"], "20191201", "20200110", "1d", ["close"], is_panel=1)
    assert isinstance(panel, pd_Panel) and panel.orient == "minor"
    assert futures_desk.get_price_future([], "20191201", "20200110", "1d", ["close"]) == {}
    bare = futures_desk.get_price_future("SR2005", "20191201", "20200110", "1d", ["trade_date"])
    assert list(bare.columns) == [] and len(bare) == 2


@pytest.mark.parametrize("code, fq, halved", [("SR2005", "pre", True), ("M2005", "pre", True),
                                               ("IF2001", "pre", False), ("SR2005", None, False),
                                               ("SR2005", "post", False)])
def test_volume_halving_by_fq_exchange_and_date(futures_desk, code, fq, halved):
    fields = ["volume", "close", "open_interest"]
    first = futures_desk.get_price_future(code, "20191231", "20200102", "1d", fields, fq=fq)
    assert first.loc["2019-12-31", "volume"] == (1.5 if halved else 3.0)
    assert first.loc["2019-12-31", "open_interest"] == (3.5 if halved else 7.0)
    assert first.loc["2019-12-31", "close"] == 100.0 and first.loc["2020-01-02", "volume"] == 5.0
    # Only the returned frame is halved: the next call gives the same values.
    again = futures_desk.get_price_future(code, "20191231", "20200102", "1d", fields, fq=fq)
    pd.testing.assert_frame_equal(first, again)


def test_calendar_date_column(futures_desk):
    got = futures_desk.get_price_future("SR2005", "20200103", "20200106 10:00", "1m",
                                        ["calendar_date", "close", "calendar_date"])
    assert list(got.columns) == ["close", "calendar_date"]
    assert got.loc["2020-01-03 21:00", "calendar_date"] == datetime.date(2020, 1, 6)  # a Friday evening: Monday
    assert got.loc["2020-01-03 14:00", "calendar_date"] == datetime.date(2020, 1, 3)
    empty = futures_desk.get_price_future("SR2005", "20200107", "20200108", "1m", ["close", "calendar_date"])
    assert empty.empty and list(empty.columns) == ["close", "calendar_date"]


def test_price_stock(futures_desk, monkeypatch):
    seen = reads(futures_desk, monkeypatch)
    got = futures_desk.get_price_stock("SR2005", "20191201", "20200110", fields=["trade_date", "close"])
    assert list(got) == ["SR2005"] and "trade_date" in got["SR2005"].columns
    assert seen[0][:8] == ("SR2005", pd.Timestamp("20200110").value, 0, "1d", ["trade_date", "close"], False, "pre",
                           pd.Timestamp("20191201").value)
    with pytest.raises(QZInvalidArgument) as caught:
        futures_desk.get_price_stock(["SR2005"], "20191201", "20200110")
    assert str(caught.value) == "Unknown fields: None"
    with pytest.raises(QZInvalidArgument) as caught:
        futures_desk.get_price_stock(("SR2005",), "20191201", "20200110", fields=["close"])
    assert str(caught.value) == "Unknown inst_id_list type: ('SR2005',)"


# -- dividends over the sample root ------------------------------------------

def test_dividend_renames_and_transfer_stock(research_desk):
    got = research_desk.get_dividend_information(["300750.XSHE", "600000.XSHG"], "2024-03-04", "2024-03-11")
    assert list(got.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    assert got.index.name == "ex_date" and list(got["symbol"]) == ["300750.XSHE", "600000.XSHG"]  # [B, A] order
    assert got.loc[got["symbol"] == "300750.XSHE", "transfer_stock"].iloc[0] == 1.0  # r = 0.5
    assert got.loc[got["symbol"] == "600000.XSHG", "transfer_stock"].iloc[0] == 0.0  # r = 1
    assert got.loc[got["symbol"] == "600000.XSHG", "cash_dividends"].iloc[0] == 0.5
    text = research_desk.get_dividend_information("600000.XSHG", "2024-03-04", "2024-03-04")
    pd.testing.assert_frame_equal(text, research_desk.get_dividend_information(["600000.XSHG"], "2024-03-04",
                                                                               "2024-03-04"))
    assert len(text) == 1  # both bounds included


def test_dividend_empty_shapes_and_fields(research_desk):
    none = research_desk.get_dividend_information("600000.XSHG", "2024-04-01", "2024-04-02")
    assert none.empty and list(none.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    assert none.index.name == "ex_date"
    codes = research_desk.get_dividend_information([], "2024-01-01", "2024-04-02", ["nothing"])
    assert codes.empty and list(codes.columns) == ["symbol", "nothing"] and codes.index.name == "ex_date"
    only = research_desk.get_dividend_information("000004.XSHE", "2024-01-01", "2024-04-02", [])
    assert list(only.columns) == ["symbol"] and len(only) == 1
    with pytest.raises(KeyError):
        research_desk.get_dividend_information(["600000.XSHG", "300750.XSHE"], "2024-01-01", "2024-04-02",
                                               ["nothing"])


# -- zoned times ---------------------------------------------------------------
# The stores keep naive Beijing wall-clock times: a zoned time is refused,
# naming its argument, before anything is read.

ZONED = [pd.Timestamp("2020-01-10 15:00", tz="Asia/Shanghai"), pd.Timestamp("2020-01-10 07:00", tz="UTC"),
         datetime.datetime(2020, 1, 10, 7, tzinfo=datetime.timezone.utc), "2020-01-10T15:00:00+08:00",
         "2020-01-10 07:00Z"]


@pytest.mark.parametrize("zoned", ZONED, ids=["shanghai", "utc", "datetime", "offset-text", "z-text"])
@pytest.mark.parametrize("call, arg", [
    (lambda d, t: d.get_price_future("SR2005", "20191201", t, "1d", ["close"]), "end_date"),
    (lambda d, t: d.get_price_future("SR2005", t, "20200110", "5m", ["close"]), "start_date"),
    (lambda d, t: d.get_price_stock("SR2005", t, "20200110", fields=["close"]), "start_date"),
    (lambda d, t: d.get_price_stock("SR2005", "20191201", t, fields=["close"]), "end_date"),
    (lambda d, t: d.get_candle_stick_future("SR2005", t, "1d", ["close"], bar_count=3), "end_date"),
    (lambda d, t: d.get_candle_stick_future("SR2005", t, "5m", ["close"], bar_count=3), "end_date"),
    (lambda d, t: d.get_trade_minutes("SR2005", None, t, 5), "end_date"),
    (lambda d, t: d.get_trade_minutes("SR2005", t, "20200110 15:00:00", 5), "start_date"),
], ids=["future-end", "future-start", "stock-start", "stock-end", "candle-day", "candle-minute",
        "minutes-end", "minutes-start"])
def test_zoned_times_are_refused(futures_desk, monkeypatch, call, arg, zoned):
    seen = reads(futures_desk, monkeypatch)
    with pytest.raises(QZInvalidArgument) as caught:
        call(futures_desk, zoned)
    assert str(caught.value).startswith(arg + " 不能带时区") and seen == []


def test_naive_times_as_before(futures_desk):
    naive = futures_desk.get_price_stock("SR2005", pd.Timestamp("2019-12-01"), pd.Timestamp("2020-01-10"),
                                         fields=["close"])
    text = futures_desk.get_price_stock("SR2005", "20191201", "20200110", fields=["close"])
    assert len(naive["SR2005"]) == len(text["SR2005"]) > 0
    pd.testing.assert_frame_equal(naive["SR2005"], text["SR2005"])


def bars_of(desk, monkeypatch, times):
    """history_window of the desk's feed answering bars at the given times
    (nanoseconds; NaT as the smallest int64)."""
    values = np.array(times, dtype="int64")
    frame = pd.DataFrame({"trade_date": values, "close": np.arange(len(values), dtype="float64")},
                         index=pd.DatetimeIndex(values.view("M8[ns]")))
    monkeypatch.setattr(desk.data_proxy._data_source, "history_window", lambda *args: frame.copy())


def calendar_dates(desk):
    return desk.get_price_future("SR2005", "20191201", "20200131", "1m", ["close", "calendar_date"])


def outcome(desk):
    try:
        return calendar_dates(desk), None
    except Exception as caught:  # noqa: BLE001 - compared with the row-by-row outcome
        return None, caught


def ns(text):
    return pd.Timestamp(text).value


NAT = np.iinfo("int64").min
# The sample calendar: business days 2019-12-23 (Mon) .. 2020-01-17 (Fri), without 2020-01-01.
CALENDAR_CASES = {
    "day session": ["2020-01-03 09:00", "2020-01-03 14:59"],
    "20:00 to 21:00": ["2020-01-02 20:00", "2020-01-02 20:00:59", "2020-01-02 20:00:59.999999999",
                       "2020-01-02 20:01", "2020-01-02 20:59", "2020-01-02 21:00", "2020-01-02 23:59:59"],
    "friday evening to monday": ["2020-01-03 20:00", "2020-01-03 21:00", "2020-01-04 01:00", "2020-01-04 10:00",
                                 "2020-01-05 23:00", "2020-01-06 09:00"],
    "holiday": ["2019-12-31 14:00", "2019-12-31 21:00", "2020-01-01 10:00", "2020-01-01 21:00", "2020-01-02 09:00"],
    "first calendar day": ["2019-12-20 10:00", "2019-12-20 21:00", "2019-12-23 09:00", "2019-12-23 20:30"],
    "last calendar day": ["2020-01-16 21:00", "2020-01-17 09:00", "2020-01-17 20:00"],
    "back and forth": ["2020-01-06 21:00", "2020-01-02 09:00", "2020-01-06 21:00", "2020-01-06 10:00",
                       "2020-01-06 21:00", "2020-01-06 20:00"],
    "before 1970": ["1969-12-31 21:00", "1960-06-01 10:00"],
    "empty": [],
    "past the calendar's end": ["2020-01-17 14:00", "2020-01-17 20:01", "2020-01-17 09:00"],
    "after the calendar's end": ["2020-01-17 14:00", "2020-01-20 10:00"],
    "NaT first": [NAT, "2020-01-03 09:00"],
    "NaT later": ["2020-01-03 09:00", NAT],
}


@pytest.mark.parametrize("times", list(CALENDAR_CASES.values()), ids=list(CALENDAR_CASES))
def test_calendar_date_equals_the_row_by_row_calls(futures_desk, monkeypatch, times):
    bars_of(futures_desk, monkeypatch, [t if t == NAT else ns(t) for t in times])
    fast, fast_error = outcome(futures_desk)
    source = futures_desk.data_proxy._data_source
    real = source.get_trading_date
    monkeypatch.setattr(source, "get_trading_date", lambda t: real(t))  # no longer the feed's own method
    rows, rows_error = outcome(futures_desk)
    if rows_error is not None:
        assert type(fast_error) is type(rows_error) and str(fast_error) == str(rows_error)
        return
    assert fast_error is None
    pd.testing.assert_frame_equal(fast, rows)
    assert list(fast["calendar_date"]) == [real(pd.Timestamp(t)) for t in times]
    assert all(type(d) is datetime.date for d in fast["calendar_date"])
    assert fast["calendar_date"].dtype == object and list(fast.columns) == ["close", "calendar_date"]


def test_calendar_date_a_few_answers(futures_desk, monkeypatch):
    times = ["2020-01-03 20:00:59", "2020-01-03 20:01", "2020-01-04 01:00", "2019-12-31 21:00", "2019-12-20 21:00"]
    bars_of(futures_desk, monkeypatch, [ns(t) for t in times])
    assert list(calendar_dates(futures_desk)["calendar_date"]) == [
        datetime.date(2020, 1, 3), datetime.date(2020, 1, 6), datetime.date(2020, 1, 6),
        datetime.date(2020, 1, 2), datetime.date(2019, 12, 23)]


def test_calendar_date_reads_the_calendar_at_each_call(futures_desk, monkeypatch):
    bars_of(futures_desk, monkeypatch, [ns("2020-01-03 21:00"), ns("2020-01-03 10:00")])
    assert list(calendar_dates(futures_desk)["calendar_date"]) == [datetime.date(2020, 1, 6),
                                                                  datetime.date(2020, 1, 3)]
    source = futures_desk.data_proxy._data_source
    shorter = source.get_trading_calendar().drop(pd.Timestamp("2020-01-06"))
    asked = []
    monkeypatch.setattr(source, "get_trading_calendar", lambda: asked.append(1) or shorter)
    assert list(calendar_dates(futures_desk)["calendar_date"]) == [datetime.date(2020, 1, 7),
                                                                  datetime.date(2020, 1, 3)]
    # The feed's own method answers the whole column from one reading.
    assert asked == [1]
    calendar_dates(futures_desk)
    assert asked == [1, 1]


class OddCalendar:
    """A calendar whose `asi8` is not the native int64 array a DatetimeIndex gives."""

    def __init__(self, days, asi8):
        self.days, self.asi8 = days, asi8

    def __array__(self, dtype=None):
        return np.asarray(self.days.values, dtype=dtype)


@pytest.mark.parametrize("odd", [lambda ns: ns.astype(float), lambda ns: ns.astype(">i8"), lambda ns: ns.tolist()],
                         ids=["float", "big-endian", "list"])
def test_calendar_date_with_an_odd_asi8_reads_the_days(futures_desk, monkeypatch, odd):
    times = ["2020-01-03 20:00:59", "2020-01-03 21:00", "2019-12-31 21:00"]
    bars_of(futures_desk, monkeypatch, [ns(t) for t in times])
    want = list(calendar_dates(futures_desk)["calendar_date"])
    source = futures_desk.data_proxy._data_source
    days = source.get_trading_calendar()
    cal = OddCalendar(days, odd(days.asi8))
    monkeypatch.setattr(source, "get_trading_calendar", lambda: cal)
    assert list(calendar_dates(futures_desk)["calendar_date"]) == want


def recorder(seen, answer=None):
    def get_trading_date(*args):
        seen.append(pd.Timestamp(args[-1]).value)
        return answer if answer is not None else datetime.date(2000, 1, len(seen) % 28 + 1)
    return get_trading_date


TIMES = [ns("2020-01-03 21:00"), ns("2020-01-02 09:00"), ns("2020-01-03 21:00"), ns("2020-01-03 09:00:00.5")]


@pytest.mark.parametrize("where", ["instance", "class", "subclass", "no feed"])
def test_a_replaced_get_trading_date_is_called_once_per_row_in_order(futures_desk, monkeypatch, where):
    from zantrix.mod.stock.data.quick_feed import QuickFeed

    bars_of(futures_desk, monkeypatch, TIMES)
    seen = []
    source = futures_desk.data_proxy._data_source
    if where == "instance":
        monkeypatch.setattr(source, "get_trading_date", recorder(seen))
    elif where == "class":
        monkeypatch.setattr(QuickFeed, "get_trading_date", recorder(seen))
    elif where == "subclass":
        monkeypatch.setattr(source, "__class__", type("Feed", (QuickFeed,), {"get_trading_date": recorder(seen)}))
    else:
        frame, record = source.history_window(), futures_desk.data_proxy.instruments("SR2005")
        monkeypatch.setattr(futures_desk.data_proxy, "_data_source", types.SimpleNamespace(
            history_window=lambda *args: frame.copy(), get_trading_date=recorder(seen),
            instrument_dict={"SR2005": record}))
    got = calendar_dates(futures_desk)
    assert seen == TIMES
    assert list(got["calendar_date"]) == [datetime.date(2000, 1, k % 28 + 1) for k in range(1, 5)]


def test_a_replaced_get_trading_date_error_reaches_the_caller(futures_desk, monkeypatch):
    bars_of(futures_desk, monkeypatch, TIMES)
    seen = []

    def failing(t):
        seen.append(t)
        if len(seen) == 2:
            raise LookupError("no day")
        return datetime.date(2020, 1, 1)

    monkeypatch.setattr(futures_desk.data_proxy._data_source, "get_trading_date", failing)
    with pytest.raises(LookupError, match="no day"):
        calendar_dates(futures_desk)
    assert len(seen) == 2
