"""Bars and the bar dictionary, used the way the framework and a strategy use
them: through the stand-in data proxy over the memory data source."""
import datetime as pydt
import math

import numpy as np
import pandas as pd
import pytest

from qzquant.const import BAR_STATUS, EXECUTION_PHASE, RUN_TYPE
from qzquant.execution_context import ExecutionContext
from qzquant.utils import i18n, logger
from standin import ns
from zantrix.mod.stock import bar as bar_module
from zantrix.mod.stock.bar import NAMES, NANDict, BarMap, BarObject
from zantrix.mod.stock.model import Instrument

nan = float("nan")
A, B = "000001.XSHE", "600000.XSHG"


def isnan(x):
    return isinstance(x, float) and math.isnan(x)


# --- a small daily run: two stocks over three days ---------------------------

DAILY_A = [
    {"datetime": "2024-01-02", "open": 10.0, "close": 10.5, "high": 10.8, "low": 9.9, "volume": 1000,
     "turnover": 10300.0, "high_limit": 11.0, "low_limit": 9.0, "is_st": 0, "is_paused": 0},
    {"datetime": "2024-01-03", "open": 10.6, "close": 11.55, "high": 11.55, "low": 10.5, "volume": 2000,
     "turnover": 22600.0, "high_limit": 11.55, "low_limit": 9.45, "a1_p": 11.55, "b1_p": nan},
    {"datetime": "2024-01-04", "open": 11.0, "close": 10.4, "high": 11.2, "low": 10.4, "volume": 4000,
     "turnover": 42000.0, "high_limit": 12.71, "low_limit": 10.4},
]
DAILY_B = [  # suspended, then ST, then no bar at all
    {"datetime": "2024-01-02", "open": 8.0, "close": 8.0, "high": 8.0, "low": 8.0, "volume": 0,
     "turnover": 0.0, "high_limit": 8.8, "low_limit": 7.2, "is_paused": 1},
    {"datetime": "2024-01-03", "open": 8.1, "close": 8.4, "high": 8.4, "low": 8.1, "volume": 500,
     "turnover": 4150.0, "high_limit": 8.4, "low_limit": 7.6, "is_st": 1.0},
]
DAYS = ["2024-01-02", "2024-01-03", "2024-01-04"]


@pytest.fixture
def daily(market_run):
    run = market_run("1d")
    run.add(Instrument(A, "CS", symbol="平安银行"), daily=DAILY_A)
    run.add(Instrument(B, "CS", symbol="浦发银行"), daily=DAILY_B)
    run.trading_dates(*DAYS)
    return run


# Hand-computed: day -> code -> property -> value ("nan" for NaN).
EXPECTED = {
    "2024-01-02": {
        A: dict(open=10.0, close=10.5, last=10.0, high_limit=11.0, low_limit=9.0, prev_close=nan,
                avg_price=10.3, is_trading=True, is_st=False, is_paused=False, _bar_status=BAR_STATUS.NORMAL),
        B: dict(open=8.0, close=8.0, last=8.0, high_limit=8.8, low_limit=7.2, prev_close=nan, avg_price=0,
                is_trading=False, is_st=False, is_paused=True, _bar_status=BAR_STATUS.NORMAL),
    },
    "2024-01-03": {
        A: dict(open=10.6, close=11.55, last=10.6, high_limit=11.55, low_limit=9.45, prev_close=10.5,
                avg_price=11.3, is_trading=True, is_st=False, is_paused=False, _bar_status=BAR_STATUS.LIMIT_UP),
        B: dict(open=8.1, close=8.4, last=8.1, high_limit=8.4, low_limit=7.6, prev_close=8.0, avg_price=8.3,
                is_trading=True, is_st=True, is_paused=False, _bar_status=BAR_STATUS.ERROR),
    },
    "2024-01-04": {
        A: dict(open=11.0, close=10.4, last=11.0, high_limit=12.71, low_limit=10.4, prev_close=11.55,
                avg_price=10.5, is_trading=True, is_st=False, is_paused=False,
                _bar_status=BAR_STATUS.LIMIT_DOWN),
        # no bar: the NaN bar, whose previous close still comes from the data
        B: dict(open=nan, close=nan, last=nan, high_limit=nan, low_limit=nan, prev_close=8.4, avg_price=nan,
                is_trading=False, is_st=False, is_paused=False, _bar_status=BAR_STATUS.ERROR),
    },
}


def test_daily_run_walks_the_dictionary_and_every_property(daily):
    for day in DAYS:
        dt = daily.at(day + " 15:00")
        seen = []
        for code, bar in daily.bar_map.items():
            seen.append(code)
            assert bar is daily.bar_map[code] or bar["_data"] is NANDict
            assert bar.datetime == dt
            for name, want in EXPECTED[day][code].items():
                got = getattr(bar, name)
                if isnan(want):
                    assert isnan(got), (day, code, name, got)
                else:
                    assert got == pytest.approx(want) if isinstance(want, float) else got == want, \
                        (day, code, name, got)
                    assert type(got) is type(want) or isinstance(want, float), (day, code, name, got)
        assert seen == [A, B]
        assert list(daily.bar_map.keys()) == [A, B] and len(daily.bar_map) == 2


