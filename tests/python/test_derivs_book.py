"""DerivsBook, the option position, booked with real Trade records and read
with real Order records, the way the framework drives it through its days."""
import datetime
import math

import pandas as pd
import pytest

import standin
from qzquant.const import POSITION_EFFECT as PE
from qzquant.const import SIDE
from qzquant.utils.repr import property_repr
from zantrix.mod.stock.model import Instrument
from zantrix.mod.stock.order import Order
from zantrix.mod.stock.position_model.derivs_book import DerivsBook
from zantrix.mod.stock.trade import Trade

NAN = float("nan")
CODE = "10006001.XSHG"


class Desk:
    """An option run: one call option of multiplier 100 expiring on 27 March,
    a price board whose open prices the test sets, daily bars by hand."""

    def __init__(self, env):
        self.env = env
        self.src = env.data_source
        self.board = standin.ManualPriceBoard()
        env.set_price_board(self.board)
        self.instrument = self.src.add_instrument(Instrument(
            CODE, "option", contract_multiplier=100, option_type="C", strike_price=2.5,
            expiry_date=datetime.datetime(2024, 3, 27)))
        self.src.set_trading_dates(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"])
        self.at("2024-01-02 10:00")

    def at(self, when, trading=None):
        self.env.calendar_dt = pd.Timestamp(when).to_pydatetime()
        self.env.trading_dt = pd.Timestamp(trading or when).to_pydatetime()

    def trade(self, side, effect, quantity, price, commission=0.0, tax=0.0):
        return Trade.__from_create__(1, price, quantity, side, effect, CODE, commission, tax)

    def fill(self, pos, side, effect, quantity, price, commission=0.0, tax=0.0):
        return pos.apply_trade(self.trade(side, effect, quantity, price, commission, tax))

    def daily_bar(self, day, settle, prev_settle=None):
        row = {"datetime": day, "settle": settle}
        if prev_settle is not None:
            row["prev_settle"] = prev_settle
        self.src.add_bars(CODE, "1d", [row])

    def bar_opens(self, pos, price):
        self.board.open[CODE] = price
        pos.update_last_price()

    def order(self, quantity, side, effect, filled=0):
        order = Order.__from_create__(CODE, quantity, side, None, effect)
        if filled:
            order.fill(self.trade(side, effect, filled, 0.1))
        self.env.broker.open_orders.setdefault(CODE, []).append(order)
        return order


@pytest.fixture
def desk(env):
    return Desk(env)


def settle(pos):
    """The framework's settlement sequence at the end of a day."""
    pos.record_holding_price()
    pos.start_settlement()
    pos.update_settle_price()
    pos.apply_settlement()


def snapshot(pos):
    return dict(pos.__dict__)


# --- the class -------------------------------------------------------------

PROPERTIES = (
    "symbol type option_type datetime contract_multiplier strike_price transaction_cost open_orders "
    "buy_holding_list sell_holding_list _buy_holding_cost _sell_holding_cost buy_margin sell_margin margin "
    "buy_old_quantity sell_old_quantity buy_today_quantity sell_today_quantity buy_quantity sell_quantity "
    "buy_close_order_quantity sell_close_order_quantity closable_buy_quantity closable_sell_quantity "
    "buy_avg_holding_price sell_avg_holding_price buy_realized_pnl sell_realized_pnl realtime_daily_pnl "
    "buy_avg_holding_price_before_settle sell_avg_holding_price_before_settle buy_holding_pnl sell_holding_pnl "
    "buy_daily_pnl sell_daily_pnl buy_pnl sell_pnl pnl buy_avg_open_price sell_avg_open_price market_value "
    "buy_market_value sell_market_value last_price prev_settle_price markup"
).split()
OPERATIONS = (
    "is_expired cal_close_today_amount _margin_of start_settlement end_settlement start_pre_before_trading "
    "end_pre_before_trading start_before_trading end_before_trading record_holding_price update_last_price "
    "update_settle_price _cal_realized_pnl _close_holding apply_trade apply_settlement apply_exercise output_json"
).split()


def test_class_members_in_order():
    from qzquant.model.base_position import BasePosition
    from zantrix.mod.stock.position_model import derivs_book

    assert DerivsBook.__mro__[1:] == (BasePosition, object)
    assert DerivsBook.__module__ == "zantrix.mod.stock.position_model.derivs_book"
    assert DerivsBook.__abandon_properties__ == []
    assert DerivsBook.__repr__ is property_repr
    names = [k for k in vars(DerivsBook) if k not in ("__module__", "__doc__", "__dict__", "__weakref__",
                                                      "__abandon_properties__", "__qualname__", "__repr__")]
    assert names == ["__init__", "get_state", "set_state"] + PROPERTIES + OPERATIONS and len(names) == 68
    assert all(isinstance(vars(DerivsBook)[n], property) and vars(DerivsBook)[n].fset is None
               for n in PROPERTIES) and len(PROPERTIES) == 47
    assert not any(hasattr(vars(DerivsBook)[n].fget, "wrapped_getter") for n in PROPERTIES)
    assert [n for n in vars(derivs_book) if not n.startswith("__")] == [
        "SIDE", "DEFAULT_ACCOUNT_TYPE", "BasePosition", "Environment", "property_repr", "POSITION_EFFECT",
        "DerivsBook"]


def test_new_position_state_contract_and_zero_figures(desk):
    pos = DerivsBook(CODE)
    assert math.isnan(pos._settle_price) and math.isnan(pos._last_price)
    desk.board.open[CODE] = 0.31
    state = pos.get_state()
    lists = ["buy_old_holding_list", "sell_old_holding_list", "buy_today_holding_list", "sell_today_holding_list"]
    figures = ["buy_avg_open_price", "sell_avg_open_price", "buy_transaction_cost", "sell_transaction_cost"]
    history = ["history_buy_holding_list", "history_sell_holding_list"]
    flags = ["is_settled", "is_pre_before_trading", "is_before_trading"]
    rest = ["buy_realized_pnl_before_settle", "sell_realized_pnl_before_settle", "buy_realized_pnl",
            "sell_realized_pnl", "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle",
            "old_buy_pnl", "old_sell_pnl"]
    assert list(state) == ["order_book_id", "last_price"] + lists + figures + history + flags + rest
    assert state == dict({"order_book_id": CODE, "last_price": 0.31}, **dict.fromkeys(lists + history, []),
                         **dict.fromkeys(figures + rest, 0.0), **dict.fromkeys(flags, False))
    assert all(type(state[k]) is float for k in figures + rest)

    assert (pos.symbol, pos.type, pos.option_type, pos.strike_price) == (CODE, "OPTION", "C", 2.5)
    assert pos.contract_multiplier == 100
    desk.instrument.contract_multiplier = 10                    # read afresh every time
    assert pos.contract_multiplier == 10
    desk.instrument.contract_multiplier = 100
    desk.at("2024-01-02 21:00", trading="2024-01-03 09:00")
    assert pos.datetime == datetime.datetime(2024, 1, 2, 21, 0)

    desk.daily_bar("2024-01-02", 0.30, prev_settle=0.25)
    zero = ["transaction_cost", "_buy_holding_cost", "margin", "buy_quantity", "sell_today_quantity",
            "buy_close_order_quantity", "closable_sell_quantity", "buy_avg_holding_price", "buy_realized_pnl",
            "realtime_daily_pnl", "buy_holding_pnl", "sell_daily_pnl", "buy_pnl", "pnl", "market_value",
            "sell_market_value", "buy_avg_open_price"]
    assert {n: getattr(pos, n) for n in zero} == dict.fromkeys(zero, 0)
    for name in ("buy_quantity", "sell_old_quantity", "closable_buy_quantity", "buy_close_order_quantity",
                 "margin", "buy_avg_holding_price"):
        assert type(getattr(pos, name)) is int, name
    assert pos.buy_holding_list == [] and pos.output_json() == []
    assert pos.markup == pytest.approx(0.31 / 0.25 - 1)


def test_outside_names_are_looked_up_on_the_module_at_each_use(desk, monkeypatch):
    from zantrix.mod.stock.position_model import derivs_book

    pos = DerivsBook(CODE)
    other_env = type("E", (), {"get_instrument": lambda self, code: Instrument(code, "option",
                                                                                 contract_multiplier=10000)})()
    monkeypatch.setattr(derivs_book, "Environment", type("Env", (), {"get_instance": staticmethod(lambda: other_env)}))
    assert pos.contract_multiplier == 10000


# --- fill booking ----------------------------------------------------------

def worked_example(desk):
    """Long side: 2 bought at 0.30 on day 1 and rolled at 0.35; 3 bought at
    0.40 on day 2 (commission 2.0 a contract)."""
    pos = DerivsBook(CODE)
    assert desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 0.30, commission=4.0) == pytest.approx(-60.0)
    assert pos._buy_avg_open_price == 0.30                      # first open: the fill price
    assert pos._history_buy_holding_list == [(0.30, 2, datetime.datetime(2024, 1, 2, 10, 0), 2.0)]
    desk.daily_bar("2024-01-02", 0.35)
    settle(pos)
    assert pos._buy_old_holding_list == [(0.35, 2)] and pos._buy_today_holding_list == []
    desk.at("2024-01-03 10:00")
    pos.end_settlement()
    assert desk.fill(pos, SIDE.BUY, PE.OPEN, 3, 0.40, commission=6.0) == pytest.approx(-120.0)
    assert pos._buy_avg_open_price == pytest.approx(0.36) and pos._buy_transaction_cost == 10.0
    assert pos._buy_today_holding_list == [(0.40, 3)]
    assert [lot[:2] + lot[3:] for lot in pos._history_buy_holding_list] == [(0.40, 3, 2.0), (0.30, 2, 2.0)]
    return pos


