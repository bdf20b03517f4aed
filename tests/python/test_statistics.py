"""Per-symbol profit statistics through a host class that mixes
StatisticsMixin in, the profit table, the drawdown and the figure."""
import math

import matplotlib
import numpy as np
import pandas as pd
import pytest

from support.trade_log import log_host
from zantrix.mod.realtime import statistics
from zantrix.mod.realtime.statistics import StatisticsMixin, _ProfitProxy

KEYS = ("net_position", "last_value", "day_profit", "total_profit")


class Host(StatisticsMixin):
    def __init__(self, records, capital_base=1000):  # never calls the mixin
        self.records, self.capital_base, self.calls = records, capital_base, 0

    def get_tradelogs(self):
        self.calls += 1
        return iter(self.records)


def rec(code, amount, value, commissions=0, cost=None, ty="CUSTOM", dt="d1"):
    return {"symbol_ty": ty, "dt": dt, "asset_code": code, "trade_price": 1.0, "commissions": commissions,
            "trade_amount": amount, "trade_value": value, "operation_type": "BUY" if amount > 0 else "SALE",
            "cost": cost}


# (records, with_init_position, capital, four keys of each processed record)
WALKS = {
    "round trip with commission and tax": (
        [rec("A", 10, 100.0, 1.0), rec("A", -10, -120.0, 1.0, 0.5)], True, 1000,
        [(10, -101.0, 0, 0), (0, 0.0, 17.5, 17.5)]),
    "partial closes": (
        [rec("A", 100, 1000), rec("A", -50, -550), rec("A", -50, -600)], True, 1000,
        [(100, -1000, 0, 0), (50, -450, 0, 0), (0, 0, 150, 150)]),
    "jump over zero": (
        [rec("A", 100, 1000), rec("A", -200, -2200), rec("A", 100, 1000)], True, 1000,
        [(100, -1000, 0, 0), (-100, 1200, 0, 0), (0, 0, 200, 200)]),
    "flat first record": (
        [rec("A", 0, 5.0), rec("A", 10, 10.0), rec("A", -10, -30.0)], True, 1000,
        [(0, -5.0, 0, 0), (10, -15.0, 0, 0), (0, 0.0, 15.0, 15.0)]),
    "opened by a sale": (
        [rec("A", -10, -100), rec("A", 10, 80)], True, 1000,
        [(-10, 100, 0, 0), (0, 0, 20, 20)]),
    "init skipped": (
        [rec("A", 100, 950.0, ty="INIT"), rec("A", -100, -1000.0, 1, 2), rec("A", 100, 900.0)], False, 1000,
        [None, (-100, 997.0, 0, 0), (0, 0.0, 97.0, 97.0)]),
    "init kept": (
        [rec("A", 100, 950.0, ty="INIT"), rec("A", -100, -1000.0, 1, 2)], True, 1000,
        [(100, -950.0, 0, 0), (0, 0.0, 47.0, 47.0)]),
    "interleaved symbols": (
        [rec("A", 1, 10), rec("B", 2, 20), rec("A", -1, -15), rec("B", -2, -10), rec("A", 1, 10), rec("A", -1, -11)],
        True, 1000,
        [(1, -10, 0, 0), (2, -20, 0, 0), (0, 0, 5, 5), (0, 0, -10, -10), (1, -10, 0, 5), (0, 0, 1, 6)]),
    "fractional quantities": (
        [rec("A", 0.1, 1.0), rec("A", 0.2, 2.0), rec("A", -0.3, -4.0), rec("A", 0.1, 1.0)], True, 1000,
        [(0.1, -1.0, 0, 0), (0.30000000000000004, -3.0, 0, 0), (0, 0, 1.0, 1.0), (0.1, -1.0, 0, 1.0)]),
    "a hair away from zero is flat at 2 decimals": (
        [rec("A", 1, 10.0), rec("A", -0.996, -12.0)], True, 1000,
        [(1, -10.0, 0, 0), (0, 0.0, 2.0, 2.0)]),
    "a cent away from zero is not": (
        [rec("A", 1, 10.0), rec("A", -0.99, -12.0)], True, 1000,
        [(1, -10.0, 0, 0), (0.01, 2.0, 0, 0)]),
}