def test_symbol_lookup_shares_the_cache_and_update_dt_starts_anew(daily):
    daily.at("2024-01-03 15:00")
    calls = daily.source.calls
    calls.clear()
    by_symbol = daily.bar_map["平安银行"]
    assert daily.bar_map[A] is by_symbol and by_symbol.symbol == A and by_symbol.symbol_alias == "平安银行"
    assert [c for c in calls if c[0] == "get_bar"] == [("get_bar", (A, daily.env.calendar_dt, "1d"))]
    daily.bar_map.update_dt(daily.bar_map.dt)          # same time: still a new generation
    assert daily.bar_map[A] is not by_symbol
    # NaN bars are never kept: each look-up asks again and gets a new bar
    daily.at("2024-01-04 15:00")
    calls.clear()
    first, second = daily.bar_map[B], daily.bar_map[B]
    assert first is not second and first["_data"] is NANDict is second["_data"]
    assert len([c for c in calls if c[0] == "get_bar"]) == 2


def test_averages_over_the_history_window(daily):
    daily.at("2024-01-04 15:00")
    bar = daily.bar_map[A]
    assert bar.mavg(3) == pytest.approx((10.5 + 11.55 + 10.4) / 3)
    assert bar.mavg(3, "day") == bar.mavg(3, frequency="1d")
    assert bar.vwap(3) == pytest.approx((10.5 * 1000 + 11.55 * 2000 + 10.4 * 4000) / 7000)
    with ExecutionContext(EXECUTION_PHASE.BEFORE_TRADING):     # window ends the trading day before
        assert bar.mavg(2) == pytest.approx((10.5 + 11.55) / 2)
        assert bar.vwap(1) == pytest.approx(11.55)
    assert daily.bar_map[B].vwap(1) == pytest.approx(8.4)     # a NaN bar still has its history


def test_text_forms_of_a_stock_bar_an_st_bar_and_the_nan_bar(daily):
    daily.at("2024-01-02 15:00")
    assert repr(daily.bar_map[A]) == (
        "Bar(symbol: '000001.XSHE', datetime: datetime.datetime(2024, 1, 2, 15, 0), high_limit: 11.0, "
        "low_limit: 9.0, prev_close: nan, avg_price: 10.3, is_st: False, is_paused: False, "
        "datetime: 2024-01-02 15:00:00, open: 10.0, close: 10.5, volume: 1000, turnover: 10300.0, "
        "high_limit: 11.0, low_limit: 9.0, is_st: False, is_paused: False)")
    daily.at("2024-01-03 15:00")
    assert repr(daily.bar_map[B]) == (
        "Bar(symbol: '600000.XSHG', datetime: datetime.datetime(2024, 1, 3, 15, 0), high_limit: 8.4, "
        "low_limit: 7.6, prev_close: 8.0, avg_price: 8.3, is_st: True, is_paused: False, "
        "error: 'DATA UNAVAILABLE' NaN BAR)")
    daily.at("2024-01-04 15:00")
    assert repr(daily.bar_map[B]) == (
        "Bar(symbol: '600000.XSHG', datetime: datetime.datetime(2024, 1, 4, 15, 0), high_limit: nan, "
        "low_limit: nan, prev_close: 8.4, avg_price: nan, is_st: False, is_paused: False, open: nan, "
        "close: nan, high_limit: nan, low_limit: nan, volume: nan, turnover: nan, datetime: 2024-01-04 15:00:00)")
    assert repr(daily.bar_map) == "BarMap(000001.XSHE, 600000.XSHG)"


# --- a minute run: limits from the day bar, ST from the data source -----------

MINUTE_A = [
    {"datetime": "2024-01-03 09:31", "open": 10.6, "close": 10.7, "high": 10.75, "low": 10.6, "volume": 100,
     "turnover": 1065.0},
    {"datetime": "2024-01-03 09:32", "open": 10.7, "close": 10.8, "high": 10.8, "low": 10.7, "volume": 300,
     "turnover": 3225.0, "high_limit": 11.55, "low_limit": 9.45},
]
MINUTE_B = [
    {"datetime": "2024-01-03 09:31", "open": 8.1, "close": 8.2, "high": 8.2, "low": 8.1, "volume": 50,
     "turnover": 407.5, "is_st": 0},
]


@pytest.fixture
def minute(market_run):
    run = market_run("1m")
    run.add(Instrument(A, "CS", symbol="平安银行"), daily=DAILY_A, minute=MINUTE_A)
    run.add(Instrument(B, "CS", symbol="浦发银行"), daily=DAILY_B, minute=MINUTE_B)
    run.trading_dates(*DAYS)
    return run


