"""The result figure: drawdown statistics, the summary row, the curves with
their marks, the user panel, showing and saving.  Drawn with Agg; every test
that reads a figure back also writes it as a PNG."""
import math
import os

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from qzquant.utils import i18n  # noqa: E402
from support.kill_trials import KillTrials  # noqa: E402

from zantrix.mod.analyser import plot  # noqa: E402
from zantrix.mod.analyser.plot import plot_result  # noqa: E402

RED, BLUE, BLACK = "#aa4643", "#4572a7", "#000000"
PNG = b"\x89PNG\r\n\x1a\n"

SUMMARY = {
    "strategy_file": "strategy.py", "strategy_name": "s1",
    "total_returns": 0.5, "annualized_returns": 0.123456, "benchmark_total_returns": -0.05,
    "benchmark_annualized_returns": 0.0, "alpha": 0.123456, "beta": 2.0, "sharpe": 100.0, "sortino": 123.44,
    "information_ratio": 0.00012345, "volatility": 999.95, "max_drawdown": 0.2, "tracking_error": 0.00001,
    "downside_risk": -0.8765432,
}
LABELS = [
    (0.00, 0.8, 0.6, "策略收益", RED, "50.000%"),
    (0.15, 0.8, 0.6, "策略年化收益", RED, "12.346%"),
    (0.00, 0.35, 0.15, "基准收益", BLUE, "-5.000%"),
    (0.15, 0.35, 0.15, "基准年化收益", BLUE, "0.000%"),
    (0.30, 0.8, 0.6, "Alpha", BLACK, "0.1235"),
    (0.40, 0.8, 0.6, "Beta", BLACK, "2.0"),
    (0.55, 0.8, 0.6, "Sharpe", BLACK, "100.0"),
    (0.70, 0.8, 0.6, "Sortino", BLACK, "123.4"),
    (0.85, 0.8, 0.6, "Information Ratio", BLACK, "0.0001234"),
    (0.30, 0.35, 0.15, "Volatility", BLACK, "1e+03"),
    (0.40, 0.35, 0.15, "最大回撤", BLACK, "20.000%"),
    (0.55, 0.35, 0.15, "Tracking Error", BLACK, "1e-05"),
    (0.70, 0.35, 0.15, "Downside Risk", BLACK, "-0.8765"),
]
TRANSLATED = {"Alpha", "Beta", "Sharpe", "Sortino", "Information Ratio", "Volatility", "Tracking Error",
              "Downside Risk", "strategy", "benchmark"}
WORKED_DAYS = ["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08", "2020-01-09"]


def portfolio(values, days=None, units=None):
    days = days or list(pd.bdate_range("2020-01-02", periods=len(values)).strftime("%Y-%m-%d"))
    idx = pd.DatetimeIndex(days)
    units = [100.0] * len(values) if units is None else units
    return pd.DataFrame({"unit_net_value": np.asarray(values, dtype=float), "units": units}, index=idx)


def result(values=(1.0, 1.2, 0.9, 1.1, 1.3, 1.25), days=WORKED_DAYS, units=None, summary=None, **extra):
    d = {"summary": dict(SUMMARY if summary is None else summary), "portfolio": portfolio(values, days, units)}
    d.update(extra)
    return d


@pytest.fixture(autouse=True)
def clean_pyplot(monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(plt.gcf()))
    plt.close("all")
    yield shown
    plt.close("all")
    i18n.catalogue.clear()


def drawn(rd, tmp_path, name="figure.png", **kw):
    """Draws without saving, reads the open figure back, and writes it as a PNG."""
    plot_result(rd, show_windows=False, **kw)
    fig = plt.figure(rd["summary"]["strategy_file"])
    fig.savefig(tmp_path / name)
    assert (tmp_path / name).read_bytes().startswith(PNG)
    return fig


def marks(fig):
    lines = fig.axes[1].get_lines()
    dd, ddd = lines[-2], lines[-1]
    return dd, ddd


def positions(fig, index):
    dd, ddd = marks(fig)
    to_pos = {matplotlib.dates.date2num(t): i for i, t in enumerate(index)}
    pick = lambda line: [to_pos[matplotlib.dates.date2num(x)] for x in line.get_xdata()]  # noqa: E731
    return pick(dd), pick(ddd)


def info(fig):
    return fig.axes[0].texts[-1].get_text()


# --- the statistics ----------------------------------------------------------------------

