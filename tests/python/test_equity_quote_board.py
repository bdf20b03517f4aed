"""The stock price board over the bar dictionary of a small run, as the
framework's matching and the positions ask it for prices."""
import datetime as pydt
import math

import pytest

from qzquant.core.bar_dict_price_board import BarDictPriceBoard
from standin import ns
from zantrix.mod.stock.bar import BarObject
from zantrix.mod.stock.data.equity_quote_board import EquityQuoteBoard
from zantrix.mod.stock.model import Instrument
from zantrix.mod.stock.utils.custom_candle import DateTime

A, B = "000001.XSHE", "600000.XSHG"
nan = float("nan")

DAILY_A = [
    {"datetime": "2024-01-02", "open": 10.0, "close": 10.5, "volume": 1000, "turnover": 10300.0,
     "high_limit": 11.0, "low_limit": 9.0, "settle": 10.5, "a1_p": nan, "b1_p": 10.5},
    {"datetime": "2024-01-03", "open": 10.6, "close": 11.55, "volume": 2000, "turnover": 22600.0,
     "high_limit": 11.55, "low_limit": 9.45, "settle": 11.5, "prev_close": 10.5, "a1_p": 11.55},
]
MINUTE_A = [
    {"datetime": "2024-01-03 09:31", "open": 10.6, "close": 10.7, "volume": 100, "turnover": 1065.0},
    {"datetime": "2024-01-03 09:32", "open": 10.7, "close": 10.8, "volume": 300, "turnover": 3225.0},
    {"datetime": "2024-01-03 10:01", "open": 10.9, "close": 11.0, "volume": 300, "turnover": 3290.0},
    {"datetime": "2024-01-03 13:01", "open": 11.1, "close": 11.2, "volume": 300, "turnover": 3350.0},
]


def build(market_run, frequency):
    run = market_run(frequency)
    run.add(Instrument(A, "CS", symbol="平安银行"), daily=DAILY_A, minute=MINUTE_A)
    run.add(Instrument(B, "CS", symbol="浦发银行"), daily=DAILY_A[:1])
    run.trading_dates("2024-01-02", "2024-01-03")
    rows = run.row_calls = []
    get_offset_bars = run.source.get_offset_bars

    def spy(*args):
        rows.append(args)
        return get_offset_bars(*args)

    run.source.get_offset_bars = spy
    return run


@pytest.fixture
def daily(market_run):
    return build(market_run, "1d")


@pytest.fixture
def minute(market_run):
    return build(market_run, "1m")


def isnan(x):
    return isinstance(x, float) and math.isnan(x)


def test_board_is_the_frameworks_kind_and_reads_its_environment(daily):
    board = daily.board
    assert isinstance(board, BarDictPriceBoard) and board._env is daily.env and board._bar_dict is daily.bar_map
    assert EquityQuoteBoard.get_close_price.__doc__ == "模拟默认使用(最新价原则)"
    assert EquityQuoteBoard.get_next_open.__doc__.startswith("回测默认使用(最新价原则)")


@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_before_the_first_bar_nothing_is_asked(market_run, frequency):
    run = build(market_run, frequency)
    board, calls = run.board, run.source.calls
    for get in (board.get_last_price, board.get_open_price, board.get_next_open, board.get_close_price,
                board.get_prev_close_price, board.get_settle_price, board.get_limit_up, board.get_limit_down):
        assert isnan(get(A))
    assert board.get_a1(A) == 0 and board.get_b1(order_book_id=A) == 0
    assert board.is_exist_bar(A, "1m") is False and board.is_exist_bar(A, "1d") is False
    assert board.is_exist_bar(A, frequency="tick") is True
    assert calls == [] and run.row_calls == []