def test_minute_run_limits_come_from_the_day_bar_and_status_reads_them_lazily(minute):
    minute.at("2024-01-03 09:31")
    bar = minute.bar_map[A]
    minute.source.calls.clear()
    assert bar.last == 10.7                                   # minute runs: the close
    assert bar.high_limit == 11.55 and bar.low_limit == 9.45
    assert bar._bar_status is BAR_STATUS.NORMAL
    day_bars = [c for c in minute.source.calls if c == ("get_bar", (A, minute.env.calendar_dt, "1d"))]
    assert len(day_bars) == 2 + 3                             # each read asks; status: upper twice, lower once
    assert bar.daily_bar.close == 11.55 and bar.daily_bar is not bar


def test_minute_st_lookup_hands_over_the_bars_trading_day(minute):
    minute.at("2024-01-03 09:31")
    minute.source.calls.clear()
    assert minute.bar_map[B].is_st is True                    # the day row says ST, whatever the minute row says
    assert minute.bar_map[A].is_st is False
    assert ("is_st", (B, ns("2024-01-03"))) in minute.source.calls
    assert minute.bar_map[B]._bar_status is BAR_STATUS.ERROR
    assert repr(minute.bar_map[B]).endswith("error: 'DATA UNAVAILABLE' NaN BAR)")


def test_minute_nan_bar_answers_without_data(minute):
    minute.at("2024-01-03 09:33")                             # neither has a minute bar now
    minute.source.calls.clear()
    bar = minute.bar_map[B]
    assert bar["_data"] is NANDict
    assert bar.is_st is False and bar._bar_status is BAR_STATUS.ERROR
    assert not [c for c in minute.source.calls if c[0] == "is_st"]
    assert repr(bar).startswith("Bar(symbol: '600000.XSHG', datetime: datetime.datetime(2024, 1, 3, 9, 33), "
                                "high_limit: nan, low_limit: nan, prev_close: 8.0, avg_price: nan, "
                                "is_st: False, is_paused: False, open: nan")


def test_missing_day_bar_gives_nan_limits(minute):
    minute.at("2024-01-04 09:31")                             # B has no day bar on the 4th
    bar = BarObject(minute.proxy.instruments(B), {"close": 8.0})
    assert isnan(bar.high_limit) and isnan(bar.low_limit)
    assert bar._bar_status is BAR_STATUS.ERROR


def test_minute_run_daily_window_ends_the_day_before(minute):
    minute.at("2024-01-03 09:32")
    bar = minute.bar_map[A]
    assert bar.mavg(2) == pytest.approx(10.5)                 # daily closes up to 01-02: only one
    assert bar.mavg(2, "minute") == pytest.approx((10.7 + 10.8) / 2)
    assert bar.vwap(2, "1m") == pytest.approx((10.7 * 100 + 10.8 * 300) / 400)


# --- the bar object on its own ----------------------------------------------------

@pytest.fixture
def stock():
    return Instrument(A, "CS", symbol="平安银行")


def test_module_tables():
    assert NAMES == ["open", "close", "low", "high", "settle", "high_limit", "low_limit", "volume", "turnover",
                     "discount_rate", "acc_net_value", "unit_net_value", "open_interest", "basis_spread",
                     "prev_settle", "datetime"]
    assert list(NANDict) == NAMES and all(math.isnan(v) for v in NANDict.values())
    assert BarObject.INDEX_MAP == {"IF": "000300.XSHG", "IH": "000016.XSHG", "IC": "000905.XSHG"}
    members = [k for k in vars(BarObject) if k not in ("__module__", "__dict__", "__weakref__", "__doc__",
                                                       "__qualname__")]
    assert members == ["__init__", "daily_bar", "open", "close", "low", "high", "high_limit", "low_limit",
                       "prev_close", "_bar_status", "last", "volume", "turnover", "discount_rate",
                       "acc_net_value", "unit_net_value", "INDEX_MAP", "basis_spread", "settle", "prev_settle",
                       "open_interest", "datetime", "instrument", "symbol", "symbol_alias", "is_trading",
                       "avg_price", "is_st", "is_paused", "mavg", "vwap", "__repr__", "__getitem__"]
    assert BarObject.open.__doc__ == "[float] 当日开盘价" and BarObject.close.__doc__ is None
    assert BarObject.avg_price.__doc__ == "[float] 成交均价\n:return:"
    assert BarObject.symbol.__doc__ == "[str] 交易标的代码"


