"""The sample data root: seeded synthetic market data (never real prices) in
the layout the stand-in stores read, shared by the data-source and research
tests, the demonstration and the benchmarks.

    python3 tests/python/support/sample_root.py DIR [--seed N] [--futures]

writes it (or, with --futures, the futures root below) under DIR (the data root, `setting.INFO_PATH`):
- stock/trading_dates.bcolz (dates.npy) and stock/instruments.pk (JSON);
- one directory per bar type (rows.npy, fields.json, index.json), per extra
  table and "tick" (col_<k>.npy, fields.json, index.json);
- extra_store.h5: one Feather file per SQL text the corporate-action cache
  and today's factor look-up send, under the side data vault's key names,
  so no service is needed.

Content: trading days from 2024-01-02 to TODAY (weekdays, without the
holiday gap 2024-02-09 to 2024-02-16); stocks under every price-limit rule
(main board, ChiNext, STAR, ST, Beijing), a de-listed stock, a fund, a repo,
an index, a suspension spell; futures AU2406 (night to 02:30) and CU2406 (night to 01:00), Friday
nights into Saturday included, and the index future IF2406 (no night); AU2408 (daily bars only),
which takes over from AU2406 as the gold family's dominant contract on SWITCH_DAY;
an option; minute bars on the last MINUTE_DAYS stored days that make up
the daily bars (each day's minutes run from its open to its close inside its
high and low); ticks of two stocks at equal times; extra tables with numeric
and "<U" text dates; a dividend, a split, a bonus issue and a split with a
bonus issue on one day; today's factors.  Stored bars end the trading day
before TODAY, so a request reaching TODAY tops up through live completion.

The futures root (`build_futures_root`, names FR_*), a second small root for
the research look-ups made by the same writers: one variety of four contracts
(RB, 上海期货交易所) over ten trading days and a fifth without any bar, with
`main_contract` marked on some days and one missing volume; a contract of each
other commodity exchange and of the financial exchange with daily bars on
2019-12-31 and 2020-01-02 and minute bars with a Friday evening session; and
options whose names carry the month cases.  Its draws are fixed values (the
extra tables and the vault take their own seeds), so it never touches the
sample root's draws.

The fixture `sample_root` points `setting.INFO_PATH` at the root (built once
per session), clears `QuickFeed._instance` before and after the test and
pins "today" (TODAY_NOW) through the `datetime` the data modules read.  The
fixture `futures_desk` gives the research module with its data proxy built
around a QuickFeed over the futures root (the sample root's proxy is put back
afterwards)."""
import argparse
import base64
import datetime
import hashlib
import json
import os
import sys

import numpy as np
import pandas as pd

SEED = 20240430
FIRST_DAY = "2024-01-02"
TODAY = pd.Timestamp("2024-04-30")
TODAY_NOW = datetime.datetime(2024, 4, 30, 10, 5)
HOLIDAY = ("2024-02-09", "2024-02-16")
MINUTE_DAYS = 6  # trading days of minute bars before TODAY
NEVER = "2200-01-01 00:00:00"

STOCKS = {  # code: (name, limit ratio)
    "600000.XSHG": ("浦发银行", 0.1),
    "300750.XSHE": ("宁德时代", 0.2),
    "688001.XSHG": ("华兴源创", 0.2),
    "000004.XSHE": ("ST国华", 0.05),
    "830799.BJSE": ("艾融软件", 0.3),
    "600100.XSHG": ("同方股份", 0.1),
}
DELISTED = "600001.XSHG"
DELISTED_ON = "2024-03-11"  # a Monday
FUND, REPO, INDEX = "510050.XSHG", "204001.XSHG", "000300.XSHG"
FUTURES = {  # code: (variety, name, night end (hour, minute), kind text)
    "AU2406": ("AU", "黄金", (2, 30), "FUTURE"),
    "CU2406": ("CU", "沪铜", (1, 0), "FUTURE"),
    "IF2406": ("IF", "沪深300股指", None, "futures"),
}
# The gold family's next contract takes over as the dominant one on
# SWITCH_DAY (main_contract moves from AU2406 to it); its bars come from a
# seed of their own, so the other draws stay as they are.
NEXT_AU, SWITCH_DAY, NEXT_AU_SEED = "AU2408", "2024-04-01", SEED + 2408
OPTION = "10006000.XSHG"
TICK_CODES = ("600000.XSHG", "300750.XSHE")
# The close walk of 600100.XSHG, by trading-day position: 10.2, then two NaN
# closes, then 10.5, then a day without a bar.
WALK = {10: 10.2, 11: float("nan"), 12: float("nan"), 13: 10.5}
WALK_GAP = 14
# A suspension spell of 830799.BJSE, by trading-day position (is_paused 1,
# no volume, prices at the previous close).
SUSPENDED = (20, 21, 22)
# Extra bars of CU2406 at the edges of the last stored Monday's minute window:
# the Friday before at exactly 20:00, the Monday at exactly 15:30 and at 15:31.
EDGE_MINUTES = (("2024-04-26", 20, 0), ("2024-04-29", 15, 30), ("2024-04-29", 15, 31))

