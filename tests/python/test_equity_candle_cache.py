"""The bar store's top-up with today's live rows, the tick store's field
lists, and the session clamps, on the sample data root."""
import datetime

import numpy as np
import pandas as pd
import pytest

from support.sample_root import DAILY, DAILY_FUTURES, MINUTE, MINUTE_FUTURES, TICK
from zantrix.mod.stock.data import equity_candle_cache as ecc
from zantrix.mod.stock.data import quick_feed as qf

T = pd.Timestamp
D = "2024-04-30"       # the pinned today
D1 = "2024-04-29"      # the last stored trading day


def ns(text):
    return T(text).value


@pytest.fixture
def feed(sample_root):
    return qf.QuickFeed()


@pytest.fixture
def remote(monkeypatch):
    """A recording quotation_get_remote on the store module: answers the
    stored rows with one live row appended."""
    calls = []

    def record(instrument, start, end, last_data, fre, fields):
        calls.append((instrument.order_book_id, start, end, len(last_data), fre, list(fields)))
        live = np.full((1, len(fields)), 1.0)
        live[0, 0] = ns(D + " 09:31")
        return np.concatenate([last_data, live])

    monkeypatch.setattr(ecc, "quotation_get_remote", record)
    return calls


def test_module_frame():
    assert ecc.StockBarBcolzStore.__doc__ == "行情数据通用读取方式，缓存方式为硬盘"
    assert [n for n in vars(ecc.StockBarBcolzStore) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "get_bars", "get_real_bars"]
    assert ecc.StockBarBcolzStore.__mro__[1].__name__ == "BarBcolzStore"
    assert ecc.StockTickBcolzStore.__mro__[1].__name__ == "ExtraBcolzStore"


@pytest.mark.parametrize("key, code, fields, dt, start, end, fre", [
    ("stock_m", "600000.XSHG", MINUTE, D + " 10:05", D + " 09:30:00", D + " 10:05:00", "1m"),
    ("futures_m", "AU2406", MINUTE_FUTURES, D + " 10:05", D1 + " 15:00:01", D + " 10:05:00", "1m"),
    ("futures_d", "AU2406", DAILY_FUTURES, D, D + " 00:00:00", D + " 00:00:00", "1d"),
    ("stock_d", "600000.XSHG", DAILY, D, D + " 09:30:00", D + " 00:00:00", "1d"),
    ("fund_m", "510050.XSHG", MINUTE, D + " 00:00", D + " 09:30:00", D + " 00:00:00", "1m"),
    ("repo_d", "204001.XSHG", DAILY, D + " 13:00:59.5", D + " 09:30:00", D + " 13:00:59", "1d"),
    ("option_m", "10006000.XSHG", MINUTE, D + " 10:05", D + " 09:30:00", D + " 10:05:00", "1m"),
])
def test_top_up(feed, remote, key, code, fields, dt, start, end, fre):
    store = feed._frequncy_bars[key]
    stored = store._get_bars_base(code)
    rows = store.get_bars(code, ns(dt))
    fmt = lambda t: T(t).strftime("%Y%m%d %H:%M:%S")  # noqa: E731
    assert remote == [(code, fmt(start), fmt(end), len(stored), fre, fields)]
    assert rows.shape == (len(stored) + 1, len(fields))
    # The cut to the caller's fields comes after the live request.
    remote.clear()
    cut = store.get_bars(code, ns(dt), ["trade_date"])
    assert remote[0][-1] == fields and cut.shape == (len(stored) + 1, 1) and cut[-1, 0] == ns(D + " 09:31")


