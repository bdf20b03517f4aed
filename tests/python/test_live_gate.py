"""Live bar completion end to end: the getters through the real live feed,
service client and fake SDK service (answers from support/quotes.py), the
completion routines, today's factors through the real side data vault and
the ex-rights previous close against a real corporate-action cache."""
import datetime
import math
import sys
import types

import cachetools
import numpy as np
import pandas as pd
import pytest

from qzquant.utils.logger import system_log
from support.quotes import (OPTION_IDS, bare_instrument, futures_answer, futures_instrument, option_instrument,
                            stock_instrument, xml_answer, xml_rows)
from zantrix.mod.stock.data import live_feed as lf
from zantrix.mod.stock.data import live_gate as lg
from zantrix.utils.exception import APIException

T = pd.Timestamp
NAN = float("nan")
STOCK, OPTION, FUTURES = "tapeline-equity.nexq", "tapeline-derivs.nexq", "tapeline-forwards.nexq"
TODAY = datetime.datetime(2024, 1, 5, 10, 0)


def ns(text):
    return T(text).value


@pytest.fixture
def clock(monkeypatch):
    """Today's date of the module (its `datetime`) and the factor cache's own
    clock, both settable."""
    state = types.SimpleNamespace(now=TODAY, timer=1000.0)

    class Clock(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return state.now

    monkeypatch.setattr(lg, "datetime", Clock)
    cache = cachetools.TTLCache(10240, 72000, timer=lambda: state.timer)
    cache.date = ""
    monkeypatch.setattr(lg, "real_factor_cache", cache)
    return state


@pytest.fixture
def no_factor(monkeypatch):
    monkeypatch.setattr(lg, "_real_factor", lambda symbol: None)


def stock_rows(*rows, **common):
    return [dict(common, **r) for r in rows]


BAR = {"open": 10.5, "high": 10.6, "low": 10.2, "close": 10.5, "volume": 20.0, "turnover": 210.0}
STORED_FIELDS = ["trade_date", "open", "close", "high_limit", "low_limit", "prev_close", "is_paused", "avg_price",
                 "quote_rate"]


def stored(last_time, close=10.0, **extra):
    row = {"trade_date": ns(last_time), "open": 9.9, "close": close, "high_limit": 11.0, "low_limit": 9.0,
           "prev_close": 9.8, "is_paused": 0.0, "avg_price": 9.95, "quote_rate": 1.0}
    row.update(extra)
    return np.array([[float(row[f]) for f in STORED_FIELDS]])


def column(result, name, fields=STORED_FIELDS):
    return result[:, fields.index(name)]


# ---- stocks -------------------------------------------------------------------------------

def test_stock_minute_rows_appended(quote_relay, no_factor):
    bars = [dict(BAR, trade_date=T("2024-01-05 09:30")), dict(BAR, trade_date=T("2024-01-05 09:31")),
            dict(BAR, trade_date=T("2024-01-05 09:32"), close=10.35, volume=None)]
    quote_relay.answer(STOCK, xml_answer([("SH600000", xml_rows(bars))]))
    last = stored("2024-01-04 15:00")
    fields = list(STORED_FIELDS)
    out = lg.quotation_get_remote(stock_instrument(), "20240104 15:00:01", "20240105 15:00:00", last, "1m", fields)
    assert fields == STORED_FIELDS and out.dtype == np.float64 and out.shape == (3, len(fields))
    np.testing.assert_array_equal(out[0], last[0])
    assert list(column(out, "trade_date")[1:]) == [ns("2024-01-05 09:31"), ns("2024-01-05 09:32")]
    assert list(column(out, "high_limit")[1:]) == [11.0, 11.0]
    assert list(column(out, "prev_close")[1:]) == [10.0, 10.5]   # S's close, then the previous live close
    assert column(out, "avg_price")[1] == 10.5
    assert column(out, "avg_price")[2] == 10.5 and column(out, "is_paused")[2] == 0.0   # carried over
    assert [m for m in system_log.messages() if m.startswith("quotation")] == []
    (_, url, data), = quote_relay.calls
    assert data["datetime"] == "12289(%d-%d)" % (lf._convert_dt("20240104150001"), lf._convert_dt("20240105150000"))


def test_live_bars_not_later_than_the_last_stored_one_are_dropped(quote_relay, no_factor):
    bars = [dict(BAR, trade_date=T("2024-01-05 09:31")), dict(BAR, trade_date=T("2024-01-05 09:32"))]
    quote_relay.answer(STOCK, xml_answer([("SH600000", xml_rows(bars))]))
    last = stored("2024-01-05 09:31")
    out = lg.stock_minute_quotation_get(stock_instrument(), "20240105 09:31:01", "20240105 15:00", STORED_FIELDS,
                                        last)
    assert list(column(out, "trade_date")) == [ns("2024-01-05 09:31"), ns("2024-01-05 09:32")]
    last = stored("2024-01-05 09:32")
    assert lg.stock_minute_quotation_get(stock_instrument(), "20240105 09:32:01", "20240105 15:00",
                                         STORED_FIELDS, last) is last
    # Without the time column in the field list nothing is dropped.
    out = lg.stock_minute_quotation_get(stock_instrument(), "20240105", "20240105 15:00", ["open", "close"],
                                        last[:, 1:3])
    assert out.shape == (3, 2)


def test_stock_daily_bars_at_midnight_with_factor(quote_relay, monkeypatch):
    monkeypatch.setattr(lg, "_real_factor", lambda symbol: 1.25)
    monkeypatch.setattr(lg, "_real_pre_field", lambda symbol: lg._identity)
    quote_relay.answer(STOCK, xml_answer([("SH600000", [[("1", "20240105"), ("11", "10.5"), ("13", "5")]])]))
    fields = ["trade_date", "close", "factor", "prev_close", "is_paused"]
    last = np.array([[ns("2024-01-04"), 10.0, 1.0, 9.9, 0.0]])
    out = lg.quotation_get_remote(stock_instrument(), "20240104 00:00:01", "20240105 15:00:00", last, "1d", fields)
    np.testing.assert_array_equal(out[1], [ns("2024-01-05"), 10.5, 1.25, 10.0, 0.0])
    assert quote_relay.calls[0][2]["datetime"] == "16384(20240104-20240105)"


@pytest.mark.parametrize("factor, expected", [(0.0, 1.0), (None, 1.0), (1.5, 1.5)])
def test_stock_factor_kept_when_today_has_none(quote_relay, monkeypatch, factor, expected):
    asked = []
    monkeypatch.setattr(lg, "_real_factor", lambda symbol: asked.append(symbol) or factor)
    quote_relay.answer(STOCK, xml_answer([("SH600000", xml_rows([dict(BAR, trade_date=T("2024-01-05 09:31"))]))]))
    last = np.array([[ns("2024-01-04 15:00"), 10.0, 1.0]])
    out = lg.stock_minute_quotation_get(stock_instrument(), "20240105", "20240105 15:00", ["trade_date", "close", "factor"],
                                        np.array(last))
    assert out[1, 2] == expected and asked == ["600000.XSHG"]


# ---- the completion table of stocks ------------------------------------------------------

S = {"close": 10.0, "high_limit": 11.0, "order_book_id": "600000.SH", "is_st": 0.0, "is_paused": 1.0}
L = {"ticker": "600000", "trade_date": T("2024-01-05 10:00"), "close": 10.5, "high": 10.6, "low": 10.2,
     "volume": 20.0, "turnover": 210.0}


@pytest.mark.parametrize("stored_changes, live_changes, limits", [
    ({}, {}, (11.0, 9.0)),
    ({}, {"ticker": "300001"}, (12.0, 8.0)),
    ({"order_book_id": "830001.BJ", "is_st": 1.0}, {}, (13.0, 7.0)),
    ({"is_st": 1.0}, {}, (10.5, 9.5)),
    ({"is_st": 1.0}, {"ticker": "688001"}, (12.0, 8.0)),
    ({"high_limit": 0.0}, {}, (NAN, NAN)),
    ({"high_limit": NAN}, {}, (11.0, 9.0)),        # NaN counts as true
    ({"close": 10.05}, {}, (11.06, 9.05)),
    ({"close": 10.35}, {}, (11.39, 9.32)),         # exact decimal, half up
    ({"close": 1.15}, {}, (1.27, 1.04)),
    ({"close": 10.15}, {}, (11.17, 9.14)),
])
def test_stock_limits(stored_changes, live_changes, limits):
    row = lg._data_fix(dict(L, **live_changes), dict(S, **stored_changes), {})
    got = (row["high_limit"], row["low_limit"])
    assert all((math.isnan(g) and math.isnan(e)) or g == e for g, e in zip(got, limits))


def test_stock_worked_row_and_carry_over():
    row = dict(L)
    result = lg._data_fix(row, dict(S), {})
    assert result is row
    assert list(row)[:7] == list(L)
    assert list(row)[7:] == ["high_limit", "low_limit", "factor", "prev_close", "is_paused", "is_st", "avg_price",
                             "quote_rate", "turnover_rate", "amp_rate"]
    assert row["quote_rate"] == pytest.approx(5.0) and row["avg_price"] == 10.5 and row["is_paused"] == 0.0
    assert row["factor"] is None and row["prev_close"] == 10.0 and row["is_st"] == 0.0
    prev = {"close": 10.4, "volume": 10.0, "turnover_rate": 0.5}
    nxt = lg._data_fix(dict(L), dict(S), prev, rm_mins=["0930"])
    assert nxt["amp_rate"] == pytest.approx(3.846, abs=1e-3) and nxt["turnover_rate"] == 1.0
    assert nxt["prev_close"] == 10.4
    idle = lg._data_fix(dict(L, volume=0.0), dict(S), {"volume": 0.0, "avg_price": 9.0, "turnover_rate": 2.0})
    assert idle["avg_price"] == 9.0 and idle["turnover_rate"] == 2.0 and idle["is_paused"] == 1.0
    fresh = lg._data_fix(dict(L, volume=0.0), dict(S), {})
    assert fresh["avg_price"] == 1 and type(fresh["avg_price"]) is int and fresh["turnover_rate"] == 1


def test_stock_rows_that_fail():
    with pytest.raises(ValueError, match="^useless value.$"):
        lg._data_fix(dict(L, trade_date=T("2024-01-05 09:30")), dict(S), {}, rm_mins=["0930"])
    assert lg._data_fix(dict(L, trade_date=T("2024-01-05 09:30")), dict(S), {})["high_limit"] == 11.0
    failing = [
        (dict(L, trade_date=None), dict(S)),
        (dict(L, trade_date=pd.NaT), dict(S)),
        (dict(L, close=None), dict(S)),
        (dict(L, ticker=None), dict(S)),
        (dict(L), {k: v for k, v in S.items() if k != "order_book_id"}),
        (dict(L, volume=0.0), dict(S, is_paused=None)),
    ]
    for live, stored_row in failing:
        before = dict(live)
        with pytest.raises(Exception):
            lg._data_fix(live, stored_row, {})
        assert live == before   # a failure leaves the row as it came


def test_stock_daily_ex_rights_day():
    seen = []

    def pre(x):
        seen.append(x)
        return 10.13

    row = lg._data_fix(dict(L, close=9.9), dict(S, close=10.25, pre_field_fn=pre), {})
    assert seen == [10.25] and row["prev_close"] == 10.13
    assert (row["high_limit"], row["low_limit"]) == (11.14, 9.12)
    assert row["quote_rate"] == pytest.approx((9.9 / 10.13 - 1) * 100)
    minute = lg._data_fix(dict(L, close=9.9), dict(S, close=10.25, pre_field_fn=pre), {}, rm_mins=["0930"])
    assert minute["high_limit"] == 11.28 and minute["prev_close"] == 10.25
    plain = lg._data_fix(dict(L), dict(S), {})
    assert plain["prev_close"] == 10.0


# ---- futures -----------------------------------------------------------------------------------

FS = {"close": 349.0, "settle": 348.0, "open_interest": 800.0, "buy_margin": 0.1}
FL = {"ticker": "IF2401", "trade_date": T("2024-01-05 10:15"), "close": 350.0, "high": 352.0, "low": 347.0,
      "open_interest": 850.0}


def test_futures_worked_row():
    row = lg._data_future_fix(dict(FL), dict(FS))
    assert (row["change"], row["change1"], row["settle"], row["pos_change"]) == (2.0, 2.0, 350.0, 50.0)
    assert row["amp_rate"] == pytest.approx(1.4368, abs=1e-4)
    assert row["quote_rate"] == pytest.approx(0.5747, abs=1e-4)
    assert (row["prev_close"], row["prev_settle"], row["buy_margin"], row["sell_margin"]) == (349.0, 348.0, 0.1, 0)
    assert math.isnan(row["high_limit"]) and math.isnan(row["low_limit"]) and row["main_contract"] == 0
    daily = lg._data_future_fix(dict(FL, trade_date=T("2024-01-05"), settle=349.5), dict(FS))
    assert daily["settle"] == 349.5 and daily["change1"] == 1.5 and daily["change"] == 2.0
    bare = lg._data_future_fix({"trade_date": T("2024-01-05 10:15"), "close": 1.0}, {})
    assert bare["change"] == 1.0 and bare["amp_rate"] == 0.0 and bare["pos_change"] == 0.0


def test_futures_opening_bar_dropped_once_per_call():
    s = dict(FS)
    kept = []
    for hm in ("21:00", "21:01", "09:00", "09:01"):
        try:
            kept.append(lg._data_future_fix(dict(FL, trade_date=T("2024-01-05 " + hm)), s)["trade_date"].strftime("%H%M"))
        except ValueError as e:
            assert str(e) == "useless value."
    assert kept == ["2101", "0900", "0901"] and s["rm_before_dt"] is True


def test_futures_getters_keep_the_mark_across_attempts(quote_relay):
    first = futures_answer([{"1": "20240105090000", "11": 350}, {"1": "20240105090100", "10": 1}])
    second = futures_answer([{"1": "20240105090000", "11": 350}, {"1": "20240105090100", "11": 351}])
    quote_relay.answer(FUTURES, first, second)
    fields = ["trade_date", "close", "settle"]
    last = np.array([[ns("2024-01-04 15:00"), 349.0, 348.0]])
    out = lg.quotation_get_remote(futures_instrument(), "20240104 15:00:01", "20240105 15:00", last, "1m", fields)
    # The first attempt dropped 09:00 and failed; the retry keeps it.
    np.testing.assert_array_equal(out[1:], [[ns("2024-01-05 09:00"), 350.0, 350.0],
                                            [ns("2024-01-05 09:01"), 351.0, 351.0]])
    assert len(quote_relay.calls) == 2


def test_futures_daily_getter_at_midnight(quote_relay):
    quote_relay.answer(FUTURES, futures_answer([{"1": "20240105", "11": 350, "72": 349.5}]))
    fields = ["trade_date", "close", "settle", "prev_settle"]
    last = np.array([[ns("2024-01-04"), 349.0, 348.0, 347.0]])
    out = lg.futures_daily_quotation_get(futures_instrument(), "20240104", "20240105", fields, last)
    np.testing.assert_array_equal(out[1], [ns("2024-01-05"), 350.0, 349.5, 348.0])


# ---- options -------------------------------------------------------------------------------------

def test_option_worked_row_and_drop():
    s = {"close": 0.21, "settle": 0.20}
    row = lg._data_option_fix({"trade_date": T("2024-01-05 10:00"), "close": 0.25, "volume": 4.0,
                               "turnover": 10000.0}, s, {})
    assert row["change"] == pytest.approx(0.05) and row["quote"] == pytest.approx(0.05)
    assert row["quote_rate"] == pytest.approx(25.0) and row["avg_price"] == 0.25 and row["settle"] == 0.25
    assert row["date"] is row["trade_date"] and (row["delta"], row["volume_num"]) == (0, 0)
    idle = lg._data_option_fix({"trade_date": T("2024-01-05"), "close": 0.25, "volume": 0.0}, {"close": 0.21},
                               {"avg_price": 0.3})
    assert idle["avg_price"] == 0.3 and idle["quote"] == pytest.approx(0.04)
    with pytest.raises(ValueError, match="useless value."):
        lg._data_option_fix({"trade_date": T("2024-01-05 09:30"), "close": 1.0}, s, {})
    for fix in (lambda row: lg._data_option_fix(row, s, {}), lambda row: lg._data_future_fix(row, s)):
        with pytest.raises((ValueError, AttributeError, KeyError)):
            fix({"trade_date": pd.NaT, "close": 1.0})
        with pytest.raises(KeyError):
            fix({"close": 1.0})


@pytest.mark.parametrize("fre, fields, stored_row, expected", [
    ("1m", ["trade_date", "date", "close"], [ns("2024-01-05 09:31"), ns("2024-01-05 09:31"), 0.2],
     [ns("2024-01-05 09:32"), ns("2024-01-05 09:32"), 0.22]),
    ("1d", ["date", "trade_date", "close"], [ns("2024-01-04"), ns("2024-01-04"), 0.2],
     [ns("2024-01-05"), ns("2024-01-05"), 0.22]),
])
def test_option_getters_convert_both_time_columns(quote_relay, fre, fields, stored_row, expected):
    bars = [{"trade_date": T("2024-01-05 09:30"), "close": 0.19}, {"trade_date": T("2024-01-05 09:31"), "close": 0.21},
            {"trade_date": T("2024-01-05 09:32"), "close": 0.22}]
    if fre == "1d":
        bars = [{"trade_date": T("2024-01-05 15:00"), "close": 0.22}]
    quote_relay.answer(OPTION, xml_answer([("10004000", xml_rows(bars, ids=OPTION_IDS))]))
    last = np.array([stored_row])
    out = lg.quotation_get_remote(option_instrument(), "20240104", "20240105 15:00", last, fre, fields)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out[1:], [expected])