DAILY = ["trade_date", "open", "high", "low", "close", "prev_close", "volume", "turnover", "high_limit",
         "low_limit", "is_st", "is_paused"]
MINUTE = ["trade_date", "open", "high", "low", "close", "volume", "turnover"]
DAILY_FUTURES = ["trade_date", "open", "high", "low", "close", "settle", "prev_settle", "volume",
                 "turnover", "open_interest", "high_limit", "low_limit", "main_contract"]
MINUTE_FUTURES = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "open_interest"]
DAILY_OPTION = ["trade_date", "open", "high", "low", "close", "settle", "volume", "open_interest"]
TICK = ["trade_date", "last", "volume", "a1", "b1"]

CORPORATE = {  # code: (ex-date, split_ratio or None, dividend_ratio or None, cash or None)
    "600000.XSHG": ("2024-03-04", None, None, 0.5),
    "300750.XSHE": ("2024-03-11", 0.5, None, None),
    "688001.XSHG": ("2024-03-12", None, 0.3, None),
    "000004.XSHE": ("2024-03-13", 0.5, 0.3, None),
}


def trading_days():
    days = pd.bdate_range(FIRST_DAY, TODAY)
    return days[(days < HOLIDAY[0]) | (days > HOLIDAY[1])]


def vault_key(sql):
    return hashlib.md5(base64.b64encode(sql.encode("utf-8"))).hexdigest()


def ns(t):
    return pd.Timestamp(t).value


# ---- writers ----------------------------------------------------------------------

def _dir(root, name):
    path = os.path.join(root, name)
    os.makedirs(path, exist_ok=True)
    return path


def write_calendar(root, days):
    np.save(os.path.join(_dir(_dir(root, "stock"), "trading_dates.bcolz"), "dates.npy"), days.asi8,
            allow_pickle=False)


def write_instruments(root, records):
    with open(os.path.join(_dir(root, "stock"), "instruments.pk"), "w", encoding="utf-8") as f:
        json.dump(records, f, ensure_ascii=False, indent=1)


def write_bar_store(root, bar_type, fields, per_code):
    """per_code: code -> 2-D float rows in `fields` order, oldest first."""
    d = _dir(root, bar_type)
    index, parts, at = {}, [], 0
    for code, rows in per_code.items():
        rows = np.asarray(rows, dtype="float64").reshape(-1, len(fields))
        index[code] = [at, at + len(rows)]
        parts.append(rows)
        at += len(rows)
    rows = np.concatenate(parts) if parts else np.empty((0, len(fields)))
    np.save(os.path.join(d, "rows.npy"), rows, allow_pickle=False)
    _json(d, "fields.json", fields)
    _json(d, "index.json", index)


def write_table_store(root, name, fields, per_code):
    """per_code: code -> {field: 1-D array}; columns stay as given."""
    d = _dir(root, name)
    index, at = {}, 0
    columns = {f: [] for f in fields}
    for code, cols in per_code.items():
        n = len(cols[fields[0]])
        index[code] = [at, at + n]
        at += n
        for f in fields:
            columns[f].append(np.asarray(cols[f]))
    for k, f in enumerate(fields):
        values = np.concatenate(columns[f]) if columns[f] else np.empty(0)
        np.save(os.path.join(d, "col_%d.npy" % k), values, allow_pickle=False)
    _json(d, "fields.json", fields)
    _json(d, "index.json", index)


