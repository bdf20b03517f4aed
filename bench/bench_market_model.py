"""Per-call paths of the market model against a plain-Python version of the
same behaviour (bench/py_market_model.py), on the same host stand-ins.

Outputs are checked equal first; then each path is timed in interleaved
rounds and the ratio ours / Python is printed per path as the median with
the min-max spread over the rounds (below 1.0: ours is faster), beside the
CPython floor of an empty method call.  Goals: every path <= 1.0x; the stock
fill chain and ForwardBook.apply_trade <= 0.7x."""
import datetime
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import py_market_model as pm  # noqa: E402
import rounds  # noqa: E402
import standin  # noqa: E402
from qzquant.const import SIDE  # noqa: E402
from zantrix.mod.stock.bar import BarMap, BarObject  # noqa: E402
from zantrix.mod.stock.data.equity_quote_board import EquityQuoteBoard  # noqa: E402
from zantrix.mod.stock.decider.tax import StockTax  # noqa: E402
from zantrix.mod.stock.model import Instrument  # noqa: E402
from zantrix.mod.stock.order import LimitOrder, Order  # noqa: E402
from zantrix.mod.stock.position_model.equity_book import EquityBook  # noqa: E402
from zantrix.mod.stock.position_model.forward_book import ForwardBook  # noqa: E402
from zantrix.mod.stock.utils.const import POSITION_EFFECT  # noqa: E402
from zantrix.mod.stock.trade import Trade  # noqa: E402

STOCK = "000001.XSHE"
FUTURE = "IF2401"
DAY = datetime.datetime(2024, 1, 2, 9, 31)
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "15"))
# BENCH_ONLY="Trade,chain" times only the paths whose names contain one of these words.
ONLY = [w for w in os.environ.get("BENCH_ONLY", "").split(",") if w]


def setup():
    env = standin.new_env()
    env.data_source.add_instrument(Instrument(STOCK, "CS"))
    env.data_source.add_instrument(Instrument(FUTURE, "futures", contract_multiplier=300))
    env.broker.margin_rates[FUTURE] = {"long": 0.12, "short": 0.12}
    env.set_price_board(standin.ManualPriceBoard())
    env.calendar_dt = env.trading_dt = DAY
    env.data_source.add_bars(STOCK, "1d", [{"datetime": "2024-01-02", "open": 10.0, "close": 10.5, "high": 10.8,
                                            "low": 9.9, "volume": 1000, "turnover": 10300.0}])
    env.data_source.set_trading_dates(["2024-01-02"])
    return env


class Bars:
    """The bar paths: ours or the plain-Python ones."""

    def __init__(self, env, bar_cls, map_cls, board_cls):
        self.env, self.Bar = env, bar_cls
        self.inst = env.data_proxy.instruments(STOCK)
        self.record = {"open": 10.0, "close": 10.5, "volume": 1000.0}
        self.bar = bar_cls(self.inst, self.record, DAY)
        self.map = map_cls(env.data_proxy, "1d")
        self.map.update_dt(DAY)
        self.map[STOCK]
        env.bar_dict = self.map
        self.board = board_cls()

    def construct(self):
        return self.Bar(self.inst, self.record, DAY)

    def is_trading(self):
        return self.bar.is_trading

    def cached(self):
        return self.map[STOCK]

    def last_price(self):
        self.env.bar_dict = self.map
        return self.board.get_last_price(STOCK)

    def next_open(self):
        self.env.bar_dict = self.map
        return self.board.get_next_open(STOCK)

    def close_price(self):
        self.env.bar_dict = self.map
        return self.board.get_close_price(STOCK)

    def a1(self):
        self.env.bar_dict = self.map
        return self.board.get_a1(STOCK)

    def exist_bar(self):
        self.env.bar_dict = self.map
        return self.board.is_exist_bar(STOCK, "1d")