# ---- the entry and its failure record ---------------------------------------------------------------

def failures():
    return [r[2]["extra"] for r in system_log.records if r[1] == "quotation_get_remote_fail"]


def test_failure_records(quote_relay, no_factor):
    inst = stock_instrument()
    empty = np.empty((0, 3))
    assert lg.quotation_get_remote(inst, "20240104", "20240105", empty, "1m", ["trade_date", "open", "close"]) is empty
    assert quote_relay.calls == []
    (record,) = failures()
    assert list(record) == ["symbol", "start_date", "end_date", "reason"] and record["symbol"] == "600000.XSHG"

    system_log.clear()
    quote_relay.answer(STOCK, xml_answer([("SH600000", xml_rows([dict(BAR, trade_date=T("2024-01-05 09:31"))]))]))
    last = np.array([[ns("2024-01-04 15:00"), 1.0]])
    assert lg.quotation_get_remote(inst, "20240104", "20240105", last, "1m", ["trade_date", "nosuch"]) is last
    assert "nosuch" in failures()[0]["reason"]

    system_log.clear()
    quote_relay.fail_next(3)
    assert lg.quotation_get_remote(inst, "20240104", "20240105", last, "1m", ["trade_date", "close"]) is last
    assert "行情服务暂不可用" in failures()[0]["reason"]
    assert [m for m in system_log.messages() if m == "get_live_feed_retry"] == ["get_live_feed_retry"] * 3


