"""Candles of inquiry_desk against what a competent pandas/numpy user writes
for the same output, in one run.

Week, month and year candles (day_step_process): codes x trading days of
daily bars (each code its own frame and index, about 1 % of its days
missing, as suspensions leave them), windows from get_wek_interval /
get_mon_interval / get_yea_interval covering all of them, newest first, and
bar_count the number of windows, so every window is cut.  get_price answers
from memory (a fresh shallow copy of each code's frame, so no column cache
lives from one call to the next) and so does get_trade_days (a bisection of
the calendar's day texts, about 1.5 us a call; at 100 codes x 25,000 days
the weeks are also timed with the slower stand-in used before).  Ours makes
the calls its candles require (one get_price, one get_trade_days per window
not passed over), whose time alone is printed as the floor; the reference
makes the same get_price call.  The reference is one stacked groupby over
all codes, keyed by (code, calendar window), split back into a dict of
frames (pandas_candles.stacked_groupby); the per-code pd.Grouper loop that
this benchmark raced before is kept as a second line.  Outputs are checked
equal for every code of every case before timing.  A growth table follows:
100 codes x 250 / 2,500 / 25,000 days, our time against the 2,500-day case.

Minute-step candles (minute_step_process): one code and a list of ten
codes, steps of 5 and 15 minutes, the newest minute on a boundary (whole
candles) or at 10:07 (a forming candle), over 20 days of one-minute bars
answered by the get_price stand-in of the tests.  The reference is the
get_price calls that the candles require for that request, recorded from
our own call and replayed alone against the same stand-in; the figure is
what ours adds to them.

Every figure is the median [min-max] over interleaved rounds whose order
flips every other round, with wall and CPU time (ours runs on one thread:
CPU time equals wall time within noise, and is printed to show it), and the
load average.

Goals: week, month and year candles >= 5x the stacked groupby at 300 codes
x 5,000 days and >= 3x at 100 x 25,000; the 25,000-day case at most 12x the
2,500-day case; minute-step candles at most +10 % over the calls alone in
every case."""
import bisect
import os
import statistics
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pandas_candles as ref  # noqa: E402
from rounds import interleaved, load_line, wall  # noqa: E402

from research_setup import research_module  # noqa: E402

inquiry_desk = research_module()
from zantrix.mod.kelpo.research import inquiry_desk as outside  # noqa: E402

FIELDS = ["open", "high", "low", "close", "volume", "turnover"]
END = "2019-12-31"
INTERVAL = {"week": inquiry_desk.get_wek_interval, "month": inquiry_desk.get_mon_interval,
            "year": inquiry_desk.get_yea_interval}
QUICK = os.environ.get("BENCH_QUICK") == "1"  # fewer rounds, for a smoke run


def spread(values, scale=1.0, fmt="%.1f"):
    med = statistics.median(values) * scale
    return (fmt + " [" + fmt + "-" + fmt + "]") % (med, min(values) * scale, max(values) * scale)