class Side:
    """One implementation of the paths: ours or the plain-Python one."""

    def __init__(self, order_cls, limit_cls, trade_cls, tax_cls, equity_cls, forward_cls):
        self.Order, self.LimitOrder, self.Trade, self.tax = order_cls, limit_cls, trade_cls, tax_cls()
        self.EquityBook = equity_cls
        self.stock = equity_cls(STOCK)
        self.stock._last_price = 10.6
        self.future = forward_cls(FUTURE)
        self.future._buy_old_holding_list = [(3500.0, 2)]
        self.future_open = trade_cls.__from_create__(3, 3510.0, 1, SIDE.BUY, POSITION_EFFECT.OPEN, FUTURE, 2.5, 0.0)
        self.future_close = trade_cls.__from_create__(4, 3520.0, 1, SIDE.SELL, POSITION_EFFECT.CLOSE, FUTURE, 2.5, 0.0)
        self.style = limit_cls(10.5)
        self.order = self.new_order()
        self.trade = self.new_trade()
        self.sell = trade_cls.__from_create__(2, 10.6, 100, SIDE.SELL, None, STOCK, commission=5.0, tax=1.06)

    def new_order(self):
        return self.Order.__from_create__(STOCK, 1000, SIDE.BUY, self.style, None)

    def new_trade(self, amount=100):
        return self.Trade.__from_create__(1, 10.5, amount, SIDE.BUY, None, STOCK, commission=5.0, tax=0.0)

    def fill(self):
        o = self.new_order()
        for _ in range(10):
            o.fill(self.trade)
        return o

    def trade_props(self):
        t = self.trade
        return (t.last_price, t.last_quantity, t.side, t.commission, t.tax, t.transaction_cost, t.order_book_id)

    def order_props(self):
        o = self.order
        return (o.order_id, o.quantity, o.unfilled_quantity, o.side, o.status, o.avg_price)

    def sell_tax(self):
        return self.tax.cal_tax(STOCK, 10.5, 100, SIDE.SELL)

    def equity_apply(self):
        """A buy, then a sell of the same shares, booked into one position."""
        pos = self.stock
        pos.apply_trade(self.trade)
        pos.apply_trade(self.sell)
        return pos._quantity, pos._avg_price, pos._transaction_cost

    def equity_figures(self):
        p = self.stock
        return (p.quantity, p.sellable, p.last_price, p.avg_price, p.pnl, p.market_value)

    def forward_apply(self):
        """An open and its close on a futures position with an old lot."""
        pos = self.future
        cash = pos.apply_trade(self.future_open), pos.apply_trade(self.future_close)
        return cash, pos._buy_old_holding_list, pos._buy_today_holding_list, pos._buy_realized_pnl

    def chain(self):
        """An order, its fill (with the tax the decider computes), booked."""
        o = self.Order.__from_create__(STOCK, 100, SIDE.BUY, self.style, None)
        t = self.Trade.__from_create__(o.order_id, 10.5, 100, SIDE.BUY, None, STOCK, commission=5.0)
        tax = self.tax.get_tax(t)
        o.fill(t)
        self.stock.apply_trade(t)
        return tax, o.status, o.avg_price


def state(o):
    return {k: v for k, v in vars(o).items() if k not in ("_order_id", "_trade_id")}


def check_equal(ours, py):
    assert state(ours.fill()) == state(py.fill())
    assert state(ours.new_trade()) == state(py.new_trade())
    assert ours.trade_props() == py.trade_props()
    assert ours.order_props()[1:] == py.order_props()[1:]
    assert ours.sell_tax() == py.sell_tax()
    assert ours.chain() == py.chain()
    assert ours.equity_apply() == py.equity_apply()
    assert ours.equity_figures() == py.equity_figures()
    assert ours.stock._quantity == py.stock._quantity
    assert ours.forward_apply() == py.forward_apply()