def test_worked_example_closes_old_lot_first(desk):
    pos = worked_example(desk)
    assert pos.cal_close_today_amount(4, SIDE.SELL) == 2
    assert pos.margin == pytest.approx(190.0)
    assert desk.fill(pos, SIDE.SELL, PE.CLOSE, 4, 0.50, commission=8.0) == pytest.approx(150.0)
    assert pos._buy_old_holding_list == [] and pos._buy_today_holding_list == [(0.40, 1)]
    assert pos._buy_realized_pnl == pytest.approx(50.0) and pos._buy_transaction_cost == 18.0
    assert pos._buy_avg_open_price == pytest.approx(0.36) and len(pos._history_buy_holding_list) == 2
    assert (pos._sell_transaction_cost, pos._sell_realized_pnl) == (0.0, 0.0)


# Fills against the worked example's position, with a short side added:
# 5 written at 0.20 today.  Long: old (0.35, 2), today [(0.40, 3)].
SCENARIOS = [
    # name, side, effect, quantity, price, cash, long (old, today), short (old, today), realized (long, short)
    ("buy to open", SIDE.BUY, PE.OPEN, 1, 0.45, -45.0,
     ([(0.35, 2)], [(0.45, 1), (0.40, 3)]), ([(0.35, 0)], [(0.20, 5)]), (0.0, 0.0)),
    ("sell to open", SIDE.SELL, PE.OPEN, 2, 0.25, -50.0,
     ([(0.35, 2)], [(0.40, 3)]), ([(0.35, 0)], [(0.25, 2), (0.20, 5)]), (0.0, 0.0)),
    ("sell close of part of the old lot", SIDE.SELL, PE.CLOSE, 1, 0.50, 35.0,
     ([(0.35, 1)], [(0.40, 3)]), ([(0.35, 0)], [(0.20, 5)]), (15.0, 0.0)),
    ("close today takes the old lot first too", SIDE.SELL, PE.CLOSE_TODAY, 2, 0.30, 70.0,
     ([], [(0.40, 3)]), ([(0.35, 0)], [(0.20, 5)]), (-10.0, 0.0)),
    ("sell close into today's lots", SIDE.SELL, PE.CLOSE, 4, 0.50, 190.0 - 40.0,
     ([], [(0.40, 1)]), ([(0.35, 0)], [(0.20, 5)]), (50.0, 0.0)),
    ("buy close of the written options (the empty old lot goes first)", SIDE.BUY, PE.CLOSE, 3, 0.15, 60.0,
     ([(0.35, 2)], [(0.40, 3)]), ([], [(0.20, 2)]), (0.0, 15.0)),
    ("close beyond the holding drops the rest", SIDE.BUY, PE.CLOSE, 10, 0.25, 100.0,
     ([(0.35, 2)], [(0.40, 3)]), ([], []), (0.0, -25.0)),
]


