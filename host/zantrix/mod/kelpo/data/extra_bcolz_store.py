"""Stand-in extra-table column store (the side tables and the ticks): one
directory per table name, one .npy per column; the time column ("date", or
"trade_date" for ticks) holds nanoseconds as numbers or as "<U" text."""
import numpy as np

from zantrix.mod.kelpo.data import _store_files as files


class ExtraBcolzStore:
    def __init__(self, name):
        directory = files.store_dir(name, files.TABLES)
        self.fields = list(files.read_json(directory, "fields.json"))
        self._index = files.read_json(directory, "index.json")
        self._columns = {f: files.read_array(directory, "col_%d.npy" % k) for k, f in enumerate(self.fields)}
        self._time = "trade_date" if "trade_date" in self.fields else "date"

    def _span(self, order_book_id):
        return files.row_range(self._index, order_book_id)

    def _times(self, start, stop):
        t = self._columns[self._time][start:stop]
        return t.astype("float64").astype("int64") if t.dtype.kind == "U" else t.astype("int64")

    def _answer(self, start, stop, fields, keep=None):
        out = {}
        for f in fields:
            col = self._columns[f][start:stop]
            out[f] = col[keep] if keep is not None else col.copy()
        return out

    def get_bars(self, order_book_id, fields):
        start, stop = self._span(order_book_id)
        return self._answer(start, stop, fields)

    def history_bars(self, order_book_id, fields, count, end):
        start, stop = self._span(order_book_id)
        n = int(np.searchsorted(self._times(start, stop), end, side="right"))
        return self._answer(start, start + n, fields, np.arange(max(n - count, 0), n))

    def date_range_bars(self, order_book_id, fields, start_dt, end_dt):
        start, stop = self._span(order_book_id)
        t = self._times(start, stop)
        return self._answer(start, stop, fields, (t >= start_dt) & (t <= end_dt))

    def get_bar(self, order_book_id, dt):
        start, stop = self._span(order_book_id)
        hit = np.nonzero(self._times(start, stop) == dt)[0]
        if len(hit) == 0:
            return None
        return {f: self._columns[f][start + hit[0]].item() for f in self.fields}
