"""QuickFeed itself on the sample data root: the one instance, the store,
loader and reader tables, the time normalisers, the kinds and the routing."""
import datetime
import os
import shutil

import numpy as np
import pandas as pd
import pytest

from zantrix.mod.stock.data import quick_feed as qf
from zantrix.mod.stock.data.equity_candle_cache import StockBarBcolzStore, StockTickBcolzStore
from zantrix.mod.stock.model import Instrument

T = pd.Timestamp
NAT = -9223372036854775808
BAR_TABLE = [("stock_d", "daily"), ("stock_m", "minute"), ("stock_k", "tick"), ("futures_d", "daily_futures"),
             ("futures_m", "minute_futures"), ("fund_d", "daily_fund"), ("fund_m", "minute"),
             ("repo_d", "daily_repo"), ("repo_m", "minute_repo"), ("option_d", "daily_option"),
             ("option_m", "minute_option")]
EXTRA = ["index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight", "mtss",
         "money_flow", "fund_net_value"]


@pytest.fixture
def feed(sample_root):
    return qf.QuickFeed()


# ---- the one instance -------------------------------------------------------------

def test_one_instance_and_later_arguments_ignored(sample_root):
    first = qf.QuickFeed()
    assert qf.QuickFeed(path="other") is first and qf.QuickFeed._instance is first
    assert first._path == os.path.join(sample_root, "stock")
    assert isinstance(first, qf.BaseDataSource)


def test_failed_first_construction_stores_nothing(sample_root, tmp_path, monkeypatch):
    from zantrix.mod.kelpo import setting

    root = tmp_path / "root"
    shutil.copytree(sample_root, root)
    shutil.rmtree(root / "stock" / "trading_dates.bcolz")
    monkeypatch.setattr(setting, "INFO_PATH", str(root))
    with pytest.raises(FileNotFoundError):
        qf.QuickFeed()
    assert "_instance" not in qf.QuickFeed.__dict__
    # A missing data directory is made before the trading-dates store fails.
    with pytest.raises(FileNotFoundError):
        qf.QuickFeed(path="new/stock")
    assert (root / "new" / "stock").is_dir() and "_instance" not in qf.QuickFeed.__dict__
    with pytest.raises(TypeError):
        qf.QuickFeed("stock", "more")
    shutil.copytree(os.path.join(sample_root, "stock", "trading_dates.bcolz"), root / "stock" / "trading_dates.bcolz")
    feed = qf.QuickFeed()
    assert qf.QuickFeed._instance is feed and feed._path == str(root / "stock")


# ---- the tables -----------------------------------------------------------------

def test_store_loader_and_reader_tables(feed):
    bars = feed._frequncy_bars
    assert [(k, s._bar_type if hasattr(s, "_bar_type") else "tick") for k, s in bars.items()] == BAR_TABLE
    assert type(bars["stock_k"]) is StockTickBcolzStore
    assert all(type(s) is StockBarBcolzStore for k, s in bars.items() if k != "stock_k")
    assert bars["fund_m"] is not bars["stock_m"]
    assert [(k, s.fre) for k, s in bars.items() if k != "stock_k"][:2] == [("stock_d", "1d"), ("stock_m", "1m")]
    assert list(feed._frequncy_loader) == list(bars)
    for key, loader in feed._frequncy_loader.items():
        assert loader.store is bars[key] and loader.dividends is feed._dividends
    assert type(feed._dividends).__name__ == "PayoutCache" and feed._dividends._carrays.maxsize == 10
    assert list(feed._extra_reader) == EXTRA and list(feed._frequncy_dt_normal) == ["d", "m", "t"]
    assert list(vars(feed)) == ["_path", "_trading_dates", "_frequncy_bars", "_frequncy_dt_normal", "_dividends",
                                "_frequncy_loader", "_extra_reader"]


def test_members_in_definition_order():
    names = [n for n in vars(qf.QuickFeed) if not n.startswith("__") or n in ("__new__", "__init__")]
    assert names[:8] == ["__new__", "__init__", "_init", "_instruments", "instrument_dict", "_instruments_dict",
                         "_get_de_list_date", "_convert_int"]
    assert names[-3:] == ["get_ticks", "get_merge_ticks", "history_ticks"]
    assert "get_all_instruments" not in vars(qf.QuickFeed)


@pytest.mark.parametrize("value, day, exact", [
    (T("2024-04-26 14:35:20.5"), T("2024-04-26").value, T("2024-04-26 14:35:20.5").value),
    (datetime.datetime(2024, 4, 26, 14, 35), T("2024-04-26").value, T("2024-04-26 14:35").value),
    (datetime.date(2024, 4, 26), T("2024-04-26").value, T("2024-04-26").value),
    ("2024-04-26 09:31", T("2024-04-26").value, T("2024-04-26 09:31").value),
    (T("2024-04-26 09:31").value, T("2024-04-26").value, T("2024-04-26 09:31").value),
    (np.datetime64("2024-04-26T09:31"), T("2024-04-26").value, T("2024-04-26 09:31").value),
    (None, NAT, NAT),
    (T("1969-12-31 23:00"), T("1969-12-31").value, T("1969-12-31 23:00").value),
])
def test_time_normalisers(feed, value, day, exact):
    normal = feed._frequncy_dt_normal
    assert normal["d"](value) == day
    assert normal["m"](value) == normal["t"](value) == exact
    assert type(normal["d"](value)) is int


# ---- kinds and routing --------------------------------------------------------------

EXTRA_RECORDS = [Instrument("511990.XSHG", "Repo"), Instrument("131810.XSHE", "Repo"),
                 Instrument("150001.XSHE", "LOF"), Instrument("113001.XSHG", "Convertible"),
                 Instrument("510300.XSHG", "FUTURE"), Instrument("588000.XSHG", "option")]