@pytest.mark.parametrize("name, side, effect, quantity, price, cash, long_, short_, realized", SCENARIOS,
                         ids=[s[0] for s in SCENARIOS])
def test_booking_scenarios(desk, name, side, effect, quantity, price, cash, long_, short_, realized):
    pos = worked_example(desk)
    desk.fill(pos, SIDE.SELL, PE.OPEN, 5, 0.20, commission=5.0)
    costs = (pos._buy_transaction_cost, pos._sell_transaction_cost)
    assert desk.fill(pos, side, effect, quantity, price, commission=1.5, tax=0.5) == pytest.approx(cash)
    assert (pos._buy_old_holding_list, pos._buy_today_holding_list) == pytest.approx(long_)
    assert (pos._sell_old_holding_list, pos._sell_today_holding_list) == pytest.approx(short_)
    assert (pos._buy_realized_pnl, pos._sell_realized_pnl) == pytest.approx(realized)
    # the cost goes to the side whose lots the fill opens or closes
    touched = (side == SIDE.BUY) == (effect == PE.OPEN)
    assert (pos._buy_transaction_cost, pos._sell_transaction_cost) == \
        ((costs[0] + 2.0, costs[1]) if touched else (costs[0], costs[1] + 2.0))
    assert len(pos._history_buy_holding_list) == 2 + (side == SIDE.BUY and effect == PE.OPEN)
    assert len(pos._history_sell_holding_list) == 1 + (side == SIDE.SELL and effect == PE.OPEN)