def test_no_top_up(feed, remote, monkeypatch):
    store = feed._frequncy_bars["stock_d"]
    stored = store._get_bars_base("600000.XSHG")
    # One nanosecond before today's midnight: the stored rows only.
    np.testing.assert_array_equal(store.get_bars("600000.XSHG", ns(D) - 1), stored)
    # A code without a record: the stored rows, no live request.
    monkeypatch.setattr(store, "_get_bars_base", lambda code: stored)
    np.testing.assert_array_equal(store.get_bars("999999.XSHG", ns(D) + 1), stored)
    # A last row stamped exactly at today's midnight stops the top-up.
    today_row = stored[-1:].copy()
    today_row[0, 0] = ns(D)
    monkeypatch.setattr(store, "_get_bars_base", lambda code: np.concatenate([stored, today_row]))
    assert len(store.get_bars("600000.XSHG", ns(D + " 14:00"))) == len(stored) + 1
    assert remote == []


def test_empty_rows_and_old_futures_rows(feed, remote, monkeypatch):
    store = feed._frequncy_bars["stock_m"]
    monkeypatch.setattr(store, "_get_bars_base", lambda code: np.empty((0, len(MINUTE))))
    assert store.get_bars("600000.XSHG", ns(D)).shape == (1, len(MINUTE))
    assert remote[-1][1:4] == ("20240430 09:30:00", "20240430 00:00:00", 0)
    fut = feed._frequncy_bars["futures_m"]
    old = fut._get_bars_base("AU2406")
    old = old[old[:, 0] < ns("2024-04-26")]   # three days old
    monkeypatch.setattr(fut, "_get_bars_base", lambda code: old)
    fut.get_bars("AU2406", ns(D + " 10:00"))
    assert remote[-1][1] == "20240429 00:00:00"


def test_clock_read_on_every_call(feed, remote, sample_clock):
    store = feed._frequncy_bars["stock_d"]
    sample_clock.now = datetime.datetime(2024, 5, 1, 0, 0, 1)
    store.get_bars("600000.XSHG", ns("2024-04-30 12:00"))
    assert remote == []
    sample_clock.now = datetime.datetime(2024, 4, 30, 23, 59)
    store.get_bars("600000.XSHG", ns("2024-04-30 12:00"))
    assert len(remote) == 1


@pytest.mark.parametrize("bar_type, fre", [("daily_option", "1d"), ("minute", "1m"), ("daily_futures", "1d"),
                                           ("minute_repo", "1m")])
def test_frequency_from_bar_type(sample_root, bar_type, fre):
    assert ecc.StockBarBcolzStore(bar_type, {}).fre == fre


def test_bad_bar_type_builds_no_path(sample_root):
    for name in ("../stock", "daily/../../x", 3):
        with pytest.raises(ValueError, match="未知的数据存储"):
            ecc.StockBarBcolzStore(name, {})


def test_top_up_end_to_end_through_live_completion(feed, quote_relay, monkeypatch):
    from support.quotes import xml_answer, xml_rows
    from zantrix.mod.stock.data import live_gate as lg

    monkeypatch.setattr(lg, "_real_factor", lambda symbol: None)
    bar = {"open": 10.5, "high": 10.6, "low": 10.2, "close": 10.5, "volume": 20.0, "turnover": 210.0}
    quote_relay.answer("tapeline-equity.nexq", xml_answer([("SH600000", xml_rows(
        [dict(bar, trade_date=T(D + " 09:31")), dict(bar, trade_date=T(D + " 09:32"))]))]))
    store = feed._frequncy_bars["stock_m"]
    stored = store._get_bars_base("600000.XSHG")
    rows = store.get_bars("600000.XSHG", ns(D + " 10:05"))
    assert len(quote_relay.calls) == 1
    assert list(rows[len(stored):, 0]) == [ns(D + " 09:31"), ns(D + " 09:32")]
    np.testing.assert_array_equal(rows[:len(stored)], stored)


# ---- the tick store ---------------------------------------------------------------------