@pytest.mark.parametrize("name", WALKS)
def test_walks(name):
    records, with_init, capital, want = WALKS[name]
    host = Host(records)
    proxy = host.calcu_symbol_profit(with_init)
    assert host.calls == 1 and isinstance(proxy, _ProfitProxy)
    opening = sum(r["trade_value"] for r in records if r["symbol_ty"] == "INIT") if not with_init else 0
    assert proxy.capital_asset == capital + opening
    for r, w in zip(records, want):
        if w is None:
            assert not set(KEYS) & set(r)
            continue
        got = tuple(r[k] for k in KEYS)
        assert got == pytest.approx(w, abs=1e-12), (r, w)


def test_near_zero_closes_and_restarts_from_exact_zero():
    records = [rec("A", 0.1, 1.0), rec("A", 0.2, 2.0), rec("A", -0.3, -4.0), rec("A", 0.5, 5.0)]
    Host(records).calcu_symbol_profit()
    assert records[2]["net_position"] == 0 and records[2]["day_profit"] == pytest.approx(1.0)
    assert records[3]["net_position"] == 0.5  # from exactly 0, not 0.5 - 5.5e-17
    hair = [rec("A", 1, 10.0), rec("A", -0.997, -12.0)]
    Host(hair).calcu_symbol_profit()
    assert hair[1]["net_position"] == 0 and hair[1]["day_profit"] == pytest.approx(2.0)


def test_number_kinds_and_records_in_place():
    records = [rec("A", 10, 100), rec("A", -10, -120, 1, 2)]
    proxy = Host(records, capital_base=500).calcu_symbol_profit()
    assert [type(records[1][k]) for k in KEYS] == [int, int, int, int]
    assert records[1]["day_profit"] == 17 and type(proxy.capital_asset) is int
    assert proxy._data["总盈亏"].dtype == np.int64
    floats = [rec("A", 10, 100.5)]
    Host(floats).calcu_symbol_profit()
    assert type(floats[0]["net_position"]) is int and type(floats[0]["last_value"]) is float
    assert type(floats[0]["total_profit"]) is int  # sums start from int 0


def test_empty_and_opening_only_logs():
    p = Host([]).calcu_symbol_profit()
    assert p.capital_asset == 1000 and len(p._data) == 0
    assert list(p.df().columns) == ["时间", "盈亏", "总盈亏"] and len(p.df()) == 0
    p = Host([rec("A", 10, 95.5, ty="INIT"), rec("B", 1, 4.5, ty="INIT")]).calcu_symbol_profit(with_init_position=0)
    assert p.capital_asset == 1100.0 and len(p._data) == 0


def test_bad_records_fail_and_change_nothing():
    records = [rec("A", 10, 100), {"asset_code": "A", "trade_amount": 1}]
    with pytest.raises(KeyError):
        Host(records).calcu_symbol_profit()
    assert "net_position" not in records[0]
    with pytest.raises(KeyError, match="symbol_ty"):
        Host([{"asset_code": "A", "trade_amount": 1, "trade_value": 1, "commissions": 0, "cost": None}]) \
            .calcu_symbol_profit(False)
    text = rec("A", 10, 100)
    text["trade_amount"] = "10"
    with pytest.raises(TypeError, match="trade_amount"):
        Host([text]).calcu_symbol_profit()

    class Broken(Host):
        def get_tradelogs(self):
            raise ConnectionError("log unavailable")

    with pytest.raises(ConnectionError, match="log unavailable"):
        Broken([]).calcu_symbol_profit()


def profits(values, code="A"):
    """Profit records, one per time, whose running total is `values`."""
    steps = [v - (values[i - 1] if i else 0) for i, v in enumerate(values)]
    return {code: [{"asset_code": code, "dt": "t%02d" % i, "operation_type": "BUY", "trade_amount": 1,
                    "trade_price": 1.0, "commissions": 0, "cost": None, "day_profit": d,
                    "total_profit": v} for i, (d, v) in enumerate(zip(steps, values))]}