def test_closes_without_lots_and_of_an_empty_rolled_lot(desk):
    pos = DerivsBook(CODE)
    assert desk.fill(pos, SIDE.BUY, PE.CLOSE, 2, 0.30, commission=1.0) == 0      # nothing to take
    assert pos._sell_transaction_cost == 1.0 and pos._sell_realized_pnl == 0.0
    desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 0.30)
    desk.daily_bar("2024-01-02", 0.32)
    settle(pos)
    assert pos._sell_old_holding_list == [(0.32, 0)]
    desk.at("2024-01-03 10:00")
    pos.end_settlement()
    desk.fill(pos, SIDE.SELL, PE.OPEN, 1, 0.33)
    assert desk.fill(pos, SIDE.BUY, PE.CLOSE, 1, 0.31) == pytest.approx(33.0)
    assert pos._sell_old_holding_list == [] and pos._sell_today_holding_list == []
    assert pos._sell_realized_pnl == pytest.approx(2.0)
    # an unknown side counts as a sell
    desk.fill(pos, SIDE.BUY, PE.OPEN, 1, 0.31)
    pos.apply_trade(desk.trade(None, PE.CLOSE, 1, 0.35))
    assert pos._buy_old_holding_list == [(0.32, 1)] and pos._buy_today_holding_list == [(0.31, 1)]


def test_successive_partial_closes_continue_with_the_oldest_rest(desk):
    pos = DerivsBook(CODE)
    for price in (0.30, 0.40, 0.50):
        desk.fill(pos, SIDE.SELL, PE.OPEN, 2, price)
    desk.fill(pos, SIDE.BUY, PE.CLOSE, 1, 0.20)
    assert pos._sell_today_holding_list == [(0.50, 2), (0.40, 2), (0.30, 1)]
    desk.fill(pos, SIDE.BUY, PE.CLOSE, 2, 0.20)
    assert pos._sell_today_holding_list == [(0.50, 2), (0.40, 1)]
    assert pos._sell_realized_pnl == pytest.approx(10.0 + 10.0 + 20.0)


@pytest.mark.parametrize("effect", [PE.OPEN, PE.CLOSE])
@pytest.mark.parametrize("quantity", [0, -1, NAN])
def test_fill_without_a_positive_quantity_is_refused(desk, effect, quantity):
    pos = worked_example(desk)
    before = snapshot(pos)
    with pytest.raises(ValueError, match=CODE):
        desk.fill(pos, SIDE.SELL, effect, quantity, 0.30, commission=1.0)
    assert snapshot(pos) == before


def test_failing_service_leaves_the_fill_unbooked(desk, monkeypatch):
    pos = worked_example(desk)
    before = snapshot(pos)

    def lookup(code):                         # the margin is the last step of an open
        raise RuntimeError("no instrument")

    monkeypatch.setattr(desk.env, "get_instrument", lookup)
    with pytest.raises(RuntimeError, match="no instrument"):
        desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 0.50, commission=1.0)
    assert snapshot(pos) == before


# --- phases and prices -------------------------------------------------------

PHASES = [
    # flags (settled, pre-before, before), stored last, stored settle, expected
    ((False, False, False), NAN, NAN, 0.31),            # trading: the bar's open price
    ((False, False, False), 1.2, NAN, 1.2),
    ((True, True, True), 1.3, 0.85, 0.85),              # settled wins
    ((True, False, False), 1.3, NAN, 0.36),             # today's settlement price
    ((False, True, True), 1.3, 1.1, 1.3),               # pre-before-trading prefers the last price
    ((False, True, False), NAN, 1.1, 0.34),             # ... else yesterday's settlement price
    ((False, False, True), 1.3, 1.1, 1.1),              # before-trading prefers the settlement price
    ((False, False, True), 1.3, NAN, 0.34),
]


@pytest.mark.parametrize("flags, last, settle_price, expected", PHASES)
def test_last_price_by_phase(desk, flags, last, settle_price, expected):
    desk.at("2024-01-03 09:31")
    desk.board.open[CODE] = 0.31
    desk.daily_bar("2024-01-02", 0.34)
    desk.daily_bar("2024-01-03", 0.36)
    pos = DerivsBook(CODE)
    pos._is_settled, pos._is_pre_before_trading, pos._is_before_trading = flags
    pos._last_price, pos._settle_price = last, settle_price
    assert pos.last_price == expected
    assert (pos._last_price, pos._settle_price) == pytest.approx((last, settle_price), nan_ok=True)


def test_price_updates_never_store_nan(desk):
    pos = DerivsBook(CODE)
    desk.bar_opens(pos, 1.2)
    assert pos._last_price == 1.2
    desk.board.open.clear()
    pos.update_last_price()
    assert pos._last_price == 1.2 and pos.last_price == 1.2
    desk.daily_bar("2024-01-02", 0.9)
    pos.update_settle_price()
    assert pos._settle_price == 0.9
    desk.at("2024-01-03 15:00")                                  # no bar that day
    pos.update_settle_price()
    assert pos._settle_price == 0.9


def test_fallbacks_without_data_give_nan(desk):
    pos = DerivsBook(CODE)
    pos.start_settlement()
    assert math.isnan(pos.last_price)                            # no daily bar
    pos.end_settlement()
    pos.start_before_trading()
    assert math.isnan(pos.last_price)                            # first day of the calendar
    desk.src.set_trading_dates([])
    assert math.isnan(pos.last_price)


