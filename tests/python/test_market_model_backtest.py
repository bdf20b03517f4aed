"""The whole market model in one small daily backtest on the stand-in
framework: bars and the bar dictionary, the price board, orders and their
fills, taxes, and a stock, a futures and an option position driven through
three trading days the way the framework drives them, persisted and resumed
half way, with every figure checked against a hand computation."""
import datetime

import pytest

from qzquant.const import ORDER_STATUS, SIDE
from qzquant.const import POSITION_EFFECT as PE
from qzquant.events import EVENT, Event
from zantrix.mod.stock.decider.tax import FutureTax, OptionTax, StockTax
from zantrix.mod.stock.model import Instrument
from zantrix.mod.stock.order import Order
from zantrix.mod.stock.position_model.derivs_book import DerivsBook
from zantrix.mod.stock.position_model.equity_book import EquityBook
from zantrix.mod.stock.position_model.forward_book import ForwardBook
from zantrix.mod.stock.trade import Trade

STOCK, FUT, OPT = "600000.XSHG", "IF2401", "10006001.XSHG"
DAYS = ["2024-01-02", "2024-01-03", "2024-01-04"]
# open, close (and settle, prev_settle) of each day
BARS = {
    STOCK: [(10.0, 10.2), (10.3, 10.5), (10.4, 10.1)],
    FUT: [(3500.0, 3510.0, 3508.0, None), (3512.0, 3530.0, 3525.0, 3508.0), (3520.0, 3490.0, 3495.0, 3525.0)],
    OPT: [(0.050, 0.052, 0.051, None), (0.055, 0.060, 0.058, 0.051), (0.057, 0.049, 0.050, 0.058)],
}


class Backtest:
    """The framework's part: the clock, the matching of orders at the bar's
    close through the price board, taxes, the broker's open orders and the
    positions' day hooks."""

    def __init__(self, run):
        self.run, self.env = run, run.env
        stock = Instrument(STOCK, "CS", symbol="浦发银行")
        run.add(stock, daily=[dict(datetime=d, open=o, close=c, high_limit=round(o * 1.1, 2),
                                   low_limit=round(o * 0.9, 2)) for d, (o, c) in zip(DAYS, BARS[STOCK])])
        for instrument in (Instrument(FUT, "futures", contract_multiplier=300, underlying_symbol="IF"),
                           Instrument(OPT, "option", contract_multiplier=10000, option_type="C", strike_price=2.5,
                                      underlying_symbol="510050.XSHG", expiry_date=datetime.datetime(2024, 1, 4))):
            rows = []
            for d, (o, c, s, p) in zip(DAYS, BARS[instrument.order_book_id]):
                rows.append(dict(datetime=d, open=o, close=c, settle=s, **({} if p is None else {"prev_settle": p})))
            run.add(instrument, daily=rows)
        run.trading_dates(*DAYS)
        self.env.broker.margin_rates[FUT] = {"long": 0.12, "short": 0.12}
        self.taxes = {STOCK: StockTax(), FUT: FutureTax(), OPT: OptionTax()}
        self.stock, self.fut, self.opt = EquityBook(STOCK), ForwardBook(FUT), DerivsBook(OPT)
        self.records = []          # the fills' output records
        self.futures_days = []     # the futures position's profit of each settled day

    @property
    def positions(self):
        return {STOCK: self.stock, FUT: self.fut, OPT: self.opt}

    def before_trading(self, day):
        self.env.calendar_dt = self.env.trading_dt = datetime.datetime.fromisoformat(day + " 08:30")
        self.opt.start_before_trading()
        self.fut.end_settlement()
        self.opt.end_settlement()

    def bar(self, day):
        self.opt.end_before_trading()
        self.run.at(day + " 15:00")
        self.stock.update_last_price(Event(EVENT.BAR))
        self.opt.update_last_price()
        return self.run.bar_map

    def order(self, code, quantity, side, effect=None, commission=0.0):
        """An order filled whole at the board's fill price (the bar's close)."""
        order = Order.__from_create__(code, quantity, side, None, effect)
        if code == STOCK:
            self.stock.on_order_pending_new_(order)
        order.active()
        self.env.broker.open_orders.setdefault(code, []).append(order)
        closable = {c: self._closable(c) for c in (FUT, OPT)}
        price = self.env.price_board.get_close_price(code)
        probe = Trade.__from_create__(order.order_id, price, quantity, side, effect, code)
        tax = self.taxes[code].get_tax(probe)
        trade = Trade.__from_create__(order.order_id, price, quantity, side, effect, code, commission, tax)
        order.fill(trade)
        self.env.broker.open_orders[code].remove(order)
        change = self.positions[code].apply_trade(trade)
        self.records.append(trade.output_json())
        assert order.status is ORDER_STATUS.FILLED and order.filled_quantity == quantity
        return order, trade, change, closable

    def _closable(self, code):
        pos = self.positions[code]
        return pos.closable_buy_quantity, pos.closable_sell_quantity

    def settle(self):
        self.stock.update_last_price(Event(EVENT.SETTLEMENT))
        self.stock.apply_settlement()
        self.fut.apply_settlement()
        self.futures_days.append(self.fut.daily_pnl)
        self.opt.record_holding_price()
        self.opt.start_settlement()
        self.opt.update_settle_price()
        self.opt.apply_settlement()

    def after_trading(self):
        self.fut.init_position_state()

    def resume(self, orders, trades):
        """The framework persists everything and a new process restores it."""
        states = {code: pos.get_state() for code, pos in self.positions.items()}
        self.stock, self.fut, self.opt = EquityBook(STOCK), ForwardBook(FUT), DerivsBook(OPT)
        for code, pos in self.positions.items():
            pos.set_state(states[code])
            assert pos.get_state() == states[code]
        for record in orders + trades:
            copy = type(record)()
            copy.set_state(record.get_state())
            assert copy.get_state() == record.get_state()


