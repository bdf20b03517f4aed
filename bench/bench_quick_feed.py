"""QuickFeed against the same behaviour written in Python over numpy/pandas,
on the sample data root (tests/python/support/sample_root.py) with a
6,000-day calendar, in interleaved rounds (median and min-max of the
per-round ratio peer / ours):

(a) one call each of get_pre_trade_date, get_after_trade_date and
    get_trading_date against numpy's searchsorted, one call per look-up
    (goal: at least 2x);
(b) get_trading_minutes_for over a year of minute bars against a numpy mask
    and set, store reads excluded on both sides (goal: at least 1x);
(c) get_merge_ticks of 50 codes x 5,000 ticks against the same per-code
    reads merged by pandas.concat and a stable sort_values (goal: at least 2x);
(d) the per-call paths QuickFeed() and get_symbol_type_rough against plain
    Python versions over the same descriptors (goal: at least 1x).
"""
import datetime
import os
import sys
import tempfile

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))
sys.path.insert(0, HERE)

from rounds import interleaved, load_line, spread  # noqa: E402
from support import sample_root  # noqa: E402

MINUTE = 60 * 10**9


def report(label, peer, ours, goal):
    med, lo, hi = spread([p / o for p, o in zip(peer, ours)])
    print(f"{label:34s} ours {np.median(ours) * 1e6:9.2f} us  peer {np.median(peer) * 1e6:9.2f} us  "
          f"ratio {med:5.2f}x ({lo:.2f}-{hi:.2f}; goal >= {goal}x)")


# ---- (a) calendar look-ups, as a caller without the module writes them ----------------------

def py_pre(store, dt):
    cal = store.get_trading_calendar().asi8
    i = int(np.searchsorted(cal, pd.Timestamp(dt).normalize().value, "left"))
    return pd.Timestamp(cal[i - 1]) if i > 0 else None


def py_after(store, dt):
    cal = store.get_trading_calendar().asi8
    j = int(np.searchsorted(cal, pd.Timestamp(dt).normalize().value, "right"))
    return pd.Timestamp(cal[j]) if j < len(cal) else None


def py_trading_date(store, dt):
    ts = pd.Timestamp(dt)
    cal = store.get_trading_calendar().asi8
    day = ts.normalize().value
    if (ts.hour, ts.minute) > (20, 0):
        j = int(np.searchsorted(cal, day, "right"))
    else:
        j = int(np.searchsorted(cal, day, "left"))
    if j == len(cal):
        raise ValueError("no later trading day")
    return pd.Timestamp(cal[j]).date()


# ---- (b) trading minutes as a numpy mask and a set --------------------------------------------

def np_minutes(store, times, dt):
    t = pd.Timestamp(dt)
    pre = py_pre(store, t)
    start = (pre + pd.Timedelta(hours=20)).value if pre is not None else t.replace(hour=9, minute=0).value
    end = t.replace(hour=15, minute=30).value
    return set(pd.to_datetime(times[(times >= start) & (times <= end)].astype("int64")))


# ---- (c) merged ticks with pandas -------------------------------------------------------------

def pandas_merge(store, codes, day):
    end = pd.Timestamp(day).replace(hour=23, minute=59)
    frames = []
    for code in codes:
        f = store.get_ticks(code, day, end)
        f["order_book_id"] = code
        frames.append(f)
    merged = pd.concat(frames, ignore_index=True)
    return merged.sort_values(["trade_date", "order_book_id"], kind="stable").reset_index(drop=True)


# ---- (d) plain-Python versions of two per-call paths ---------------------------------------

def python_feed(instruments):
    from zantrix.mod.kelpo.utils.shim_kit import activedictval, ttllazyval
    from zantrix.mod.stock.model import INST_TYPE_IN_FUTURE_ACCOUNT, INST_TYPE_IN_OPTION_ACCOUNT, INSTRUMENT_TYPE

    class Feed:
        def __new__(cls, *args, **kwargs):
            if "_instance" in cls.__dict__:
                return cls._instance
            cls._instance = object.__new__(cls)
            return cls._instance

        def __init__(self, *args, **kwargs):
            pass

        @ttllazyval(28800)
        def instrument_dict(self):
            return dict(instruments)

        @activedictval
        def _instruments_dict(self):
            return self.instrument_dict

        def get_symbol_type_rough(self, order_book_id):
            inst = self._instruments_dict.get(order_book_id)
            if inst.type in [t.value for t in INST_TYPE_IN_FUTURE_ACCOUNT]:
                return "futures"
            if inst.type in [t.value for t in INST_TYPE_IN_OPTION_ACCOUNT]:
                return "option"
            if order_book_id.startswith(("5", "15", "16", "18")):
                return "fund"
            if inst.type == INSTRUMENT_TYPE.REPO.value:
                return "repo"
            return "stock"

    return Feed