def test_profit_table_columns_rows_and_copies():
    records = [rec("B", 1, 10, dt="t2"), rec("A", 1, 10, dt="t1"), rec("B", -1, -12, 0.5, 0.1, dt="t3"),
               rec("A", -1, -9, dt="t3")]
    proxy = Host(records).calcu_symbol_profit()
    t = proxy._data
    assert list(proxy._columns.items()) == [
        ("asset_code", "代码"), ("dt", "时间"), ("operation_type", "操作"), ("trade_amount", "数量"),
        ("trade_price", "价格"), ("commissions", "手续费"), ("cost", "税费"), ("day_profit", "盈亏"),
        ("total_profit", "总盈亏")]
    assert list(t.columns) == list(proxy._columns.values())
    assert list(t["代码"]) == ["B", "B", "A", "A"] and list(t.index) == [0, 1, 2, 3]
    assert math.isnan(t["税费"][0]) and t["税费"][1] == 0.1
    records[0]["dt"] = "changed"
    assert proxy._data["时间"][0] == "t2"
    b = proxy.df("B")
    assert list(b.columns) == list(t.columns[1:]) and list(b.index) == [0, 1]
    assert list(proxy.df(name="A").index) == [2, 3] and proxy.df("a").empty and proxy.df("A.X").empty
    assert list(proxy.df("").columns) == list(t.columns[1:])
    s = proxy.df()
    assert list(s.columns) == ["时间", "盈亏", "总盈亏"] and list(s.index) == [0, 1, 2]
    assert list(s["时间"]) == ["t1", "t2", "t3"]
    assert list(s["盈亏"]) == pytest.approx([0, 0, 1.4 - 1]) and list(s["总盈亏"]) == pytest.approx([0, 0, 0.4])


@pytest.mark.parametrize("capital,values,want", [
    (100, [0, 10, 5, 20], 0.0455),
    (100, [1, 2, 3], 0.0),
    (100, [5], 0.0),
    (0, [10, 5, 20, 15], 0.5),
    (0, [0, -5, 3], 0.0),       # the peak is 0 until 3: those rows take no part
    (-10, [0, 5, 2], float("nan")),  # no positive peak
    (100, [], float("nan")),
])
def test_max_drawdown(capital, values, want):
    got = _ProfitProxy({}, capital)._calcu_max_drawdown(values)
    assert (math.isnan(got) and math.isnan(want)) or got == want
    assert type(got) is float


@pytest.fixture
def shown(monkeypatch):
    import matplotlib.pyplot as plt

    calls = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: calls.append(plt.gcf()))
    yield calls
    plt.close("all")


@pytest.mark.parametrize("capital,values,end,start", [
    (0, [10, 5, 20, 15], 1, 0),
    (100, [0, 10, 5, 20], 2, 1),
    (0, [1, 2, 3], 2, 1),        # no drawdown: the last two rows
    (50, [7], 0, 0),
    (100, [0, -30, 10, -60, 5], 3, 2),
])
def test_plot_marks_the_printed_drawdown(shown, tmp_path, capital, values, end, start):
    proxy = _ProfitProxy(profits(values), capital)
    assert proxy.plot() is None and len(shown) == 1
    assert matplotlib.rcParams["axes.facecolor"] == "#E5E5E5"  # ggplot
    ax = shown[0].axes[0]
    line, marks = ax.get_lines()
    assert line.get_label() == "总盈亏" and list(line.get_ydata()) == values
    assert ax.get_title() == "盈亏曲线"
    mdd = proxy._calcu_max_drawdown(values)
    assert ax.get_xlabel() == "最大回撤: {}".format(mdd)
    assert marks.get_label() == "最大回撤区间" and marks.get_marker() == "v" and marks.get_linestyle() == "None"
    assert marks.get_color() == "Green" and marks.get_markersize() == 8 and marks.get_alpha() == 0.7
    assert list(marks.get_ydata()) == [values[end], values[start]]
    v_end, v_start = values[end] + capital, values[start] + capital
    if mdd > 0:
        assert round(1 - v_end / v_start, 4) == mdd
    shown[0].savefig(tmp_path / "profit.png")


def test_plot_of_nothing_fails_after_the_style(shown):
    import matplotlib.pyplot as plt

    plt.style.use("default")
    with pytest.raises(ValueError):
        _ProfitProxy({}, 100).plot()
    with pytest.raises(ValueError):
        _ProfitProxy(profits([1, 2]), 100).plot("missing")
    assert shown == [] and matplotlib.rcParams["axes.facecolor"] == "#E5E5E5"


