"""QuickFeed's instrument catalogue, extra tables and ticks, on the sample
data root."""
import datetime
import os
import shutil
import types

import numpy as np
import pandas as pd
import pytest

from support.sample_root import DELISTED, TICK
from zantrix.mod.stock.data import quick_feed as qf

T = pd.Timestamp


@pytest.fixture
def feed(sample_root):
    return qf.QuickFeed()


def inst(feed, code):
    return feed.instrument_dict[code]


# ---- the catalogue frame ---------------------------------------------------------------

def test_catalogue_columns_in_order_of_first_occurrence(feed, monkeypatch):
    records = [types.SimpleNamespace(order_book_id="A", type="CS", listed_date=T("2020-01-02"), a=1.5),
               types.SimpleNamespace(order_book_id="B", b="x", type="INDX", listed_date=T("2021-01-04")),
               types.SimpleNamespace(c=None, order_book_id="C", type="CS")]

    class Store:
        def __init__(self, path, model, market):
            assert (os.path.basename(path), model, market) == ("instruments.pk", qf.Instrument, "stock")

        def get_all_instruments(self):
            return records

    monkeypatch.setattr(qf, "InstrumentStore", Store)
    df = feed.instruments_df
    assert list(df.columns) == ["order_book_id", "type", "listed_date", "a", "b", "c"]
    assert list(df.index) == [0, 1, 2] and isinstance(df.index, pd.RangeIndex)
    assert df["listed_date"].dtype == "datetime64[ns]" and pd.isna(df["listed_date"][2])
    assert df["a"].tolist()[0] == 1.5 and pd.isna(df["a"][1]) and df["b"].tolist() == [None, "x", None]
    assert feed.instruments_df is df


def test_sample_catalogue(feed):
    df = feed.instruments_df
    assert list(df.columns[:4]) == ["order_book_id", "type", "enum_type", "symbol"]
    assert "futures_variety_code" in df.columns and df["order_book_id"].tolist()[0] == "600000.XSHG"
    assert df["de_listed_date"].dtype == "datetime64[ns]"


def test_de_list_date(feed):
    never = T("2200-01-01")
    assert feed._get_de_list_date(never) is never
    assert feed._get_de_list_date(T("2024-04-29")) == T("2024-04-26")
    assert feed._get_de_list_date(T("2024-01-02")) is None


@pytest.mark.parametrize("day, listed", [("2012-05-02", True), ("2024-03-11", True), ("2024-03-12", False),
                                         ("2012-05-01", False)])
def test_date_instryments(feed, day, listed):
    got = feed.date_instryments(T(day))
    assert (DELISTED in got["order_book_id"].tolist()) is listed
    assert list(got.columns) == list(feed.instruments_df.columns)
    assert set(got.index) <= set(feed.instruments_df.index)


@pytest.mark.parametrize("code, ty, expected", [
    ("600000.SH", None, "600000.XSHG"), ("300750", None, "300750.XSHE"), ("000004.SZ", None, "000004.XSHE"),
    ("0000", None, "600000.XSHG"),                 # the earliest row holding the core
    ("000300", None, "000300"),                    # the index is no candidate
    ("AU2406", None, "AU2406"), ("AU2406.SHF", None, "AU2406.SHF"), ("AU2406.SHF", "FUTURE", "AU2406"),
    ("IF2406.CFX", None, "IF2406"),                # typed "futures", not "FUTURE": a candidate without ty
    ("IF2406", "FUTURE", "IF2406"), ("au2406", "FUTURE", "au2406"), ("600000", "NOSUCH", "600000"),
    ("x.AU2406", "FUTURE", "AU2406"),
])
def test_normalize_instryment(feed, code, ty, expected):
    assert feed.normalize_instryment(code, ty) == expected


def test_normalize_without_digits_fails(feed):
    with pytest.raises(ValueError, match="没有数字"):
        feed.normalize_instryment("ABC.SH")


