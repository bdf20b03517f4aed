"""The main job end to end, on a synthetic sample data root made on the spot:

1. sample data: the seeded data root (random-walk prices, never market data);
2. a research session: look-ups through the research data API, a query text,
   a factor-cleaning call;
3. a daily backtest: a moving-average cross on two stocks and one futures
   contract, driven bar by bar through the market model;
4. the result scored as a task worker does, and plotted to a PNG.

Run with `./dev demo` (or build/python and host/ on sys.path).
"""
import argparse
import os
import sys
import tempfile

import numpy as np
import pandas as pd
import standin
from qzquant.const import POSITION_EFFECT as PE
from qzquant.const import SIDE
from qzquant.events import EVENT, Event
from zantrix.mod.analyser.plot import plot_result
from zantrix.mod.kelpo import setting
from zantrix.mod.kelpo.research import inquiry_desk as outside
from zantrix.mod.kelpo.research.normal_query.sheet_forge import StrQuery, valuation
from zantrix.mod.kelpo.utils.scrub_kit import factor_clean
from zantrix.mod.stock.bar import BarMap
from zantrix.mod.stock.data.equity_quote_board import EquityQuoteBoard
from zantrix.mod.stock.data.quick_feed import QuickFeed
from zantrix.mod.stock.decider.tax import FutureTax, StockTax
from zantrix.mod.stock.order import Order
from zantrix.mod.stock.position_model.equity_book import EquityBook
from zantrix.mod.stock.position_model.forward_book import ForwardBook
from zantrix.mod.stock.trade import Trade

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python", "support"))
import sample_root  # noqa: E402  the one sample data generator

STOCKS = ["600000.XSHG", "300750.XSHE"]
FUTURE = "IF2406"
INDEX = "000300.XSHG"
FAST, SLOW = 5, 20
CASH = 1_000_000.0


def phase(n, text):
    print("\n[%d/4] %s" % (n, text), flush=True)


# ---- 1. sample data -------------------------------------------------------------

def make_sample_root(base):
    root = sample_root.build(os.path.join(base, "qzquant"))
    setting.INFO_PATH = root   # a user sets data.path in ~/.qzquant/config.yml instead
    return root


# ---- 2. research session --------------------------------------------------------

def research_session():
    from zantrix.mod.stock import inquiry_desk as rd   # reads the data root when first imported

    bar_fields = ["open", "high", "low", "close", "volume"]
    daily = rd.get_price_future(FUTURE, "20240102", "20240429", "1d", bar_fields)
    minutes = rd.get_price_future(FUTURE, "20240422", "20240429 15:00:00", "1m", bar_fields)
    show("IF2406 daily bars", daily.tail(3))
    show("IF2406 minute bars", minutes.head(3))
    # Candles are made from the bars the package's research module answers
    # (outside this repository; host/ has a stand-in that answers filed bars).
    outside.set_bars(FUTURE, "1d", daily)
    outside.set_bars(FUTURE, "1m", minutes)
    show("week candles", rd.get_candle_stick_future(FUTURE, "20240426", "week", bar_fields, bar_count=3))
    show("month candles", rd.get_candle_stick_future(FUTURE, "20240426", "month", bar_fields, bar_count=3))
    show("15-minute candles", rd.get_candle_stick_future(FUTURE, "20240426 10:30", "15m", bar_fields, bar_count=3))
    show("history window: last 5 closes", rd.get_price_stock(STOCKS, None, "20240426", "1d", ["close"], bar_count=5))
    show("dominant gold contract, before and after the switch",
         pd.Series({day: rd.get_futures_dominate("AU", day) for day in ("20240329", "20240426")}))
    show("dividends and splits", rd.get_dividend_information(STOCKS + ["000004.XSHE"], "20240101", "20240426"))
    show("stocks listed", rd.get_all_securities("stock", "20240426"))
    show("query text", StrQuery(valuation.code, valuation.pe_ratio).filter(valuation.pe_ratio < 20).limit(10))
    factors = pd.DataFrame({"code": STOCKS + ["688001.XSHG", "000004.XSHE", "600100.XSHG"],
                            "pe": [8.0, 25.0, 60.0, 400.0, 15.0], "pb": [0.6, 5.1, 7.9, 2.2, 1.4]})
    show("factors cleaned (winsorised, standardised)", factor_clean(factors, "four_point-standardize"))


