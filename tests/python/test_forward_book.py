"""ForwardBook, the futures position, booked with real Trade records and read
with real Order records, the way the framework drives it through its days."""
import datetime
import math

import pandas as pd
import pytest

from qzquant.const import POSITION_EFFECT as PE
from qzquant.const import SIDE
from zantrix.mod.stock.model import Instrument
from zantrix.mod.stock.order import Order
from zantrix.mod.stock.position_model.forward_book import ForwardBook
from zantrix.mod.stock.trade import Trade

NAN = float("nan")


class Board:
    """The run's price board as the position reads it: the latest price of a
    code, NaN while there is none."""

    def __init__(self):
        self.last = {}

    def get_last_price(self, order_book_id):
        return self.last.get(order_book_id, NAN)


class Desk:
    """A futures run: three contracts of multiplier 10 (a futures, a bond
    futures and one of another type), margin rates of 0.1, a price board."""

    def __init__(self, env):
        self.env = env
        self.src = env.data_source
        self.board = Board()
        env.set_price_board(self.board)
        for code, kind in (("IF2401", "futures"), ("TF2403", "bond_futures"), ("OTHER01", "INDX")):
            self.src.add_instrument(Instrument(code, kind, contract_multiplier=10, underlying_symbol=code[:2]))
            env.broker.margin_rates[code] = {"long": 0.1, "short": 0.1}
        self.at("2024-01-02 10:00")

    def at(self, when, trading=None):
        self.env.calendar_dt = pd.Timestamp(when).to_pydatetime()
        self.env.trading_dt = pd.Timestamp(trading or when).to_pydatetime()

    def trade(self, code, side, effect, quantity, price, commission=0.0, tax=0.0):
        return Trade.__from_create__(1, price, quantity, side, effect, code, commission, tax)

    def fill(self, pos, side, effect, quantity, price, commission=0.0, tax=0.0):
        return pos.apply_trade(self.trade(pos.order_book_id, side, effect, quantity, price, commission, tax))

    def daily_bar(self, code, day, settle, prev_settle=None):
        row = {"datetime": day, "settle": settle}
        if prev_settle is not None:
            row["prev_settle"] = prev_settle
        self.src.add_bars(code, "1d", [row])

    def order(self, code, quantity, side, effect, filled=0):
        order = Order.__from_create__(code, quantity, side, None, effect)
        if filled:
            order.fill(self.trade(code, side, effect, filled, 1.0))
        self.env.broker.open_orders.setdefault(code, []).append(order)
        return order


@pytest.fixture
def desk(env):
    return Desk(env)


def end_of_day(pos):
    pos.apply_settlement()
    pos.init_position_state()


def worked_example(desk, code):
    """Long side: yesterday 2 contracts carried at the settlement price 3500;
    today 3 opened at 3510, then 1 at 3530."""
    pos = ForwardBook(code)
    desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 3490.0)
    desk.daily_bar(code, "2024-01-02", 3500.0)
    end_of_day(pos)
    desk.at("2024-01-03 10:00")
    pos.end_settlement()
    desk.fill(pos, SIDE.BUY, PE.OPEN, 3, 3510.0)
    desk.fill(pos, SIDE.BUY, PE.OPEN, 1, 3530.0)
    assert pos._buy_old_holding_list == [(3500.0, 2)]
    assert pos._buy_today_holding_list == [(3530.0, 1), (3510.0, 3)]
    return pos


def snapshot(pos):
    return dict(pos.__dict__)


# --- the class -------------------------------------------------------------

MEMBERS = (
    "__init__ __repr__ get_state set_state type long_margin_rate short_margin_rate underlying_symbol symbol "
    "market_value buy_market_value sell_market_value contract_multiplier open_orders buy_holding_pnl "
    "sell_holding_pnl buy_realized_pnl sell_realized_pnl holding_pnl realized_pnl buy_daily_pnl sell_daily_pnl "
    "daily_pnl buy_pnl sell_pnl pnl position_days avg_price profit_rate cost quantity max_profit_rate draw_down "
    "buy_open_order_quantity sell_open_order_quantity buy_close_order_quantity sell_close_order_quantity "
    "buy_old_quantity sell_old_quantity long_today_amount short_today_amount long_amount short_amount "
    "closable_buy_quantity closable_sell_quantity long_margin short_margin margin buy_avg_holding_price "
    "sell_avg_holding_price _buy_holding_cost _sell_holding_cost buy_holding_list sell_holding_list "
    "long_cost_basis short_cost_basis long_transaction_cost short_transaction_cost transaction_cost "
    "prev_settle_price markup cal_close_today_amount get_close_today_amount apply_settlement _init_position "
    "_margin_of apply_trade _close_today_holding _close_today_first _close_holding _cal_realized_pnl "
    "update_settle_price last_price datetime start_settlement end_settlement init_position_state "
    "update_trading_state totalamt todayamt closeablemat date output_json"
).split()
WRAPPED = {"market_value", "buy_market_value", "sell_market_value", "buy_holding_pnl", "sell_holding_pnl",
           "buy_pnl", "sell_pnl", "markup", "last_price"}