def test_futures_info(feed, monkeypatch):
    info = feed.get_futures_info("AU", datetime.date(2024, 4, 26))
    assert info == {"symbol": "AU", "name": "黄金", "commission": 0.0001, "margin_rate": 0.1,
                    "contract_multiplier": 10, "exchange": "SHFE", "unit": 0.02}
    assert list(info) == ["symbol", "name", "commission", "margin_rate", "contract_multiplier", "exchange", "unit"]
    assert feed.get_futures_info("AU", None) == info
    assert feed.get_futures_info("au", datetime.date(2024, 4, 26)) is None
    broken = types.SimpleNamespace(futures_variety_code="ZZ", futures_variety_name="x", transaction_fee=0,
                                   margin=0.1, contract_multiplier=1, exchange="X")
    monkeypatch.setattr(feed, "get_all_instruments", lambda: [types.SimpleNamespace(), broken], raising=False)
    with pytest.raises(AttributeError, match="min_price_change"):
        feed.get_futures_info("ZZ", None)


def test_catalogue_frame_kept_after_the_store_is_rebuilt(sample_root, tmp_path, monkeypatch):
    import json

    from zantrix.mod.kelpo import setting
    from zantrix.mod.kelpo.utils import shim_kit

    root = tmp_path / "root"
    shutil.copytree(sample_root, root)
    monkeypatch.setattr(setting, "INFO_PATH", str(root))
    feed = qf.QuickFeed()
    df = feed.instruments_df
    first = feed._instruments
    assert feed._instruments is first
    path = root / "stock" / "instruments.pk"
    records = json.loads(path.read_text(encoding="utf-8"))
    path.write_text(json.dumps(records + [{"order_book_id": "600999.XSHG", "type": "CS"}]), encoding="utf-8")
    later = shim_kit.time.time() + 28801
    monkeypatch.setattr(shim_kit, "time", types.SimpleNamespace(time=lambda: later))
    assert feed._instruments is not first
    assert "600999.XSHG" in feed.instrument_dict
    assert feed.instruments_df is df and "600999.XSHG" not in df["order_book_id"].tolist()


# ---- extra tables ---------------------------------------------------------------------------

def month_ends(feed):
    return feed._extra_reader["mtss"].get_bars("600000.XSHG", ["date"])["date"].astype("datetime64[ns]")


def test_extra_bars_numeric_and_text_dates(feed):
    numeric = feed.extra_bars("mtss", "600000.XSHG")
    text = feed.extra_bars("money_flow", "600000.XSHG")
    assert feed._extra_reader["money_flow"].get_bars("600000.XSHG", ["date"])["date"].dtype.str.startswith("<U")
    assert list(numeric.columns) == ["margin_balance", "short_balance"]
    assert list(text.columns) == ["buy_volume", "sell_volume"]
    assert numeric.index.dtype == text.index.dtype == "datetime64[ns]" and numeric.index.name is None
    assert list(text.index) == list(numeric.index) == list(month_ends(feed))
    assert text.index[-1] == T("2024-04-29")   # whole seconds come through float64 exactly


@pytest.mark.parametrize("fields, asked, columns", [
    (None, ["date", "margin_balance", "short_balance"], ["margin_balance", "short_balance"]),
    ([], ["date"], []),
    (("short_balance",), ["date", "margin_balance", "short_balance"], ["margin_balance", "short_balance"]),
    (["date", "short_balance"], ["date", "date", "short_balance"], ["short_balance"]),
])
def test_extra_bars_field_lists(feed, monkeypatch, fields, asked, columns):
    reader = feed._extra_reader["mtss"]
    seen = []
    real = reader.get_bars
    monkeypatch.setattr(reader, "get_bars", lambda code, names: seen.append(list(names)) or real(code, names))
    frame = feed.extra_bars("mtss", "600000.XSHG", fields)
    assert seen == [asked] and list(frame.columns) == columns and len(frame) == 4


def test_extra_history_and_range(feed):
    h = feed.extra_history_bars("money_flow", "600000.XSHG", ["sell_volume"], 2, "2024-03-30")
    assert list(h.index) == [T("2024-02-29"), T("2024-03-29")] and list(h.columns) == ["sell_volume"]
    r = feed.extra_date_range_bars("mtss", "600000.XSHG", ["margin_balance"], datetime.date(2024, 2, 1),
                                   T("2024-03-29"))
    assert list(r.index) == [T("2024-02-29"), T("2024-03-29")]
    with pytest.raises(TypeError):
        feed.extra_history_bars("mtss", "600000.XSHG", None, 2, "2024-03-30")
    with pytest.raises(TypeError):
        feed.extra_date_range_bars("mtss", "600000.XSHG", ("margin_balance",), "2024-01-01", "2024-03-30")