def _json(d, name, value):
    with open(os.path.join(d, name), "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)


# ---- content ----------------------------------------------------------------------

def walk_prices(rng, n, start):
    steps = rng.normal(0, 0.01, n)
    return np.round(start * np.exp(np.cumsum(steps)), 2)


def daily_rows(rng, days, start, limit, st=0, fields=DAILY):
    close = walk_prices(rng, len(days), start)
    prev = np.concatenate([[start], close[:-1]])
    spread = np.abs(rng.normal(0, 0.005, len(days)))
    opening = np.round(prev * (1 + rng.normal(0, 0.003, len(days))), 2)
    values = {
        "trade_date": days.asi8.astype("float64"), "close": close, "prev_close": prev, "open": opening,
        # the day's range holds its open as well as its close
        "high": np.maximum(np.round(np.maximum(close, prev) * (1 + spread), 2), opening),
        "low": np.minimum(np.round(np.minimum(close, prev) * (1 - spread), 2), opening),
        "volume": np.round(rng.uniform(1e5, 1e6, len(days))),
        "high_limit": np.round(prev * (1 + limit), 2), "low_limit": np.round(prev * (1 - limit), 2),
        "is_st": np.full(len(days), float(st)), "is_paused": np.zeros(len(days)),
        "settle": close, "prev_settle": prev, "open_interest": np.round(rng.uniform(1e3, 1e4, len(days))),
        "main_contract": np.ones(len(days)),  # each variety's one contract is its dominant one
    }
    values["turnover"] = np.round(values["volume"] * close, 2)
    return np.column_stack([values[f] for f in fields])


def session_minutes(day, pre_day, night_end, stock):
    """Minute bar times of trading day `day`: the night session from the
    evening of `pre_day` (futures), then the day sessions."""
    out = []
    if stock:
        spans = [((9, 31), (11, 30)), ((13, 1), (15, 0))]
    else:
        spans = [((9, 1), (10, 15)), ((10, 31), (11, 30)), ((13, 31), (15, 0))]
    if night_end is not None and pre_day is not None:
        begin = pre_day + pd.Timedelta(hours=21, minutes=1)
        end = pre_day + pd.Timedelta(days=1, hours=night_end[0], minutes=night_end[1])
        if night_end[0] > 20:
            end = pre_day + pd.Timedelta(hours=night_end[0], minutes=night_end[1])
        out.append(pd.date_range(begin, end, freq="min"))
    for (h0, m0), (h1, m1) in spans:
        out.append(pd.date_range(day + pd.Timedelta(hours=h0, minutes=m0), day + pd.Timedelta(hours=h1, minutes=m1),
                                 freq="min"))
    return pd.DatetimeIndex(np.concatenate([o.asi8 for o in out]))


def minute_rows(rng, times, days, daily, fields):
    """Minute bars at `times` that make up the code's daily bars: each
    trading day's minutes (the night session before it included) run from
    the day's open to its close inside its high and low, a random walk tied
    down at both ends; `days` gives each time's trading day and `daily` the
    code's daily rows (DAILY or DAILY_FUTURES layout, the columns needed are
    at the same places in both)."""
    steps = rng.normal(0, 0.01, len(times))
    by_day = {t: row for t, row in zip(daily[:, 0], daily)}
    close = np.empty(len(times))
    prev = np.empty(len(times))
    for day in np.unique(days):
        at = np.flatnonzero(days == day)
        row = by_day[float(day)]
        first, top, bottom, last = (np.log(row[DAILY.index(f)]) for f in ("open", "high", "low", "close"))
        share = np.arange(1, len(at) + 1) / len(at)
        walk = np.cumsum(steps[at])
        tied = walk - share * walk[-1]            # zero at the day's last minute
        line = first + share * (last - first)
        # the walk shrunk just enough to stay inside the day's range
        room = np.where(tied > 0, (top - line) / np.where(tied > 0, tied, 1.0),
                        np.where(tied < 0, (bottom - line) / np.where(tied < 0, tied, 1.0), np.inf))
        path = np.round(np.exp(line + min(1.0, room.min()) * tied), 2)
        path[-1] = row[DAILY.index("close")]
        close[at] = np.clip(path, row[DAILY.index("low")], row[DAILY.index("high")])
        prev[at] = np.concatenate([[row[DAILY.index("open")]], close[at][:-1]])
    values = {
        "trade_date": times.asi8.astype("float64"), "close": close, "open": prev,
        "high": np.maximum(close, prev), "low": np.minimum(close, prev),
        "volume": np.round(rng.uniform(100, 1000, len(times))), "open_interest": np.full(len(times), 5000.0),
    }
    values["turnover"] = np.round(values["volume"] * close, 2)
    return np.column_stack([values[f] for f in fields])


def hq(code):
    """The live quote service's market and symbol of a code."""
    market = {"XSHG": "SH", "XSHE": "SZ", "BJSE": "BJ"}.get(code.split(".")[-1], "SH")
    return {"market_hq": market, "symbol_hq": code.split(".")[0]}


def instruments(days):
    first, last = str(days[0].date()), str(days[-1].date())
    common = {"round_lot": 100, "account_type": "STOCK", "margin": 1.0, "de_listed_date": NEVER}
    out = []
    for code, (name, _) in STOCKS.items():
        out.append(dict(common, **hq(code), order_book_id=code, type="CS", symbol=name,
                        listed_date="2010-01-04 00:00:00",
                        exchange=code.split(".")[1], special_type="ST" if name.startswith("ST") else "Normal"))
    out.append(dict(common, order_book_id=DELISTED, type="CS", symbol="退市样本", listed_date="2012-05-02 00:00:00",
                    exchange="XSHG", de_listed_date=DELISTED_ON + " 00:00:00", special_type="Normal"))
    out.append(dict(common, **hq(FUND), order_book_id=FUND, type="ETF", symbol="50ETF", listed_date="2005-02-23 00:00:00",
                    exchange="XSHG"))
    out.append(dict(common, order_book_id=REPO, type="Repo", symbol="GC001", listed_date="2006-05-08 00:00:00",
                    exchange="XSHG"))
    out.append(dict(common, order_book_id=INDEX, type="INDX", symbol="沪深300", listed_date="2005-04-08 00:00:00",
                    exchange="XSHG"))
    for code, (variety, name, _, kind) in FUTURES.items():
        out.append(dict(order_book_id=code, type=kind, symbol=name + "2406", listed_date=first + " 00:00:00",
                        de_listed_date="2024-06-17 00:00:00", exchange="CFFEX" if variety == "IF" else "SHFE",
                        round_lot=1, account_type="FUTURE", margin=0.1, futures_variety_code=variety,
                        futures_variety_name=name, transaction_fee=0.0001, contract_multiplier=10 if variety != "IF"
                        else 300, min_price_change=0.02 if variety == "AU" else 10.0 if variety == "CU" else 0.2,
                        market_hq="CFFEX" if variety == "IF" else "SHFE", symbol_hq=code))
    au = next(x for x in out if x["order_book_id"] == "AU2406")
    out.append(dict(au, order_book_id=NEXT_AU, symbol="黄金2408", de_listed_date="2024-08-15 00:00:00",
                    symbol_hq=NEXT_AU))
    out.append(dict(order_book_id=OPTION, type="option", symbol="50ETF购6月2500", listed_date=first + " 00:00:00",
                    de_listed_date="2024-06-26 00:00:00", exchange="XSHG", round_lot=1, account_type="OPTION",
                    margin=0.12, contract_multiplier=10000, underlying_symbol=FUND, market_hq="SHOP",
                    symbol_hq=OPTION.split(".")[0]))
    return out


def corporate_tables():
    d = pd.Timestamp
    rows = {"splits": [], "dividends": [], "stock_dividends": []}
    for code, (ex, split, bonus, cash) in CORPORATE.items():
        if split is not None:
            rows["splits"].append([code, d(ex), split])
        if bonus is not None:
            rows["stock_dividends"].append([code, d(ex), bonus, d(ex) + pd.Timedelta(days=3)])
        if cash is not None:
            rows["dividends"].append([code, d(ex), cash, d(ex) + pd.Timedelta(days=3)])

    def frame(rows, columns):
        f = pd.DataFrame(rows, columns=columns)
        for c in ("ex_date", "pay_date"):
            if c in f:
                f[c] = pd.to_datetime(f[c]).astype("datetime64[ns]")
        return f

    return {
        "splits": frame(rows["splits"], ["symbol", "ex_date", "split_ratio"]),
        "dividends": frame(rows["dividends"], ["symbol", "ex_date", "amount", "pay_date"]),
        "stock_dividends": frame(rows["stock_dividends"], ["symbol", "ex_date", "dividend_ratio", "pay_date"]),
        "allotment": frame([], ["symbol", "ex_date", "allotment_price", "allotment_num"]),
        "consideration": frame([], ["symbol", "ex_date", "consideration_cash", "consideration_num"]),
        "share_split": frame([], ["symbol", "ex_date", "share_split_num"]),
    }


PICKS = {"splits": "split_ratio", "dividends": "amount, pay_date", "stock_dividends": "dividend_ratio, pay_date"}
FACTOR_SQL = "select symbol, factor from last_stock_factor where trade_date = '{}';"


def write_vault(root, rng):
    from zantrix.devprobe.feather import write_feather

    d = _dir(root, "extra_store.h5")
    tables = corporate_tables()
    files = {}
    for name, frame in tables.items():
        files["select * from %s ORDER BY ex_date ASC" % name] = frame
    for name, fields in PICKS.items():
        sql = "select symbol, ex_date, %s from %s where ex_date IS NOT NULL ORDER BY ex_date ASC" % (fields, name)
        pick = tables[name][["symbol", "ex_date"] + fields.split(", ")].reset_index(drop=True)
        for c in ("ex_date", "pay_date"):  # the picks carry their dates as int64 nanoseconds
            if c in pick:
                pick[c] = pick[c].astype("int64")
        files[sql] = pick
    files["select * from stock_combination ORDER BY date ASC"] = pd.DataFrame(
        {"date": pd.Series([], dtype="datetime64[ns]"), "symbol": pd.Series([], dtype=object)})
    files[FACTOR_SQL.format(TODAY.strftime("%Y-%m-%d"))] = pd.DataFrame(
        {"symbol": list(STOCKS), "factor": np.round(rng.uniform(1, 3, len(STOCKS)), 4)})
    for sql, frame in files.items():
        write_feather(frame, os.path.join(d, vault_key(sql)))


def build(root, seed=SEED):
    """Writes the sample data root under `root`; the same seed gives the same
    files."""
    rng = np.random.default_rng(seed)
    days = trading_days()
    stored = days[days < TODAY]  # bars end the trading day before TODAY
    write_calendar(root, days)
    write_instruments(root, instruments(days))

    daily = {}
    for code, (name, limit) in STOCKS.items():
        daily[code] = daily_rows(rng, stored, rng.uniform(5, 50), limit, st=name.startswith("ST"))
    walk = daily["600100.XSHG"]
    for k, close in WALK.items():
        walk[k, DAILY.index("close")] = close
    daily["600100.XSHG"] = np.delete(walk, WALK_GAP, axis=0)
    paused = daily["830799.BJSE"]
    for k in SUSPENDED:
        paused[k, DAILY.index("is_paused")] = 1.0
        for f in ("open", "high", "low", "close"):
            paused[k, DAILY.index(f)] = paused[k, DAILY.index("prev_close")] = paused[k - 1, DAILY.index("close")]
        paused[k, DAILY.index("volume")] = paused[k, DAILY.index("turnover")] = 0.0
    delisted = stored[stored < DELISTED_ON]
    daily[DELISTED] = daily_rows(rng, delisted, 8.0, 0.1)
    daily[INDEX] = daily_rows(rng, stored, 3500.0, 1.0)
    write_bar_store(root, "daily", DAILY, daily)
    daily_fund = {FUND: daily_rows(rng, stored, 2.5, 0.1)}
    write_bar_store(root, "daily_fund", DAILY, daily_fund)
    daily_repo = {REPO: daily_rows(rng, stored, 2.0, 1.0)}
    write_bar_store(root, "daily_repo", DAILY, daily_repo)
    futures_daily = {code: daily_rows(rng, stored, 500.0, 0.08, fields=DAILY_FUTURES) for code in FUTURES}
    futures_daily["CU2406"][3, DAILY_FUTURES.index("prev_settle")] = np.nan
    futures_daily[NEXT_AU] = daily_rows(np.random.default_rng(NEXT_AU_SEED), stored, 505.0, 0.08,
                                        fields=DAILY_FUTURES)
    taken_over = np.asarray(stored >= SWITCH_DAY, dtype="float64")
    futures_daily["AU2406"][:, DAILY_FUTURES.index("main_contract")] = 1.0 - taken_over
    futures_daily[NEXT_AU][:, DAILY_FUTURES.index("main_contract")] = taken_over
    write_bar_store(root, "daily_futures", DAILY_FUTURES, futures_daily)
    daily_option = {OPTION: daily_rows(rng, stored, 0.1, 1.0, fields=DAILY_OPTION)}
    write_bar_store(root, "daily_option", DAILY_OPTION, daily_option)

    minute_days = stored[-MINUTE_DAYS:]
    pre = {day: (stored[i - 1] if i > 0 else None) for i, day in enumerate(stored)}

    def minutes(night_end, stock):
        return pd.DatetimeIndex(np.concatenate([session_minutes(d, pre[d], night_end, stock).asi8
                                                for d in minute_days]))

    def trading_day(times):
        # a minute belongs to the first trading day whose afternoon (up to
        # 16:00, edge minutes included) it comes before: a night session to
        # the next trading day
        ends = (minute_days + pd.Timedelta(hours=16)).asi8
        return minute_days.asi8[np.searchsorted(ends, times.asi8, side="right")].astype("float64")

    def made_of(times, daily_bars, fields):
        return minute_rows(rng, times, trading_day(times), daily_bars, fields)

    stock_times = minutes(None, True)
    write_bar_store(root, "minute", MINUTE, {
        "600000.XSHG": made_of(stock_times, daily["600000.XSHG"], MINUTE),
        FUND: made_of(stock_times, daily_fund[FUND], MINUTE)})
    futures_minutes = {}
    for code, (_, _, night, _) in FUTURES.items():
        times = minutes(night, False)
        if code == "CU2406":
            extra = [ns(pd.Timestamp(d) + pd.Timedelta(hours=h, minutes=m)) for d, h, m in EDGE_MINUTES]
            times = pd.DatetimeIndex(np.sort(np.concatenate([times.asi8, extra])))
        futures_minutes[code] = made_of(times, futures_daily[code], MINUTE_FUTURES)
    write_bar_store(root, "minute_futures", MINUTE_FUTURES, futures_minutes)
    write_bar_store(root, "minute_repo", MINUTE, {REPO: made_of(stock_times, daily_repo[REPO], MINUTE)})
    write_bar_store(root, "minute_option", MINUTE, {OPTION: made_of(stock_times, daily_option[OPTION], MINUTE)})

    # Ticks: both codes tick at the same times (every 3 s of 09:30-09:31) on
    # the last two stored days.
    tick_times = np.concatenate([pd.date_range(d + pd.Timedelta(hours=9, minutes=30),
                                               d + pd.Timedelta(hours=9, minutes=31), freq="3s").asi8
                                 for d in stored[-2:]])
    ticks = {}
    for code in TICK_CODES:
        last = walk_prices(rng, len(tick_times), 10.0)
        ticks[code] = {"trade_date": tick_times, "last": last, "volume": np.arange(len(tick_times)) * 100.0,
                       "a1": last + 0.01, "b1": last - 0.01}
    write_table_store(root, "tick", TICK, ticks)

    write_extra_tables(root, rng, stored)
    write_vault(root, rng)
    return root


def write_extra_tables(root, rng, days):
    """Month-end rows; "mtss" and "index_weight" keep numeric dates, the others
    text dates ("<U" arrays of nanosecond counts)."""
    month_ends = pd.DatetimeIndex(pd.Series(days).groupby(days.to_period("M")).max().values)
    numeric = month_ends.asi8
    text = numeric.astype(str)
    n = len(month_ends)
    tables = {
        "index_stocks": (["date", "weight"], {INDEX: {"date": text, "weight": np.full(n, 0.01)}}),
        "symbol_industry": (["date", "industry_code"], {"600000.XSHG": {"date": text, "industry_code":
                                                                        np.array(["J66"] * n)}}),
        "concept_stocks": (["date", "concept"], {"300750.XSHE": {"date": text, "concept": np.array(["锂电池"] * n)}}),
        "industry_stocks": (["date", "count"], {"J66": {"date": text, "count": np.arange(n, dtype="float64")}}),
        "index_weight": (["date", "weight"], {INDEX: {"date": numeric, "weight": rng.uniform(0, 1, n)}}),
        "mtss": (["date", "margin_balance", "short_balance"],
                 {"600000.XSHG": {"date": numeric, "margin_balance": np.round(rng.uniform(1e8, 2e8, n)),
                                  "short_balance": np.round(rng.uniform(1e6, 2e6, n))}}),
        "money_flow": (["date", "buy_volume", "sell_volume"],
                       {"600000.XSHG": {"date": text, "buy_volume": np.round(rng.uniform(1e5, 2e5, n)),
                                        "sell_volume": np.round(rng.uniform(1e5, 2e5, n))}}),
        "fund_net_value": (["date", "net_value"], {FUND: {"date": text, "net_value": np.round(rng.uniform(2, 3, n), 4)}}),
    }
    for name, (fields, per_code) in tables.items():
        write_table_store(root, name, fields, per_code)


# ---- the futures root -----------------------------------------------------------------

FR_DAYS = pd.bdate_range("2019-12-23", "2020-01-17").drop(pd.Timestamp("2020-01-01"))
FR_DAILY = ["trade_date", "open", "high", "low", "close", "settle", "volume", "turnover", "open_interest",
            "pos_change", "main_contract"]
FR_MINUTE = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "open_interest", "pos_change"]
FR_RB = ["RB2001", "RB2002", "RB2003", "RB2005"]
FR_UNTRADED = "RB2010"  # listed, without any bar
FR_EXCHANGES = {"RB": "上海期货交易所", "SR": "郑州商品交易所", "M": "大连商品交易所", "IF": "中国金融期货交易所"}
# Five-day volumes (per day) of the RB contracts; RB2003 misses one day.
FR_VOLUME = {"RB2001": 20.0, "RB2002": 30.0, "RB2003": 20.0, "RB2005": 20.0}
FR_MISSING = ("RB2003", "2020-01-08")
FR_MARKED = {"2020-01-08": ["RB2005"], "2020-01-09": ["RB2002", "RB2003"]}
# Options: code -> (symbol, name, has a bar on the day, volume)
FR_OPTIONS = {
    "OP1": ("OP1", "1AB2C3", True, 5.0),
    "OP2": ("OP2", "12AB3C45D6", True, float("nan")),
    "OP3": ("OP3", "1A2B3", True, 1.0),
    "OP4": ("OP4", "1AB2C3x", True, 2.0),
    "OP5": ("OP5", "1A,2B3", True, 3.0),
    "OP6": ("OP6", "1AB2C3", False, 4.0),
    "OP7": ("OP7", "1AB2C3", True, 0.0),
    "OP8": ("期权八", "1AB9C3", True, 6.0),
}
FR_OPTION_DAY = "2020-01-14"


