"""A daily run of 3,000 stocks over 40 trading days: ours against a
plain-Python version of the same classes (bench/py_market_model.py), on the
same host stand-ins.

Each day the bar dictionary moves on; the strategy reads every stock's
`is_trading`, `open` and `close`, values its holdings by their bars' close,
sells the ten names it has held longest and buys ten new ones (order, trade,
tax, fill, booking).  Both sides run the same strategy code over the same
data: only the classes differ.  The bars come from the stand-in data source
(MemorySource), and again from a prepared dict of records (so the data
source's own cost does not hide the bars').  The results (the daily values,
every position, every order's state) are checked equal before timing; the
time per simulated day is compared in interleaved rounds.  Goal: <= 0.9x.
Beside each run, its floor: the data-proxy calls alone (see floor_run).

Then the bar members one by one against the plain-Python bar.

STOCKS, DAYS and BENCH_ROUNDS (environment) change the size."""
import datetime
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import py_market_model as pm  # noqa: E402
import rounds  # noqa: E402
import standin  # noqa: E402
from qzquant.const import SIDE  # noqa: E402
from standin.source import MemorySource  # noqa: E402
from zantrix.mod.stock import bar as ours_bar  # noqa: E402
from zantrix.mod.stock.data.data_proxy import DataProxy  # noqa: E402
from zantrix.mod.stock.decider.tax import StockTax  # noqa: E402
from zantrix.mod.stock.model import Instrument  # noqa: E402
from zantrix.mod.stock.order import LimitOrder, Order  # noqa: E402
from zantrix.mod.stock.position_model.equity_book import EquityBook  # noqa: E402
from zantrix.mod.stock.trade import Trade  # noqa: E402

