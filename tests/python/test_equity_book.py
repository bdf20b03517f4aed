"""The stock position, driven as the framework drives it: real trade and order
records, the environment's price board, the state dictionary and records."""
import datetime
import math
import numbers
import types

import pytest

from qzquant.const import POSITION_EFFECT, SIDE
from qzquant.events import EVENT, Event
from zantrix.mod.stock.model import Instrument
from zantrix.mod.stock.order import Order
from zantrix.mod.stock.position_model import equity_book
from zantrix.mod.stock.position_model.equity_book import EquityBook
from zantrix.mod.stock.trade import Trade

import standin

NAN = float("nan")
STOCK = "000001.XSHE"
CBOND = "113050.XSHG"
DAY1 = datetime.datetime(2024, 1, 2, 9, 31)


@pytest.fixture
def run():
    """A run on its first day with a stock and a convertible bond and a price
    board whose prices the test sets."""
    env = standin.new_env()
    env.data_source.add_instrument(Instrument(STOCK, "CS", symbol="平安银行"))
    env.data_source.add_instrument(Instrument(CBOND, "Convertible"))
    env.set_price_board(standin.ManualPriceBoard())
    env.calendar_dt = env.trading_dt = DAY1
    return env


def fill(side, quantity, price, fee=0.0, code=STOCK, order_id=1):
    return Trade.__from_create__(order_id, price, quantity, side, None, code, commission=fee)


def buy(pos, quantity, price, fee=0.0):
    pos.apply_trade(fill(SIDE.BUY, quantity, price, fee, pos.order_book_id))


def sell(pos, quantity, price, fee=0.0):
    pos.apply_trade(fill(SIDE.SELL, quantity, price, fee, pos.order_book_id))


def sell_order(quantity, side=SIDE.SELL, code=STOCK):
    return Order.__from_create__(code, quantity, side, None, None)


# --- class -------------------------------------------------------------------

MEMBERS = [
    "__init__", "__repr__", "set_equity_book", "symbol", "amount", "available_amount", "cost_basis",
    "datetime", "position_days", "profit_rate", "cost", "max_profit_rate", "draw_down", "get_state",
    "set_state", "apply_trade", "apply_settlement", "reset_frozen", "cal_close_today_amount", "type",
    "split_", "dividend_", "on_order_pending_new_", "on_order_creation_reject_", "on_order_cancel_",
    "quantity", "avg_price", "pnl", "sellable", "market_value", "transaction_cost", "value_percent",
    "prev_close_price", "markup", "last_price", "update_last_price", "output_json", "bought_quantity",
    "sold_quantity", "bought_value", "sold_value", "average_cost",
]
GUARDED = ["avg_price", "pnl", "market_value", "markup", "last_price"]


def test_class_shape():
    from qzquant.model.base_position import BasePosition

    assert EquityBook.__bases__ == (BasePosition,)
    assert EquityBook.__module__ == "zantrix.mod.stock.position_model.equity_book"
    names = [n for n in vars(EquityBook) if n not in ("__module__", "__qualname__", "__doc__", "__dict__",
                                                      "__weakref__")]
    assert names[:3] == ["__abandon_properties__", "stock_t1", "cash_return_by_stock_delisted"]
    assert names[3:] == MEMBERS
    assert EquityBook.__abandon_properties__ == [
        "bought_quantity", "sold_quantity", "bought_value", "sold_value", "average_cost"]
    assert EquityBook.stock_t1 is True and EquityBook.cash_return_by_stock_delisted is True
    # The five NaN-prone figures are built over the package's wrapper, the others are not.
    for name in MEMBERS:
        member = vars(EquityBook)[name]
        if isinstance(member, property):
            assert hasattr(member.fget, "wrapped_getter") == (name in GUARDED), name
    assert EquityBook.pnl.fget.wrapped_getter.__qualname__ == "EquityBook.pnl"
    assert EquityBook.apply_trade.__qualname__ == "EquityBook.apply_trade"
    docs = {
        "sellable": "[int] 该仓位可卖出股数。T＋1的市场中sellable = 所有持仓 - 今日买入的仓位 - 已冻结",
        "avg_price": "[float] 获得该持仓的买入均价，计算方法为每次买入的数量做加权平均",
        "quantity": "[int] 当前持仓股数",
        "markup": "当日涨跌幅\n:return: float",
        "prev_close_price": "昨日结算价\n:return: float",
        "average_cost": "[已弃用] 请使用 avg_price 获取持仓买入均价",
        "sold_value": "[已弃用]",
        "pnl": None,
        "symbol": None,
    }
    for name, doc in docs.items():
        assert getattr(EquityBook, name).__doc__ == doc, name
    assert EquityBook.output_json.__doc__ == "输出到web展示的字段\nsymbol_ty: 'CUSTOM'代表定制直接字段展示"


