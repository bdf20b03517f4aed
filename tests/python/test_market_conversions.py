"""Outside values that the market model converts: each failure is the error
the same Python code would raise (TypeError, OverflowError, ValueError, ...),
never a binding library's "Unable to cast"."""
import datetime

import numpy as np
import pytest

from qzquant.const import SIDE
from zantrix.mod.stock.bar import BarObject
from zantrix.mod.stock.data.equity_quote_board import EquityQuoteBoard
from zantrix.mod.stock.model import Instrument
from zantrix.mod.stock.position_model.equity_book import EquityBook
from zantrix.mod.stock.position_model.forward_book import ForwardBook

BIG = 2**70
SURROGATE = "\ud800"


class Dict:
    """A bar dictionary as the price board reads it: a time and bars by code."""

    def __init__(self, dt, bar):
        self.dt, self._bar = dt, bar

    def __getitem__(self, code):
        return self._bar


class OddTime(datetime.datetime):
    """A bar time whose minute is no number."""

    bar_name = "open_bar"

    @property
    def minute(self):
        return "31"


def bar_st_in_a_minute_run(market_run):
    market_run("1m")
    return BarObject(Instrument("000001.XSHE", "CS"), {"trade_date": BIG, "is_st": 0}).is_st


def bar_datetime(market_run):
    market_run("1d")
    return BarObject(Instrument("000001.XSHE", "CS"), {"trade_date": BIG}).datetime


def board_quote_of_an_array(market_run):
    run = market_run("1d")
    bar = BarObject(Instrument("000001.XSHE", "CS"), {"a1_p": np.array([1.0, 2.0])})
    run.env.bar_dict = Dict(datetime.datetime(2024, 1, 2), bar)
    return EquityQuoteBoard().get_a1("000001.XSHE")


def board_close_at_an_odd_minute(market_run):
    run = market_run("1m")
    bar = BarObject(Instrument("000001.XSHE", "CS"), {"close": 1.0})
    run.env.bar_dict = Dict(OddTime(2024, 1, 2, 9, 31), bar)
    return EquityQuoteBoard().get_close_price("000001.XSHE")


def equity_state_of_another_code(market_run):
    market_run("1d")
    pos = EquityBook("000001.XSHE")
    state = dict(pos.get_state(), order_book_id="X" + SURROGATE)
    pos.set_state(state)


def futures_lot_of_three(market_run):
    run = market_run("1d")
    run.source.add_instrument(Instrument("IF2401", "futures", contract_multiplier=300))
    pos = ForwardBook("IF2401")
    pos._buy_today_holding_list = [(1.0, 2, SURROGATE)]
    return pos.long_amount


CASES = [
    (bar_st_in_a_minute_run, OverflowError, None),
    (bar_datetime, OverflowError, None),
    (board_quote_of_an_array, ValueError, "truth value of an array"),
    (board_close_at_an_odd_minute, TypeError, "str"),
    (equity_state_of_another_code, AssertionError, "'X\\\\ud800'"),
    (futures_lot_of_three, ValueError, "二元组"),
]


@pytest.mark.parametrize("case,error,text", CASES, ids=[c[0].__name__ for c in CASES])
def test_conversions_raise_what_python_would(market_run, case, error, text):
    with pytest.raises(error, match=text) as e:
        case(market_run)
    assert "Unable to cast" not in str(e.value)


def test_an_argument_error_names_the_callable_and_never_the_value(env):
    from zantrix.mod.stock.order import Order

    with pytest.raises(TypeError, match=r"^Order\.fill\(\) missing 1 required positional argument: 'trade'$"):
        Order().fill()
    with pytest.raises(TypeError, match=r"^EquityBook\.apply_trade\(\) got an unexpected keyword argument 'fill'$"):
        EquityBook("000001.XSHE").apply_trade(fill="secret-value")
    assert SIDE.BUY  # the enumerations stay the framework's