def test_mixin_is_plain():
    assert StatisticsMixin.__doc__ == "交易统计提供的方法Mixin"
    assert StatisticsMixin.__bases__ == (object,) and _ProfitProxy.__bases__ == (object,)
    assert StatisticsMixin.calcu_symbol_profit.__qualname__ == "StatisticsMixin.calcu_symbol_profit"
    assert statistics._ProfitProxy is _ProfitProxy


def test_end_to_end_from_a_trade_log_file(trade_log, shown):
    host = log_host(trade_log)
    kept = host.calcu_symbol_profit()
    table = kept.df()
    assert list(table["时间"]) == ["2024-01-01", "2024-01-02 09:31:00", "2024-01-02 10:00:00",
                                 "2024-01-03 09:31:00", "2024-01-03 14:55:00"]
    # 000001: 980 paid at the start, 1000 - 1 - 0.5 back; 600000: 1400 out, 1500 - 1.5 - 1.5 back;
    # 300750: 1500 + 5 out, 1400 - 5 - 1.4 back.
    assert list(table["盈亏"]) == pytest.approx([0, 18.5, 0, 97.0, -111.4])
    assert list(table["总盈亏"]) == pytest.approx([0, 18.5, 18.5, 115.5, 4.1])
    assert kept.capital_asset == 10000
    skipped = host.calcu_symbol_profit(False)
    assert skipped.capital_asset == 10000 + 980.0 + 1400.0
    assert list(skipped.df("000001.XSHE")["盈亏"]) == [0]
    skipped.plot("300750.XSHE")
    assert shown and shown[0].axes[0].get_xlabel().startswith("最大回撤: ")


def test_the_proxy_class_is_looked_up_at_each_call(monkeypatch):
    records = [rec("B", 1, 10, dt="t2"), rec("A", 1, 10, dt="t1"), rec("B", -1, -12, 0.5, 0.1, dt="t3"),
               {**rec("A", -1, -9, dt="t3"), "trade_price": None}]
    direct = Host(records).calcu_symbol_profit()
    seen = []

    class Recording(_ProfitProxy):
        def __init__(self, data, capital_asset):
            seen.append((list(data), capital_asset))
            _ProfitProxy.__init__(self, data, capital_asset)

    monkeypatch.setattr(statistics, "_ProfitProxy", Recording)
    through = Host(records).calcu_symbol_profit()
    assert type(through) is Recording and seen == [(["B", "A"], 1000)]
    pd.testing.assert_frame_equal(direct._data, through._data)
    assert list(vars(direct)) == list(vars(through)) == ["_columns", "_data", "capital_asset"]


def test_plotting_library_is_not_loaded_with_the_module(temp_home):
    assert temp_home.python_json(
        "import sys, json\n"
        "from zantrix.mod.realtime import statistics\n"
        "print(json.dumps('matplotlib.pyplot' in sys.modules))\n") is False


def test_end_to_end_from_the_log_the_mod_wrote(realtime_run, shown):
    run = realtime_run()
    run.stock("000001.XSHE", 100, 9.5, 9.75)
    run.stock("600000.XSHG", 200, 7.0, 7.0)
    run.start()
    run.init()                                   # opening records: 975.0 and 1400.0
    run.fill("000001.XSHE", -100, 10.5, commission=1.0, tax=1.05)
    run.fill("600000.XSHG", -100, 7.5, commission=1.0, tax=0.75)
    run.fill("600000.XSHG", -100, 6.5, commission=1.0, tax=0.65)

    kept = log_host(run.log_path).calcu_symbol_profit()
    assert list(kept.df("000001.XSHE")["盈亏"]) == [0, pytest.approx(1050.0 - 975.0 - 2.05)]
    assert list(kept.df("600000.XSHG")["盈亏"]) == [0, 0, pytest.approx(750.0 + 650.0 - 1400.0 - 3.4)]
    assert kept.capital_asset == 10000
    skipped = log_host(run.log_path).calcu_symbol_profit(with_init_position=False)
    assert skipped.capital_asset == pytest.approx(10000 + 975.0 + 1400.0)
    assert list(skipped.df("600000.XSHG")["数量"]) == [-100, -100]  # the opening quantity is not counted
    skipped.plot()
    ax = shown[0].axes[0]
    assert ax.get_title() == "盈亏曲线" and ax.get_xlabel().startswith("最大回撤: ")