def test_new_position_holds_whole_zeros(run):
    pos = EquityBook(order_book_id=STOCK)
    assert pos.order_book_id == STOCK and pos.symbol == STOCK and pos._instrument.symbol == "平安银行"
    fields = {k: pos.__dict__[k] for k in ("_quantity", "_avg_price", "_non_closable", "_frozen",
                                           "_transaction_cost", "_max_profit_rate")}
    assert fields == dict.fromkeys(fields, 0) and all(type(v) is int for v in fields.values())
    assert pos._position_days is None and math.isnan(pos._last_price)
    for value in (pos.quantity, pos.amount, pos.sellable, pos.available_amount, pos.avg_price,
                  pos.cost_basis, pos.transaction_cost, pos.cost, pos.profit_rate, pos.position_days):
        assert value == 0 and type(value) is int
    assert pos.type == "STOCK" and pos.datetime == DAY1
    assert pos.cal_close_today_amount() == 0 and pos.cal_close_today_amount(100, SIDE.SELL) == 0
    with pytest.raises(TypeError):
        pos.cal_close_today_amount(amount=100)
    with pytest.raises(AttributeError):
        pos.quantity = 5                           # read-only figures


# --- booking -----------------------------------------------------------------

def step(pos, run, op, *args):
    if op == "buy":
        buy(pos, *args)
    elif op == "sell":
        sell(pos, *args)
    elif op == "settle":
        pos.apply_settlement()
        run.calendar_dt = run.calendar_dt + datetime.timedelta(days=1)
    elif op == "pending":
        pos.on_order_pending_new_(sell_order(*args))
    elif op == "board":
        run.price_board.last[STOCK] = args[0]
        pos.update_last_price()
    elif op == "split":
        pos.split_(*args)
    elif op == "dividend":
        pos.dividend_(*args)


# Hand-computed: avg = (old avg x old qty + qty x price + fee) / new qty on a
# buy; a sell's fee is spread over the shares left.
SCENARIOS = {
    "buys at several prices": (
        [("buy", 100, 10.0, 5.0), ("buy", 200, 11.0, 6.0), ("buy", 100, 12.5, 4.0), ("board", 12.0)],
        # avg (1005 + 2206 + 1254) / 400; everything bought today is locked
        dict(quantity=400, sellable=0, avg_price=11.1625, transaction_cost=15.0,
             market_value=4800.0, pnl=400 * (12.0 - 11.1625), cost=4465.0),
    ),
    "same-day sell refused by the lock, sold the next day": (
        [("buy", 1000, 10.0, 5.0), ("board", 10.5)],
        dict(quantity=1000, sellable=0, avg_price=10.005, market_value=10500.0, pnl=495.0),
    ),
    "sell the next day": (
        [("buy", 1000, 10.0, 5.0), ("settle",), ("pending", 400), ("sell", 400, 11.0, 4.4), ("board", 11.0)],
        # the sell fee raises the average of the 600 left by 4.4 / 600
        dict(quantity=600, sellable=600, frozen=0, avg_price=10.005 + 4.4 / 600, transaction_cost=9.4,
             market_value=6600.0, pnl=600 * (11.0 - (10.005 + 4.4 / 600))),
    ),
    "frozen by an open sell order": (
        [("buy", 1000, 10.0), ("settle",), ("pending", 500), ("buy", 1000, 12.0), ("board", 11.5)],
        # 2000 held, 1000 bought today, 500 frozen
        dict(quantity=2000, sellable=500, frozen=500, avg_price=11.0, market_value=23000.0, pnl=1000.0),
    ),
    "split two for one": (
        [("buy", 1000, 20.0, 10.0), ("settle",), ("board", 21.0), ("split", 2)],
        dict(quantity=2000, sellable=2000, avg_price=10.005, last_price=10.5, market_value=21000.0,
             pnl=2000 * (10.5 - 10.005), transaction_cost=10.0),
    ),
    "cash dividend": (
        [("buy", 1000, 10.0, 5.0), ("board", 10.8), ("dividend", 0.5)],
        dict(quantity=1000, avg_price=9.505, last_price=10.3, market_value=10300.0, pnl=1000 * (10.3 - 9.505)),
    ),
    "round trip": (
        [("buy", 500, 10.0, 5.0), ("settle",), ("pending", 500), ("sell", 500, 11.0, 5.5), ("board", 11.0)],
        dict(quantity=0, sellable=0, avg_price=0, transaction_cost=10.5, market_value=0.0, pnl=0.0, cost=0,
             profit_rate=0),
    ),
}


