"""A small futures data root for the research look-ups, beside the sample
data root: one variety of four contracts (RB, 上海期货交易所) over ten
trading days and a fifth without any bar with `main_contract` marked on some days and one missing volume,
a contract of each other commodity exchange and of the financial exchange
with daily bars on 2019-12-31 and 2020-01-02, minute bars with a Friday
evening session, and options whose names carry the month cases.

The fixture `futures_desk` gives the research module with its data proxy
built around a QuickFeed over this root (the sample root's proxy is put back
afterwards)."""
import json
import os

import numpy as np
import pandas as pd
import pytest

DAYS = pd.bdate_range("2019-12-23", "2020-01-17").drop(pd.Timestamp("2020-01-01"))
DAILY = ["trade_date", "open", "high", "low", "close", "settle", "volume", "turnover", "open_interest", "pos_change",
         "main_contract"]
MINUTE = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "open_interest", "pos_change"]
RB = ["RB2001", "RB2002", "RB2003", "RB2005"]
UNTRADED = "RB2010"  # listed, without any bar
EXCHANGES = {"RB": "上海期货交易所", "SR": "郑州商品交易所", "M": "大连商品交易所", "IF": "中国金融期货交易所"}
# Five-day volumes (per day) of the RB contracts; RB2003 misses one day.
VOLUME = {"RB2001": 20.0, "RB2002": 30.0, "RB2003": 20.0, "RB2005": 20.0}
MISSING = ("RB2003", "2020-01-08")
MARKED = {"2020-01-08": ["RB2005"], "2020-01-09": ["RB2002", "RB2003"]}
# Options: code -> (symbol, name, has a bar on the day, volume)
OPTIONS = {
    "OP1": ("OP1", "1AB2C3", True, 5.0),
    "OP2": ("OP2", "12AB3C45D6", True, float("nan")),
    "OP3": ("OP3", "1A2B3", True, 1.0),
    "OP4": ("OP4", "1AB2C3x", True, 2.0),
    "OP5": ("OP5", "1A,2B3", True, 3.0),
    "OP6": ("OP6", "1AB2C3", False, 4.0),
    "OP7": ("OP7", "1AB2C3", True, 0.0),
    "OP8": ("期权八", "1AB9C3", True, 6.0),
}
OPTION_DAY = "2020-01-14"


def instruments():
    out = []
    for code, gone in zip(RB + [UNTRADED], ["2020-01-15", "2020-02-17", "2020-03-16", "2020-05-15", "2020-10-15"]):
        out.append(dict(order_book_id=code, type="FUTURE", symbol="螺纹" + code[2:], listed_date="2019-01-02 00:00:00",
                        de_listed_date=gone + " 00:00:00", exchange=EXCHANGES["RB"], futures_variety_code="RB",
                        futures_variety_name="螺纹钢", contract_multiplier=10, round_lot=1))
    for code, variety, kind in (("SR2005", "SR", "FUTURE"), ("M2005", "M", "FUTURE"), ("IF2001", "IF", "futures")):
        out.append(dict(order_book_id=code, type=kind, symbol=code, listed_date="2019-01-02 00:00:00",
                        de_listed_date="2020-05-15 00:00:00", exchange=EXCHANGES[variety],
                        futures_variety_code=variety, futures_variety_name=variety, contract_multiplier=10,
                        round_lot=1))
    for code, (symbol, name, _, _) in OPTIONS.items():
        out.append(dict(order_book_id=code, type="option", symbol=symbol, name=name,
                        listed_date="2019-01-02 00:00:00", de_listed_date="2020-06-24 00:00:00", exchange="XSHG",
                        round_lot=1, contract_multiplier=10000))
    return out


def daily_rows(code, days):
    rows = []
    for k, day in enumerate(days):
        stamp = str(day.date())
        volume = VOLUME.get(code, 3.0 + 2 * k)
        if (code, stamp) == MISSING:
            volume = np.nan
        marked = 1.0 if code in MARKED.get(stamp, []) else 0.0
        close = 100.0 + k
        rows.append([day.value, close, close + 1, close - 1, close, close, volume, volume * 10, 7.0, 1.0, marked])
    return rows


def minute_rows():
    times = [pd.Timestamp("2020-01-03 14:00"), pd.Timestamp("2020-01-03 21:00"), pd.Timestamp("2020-01-03 21:01"),
             pd.Timestamp("2020-01-06 09:01")]
    return [[t.value, 10.0, 11.0, 9.0, 10.5, 4.0, 40.0, 8.0, 1.0] for t in times]


def build(root):
    from support import sample_root as sample

    stock = sample._dir(root, "stock")
    dates = sample._dir(stock, "trading_dates.bcolz")
    np.save(os.path.join(dates, "dates.npy"), DAYS.asi8, allow_pickle=False)
    with open(os.path.join(stock, "instruments.pk"), "w", encoding="utf-8") as f:
        json.dump(instruments(), f, ensure_ascii=False)
    for bar_type, fields in (("daily", sample.DAILY), ("minute", sample.MINUTE), ("daily_fund", sample.DAILY),
                             ("daily_repo", sample.DAILY), ("minute_repo", sample.MINUTE),
                             ("minute_option", sample.MINUTE)):
        sample.write_bar_store(root, bar_type, fields, {})
    futures = {code: daily_rows(code, DAYS) for code in RB}
    for code in ("SR2005", "M2005", "IF2001"):
        futures[code] = daily_rows(code, DAYS[(DAYS >= "2019-12-31") & (DAYS <= "2020-01-02")])
    sample.write_bar_store(root, "daily_futures", DAILY, futures)
    sample.write_bar_store(root, "minute_futures", MINUTE, {"SR2005": minute_rows(), "IF2001": minute_rows()})
    day = pd.Timestamp(OPTION_DAY)
    other = pd.Timestamp("2020-01-13")
    options = {code: [[(day if bar else other).value, 1, 1, 1, 1, 1, volume, 1]]
               for code, (_, _, bar, volume) in OPTIONS.items()}
    sample.write_bar_store(root, "daily_option", sample.DAILY_OPTION, options)
    sample.write_table_store(root, "tick", sample.TICK, {})
    sample.write_extra_tables(root, np.random.default_rng(1), DAYS)
    sample.write_vault(root, np.random.default_rng(2))
    return root


@pytest.fixture(scope="session")
def futures_root_dir(tmp_path_factory):
    return build(str(tmp_path_factory.mktemp("futures") / "qzquant"))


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