STAT_CASES = [
    # values, days, units, drawdown marks (trough, peak), period marks (start, end), text
    ("worked example", [1.0, 1.2, 0.9, 1.1, 1.3, 1.25], WORKED_DAYS, None, [2, 1], [1, 3],
     "MaxDD  2020-01-03 00:00:00~2020-01-06 00:00:00, 3 days\n"
     "MaxDDD 2020-01-03 00:00:00~2020-01-07 00:00:00, 4 days"),
    ("one row", [1.0], ["2020-01-02"], None, [0, 0], [0, 0],
     "MaxDD  2020-01-02 00:00:00~2020-01-02 00:00:00, 0 days\n"
     "MaxDDD 2020-01-02 00:00:00~2020-01-02 00:00:00, 0 days"),
    ("constant", [1.0, 1.0, 1.0], ["2020-01-02", "2020-01-03", "2020-01-06"], None, [2, 2], [0, 2],
     "MaxDD  2020-01-06 00:00:00~2020-01-06 00:00:00, 0 days\n"
     "MaxDDD 2020-01-02 00:00:00~2020-01-06 00:00:00, 4 days"),
    ("rising", [1.0, 1.1, 1.2], ["2020-01-02", "2020-01-03", "2020-01-06"], None, [2, 2], [0, 0],
     "MaxDD  2020-01-06 00:00:00~2020-01-06 00:00:00, 0 days\n"
     "MaxDDD 2020-01-02 00:00:00~2020-01-02 00:00:00, 0 days"),
    ("two equal troughs, a peak reached twice", [1.0, 1.0, 0.5, 1.0, 0.5], None, None, [2, 0], [0, 4], None),
    ("equal periods: the earlier", [1.0, 0.9, 1.2, 1.1, 1.3], ["2020-01-02", "2020-01-03", "2020-01-06",
                                                             "2020-03-02", "2020-03-03"], None, [1, 0], [0, 1],
     "MaxDD  2020-01-02 00:00:00~2020-01-03 00:00:00, 1 days\n"
     "MaxDDD 2020-01-02 00:00:00~2020-01-03 00:00:00, 1 days"),
    ("Friday to Monday", [1.0, 0.9, 1.1], ["2020-01-03", "2020-01-06", "2020-01-07"], None, [1, 0], [0, 1],
     "MaxDD  2020-01-03 00:00:00~2020-01-06 00:00:00, 3 days\n"
     "MaxDDD 2020-01-03 00:00:00~2020-01-06 00:00:00, 3 days"),
    ("units change mid-run", [1.0, 1.1, 1.0, 1.2], None, [100.0, 100.0, 200.0, 200.0], [2, 1], [1, 2], None),
    ("a zero and a NaN", [1.0, np.nan, 0.0, 0.5], None, None, [2, 0], [0, 3], None),
]


@pytest.mark.parametrize("values, days, units, dd, ddd, text", [c[1:] for c in STAT_CASES],
                         ids=[c[0] for c in STAT_CASES])
def test_drawdown_statistics(tmp_path, values, days, units, dd, ddd, text):
    rd = result(values, days, units)
    fig = drawn(rd, tmp_path)
    index = rd["portfolio"].index
    assert positions(fig, index) == (dd, ddd)
    rt = np.asarray(values, dtype=float)
    dd_line, ddd_line = marks(fig)
    np.testing.assert_array_equal(dd_line.get_ydata(), [rt[i] - 1.0 for i in dd])
    np.testing.assert_array_equal(ddd_line.get_ydata(), [rt[i] - 1.0 for i in ddd])
    if text is not None:
        assert info(fig) == text


def test_benchmark_changes_no_statistic(tmp_path):
    alone = info(drawn(result(), tmp_path, "alone.png"))
    plt.close("all")
    bench = portfolio([1.0, 1.01, 1.02, 1.0, 0.99, 1.05], WORKED_DAYS)[["unit_net_value"]]
    assert info(drawn(result(benchmark_portfolio=bench), tmp_path, "with.png")) == alone


def test_no_rows_fails_before_drawing():
    with pytest.raises(ValueError, match="empty sequence"):
        plot_result(result([], []), show_windows=False)
    assert plt.get_fignums() == []


# --- the figure ----------------------------------------------------------------------------