@pytest.mark.parametrize("fields, columns", [
    (None, TICK), ([], TICK), (["last", "volume"], ["trade_date", "last", "volume"]),
    (["last", "trade_date", "a1"], ["last", "trade_date", "a1"]),
])
def test_tick_field_lists(feed, fields, columns):
    store = feed._frequncy_bars["stock_k"]
    given = None if fields is None else list(fields)
    frame = store.get_ticks("600000.XSHG", T(D1), T(D1 + " 23:00"), given)
    assert list(frame.columns) == columns and (given is None or given == fields)
    assert frame["trade_date"].dtype == "datetime64[ns]" and list(frame.index) == list(range(len(frame)))
    assert frame["trade_date"].iloc[0] == T(D1 + " 09:30")


def test_tick_counts_and_ranges(feed):
    store = feed._frequncy_bars["stock_k"]
    end = T(D1 + " 09:30:12")
    last3 = store.get_ticks("600000.XSHG", T("2030-01-01"), end, ["last"], bar_count=3)
    assert list(last3["trade_date"]) == [T(D1 + " 09:30:06"), T(D1 + " 09:30:09"), T(D1 + " 09:30:12")]
    every = store.get_ticks("600000.XSHG", None, end)
    assert every["trade_date"].iloc[0] < T(D1) and every["trade_date"].iloc[-1] == end
    assert store.instrument_dict is not None


# ---- the session clamps ---------------------------------------------------------------------

STOCK_CLAMP = [("09:31:00", "09:31:00"), ("09:30:59", "-1 15:00:59"), ("11:30:45", "11:30:45"),
               ("11:31:00", "11:30:00"), ("15:00:30", "15:00:30"), ("16:20:10", "15:00:10"),
               ("08:00:00", "-1 15:00:00"), ("00:00:00", "-1 15:00:00"), ("13:00:20", "11:30:20"),
               ("23:59:59", "15:00:59")]
FUTURE_CLAMP = [("01:00:00", "01:00:00"), ("01:59:30", "01:59:30"), ("02:00:30", "02:00:30"),
                ("02:01:10", "02:00:10"), ("08:30:00", "02:00:00"), ("09:00:45", "02:00:45"),
                ("09:01:00", "09:01:00"), ("10:14:59", "10:14:59"), ("10:20:00", "10:14:00"),
                ("10:30:00", "10:30:00"), ("12:00:05", "11:30:05"), ("13:01:00", "13:01:00"),
                ("21:00:30", "15:00:30"), ("21:01:00", "21:01:00"), ("23:59:00", "23:59:00"),
                ("00:00:00", "00:00:00")]


def clamp_case(now, expected, day="2024-04-29"):
    shift, _, clock = expected.rpartition(" ")
    want = T(day + " " + clock) + pd.Timedelta(days=int(shift or 0))
    return T(day + " " + now), want


@pytest.mark.parametrize("now, expected", STOCK_CLAMP)
def test_stock_clamp(now, expected):
    t, want = clamp_case(now, expected)
    assert ecc.get_valid_stock_date(t) == want
    got = ecc.get_valid_stock_date(now=t.to_pydatetime())
    assert type(got) is datetime.datetime and got == want


@pytest.mark.parametrize("now, expected", FUTURE_CLAMP)
def test_future_clamp(now, expected):
    t, want = clamp_case(now, expected)
    assert ecc.get_valid_future_date(t) == want and ecc.get_valid_future_date(t) <= t
    assert ecc.get_valid_future_date(t.to_pydatetime()) == want


def test_clamp_errors():
    with pytest.raises(TypeError):
        ecc.get_valid_stock_date("09:31")
    with pytest.raises(TypeError):
        ecc.get_valid_future_date()



@pytest.mark.parametrize("dt, topped", [(np.int64(ns(D + " 10:00")), True), (T(D + " 10:00"), True),
                                        (np.int64(ns(D) - 1), False), (D1 + " 15:00", False)])
def test_request_time_forms(feed, remote, dt, topped):
    feed._frequncy_bars["stock_m"].get_bars("600000.XSHG", dt)
    assert len(remote) == int(topped)