def test_kinds_in_no_account_set_come_back_untouched(quote_relay):
    last = np.array([[1.0]])
    other = types.SimpleNamespace(enum_type="bond", order_book_id="x")
    assert lg.quotation_get_remote(other, "a", "b", last, "1d", ["trade_date"]) is last
    assert system_log.records == [] and quote_relay.calls == []


def test_empty_answer_returns_the_stored_rows(quote_relay, no_factor):
    quote_relay.answer(STOCK, xml_answer([]))
    fields = ["trade_date"]
    last = np.array([[ns("2024-01-04 15:00")]])
    assert lg.quotation_get_remote(stock_instrument(), "20240104", "20240105", last, "1m", fields) is last
    assert fields == ["trade_date"] and failures() == []


# ---- today's factors ---------------------------------------------------------------------------------

def factor_table(day, rows):
    return pd.DataFrame([{"trade_date": day, "symbol": s, "factor": f} for s, f in rows])


@pytest.fixture
def factors(sql_tables, clock, monkeypatch):
    sql_tables.record_reads(lg, monkeypatch)
    sql_tables.tables["last_stock_factor"] = pd.concat([
        factor_table("2024-01-05", [("600000.XSHG", 1.5), ("000001.XSHE", 0.0)]),
        factor_table("2024-01-06", [("600000.XSHG", 2.0)])])
    return sql_tables