def test_class_members_in_order_with_nine_wrapped_read_only_properties():
    from qzquant.model.base_position import BasePosition

    assert ForwardBook.__mro__[1] is BasePosition
    assert ForwardBook.__module__ == "zantrix.mod.stock.position_model.forward_book"
    assert ForwardBook.__abandon_properties__ == []
    assert ForwardBook.__doc__ is None and not hasattr(ForwardBook, "__slots__")
    names = [k for k in vars(ForwardBook) if k not in ("__module__", "__doc__", "__dict__", "__weakref__",
                                                      "__abandon_properties__", "__qualname__")]
    assert names == MEMBERS and len(names) == 83
    props = [n for n in names if isinstance(vars(ForwardBook)[n], property)]
    assert len(props) == 63
    assert all(vars(ForwardBook)[n].fset is None for n in props)
    wrapped = {n for n in props if hasattr(vars(ForwardBook)[n].fget, "wrapped_getter")}
    assert wrapped == WRAPPED
    assert ForwardBook.buy_holding_pnl.__doc__ == "[float] 买方向当日持仓盈亏"
    assert ForwardBook.markup.__doc__ == "当日涨跌幅"
    assert ForwardBook.margin.__doc__ == "[float] 保证金"


def test_new_position_state_and_accessors(desk):
    pos = ForwardBook("IF2401")
    state = pos.get_state()
    assert list(state) == ["order_book_id", "buy_old_holding_list", "sell_old_holding_list",
                           "buy_today_holding_list", "sell_today_holding_list", "buy_transaction_cost",
                           "sell_transaction_cost", "buy_avg_open_price", "sell_avg_open_price", "settle_price",
                           "is_settled", "is_trading", "positions_days", "max_profit_rate"]
    assert state == {"order_book_id": "IF2401", "buy_old_holding_list": [], "sell_old_holding_list": [],
                     "buy_today_holding_list": [], "sell_today_holding_list": [], "buy_transaction_cost": 0.0,
                     "sell_transaction_cost": 0.0, "buy_avg_open_price": 0.0, "sell_avg_open_price": 0.0,
                     "settle_price": 0.0, "is_settled": False, "is_trading": False, "positions_days": None,
                     "max_profit_rate": 0}
    assert type(state["max_profit_rate"]) is int
    assert pos.type == "FUTURE" and pos.symbol == "IF2401" and pos.underlying_symbol == "IF"
    assert pos.contract_multiplier == 10
    desk.at("2024-01-02 21:30", trading="2024-01-03 21:30")     # a night session
    assert pos.datetime == datetime.datetime(2024, 1, 2, 21, 30)
    assert pos.date == datetime.datetime(2024, 1, 3, 21, 30)
    assert pos.long_margin_rate == 0.1
    desk.env.broker.margin_rates["IF2401"]["long"] = 0.15
    assert pos.long_margin_rate == 0.15 and pos.short_margin_rate == 0.1


def test_outside_names_are_looked_up_on_the_module_at_each_use(desk, monkeypatch):
    from zantrix.mod.stock.position_model import forward_book

    pos = ForwardBook("IF2401")
    other = type("Env", (), {"get_instance": staticmethod(lambda: other_env)})
    other_env = type("E", (), {"get_instrument": lambda self, code: Instrument(code, "futures",
                                                                                 contract_multiplier=300)})()
    monkeypatch.setattr(forward_book, "Environment", other)
    assert pos.contract_multiplier == 300