def test_stored_entries_and_index_by_key(env, stock):
    env.data_source.add_instrument(stock)
    env.calendar_dt = pydt.datetime(2024, 1, 2, 15)
    bar = BarObject(stock, {"close": 1.0}, dt=pydt.datetime(2024, 1, 2))
    assert list(vars(bar)) == ["_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread", "_limit_up",
                               "_limit_down", "_BarObject__internal_limit_up", "_BarObject__internal_limit_down",
                               "_instrument"]
    assert bar["_instrument"] is stock and bar["_prev_close"] is None
    assert isnan(bar.prev_close) and isnan(bar["_prev_close"])   # fetched (no earlier day) and kept
    bar.high_limit
    assert bar["_limit_up"] is None
    for key in ("close", "open", "nothing"):
        with pytest.raises(KeyError) as err:
            bar[key]
        assert err.value.args == (key,)
    assert BarObject(stock, None)["_data"] is NANDict


@pytest.mark.parametrize("frequency, kind, record, expected", [
    ("1d", "CS", {"open": 1.0, "close": 2.0}, 1.0),
    ("1m", "CS", {"open": 1.0, "close": 2.0}, 2.0),
    ("5m", "CS", {"open": 1.0, "close": 2.0}, 2.0),
    ("1m", "option", {"open": 1.0, "close": 2.0}, 1.0),
])
def test_last_follows_the_run_frequency(market_run, frequency, kind, record, expected):
    market_run(frequency)
    assert BarObject(Instrument("X", kind), record).last == expected


@pytest.mark.parametrize("frequency, kind, record, expected", [
    ("1d", "CS", {"trade_date": ns("2024-01-02 09:31"), "date": "2023-01-01"}, pydt.datetime(2024, 1, 2, 9, 31)),
    ("1d", "option", {"trade_date": ns("2024-01-02 09:31"), "date": "2024-01-05"}, pydt.datetime(2024, 1, 5)),
    ("1m", "option", {"trade_date": ns("2024-01-02 09:31"), "date": "2024-01-05"}, pydt.datetime(2024, 1, 2, 9, 31)),
    ("1d", "CS", {"trade_date": np.int64(ns("2024-01-02"))}, pydt.datetime(2024, 1, 2)),
    ("1d", "CS", {"trade_date": pd.Timestamp("2024-01-02 10:00")}, pydt.datetime(2024, 1, 2, 10)),
])
def test_datetime_from_the_record(market_run, frequency, kind, record, expected):
    market_run(frequency)
    got = BarObject(Instrument("X", kind), record).datetime
    assert got == expected and type(got) is pydt.datetime


def test_datetime_keeps_a_given_time_and_a_nan_bar_without_one_has_none(env, stock):
    from zantrix.mod.stock.utils.custom_candle import DateTime

    t = DateTime(2024, 1, 2, 9, 25, bar_name="open_auction")
    assert BarObject(stock, {"trade_date": 0}, t).datetime is t
    with pytest.raises(KeyError, match="trade_date"):
        BarObject(stock, None).datetime


def test_fields_read_the_record_unchanged(env, stock):
    record = {"open": np.float64(1.5), "volume": 0, "turnover": 5.0, "settle": nan}
    bar = BarObject(stock, record)
    assert bar.open is record["open"] and isnan(bar.settle)
    assert bar.is_trading is False and bar.avg_price == 0 and type(bar.avg_price) is int
    assert BarObject(stock, {"volume": 1}).is_trading is True
    empty = BarObject(stock, {})
    with pytest.raises(KeyError, match="open"):
        empty.open
    with pytest.raises(KeyError, match="volume"):
        empty.is_trading
    with pytest.raises(AttributeError):
        bar.open = 2.0
    nan_bar = BarObject(stock, None)
    assert all(isnan(getattr(nan_bar, f)) for f in ("open", "close", "low", "high", "volume", "turnover",
                                                     "discount_rate", "acc_net_value", "unit_net_value",
                                                     "settle", "open_interest", "avg_price"))


@pytest.mark.parametrize("volume, expected", [
    (0, False), (1, True), (0.0, False), (1e-9, True), (-1.0, False), (nan, False), (np.float64(2.0), True),
    (np.float64(nan), False), (np.int64(0), False), (True, True),
])
def test_is_trading_compares_the_volume_with_zero(env, stock, volume, expected):
    assert BarObject(stock, {"volume": volume}).is_trading is expected


def test_is_trading_over_a_volume_that_does_not_compare_raises_pythons_error(env, stock):
    with pytest.raises(TypeError) as ours:
        BarObject(stock, {"volume": "many"}).is_trading
    with pytest.raises(TypeError) as python:
        "many" > 0
    assert str(ours.value) == str(python.value)