def test_real_factor_loads_once_a_day(factors, clock):
    assert lg._real_factor("600000.XSHG") == 1.5
    assert lg._real_factor("000001.XSHE") == 0.0 and lg._real_factor("nosuch") is None
    assert len(factors.reads) == 1 and lg.real_factor_cache.date == "2024-01-05"
    clock.now = TODAY + datetime.timedelta(days=1)
    assert lg._real_factor("600000.XSHG") == 2.0 and len(factors.fetches) == 2
    assert "2024-01-06-600000.XSHG" in lg.real_factor_cache and lg._real_factor("000001.XSHE") is None


def test_real_factor_empty_then_published(factors, clock):
    factors.tables["last_stock_factor"] = factor_table("2024-01-04", [("x", 1.0)])
    assert lg._real_factor("600000.XSHG") is None and lg.real_factor_cache.date == ""
    assert lg._real_factor("600000.XSHG") is None and len(factors.fetches) == 1   # within the minute
    factors.tables["last_stock_factor"] = factor_table("2024-01-05", [("600000.XSHG", 1.5)])
    clock.timer += 61
    assert lg._real_factor("600000.XSHG") == 1.5 and len(factors.fetches) == 2    # not the empty file


def test_real_factor_failed_then_recovered(factors, clock):
    factors.fail = APIException("服务内部错误")
    assert lg._real_factor("600000.XSHG") is None
    (level, message, kwargs), = [r for r in system_log.records if r[1] == "real_factor_load_fail"]
    assert level == "error" and kwargs["extra"]["date"] == "2024-01-05" and "服务内部错误" in kwargs["extra"]["reason"]
    assert lg.real_factor_cache.date == ""
    factors.fail = None
    assert lg._real_factor("600000.XSHG") is None   # retried at most once a minute
    clock.timer += 60
    assert lg._real_factor("600000.XSHG") == 1.5