def show(title, value):
    if isinstance(value, dict):
        value = pd.concat(value, axis=1)
    print("-- %s\n%s" % (title, value))


# ---- 3. backtest ----------------------------------------------------------------

class Backtest:
    """The framework's part of a daily run: the clock, the bar dictionary and
    price board, orders filled whole at the close with their taxes, and the
    positions' day hooks.  The strategy is `rule`."""

    def __init__(self):
        self.env = standin.new_env(source=QuickFeed(), frequency="1d")
        self.bars = self.env.bar_dict = BarMap(self.env.data_proxy, "1d")
        self.env.set_price_board(EquityQuoteBoard())
        self.env.broker.margin_rates[FUTURE] = {"long": 0.12, "short": 0.12}
        self.positions = {code: EquityBook(code) for code in STOCKS}
        self.positions[FUTURE] = ForwardBook(FUTURE)
        self.taxes = {code: StockTax() for code in STOCKS}
        self.taxes[FUTURE] = FutureTax()
        self.cash = CASH
        self.closes = {code: [] for code in self.positions}
        self.values = []   # (date, total value) at each day's settlement

    def run(self, days):
        for day in days:
            self.env.calendar_dt = self.env.trading_dt = day.to_pydatetime().replace(hour=15)
            self.positions[FUTURE].end_settlement()
            self.bars.update_dt(self.env.trading_dt)
            for code in self.positions:
                self.closes[code].append(self.bars[code].close)
                self.rule(code)
            self.settle(day)
        return self.values

    def rule(self, code):
        """Long while the fast average is above the slow one, out (stocks) or
        short (the future) below it."""
        closes = self.closes[code]
        if len(closes) < SLOW:
            return
        want = 1 if np.mean(closes[-FAST:]) > np.mean(closes[-SLOW:]) else -1
        pos = self.positions[code]
        if code == FUTURE:
            held = pos.long_amount - pos.short_amount
            if want * held <= 0:
                self.close_future(pos)
                self.order(code, 1, SIDE.BUY if want > 0 else SIDE.SELL, PE.OPEN)
        elif want > 0 and pos.quantity == 0:
            lots = int(CASH * 0.3 / closes[-1] / 100) * 100
            self.order(code, lots, SIDE.BUY)
        elif want < 0 and pos.sellable > 0:
            self.order(code, pos.sellable, SIDE.SELL)

    def close_future(self, pos):
        if pos.long_amount:
            self.order(FUTURE, pos.long_amount, SIDE.SELL, PE.CLOSE)
        if pos.short_amount:
            self.order(FUTURE, pos.short_amount, SIDE.BUY, PE.CLOSE)

    def order(self, code, quantity, side, effect=None):
        order = Order.__from_create__(code, quantity, side, None, effect)
        order.active()
        price = self.env.price_board.get_close_price(code)
        commission = max(5.0, price * quantity * 0.0003) if code in STOCKS else 10.0 * quantity
        probe = Trade.__from_create__(order.order_id, price, quantity, side, effect, code)
        tax = self.taxes[code].get_tax(probe)
        trade = Trade.__from_create__(order.order_id, price, quantity, side, effect, code, commission, tax)
        order.fill(trade)
        self.positions[code].apply_trade(trade)
        if code in STOCKS:   # stock trades move cash by their value; a future's only by its fees
            self.cash += (-1 if side == SIDE.BUY else 1) * price * quantity
        self.cash -= commission + tax

    def settle(self, day):
        for code in STOCKS:
            self.positions[code].update_last_price(Event(EVENT.SETTLEMENT))
            self.positions[code].apply_settlement()
        fut = self.positions[FUTURE]
        fut.apply_settlement()
        self.cash += fut.daily_pnl   # marked to the settlement price every day
        fut.init_position_state()
        stock_value = sum(self.positions[code].market_value for code in STOCKS)
        self.values.append((day.strftime("%Y%m%d"), self.cash + stock_value))


