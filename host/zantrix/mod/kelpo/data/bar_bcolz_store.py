"""Stand-in bar column store: one directory per bar type under the local data
root; the rows of all codes in one float64 2-D array, column 0 the bar time
in nanoseconds (exact in float64 for whole seconds)."""
import numpy as np
import pandas as pd

from zantrix.mod.kelpo.data import _store_files as files


class BarBcolzStore:
    def __init__(self, bar_type):
        directory = files.store_dir(bar_type, files.BAR_TYPES)
        self._bar_type = bar_type
        self._daily = "daily" in bar_type
        self.fields = list(files.read_json(directory, "fields.json"))
        self._index = files.read_json(directory, "index.json")
        self._rows = files.read_array(directory, "rows.npy").astype("float64", copy=False)

    def _get_bars_base(self, order_book_id):
        start, stop = files.row_range(self._index, order_book_id)
        return self._rows[start:stop].copy()

    def slice_fields(self, rows, fields):
        return rows[:, [self.fields.index(f) for f in fields]]

    def get_bar(self, order_book_id, dt):
        rows = self._get_bars_base(order_book_id)
        t = pd.Timestamp(dt)
        if self._daily:
            t = t.normalize()
        hit = np.nonzero(rows[:, 0] == float(t.value))[0] if len(rows) else []
        if len(hit) == 0:
            return None
        record = dict(zip(self.fields, rows[hit[0]].tolist()))
        record["date"] = int(rows[hit[0], 0])  # the bar time in nanoseconds, as bar records carry it
        return record
