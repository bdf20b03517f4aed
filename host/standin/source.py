"""An in-memory historical data source with the operations the market model
reads of the process-wide data source."""
import bisect
import datetime
import math

import numpy as np
import pandas as pd

NS_PER_DAY = 86_400 * 10**9


def ns(value):
    """int64 nanoseconds of a time given as text, date, datetime, Timestamp or int."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return int(value)
    return int(pd.Timestamp(value).value)


def _midnight(t):
    return t - t % NS_PER_DAY


class MemorySource:
    """Bars are kept per (code, letter) with the letter "d" (daily), "m"
    (minute) or "k" (tick), as rows (mappings) sorted by their "datetime"
    (int64 ns); each row also carries "trade_date" (= "datetime" unless
    given)."""

    def __init__(self):
        self.instruments = {}
        self.by_symbol = {}
        self.bars = {}
        self.times = {}
        self.calendar = pd.DatetimeIndex([])
        self.dividends = {}   # code -> {book date ns: dividend}
        self.splits = {}      # code -> {ex date ns: ratio}
        self.calls = []       # (operation, args) in call order

    # --- set-up ---------------------------------------------------------
    def add_instrument(self, instrument):
        self.instruments[instrument.order_book_id] = instrument
        self.by_symbol[instrument.symbol] = instrument
        return instrument

    def add_bars(self, order_book_id, frequency, rows):
        letter = frequency[-1]
        key = (order_book_id, letter)
        table = dict(zip(self.times.get(key, []), self.bars.get(key, [])))
        for row in rows:
            row = dict(row)
            row["datetime"] = ns(row["datetime"])
            row.setdefault("trade_date", row["datetime"])
            table[row["datetime"]] = row
        times = sorted(table)
        self.times[key] = times
        self.bars[key] = [table[t] for t in times]

    def set_trading_dates(self, dates):
        self.calendar = pd.DatetimeIndex(sorted(pd.Timestamp(d) for d in dates))

    def add_dividend(self, order_book_id, book_date, dividend):
        self.dividends.setdefault(order_book_id, {})[_midnight(ns(book_date))] = dividend

    def add_split(self, order_book_id, ex_date, ratio):
        self.splits.setdefault(order_book_id, {})[_midnight(ns(ex_date))] = ratio

    # --- look-ups ---------------------------------------------------------
    def find_instrument(self, key):
        return self.instruments.get(key) or self.by_symbol.get(key)

    def _rows(self, order_book_id, letter):
        key = (order_book_id, letter)
        return self.times.get(key, []), self.bars.get(key, [])

    def get_bar(self, instrument, dt, frequency):
        self.calls.append(("get_bar", (instrument.order_book_id, dt, frequency)))
        letter = frequency[-1]
        times, rows = self._rows(instrument.order_book_id, letter)
        if not times:
            return None
        if dt is None:
            return rows[-1]
        t = ns(dt)
        if letter == "d":
            t = _midnight(t)
        i = bisect.bisect_left(times, t)
        if i < len(times) and times[i] == t:
            return rows[i]
        return None

    def get_trading_calendar(self):
        return self.calendar

    def is_st(self, order_book_id, trading_dates):
        self.calls.append(("is_st", (order_book_id, trading_dates)))
        t = _midnight(ns(trading_dates))
        times, rows = self._rows(order_book_id, "d")
        i = bisect.bisect_left(times, t)
        if i >= len(times) or times[i] != t:
            raise KeyError("no bar of %s at %s" % (order_book_id, pd.Timestamp(t)))
        return rows[i].get("is_st")

    def get_offset_bars(self, order_book_id, index_dt, frequency, offset=0):
        letter = frequency[-1]
        if letter not in ("d", "m", "k"):
            raise NotImplementedError("no store of %s bars for %s" % (frequency, order_book_id))
        times, rows = self._rows(order_book_id, letter)
        if not times:
            raise IndexError("no bars of %s" % order_book_id)
        i = bisect.bisect_right(times, index_dt) - 1
        if offset < 0 and not (0 <= i < len(times) and times[i] == index_dt):
            i += 1
        i += offset
        i = min(max(i, 0), len(rows) - 1)
        return dict(rows[i])

    def get_pre_close_price(self, instrument, dt):
        day = pd.Timestamp(dt).normalize()
        for d in reversed(self.calendar[self.calendar < day]):
            row = self.get_bar(instrument, d, "1d")
            if row is None or "close" not in row:
                return float("nan")
            return float(row["close"])
        return float("nan")

    def get_settle_price(self, instrument, date):
        row = self.get_bar(instrument, date, "1d")
        if row is None:
            return float("nan")
        return float(row["settle"])

    def get_pre_trade_date(self, trading_dt):
        day = pd.Timestamp(trading_dt).normalize() - pd.Timedelta(days=1)
        if len(self.calendar) == 0:
            return None
        first = self.calendar[0]
        days = set(self.calendar)
        while day >= first:
            if day in days:
                return day
            day -= pd.Timedelta(days=1)
        return None

    def get_pre_settle_price(self, instrument, trade_date):
        row = self.get_bar(instrument, trade_date, "1d")
        try:
            return row["prev_settle"]
        except (TypeError, KeyError):
            pre = self.get_pre_trade_date(trade_date)
            if pre is None:
                return float("nan")
            return self.get_settle_price(instrument, pre)

    def history_bars(self, instrument, bar_count, frequency, fields, dt):
        letter = frequency[-1]
        times, rows = self._rows(instrument.order_book_id, letter)
        t = ns(dt)
        if letter == "d":
            t = _midnight(t)
        end = bisect.bisect_right(times, t)
        chosen = rows[max(0, end - bar_count):end]
        if isinstance(fields, str):
            return np.array([r.get(fields, np.nan) for r in chosen], dtype=float)
        return pd.DataFrame([{f: r.get(f, np.nan) for f in fields} for r in chosen], columns=list(fields)).to_records(index=False)

    def dividend_by_book_date(self, order_book_id, date):
        return self.dividends.get(order_book_id, {}).get(_midnight(ns(date)))

    def split_by_ex_date(self, order_book_id, date):
        return self.splits.get(order_book_id, {}).get(_midnight(ns(date)), False)
