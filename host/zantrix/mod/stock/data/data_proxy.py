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
        return self._data_source.find_instrument(key)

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