def futures_root_instruments():
    out = []
    for code, gone in zip(FR_RB + [FR_UNTRADED], ["2020-01-15", "2020-02-17", "2020-03-16", "2020-05-15",
                                                  "2020-10-15"]):
        out.append(dict(order_book_id=code, type="FUTURE", symbol="螺纹" + code[2:], listed_date="2019-01-02 00:00:00",
                        de_listed_date=gone + " 00:00:00", exchange=FR_EXCHANGES["RB"], futures_variety_code="RB",
                        futures_variety_name="螺纹钢", contract_multiplier=10, round_lot=1))
    for code, variety, kind in (("SR2005", "SR", "FUTURE"), ("M2005", "M", "FUTURE"), ("IF2001", "IF", "futures")):
        out.append(dict(order_book_id=code, type=kind, symbol=code, listed_date="2019-01-02 00:00:00",
                        de_listed_date="2020-05-15 00:00:00", exchange=FR_EXCHANGES[variety],
                        futures_variety_code=variety, futures_variety_name=variety, contract_multiplier=10,
                        round_lot=1))
    for code, (symbol, name, _, _) in FR_OPTIONS.items():
        out.append(dict(order_book_id=code, type="option", symbol=symbol, name=name,
                        listed_date="2019-01-02 00:00:00", de_listed_date="2020-06-24 00:00:00", exchange="XSHG",
                        round_lot=1, contract_multiplier=10000))
    return out