def test_three_day_backtest_of_the_market_model(market_run):
    bt = Backtest(market_run("1d"))
    stock, fut, opt = bt.stock, bt.fut, bt.opt

    # --- day 1: buy stock, go long futures, buy calls ---------------------------
    bt.before_trading(DAYS[0])
    assert opt.last_price != opt.last_price                      # nothing known before the first bar
    bars = bt.bar(DAYS[0])
    assert (bars[STOCK].close, bars[FUT].settle, bars[OPT].open) == (10.2, 3508.0, 0.050)
    assert opt.last_price == 0.050 and fut.last_price == 3500.0     # a day bar's last is its open
    _, buy, _, _ = bt.order(STOCK, 1000, SIDE.BUY, commission=5.0)
    assert buy.tax == 0 and stock.sellable == 0                   # bought today: locked
    _, _, change, _ = bt.order(FUT, 2, SIDE.BUY, PE.OPEN, commission=10.0)
    assert change == pytest.approx(-2 * 300 * 3510 * 0.12)
    _, _, change, _ = bt.order(OPT, 5, SIDE.BUY, PE.OPEN, commission=2.5)
    assert change == pytest.approx(-5 * 10000 * 0.052)           # the whole premium
    bt.settle()
    assert stock.pnl == pytest.approx(1000 * (10.2 - 10.205))
    assert fut.daily_pnl == pytest.approx((3508 - 3510) * 2 * 300)
    assert fut.margin == pytest.approx(3508 * 2 * 300 * 0.12)
    assert opt.pnl == pytest.approx((0.051 - 0.052) * 5 * 10000) == pytest.approx(opt.buy_daily_pnl)
    assert opt.margin == pytest.approx(0.051 * 5 * 10000) and opt.realtime_daily_pnl == pytest.approx(0)
    bt.after_trading()

    # --- day 2: sell part of the stock, close a future, roll calls into a spread
    bt.before_trading(DAYS[1])
    assert opt.last_price == 0.051                               # yesterday's settlement price
    assert opt.prev_settle_price == 0.051 and not opt.is_expired()
    bt.bar(DAYS[1])
    assert opt.last_price == 0.055 and opt.buy_holding_pnl == pytest.approx((0.055 - 0.051) * 5 * 10000)
    assert stock.sellable == 1000
    sell_order, sell, _, _ = bt.order(STOCK, 400, SIDE.SELL, commission=5.0)
    assert sell.tax == pytest.approx(10.5 * 400 * 0.001) and stock.quantity == 600 and stock._frozen == 0
    fut_order, fut_close, change, closable = bt.order(FUT, 1, SIDE.SELL, PE.CLOSE, commission=10.0)
    assert closable[FUT] == (1, 0)                               # the pending close tied up one contract
    assert fut_close.tax == 0 and fut.realized_pnl == pytest.approx((3530 - 3508) * 300)
    assert change == pytest.approx(3508 * 300 * 0.12 + (3530 - 3508) * 300)
    opt_order, _, change, closable = bt.order(OPT, 3, SIDE.SELL, PE.CLOSE, commission=1.5)
    assert closable[OPT] == (2, 0) and change == pytest.approx(3 * 0.051 * 10000)
    assert opt.buy_realized_pnl == pytest.approx((0.060 - 0.051) * 3 * 10000)
    _, write, change, _ = bt.order(OPT, 2, SIDE.SELL, PE.OPEN, commission=1.0)
    assert change == pytest.approx(-2 * 0.060 * 10000) and (opt.buy_quantity, opt.sell_quantity) == (2, 2)
    bt.settle()
    avg = 10.205 + (5.0 + 4.2) / 600                              # a sale's fees spread over what is left
    assert stock.avg_price == pytest.approx(avg) and stock.pnl == pytest.approx(600 * (10.5 - avg))
    assert fut.daily_pnl == pytest.approx((3525 - 3508) * 300 + (3530 - 3508) * 300)
    assert (opt.buy_pnl, opt.sell_pnl) == pytest.approx((1800 + 1160 - 2600, 1200 - 1160))   # by cash
    assert opt.sell_realized_pnl == 0 and opt.buy_realized_pnl == pytest.approx(270.0)
    assert opt.margin == pytest.approx((2 + 2) * 0.058 * 10000)
    bt.after_trading()

    # --- a new process resumes from the persisted state -------------------------
    bt.resume([sell_order, fut_order, opt_order], [sell, fut_close, write])
    stock, fut, opt = bt.stock, bt.fut, bt.opt

    # --- day 3: the calls expire; close both sides, keep the rest ----------------
    bt.before_trading(DAYS[2])
    assert opt.last_price == 0.058                               # the settlement price is not persisted:
    assert opt.is_expired()                                      # it comes back from the data source
    bt.bar(DAYS[2])
    assert opt.markup == pytest.approx((0.057 - 0.058) / 0.058)
    bt.order(OPT, 2, SIDE.SELL, PE.CLOSE)
    bt.order(OPT, 2, SIDE.BUY, PE.CLOSE)
    assert (opt.buy_quantity, opt.sell_quantity, opt.margin) == (0, 0, 0) and opt.output_json() == []
    assert (opt.buy_realized_pnl, opt.sell_realized_pnl) == pytest.approx((-180.0, 180.0))
    bt.settle()
    assert (opt.buy_pnl, opt.sell_pnl) == pytest.approx((1800 + 980 - 2600, 1200 - 980))
    assert opt._buy_old_holding_list == [(0.050, 0)] and opt.pnl == pytest.approx(400.0)
    assert fut.daily_pnl == pytest.approx((3495 - 3525) * 300)
    assert stock.pnl == pytest.approx(600 * (10.1 - avg))
    bt.after_trading()

    # --- what the run leaves: positions, records and money ----------------------
    records = [r for pos in bt.positions.values() for r in pos.output_json()]
    assert [(r["asset_code"], r["pos_amount"]) for r in records] == [(STOCK, 600), (FUT, 1)]
    assert records[1]["pos_direction"] == "LONG" and records[1]["pos_value"] == pytest.approx(3495 * 300)
    assert [(r["asset_code"], r["trade_amount"]) for r in bt.records] == [
        (STOCK, 1000), (FUT, 2), (OPT, 5), (STOCK, -400), (FUT, -1), (OPT, -3), (OPT, -2), (OPT, -2), (OPT, 2)]
    # The futures days add up to the profit by cash: 20 points on the contract
    # sold, -15 on the one held at the last settlement.
    assert sum(bt.futures_days) == pytest.approx((3530 - 3510) * 300 + (3495 - 3510) * 300)
    assert fut.margin == pytest.approx(3495 * 300 * 0.12) and fut.buy_old_quantity == 1
    # Each option side's profit, by cash: premiums received less premiums paid.
    assert opt.pnl == pytest.approx((1800 + 980 - 2600) + (1200 - 980))
    assert stock.transaction_cost == pytest.approx(5.0 + 5.0 + 4.2)
