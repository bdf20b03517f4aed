"""A market run for tests of the market model: the memory data source with
instruments and bars, the bar dictionary (BarMap) and the stock price board
(EquityQuoteBoard) on the environment, and a clock that moves the run to a bar
time.

    def test_x(market_run):
        run = market_run("1m")
        run.add(Instrument("000001.XSHE", "CS"), daily=[...], minute=[...])
        run.at("2024-01-03 09:31")
        run.bar_map["000001.XSHE"].close, run.board.get_last_price("000001.XSHE")
"""
import pandas as pd
import pytest

import standin


class MarketRun:
    def __init__(self, frequency="1d", **base):
        from zantrix.mod.stock.bar import BarMap
        from zantrix.mod.stock.data.equity_quote_board import EquityQuoteBoard

        self.env = standin.new_env(frequency=frequency, **base)
        self.source = self.env.data_source
        self.proxy = self.env.data_proxy
        self.bar_map = BarMap(self.proxy, frequency)
        self.env.bar_dict = self.bar_map
        self.board = EquityQuoteBoard()
        self.env.set_price_board(self.board)

    def add(self, instrument, daily=(), minute=(), in_universe=True):
        """Adds an instrument with its day and minute rows (mappings with a
        "datetime"); it joins the strategy's universe unless told not to."""
        self.source.add_instrument(instrument)
        if daily:
            self.source.add_bars(instrument.order_book_id, "1d", daily)
        if minute:
            self.source.add_bars(instrument.order_book_id, "1m", minute)
        if in_universe:
            self.env.universe.append(instrument.order_book_id)
        return instrument

    def trading_dates(self, *dates):
        self.source.set_trading_dates(dates)

    def at(self, dt):
        """Moves the run to a bar time: calendar and trading time, and the
        bar dictionary.  Text is read as a plain datetime; any datetime (a
        custom bar time among them) is used as given."""
        if isinstance(dt, str):
            dt = pd.Timestamp(dt).to_pydatetime()
        self.env.calendar_dt = dt
        self.env.trading_dt = dt
        self.bar_map.update_dt(dt)
        return dt


@pytest.fixture
def market_run():
    """A factory: market_run(frequency="1d", **config_base) gives a MarketRun
    on a fresh environment."""
    return MarketRun