def main():
    env = setup()
    ours_bars = Bars(env, BarObject, BarMap, EquityQuoteBoard)
    py_bars = Bars(env, pm.BarObject, pm.BarMap, pm.EquityQuoteBoard)
    assert vars(ours_bars.construct()).keys() == {k.replace("_BarObject", "_BarObject") for k in
                                                  vars(py_bars.construct())}
    assert ours_bars.is_trading() == py_bars.is_trading()
    assert ours_bars.cached().close == py_bars.cached().close
    assert ours_bars.last_price() == py_bars.last_price()
    assert ours_bars.next_open() == py_bars.next_open() and ours_bars.close_price() == py_bars.close_price()
    assert ours_bars.a1() == py_bars.a1() and ours_bars.exist_bar() is py_bars.exist_bar() is True
    ours = Side(Order, LimitOrder, Trade, StockTax, EquityBook, ForwardBook)
    py = Side(pm.Order, pm.LimitOrder, pm.Trade, pm.StockTax, pm.EquityBook, pm.ForwardBook)
    check_equal(ours, py)

    class Empty:
        def m(self):
            pass

    e = Empty()
    floor = rounds.interleaved({"floor": e.m}, rounds=ROUNDS)["floor"]

    paths = [
        ("Order.__from_create__", lambda s: s.new_order),
        ("Order.fill (x10 on a new order)", lambda s: s.fill),
        ("Order properties (6 reads)", lambda s: s.order_props),
        ("Trade.__from_create__", lambda s: s.new_trade),
        ("Trade properties (7 reads)", lambda s: s.trade_props),
        ("StockTax.cal_tax", lambda s: s.sell_tax),
        ("EquityBook.apply_trade (buy+sell)", lambda s: s.equity_apply),
        ("EquityBook figures (6 reads)", lambda s: s.equity_figures),
        ("ForwardBook.apply_trade (open+close)", lambda s: s.forward_apply),
        ("stock fill chain", lambda s: s.chain),
    ]
    bar_paths = [
        ("BarObject construction", lambda b: b.construct),
        ("BarObject.is_trading", lambda b: b.is_trading),
        ("BarMap[code] (cached)", lambda b: b.cached),
        ("EquityQuoteBoard.get_last_price", lambda b: b.last_price),
        ("EquityQuoteBoard.get_next_open", lambda b: b.next_open),
        ("EquityQuoteBoard.get_close_price", lambda b: b.close_price),
        ("EquityQuoteBoard.get_a1", lambda b: b.a1),
        ("EquityQuoteBoard.is_exist_bar", lambda b: b.exist_bar),
    ]
    print("CPython floor, an empty method call: %s" % rounds.fmt_ns(floor))
    print("%-34s %-26s %-26s %s" % ("path", "ours", "plain Python", "ratio (median, min-max)"))
    table = [(name, pick(ours), pick(py)) for name, pick in paths]
    table += [(name, pick(ours_bars), pick(py_bars)) for name, pick in bar_paths]
    for name, a, b in table:
        if ONLY and not any(w in name for w in ONLY):
            continue
        t_ours, t_py, r = rounds.compare(a, b, rounds=ROUNDS)
        print("%-36s %-26s %-26s %s" % (name, rounds.fmt_ns(t_ours), rounds.fmt_ns(t_py), rounds.fmt_ratio(r)))


if __name__ == "__main__":
    main()


# --- DerivsBook, the option position --------------------------------------

from zantrix.mod.stock.position_model.derivs_book import DerivsBook  # noqa: E402

OPTION = "10006001.XSHG"


class Options:
    """DerivsBook's paths: ours or the plain-Python one.  A long side with an
    old lot and a stored last price; each booking opens one contract and
    closes one (the old lot first, then today's oldest)."""

    def __init__(self, book_cls, trade_cls):
        self.pos = book_cls(OPTION)
        self.pos._buy_old_holding_list = [(0.30, 2)]
        self.pos._sell_today_holding_list = [(0.52, 3)]
        self.pos._last_price = 0.42
        self.open = trade_cls.__from_create__(5, 0.40, 1, SIDE.BUY, POSITION_EFFECT.OPEN, OPTION, 2.0, 0.0)
        self.close = trade_cls.__from_create__(6, 0.45, 1, SIDE.SELL, POSITION_EFFECT.CLOSE, OPTION, 2.0, 0.0)

    def apply(self):
        """The history is emptied after each pair, so that both sides time
        the booking and not the growth of the history (a lot per open)."""
        pos = self.pos
        cash = pos.apply_trade(self.open), pos.apply_trade(self.close)
        history = pos._history_buy_holding_list
        kept = list(history)
        history.clear()
        return cash, pos._buy_old_holding_list, pos._buy_today_holding_list, pos._buy_realized_pnl, kept

    def figures(self):
        p = self.pos
        return (p.margin, p.market_value, p.pnl, p.realtime_daily_pnl, p.buy_quantity, p.buy_avg_holding_price)


def options_main():
    env = setup()
    env.data_source.add_instrument(Instrument(OPTION, "option", contract_multiplier=100, option_type="C",
                                              strike_price=2.5, expiry_date=datetime.datetime(2024, 3, 27)))
    ours, py = Options(DerivsBook, Trade), Options(pm.DerivsBook, pm.Trade)
    assert ours.figures() == py.figures()
    for _ in range(3):                               # the old lot, then today's lots
        assert ours.apply() == py.apply()
        assert ours.figures() == py.figures()
    paths = [("DerivsBook.apply_trade (open+close)", lambda s: s.apply),
             ("DerivsBook figures (6 reads)", lambda s: s.figures)]
    print("%-34s %-26s %-26s %s" % ("path", "ours", "plain Python", "ratio (median, min-max)"))
    for name, pick in paths:
        if ONLY and not any(w in name for w in ONLY):
            continue
        t_ours, t_py, r = rounds.compare(pick(ours), pick(py), rounds=ROUNDS)
        print("%-36s %-26s %-26s %s" % (name, rounds.fmt_ns(t_ours), rounds.fmt_ns(t_py), rounds.fmt_ratio(r)))


if __name__ == "__main__":
    options_main()
