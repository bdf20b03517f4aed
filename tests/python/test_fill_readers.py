"""The readers of a fill (Order.fill, StockTax.get_tax, EquityBook.apply_trade)
take its figures from its properties, whatever they are: a property replaced
on the Trade class or given by a subclass takes effect, as does a decider's
own cal_tax, and a change elsewhere on the class changes nothing.  The other
attributes a booking reads (the lock, the instrument's type) are what the
attribute look-up gives."""
import datetime
import types

import pytest

from qzquant.const import SIDE
from zantrix.mod.stock.decider.tax import StockTax
from zantrix.mod.stock.model import INSTRUMENT_TYPE
from zantrix.mod.stock.order import LimitOrder, Order
from zantrix.mod.stock.position_model.equity_book import EquityBook
from zantrix.mod.stock.trade import Trade

DAY = datetime.datetime(2024, 1, 2, 9, 31)
LATER = datetime.datetime(2024, 1, 2, 14, 0)
STOCK, FUND = "600000.XSHG", "510300.XSHG"
FIGURES = ["order_book_id", "trading_datetime", "last_price", "last_quantity", "commission", "tax",
           "transaction_cost", "side"]
REPLACED = {"order_book_id": FUND, "trading_datetime": LATER, "last_price": 11.0, "last_quantity": 40,
            "commission": 1.5, "tax": 0.5, "transaction_cost": 9.0, "side": SIDE.BUY}


@pytest.fixture
def run(env):
    env.calendar_dt = env.trading_dt = DAY
    for code, kind in [(STOCK, "stock"), (FUND, "etf")]:
        env.data_source.instruments[code] = types.SimpleNamespace(order_book_id=code, type=kind)
    return env


def new_trade(cls=Trade, side=SIDE.SELL):
    # A sale: the tax reads every figure it takes.
    return cls.__from_create__(1, 10.5, 100, side, None, STOCK, commission=5.0, tax=0.25)


def readings(fill):
    """What each reader makes of one fill."""
    order = Order.__from_create__(STOCK, 1000, SIDE.BUY, LimitOrder(10.5), None)
    order.fill(fill)
    book = EquityBook(STOCK)
    book.apply_trade(fill)
    return ((order._trading_dt, order.avg_price, order.filled_quantity, order.transaction_cost),
            StockTax().get_tax(fill),
            (book.quantity, book.avg_price, book._transaction_cost, book._frozen, book._non_closable))


def as_plain(fill):
    """The same figures on a plain object: read as attributes, no Trade."""
    return types.SimpleNamespace(**{name: getattr(fill, name) for name in FIGURES})


@pytest.mark.parametrize("side", [SIDE.BUY, SIDE.SELL])
def test_a_trade_reads_as_its_figures(run, side):
    t = new_trade(side=side)
    assert readings(t) == readings(as_plain(t))


@pytest.mark.parametrize("name", FIGURES)
def test_a_property_replaced_on_the_class_takes_effect(run, monkeypatch, name):
    before = readings(new_trade())
    monkeypatch.setattr(Trade, name, property(lambda self: REPLACED[name]))
    t = new_trade()
    assert getattr(t, name) == REPLACED[name]
    assert readings(t) == readings(as_plain(t)) != before
    monkeypatch.undo()
    assert readings(new_trade()) == before


@pytest.mark.parametrize("name", FIGURES)
def test_a_subclass_property_takes_effect(run, name):
    Sub = type("Sub", (Trade,), {name: property(lambda self: REPLACED[name])})
    t = new_trade(Sub)
    assert readings(t) == readings(as_plain(t)) != readings(new_trade())


def test_a_change_elsewhere_on_the_class_keeps_the_figures(run, monkeypatch):
    before = readings(new_trade())
    monkeypatch.setattr(Trade, "note", "x", raising=False)  # a new class attribute: the class has changed
    assert readings(new_trade()) == before


def test_a_decider_with_its_own_cal_tax(run):
    decider = StockTax()
    decider.cal_tax = lambda symbol, price, amount, side: (symbol, price, amount, side)
    assert decider.get_tax(new_trade(side=SIDE.SELL)) == (STOCK, 10.5, 100, SIDE.SELL)
    del decider.cal_tax
    assert decider.get_tax(new_trade(side=SIDE.SELL)) == pytest.approx(10.5 * 100 * 0.001)


def test_a_cal_tax_replaced_on_the_class(run, monkeypatch):
    monkeypatch.setattr(StockTax, "cal_tax", lambda self, symbol, price, amount, side: 7)
    assert StockTax().get_tax(new_trade(side=SIDE.SELL)) == 7


class Kind:
    """An instrument whose type is read through a property."""

    def __init__(self, kind):
        self._kind = kind

    @property
    def type(self):
        return self._kind


def lock_off_on_instance(pos):
    pos.stock_t1 = False  # the instance's own attribute hides the class's


def lock_off_by_property(pos):
    type(pos).stock_t1 = property(lambda self: False)


def bond_by_property(pos):
    pos._instrument = Kind(INSTRUMENT_TYPE.CBOND.value)


def stock_by_property(pos):
    pos._instrument = Kind("stock")


@pytest.mark.parametrize("change, locked", [
    (lambda pos: None, 100),
    (lock_off_on_instance, 0),
    (lock_off_by_property, 0),
    (bond_by_property, 0),
    (stock_by_property, 100),
])
def test_a_booking_reads_the_lock_as_the_attribute_look_up_gives_it(run, change, locked):
    Sub = type("Sub", (EquityBook,), {})
    pos = Sub(STOCK)
    change(pos)
    pos.apply_trade(new_trade(side=SIDE.BUY))
    assert pos._non_closable == locked and pos.quantity == 100