def test_new_position_figures_are_zero(desk):
    desk.board.last["IF2401"] = 3500.0
    desk.daily_bar("IF2401", "2024-01-02", 3500.0, prev_settle=3480.0)
    pos = ForwardBook("IF2401")
    zero = ["market_value", "buy_market_value", "sell_market_value", "buy_holding_pnl", "sell_holding_pnl",
            "holding_pnl", "realized_pnl", "daily_pnl", "pnl", "position_days", "avg_price", "profit_rate",
            "cost", "quantity", "draw_down", "margin", "buy_avg_holding_price", "transaction_cost",
            "totalamt", "todayamt", "closeablemat", "buy_open_order_quantity", "sell_close_order_quantity"]
    assert {n: getattr(pos, n) for n in zero} == dict.fromkeys(zero, 0)
    assert pos.markup == pytest.approx(20 / 3480)
    for name in ("quantity", "long_amount", "position_days", "totalamt", "closeablemat", "buy_old_quantity"):
        assert type(getattr(pos, name)) is int, name
    assert pos.buy_holding_list == [] and pos.output_json() == []


# --- fill booking ----------------------------------------------------------

def test_opening_fills_average_insert_at_front_and_tie_up_margin(desk):
    pos = ForwardBook("IF2401")
    assert desk.fill(pos, SIDE.BUY, PE.OPEN, 4, 3505.0, commission=2.0) == pytest.approx(-14020.0)
    assert pos._buy_avg_open_price == 3505.0                   # first open: the fill price
    cash = desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 3510.0, commission=1.0, tax=0.5)
    assert cash == pytest.approx(-7020.0)
    assert pos._buy_avg_open_price == pytest.approx(21040 / 6)
    assert pos._buy_today_holding_list == [(3510.0, 2), (3505.0, 4)]
    assert pos._buy_transaction_cost == pytest.approx(3.5)
    # a selling open works on the short side alone, at the short rate
    desk.env.broker.margin_rates["IF2401"]["short"] = 0.2
    assert desk.fill(pos, SIDE.SELL, PE.OPEN, 1, 3500.0, commission=1.0) == pytest.approx(-7000.0)
    assert pos._sell_today_holding_list == [(3500.0, 1)] and pos._sell_avg_open_price == 3500.0
    assert pos._sell_transaction_cost == 1.0 and pos._buy_transaction_cost == pytest.approx(3.5)
    assert pos._buy_today_holding_list == [(3510.0, 2), (3505.0, 4)]
    assert (pos.long_amount, pos.short_amount, pos.quantity) == (6, 1, 7)


# Closing the worked example's long side with a selling fill of 4 contracts
# at 3520 unless stated; margin before the close is 21060 (lots at their own
# prices x 10 x 0.1).
CLOSES = [
    # code, effect, quantity, realized, old list after, today list after, cash change
    ("IF2401", PE.CLOSE, 4, 200.0, [(3500.0, 2)], [], 14060 + 200),
    ("TF2403", PE.CLOSE_TODAY, 4, 200.0, [(3500.0, 2)], [], 14060 + 200),
    ("IF2401", PE.CLOSE_ONLY_TODAY, 4, 200.0, [(3500.0, 2)], [], 14060 + 200),
    ("OTHER01", PE.CLOSE, 4, 600.0, [], [(3530.0, 1), (3510.0, 1)], 14020 + 600),
    ("OTHER01", PE.CLOSE_TODAY, 4, 600.0, [], [(3530.0, 1), (3510.0, 1)], 14020 + 600),
    ("OTHER01", PE.CLOSE_ONLY_TODAY, 4, 200.0, [(3500.0, 2)], [], 14060 + 200),
    ("IF2401", PE.CLOSE, 6, 600.0, [], [], 21060 + 600),
    ("IF2401", PE.CLOSE, 1, 100.0, [(3500.0, 2)], [(3530.0, 1), (3510.0, 2)], 3510 + 100),
    ("OTHER01", PE.CLOSE, 0, 0.0, [(3500.0, 2)], [(3530.0, 1), (3510.0, 3)], 0),
]