# ---- 4. scoring and the plot ----------------------------------------------------

def score(values):
    """As a task worker does: a measure object for the market, the benchmark
    loaded for the run's dates, then every measure of the value list."""
    from zantrix.mod.kelpo.modules.vxcelery_utils.holding_kit import get_holding_scorer

    scorer = get_holding_scorer("STOCK")
    flag, message = scorer.load(values[0][0], values[-1][0], INDEX)
    assert flag, message
    flag, measures = scorer.batchMeasure(values)
    assert flag, measures
    return pd.Series(measures[INDEX], name="measure")


def print_measures(measures):
    """One line per measure: its key, its readable name, its value (counts as
    whole numbers, the rest to four places)."""
    from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer

    names = HoldingScorer().getMeasureNameDict()
    width = max(len(key) for key in measures.index)
    for key, value in measures.items():
        name = names.get(key, "")
        shown = "%d" % value if name.endswith("次数") and value == value else "%.4f" % value
        # Readable names are CJK: pad by display width, two columns a character.
        pad = 24 - sum(2 if ord(ch) > 0x2E7F else 1 for ch in name)
        print("%-*s  %s%s %12s" % (width, key, name, " " * max(pad, 1), shown))


def plot(values, benchmark, measures, out):
    days = pd.DatetimeIndex([d for d, _ in values])
    unit = np.array([v for _, v in values]) / CASH
    bench = benchmark.reindex(days).ffill().to_numpy()
    summary = {
        "strategy_name": "ma_cross", "strategy_file": "demo.py",
        "total_returns": measures["yield"], "annualized_returns": measures["annual_yield"],
        "benchmark_total_returns": measures["benchmark_yield"],
        "benchmark_annualized_returns": measures["benchmark_annual_yield"],
        "alpha": measures["alpha"], "beta": measures["beta"], "sharpe": measures["sharpe_ratio"],
        "sortino": measures["sortino"], "information_ratio": measures["information_ratio"],
        "volatility": measures["volatility"], "max_drawdown": measures["max_drawdown"],
        "tracking_error": measures["tracking_error"], "downside_risk": measures["downside_risk"],
    }
    result = {
        "summary": summary,
        "portfolio": pd.DataFrame({"unit_net_value": unit, "units": CASH}, index=days),
        "benchmark_portfolio": pd.DataFrame({"unit_net_value": bench / bench[0]}, index=days),
    }
    plot_result(result, show_windows=False, savefile=out)
    return os.path.join(out, "ma_cross.png")


def main(argv=None):
    pd.set_option("display.width", 120)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="demo-output", help="folder for the figure (default: ./demo-output)")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)

    with tempfile.TemporaryDirectory() as base:
        phase(1, "sample data: a seeded synthetic data root")
        root = make_sample_root(base)
        print(root)

        phase(2, "research session")
        research_session()

        phase(3, "daily backtest: moving-average cross on %s and %s" % (", ".join(STOCKS), FUTURE))
        from zantrix.mod.stock import inquiry_desk as rd

        index = rd.get_price_stock([INDEX], "20240102", "20240429", "1d", ["close"])[INDEX]
        days = index.index
        values = Backtest().run(days)
        print("%d days, final value %.2f" % (len(values), values[-1][1]))

        phase(4, "scoring and the result plot")
        measures = score(values)
        print_measures(measures)
        png = plot(values, index["close"], measures, os.path.abspath(args.out))
        print("figure:", png)


if __name__ == "__main__":
    main()