def test_figure_without_user_series(tmp_path, clean_pyplot):
    bench = portfolio([1.0, 1.01, 1.02, 1.0, 0.99, 1.05], WORKED_DAYS)[["unit_net_value"]]
    rd = result(benchmark_portfolio=bench)
    plot_result(rd)  # shown, not saved: stays open
    assert len(clean_pyplot) == 1
    fig = plt.figure("strategy.py")
    fig.savefig(tmp_path / "figure.png")
    assert tuple(fig.get_size_inches()) == (18, 6)
    summary, curves = fig.axes
    assert summary.get_subplotspec().get_gridspec().get_geometry() == (10, 8)
    spec = summary.get_subplotspec()
    assert (spec.rowspan, spec.colspan) == (range(0, 3), range(0, 7)) and not summary.axison
    spec = curves.get_subplotspec()
    assert (spec.rowspan, spec.colspan) == (range(4, 10), range(0, 8))

    texts = summary.texts
    assert len(texts) == 28
    for k, (x, y1, y2, label, color, value) in enumerate(LABELS):
        lt, vt = texts[2 * k], texts[2 * k + 1]
        assert (lt.get_position(), lt.get_text(), lt.get_color(), lt.get_fontsize()) == ((x, y1), label, color, 12)
        assert (vt.get_position(), vt.get_text(), vt.get_color(), vt.get_fontsize()) == ((x, y2), value, BLACK, 11)
    head, body = texts[26], texts[27]
    assert (head.get_position(), head.get_text(), head.get_fontsize()) == ((0.85, 0.35), "最大回撤区间/最大回撤持续期", 12)
    assert (body.get_position(), body.get_fontsize(), body.get_color()) == ((0.85, 0.15), 8, BLACK)

    strategy, benchmark, dd, ddd = curves.get_lines()
    np.testing.assert_allclose(strategy.get_ydata(), rd["portfolio"]["unit_net_value"] - 1.0)
    assert (strategy.get_color(), strategy.get_linewidth(), strategy.get_alpha()) == (RED, 2, 1)
    np.testing.assert_allclose(benchmark.get_ydata(), bench["unit_net_value"] - 1.0)
    assert benchmark.get_color() == BLUE
    assert (dd.get_marker(), dd.get_color(), dd.get_markersize(), dd.get_alpha(), dd.get_linestyle()) == (
        "v", "Green", 8, 0.7, "None")
    assert (ddd.get_marker(), ddd.get_color()) == ("D", "Blue")
    legend = curves.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == ["strategy", "benchmark", "最大回撤区间", "最大回撤持续期"]
    assert legend.get_frame().get_alpha() == 0.5
    ticks = curves.get_yticks()
    assert [t.get_text() for t in curves.get_yticklabels()] == ["{:3.2f}%".format(v * 100) for v in ticks]
    assert "0.00%" in [t.get_text() for t in curves.get_yticklabels()]
    assert plt.rcParams["axes.facecolor"] == "#E5E5E5"  # ggplot stays in force


def test_user_panel(tmp_path):
    rd = result()
    rd["plots"] = pd.DataFrame({"signal": [0.1, 0.2, 0.3, 0.2, 0.1, 0.0], "仓位": [1, 1, 0, 0, 1, 1]},
                               index=rd["portfolio"].index)
    fig = drawn(rd, tmp_path)
    assert tuple(fig.get_size_inches()) == (18, 10)
    summary, curves, user = fig.axes
    assert summary.get_subplotspec().get_gridspec().get_geometry() == (15, 8)
    assert user.get_subplotspec().rowspan == range(11, 15)
    lines = user.get_lines()
    assert [ln.get_label() for ln in lines] == ["signal", "仓位"]
    np.testing.assert_array_equal(lines[1].get_ydata(), [1, 1, 0, 0, 1, 1])
    assert [t.get_text() for t in user.get_legend().get_texts()] == ["signal", "仓位"]
    assert user.get_legend().get_frame().get_alpha() == 0.5
    assert len(curves.get_legend().get_texts()) == 3  # no benchmark: three entries


def test_user_panel_without_columns_and_without_frame(tmp_path):
    rd = result(plots=pd.DataFrame(index=pd.DatetimeIndex(WORKED_DAYS)))
    fig = drawn(rd, tmp_path)
    assert fig.axes[2].get_lines() == [] and fig.axes[2].get_legend() is not None
    plt.close("all")
    with pytest.raises(AttributeError):
        plot_result(result(plots=[1, 2]), show_windows=False)
    assert len(plt.figure("strategy.py").axes) == 3  # the curve panel was complete