def test_extra_bar_is_the_readers_answer(feed):
    row = feed.extra_bar("money_flow", "600000.XSHG", "2024-03-29")
    assert row["date"] == str(T("2024-03-29").value) and set(row) == {"date", "buy_volume", "sell_volume"}
    assert feed.extra_bar("mtss", "600000.XSHG", datetime.date(2024, 3, 28)) is None


@pytest.mark.parametrize("call", [
    lambda f: f.extra_bar("no_such", None, "not a date"),
    lambda f: f.extra_bars("tick", "600000.XSHG"),
    lambda f: f.extra_history_bars("Mtss", 1, None, -1, object()),
    lambda f: f.extra_date_range_bars("", "x", [], "bad", "bad"),
])
def test_unknown_table(feed, call):
    with pytest.raises(NotImplementedError) as e:
        call(feed)
    assert e.value.args == ()


# ---- ticks -----------------------------------------------------------------------------------

def test_get_and_history_ticks(feed):
    i = inst(feed, "600000.XSHG")
    frame = feed.get_ticks(i, T("2024-04-29"), T("2024-04-29 09:30:09"), ["last"])
    assert list(frame.columns) == ["trade_date", "last"] and len(frame) == 4
    three = feed.history_ticks(i, 3, ["volume"], T("2024-04-29 09:30:12"))
    assert list(three["trade_date"]) == [T("2024-04-29 09:30:06"), T("2024-04-29 09:30:09"),
                                         T("2024-04-29 09:30:12")]
    every = feed.history_ticks(i, 0, None, T("2024-04-29 09:30:12"))
    assert list(every.columns) == TICK and every["trade_date"].iloc[-1] == T("2024-04-29 09:30:12")
    assert every["trade_date"].iloc[0] == T("2024-04-26 09:30")
    with pytest.raises(NotImplementedError):
        feed.get_ticks(inst(feed, "AU2406"), None, T("2024-04-29"), None)


def test_merge_ticks_by_time_then_code(feed):
    day = datetime.date(2024, 4, 29)
    merged = feed.get_merge_ticks(["600000.XSHG", "300750.XSHE"], day)
    assert list(merged.columns) == TICK + ["order_book_id"] and list(merged.index) == list(range(len(merged)))
    assert merged["order_book_id"].tolist()[:4] == ["300750.XSHE", "600000.XSHG"] * 2
    assert merged["trade_date"].is_monotonic_increasing and merged["trade_date"].dtype == "datetime64[ns]"
    pd.testing.assert_frame_equal(feed.get_merge_ticks(["300750.XSHE", "600000.XSHG"], day), merged)
    one = feed.get_ticks(inst(feed, "600000.XSHG"), T(day), T("2024-04-29 23:59"), None)
    mine = merged[merged["order_book_id"] == "600000.XSHG"].drop(columns="order_book_id").reset_index(drop=True)
    pd.testing.assert_frame_equal(mine, one)


def test_merge_ticks_window(feed, monkeypatch):
    store = feed._frequncy_bars["stock_k"]
    seen = []
    real = store.get_ticks
    monkeypatch.setattr(store, "get_ticks", lambda code, s, e: seen.append((code, s, e)) or real(code, s, e))
    day = datetime.date(2024, 4, 29)
    feed.get_merge_ticks(("600000.XSHG",), day)
    assert seen == [("600000.XSHG", day, T("2024-04-29 23:59:00"))]
    got = feed.get_merge_ticks(["600000.XSHG"], T("2024-04-29 10:20:30"), last_dt=T("2024-04-29 09:30:57"))
    assert seen[-1] == ("600000.XSHG", T("2024-04-29 09:30:57"), T("2024-04-29 23:59:30"))
    assert got["trade_date"].tolist() == [T("2024-04-29 09:30:57"), T("2024-04-29 09:31")]


def test_merge_ticks_empty_and_futures(feed):
    for codes, day in (([], datetime.date(2024, 4, 29)), (["600000.XSHG"], datetime.date(2024, 4, 28))):
        empty = feed.get_merge_ticks(codes, day)
        assert empty.empty and list(empty.columns) == [] and len(empty) == 0
    with pytest.raises(NotImplementedError):
        feed.get_merge_ticks(["600000.XSHG", "AU2406"], datetime.date(2024, 4, 29))