def test_daily_prices_and_fill_prices(daily):
    board = daily.board
    daily.at("2024-01-02 15:00")
    assert (board.get_last_price(A), board.get_open_price(A), board.get_next_open(A)) == (10.0, 10.0, 10.0)
    assert board.get_close_price(A) == 10.5 and board.get_settle_price(A) == 10.5
    assert (board.get_limit_up(A), board.get_limit_down(A)) == (11.0, 9.0)
    assert isnan(board.get_prev_close_price(A))                # no trading day before
    assert board.get_a1(A) == 0 and board.get_b1(A) == 10.5    # NaN ask is no ask
    assert board.is_exist_bar(A, "1d") is True
    daily.at("2024-01-03 15:00")
    assert board.get_prev_close_price(A) == 10.5 and board.get_a1(A) == 11.55 and board.get_b1(A) == 0
    assert board.get_next_open(A) == 10.6 and board.get_close_price(A) == 11.55
    assert daily.row_calls == []                               # day runs need no stored rows


def test_instrument_without_a_bar_now(daily):
    board = daily.board
    daily.at("2024-01-03 15:00")                               # B has no bar on the 3rd: the NaN bar
    assert isnan(board.get_last_price(B)) and isnan(board.get_limit_up(B)) and isnan(board.get_close_price(B))
    assert board.get_prev_close_price(B) == 10.5               # fetched for the NaN bar
    assert board.get_a1(B) == 0 and board.get_b1(B) == 0
    assert board.is_exist_bar(B, "1d") is False and board.is_exist_bar(B, "1m") is False


def test_unknown_codes_reach_the_caller(daily):
    daily.at("2024-01-03 15:00")
    with pytest.raises(ValueError, match="invalid order book id or symbol: 999999.XSHG"):
        daily.board.get_last_price("999999.XSHG")
    with pytest.raises(ValueError, match=r"invalid key 5 \(use order_book_id please\)"):
        daily.board.get_open_price(5)


def test_missing_rows_reach_the_caller(minute):
    minute.at("2024-01-03 09:31")
    minute.add(Instrument("000002.XSHE", "CS"))
    with pytest.raises(IndexError):
        minute.board.get_next_open("000002.XSHE")              # no stored rows at all
    minute.env.config.base.frequency = "1w"
    with pytest.raises(NotImplementedError):
        minute.board.get_next_open(A)                          # no store for that kind of row


def test_minute_run_next_open_is_the_next_rows_open(minute):
    board = minute.board
    minute.at("2024-01-03 09:31")
    assert board.get_next_open(A) == 10.7 and board.get_close_price(A) == 10.7 and board.get_last_price(A) == 10.7
    assert minute.row_calls == [(A, ns("2024-01-03 09:31"), "1m", 1)]
    assert board.is_exist_bar(A, "1m") is True and board.is_exist_bar(A, "1d") is True
    minute.at("2024-01-03 09:33")                              # no minute row now
    assert board.is_exist_bar(A, "1m") is False


@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_open_auction_fills_at_the_days_open(market_run, frequency):
    run = build(market_run, frequency)
    run.at(DateTime(2024, 1, 3, 9, 25, bar_name="open_auction"))
    assert run.board.get_close_price(A) == 10.6
    assert run.board.get_next_open(A) == (10.6 if frequency == "1m" else run.bar_map[A].open)
    assert run.board.is_exist_bar("whatever", "1m") is True    # any custom time has its bar
    day_rows = [(A, ns("2024-01-03 09:25"), "1d")]
    assert run.row_calls == (day_rows * 2 if frequency == "1m" else day_rows)


@pytest.mark.parametrize("bar_time, close", [
    ((9, 30), 10.7),     # -> 09:31
    ((9, 45), 11.0),     # -> 10:01
    ((13, 0), 11.2),     # -> 13:01
])
def test_open_bar_fills_at_the_close_after_the_next_half_hour(minute, bar_time, close):
    t = minute.at(DateTime(2024, 1, 3, *bar_time, bar_name="open_bar"))
    assert minute.board.get_close_price(A) == close
    shift = {(9, 30): 1, (9, 45): 16, (13, 0): 1}[bar_time]
    assert minute.row_calls == [(A, ns(t) + shift * 60 * 10**9, "1m")]


def test_open_bar_in_a_day_run_fills_at_the_bars_close(daily):
    daily.at(DateTime(2024, 1, 3, 15, 0, bar_name="open_bar"))
    assert daily.board.get_close_price(A) == 11.55 and daily.row_calls == []