def make_root():
    root = sample_root.build(tempfile.mkdtemp(prefix="bench_qf_") + "/qzquant")
    days = pd.bdate_range(end=sample_root.TODAY, periods=6000)
    np.save(os.path.join(root, "stock", "trading_dates.bcolz", "dates.npy"), days.asi8, allow_pickle=False)
    # 50 codes x 5,000 ticks on one day, every code at the same times.
    day = days[-2]
    times = (day + pd.Timedelta(hours=9, minutes=30)).value + np.arange(5000, dtype="int64") * 3 * 10**9
    rng = np.random.default_rng(7)
    codes = ["%06d.XSHE" % (300001 + k) for k in range(50)]
    ticks = {c: {"trade_date": times, "last": rng.uniform(5, 50, 5000), "volume": np.arange(5000.0),
                 "a1": rng.uniform(5, 50, 5000), "b1": rng.uniform(5, 50, 5000)} for c in codes}
    sample_root.write_table_store(root, "tick", sample_root.TICK, ticks)
    with open(os.path.join(root, "stock", "instruments.pk"), encoding="utf-8") as f:
        import json
        records = json.load(f)
    records += [{"order_book_id": c, "type": "CS", "listed_date": "2010-01-04 00:00:00"} for c in codes]
    with open(os.path.join(root, "stock", "instruments.pk"), "w", encoding="utf-8") as f:
        json.dump(records, f)
    return root, days, codes


def main():
    os.environ.setdefault("HOME", tempfile.mkdtemp(prefix="bench_home_"))
    from zantrix.mod.kelpo import setting

    root, days, codes = make_root()
    setting.INFO_PATH = root
    from zantrix.mod.stock.data.quick_feed import QuickFeed

    feed = QuickFeed()
    store = feed._trading_dates
    print(load_line())
    print(f"calendar of {len(feed.get_trading_calendar())} days")

    at = pd.Timestamp(days[3000]) + pd.Timedelta(hours=14, minutes=35)
    night = pd.Timestamp(days[3000]) + pd.Timedelta(hours=21, minutes=5)
    for label, ours, peer, arg in [
        ("get_pre_trade_date", feed.get_pre_trade_date, py_pre, at),
        ("get_after_trade_date", feed.get_after_trade_date, py_after, at),
        ("get_trading_date (14:35)", feed.get_trading_date, py_trading_date, at),
        ("get_trading_date (21:05)", feed.get_trading_date, py_trading_date, night),
    ]:
        assert ours(arg) == peer(store, arg), label
        t = interleaved({"ours": lambda: ours(arg), "peer": lambda: peer(store, arg)}, rounds=15)
        report(label, t["peer"], t["ours"], 2)

    # (b) a year of minute bars of one futures code, held in memory on both sides.
    year = days[-250:]
    minute_times = np.concatenate([
        (d + pd.Timedelta(hours=9, minutes=1)).value + np.arange(555, dtype="int64") * MINUTE for d in year])
    rows = np.column_stack([minute_times.astype("float64"), np.ones(len(minute_times))])
    bars = feed._frequncy_bars["futures_m"]
    bars.get_bars = lambda code, dt, fields=None: rows
    instrument = feed.instrument_dict["AU2406"]
    day = pd.Timestamp(year[125])
    assert feed.get_trading_minutes_for(instrument, day) == np_minutes(store, minute_times, day)
    t = interleaved({"ours": lambda: feed.get_trading_minutes_for(instrument, day),
                     "peer": lambda: np_minutes(store, minute_times, day)}, rounds=15)
    report("get_trading_minutes_for (1 year)", t["peer"], t["ours"], 1)

    # (c) merged ticks.
    ticks = feed._frequncy_bars["stock_k"]
    tick_day = days[-2].date()
    ours_frame = feed.get_merge_ticks(codes, tick_day)
    pd.testing.assert_frame_equal(ours_frame, pandas_merge(ticks, codes, tick_day))
    t = interleaved({"ours": lambda: feed.get_merge_ticks(codes, tick_day),
                     "peer": lambda: pandas_merge(ticks, codes, tick_day)}, rounds=9, number=3)
    report("get_merge_ticks (50 x 5,000)", t["peer"], t["ours"], 2)

    Feed = python_feed(feed.instrument_dict)
    plain = Feed()
    t = interleaved({"ours": QuickFeed, "peer": Feed}, rounds=15)
    report("QuickFeed()", t["peer"], t["ours"], 1)
    assert plain.get_symbol_type_rough("600000.XSHG") == feed.get_symbol_type_rough("600000.XSHG")
    t = interleaved({"ours": lambda: feed.get_symbol_type_rough("600000.XSHG"),
                     "peer": lambda: plain.get_symbol_type_rough("600000.XSHG")}, rounds=15)
    report("get_symbol_type_rough", t["peer"], t["ours"], 1)


if __name__ == "__main__":
    main()