def test_numpy_record_rows_read_and_print_by_their_fields(env, stock):
    env.data_source.add_instrument(stock)
    env.calendar_dt = pydt.datetime(2024, 1, 2)
    rows = np.array([(ns("2024-01-02"), 1.0, 2.0, 3.0, 100.0, 250.0, 1)],
                    dtype=[("trade_date", "i8"), ("low", "f8"), ("close", "f8"), ("high", "f8"), ("volume", "f8"),
                           ("turnover", "f8"), ("is_paused", "i8")])
    bar = BarObject(stock, rows[0])
    assert bar.close == 2.0 and bar.datetime == pydt.datetime(2024, 1, 2)
    with pytest.raises(ValueError):
        bar.open
    assert isnan(bar.high_limit)           # no such field, nor in the day bar (the bar itself): NaN
    assert bar.is_paused is True and bar.is_st is False
    assert repr(bar) == ("Bar(symbol: '000001.XSHE', datetime: datetime.datetime(2024, 1, 2, 0, 0), "
                         "high_limit: nan, low_limit: nan, prev_close: nan, avg_price: 2.5, is_st: False, "
                         "is_paused: True, close: 2.0, volume: 100.0, turnover: 250.0, is_paused: True)")


@pytest.mark.parametrize("record, expected", [
    ({"high_limit": 0, "low_limit": 9.0, "close": 9.0}, BAR_STATUS.ERROR),
    ({"high_limit": 10.0, "low_limit": 10.0, "close": 10.0}, BAR_STATUS.LIMIT_UP),
    ({"high_limit": 11.0, "low_limit": 9.0, "close": 9.0}, BAR_STATUS.LIMIT_DOWN),
    ({"high_limit": 11.0, "low_limit": 9.0, "close": nan}, BAR_STATUS.NORMAL),
    ({"high_limit": 11.0, "low_limit": nan, "close": 10.0}, BAR_STATUS.NORMAL),
    ({"high_limit": 11.0, "low_limit": 9.0, "close": 11.0, "is_st": 1}, BAR_STATUS.ERROR),
    ({"high_limit": 11.0, "low_limit": 9.0, "close": 11.0, "is_st": 2}, BAR_STATUS.LIMIT_UP),
])
def test_bar_status_in_a_daily_run(env, stock, record, expected):
    assert BarObject(stock, record)._bar_status is expected


def test_flags_of_futures_and_unconvertible_values(env):
    future = Instrument("IF2401", "futures", underlying_symbol="IF")
    bar = BarObject(future, {"is_st": 1, "is_paused": 1, "high_limit": 11.0, "low_limit": 9.0, "close": 11.0})
    assert bar.is_st is False and bar.is_paused is False and bar._bar_status is BAR_STATUS.LIMIT_UP
    with pytest.raises(ValueError):
        BarObject(Instrument("X", "CS"), {"is_paused": "yes"}).is_paused
    assert BarObject(Instrument("X", "CS"), {"is_st": 1.0}).is_st is True


def test_daily_bar_asks_the_data_proxy_outside_daily_runs(market_run, stock):
    run = market_run("5m")
    run.add(stock, daily=DAILY_A)
    run.at("2024-01-03 10:00")
    bar = BarObject(stock, {"close": 11.0, "is_st": 1})
    assert bar.daily_bar["_data"]["close"] == 11.55 and bar.low_limit == 9.45
    assert bar.is_st is True                   # neither "1d" nor "1m": the record's flag
    daily = market_run("1d")
    own = BarObject(stock, {})
    assert own.daily_bar is own and isnan(own.high_limit)


class Recorder:
    """A data proxy answering from fixed values and recording calls."""

    def __init__(self, **answers):
        self.answers = answers
        self.calls = []

    def __getattr__(self, name):
        if name not in self.answers:
            raise AttributeError(name)

        def call(*args):
            self.calls.append((name, args))
            value = self.answers[name]
            return value(*args) if callable(value) else value

        return call


def test_previous_prices_are_fetched_once_and_none_is_asked_again(env, stock):
    env.calendar_dt = pydt.datetime(2024, 1, 3, 10)
    env.data_proxy = Recorder(get_prev_close=9.9, get_prev_settlement=None)
    bar = BarObject(stock, {"close": 10.0})
    assert bar.prev_close == 9.9 and bar.prev_close == 9.9
    assert env.data_proxy.calls == [("get_prev_close", (A, env.calendar_dt, "1d"))]
    assert bar.prev_settle is None and bar.prev_settle is None
    assert env.data_proxy.calls[1:] == [("get_prev_settlement", (A, env.calendar_dt))] * 2
    recorded = BarObject(stock, {"prev_close": nan, "prev_settle": 3.0})
    assert isnan(recorded.prev_close) and recorded.prev_settle == 3.0 and recorded["_prev_close"] is None
    nan_bar = BarObject(stock, None)
    assert isnan(nan_bar.prev_settle) and isnan(nan_bar.basis_spread)
    assert len(env.data_proxy.calls) == 3


def futures(code, family):
    return Instrument(code, "futures", underlying_symbol=family)