def test_prev_settle_price_and_markup(desk):
    pos = DerivsBook(CODE)
    desk.bar_opens(pos, 1.1)
    desk.daily_bar("2024-01-02", 1.05, prev_settle=1.0)
    assert pos.prev_settle_price == 1.0
    assert pos.markup == pytest.approx(0.1)
    desk.daily_bar("2024-01-02", 1.05, prev_settle=1.1)          # read afresh
    assert pos.prev_settle_price == 1.1 and pos.markup == pytest.approx(0.0)
    desk.daily_bar("2024-01-02", 1.05, prev_settle=NAN)
    assert math.isnan(pos.markup)
    desk.daily_bar("2024-01-02", 1.05, prev_settle=0.0)
    assert math.isnan(pos.markup)                                # no ratio to a price of 0


@pytest.mark.parametrize("trading, expired", [
    ("2024-03-27 09:31", True), ("2024-03-27 00:00", True), ("2024-03-26 14:00", False),
    ("2024-03-28 09:31", False)])
def test_is_expired_compares_dates(desk, trading, expired):
    desk.at("2024-03-26 21:00", trading=trading)
    pos = DerivsBook(CODE)
    assert pos.is_expired() is expired
    desk.instrument.expiry_date = pd.Timestamp("2024-03-27 15:00")
    assert pos.is_expired() is expired


def test_phase_hooks_and_exercise(desk):
    pos = DerivsBook(CODE)
    for start, end, field in (("start_settlement", "end_settlement", "_is_settled"),
                              ("start_pre_before_trading", "end_pre_before_trading", "_is_pre_before_trading"),
                              ("start_before_trading", "end_before_trading", "_is_before_trading")):
        for _ in range(2):
            getattr(pos, start)()
            assert getattr(pos, field) is True
        getattr(pos, end)()
        assert getattr(pos, field) is False
    desk.fill(pos, SIDE.BUY, PE.OPEN, 1, 0.3)
    before = snapshot(pos)
    assert pos.apply_exercise() is None and snapshot(pos) == before


# --- quantities, margins and values -----------------------------------------

def test_quantities_margins_and_values(desk):
    pos = DerivsBook(CODE)
    pos._buy_old_holding_list = [(0.8, 1)]
    pos._buy_today_holding_list = [(0.5, 2)]
    pos._sell_today_holding_list = [(2.0, 3)]
    assert pos.buy_holding_list == [(0.8, 1), (0.5, 2)]
    pos.buy_holding_list.append((1.0, 1))                         # a new list each read
    assert (pos.buy_old_quantity, pos.buy_today_quantity, pos.buy_quantity, pos.sell_quantity) == (1, 2, 3, 3)
    assert pos.buy_margin == pytest.approx(180.0) and pos.sell_margin == pytest.approx(600.0)
    assert pos.margin == pytest.approx(780.0)
    assert pos.buy_avg_holding_price == pytest.approx(0.6) and pos.sell_avg_holding_price == 2.0
    desk.bar_opens(pos, 2.0)
    assert (pos.buy_market_value, pos.sell_market_value, pos.market_value) == (600.0, 600.0, 0.0)
    pos._buy_today_holding_list = []
    assert pos.market_value == -400.0 and pos.margin == pytest.approx(680.0)   # margin ignores the price
    pos._last_price = NAN
    desk.board.open.clear()
    assert all(math.isnan(getattr(pos, n)) for n in ("market_value", "buy_market_value", "sell_market_value"))
    assert pos.margin == pytest.approx(680.0)


def test_pending_closing_orders_and_closable_quantities(desk):
    pos = DerivsBook(CODE)
    pos._buy_today_holding_list = [(0.5, 5)]
    pos._sell_today_holding_list = [(0.5, 1)]
    assert (pos.buy_close_order_quantity, pos.sell_close_order_quantity) == (0, 0)
    desk.order(2, SIDE.SELL, PE.CLOSE)
    desk.order(5, SIDE.SELL, PE.CLOSE_TODAY, filled=3)
    desk.order(4, SIDE.BUY, PE.OPEN)                              # counted nowhere
    desk.order(9, SIDE.SELL, PE.CLOSE_ONLY_TODAY)                 # counted nowhere
    desk.order(3, SIDE.BUY, PE.CLOSE)
    assert len(pos.open_orders) == 5
    assert (pos.buy_close_order_quantity, pos.sell_close_order_quantity) == (3, 4)
    assert pos.closable_buy_quantity == 1
    assert pos.closable_sell_quantity == -2                       # not clamped
    assert pos.cal_close_today_amount(5, SIDE.SELL) == 5
    pos._buy_old_holding_list = [(0.4, 7)]
    assert pos.cal_close_today_amount(5, SIDE.SELL) == 0
    assert pos.cal_close_today_amount(5, SIDE.BUY) == 5


# --- profit and loss, settlement and day roll ---------------------------------