def test_labels_through_the_label_function(tmp_path, monkeypatch):
    for text in TRANSLATED | {"策略收益", "最大回撤", "最大回撤区间"}:
        monkeypatch.setitem(i18n.catalogue, text, "<" + text + ">")
    fig = drawn(result(), tmp_path)
    shown = [t.get_text() for t in fig.axes[0].texts[0:26:2]]
    assert shown == ["<{}>".format(e[3]) if e[3] in TRANSLATED else e[3] for e in LABELS]
    assert [t.get_text() for t in fig.axes[1].get_legend().get_texts()] == [
        "<strategy>", "最大回撤区间", "最大回撤持续期"]
    assert fig.axes[0].texts[26].get_text() == "最大回撤区间/最大回撤持续期"


def test_gettext_is_looked_up_at_each_call(tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(plot, "gettext", lambda txt: seen.append(txt) or txt.upper())
    fig = drawn(result(), tmp_path)
    assert seen == ["Alpha", "Beta", "Sharpe", "Sortino", "Information Ratio", "Volatility", "Tracking Error",
                    "Downside Risk", "strategy"]
    assert fig.axes[0].texts[8].get_text() == "ALPHA"


@pytest.mark.parametrize("key, value, text", [
    ("total_returns", 0.5, "50.000%"),
    ("max_drawdown", 0.2, "20.000%"),
    ("alpha", 0.123456, "0.1235"),
    ("sharpe", 2.0, "2.0"),
    ("volatility", 999.95, "1e+03"),
    ("total_returns", float("nan"), "nan%"),
    ("sharpe", float("nan"), "nan"),
    ("alpha", 0, "0.0"),
    ("beta", 3, "3.0"),
    ("total_returns", 0, "0.000%"),
    ("alpha", np.int64(2), "2.0"),
    ("alpha", None, "nan"),
    ("max_drawdown", None, "nan%"),
    ("sortino", np.float64(1.23456), "1.235"),
])
def test_value_formats(tmp_path, key, value, text):
    summary = dict(SUMMARY, **{key: value})
    fig = drawn(result(summary=summary), tmp_path)
    k = [e[3] for e in LABELS].index(dict(zip(
        ["total_returns", "annualized_returns", "benchmark_total_returns", "benchmark_annualized_returns",
         "alpha", "beta", "sharpe", "sortino", "information_ratio", "volatility", "max_drawdown",
         "tracking_error", "downside_risk"], [e[3] for e in LABELS]))[key])
    assert fig.axes[0].texts[2 * k + 1].get_text() == text


def test_benchmark_figures_default_to_zero(tmp_path):
    summary = {k: v for k, v in SUMMARY.items() if not k.startswith("benchmark_")}
    fig = drawn(result(summary=summary), tmp_path)
    assert [fig.axes[0].texts[i].get_text() for i in (5, 7)] == ["0.000%", "0.000%"]


def test_missing_summary_key_fails_after_the_grid(tmp_path):
    summary = {k: v for k, v in SUMMARY.items() if k != "sharpe"}
    with pytest.raises(KeyError, match="sharpe"):
        plot_result(result(summary=summary), show_windows=False)
    assert plt.figure("strategy.py").axes == []  # nothing drawn in the summary panel yet


@pytest.mark.parametrize("rd, kind, key", [
    ({"portfolio": None}, KeyError, "summary"),
    ({"summary": {}}, KeyError, "strategy_file"),
    ({"summary": {"strategy_file": "t"}}, KeyError, "portfolio"),
])
def test_missing_inputs(rd, kind, key):
    with pytest.raises(kind, match=key):
        plot_result(rd)
    assert plt.get_fignums() == []


def test_two_calls_with_one_title_leave_only_the_second(tmp_path):
    bench = portfolio([1.0, 1.01, 1.02, 1.0, 0.99, 1.05], WORKED_DAYS)[["unit_net_value"]]
    rd = result(benchmark_portfolio=bench)
    rd["plots"] = pd.DataFrame({"x": range(6)}, index=rd["portfolio"].index)
    plot_result(rd, show_windows=False)
    fig = drawn(result([1.0, 0.5, 2.0, 1.0, 0.8, 3.0]), tmp_path)
    assert plt.get_fignums() == [fig.number]
    assert tuple(fig.get_size_inches()) == (18, 6) and len(fig.axes) == 2
    assert len(fig.axes[0].texts) == 28 and len(fig.axes[1].get_lines()) == 3


def test_arguments_name_plot_result():
    with pytest.raises(TypeError, match=r"^plot_result\(\) missing 1 required positional argument: 'result_dict'$"):
        plot_result()
    with pytest.raises(TypeError, match=r"plot_result\(\) takes from 1 to 3 positional arguments but 4 were given"):
        plot_result({}, True, None, 1)
    with pytest.raises(TypeError, match=r"plot_result\(\) got an unexpected keyword argument 'show'"):
        plot_result({}, show=False)
    with pytest.raises(TypeError, match=r"plot_result\(\) got multiple values for argument 'show_windows'"):
        plot_result({}, True, show_windows=False)
    assert str(__import__("inspect").signature(plot_result)) == "(result_dict, show_windows=True, savefile=None)"
    assert [k for k in vars(plot) if not k.startswith("__")] == ["gettext", "plot_result"]


# --- showing and saving ---------------------------------------------------------------------

def test_save_to_a_file(tmp_path, clean_pyplot):
    target = tmp_path / "out.png"
    plot_result(result(), savefile=str(target))
    assert len(clean_pyplot) == 1  # shown first, then written
    assert target.stat().st_size > 0 and target.read_bytes().startswith(PNG)
    assert plt.get_fignums() == []  # closed once written


@pytest.mark.parametrize("name, file", [
    ("s1", "s1.png"), ("../x", "x.png"), ("/abs/y", "y.png"), ("a\\b", "b.png"), ("策略\x01一", "策略_一.png"),
    ("no\nnewline", "no_newline.png"), (7, "7.png"),
])
def test_save_into_a_directory(tmp_path, name, file):
    folder = tmp_path / "figures"
    folder.mkdir()
    plot_result(result(summary=dict(SUMMARY, strategy_name=name)), show_windows=False, savefile=str(folder))
    assert os.listdir(folder) == [file]
    assert (folder / file).read_bytes().startswith(PNG)
    assert sorted(os.listdir(tmp_path)) == ["figures"]
    assert plt.get_fignums() == []


@pytest.mark.parametrize("name", ["", ".", "..", "a/", "x/..", "\\"])
def test_unusable_strategy_names_write_nothing(tmp_path, name):
    with pytest.raises(ValueError, match="不能用作文件名"):
        plot_result(result(summary=dict(SUMMARY, strategy_name=name)), show_windows=False, savefile=str(tmp_path))
    assert os.listdir(tmp_path) == []


def test_missing_strategy_name_fails_only_for_a_directory(tmp_path):
    summary = {k: v for k, v in SUMMARY.items() if k != "strategy_name"}
    with pytest.raises(KeyError, match="strategy_name"):
        plot_result(result(summary=summary), show_windows=False, savefile=str(tmp_path))
    plot_result(result(summary=summary), show_windows=False, savefile=str(tmp_path / "f.png"))
    assert os.listdir(tmp_path) == ["f.png"]


@pytest.mark.parametrize("savefile", ["", None])
def test_empty_savefile_writes_nothing(tmp_path, monkeypatch, savefile, clean_pyplot):
    monkeypatch.chdir(tmp_path)
    plot_result(result(), show_windows=False, savefile=savefile)
    assert os.listdir(tmp_path) == [] and clean_pyplot == []
    fig = plt.figure("strategy.py")
    assert len(fig.axes) == 2  # drawn and left open
    fig.savefig(tmp_path / "kept.png")
    assert math.isclose(os.path.getsize(tmp_path / "kept.png") > 0, True)


# --- saving whole or not at all ---------------------------------------------------------------

IEND = b"\x00\x00\x00\x00IEND\xaeB`\x82"


def test_a_save_killed_at_any_moment_leaves_one_whole_figure(tmp_path, temp_home):
    """The figure takes its name only once written whole: a process killed
    while saving leaves the earlier figure or the new one, each a PNG that
    ends with its IEND chunk; the temporary a kill left goes at the next
    save.  Drawing a figure is slow, so the trials run side by side, each
    slot saving into a directory of its own."""
    parallel = min(8, os.cpu_count() or 1)
    targets = [tmp_path / str(j) / "ma_cross.png" for j in range(parallel)]
    for t in targets:
        t.parent.mkdir()
    setup = """
        import matplotlib
        matplotlib.use("Agg")
        import pandas as pd
        from zantrix.mod.analyser.plot import plot_result
        days = pd.DatetimeIndex(%r)
        RESULTS = [{"summary": dict(%r),
                    "portfolio": pd.DataFrame({"unit_net_value": values, "units": [100.0] * 6}, index=days)}
                   for values in ([1.0, 1.2, 0.9, 1.1, 1.3, 1.25], [1.0, 0.8, 1.4, 1.5, 0.7, 2.0])]
        TARGETS = %r
    """ % (WORKED_DAYS, SUMMARY, [str(t) for t in targets])
    write = "plot_result(RESULTS[i % 2], show_windows=False, savefile=TARGETS[j])"
    with KillTrials(temp_home.environ(MPLBACKEND="Agg"), setup, write) as trials:
        trials.once(1)
        figures = [None, targets[0].read_bytes()]
        trials.once(2)
        figures[0] = targets[0].read_bytes()
        assert figures[0] != figures[1] and all(f.startswith(PNG) and f.endswith(IEND) for f in figures)
        for t in targets:
            t.write_bytes(figures[1])
        got = [[figures[1]] for _ in targets]
        # Each child first saves the figure its file does not hold.
        first = lambda j: 2 if got[j][-1] == figures[1] else 1  # noqa: E731
        for j in trials.kills(100, seed=19, first=first, parallel=parallel):
            now = targets[j].read_bytes()
            assert now in figures, "slot %d: %d bytes, IEND %s" % (j, len(now), now.endswith(IEND))
            got[j].append(now)
        assert sum(a != b for g in got for a, b in zip(g, g[1:])) >= 5
        trials.once(2)
    assert os.listdir(targets[0].parent) == ["ma_cross.png"] and targets[0].read_bytes() == figures[0]


def test_a_failed_save_leaves_the_earlier_figure_and_nothing_else(tmp_path, monkeypatch):
    target = tmp_path / "out.png"
    plot_result(result(), show_windows=False, savefile=str(target))
    before = target.read_bytes()
    broken = OSError("disk full")
    real = plt.savefig

    def savefig(fname, **kwargs):
        with open(fname, "wb") as f:
            f.write(before[:100])           # a cut image under whatever name it was given
        raise broken

    monkeypatch.setattr(plt, "savefig", savefig)
    with pytest.raises(OSError) as raised:
        plot_result(result([1.0, 0.5, 2.0, 1.0, 0.8, 3.0]), show_windows=False, savefile=str(target))
    assert raised.value is broken
    assert os.listdir(tmp_path) == ["out.png"] and target.read_bytes() == before
    monkeypatch.setattr(plt, "savefig", real)
    with pytest.raises(ValueError, match="xyz"):         # the library refuses the format
        plot_result(result(), show_windows=False, savefile=str(tmp_path / "out.xyz"))
    with pytest.raises(FileNotFoundError) as raised:
        plot_result(result(), show_windows=False, savefile=str(tmp_path / "absent" / "out.png"))
    assert raised.value.filename == str(tmp_path / "absent" / "out.png")
    assert os.listdir(tmp_path) == ["out.png"]


@pytest.mark.parametrize("savefile, name, head", [
    ("fig.png", "fig.png", PNG),
    ("FIG.PDF", "FIG.PDF", b"%PDF"),
    ("fig.svg", "fig.svg", b"<?xml"),
    ("fig", "fig.png", PNG),                 # no extension: the library's default, and its extension
    ("fig.", "fig.png", PNG),
    (b"fig.svg", "fig.svg", PNG),            # a bytes name gives no format: the default, the name as it is
])
def test_the_format_is_the_one_the_library_takes_from_the_name(tmp_path, monkeypatch, savefile, name, head):
    monkeypatch.chdir(tmp_path)
    plot_result(result(), show_windows=False, savefile=savefile)
    assert os.listdir(tmp_path) == [name] and (tmp_path / name).read_bytes().startswith(head)
    plot_result(result(), show_windows=False, savefile=__import__("pathlib").Path(str(tmp_path / "p.pdf")))
    assert (tmp_path / "p.pdf").read_bytes().startswith(b"%PDF")


def test_a_saved_figure_keeps_the_mode_and_the_link_of_the_one_it_replaces(tmp_path):
    real, link = tmp_path / "real.png", tmp_path / "link.png"
    plot_result(result(), show_windows=False, savefile=str(real))
    os.chmod(real, 0o640)
    os.symlink(real, link)
    before = real.read_bytes()
    plot_result(result([1.0, 0.5, 2.0, 1.0, 0.8, 3.0]), show_windows=False, savefile=str(link))
    assert os.path.islink(link) and real.read_bytes() != before and real.read_bytes().endswith(IEND)
    assert oct(os.stat(real).st_mode & 0o777) == oct(0o640)
    assert sorted(os.listdir(tmp_path)) == ["link.png", "real.png"]

