"""The research module frame over the sample data root: its import, the data
proxy, the checked signatures, the default day, the futures look-ups, the
securities list, the tick look-up and the trading day of a bar row."""
import datetime
import inspect
import os
import types

import pandas as pd
import pytest
import yaml

from qzquant.environment import Environment
from qzquant.utils.exception import QZInvalidArgument
from support.research_desk import clocked_pandas

desk = None  # the research module, set by the fixture below


@pytest.fixture(autouse=True)
def _desk(research_desk):
    global desk
    desk = research_desk


ALL = ["get_price_future", "get_candle_stick_future", "get_futures_dominate", "get_futures_info", "get_future_code",
       "get_all_securities", "get_dividend_information", "get_option_code", "get_tick"]


def test_import_in_a_child_builds_one_proxy_and_exports_nine_names(temp_home, sample_root):
    temp_home.write_config(yaml.safe_dump({"data": {"path": os.path.dirname(sample_root)}}))
    code = ("import json, importlib\n"
            "from zantrix.mod.stock.data.quick_feed import QuickFeed\n"
            "m = importlib.import_module('zantrix.mod.stock.inquiry_desk')\n"
            "again = importlib.import_module('zantrix.mod.stock.inquiry_desk')\n"
            "space = {}\n"
            "exec('from zantrix.mod.stock.inquiry_desk import *', space)\n"
            "names = sorted(k for k in space if k != '__builtins__')\n"
            "print(json.dumps([m.data_proxy._data_source is QuickFeed(), again.data_proxy is m.data_proxy,"
            " names, list(m.__all__)]))")
    same, once, names, order = temp_home.python_json(code)
    assert same and once and names == sorted(ALL) and order == ALL


@pytest.mark.parametrize("name, text", [
    ("get_price_future", "(symbol_list, start_date, end_date, fre_step, fields=None, skip_paused=False, fq=None, "
                         "bar_count=0, is_panel=0)"),
    ("get_price_stock", "(inst_id_list, start_date, end_date, fre_step='1d', fields=None, bar_count=0, fq='pre')"),
    ("get_candle_stick_future", "(securities, end_date='20180101', fre_step='1d', fields=None, skip_paused=False, "
                                "fq='pre', bar_count=0, is_panel=False)"),
    ("operate_index", "(result_frame, end_dt, oneminute=False)"),
    ("minute_step_process", "(securities, fre_step, fields, skip_paused, fq, end_date, step, bar_count, frequency, "
                            "is_panel)"),
    ("get_trade_minutes", "(symbol, start_date, end_date, count)"),
    ("day_step_process", "(frequency, date_list, securities, fields, skip_paused, fq, bar_count, is_panel)"),
    ("generate_pd_data", "(orgin_data, show_fields)"),
    ("get_wek_interval", "(dtstr, n)"), ("get_mon_interval", "(dtstr, n)"), ("get_yea_interval", "(dtstr, n)"),
    ("get_future_code", "(underlying_symbol, date=None)"), ("get_futures_info", "(symbol, date=None)"),
    ("get_futures_dominate", "(symbol, date=None, seq=0)"), ("get_all_securities", "(ty=None, date=None)"),
    ("get_dividend_information", "(symbol, start_date, end_date, fields=None)"),
    ("get_option_code", "(date=None)"), ("get_tick", "(securities, start_date, end_date, fields)"),
])
def test_signatures(name, text):
    fn = getattr(desk, name)
    assert str(inspect.signature(fn)) == text and fn.__name__ == name
    defaults = {p.name: p.default for p in inspect.signature(fn).parameters.values()}
    if name == "get_price_future":
        assert type(defaults["is_panel"]) is int
    if name == "get_candle_stick_future":
        assert defaults["is_panel"] is False


@pytest.mark.parametrize("call", [
    lambda: desk.get_tick(("600000.XSHG",), "20240401", "20240402", ["last"]),
    lambda: desk.get_futures_dominate("AU", "20240401", "1"),
    lambda: desk.get_futures_info(5),
    lambda: desk.get_all_securities("stock", "not a date"),
    lambda: desk.get_price_future(("AU2406",), "20240401", "20240402", "1d"),
    lambda: desk.get_dividend_information("600000.XSHG", "20240101", "20240401", "cash_dividends"),
])
def test_checks_refuse_before_the_body(call, monkeypatch):
    monkeypatch.setattr(desk, "data_proxy", None)  # any read would fail otherwise
    with pytest.raises(QZInvalidArgument):
        call()


def test_defaults_pass_the_checks():
    assert desk.get_futures_info("AU")["symbol"] == "AU"
    assert isinstance(desk.get_all_securities(), pd.DataFrame)
    assert desk.get_tick(["600000.XSHG"], "20240425", "20240426", ["last"]) is not None


def test_futures_info_case_and_any_date():
    info = desk.get_futures_info("au")
    assert info == desk.get_futures_info("AU", "20240102") == desk.get_futures_info("AU", "20240426 14:00:00")
    assert set(info) >= {"symbol", "name", "commission", "margin_rate", "contract_multiplier", "exchange", "unit"}
    with pytest.raises(QZInvalidArgument) as caught:
        desk.get_futures_info("zz")
    assert str(caught.value) == "找不到 ‘zz’ 品种的信息"