@pytest.mark.parametrize("code, effect, quantity, realized, old, today, cash", CLOSES)
def test_close_routes_by_effect_and_instrument_type(desk, code, effect, quantity, realized, old, today, cash):
    pos = worked_example(desk, code)
    assert pos.margin == pytest.approx(21060.0)
    assert desk.fill(pos, SIDE.SELL, effect, quantity, 3520.0, commission=3.0, tax=1.0) == pytest.approx(cash)
    assert pos._buy_old_holding_list == old
    assert pos._buy_today_holding_list == today
    assert pos._buy_realized_pnl == pytest.approx(realized) and pos.realized_pnl == pytest.approx(realized)
    assert pos._buy_transaction_cost == 4.0                     # the day's cost, on the closed side
    assert (pos._sell_transaction_cost, pos._sell_realized_pnl, pos._sell_today_holding_list) == (0.0, 0.0, [])
    assert pos._buy_avg_open_price == pytest.approx((3490 * 2 + 3510 * 3 + 3530) / 6)  # closes keep it


def test_buying_close_books_on_the_short_side(desk):
    pos = ForwardBook("IF2401")
    desk.fill(pos, SIDE.SELL, PE.OPEN, 2, 3600.0)
    assert desk.fill(pos, SIDE.BUY, PE.CLOSE, 2, 3580.0, commission=2.0) == pytest.approx(7200 + 400)
    assert pos._sell_today_holding_list == [] and pos._sell_realized_pnl == 400.0
    assert pos._sell_transaction_cost == 2.0
    assert (pos._buy_transaction_cost, pos._buy_realized_pnl) == (0.0, 0.0)


@pytest.mark.parametrize("code, side, effect, quantity", [
    ("IF2401", SIDE.SELL, PE.CLOSE, 7),             # today first runs out
    ("OTHER01", SIDE.SELL, PE.CLOSE, 7),            # old first runs out of today's lots
    ("IF2401", SIDE.SELL, PE.CLOSE_ONLY_TODAY, 5),  # only 4 opened today
    ("IF2401", SIDE.BUY, PE.CLOSE, 1),              # no short lots at all
    ("IF2401", SIDE.SELL, PE.CLOSE, -1),
])
def test_close_beyond_the_holding_is_refused_whole(desk, code, side, effect, quantity):
    pos = worked_example(desk, code)
    before = snapshot(pos)
    with pytest.raises(ValueError, match=code):
        desk.fill(pos, side, effect, quantity, 3520.0, commission=3.0)
    assert snapshot(pos) == before


def test_failing_service_leaves_the_fill_unbooked(desk):
    pos = ForwardBook("IF2401")

    def no_rate(order_book_id, side):
        raise RuntimeError("broker down")

    desk.env.broker.get_margin_rate = no_rate
    before = snapshot(pos)
    with pytest.raises(RuntimeError, match="broker down"):
        desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 3500.0, commission=1.0)
    assert snapshot(pos) == before and pos._position_days is None


def test_position_days_from_the_first_fill(desk):
    pos = ForwardBook("IF2401")
    desk.at("2024-01-02 21:05")
    assert desk.fill(pos, SIDE.SELL, PE.CLOSE_ONLY_TODAY, 0, 3500.0) == 0   # a close counts too
    assert pos._position_days == datetime.datetime(2024, 1, 2, 21, 5)
    desk.at("2024-01-04 09:00")
    desk.fill(pos, SIDE.BUY, PE.OPEN, 1, 3500.0)
    assert pos._position_days == datetime.datetime(2024, 1, 2, 21, 5)
    assert pos.position_days == 1


def test_close_today_amounts(desk):
    pos = worked_example(desk, "IF2401")
    desk.fill(pos, SIDE.SELL, PE.OPEN, 3, 3520.0)
    assert pos.cal_close_today_amount(5, SIDE.SELL) == 3         # 2 old long contracts first
    assert pos.cal_close_today_amount(1, SIDE.SELL) == 0
    assert pos.cal_close_today_amount(5, SIDE.BUY) == 5          # no old short contracts
    assert pos.get_close_today_amount(SIDE.SELL) == 4
    assert pos.get_close_today_amount(SIDE.BUY) == 3


# --- quantities and open orders ---------------------------------------------