@pytest.mark.parametrize("steps,expected", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_booking_scenarios(run, steps, expected):
    pos = EquityBook(STOCK)
    for s in steps:
        step(pos, run, *s)
    got = {k: getattr(pos, k) if hasattr(EquityBook, k) else getattr(pos, "_" + k) for k in expected}
    assert got == pytest.approx(expected)
    assert type(pos.quantity) is int
    assert pos._position_days == DAY1             # the first fill's calendar time, kept


def test_the_lock_spares_convertible_bonds_and_follows_stock_t1(run):
    bond = EquityBook(CBOND)
    buy(bond, 10, 100.0)
    assert bond._non_closable == 0 and bond.sellable == 10

    class NoLock(EquityBook):
        stock_t1 = False

    pos = NoLock(STOCK)
    pos._instrument = None                        # not read when the lock is off
    buy(pos, 100, 10.0)
    assert pos.sellable == 100


def test_sell_that_empties_the_position(run):
    pos = EquityBook(STOCK)
    buy(pos, 300, 10.0, 3.0)
    pos.apply_settlement()
    pos.on_order_pending_new_(sell_order(300))
    sell(pos, 300, 10.0, 9.0)
    assert (pos.quantity, pos._avg_price, pos._frozen, pos.transaction_cost) == (0, 0, 0, 12.0)
    assert type(pos._avg_price) is int
    assert pos.output_json() == []
    run.calendar_dt = DAY1 + datetime.timedelta(days=5)
    buy(pos, 100, 9.0)
    assert pos._position_days == DAY1 and pos.position_days == 5


def test_order_hooks_freeze_and_release_sell_orders(run):
    pos = EquityBook(STOCK)
    buy(pos, 1000, 10.0)
    pos.apply_settlement()
    pos.on_order_pending_new_(sell_order(300, side=SIDE.BUY))
    assert pos._frozen == 0                       # buy orders freeze nothing

    order = sell_order(500)
    pos.on_order_pending_new_(order)
    buy(pos, 300, 10.0)
    assert pos.sellable == 1300 - 300 - 500
    trade = fill(SIDE.SELL, 200, 10.5, order_id=order.order_id)
    order.fill(trade)
    pos.apply_trade(trade)
    pos.on_order_cancel_(order)                   # releases the 300 unfilled
    assert pos._frozen == 0 and pos.sellable == 1100 - 300
    pos.apply_settlement()
    assert pos.sellable == 1100

    rejected = sell_order(500)
    pos.on_order_creation_reject_(rejected)
    assert pos._frozen == -500                    # not clamped
    pos.reset_frozen(frozen=120)
    assert pos._frozen == 120


@pytest.mark.parametrize("ratio,expected", [
    (1.5, (154, 150.0, 1.5, 10.0, 10.0)),
    (2, (206, 200, 2, 7.5, 7.5)),
])
def test_split_rounds_only_the_holding(run, ratio, expected):
    pos = EquityBook(STOCK)
    pos._quantity, pos._frozen, pos._non_closable, pos._avg_price, pos._last_price = 103, 100, 1, 15.0, 15.0
    pos.split_(ratio=ratio)
    got = (pos._quantity, pos._frozen, pos._non_closable, pos._avg_price, pos._last_price)
    assert got == expected
    assert type(pos._quantity) is int and type(pos._frozen) is type(expected[1])


def test_dividend_lowers_cost_and_price(run):
    pos = EquityBook(STOCK)
    pos._avg_price, pos._last_price = 10.0, 12.0
    pos.dividend_(dividend_per_share=0.5)
    assert (pos._avg_price, pos._last_price) == (9.5, 11.5)
    pos.dividend_(10.0)
    assert pos._avg_price == pytest.approx(-0.5)  # no floor


@pytest.mark.parametrize("bad", [
    lambda pos: buy(pos, 0, 10.0, 5.0),           # no shares to carry the cost
    lambda pos: pos.split_(0),
    lambda pos: pos.apply_trade(fill(SIDE.BUY, "100", 10.0)),
])
def test_refused_bookings_change_nothing(run, bad):
    pos = EquityBook(STOCK)
    before = dict(pos.__dict__)
    with pytest.raises((ValueError, TypeError)):
        bad(pos)
    assert {k: v for k, v in pos.__dict__.items() if k != "_last_price"} == \
        {k: v for k, v in before.items() if k != "_last_price"}
    assert math.isnan(pos._last_price)


def test_numpy_numbers_keep_their_kind(run):
    import numpy as np

    pos = EquityBook(STOCK)
    pos.apply_trade(fill(SIDE.BUY, np.int64(300), np.float64(10.0), np.float64(3.0)))
    assert (pos._quantity, pos._avg_price, pos._non_closable) == (300, 10.01, 300)
    assert isinstance(pos._quantity, numbers.Integral) and isinstance(pos._avg_price, numbers.Real)


def test_broker_mirror_writes_show_at_once(run):
    pos = EquityBook(STOCK)
    buy(pos, 100, 10.0, 5.0)
    pos._quantity, pos._avg_price, pos._non_closable, pos._frozen, pos._transaction_cost = 1300, 9.8, 0, 200, 0
    assert (pos.quantity, pos.sellable, pos.avg_price, pos.transaction_cost) == (1300, 1100, 9.8, 0)
    assert pos.get_state()["quantity"] == 1300


# --- settlement and valuation ------------------------------------------------

@pytest.mark.parametrize("recorded,last,kept", [
    (0.2, 11.0, 0.2),      # profit rate 0.1 keeps the higher mark
    (0.2, 13.0, 0.3),
    (0.2, 12.0, 0.2),      # a tie stores the rate
    (NAN, 11.0, 0.1),      # a NaN restored from a state is replaced
])
def test_settlement_keeps_the_highest_profit_rate(run, recorded, last, kept):
    pos = EquityBook(STOCK)
    pos._quantity, pos._avg_price, pos._last_price, pos._max_profit_rate = 100, 10.0, last, recorded
    pos._non_closable = 100
    pos.apply_settlement()
    assert pos._non_closable == 0 and pos.max_profit_rate == pytest.approx(kept)


def test_a_nan_profit_rate_does_not_replace_the_maximum(run):
    class Unpriced(EquityBook):
        profit_rate = property(lambda self: NAN)

    pos = Unpriced(STOCK)
    pos._max_profit_rate = 0.25
    pos.apply_settlement()
    assert pos._max_profit_rate == 0.25


@pytest.mark.parametrize("event,last,close,stored,asked", [
    (None, 10.5, 10.2, 10.5, ["get_last_price"]),
    (EVENT.SETTLEMENT, 10.5, 10.2, 10.2, ["get_close_price"]),
    (EVENT.BEFORE_TRADING, 10.5, 10.2, 10.2, ["get_close_price"]),
    (EVENT.POST_BEFORE_TRADING, 10.5, 10.2, NAN, []),
    (EVENT.BAR, 10.5, 10.2, 10.5, ["get_last_price"]),
    (EVENT.BAR, NAN, 10.2, 9.0, ["get_last_price"]),      # NaN never overwrites a price
    (EVENT.SETTLEMENT, 10.5, NAN, 9.0, ["get_close_price"]),
])
def test_update_last_price_by_event(run, event, last, close, stored, asked):
    board = run.price_board
    board.last[STOCK], board.close[STOCK] = last, close
    pos = EquityBook(STOCK)
    pos._last_price = 9.0
    pos.update_last_price(None if event is None else Event(event))
    assert [op for op, _ in board.calls] == asked and all(c == STOCK for _, c in board.calls)
    assert pos._last_price == pytest.approx(stored, nan_ok=True)


def test_last_price_falls_back_to_the_board_without_storing(run):
    run.price_board.last[STOCK] = 10.5
    pos = EquityBook(STOCK)
    assert pos.last_price == 10.5 and math.isnan(pos._last_price)
    assert math.isnan(pos.get_state()["last_price"]) is False
    pos._last_price = 11.0
    assert pos.last_price == 11.0


def test_figures(run):
    pos = EquityBook(STOCK)
    buy(pos, 100, 10.0, 5.0)                      # avg 10.05: the fee is in the average
    pos._last_price = 11.0
    assert pos.cost == pytest.approx(1005.0)      # fees count once
    assert pos.pnl == pytest.approx(95.0)
    assert pos.profit_rate == pytest.approx(95.0 / 1005.0)
    pos._max_profit_rate = 0.2
    assert pos.draw_down == pytest.approx(abs((1 + 95.0 / 1005.0) / 1.2 - 1))
    pos._max_profit_rate = -1
    assert math.isnan(pos.draw_down)
    pos._last_price = NAN
    assert pos.pnl == 0 and type(pos.pnl) is int  # no price on the board either
    assert math.isnan(pos.market_value)
    pos._avg_price = math.inf
    assert pos.avg_price == 0 and pos.cost_basis == 0
    run.calendar_dt = DAY1 + datetime.timedelta(days=2, hours=23, minutes=59)
    assert pos.position_days == 2


def test_prev_close_and_markup(run):
    src = run.data_source
    src.set_trading_dates(["2024-01-01", "2024-01-02"])
    src.add_bars(STOCK, "1d", [{"datetime": "2024-01-01", "close": 10.0}])
    pos = EquityBook(STOCK)
    assert pos.prev_close_price == 10.0
    pos._last_price = 11.0
    assert pos.markup == pytest.approx(0.1)
    src.add_dividend(STOCK, "2024-01-02", types.SimpleNamespace(amount=0.5))
    src.add_split(STOCK, "2024-01-02", 2)
    assert pos.prev_close_price == pytest.approx(4.75)
    src.add_split(STOCK, "2024-01-02", 0)         # a false multiplier divides by 1
    assert pos.prev_close_price == pytest.approx(9.5)
    src.add_bars(STOCK, "1d", [{"datetime": "2024-01-01", "close": 0.0}])
    src.dividends.clear()
    assert math.isnan(pos.markup)                 # no figure over a zero close


@pytest.mark.parametrize("accounts,total,expected", [
    (False, None, 0),
    (True, 0, 0),
    (True, 10000, 0.2),
])
def test_value_percent(run, accounts, total, expected):
    pos = EquityBook(STOCK)
    pos._quantity, pos._last_price = 200, 10.0
    if not accounts:
        run.portfolio.accounts.clear()
    else:
        run.portfolio.accounts["STOCK"] = types.SimpleNamespace(total_value=total)
    assert pos.value_percent == pytest.approx(expected)


def test_figures_read_the_positions_own_properties(run):
    class Priced(EquityBook):
        last_price = property(lambda self: 12.0)

    pos = Priced(STOCK)
    pos._quantity, pos._avg_price = 100, 10.0
    rec = pos.output_json()[0]
    assert (pos.pnl, pos.market_value, rec["close_price"], rec["pos_value"]) == (200.0, 1200.0, 12.0, 1200.0)


def test_deprecated_figures_warn_on_every_read(run, monkeypatch):
    from qzquant.utils import i18n
    from qzquant.utils.logger import user_system_log

    monkeypatch.setitem(i18n.catalogue, "[abandon] {} is no longer valid.", "[弃用] {} 已失效")
    pos = EquityBook(STOCK)
    pos._quantity, pos._avg_price = 100, 10.5
    values = {name: getattr(pos, name) for name in EquityBook.__abandon_properties__}
    assert values == {"bought_quantity": 100, "sold_quantity": 0, "bought_value": 1050.0, "sold_value": 0,
                      "average_cost": 10.5}
    pos.sold_value
    assert user_system_log.messages("warning") == [
        "[弃用] equity_book.%s 已失效" % n for n in EquityBook.__abandon_properties__] + [
        "[弃用] equity_book.sold_value 已失效"]


# --- state, records, text form -----------------------------------------------

STATE_KEYS = ["order_book_id", "quantity", "avg_price", "non_closable", "frozen", "transaction_cost",
              "positions_days", "max_profit_rate", "last_price"]


def booked(run):
    pos = EquityBook(STOCK)
    buy(pos, 1000, 10.0, 5.0)
    pos.apply_settlement()
    pos.on_order_pending_new_(sell_order(300))
    buy(pos, 200, 10.5, 2.0)
    pos._last_price = 10.8
    return pos


def test_state_round_trip(run):
    run.price_board.last[STOCK] = 9.9
    state = EquityBook(STOCK).get_state()
    assert list(state) == STATE_KEYS
    assert list(state.values()) == [STOCK, 0, 0, 0, 0, 0, None, 0, 9.9]   # last price asked of the board

    pos = booked(run)
    state = pos.get_state()
    assert state["positions_days"] == DAY1 and state["frozen"] == 300 and state["non_closable"] == 200
    run.data_source.set_trading_dates(["2024-01-01", "2024-01-02"])
    run.data_source.add_bars(STOCK, "1d", [{"datetime": "2024-01-01", "close": 10.0}])
    restored = EquityBook(STOCK)
    assert restored.set_state(state) is None
    assert restored.get_state() == state
    assert restored.sellable == pos.sellable == 700
    assert restored.output_json() == pos.output_json()
    run.price_board.calls.clear()
    assert restored.last_price == 10.8 and run.price_board.calls == []


def test_set_state_without_optional_keys(run):
    pos = EquityBook(STOCK)
    pos.set_state({"order_book_id": STOCK, "quantity": 100, "avg_price": 10.0, "non_closable": 0,
                   "frozen": 0, "transaction_cost": 1.0})
    assert (pos.quantity, pos._avg_price, pos.transaction_cost) == (100, 10.0, 1.0)
    assert pos._position_days is None and pos._max_profit_rate == 0 and math.isnan(pos._last_price)


@pytest.mark.parametrize("change,error", [
    ({"order_book_id": "600000.XSHG"}, AssertionError),
    ({"order_book_id": None}, KeyError),          # None: the key is dropped
    ({"frozen": None}, KeyError),
    ({"transaction_cost": None}, KeyError),
])
def test_bad_state_leaves_the_position_as_it_was(run, change, error):
    pos = booked(run)
    before = dict(pos.__dict__)
    state = dict(EquityBook(STOCK).get_state(), quantity=5, avg_price=1.0, non_closable=0,
                 max_profit_rate=0.5, last_price=1.0)
    for key, value in change.items():
        if value is None:
            del state[key]
        else:
            state[key] = value
    with pytest.raises(error) as exc:
        pos.set_state(state)
    if error is KeyError:
        assert exc.value.args == tuple(change)
    else:
        assert "600000.XSHG" in str(exc.value)
    assert pos.__dict__ == before


def test_set_equity_book(run):
    pos = booked(run)
    pos.set_equity_book({})
    assert pos.symbol is None and pos._instrument.order_book_id == STOCK
    assert [pos.__dict__[k] for k in ("_transaction_cost", "_last_price", "_quantity", "_frozen",
                                      "_non_closable", "_avg_price")] == [0] * 6
    assert pos._position_days == DAY1             # left as it was
    pos.set_equity_book(symbol_dict={"order_book_id": "600000.XSHG", "frozen": 300, "quantity": 500})
    assert (pos.symbol, pos._frozen, pos.quantity) == ("600000.XSHG", 0, 500)
    pos.set_equity_book({"order_book_id": STOCK, "forzen": 300})  # the stored key's spelling
    assert pos._frozen == 300


@pytest.mark.parametrize("quantity,records", [(0, 0), (100, 1), (-100, 0)])
def test_output_json(run, quantity, records):
    pos = EquityBook(STOCK)
    pos._quantity, pos._avg_price, pos._last_price = quantity, 10.0, 11.0
    out = pos.output_json()
    assert type(out) is list and len(out) == records
    if records:
        assert out[0] == {"symbol_ty": "CUSTOM", "asset_code": STOCK, "profit_and_loss": 100.0, "avg_price": 10.0,
                          "close_price": 11.0, "pos_amount": 100, "pos_value": 1100.0, "pos_type": "STOCK",
                          "markup": out[0]["markup"]}
        assert list(out[0]) == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price",
                                "pos_amount", "pos_value", "pos_type", "markup"]
        assert math.isnan(out[0]["markup"])       # no previous close in the data


def test_text_form(run):
    pos = booked(run)
    expected = {"symbol": STOCK, "amount": 1200, "available_amount": 700, "pnl": pos.pnl,
                "market_value": pos.market_value, "cost_basis": pos.cost_basis, "last_price": 10.8,
                "datetime": DAY1, "position_days": 0, "profit_rate": pos.profit_rate,
                "draw_down": pos.draw_down, "markup": pos.markup, "pre_price": pos.prev_close_price}
    text = repr(pos)
    assert text.startswith("EquityBook({'symbol': '000001.XSHE', 'amount': 1200, 'available_amount': 700")
    assert text.replace("nan", "NAN") == ("EquityBook(%r)" % expected).replace("nan", "NAN")
    assert text.endswith(")") and "'pre_price': nan})" in text


def test_module_globals_are_looked_up_at_each_call(run, monkeypatch):
    seen = []
    monkeypatch.setattr(equity_book, "user_system_log", types.SimpleNamespace(warn=seen.append))
    EquityBook(STOCK).sold_quantity
    assert seen == ["[abandon] equity_book.sold_quantity is no longer valid."]
