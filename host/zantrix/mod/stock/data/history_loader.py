"""Stand-in history loader: reads a code's rows through its store, cuts the
window, pre-adjusts prices with the corporate-action matrix, and records
every call (`calls`: (args, kwargs) pairs) for the tests."""
import math

import numpy as np

PRICES = ("open", "high", "low", "close", "prev_close", "high_limit", "low_limit", "avg_price", "settle",
          "prev_settle")


class HistoryLoader:
    def __init__(self, store, dividends):
        self.store = store
        self.dividends = dividends
        self.calls = []

    def history(self, *args, **kwargs):
        self.calls.append((args, kwargs))  # as passed: positional and by name
        return self._history(*args, **kwargs)

    def _history(self, order_book_id, end, bar_count, count, fields, skip, fq, start=None, fq_date=None,
                 include_now=False):
        rows = self.store.get_bars(order_book_id, end)
        names = list(self.store.fields)
        times = rows[:, 0].astype("int64") if len(rows) else np.empty(0, "int64")
        keep = times <= end
        if start is not None:
            keep &= times >= start
        rows, times = rows[keep], times[keep]
        if bar_count:
            rows, times = rows[-bar_count:], times[-bar_count:]
        if fq == "pre" and len(rows):
            rows = self._pre_adjust(order_book_id, rows, names, times)
        wanted = list(fields) if fields else names
        return {"index": times, "data": {f: rows[:, names.index(f)] for f in wanted}}

    def _pre_adjust(self, order_book_id, rows, names, times):
        actions = self.dividends.get_pre_with_symbol(order_book_id, int(times[0]), int(times[-1]))
        rows = rows.copy()
        cols = [names.index(f) for f in PRICES if f in names]
        for ex, cash, bonus, split, allot_price, allot_num, *_ in actions.tolist():
            z = lambda v, d=0.0: d if math.isnan(v) else v  # noqa: E731
            before = times < ex
            for c in cols:
                p = rows[before, c]
                rows[before, c] = (p - z(cash) + z(allot_price) * z(allot_num)) / (
                    1 + z(bonus) + z(allot_num)) * z(split, 1.0)
        return rows