def test_quantities_and_pending_orders(desk):
    pos = ForwardBook("IF2401")
    pos._buy_old_holding_list = [(101.0, 1)]
    pos._buy_today_holding_list = [(103.0, 2), (99.0, 1)]
    pos._sell_today_holding_list = [(100.0, 3)]
    assert pos.buy_holding_list == [(101.0, 1), (103.0, 2), (99.0, 1)]
    pos.buy_holding_list.append((1.0, 1))                      # a new list each read
    assert (pos.buy_old_quantity, pos.long_today_amount, pos.long_amount) == (1, 3, 4)
    assert (pos.short_amount, pos.quantity, pos.totalamt, pos.todayamt) == (3, 7, 7, 6)

    desk.order("IF2401", 5, SIDE.SELL, PE.CLOSE)
    desk.order("IF2401", 5, SIDE.BUY, PE.CLOSE, filled=2)
    desk.order("IF2401", 1, SIDE.SELL, PE.CLOSE_TODAY)
    desk.order("IF2401", 9, SIDE.SELL, PE.CLOSE_ONLY_TODAY)   # counted nowhere
    desk.order("IF2401", 4, SIDE.BUY, PE.OPEN)
    desk.order("TF2403", 8, SIDE.SELL, PE.CLOSE)               # another contract
    assert len(pos.open_orders) == 5
    assert (pos.buy_open_order_quantity, pos.sell_open_order_quantity) == (4, 0)
    assert (pos.buy_close_order_quantity, pos.sell_close_order_quantity) == (3, 6)
    assert pos.closable_buy_quantity == 4 - 6                  # not clamped
    assert pos.closable_sell_quantity == 0
    assert pos.closeablemat == -2


# --- money figures ---------------------------------------------------------

@pytest.fixture
def small(desk):
    """Multiplier 5, long margin rate 0.125, last price 13.0."""
    desk.src.instruments["IF2401"].contract_multiplier = 5
    desk.env.broker.margin_rates["IF2401"] = {"long": 0.125, "short": 0.125}
    desk.board.last["IF2401"] = 13.0
    return ForwardBook("IF2401")


def test_money_figures_by_hand(desk, small):
    pos = small
    pos._buy_old_holding_list = [(10.0, 1)]
    pos._buy_today_holding_list = [(12.0, 1)]
    pos._buy_avg_open_price = 11.0
    assert pos._buy_holding_cost == 110.0 and pos.buy_avg_holding_price == 11.0
    assert pos.buy_holding_pnl == 20.0 and pos.long_margin == 13.75 and pos.buy_market_value == 130.0
    assert pos.buy_pnl == 20.0 and pos.avg_price == 11.0
    pos._settle_price, pos._is_settled = 12.5, True
    assert pos.last_price == 12.5
    assert pos.long_margin == 15.625 and pos.buy_holding_pnl == 15.0
    pos._is_settled = False

    pos._sell_today_holding_list = [(14.0, 1)]
    pos._sell_avg_open_price = 14.0
    assert pos.sell_pnl == 5.0 and pos.sell_market_value == 65.0
    assert pos.market_value == 65.0 and pos.avg_price == 12.5
    pos._buy_transaction_cost, pos._sell_transaction_cost = 1.5, 0.5
    assert pos.transaction_cost == 2.0
    assert pos.cost == pytest.approx(12.5 * 3 + 2.0)                  # kept as the framework reads it
    # the profit rate compares money with money: both carry the multiplier
    assert pos.pnl == 25.0
    assert pos.profit_rate == pytest.approx(25.0 / (12.5 * 3 * 5 + 2.0))
    pos._max_profit_rate = 1.0
    pos._buy_avg_open_price = pos._sell_avg_open_price = 0.0
    pos._buy_transaction_cost = pos._sell_transaction_cost = 0.0
    assert pos.pnl != 0 and pos.profit_rate == 0 and pos.avg_price == 0   # no cost to weigh against
    assert pos.draw_down == 0.5


def test_markup_and_draw_down(desk, small):
    desk.daily_bar("IF2401", "2024-01-02", 13.2, prev_settle=12.5)
    assert small.prev_settle_price == 12.5
    assert small.markup == pytest.approx(0.04)
    small._max_profit_rate = 1.0
    small._sell_today_holding_list = [(14.0, 1)]
    small._sell_avg_open_price = 26.0                          # pnl 65 on a money cost of 130
    assert small.profit_rate == pytest.approx(0.5)
    assert small.draw_down == pytest.approx(0.25)


# --- settlement and day roll -------------------------------------------------