def test_real_factor_entries_expiring_before_the_day_ends(factors, clock):
    assert lg._real_factor("600000.XSHG") == 1.5
    clock.timer += 72000
    assert lg._real_factor("600000.XSHG") == 1.5     # reloaded (from the vault's file)
    assert len(factors.reads) == 2 and len(factors.fetches) == 1


# ---- the ex-rights previous close ---------------------------------------------------------------------

@pytest.fixture
def actions(sql_tables, clock, monkeypatch):
    """A data-source module holding a real PayoutCache under sys.modules."""
    from zantrix.mod.stock.data import payout_cache

    day = T(TODAY.date())
    empty = lambda cols: pd.DataFrame([], columns=["symbol", "ex_date"] + cols).astype({"ex_date": "datetime64[ns]"})
    sql_tables.tables.update({
        "splits": empty(["split_ratio"]),
        "dividends": pd.DataFrame([["600000.XSHG", day, 0.125, day], ["000002.XSHE", day - pd.Timedelta(days=1), 1.0,
                                                                    day]],
                                  columns=["symbol", "ex_date", "amount", "pay_date"]),
        "stock_dividends": pd.DataFrame([["000001.XSHE", day, 1.0, day]],
                                        columns=["symbol", "ex_date", "dividend_ratio", "pay_date"]),
        "allotment": empty(["allotment_price", "allotment_num"]),
        "consideration": empty(["consideration_cash", "consideration_num"]),
        "share_split": empty(["share_split_num"]),
    })
    cache = payout_cache.PayoutCache()
    source = types.SimpleNamespace(_dividends=cache)
    module = types.ModuleType("zantrix.mod.stock.data.quick_feed")
    module.QuickFeed = lambda *a, **k: source
    monkeypatch.setitem(sys.modules, "zantrix.mod.stock.data.quick_feed", module)
    return cache