def test_two_days_of_settlement_by_hand(desk):
    pos = DerivsBook(CODE)
    # day 1: buy 2 at 0.30, write 3 at 0.50, buy one of them back at 0.45
    assert desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 0.30, commission=4.0) == pytest.approx(-60.0)
    assert desk.fill(pos, SIDE.SELL, PE.OPEN, 3, 0.50, commission=3.0) == pytest.approx(-150.0)
    desk.bar_opens(pos, 0.32)
    assert (pos.buy_holding_pnl, pos.sell_holding_pnl) == pytest.approx((4.0, 54.0))
    assert pos.margin == pytest.approx(210.0)
    assert desk.fill(pos, SIDE.BUY, PE.CLOSE, 1, 0.45, commission=1.0) == pytest.approx(50.0)
    assert pos.sell_realized_pnl == pytest.approx(5.0) and pos._sell_transaction_cost == 4.0
    assert pos.pnl == pytest.approx(4.0 + 36.0 + 5.0) == pytest.approx(pos.realtime_daily_pnl)

    desk.daily_bar("2024-01-02", 0.34)
    pos.record_holding_price()
    assert (pos._buy_avg_holding_price_before_settle, pos._sell_avg_holding_price_before_settle) == \
        pytest.approx((0.30, 0.50))
    pos.start_settlement()
    pos.update_settle_price()
    assert pos.last_price == 0.34 and pos.buy_pnl == 0.0          # the day is not added yet
    pos.apply_settlement()
    assert (pos._old_buy_pnl, pos._old_sell_pnl) == pytest.approx((8.0, 37.0))
    assert (pos.buy_daily_pnl, pos.sell_daily_pnl) == pytest.approx((8.0, 37.0))   # the same figures again
    assert (pos.buy_pnl, pos.sell_pnl, pos.pnl) == pytest.approx((8.0, 37.0, 45.0))
    assert (pos.buy_realized_pnl, pos._sell_realized_pnl, pos._sell_realized_pnl_before_settle) == \
        pytest.approx((0.0, 0.0, 5.0))
    assert pos.sell_realized_pnl == pytest.approx(5.0)
    assert (pos._buy_old_holding_list, pos._sell_old_holding_list) == ([(0.34, 2)], [(0.34, 2)])
    assert (pos._buy_today_holding_list, pos._sell_today_holding_list) == ([], [])
    assert pos.margin == pytest.approx(136.0) and pos.realtime_daily_pnl == pytest.approx(0.0)
    assert (pos._buy_avg_open_price, pos._sell_avg_open_price, pos.transaction_cost) == (0.30, 0.50, 8.0)

    # day 2: the day starts from the settlement price
    desk.at("2024-01-03 09:31")
    pos.end_settlement()
    desk.bar_opens(pos, 0.36)
    assert pos.buy_avg_holding_price_before_settle == pytest.approx(0.34)
    assert (pos.buy_holding_pnl, pos.sell_holding_pnl) == pytest.approx((4.0, -4.0))
    assert (pos.buy_pnl, pos.sell_pnl) == pytest.approx((12.0, 33.0))
    assert pos.sell_realized_pnl == 0.0
    assert pos.cal_close_today_amount(1, SIDE.SELL) == 0
    assert desk.fill(pos, SIDE.SELL, PE.CLOSE, 1, 0.38) == pytest.approx(34.0)
    assert pos._buy_old_holding_list == [(0.34, 1)] and pos.buy_realized_pnl == pytest.approx(4.0)

    desk.daily_bar("2024-01-03", 0.31)
    settle(pos)
    assert (pos.buy_pnl, pos.sell_pnl) == pytest.approx((9.0, 43.0))
    # by cash: long 38 + 31 - 60, short 150 - 45 - 62
    assert pos.pnl == pytest.approx((38 + 31 - 60) + (150 - 45 - 62))
    assert pos.margin == pytest.approx(93.0)

    # day 3 without fills: the move from one settlement price to the next
    desk.at("2024-01-04 09:31")
    pos.end_settlement()
    desk.daily_bar("2024-01-04", 0.33)
    settle(pos)
    assert (pos._buy_realized_pnl_before_settle, pos._sell_realized_pnl_before_settle) == (0.0, 0.0)
    assert (pos.buy_pnl, pos.sell_pnl) == pytest.approx((9.0 + 2.0, 43.0 - 4.0))
    assert (pos._buy_old_holding_list, pos._sell_old_holding_list) == ([(0.33, 1)], [(0.33, 2)])


def test_settlement_rolls_each_side_into_one_lot(desk):
    pos = DerivsBook(CODE)
    pos._buy_old_holding_list, pos._buy_today_holding_list = [(0.8, 1)], [(0.5, 2)]
    pos._sell_today_holding_list = [(1.0, 1)]
    pos._buy_realized_pnl, pos._sell_realized_pnl = 30.0, -10.0
    history = [(0.5, 2, datetime.datetime(2024, 1, 2, 10), 0.0)]
    pos._history_buy_holding_list = history
    desk.daily_bar("2024-01-02", 0.7)
    settle(pos)
    assert (pos._buy_old_holding_list, pos._sell_old_holding_list) == ([(0.7, 3)], [(0.7, 1)])
    assert (pos._buy_realized_pnl_before_settle, pos._sell_realized_pnl_before_settle) == (30.0, -10.0)
    assert (pos._buy_realized_pnl, pos._sell_realized_pnl) == (0.0, 0.0)
    assert pos._history_buy_holding_list == history
    assert pos.buy_pnl == pytest.approx((0.7 - 0.6) * 3 * 100 + 30.0)
    assert pos.sell_pnl == pytest.approx((1.0 - 0.7) * 100 - 10.0)