def test_two_days_of_settlement_by_hand(desk):
    pos = ForwardBook("IF2401")
    desk.board.last["IF2401"] = 3505.0
    desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 3500.0, commission=2.0)
    desk.fill(pos, SIDE.SELL, PE.OPEN, 1, 3510.0, commission=1.0)
    assert (pos.long_margin, pos.short_margin) == pytest.approx((7000.0, 3510.0))
    assert (pos.buy_holding_pnl, pos.sell_holding_pnl) == (100.0, 50.0)

    desk.daily_bar("IF2401", "2024-01-02", 3520.0, prev_settle=3490.0)
    pos.apply_settlement()
    assert pos._is_settled and pos.last_price == 3520.0
    assert (pos.long_margin, pos.short_margin, pos.margin) == pytest.approx((7040.0, 3520.0, 10560.0))
    assert pos.pnl == 300.0 and pos.daily_pnl == 300.0
    day1_rate = 300 / (3505 * 3 * 10 + 3.0)
    assert pos.max_profit_rate == pytest.approx(day1_rate)
    pos.init_position_state()
    assert (pos._buy_old_holding_list, pos._sell_old_holding_list) == ([(3520.0, 2)], [(3520.0, 1)])
    assert (pos._buy_today_holding_list, pos._sell_today_holding_list) == ([], [])
    assert (pos.transaction_cost, pos.realized_pnl) == (0.0, 0.0)
    assert pos.last_price == 3520.0 and (pos.long_cost_basis, pos.short_cost_basis) == (3500.0, 3510.0)

    desk.at("2024-01-03 09:30")
    pos.end_settlement()
    desk.board.last["IF2401"] = 3530.0
    assert pos.last_price == 3530.0 and pos.buy_avg_holding_price == 3520.0
    assert (pos.buy_holding_pnl, pos.sell_holding_pnl) == (200.0, -100.0)
    # today-first on a futures contract: no lot of today, so the old lot
    assert desk.fill(pos, SIDE.SELL, PE.CLOSE, 1, 3540.0, commission=1.5) == pytest.approx(3520.0 + 200.0)
    assert pos._buy_old_holding_list == [(3520.0, 1)] and pos.buy_realized_pnl == 200.0

    desk.daily_bar("IF2401", "2024-01-03", 3500.0, prev_settle=3520.0)
    pos.apply_settlement()
    assert pos.margin == pytest.approx(7000.0)
    assert pos.pnl == 100.0 and pos.daily_pnl == pytest.approx(-200.0 + 200.0 + 200.0)
    assert pos.profit_rate == pytest.approx(100 / (3505 * 2 * 10 + 1.5))
    assert pos.max_profit_rate == pytest.approx(day1_rate)            # the higher one stays
    assert pos.draw_down == pytest.approx(abs((pos.profit_rate + 1) / (day1_rate + 1) - 1))
    assert pos.markup == pytest.approx(-20 / 3520)
    pos.init_position_state()
    assert (pos._buy_old_holding_list, pos._sell_old_holding_list) == ([(3500.0, 1)], [(3500.0, 1)])
    pos.init_position_state()                                          # a second roll changes nothing
    assert (pos._buy_old_holding_list, pos._sell_old_holding_list) == ([(3500.0, 1)], [(3500.0, 1)])


def test_max_profit_rate_takes_equal_and_nan_rates(desk, small):
    small._sell_today_holding_list = [(14.0, 1)]
    small._sell_avg_open_price = 26.0                            # profit rate 0.5 at 13.0
    desk.daily_bar("IF2401", "2024-01-02", 13.0)
    for highest, expected in ((0.8, 0.8), (0.5, 0.5), (0.2, 0.5)):
        small._max_profit_rate = highest
        small.apply_settlement()
        assert small.max_profit_rate == pytest.approx(expected)
    desk.src.bars.clear()
    desk.src.times.clear()
    small.apply_settlement()                                     # no bar: NaN settlement price
    assert math.isnan(small._settle_price) and math.isnan(small.max_profit_rate)


def test_roll_without_settlement_price_keeps_lot_prices(desk):
    pos = ForwardBook("IF2401")
    desk.fill(pos, SIDE.BUY, PE.OPEN, 3, 3510.0)
    desk.fill(pos, SIDE.BUY, PE.OPEN, 1, 3530.0)
    end_of_day(pos)                                             # no daily bar for the day
    assert math.isnan(pos._settle_price) and math.isnan(pos.last_price)
    assert pos._buy_old_holding_list == [(3515.0, 4)]           # value of the lots carried over
    assert pos._sell_old_holding_list == [(0.0, 0)]
    desk.at("2024-01-03 09:30")
    pos.end_settlement()
    desk.board.last["IF2401"] = 3520.0
    assert pos.long_margin == pytest.approx(3515 * 4 * 10 * 0.1)
    assert pos.buy_holding_pnl == pytest.approx(5 * 4 * 10)