class Market:
    """codes x days of daily bars, with get_price and get_trade_days
    answering from memory."""

    def __init__(self, codes, days, seed=3):
        self.days = pd.bdate_range(end=END, periods=days)
        rng = np.random.default_rng(seed)
        self.frames = {}
        for k in range(codes):
            keep = rng.random(len(self.days)) >= 0.01
            index = pd.DatetimeIndex(self.days.values[keep])
            self.frames["C%03d" % k] = pd.DataFrame({f: rng.random(len(index)) for f in FIELDS}, index=index)
        self.texts = list(self.days.strftime("%Y-%m-%d"))
        self.stamps = list(self.days)

    def get_price(self, codes, start, end, frequency, fields, skip_paused, fq, bar_count=0):
        return {c: self.frames[c].copy(deep=False) for c in codes}

    def get_trade_days(self, start, end):
        lo = bisect.bisect_left(self.texts, str(start)[:10])
        hi = bisect.bisect_right(self.texts, str(end)[:10])
        return self.stamps[lo:hi]

    def get_trade_days_parsed(self, start, end):
        """The stand-in this benchmark used before: both bounds parsed by
        pd.Timestamp, searched in the calendar, the days boxed anew."""
        ns = self.days.asi8
        lo, hi = np.searchsorted(ns, [pd.Timestamp(start).value, pd.Timestamp(end).value], side="left")
        return list(self.days[lo:hi + 1]) if hi >= lo else []

    def windows(self, span):
        """The windows of `span` that cover all days, newest first."""
        first, last = self.days[0], self.days[-1]
        if span == "week":
            n = (last.value // ref.DAY_NS + 3) // 7 - (first.value // ref.DAY_NS + 3) // 7 + 1
        elif span == "month":
            n = (last.year * 12 + last.month) - (first.year * 12 + first.month) + 1
        else:
            n = last.year - first.year + 1
        return INTERVAL[span](last.strftime("%Y%m%d"), n)[::-1]


def day_case(market, span, rounds, old=False, parsed=False):
    get_trade_days = market.get_trade_days_parsed if parsed else market.get_trade_days
    inquiry_desk.get_price = market.get_price
    inquiry_desk.get_trade_days = get_trade_days
    windows = market.windows(span)
    codes = list(market.frames)

    def ours():
        return inquiry_desk.day_step_process("d", windows, codes, FIELDS, False, "pre", len(windows), False)

    def peer():
        return ref.stacked_groupby(market.get_price(codes, None, None, "1d", FIELDS, False, "pre"), span, FIELDS)

    def calls():
        market.get_price(codes, windows[-1][0], windows[0][1], "1d", FIELDS, False, "pre", bar_count=0)
        for w in windows:
            get_trade_days(w[0], w[1])

    a, b = ours(), peer()
    assert list(a) == list(b) == codes
    for c in codes:
        pd.testing.assert_frame_equal(a[c], b[c], check_freq=False)
    cpu = {}
    t = interleaved({"ours": ours, "peer": peer, "calls": calls}, rounds=rounds, number=1, cpu=cpu)
    if old:
        # Rounds of their own: the loop's seconds of allocation would move
        # the others' figures.
        old_peer = ref.per_code_resample(market.get_price(codes, None, None, "1d", FIELDS, False, "pre"), span,
                                         FIELDS)
        for c in codes:
            pd.testing.assert_frame_equal(a[c], old_peer[c], check_freq=False)
        slow = interleaved({"ours": ours, "old": lambda: ref.per_code_resample(
            market.get_price(codes, None, None, "1d", FIELDS, False, "pre"), span, FIELDS)}, rounds=3, number=1)
        t["old"], t["old ours"] = slow["old"], slow["ours"]
    return windows, t, cpu


def day_candles():
    print("Week, month and year candles (day_step_process), all windows cut; ratio = reference / ours")
    print("  %-22s %-6s %7s  %-26s %-26s %-22s %-22s %s"
          % ("case", "span", "windows", "ours wall ms", "ours CPU ms", "stacked groupby", "ratio", "goal"))
    met = True
    for (codes, days), goal in (((300, 5000), 5.0), ((100, 25000), 3.0)):
        market = Market(codes, days)
        for span in ("week", "month", "year"):
            old = (codes, days) == (300, 5000)
            windows, t, cpu = day_case(market, span, 3 if QUICK else 9, old=old)
            ratio = [p / o for p, o in zip(t["peer"], t["ours"])]
            ok = statistics.median(ratio) >= goal
            met = met and ok
            print("  %-22s %-6s %7d  %-26s %-26s %-22s %-22s >= %.0fx %s"
                  % ("%d codes x %d days" % (codes, days), span, len(windows), spread(t["ours"], 1e3),
                     spread(cpu["ours"], 1e3), spread(t["peer"], 1e3) + " ms", spread(ratio, fmt="%.2f") + "x",
                     goal, "met" if ok else "NOT met"))
            print("  %-22s %-6s %7s  required calls alone (one get_price, %d get_trade_days): %s ms = %.0f %% of ours"
                  % ("", "", "", len(windows), spread(t["calls"], 1e3),
                     100 * statistics.median(t["calls"]) / statistics.median(t["ours"])))
            if (codes, days, span) == (100, 25000, "week"):
                # How much the answer rests on get_trade_days' own speed.
                _, tp, _ = day_case(market, span, 3 if QUICK else 5, parsed=True)
                ratio_p = [p / o for p, o in zip(tp["peer"], tp["ours"])]
                print("  %-22s %-6s %7s  with the former get_trade_days stand-in (pd.Timestamp + searchsorted): "
                      "ours %s ms, calls alone %s ms, ratio %sx"
                      % ("", "", "", spread(tp["ours"], 1e3), spread(tp["calls"], 1e3), spread(ratio_p, fmt="%.2f")))
            if old:
                old_ratio = [p / o for p, o in zip(t["old"], t["old ours"])]
                print("  %-22s %-6s %7s  per-code pd.Grouper loop (the former reference): %s ms, ratio %sx"
                      % ("", "", "", spread(t["old"], 1e3), spread(old_ratio, fmt="%.1f")))
    return met


def growth():
    print("Growth, 100 codes (our wall ms; x = against the 2,500-day case; goal: 25,000 days at most 12x)")
    markets = {days: Market(100, days) for days in (250, 2500, 25000)}
    met = True
    for span in ("week", "month", "year"):
        cells, med = [], {}
        for days, market in markets.items():
            _, t, _ = day_case(market, span, 3 if QUICK else 7)
            med[days] = statistics.median(t["ours"])
            cells.append("%6d days %s ms (ref %s)" % (days, spread(t["ours"], 1e3), spread(t["peer"], 1e3, "%.0f")))
        x = med[25000] / med[2500]
        ok = x <= 12
        met = met and ok
        print("  %-6s %s | 25,000 / 2,500 = %.1fx (250 -> 2,500: %.1fx) %s"
              % (span, " | ".join(cells), x, med[2500] / med[250], "met" if ok else "NOT met"))
    return met


def session(day):
    morning = pd.date_range(day + " 09:31", day + " 11:30", freq="T")
    return morning.append(pd.date_range(day + " 13:01", day + " 15:00", freq="T"))


def minute_candles():
    print("Minute-step candles (minute_step_process, 20 days of 1-minute bars, bar_count 40): "
          "overhead = ours / the required get_price calls alone - 1")
    last_day = pd.Timestamp("2020-01-10")
    days = pd.bdate_range(end=last_day - pd.Timedelta(days=1), periods=19)
    index = session(str(days[0].date()))
    for d in days[1:]:
        index = index.append(session(str(d.date())))
    index = index.append(pd.date_range("2020-01-10 09:31", "2020-01-10 10:20", freq="T"))
    rng = np.random.default_rng(1)
    fields = ["open", "close", "high", "low", "volume"]
    codes = ["M%02d" % k for k in range(10)]
    bars = {c: pd.DataFrame({f: rng.random(len(index)) for f in fields}, index=index) for c in codes}
    real = outside.get_price
    met = True
    print("  %-9s %-5s %-6s %-6s %-26s %-26s %-22s %-22s %s"
          % ("codes", "step", "newest", "calls", "ours wall ms", "calls alone wall ms", "overhead wall %",
             "overhead CPU %", "goal <= +10 %"))
    for securities in ("M00", codes):
        for step, end in ((5, "10:10"), (5, "10:07"), (15, "10:15"), (15, "10:07")):
            e = pd.Timestamp("2020-01-10 " + end)
            outside.clear_bars()
            for c in codes:
                outside.set_bars(c, "1m", bars[c][bars[c].index <= e])
            log = []

            def recording(*args, **kwargs):
                log.append((args, kwargs))
                return real(*args, **kwargs)

            def ours():
                outside.price_calls.clear()
                return inquiry_desk.minute_step_process(securities, "%dm" % step, fields, False, "pre", e, step, 40,
                                                        "m", False)

            inquiry_desk.get_price = recording
            ours()
            calls = list(log)
            inquiry_desk.get_price = real

            def alone():
                outside.price_calls.clear()
                for args, kwargs in calls:
                    real(*args, **kwargs)

            # Many rounds of one call each: each pair of timings lies close in
            # time, so a machine whose load moves shifts both alike.
            pair = wall(ours) + wall(alone)
            rounds = 9 if QUICK else max(41, min(401, int(12 / pair)))
            cpu = {}
            t = interleaved({"ours": ours, "alone": alone}, rounds=rounds, number=1, cpu=cpu)
            over = [(o / a - 1) * 100 for o, a in zip(t["ours"], t["alone"])]
            over_cpu = [(o / a - 1) * 100 for o, a in zip(cpu["ours"], cpu["alone"])]
            ok = statistics.median(over) <= 10 and statistics.median(over_cpu) <= 10
            met = met and ok
            print("  %-9s %-5d %-6s %-6d %-26s %-26s %-22s %-22s %s"
                  % ("1" if isinstance(securities, str) else "%d" % len(securities), step, end, len(calls),
                     spread(t["ours"], 1e3, "%.2f"), spread(t["alone"], 1e3, "%.2f"), spread(over, fmt="%+.1f"),
                     spread(over_cpu, fmt="%+.1f"), "met" if ok else "NOT met"))
    outside.clear_bars()
    return met


def main():
    """All sections, or those named on the command line (days, growth, minutes)."""
    sections = {"days": day_candles, "growth": growth, "minutes": minute_candles}
    names = sys.argv[1:] or list(sections)
    print(load_line())
    met = [sections[name]() for name in names]
    print(load_line())
    print("goals:", "all met" if all(met) else "NOT all met")


if __name__ == "__main__":
    main()