def spy(monkeypatch, name):
    seen = []
    proxy = desk.data_proxy
    real = getattr(proxy, name)

    def recording(*args):
        seen.append(args)
        return real(*args)

    monkeypatch.setattr(proxy, name, recording)
    return seen


def test_future_code_passes_the_case_on(monkeypatch):
    seen = spy(monkeypatch, "get_future_contracts")
    assert desk.get_future_code("AU", "20240426 14:30:00") == ["AU2406", "AU2408"]
    assert desk.get_future_code("au", "20240426") == []
    assert seen == [("AU", pd.Timestamp("2024-04-26")), ("au", pd.Timestamp("2024-04-26"))]


def test_default_day_in_a_run_and_in_research(monkeypatch):
    seen = spy(monkeypatch, "get_future_contracts")
    Environment._env = types.SimpleNamespace(trading_dt=datetime.datetime(2024, 4, 26, 14, 0))
    desk.get_future_code("AU")
    Environment._env = None
    monkeypatch.setattr(desk, "pd", clocked_pandas("2024-04-22 10:00"))
    desk.get_future_code("AU")  # research: the execution day before now, a Monday
    assert [d for _, d in seen] == [pd.Timestamp("2024-04-25"), pd.Timestamp("2024-04-19")]


def test_all_securities_types_bounds_and_repeats(monkeypatch):
    every = desk.get_all_securities(None, "20240426")
    assert every.index.name == "symbol" and len(desk.get_all_securities("", "20240426")) == len(every)
    assert {"start_date", "end_date"} <= set(every.columns) and "symbol" not in every.columns
    stocks = desk.get_all_securities("stock", "20240426")
    assert len(stocks) and set(stocks["type"]) == {"stock"}
    # The de-listed stock is listed on its last day and not on the day after.
    assert "退市样本" in desk.get_all_securities("stock", "20240311").index
    assert "退市样本" not in desk.get_all_securities("stock", "20240312").index
    unknown = desk.get_all_securities("nothing", "20240426")
    assert unknown.empty and unknown.index.name == "symbol"
    records = list(desk.data_proxy._data_source.get_all_instruments())
    monkeypatch.setattr(desk.data_proxy._data_source, "get_all_instruments", lambda: records + records[:1])
    again = desk.get_all_securities(None, "20240426")
    assert len(again) == len(every) + 1 and list(again.index).count(every.index[0]) == 2


def test_ticks_grouped_in_the_callers_order(monkeypatch):
    seen = spy(monkeypatch, "get_ticks")
    one = desk.get_tick("600000.XSHG", "20240425", "20240426", ["last", "volume"])
    assert list(one.columns[:2]) == ["id_stock", "trade_date"] and list(one.index) == list(range(len(one)))
    pd.testing.assert_frame_equal(one, desk.get_tick(["600000.XSHG"], "20240425", "20240426", ["last", "volume"]))
    both = desk.get_tick(["300750.XSHE", "600000.XSHG", "300750.XSHE"], "20240425", "20240426", ["last"])
    codes = list(both["id_stock"])
    assert codes == sorted(codes, key=["300750.XSHE", "600000.XSHG"].index)
    assert len(both) == 2 * len(one) or codes.count("300750.XSHE") == codes.count("600000.XSHG")
    assert desk.get_tick([], "20240425", "20240426", ["last"]) is None
    assert seen[0][1] == pd.Timestamp("20240425")


@pytest.mark.parametrize("moment, day", [
    ("2024-04-25 14:00", datetime.date(2024, 4, 25)),
    ("2024-04-25 21:00", datetime.date(2024, 4, 26)),
    ("2024-04-27 01:00", datetime.date(2024, 4, 29)),  # Saturday 01:00 of a Friday night
])
def test_trading_day_of_a_bar_row(moment, day):
    source = desk.data_proxy._data_source
    assert source.get_trading_date(pd.Timestamp(moment)) == day


def test_dividends_of_the_sample_root_with_a_split_turned_into_shares_given():
    got = desk.get_dividend_information(["600000.XSHG", "300750.XSHE", "000004.XSHE"], "20240101", "20240426")
    assert list(got.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    assert list(got.index) == [pd.Timestamp(d) for d in ("2024-03-04", "2024-03-11", "2024-03-13")]
    assert got.values.tolist() == [["600000.XSHG", 0.5, 0.0, 0.0], ["300750.XSHE", 0.0, 0.0, 1.0],
                                   ["000004.XSHE", 0.0, 0.3, 1.0]]   # a split ratio of 0.5: one more share


def test_dominant_contract_of_a_one_contract_variety():
    assert desk.get_futures_dominate("CU", "20240426") == "CU2406"
    assert desk.get_futures_dominate("CU", "20240426", 1) is None


@pytest.mark.parametrize("day, ranked", [
    ("20240329", ["AU2406", "AU2408"]),  # the last day before the switch
    ("20240401", ["AU2408", "AU2406"]),  # the next contract is marked from the switch day on
    ("20240426", ["AU2408", "AU2406"]),
])
def test_dominant_contract_moves_with_the_marked_contract(day, ranked):
    assert [desk.get_futures_dominate("AU", day, k) for k in range(3)] == ranked + [None]