def test_settlement_without_a_price_keeps_numbers(desk):
    """No daily bar for the day: the lots keep their price, and neither the
    cumulative profit nor margin nor the next cash change turns NaN."""
    pos = DerivsBook(CODE)
    desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 0.30)
    desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 0.36)
    desk.fill(pos, SIDE.SELL, PE.CLOSE, 1, 0.40)                # realized: (0.40 - 0.30) x 100
    settle(pos)
    assert math.isnan(pos.last_price) and math.isnan(pos.buy_daily_pnl) and math.isnan(pos.sell_daily_pnl)
    assert pos._buy_old_holding_list == [(pytest.approx(0.34), 3)]     # (0.36 x 2 + 0.30) / 3
    assert pos._sell_old_holding_list == [(0.0, 0)]
    assert (pos._old_buy_pnl, pos._old_sell_pnl) == pytest.approx((10.0, 0.0))
    assert pos.pnl == pytest.approx(10.0) and pos.margin == pytest.approx(102.0)
    desk.at("2024-01-03 09:31")
    pos.end_settlement()
    desk.bar_opens(pos, 0.35)
    assert pos.buy_holding_pnl == pytest.approx((0.35 - 0.34) * 300)
    assert desk.fill(pos, SIDE.SELL, PE.CLOSE, 1, 0.35) == pytest.approx(34.0)
    assert pos.buy_pnl == pytest.approx(10.0 + 2.0 + 1.0)
    assert pos.get_state()["old_buy_pnl"] == pytest.approx(10.0)


def test_settlement_with_a_stored_price_only_rolls_at_that_price(desk):
    pos = DerivsBook(CODE)
    desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 0.30)
    desk.daily_bar("2024-01-02", 0.35)
    settle(pos)
    desk.at("2024-01-03 09:31")
    pos.end_settlement()
    desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 0.40)
    settle(pos)                                                   # no bar on day 2
    assert pos.last_price == 0.35                                 # the stored price, as shown
    assert pos._buy_old_holding_list == [(0.35, 4)]
    assert pos._old_buy_pnl == pytest.approx(10.0 - 10.0)
    desk.at("2024-01-04 09:31")
    pos.end_settlement()
    desk.bar_opens(pos, 0.45)
    assert pos.buy_pnl == pytest.approx((0.45 - 0.30) * 200 + (0.45 - 0.40) * 200)


def test_failing_settlement_changes_nothing(desk, monkeypatch):
    pos = worked_example(desk)
    desk.fill(pos, SIDE.SELL, PE.CLOSE, 1, 0.50)
    pos.record_holding_price()
    pos.start_settlement()
    before = snapshot(pos)

    def down(code, date):
        raise RuntimeError("data proxy down")

    monkeypatch.setattr(desk.env.data_proxy, "get_settle_price", down)
    with pytest.raises(RuntimeError, match="data proxy down"):
        pos.apply_settlement()
    assert snapshot(pos) == before


def test_record_holding_price_of_an_empty_side_is_zero(desk):
    pos = DerivsBook(CODE)
    pos._sell_avg_holding_price_before_settle = 0.5
    pos.record_holding_price()
    assert pos._sell_avg_holding_price_before_settle == 0


def test_record_holding_price_failing_on_one_side_keeps_neither(desk):
    pos = worked_example(desk)
    pos._sell_today_holding_list = [("no price", 1)]
    before = snapshot(pos)
    with pytest.raises(TypeError):
        pos.record_holding_price()
    assert snapshot(pos) == before


# --- state -------------------------------------------------------------------

def test_state_round_trip(desk):
    pos = worked_example(desk)
    desk.fill(pos, SIDE.SELL, PE.OPEN, 2, 0.25, commission=1.0)
    desk.fill(pos, SIDE.SELL, PE.CLOSE, 1, 0.45)
    desk.bar_opens(pos, 0.42)
    state = pos.get_state()
    assert state["last_price"] == 0.42 and state["buy_realized_pnl"] == pytest.approx(10.0)

    back = DerivsBook(CODE)
    back.set_state(state)
    assert back.get_state() == state and math.isnan(back._settle_price)
    assert snapshot(back) == dict(snapshot(pos), _settle_price=back._settle_price)
    state["buy_today_holding_list"].append((1.0, 100))           # nothing is shared
    state["history_sell_holding_list"].clear()
    pos._sell_today_holding_list.append((1.0, 100))
    assert back.buy_quantity == 4 and back.sell_quantity == 2 and len(back._history_sell_holding_list) == 1
    assert pos.get_state()["sell_today_holding_list"] is not pos._sell_today_holding_list

    # lots as a persistence may give them back: any pairs
    again = DerivsBook(CODE)
    again.set_state(dict(state, buy_old_holding_list=[[0.35, 1.0]],
                         history_buy_holding_list=[[0.4, 3, "2024-01-03 10:00:00", 2.0]]))
    assert again._buy_old_holding_list == [(0.35, 1)]
    assert again._history_buy_holding_list == [(0.4, 3, "2024-01-03 10:00:00", 2.0)]