STOCKS = int(os.environ.get("STOCKS", "3000"))
DAYS = int(os.environ.get("DAYS", "40"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
TURNOVER = 10  # names sold and bought each day
HOLDINGS = 100  # names bought on the first day
LOT = 100


def codes(n):
    return ["%06d.%s" % (i + 1, "XSHE" if i % 2 else "XSHG") for i in range(n)]


def trading_days():
    first = datetime.date(2024, 1, 2)
    out, d = [], first
    while len(out) < DAYS:
        if d.weekday() < 5:
            out.append(d)
        d += datetime.timedelta(days=1)
    return out


def make_bars(codes, days):
    """Seeded random walks: one daily record per stock and day (a few
    suspended days with no volume)."""
    rng = np.random.default_rng(7)
    steps = rng.normal(0.0, 0.02, size=(len(codes), len(days)))
    base = rng.uniform(5.0, 50.0, size=len(codes))
    closes = np.round(base[:, None] * np.exp(np.cumsum(steps, axis=1)), 2)
    opens = np.round(closes * (1 + rng.normal(0.0, 0.005, size=closes.shape)), 2)
    volume = np.where(rng.random(closes.shape) < 0.02, 0.0, rng.integers(1_000, 1_000_000, size=closes.shape))
    out = {}
    for i, code in enumerate(codes):
        rows = []
        for j, day in enumerate(days):
            rows.append({"datetime": datetime.datetime.combine(day, datetime.time()), "open": float(opens[i, j]),
                         "close": float(closes[i, j]), "high": float(max(opens[i, j], closes[i, j])),
                         "low": float(min(opens[i, j], closes[i, j])), "volume": float(volume[i, j]),
                         "turnover": float(volume[i, j] * closes[i, j])})
        out[code] = rows
    return out


class BarProxy(DataProxy):
    """The stand-in data proxy handing out bars of the side's own class
    (the stand-in imports ours at each call; here both sides pay the same)."""

    bar_class = None

    def get_bar(self, order_book_id, dt, frequency="1d"):
        instrument = self.instruments(order_book_id)
        if instrument is None:
            return None
        record = self._data_source.get_bar(instrument, dt, frequency)
        if record is None:
            return None
        return self.bar_class(instrument, record, dt)


class PreparedSource(MemorySource):
    """The same bars, handed out from a dict of records by (code, bar time)."""

    def prepare(self, times):
        self.prepared = {}
        for (code, letter), rows in self.bars.items():
            for row, t in zip(rows, times):
                self.prepared[(code, t)] = row

    def get_bar(self, instrument, dt, frequency):
        return self.prepared.get((instrument.order_book_id, dt))


class Side:
    """One run of the strategy over one side's classes."""

    def __init__(self, name, env, bar_cls, map_cls, order_cls, limit_cls, trade_cls, tax_cls, book_cls):
        self.name, self.env = name, env
        self.Bar, self.Map = bar_cls, map_cls
        self.Order, self.LimitOrder, self.Trade, self.tax, self.Book = order_cls, limit_cls, trade_cls, tax_cls(), book_cls

    def run(self, codes, days):
        env = self.env
        proxy = BarProxy(env.data_source)
        proxy.bar_class = self.Bar
        bar_map = self.Map(proxy, "1d")
        env.bar_dict = bar_map
        held = {}          # code -> position, in buying order (oldest first)
        orders = []
        values = []
        candidates = iter(codes)
        # Smaller universes (the growth runs) hold and trade in proportion.
        holdings = min(HOLDINGS, max(1, len(codes) // 30))
        turnover = min(TURNOVER, max(1, holdings // 10))
        Book = self.Book
        for dt in days:
            env.calendar_dt = env.trading_dt = dt
            bar_map.update_dt(dt)
            prices = {}
            for code in codes:
                bar = bar_map[code]
                if bar.is_trading:
                    prices[code] = (bar.open, bar.close)
            value = 0.0
            for code, pos in held.items():
                value += pos.quantity * bar_map[code].close
            values.append(value)
            sold = [code for code in held if code in prices][:turnover]
            for code in sold:
                pos = held.pop(code)
                orders.append(self.deal(code, pos.quantity, SIDE.SELL, prices[code][1], pos))
            bought, wanted, looked = 0, turnover if held else holdings, 0
            while bought < wanted and looked < 2 * len(codes):
                code = next(candidates, None)
                looked += 1
                if code is None:
                    candidates = iter(codes)
                    continue
                if code in held or code not in prices:
                    continue
                pos = Book(code)
                held[code] = pos
                orders.append(self.deal(code, LOT * (1 + bought % 10), SIDE.BUY, prices[code][1], pos))
                bought += 1
        return values, held, orders

    def deal(self, code, quantity, side, price, pos):
        """An order for the whole quantity, filled at once with its tax, booked."""
        order = self.Order.__from_create__(code, quantity, side, self.LimitOrder(price), None)
        probe = self.Trade.__from_create__(order.order_id, price, quantity, side, None, code)
        tax = self.tax.get_tax(probe)
        trade = self.Trade.__from_create__(order.order_id, price, quantity, side, None, code, 5.0, tax)
        order.fill(trade)
        pos.apply_trade(trade)
        return order


def outcome(result):
    values, held, orders = result
    positions = {code: (p.quantity, p.avg_price, p._transaction_cost) for code, p in held.items()}
    deals = [(o.order_book_id, o.quantity, o.side, o.status, o.avg_price, o.transaction_cost) for o in orders]
    return values, list(positions.items()), deals


def setup(source, stocks):
    env = standin.new_env(frequency="1d", source=source)
    all_codes = codes(stocks)
    days = trading_days()
    bars = make_bars(all_codes, days)
    for code in all_codes:
        env.data_source.add_instrument(Instrument(code, "CS"))
        env.data_source.add_bars(code, "1d", bars[code])
    env.data_source.set_trading_dates(days)
    # Bar times as the framework gives them: the close of each day.
    times = [datetime.datetime.combine(d, datetime.time(15, 0)) for d in days]
    if isinstance(source, PreparedSource):
        source.prepare(times)
    return env, all_codes, times


def sides(env):
    ours = Side("ours", env, ours_bar.BarObject, ours_bar.BarMap, Order, LimitOrder, Trade, StockTax, EquityBook)
    py = Side("py", env, pm.BarObject, pm.BarMap, pm.Order, pm.LimitOrder, pm.Trade, pm.StockTax, pm.EquityBook)
    return ours, py


def race(label, source, stocks=STOCKS, rounds_=ROUNDS):
    env, all_codes, times = setup(source, stocks)
    ours, py = sides(env)

    def run(side):
        env.data_source.calls.clear()
        return side.run(all_codes, times)

    a, b = outcome(run(ours)), outcome(run(py))
    assert a == b, "the two sides disagree"
    assert len(a[2]) > 0 and a[0][-1] > 0
    floor = floor_run(env, all_codes, times)
    t = rounds.interleaved({"ours": lambda: run(ours), "py": lambda: run(py), "floor": floor}, rounds=rounds_,
                           number=1)
    per_day = {k: [x / len(times) for x in v] for k, v in t.items()}
    print("%-44s ours %s  plain Python %s  ratio %s" % (
        label, fmt_ms(per_day["ours"]), fmt_ms(per_day["py"]), rounds.fmt_ratio(rounds.ratios(t["ours"], t["py"]))))
    print("%-44s floor %s  floor / plain Python %s" % (
        "", fmt_ms(per_day["floor"]), rounds.fmt_ratio(rounds.ratios(t["floor"], t["py"]))))
    return per_day


def floor_run(env, all_codes, times):
    """What no bar dictionary can skip: each stock's two data-proxy calls a
    day (`instruments`, then `get_bar`, which builds our bar), made straight
    from Python, with no cache, no bar read and no strategy.  Its ratio to
    the plain-Python run bounds from below what any classes could reach."""
    proxy = BarProxy(env.data_source)
    proxy.bar_class = ours_bar.BarObject
    instruments, get_bar = proxy.instruments, proxy.get_bar

    def run():
        env.data_source.calls.clear()
        for dt in times:
            for code in all_codes:
                get_bar(instruments(code).order_book_id, dt, "1d")
    return run


def fmt_ms(values):
    med, lo, hi = rounds.spread(values)
    return "%6.2f ms/day (%.2f-%.2f)" % (med * 1e3, lo * 1e3, hi * 1e3)


# --- the bar members ------------------------------------------------------

MEMBERS = ["open", "close", "low", "high", "volume", "turnover", "settle", "open_interest", "is_trading", "last",
           "datetime", "symbol", "symbol_alias", "instrument", "high_limit", "low_limit", "prev_close", "is_st",
           "is_paused", "avg_price", "daily_bar"]


def members():
    env = standin.new_env(frequency="1d")
    stock = Instrument("000001.XSHE", "CS", symbol="平安银行")
    env.data_source.add_instrument(stock)
    record = {"open": 10.0, "close": 10.5, "low": 9.9, "high": 10.8, "volume": 1000.0, "turnover": 10300.0,
              "settle": 10.4, "open_interest": 0.0, "trade_date": 1704153600000000000, "high_limit": 11.55,
              "low_limit": 9.45, "prev_close": 10.2, "is_st": 0, "is_paused": 0}
    bare = {k: v for k, v in record.items() if k != "high_limit"}  # the limit from the day bar (itself)
    dt = datetime.datetime(2024, 1, 2, 15, 0)
    cases = [(m, m, dt) for m in MEMBERS]
    cases += [("datetime (from the record)", "datetime", None), ("last (minute run)", "last", dt),
              ("high_limit (from the day bar)", "high_limit", dt)]
    print("%-28s %-26s %-26s %s" % ("member", "ours", "plain Python", "ratio (median, min-max)"))
    for label, member, when in cases:
        env.config.base.frequency = "1m" if "minute" in label else "1d"
        data = bare if "day bar" in label else record
        mine = ours_bar.BarObject(stock, data, when)
        theirs = pm.BarObject(stock, data, when)
        a, b = getattr(mine, member), getattr(theirs, member)
        assert a == b or (a is mine and b is theirs) or (a != a and b != b), label
        t_ours, t_py, r = rounds.compare_stmt("b.%s" % member, {"b": mine}, {"b": theirs}, number=20_000,
                                              rounds=15)
        print("%-28s %-26s %-26s %s" % (label, rounds.fmt_ns(t_ours), rounds.fmt_ns(t_py), rounds.fmt_ratio(r)))
    env.config.base.frequency = "1d"
    t_ours, t_py, r = rounds.compare_stmt("B(i, r, d)", {"B": ours_bar.BarObject, "i": stock, "r": record, "d": dt},
                                          {"B": pm.BarObject, "i": stock, "r": record, "d": dt}, number=20_000,
                                          rounds=15)
    print("%-28s %-26s %-26s %s" % ("BarObject(...)", rounds.fmt_ns(t_ours), rounds.fmt_ns(t_py), rounds.fmt_ratio(r)))


def main():
    print(rounds.load_line())
    print("%d stocks, %d trading days, %d rounds" % (STOCKS, DAYS, ROUNDS))
    t0 = time.perf_counter()
    race("bars from the stand-in data source", MemorySource())
    per_day = race("bars from a prepared dict of records", PreparedSource())
    # Growth: the same run on a tenth and a hundredth of the stocks (time per
    # stock and day should stay flat).
    for n in (max(1, STOCKS // 100), max(1, STOCKS // 10)):
        race("  the same, %d stocks" % n, PreparedSource(), stocks=n)
    med = rounds.spread(per_day["ours"])[0]
    print("  ours per stock and day at %d stocks: %.2f us" % (STOCKS, med / STOCKS * 1e6))
    members()
    print(rounds.load_line())
    print("(%.0f s)" % (time.perf_counter() - t0))


if __name__ == "__main__":
    main()