def test_flags_and_settle_price(desk):
    pos = ForwardBook("IF2401")
    assert math.isnan(pos.last_price)                           # board without a price
    desk.board.last["IF2401"] = 3501.0
    assert pos.last_price == 3501.0
    pos.update_trading_state()
    assert pos._is_trading is True
    pos.update_trading_state()
    assert pos._is_trading is False
    desk.daily_bar("IF2401", "2024-01-02", 3499.0)
    pos.update_settle_price()
    assert pos._settle_price == 3499.0 and not pos._is_settled
    pos.start_settlement()
    assert pos.last_price == 3499.0
    pos.end_settlement()
    assert pos.last_price == 3501.0


# --- state -------------------------------------------------------------------

def test_state_round_trip(desk):
    pos = worked_example(desk, "IF2401")
    desk.fill(pos, SIDE.SELL, PE.OPEN, 2, 3525.0, commission=5.0)
    desk.fill(pos, SIDE.SELL, PE.CLOSE, 1, 3520.0, commission=1.0)
    pos._max_profit_rate = 0.07
    state = pos.get_state()
    assert state["buy_transaction_cost"] == 1.0 and state["sell_transaction_cost"] == 5.0
    assert state["positions_days"] == datetime.datetime(2024, 1, 2, 10, 0)

    back = ForwardBook("IF2401")
    back.set_state(state)
    assert back.get_state() == state
    assert (back._buy_realized_pnl, back._sell_realized_pnl) == (0.0, 0.0)
    assert back.long_amount == 5 and back.short_amount == 2
    state["buy_today_holding_list"].append((1.0, 100))          # neither side shares its lists
    pos._sell_today_holding_list.append((1.0, 100))
    assert back.long_amount == 5 and back.short_amount == 2
    assert pos.get_state()["sell_today_holding_list"] is not pos._sell_today_holding_list

    # lots as the persistence may give them back: any pair
    again = ForwardBook("IF2401")
    again.set_state(dict(state, buy_today_holding_list=[[3530.0, 1], [3510, 2.0]]))
    assert again._buy_today_holding_list == [(3530.0, 1), (3510.0, 2)]


def test_state_without_optional_keys_keeps_those_fields(desk):
    pos = worked_example(desk, "IF2401")
    state = pos.get_state()
    del state["positions_days"], state["max_profit_rate"]
    back = ForwardBook("IF2401")
    back._max_profit_rate = 0.3
    back.set_state(state)
    assert back._position_days is None and back._max_profit_rate == 0.3
    assert back._buy_old_holding_list == [(3500.0, 2)]


@pytest.mark.parametrize("change, error", [
    ({"order_book_id": "IF2402"}, AssertionError),
    ({"settle_price": None}, KeyError),                        # None: the key is removed
    ({"order_book_id": None}, KeyError),
    ({"is_trading": None}, KeyError),
    ({"sell_old_holding_list": [(3500.0, 2, 1)]}, ValueError),
    ({"buy_today_holding_list": [("x", 2)]}, TypeError),
])
def test_refused_state_changes_nothing(desk, change, error):
    source = worked_example(desk, "IF2401").get_state()
    state = dict(source)
    for key, value in change.items():
        if value is None:
            del state[key]
        else:
            state[key] = value
    pos = ForwardBook("IF2401")
    desk.fill(pos, SIDE.SELL, PE.OPEN, 1, 3600.0, commission=2.0)
    before = snapshot(pos)
    with pytest.raises(error) as raised:
        pos.set_state(state)
    if error is KeyError:
        assert raised.value.args == tuple(k for k, v in change.items() if v is None)
    assert snapshot(pos) == before


# --- display records and text form -----------------------------------------