@pytest.mark.parametrize("family, index", [("IF", "000300.XSHG"), ("IH", "000016.XSHG"), ("IC", "000905.XSHG")])
def test_basis_spread_of_index_futures_in_paper_trading(market_run, family, index):
    run = market_run("1m", run_type=RUN_TYPE.PAPER_TRADING)
    run.add(Instrument(index, "INDX"), minute=[{"datetime": "2024-01-03 09:30", "close": 3400.0},
                                               {"datetime": "2024-01-03 09:31", "close": 3480.5}])
    bar = BarObject(futures(family + "2401", family), {"close": 3500.0})
    run.source.calls.clear()
    assert bar.basis_spread == 19.5 and bar.basis_spread == 19.5
    assert run.source.calls == [("get_bar", (index, None, "1m"))]


def test_basis_spread_without_an_index_bar_is_nan_and_asked_again(market_run):
    run = market_run("1m", run_type=RUN_TYPE.PAPER_TRADING)
    run.add(Instrument("000300.XSHG", "INDX"))
    bar = BarObject(futures("IF2401", "IF"), {"close": 3500.0})
    assert isnan(bar.basis_spread) and bar["_basis_spread"] is None
    run.source.add_bars("000300.XSHG", "1m", [{"datetime": "2024-01-03 09:31", "close": nan}])
    assert isnan(bar.basis_spread) and bar["_basis_spread"] is None
    run.source.add_bars("000300.XSHG", "1m", [{"datetime": "2024-01-03 09:32", "close": 3490.0}])
    assert bar.basis_spread == 10.0 and bar["_basis_spread"] == 10.0
    other = BarObject(futures("T2403", "T"), {"close": 100.0})
    assert isnan(other.basis_spread) and isnan(other["_basis_spread"])   # no index: NaN, kept


@pytest.mark.parametrize("instrument, run_type", [
    (Instrument(A, "CS"), RUN_TYPE.PAPER_TRADING),
    (futures("IF2401", "IF"), RUN_TYPE.BACKTEST),
])
def test_basis_spread_outside_paper_traded_futures_raises_the_records_error(market_run, instrument, run_type):
    market_run("1m", run_type=run_type)
    with pytest.raises(KeyError, match="basis_spread"):
        BarObject(instrument, {"close": 1.0}).basis_spread
    assert BarObject(instrument, {"basis_spread": 2.5}).basis_spread == 2.5


def test_averages_send_the_window_they_are_asked_for(env, stock):
    env.calendar_dt = pydt.datetime(2024, 1, 3, 10)
    window = np.rec.fromarrays([np.array([10.0, 11.0]), np.array([0, 0])], names="close,volume")
    env.data_proxy = Recorder(fast_history=lambda *a: window if isinstance(a[3], list) else np.array([1.0, 2.0]),
                              get_previous_trading_date=pydt.date(2024, 1, 2))
    bar = BarObject(stock, {})
    assert bar.mavg(5, "5m") == 1.5 and bar.vwap(2) == 0 and type(bar.vwap(2)) is int
    assert env.data_proxy.calls[0] == ("fast_history", (A, 5, "5m", "close", env.calendar_dt))
    assert env.data_proxy.calls[1] == ("fast_history", (A, 2, "1d", ["close", "volume"], env.calendar_dt))
    env.config.base.frequency = "1m"
    env.data_proxy.calls.clear()
    bar.mavg(10)
    bar.mavg(10, "minute")
    assert env.data_proxy.calls == [
        ("get_previous_trading_date", (pydt.date(2024, 1, 3),)),
        ("fast_history", (A, 10, "1d", "close", pydt.date(2024, 1, 2))),
        ("fast_history", (A, 10, "1m", "close", env.calendar_dt)),
    ]
    window["volume"][:] = [-1, 1]          # volumes summing to 0 are still "no volume"
    assert bar.vwap(2) == 0
    window = np.rec.fromarrays([np.array([10.0, 11.0]), np.array([nan, 1.0])], names="close,volume")
    assert isnan(bar.vwap(2))


@pytest.mark.parametrize("n", [3, 9, 130, 8193])
def test_mavg_is_the_arrays_own_mean(env, stock, n):
    closes = np.random.default_rng(n).random(n) * 20
    env.calendar_dt = pydt.datetime(2024, 1, 3)
    env.data_proxy = Recorder(fast_history=closes)
    assert BarObject(stock, {}).mavg(n) == closes.mean()


def test_text_form_groups_by_account_kind(market_run):
    run = market_run("1d")
    future = run.add(futures("IF2401", "IF"))
    option = run.add(Instrument("10006000", "option"))
    record = {"close": 3500.0, "low": 1.0, "settle": 3490.0, "prev_settle": 3400.0, "volume": 0,
              "trade_date": ns("2024-01-03"), "date": "2024-01-03", "high_limit": 4000.0, "low_limit": 3000.0,
              "prev_close": 3450.0, "basis_spread": 1.0}
    lead = ("Bar(symbol: '{}', datetime: datetime.datetime(2024, 1, 3, 0, 0), high_limit: 4000.0, "
            "low_limit: 3000.0, prev_close: 3450.0, avg_price: 0")
    shown = "close: 3500.0, volume: 0, high_limit: 4000.0, low_limit: 3000.0, prev_close: 3450.0)"
    assert repr(BarObject(future, record)) == lead.format("IF2401") + \
        ", settle: 3490.0, prev_settle: 3400.0, " + shown
    assert repr(BarObject(option, record)) == lead.format("10006000") + ", " + shown
    run.env.config.base.frequency = "1m"
    assert repr(BarObject(future, record)) == lead.format("IF2401") + ", " + shown