def futures_daily_rows(code, days):
    """Fixed rows (close 100 + k), so the tests can name their figures."""
    rows = []
    for k, day in enumerate(days):
        stamp = str(day.date())
        volume = FR_VOLUME.get(code, 3.0 + 2 * k)
        if (code, stamp) == FR_MISSING:
            volume = np.nan
        marked = 1.0 if code in FR_MARKED.get(stamp, []) else 0.0
        close = 100.0 + k
        rows.append([day.value, close, close + 1, close - 1, close, close, volume, volume * 10, 7.0, 1.0, marked])
    return rows


def futures_minute_rows():
    # A Friday afternoon, that Friday's evening session and the Monday after.
    times = [pd.Timestamp("2020-01-03 14:00"), pd.Timestamp("2020-01-03 21:00"), pd.Timestamp("2020-01-03 21:01"),
             pd.Timestamp("2020-01-06 09:01")]
    return [[t.value, 10.0, 11.0, 9.0, 10.5, 4.0, 40.0, 8.0, 1.0] for t in times]


def build_futures_root(root):
    """Writes the futures root under `root`, through the sample root's writers."""
    write_calendar(root, FR_DAYS)
    write_instruments(root, futures_root_instruments())
    # Every bar type QuickFeed opens is present; the stock ones stay empty.
    for bar_type, fields in (("daily", DAILY), ("minute", MINUTE), ("daily_fund", DAILY), ("daily_repo", DAILY),
                             ("minute_repo", MINUTE), ("minute_option", MINUTE)):
        write_bar_store(root, bar_type, fields, {})
    futures = {code: futures_daily_rows(code, FR_DAYS) for code in FR_RB}
    for code in ("SR2005", "M2005", "IF2001"):
        futures[code] = futures_daily_rows(code, FR_DAYS[(FR_DAYS >= "2019-12-31") & (FR_DAYS <= "2020-01-02")])
    write_bar_store(root, "daily_futures", FR_DAILY, futures)
    write_bar_store(root, "minute_futures", FR_MINUTE, {"SR2005": futures_minute_rows(),
                                                        "IF2001": futures_minute_rows()})
    day = pd.Timestamp(FR_OPTION_DAY)
    other = pd.Timestamp("2020-01-13")
    options = {code: [[(day if bar else other).value, 1, 1, 1, 1, 1, volume, 1]]
               for code, (_, _, bar, volume) in FR_OPTIONS.items()}
    write_bar_store(root, "daily_option", DAILY_OPTION, options)
    write_table_store(root, "tick", TICK, {})
    write_extra_tables(root, np.random.default_rng(1), FR_DAYS)
    write_vault(root, np.random.default_rng(2))
    return root