@pytest.mark.parametrize("symbol, close, expected", [
    ("600000.XSHG", 10.25, 10.13),    # 10.125 rounds half up
    ("600000.XSHG", 10.0, 9.88),
    ("000001.XSHE", 10.0, 5.0),       # one bonus share per share
    ("000002.XSHE", 10.0, 10.0),      # no action today: the identity
    ("nosuch", None, None),
])
def test_real_pre_field(actions, symbol, close, expected):
    fn = lg._real_pre_field(symbol)
    assert fn(close) == expected


def test_ex_rights_function_needs_a_close(actions):
    with pytest.raises(TypeError):
        lg._real_pre_field("600000.XSHG")(None)


def test_unreadable_live_values_become_nan_in_the_stored_element_type(quote_relay, no_factor):
    bars = [dict(BAR, trade_date=T("2024-01-05 09:31"), volume=None, open="abc")]
    quote_relay.answer(STOCK, xml_answer([("SH600000", xml_rows(bars))]))
    fields = ["trade_date", "open", "volume", "is_paused"]
    last = np.array([[ns("2024-01-04 15:00"), 10.0, 100.0, 0.0]])
    out = lg.stock_minute_quotation_get(stock_instrument(), "20240104", "20240105 15:00", fields, last)
    assert out.dtype == np.float64 and np.isnan(out[1, 1]) and np.isnan(out[1, 2])
    assert (out[1, 0], out[1, 3]) == (ns("2024-01-05 09:31"), 0.0)