# --- the bar dictionary ------------------------------------------------------------

class Proxy:
    """instruments() and get_bar() of a data proxy, with a call log."""

    def __init__(self, bars=None, fail=None):
        self.known = {A: Instrument(A, "CS", symbol="平安银行"), B: Instrument(B, "CS")}
        self.known["平安银行"] = self.known[A]
        self.bars = bars or {}
        self.fail = fail
        self.calls = []

    def instruments(self, key):
        return self.known.get(key)

    def get_bar(self, order_book_id, dt, frequency):
        self.calls.append((order_book_id, dt, frequency))
        if self.fail:
            raise self.fail
        return self.bars.get(order_book_id)


def test_new_dictionary_and_lookups_before_the_first_time(env):
    proxy = Proxy()
    m = BarMap(data_proxy=proxy, frequency="1d")
    assert m.dt is None and list(vars(m)) == ["_dt", "_data_proxy", "_frequency", "_cache"]
    nan_bar = m[A]
    assert nan_bar["_dt"] is None and nan_bar["_data"] is NANDict and nan_bar["_instrument"] is proxy.known[A]
    assert proxy.calls == [(A, None, "1d")]


@pytest.mark.parametrize("key, kind, text", [
    (5, ValueError, "invalid key 5 (use order_book_id please)"),
    (b"000001.XSHE", ValueError, "invalid key b'000001.XSHE' (use order_book_id please)"),
    (0, ValueError, "invalid key 0 (use order_book_id please)"),
    ("999999.XSHG", ValueError, "invalid order book id or symbol: 999999.XSHG"),
])
def test_bad_keys_are_the_strategys_errors(env, key, kind, text):
    proxy = Proxy()
    m = BarMap(proxy, "1d")
    with pytest.raises(kind) as err:
        m[key]
    assert str(err.value) == text and getattr(err.value, "user_exc", False)
    assert proxy.calls == [] and logger.system_log.records == []


def test_iterating_the_dictionary_itself_fails_on_position_0(env):
    with pytest.raises(ValueError, match=r"invalid key 0 \(use order_book_id please\)"):
        list(BarMap(Proxy(), "1d"))


def test_failing_fetch_is_logged_and_becomes_a_translated_key_error(env):
    boom = RuntimeError("store broken")
    proxy = Proxy(fail=boom)
    m = BarMap(proxy, "1d")
    m.update_dt(pydt.datetime(2024, 1, 2))
    i18n.catalogue["id_or_symbols {} does not exist"] = "代码 {} 不存在"
    try:
        with pytest.raises(KeyError) as err:
            m["平安银行"]
    finally:
        i18n.catalogue.clear()
    assert err.value.args == ("代码 平安银行 不存在",) and err.value.user_exc and err.value.__context__ is boom
    assert logger.system_log.records[0][:2] == ("exception", boom)
    proxy.fail = None
    proxy.bars[A] = "a bar"
    assert m[A] == "a bar" and proxy.calls == [(A, m.dt, "1d")] * 2


def test_missing_get_bar_is_a_fetch_failure_too(env):
    class NoBars:
        def instruments(self, key):
            return Instrument(key, "CS")

    with pytest.raises(KeyError, match="id_or_symbols X does not exist"):
        BarMap(NoBars(), "1d")["X"]


def test_walks_follow_the_universe_lazily(env):
    proxy = Proxy(bars={A: "bar A"})
    m = BarMap(proxy, "1d")
    m.update_dt(pydt.datetime(2024, 1, 2))
    env.universe = [A, "UNKNOWN", B]
    assert len(m) == 3 and "UNKNOWN" in m and "平安银行" not in m and 5 not in m
    keys = m.keys()
    assert list(keys) == [A, "UNKNOWN", B] and list(keys) == []
    values = m.values()
    assert next(values) == "bar A" and proxy.calls == [(A, m.dt, "1d")]
    with pytest.raises(ValueError, match="invalid order book id or symbol: UNKNOWN"):
        next(values)
    items = m.items()
    env.universe = [B]                        # a walk keeps the universe it started with
    assert next(items) == (A, "bar A")
    assert len(proxy.calls) == 1              # taken from the cache
    assert len(m) == 1 and B in m and A not in m
    assert m[B]["_data"] is NANDict