def test_other_names_fill_at_the_bars_close(minute):
    minute.at(DateTime(2024, 1, 3, 9, 31, bar_name="lunch"))
    assert minute.board.get_close_price(A) == 10.7
    minute.at(DateTime(2024, 1, 3, 9, 31))                      # a name of none: a plain time for the prices
    assert minute.board.get_close_price(A) == 10.7 and minute.board.get_next_open(A) == 10.7
    assert minute.board.is_exist_bar(A, "1d") is True           # ... but the attribute is there


class Bars:
    """A bar dictionary stand-in handing out one fixed bar."""

    def __init__(self, dt, bar):
        self.dt, self.bar = dt, bar

    def __getitem__(self, key):
        return self.bar


@pytest.mark.parametrize("board_time, bar_time, frequency, exists", [
    (pydt.datetime(2024, 1, 3, 15), pydt.datetime(2024, 1, 3), "1d", True),
    (pydt.datetime(2024, 1, 3, 15), pydt.datetime(2024, 1, 2), "1d", False),
    (pydt.datetime(2024, 1, 3, 15, 0, 30), pydt.datetime(2024, 1, 3), "1d", True),   # the dates are compared
    (pydt.datetime(2024, 1, 3, 9, 31), pydt.datetime(2024, 1, 3, 9, 31), "1m", True),
    (pydt.datetime(2024, 1, 3, 9, 31), pydt.datetime(2024, 1, 3, 9, 30), "1m", False),
])
def test_existence_checks_of_the_bars_own_time(env, board_time, bar_time, frequency, exists):
    env.bar_dict = Bars(board_time, BarObject(Instrument(A, "CS"), {"trade_date": ns(bar_time)}))
    assert EquityQuoteBoard().is_exist_bar(A, frequency) is exists


def test_bar_without_a_time_does_not_exist(env):
    class Timeless:
        datetime = None
        _data = {}

    env.bar_dict = Bars(pydt.datetime(2024, 1, 3, 9, 31), Timeless())
    assert EquityQuoteBoard().is_exist_bar(A, "1m") is False


def test_quote_values(env):
    env.bar_dict = Bars(pydt.datetime(2024, 1, 3), BarObject(Instrument(A, "CS"), {"a1_p": 9, "b1_p": None}))
    board = EquityQuoteBoard()
    assert board.get_a1(A) == 9 and board.get_b1(A) == 0 and type(board.get_b1(A)) is int


class Section:
    """A configuration section that answers its keys through __getattr__."""

    def __init__(self, **keys):
        self.__dict__["_keys"] = keys

    def __getattr__(self, name):
        try:
            return self._keys[name]
        except KeyError:
            raise LookupError("no key " + name) from None


def test_run_frequency_is_read_through_the_sections_hook(daily):
    daily.at("2024-01-03 15:00")
    board, config = daily.board, daily.env.config
    config.base = Section(frequency="1d")
    assert board.get_next_open(A) == 10.6 and daily.row_calls == []
    config.base = Section(frequency="1m")
    board.get_next_open(A)                          # the next minute row's open
    assert daily.row_calls == [(A, ns("2024-01-03 15:00"), "1m", 1)]
    config.base = Section()
    with pytest.raises(LookupError, match="no key frequency"):
        board.get_next_open(A)


class OddTime(pydt.datetime):
    """A bar time whose bar name fails as `error` says."""
    error = AttributeError

    @property
    def bar_name(self):
        raise self.error("bar_name")


@pytest.mark.parametrize("error", [AttributeError, RuntimeError])
def test_bar_name_is_read_as_getattr_with_a_default_reads_it(daily, error):
    # getattr(dt, "bar_name", None): an AttributeError is no name, any other error reaches the caller
    t = type("T", (OddTime,), {"error": error})(2024, 1, 3, 15, 0)
    daily.at(t)
    board = daily.board
    if error is AttributeError:
        assert board.get_close_price(A) == 11.55 and board.get_next_open(A) == 10.6
    else:
        for ask in (board.get_close_price, board.get_next_open):
            with pytest.raises(RuntimeError, match="bar_name"):
                ask(A)