@pytest.mark.parametrize("code, kind", [
    ("600000.XSHG", "stock"), ("000300.XSHG", "stock"), ("510050.XSHG", "fund"), ("204001.XSHG", "repo"),
    ("AU2406", "futures"), ("IF2406", "futures"), ("10006000.XSHG", "option"),
    ("511990.XSHG", "fund"), ("131810.XSHE", "repo"), ("150001.XSHE", "fund"), ("113001.XSHG", "stock"),
    ("510300.XSHG", "futures"), ("588000.XSHG", "option"),
])
def test_kind_rules(feed, monkeypatch, code, kind):
    records = feed._instruments.get_all_instruments() + EXTRA_RECORDS
    monkeypatch.setattr(feed, "get_all_instruments", lambda: records, raising=False)
    assert feed.get_symbol_type_rough(code) == kind


def test_code_without_a_record_fails(feed):
    for code in ("510999.XSHG", "999999.XSHG"):
        with pytest.raises(AttributeError):
            feed.get_symbol_type_rough(code)
        with pytest.raises(AttributeError):
            feed._convert_to_type_bar_obj(code, "d")


def test_routing(feed):
    bars, loaders = feed._frequncy_bars, feed._frequncy_loader
    assert feed._convert_to_type_bar_obj("600000.XSHG", "k") is bars["stock_k"]
    assert feed._covert_to_type_loader_obj("600000.XSHG", "k") is loaders["stock_k"]
    assert feed._convert_to_type_bar_obj("510050.XSHG", "m") is bars["fund_m"]
    assert feed._convert_to_type_bar_obj("AU2406", "k") is None
    assert feed._covert_to_type_loader_obj("AU2406", "w") is None


@pytest.mark.parametrize("call", [
    lambda f, i: f.get_bar(i("AU2406"), T("2024-04-26"), "tick"),
    lambda f, i: f.get_bar(i("600000.XSHG"), T("2024-04-26"), ""),
    lambda f, i: f.history_bars(i("600000.XSHG"), 3, "1w", ["close"], T("2024-04-26")),
    lambda f, i: f.date_range_bars(i("510050.XSHG"), T("2024-04-01"), T("2024-04-26"), "1k", ["close"]),
    lambda f, i: f.history_window("AU2406", 0, 3, "1k", ["close"], False, None),
    lambda f, i: f.get_offset_bars("AU2406", 0, "1w"),
])
def test_routed_failures_are_bare_not_implemented(feed, call):
    with pytest.raises(NotImplementedError) as e:
        call(feed, feed.instrument_dict.__getitem__)
    assert e.value.args == ()


def test_live_view_follows_a_reloaded_dictionary(feed, monkeypatch):
    from zantrix.mod.kelpo.utils import shim_kit

    store = feed._frequncy_bars["stock_d"]
    before = store.instrument_dict.get("600000.XSHG")
    assert store.instrument_dict["600000.XSHG"] is before and before.order_book_id == "600000.XSHG"
    clock = shim_kit.time.time() + 28801

    class Later:
        @staticmethod
        def time():
            return clock

    monkeypatch.setattr(shim_kit, "time", Later)
    after = store.instrument_dict.get("600000.XSHG")
    assert after is not before and after.order_book_id == "600000.XSHG"
    assert store.instrument_dict.keys() == feed.instrument_dict.keys()


def test_later_record_of_a_code_wins(feed, monkeypatch):
    a, b = Instrument("600000.XSHG", "CS", symbol="a"), Instrument("600000.XSHG", "CS", symbol="b")
    monkeypatch.setattr(feed, "get_all_instruments", lambda: [a, b], raising=False)
    assert feed.instrument_dict == {"600000.XSHG": b}


def test_base_gives_the_instrument_store_records(feed):
    codes = [r.order_book_id for r in feed.get_all_instruments()]
    assert codes[0] == "600000.XSHG" and "AU2406" in codes and len(codes) == len(set(codes))


# ---- errors of what QuickFeed calls reach the caller as themselves ---------------------------

class Refused(Exception):
    pass


def test_errors_of_stores_and_loaders_pass_unchanged(feed, monkeypatch):
    error = Refused("the loader refused")

    def refuse(*args, **kwargs):
        raise error

    monkeypatch.setattr(feed._frequncy_loader["stock_d"], "history", refuse)
    with pytest.raises(Refused) as e:
        feed.history_window("600000.XSHG", 0, 3, "1d", ["close"], False, None)
    assert e.value is error
    monkeypatch.setattr(feed._trading_dates, "get_trading_calendar", refuse)
    with pytest.raises(Refused):
        feed.get_pre_trade_date(T("2024-04-26"))
    from zantrix.mod.stock.data import equity_candle_cache as ecc

    monkeypatch.setattr(ecc, "quotation_get_remote", refuse)
    with pytest.raises(Refused):
        feed._frequncy_bars["stock_d"].get_bars("600000.XSHG", T("2024-04-30 10:00").value)


# ---- the sample data root itself --------------------------------------------------------------

def test_sample_root_script_is_deterministic(sample_root_dir, tmp_path):
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    target = str(tmp_path / "qzquant")
    env = dict(os.environ, HOME=str(tmp_path))
    proc = subprocess.run([sys.executable, os.path.join(here, "support", "sample_root.py"), target], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    listing = lambda root: sorted(os.path.relpath(os.path.join(d, f), root)  # noqa: E731
                                  for d, _, fs in os.walk(root) for f in fs)
    assert listing(target) and set(listing(target)) <= set(listing(sample_root_dir))
    for name in listing(target):
        with open(os.path.join(target, name), "rb") as a, open(os.path.join(sample_root_dir, name), "rb") as b:
            assert a.read() == b.read(), name
