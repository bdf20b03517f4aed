"""Stand-in for the package's data proxy: answers from the data source it is
built around (the process-wide QuickFeed in a real run, a MemorySource in
tests)."""
import datetime

import numpy as np
import pandas as pd


class DataProxy:
    def __init__(self, data_source):
        self._data_source = data_source

    def instruments(self, key):
        """The record of a code, or None when the data source has none."""
        source = self._data_source
        if hasattr(source, "find_instrument"):
            return source.find_instrument(key)
        return source.instrument_dict.get(key)

    def get_bar(self, order_book_id, dt, frequency="1d"):
        from zantrix.mod.stock.bar import BarObject

        instrument = self.instruments(order_book_id)
        if instrument is None:
            return None
        record = self._data_source.get_bar(instrument, dt, frequency)
        if record is None:
            return None
        return BarObject(instrument, record, dt)

    def get_prev_close(self, order_book_id, dt, frequency="1d"):
        return self._data_source.get_pre_close_price(self.instruments(order_book_id), dt)

    def get_prev_settlement(self, order_book_id, dt):
        return self._data_source.get_pre_settle_price(self.instruments(order_book_id), dt)

    def get_settle_price(self, order_book_id, date):
        return self._data_source.get_settle_price(self.instruments(order_book_id), date)

    def get_previous_trading_date(self, date):
        return self._data_source.get_pre_trade_date(date)

    def get_trading_dates(self, start, end):
        dates = self._data_source.get_trading_calendar()
        return dates[(dates >= pd.Timestamp(start)) & (dates <= pd.Timestamp(end))]

    def fast_history(self, order_book_id, bar_count, frequency, fields, dt):
        return self._data_source.history_bars(self.instruments(order_book_id), bar_count, frequency, fields, dt)

    def get_dividend_by_book_date(self, order_book_id, date):
        return self._data_source.dividend_by_book_date(order_book_id, date)

    def get_split_by_ex_date(self, order_book_id, date):
        return self._data_source.split_by_ex_date(order_book_id, date)

    def is_st_stock(self, order_book_id, dt):
        return self._data_source.is_st(order_book_id, dt)

    # -- what the research module asks of it ---------------------------------

    @property
    def _dividends(self):
        """The corporate-action cache of the wrapped data source."""
        return self._data_source._dividends

    def _calendar(self):
        return pd.DatetimeIndex(self._data_source.get_trading_calendar())

    def previous_execution_day(self, ts):
        """The trading day before the day of `ts`, as a timestamp."""
        days = self._calendar()
        day = pd.Timestamp(ts).normalize()
        before = days[days < day]
        if len(before) == 0:
            raise ValueError("no trading day before {}".format(day.date()))
        return before[-1]

    def ensure_execution_day(self, ts, direction=-1):
        """The day of `ts` when it is a trading day, else the nearest trading
        day before it (direction -1) or after it (1)."""
        days = self._calendar()
        day = pd.Timestamp(ts).normalize()
        if day in days:
            return day
        side = days[days < day] if direction < 0 else days[days > day]
        if len(side) == 0:
            raise ValueError("no trading day {} {}".format("before" if direction < 0 else "after", day.date()))
        return side[-1] if direction < 0 else side[0]

    def get_futures_info(self, code, date):
        return self._data_source.get_futures_info(code, date)

    def get_future_contracts(self, underlying_symbol, date):
        """Codes of the variety's contracts listed on `date`, earliest expiry
        first (by de-listing date, then code)."""
        day = pd.Timestamp(date).normalize()
        found = []
        for record in self._data_source.get_all_instruments():
            variety = getattr(record, "underlying_symbol", None) or getattr(record, "futures_variety_code", None)
            if variety != underlying_symbol:
                continue
            if record.type not in ("futures", "FUTURE"):
                continue
            listed = pd.Timestamp(getattr(record, "listed_date", "1900-01-01"))
            gone = pd.Timestamp(getattr(record, "de_listed_date", "2200-01-01"))
            if listed <= day <= gone:
                found.append((gone, record.order_book_id))
        return [code for _, code in sorted(found)]

    def get_ticks(self, code, start, end, fields):
        return self._data_source.get_ticks(self.instruments(code), start, end, fields)
