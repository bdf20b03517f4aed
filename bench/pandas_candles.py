"""Window candles written with pandas: the literal per-window steps (a mask
per window, one row per window, stacked newest in front), the oracle of the
tests; and what a competent pandas/numpy user writes for the same candles of
calendar weeks, months and years: one stacked groupby over all codes, split
back into a dict of frames (the reference the benchmark races), and the
per-code loop it replaces (kept as a second line)."""
import numpy as np
import pandas as pd

CANDLE_FIELDS = ["open", "high", "low", "close", "volume", "turnover", "settle", "open_interest"]


def generate_pd_data(orgin_data, show_fields):
    if len(orgin_data) == 0:
        return pd.DataFrame()
    row = pd.DataFrame(index=[orgin_data.index[-1]])
    for name in show_fields:
        if name == "open":
            row[name] = orgin_data[name].iloc[0]
        elif name in ("close", "settle", "open_interest"):
            row[name] = orgin_data[name].iloc[-1]
        elif name in ("volume", "turnover"):
            row[name] = orgin_data[name].sum()
        elif name == "high":
            row[name] = orgin_data[name].max()
        elif name == "low":
            row[name] = orgin_data[name].min()
    return row


def day_step_process(get_price, get_trade_days, date_list, securities, fields, skip_paused, fq, bar_count):
    all_pd_data = get_price(securities, date_list[-1][0], date_list[0][1], "1d", fields, skip_paused, fq,
                            bar_count=0)

    def fields_of(frame):
        return fields if fields is not None else [f for f in CANDLE_FIELDS if f in frame.columns]

    def window(frame, w):
        return frame[(frame.index >= pd.Timestamp(w[0])) & (frame.index <= pd.Timestamp(w[1]))]

    is_list = isinstance(securities, list)
    date_dict = {} if is_list else pd.DataFrame()
    for w in date_list:
        if not get_trade_days(w[0], w[1]):
            continue
        if is_list:
            candles = {c: generate_pd_data(window(f, w), fields_of(f)) for c, f in all_pd_data.items()}
            if not date_dict:
                date_dict.update(candles)
                continue
            enough = False
            for code in date_dict:
                date_dict[code] = pd.concat([candles[code], date_dict[code]])
                enough = enough or len(date_dict[code]) >= bar_count
        else:
            candle = generate_pd_data(window(all_pd_data, w), fields_of(all_pd_data))
            if date_dict.empty:
                date_dict = candle
                continue
            date_dict = pd.concat([candle, date_dict])
            enough = len(date_dict) >= bar_count
        if enough:
            break
    return date_dict


RULES = {"open": "first", "close": "last", "settle": "last", "open_interest": "last", "volume": "sum",
         "turnover": "sum", "high": "max", "low": "min"}
DAY_NS = 86_400_000_000_000
FREQ = {"week": "W", "month": "M", "year": "A"}  # weeks end on Sunday, as the week windows do


def _window_key(ns, span):
    """The calendar week, month or year of each bar time (int64 ns): weeks by
    arithmetic on the day number (1970-01-01 was a Thursday, so day + 3 // 7
    counts Monday-to-Sunday weeks); months and years by one search of their
    first days (far cheaper than a datetime64[M] cast)."""
    if span == "week":
        return (ns // DAY_NS + 3) // 7
    lo, hi = pd.Timestamp(ns.min()), pd.Timestamp(ns.max())
    if span == "month":
        edges = pd.date_range(lo - pd.offsets.MonthBegin(1), hi, freq="MS")
    else:
        edges = pd.date_range(lo - pd.offsets.YearBegin(1), hi, freq="AS")
    return np.searchsorted(edges.asi8, ns, side="right")


def stacked_groupby(frames, span, fields):
    """The candles of every code in one groupby over all codes' bars stacked
    into one frame, keyed by (code, calendar window), each row labelled with
    its window's last bar time; split back into {code: frame} by the row
    ranges of each code."""
    names = list(frames)
    parts = list(frames.values())
    stacked = pd.concat(parts)
    ns = stacked.index.asi8
    code = np.repeat(np.arange(len(parts)), [len(p) for p in parts])
    columns = list(dict.fromkeys(f for f in fields if f in RULES))
    grouped = stacked[columns].assign(_last=ns).groupby([code, _window_key(ns, span)], sort=False)
    candles = pd.DataFrame({f: getattr(grouped[f], RULES[f])() for f in columns})
    bounds = np.searchsorted(candles.index.get_level_values(0), np.arange(len(parts) + 1))
    candles.index = pd.DatetimeIndex(grouped["_last"].last().values)
    return {name: candles.iloc[bounds[k]:bounds[k + 1]] for k, name in enumerate(names)}


def per_code_resample(frames, span, fields):
    """The per-code loop: each code's daily bars grouped with pd.Grouper
    (weeks ending on Sunday, months, years), each row labelled with its
    window's last bar time."""
    out = {}
    for code, frame in frames.items():
        spec = {f: RULES[f] for f in fields if f in RULES and f in frame.columns}
        spec["_last"] = "last"
        candles = frame.assign(_last=frame.index).groupby(pd.Grouper(freq=FREQ[span])).agg(spec)
        candles = candles[candles["_last"].notna()]
        candles.index = pd.DatetimeIndex(candles.pop("_last").values)
        out[code] = candles
    return out
