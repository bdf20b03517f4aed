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
from zantrix.mod.stock.decider.tax import StockTax  # noqa: E402
from zantrix.mod.stock.model import Instrument  # noqa: E402
from zantrix.mod.stock.order import LimitOrder, Order  # noqa: E402
from zantrix.mod.stock.position_model.equity_book import EquityBook  # noqa: E402
from zantrix.mod.stock.trade import Trade  # noqa: E402

STOCK = "000001.XSHE"
DAY = datetime.datetime(2024, 1, 2, 9, 31)
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "15"))


def setup():
    env = standin.new_env()
    env.data_source.add_instrument(Instrument(STOCK, "CS"))
    env.set_price_board(standin.ManualPriceBoard())
    env.calendar_dt = env.trading_dt = DAY
    return env


class Side:
    """One implementation of the paths: ours or the plain-Python one."""

    def __init__(self, order_cls, limit_cls, trade_cls, tax_cls, equity_cls):
        self.Order, self.LimitOrder, self.Trade, self.tax = order_cls, limit_cls, trade_cls, tax_cls()
        self.EquityBook = equity_cls
        self.stock = equity_cls(STOCK)
        self.stock._last_price = 10.6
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


def main():
    setup()
    ours = Side(Order, LimitOrder, Trade, StockTax, EquityBook)
    py = Side(pm.Order, pm.LimitOrder, pm.Trade, pm.StockTax, pm.EquityBook)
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
        ("stock fill chain", lambda s: s.chain),
    ]
    print("CPython floor, an empty method call: %s" % rounds.fmt_ns(floor))
    print("%-34s %-26s %-26s %s" % ("path", "ours", "plain Python", "ratio (median, min-max)"))
    for name, pick in paths:
        t_ours, t_py, r = rounds.compare(pick(ours), pick(py), rounds=ROUNDS)
        print("%-34s %-26s %-26s %s" % (name, rounds.fmt_ns(t_ours), rounds.fmt_ns(t_py), rounds.fmt_ratio(r)))


if __name__ == "__main__":
    main()