def test_state_saved_while_settled_comes_back_at_the_settlement_price(desk):
    pos = DerivsBook(CODE)
    desk.bar_opens(pos, 0.41)
    desk.fill(pos, SIDE.BUY, PE.OPEN, 1, 0.40)
    desk.daily_bar("2024-01-02", 0.38)
    settle(pos)
    back = DerivsBook(CODE)
    back.set_state(pos.get_state())
    assert back._last_price == 0.38 and back._is_settled is True
    back.end_settlement()
    desk.board.open.clear()
    assert back.last_price == 0.38
    back.update_settle_price()
    assert back._settle_price == 0.38


@pytest.mark.parametrize("change, error", [
    ({"order_book_id": "10006002.XSHG"}, AssertionError),
    ({"order_book_id": None}, KeyError),                          # None: the key is removed
    ({"last_price": None}, KeyError),
    ({"old_sell_pnl": None}, KeyError),
    ({"buy_old_holding_list": [(0.35, 2, 1)]}, ValueError),
    ({"sell_today_holding_list": [("x", 2)]}, TypeError),
])
def test_refused_state_changes_nothing(desk, change, error):
    state = dict(worked_example(desk).get_state())
    for key, value in change.items():
        if value is None:
            del state[key]
        else:
            state[key] = value
    pos = DerivsBook(CODE)
    desk.fill(pos, SIDE.SELL, PE.OPEN, 1, 0.6, commission=2.0)
    before = snapshot(pos)
    with pytest.raises(error) as raised:
        pos.set_state(state)
    if error is KeyError:
        assert raised.value.args == tuple(change)
    if error is AssertionError:
        assert raised.value.args == ()
    assert snapshot(pos) == before


def test_extra_state_keys_are_ignored(desk):
    pos = DerivsBook(CODE)
    state = worked_example(desk).get_state()
    pos.set_state(dict(state, settle_price=9.9, unknown=1))
    assert math.isnan(pos._settle_price) and not hasattr(pos, "_unknown")


# --- display records and text form -----------------------------------------

def test_display_records(desk):
    pos = DerivsBook(CODE)
    desk.daily_bar("2024-01-02", 1.45, prev_settle=1.2)
    desk.bar_opens(pos, 1.5)
    desk.fill(pos, SIDE.SELL, PE.OPEN, 2, 1.6)
    (short,) = pos.output_json()
    assert list(short) == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price",
                           "pos_amount", "pos_value", "pos_type", "pos_direction", "margin", "markup"]
    assert short == {"symbol_ty": "CUSTOM", "asset_code": CODE, "profit_and_loss": pytest.approx(20.0),
                     "avg_price": 1.6, "close_price": 1.5, "pos_amount": 2, "pos_value": 300.0,
                     "pos_type": "OPTION", "pos_direction": "SHORT", "margin": pytest.approx(320.0),
                     "markup": pytest.approx(0.25)}
    desk.fill(pos, SIDE.BUY, PE.OPEN, 3, 1.25)
    long_, short = pos.output_json()
    assert long_["pos_direction"] == "LONG" and long_["pos_amount"] == 3 and long_["pos_value"] == 450.0
    assert long_["profit_and_loss"] == pytest.approx(75.0) and long_["avg_price"] == 1.25
    assert long_["margin"] == pytest.approx(375.0)
    assert (long_["asset_code"], long_["close_price"], long_["markup"]) == \
        (short["asset_code"], short["close_price"], short["markup"])
    pos._last_price = NAN
    desk.board.open.clear()                                      # no price: records still come
    assert [math.isnan(r["pos_value"]) and math.isnan(r["close_price"]) for r in pos.output_json()] == [True, True]
    desk.fill(pos, SIDE.BUY, PE.CLOSE, 2, 1.5)                   # short side closed out
    assert [r["pos_direction"] for r in pos.output_json()] == ["LONG"]


def test_text_form_is_the_frameworks(desk):
    pos = worked_example(desk)
    desk.bar_opens(pos, 0.42)
    desk.daily_bar("2024-01-03", 0.41, prev_settle=0.35)
    text = repr(pos)
    assert text == property_repr(pos)
    assert text.startswith("DerivsBook(buy_avg_holding_price=") and "buy_quantity=5" in text