# ---- fixtures -------------------------------------------------------------------------

try:
    import pytest
except ImportError:  # run as a script without pytest
    pytest = None

if pytest is not None:
    @pytest.fixture(scope="session")
    def sample_root_dir(tmp_path_factory):
        return build(str(tmp_path_factory.mktemp("sample") / "qzquant"))

    @pytest.fixture
    def sample_clock(monkeypatch):
        """Pins today (TODAY_NOW; settable through `.now`) in the data modules."""
        import types

        state = types.SimpleNamespace(now=TODAY_NOW)

        class Clock(datetime.datetime):
            @classmethod
            def now(cls, tz=None):
                return state.now

        for path in ("zantrix.mod.stock.data.equity_candle_cache", "zantrix.mod.stock.data.quick_feed",
                     "zantrix.mod.stock.data.live_gate"):
            module = __import__(path, fromlist=["datetime"])
            monkeypatch.setattr(module, "datetime", Clock)
        return state

    @pytest.fixture
    def sample_root(sample_root_dir, settings_home, sample_clock, monkeypatch):
        """The sample data root as `setting.INFO_PATH`, a fresh QuickFeed slot
        and a pinned today."""
        from zantrix.mod.kelpo import setting
        from zantrix.mod.stock.data.quick_feed import QuickFeed

        monkeypatch.setattr(setting, "INFO_PATH", sample_root_dir)
        QuickFeed.__dict__.get("_instance") is not None and delattr(QuickFeed, "_instance")
        yield sample_root_dir
        if "_instance" in QuickFeed.__dict__:
            delattr(QuickFeed, "_instance")

    @pytest.fixture(scope="session")
    def futures_root_dir(tmp_path_factory):
        return build_futures_root(str(tmp_path_factory.mktemp("futures") / "qzquant"))

    @pytest.fixture
    def futures_desk(research_desk, futures_root_dir, monkeypatch):
        """The research module reading the futures root through a fresh proxy."""
        from zantrix.mod.kelpo import setting
        from zantrix.mod.stock.data.data_proxy import DataProxy
        from zantrix.mod.stock.data.quick_feed import QuickFeed

        monkeypatch.setattr(setting, "INFO_PATH", futures_root_dir)
        if "_instance" in QuickFeed.__dict__:
            delattr(QuickFeed, "_instance")
        monkeypatch.setattr(research_desk, "data_proxy", DataProxy(QuickFeed()))
        yield research_desk
        if "_instance" in QuickFeed.__dict__:
            delattr(QuickFeed, "_instance")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Writes the seeded synthetic sample data root.")
    parser.add_argument("root", help="the data root to write (setting.INFO_PATH)")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--futures", action="store_true", help="write the futures root instead (no seed)")
    args = parser.parse_args(argv)
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(os.path.dirname(here)))
    for path in (os.path.join(repo, "build", "python"), os.path.join(repo, "host")):
        if path not in sys.path:
            sys.path.insert(0, path)
    print(build_futures_root(args.root) if args.futures else build(args.root, args.seed))


if __name__ == "__main__":
    main()