@pytest.mark.parametrize("count, suffix", [(0, ""), (10, ""), (11, " ...")])
def test_text_form_shows_ten_codes(env, count, suffix):
    env.universe = ["C%02d" % i for i in range(count)]
    shown = ", ".join(env.universe[:10])
    assert repr(BarMap(Proxy(), "1d")) == "BarMap(" + shown + suffix + ")"

    class Sub(BarMap):
        pass

    assert repr(Sub(Proxy(), "1d")).startswith("Sub(")


def test_module_names_are_looked_up_at_each_call(env, monkeypatch):
    seen = []
    monkeypatch.setattr(bar_module, "patch_user_exc", lambda e: seen.append(e) or e)
    with pytest.raises(ValueError):
        BarMap(Proxy(), "1d")[1]
    assert len(seen) == 1


def test_the_run_frequency_and_the_kinds_are_read_at_every_call(market_run, monkeypatch):
    run = market_run("1d")
    bar = BarObject(Instrument("X", "CS"), {"open": 1.0, "close": 2.0, "trade_date": ns("2024-01-02"),
                                              "date": "2024-01-05"})
    assert bar.last == 1.0
    run.env.config.base.frequency = "1m"
    assert bar.last == 2.0
    run.env.config.base.frequency = "1d"
    assert bar.last == 1.0 and bar.datetime == pydt.datetime(2024, 1, 2)
    # The option kinds as the module holds them, replaced: both members follow.
    monkeypatch.setattr(bar_module, "INST_TYPE_IN_OPTION_ACCOUNT", frozenset({bar.instrument.enum_type}))
    run.env.config.base.frequency = "1m"
    assert bar.last == 1.0 and bar.datetime == pydt.datetime(2024, 1, 2)
    run.env.config.base.frequency = "1d"
    assert bar.datetime == pydt.datetime(2024, 1, 5)
    monkeypatch.delattr(bar_module, "INST_TYPE_IN_OPTION_ACCOUNT")
    with pytest.raises(NameError, match="INST_TYPE_IN_OPTION_ACCOUNT"):
        bar.last


# Configuration sections of several shapes: the run frequency is read as
# Python reads `env.config.base.frequency`, with the same value or error.
class _Section(dict):
    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


class _ClassWins(_Section):
    frequency = "1m"


class _PropertyWins(_Section):
    @property
    def frequency(self):
        return "5m"


class _PropertyMisses(_Section):
    @property
    def frequency(self):
        raise AttributeError("not here")


class _PropertyFails(_Section):
    @property
    def frequency(self):
        raise RuntimeError("broken section")


class _CallableHook:
    def __call__(self, name):
        return "1m" if name == "frequency" else _Section(frequency="1m")


class _ObjectHook(dict):
    __getattr__ = _CallableHook()  # no __get__: called with the name alone


class _StaticHook(dict):
    __getattr__ = staticmethod(lambda name: "1m")


class _OwnGetattribute(_Section):
    def __getattribute__(self, name):
        if name == "frequency":
            return "1m"
        return super().__getattribute__(name)


class _Plain:
    def __init__(self, **values):
        self.__dict__.update(values)

    def __getattr__(self, name):
        return "1m"


@pytest.mark.parametrize("base", [
    _Section(frequency="1d"), _Section(frequency="1m"), _Section(), _ClassWins(frequency="1d"),
    _PropertyWins(frequency="1d"), _PropertyMisses(frequency="1d"), _PropertyMisses(),
    _PropertyFails(frequency="1d"), _ObjectHook(), _StaticHook(), _OwnGetattribute(frequency="1d"),
    _Plain(frequency="1d"), _Plain(),
], ids=lambda b: type(b).__name__)
def test_the_run_frequency_is_read_as_python_reads_it(market_run, base):
    run = market_run("1d")
    run.env.config = _Section(base=base)
    bar = BarObject(Instrument("X", "CS"), {"open": 1.0, "close": 2.0})

    def outcome(read):
        try:
            return read()
        except Exception as e:  # noqa: BLE001 - the error itself is the outcome compared
            return type(e), e.args

    def python_last():
        return 1.0 if run.env.config.base.frequency == "1d" else 2.0

    assert outcome(lambda: bar.last) == outcome(python_last)
    assert outcome(lambda: bar.daily_bar is bar) == outcome(lambda: run.env.config.base.frequency == "1d")


def test_a_section_missing_the_base_raises_its_own_error(market_run):
    run = market_run("1d")
    run.env.config = _Section()
    with pytest.raises(AttributeError) as ours:
        BarObject(Instrument("X", "CS"), {"open": 1.0}).last
    with pytest.raises(AttributeError) as python:
        run.env.config.base
    for err in (ours.value, python.value):  # the hook's own error, chained as it chained it
        assert err.args == ("base",) and err.__suppress_context__
    assert repr(ours.value.__context__) == repr(python.value.__context__) == "KeyError('base')"