def test_display_records(desk):
    pos = ForwardBook("IF2401")
    desk.board.last["IF2401"] = 3530.0
    desk.daily_bar("IF2401", "2024-01-02", 3520.0, prev_settle=3500.0)
    desk.fill(pos, SIDE.SELL, PE.OPEN, 2, 3540.0)
    (short,) = pos.output_json()
    assert list(short) == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price",
                           "pos_amount", "pos_value", "pos_type", "pos_direction", "margin", "markup"]
    assert short == {"symbol_ty": "CUSTOM", "asset_code": "IF2401", "profit_and_loss": 200.0,
                     "avg_price": 3540.0, "close_price": 3530.0, "pos_amount": 2, "pos_value": 70600.0,
                     "pos_type": "FUTURE", "pos_direction": "SHORT", "margin": pytest.approx(7080.0),
                     "markup": pytest.approx(30 / 3500)}
    desk.fill(pos, SIDE.BUY, PE.OPEN, 1, 3500.0)
    long_, short = pos.output_json()
    assert long_["pos_direction"] == "LONG" and long_["pos_amount"] == 1 and long_["avg_price"] == 3500.0
    assert long_["profit_and_loss"] == 300.0 and long_["pos_value"] == 35300.0
    assert (long_["asset_code"], long_["close_price"], long_["markup"]) == \
        (short["asset_code"], short["close_price"], short["markup"])
    desk.board.last.clear()                                     # no price: records still come
    assert [math.isnan(r["pos_value"]) and math.isnan(r["close_price"]) for r in pos.output_json()] == [True, True]
    desk.board.last["IF2401"] = 3530.0
    desk.fill(pos, SIDE.BUY, PE.CLOSE, 2, 3530.0)                # short side closed out
    assert [r["pos_direction"] for r in pos.output_json()] == ["LONG"]
    end_of_day(pos)
    (long_,) = pos.output_json()
    assert long_["avg_price"] == 3500.0 and long_["close_price"] == 3520.0


def test_text_form(desk):
    pos = worked_example(desk, "IF2401")
    desk.board.last["IF2401"] = 3525.0
    desk.daily_bar("IF2401", "2024-01-03", 3520.0, prev_settle=3500.0)
    text = repr(pos)
    assert text.startswith("ForwardBook({'symbol': 'IF2401', 'pnl': ")
    keys = ["symbol", "pnl", "daily_pnl", "transaction_cost", "margin", "market_value", "long_transaction_cost",
            "long_margin", "long_today_amount", "long_amount", "long_cost_basis", "short_transaction_cost",
            "short_margin", "short_today_amount", "short_amount", "short_cost_basis", "last_price", "datetime",
            "position_days", "profit_rate", "draw_down", "markup"]
    assert text == "ForwardBook({})".format({k: getattr(pos, k) for k in keys})
    assert "'position_days': 1" in text and "'long_amount': 6" in text


# --- the direct booking path and the class's own members ----------------------

def book_day(desk, pos):
    """Opens and closes on both sides and both routes; the cash changes."""
    code = pos.order_book_id
    desk.at("2024-01-02 10:00")
    cash = [desk.fill(pos, SIDE.BUY, PE.OPEN, 2, 3490.0, commission=1.5)]
    desk.daily_bar(code, "2024-01-02", 3500.0)
    end_of_day(pos)
    desk.at("2024-01-03 10:00")
    pos.end_settlement()
    cash += [desk.fill(pos, SIDE.BUY, PE.OPEN, 3, 3510.0, commission=2.0),
             desk.fill(pos, SIDE.SELL, PE.OPEN, 2, 3515.0, commission=1.0),
             desk.fill(pos, SIDE.SELL, PE.CLOSE_ONLY_TODAY, 1, 3520.0, tax=0.5),
             desk.fill(pos, SIDE.SELL, PE.CLOSE, 3, 3525.0),
             desk.fill(pos, SIDE.BUY, PE.CLOSE_TODAY, 1, 3505.0)]
    return cash


@pytest.mark.parametrize("code", ["IF2401", "OTHER01"])
def test_a_subclass_books_exactly_as_the_class_itself(desk, code):
    class Mine(ForwardBook):
        pass

    ours, theirs = ForwardBook(code), Mine(code)
    assert book_day(desk, ours) == book_day(desk, theirs)
    assert ours.__dict__ == theirs.__dict__


def test_a_replaced_member_takes_effect_in_booking(desk, monkeypatch):
    pos = ForwardBook("IF2401")
    assert desk.fill(pos, SIDE.BUY, PE.OPEN, 1, 3500.0) == pytest.approx(-3500.0)
    monkeypatch.setattr(ForwardBook, "long_margin_rate", property(lambda self: 0.5))
    assert desk.fill(pos, SIDE.BUY, PE.OPEN, 1, 3500.0) == pytest.approx(-17500.0)
