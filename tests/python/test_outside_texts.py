"""Outside texts (codes, dates, labels, names and error texts that callers,
calendars, research steps or hooks hand in) read by the measure object, the
factor cleaning, the result plot and the enumeration helper: each works where
the same Python code works (a lone surrogate is just a character to Python)
and fails as that code fails, never with a binding library's "Unable to
cast"."""
import enum
import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pandas as pd
import pytest

from qzquant.utils.logger import system_log
from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer
from zantrix.mod.kelpo.utils import scrub_kit

A = "000300.SH"
D = ["20210104", "20210105", "20210106", "20210107", "20210108"]
ODD = "\udc80"  # a lone surrogate: what os.fsdecode makes of a byte that is not UTF-8


def logged(level):
    return system_log.messages(level)


# ---- the measure object -------------------------------------------------------------


class Failing(HoldingScorer):
    def get_index_price(self, symbol, start_date, end_date):
        raise ValueError("no closes for " + ODD)


class OddCalendar(HoldingScorer):
    def get_all_trade_days(self):
        return D + ["2021" + ODD]


class Unconvertible:
    """A memo value that claims to be a number and fails to be one."""

    def __float__(self):
        raise ValueError("not a figure " + ODD)

    def __deepcopy__(self, memo):
        return self


def count_days(days, first, last):
    cal = sorted(set(days) | {first, last})
    return cal.index(last) - cal.index(first)


def scorer_cases():
    def load_wrong_code(desk):
        h = HoldingScorer()
        return h.load(D[0], D[-1], "X" + ODD), logged("warning")

    def load_error_text(desk):
        r = Failing().load(D[0], D[-1])
        return r[0], ("no closes for " + ODD) in r[1], [("no closes for " + ODD) in m for m in logged("warning")]

    def load_odd_calendar(desk):
        h = OddCalendar()
        return h.load(D[0], D[-1]), h.date_list

    def count_to_odd_day(desk):
        h = OddCalendar()
        return h.countCalendarDays(D[0], "2021" + ODD)

    def simulate_unprepared(desk):
        h = HoldingScorer()
        h.index_code_list = ["X" + ODD]
        return h.simulateBenchMark(), logged("info")

    def batch_unprepared(desk):
        h = HoldingScorer()
        h.index_code_list = ["X" + ODD]
        return h.batchMeasure([(D[0], 1.0), (D[1], 1.1)]), logged("warning")

    def batch_conversion_text(desk):
        h = HoldingScorer()
        h.raw_load()
        r = h.batchMeasure([(D[0], 1.0), (D[1], 1.1)], white_list=["yield"], measure_dict={"yield": Unconvertible()})
        return r, logged("warning")

    desk_closes = {A: dict(zip(D, [100.0, 101.0, 102.0, 103.0, 104.0]))}
    return {
        # "getTargetIndexDateData wrong code:" + str(code): returned, not logged
        "load: a code with a lone surrogate and no closes": (
            load_wrong_code, ((False, "getTargetIndexDateData wrong code:X" + ODD), [])),
        # the trace text of the failure, logged whole
        "load: an error text with a lone surrogate": (load_error_text, (False, True, [True])),
        # `t in trade_days` simply misses a day text Python cannot encode
        "load: a calendar day with a lone surrogate": (load_odd_calendar, ((True, "load ok"), D)),
        # sorted() puts the odd day after every digit text
        "countCalendarDays to a day with a lone surrogate": (
            count_to_odd_day, (True, count_days(D + ["2021" + ODD], D[0], "2021" + ODD))),
        "simulateBenchMark: an unprepared code with a lone surrogate": (
            simulate_unprepared, ((True, {}), ["prepare index not ok,code:X" + ODD])),
        "batchMeasure: an unprepared code with a lone surrogate": (
            batch_unprepared, ((True, {}), ["prepare index not ok,code:X" + ODD])),
        "batchMeasure: a conversion error text with a lone surrogate": (
            batch_conversion_text,
            ((True, {A: {"yield": None}, None: {"yield": None}}),
             ["convert measure yield fail-warn: not a figure " + ODD + "."])),
    }, desk_closes


SCORER_CASES, CLOSES = scorer_cases()


@pytest.mark.parametrize("case", SCORER_CASES)
def test_measure_object_outside_texts(case, measure_desk):
    for code, closes in CLOSES.items():
        measure_desk.set_closes(code, closes)
    call, want = SCORER_CASES[case]
    assert call(measure_desk) == want


# ---- factor cleaning ---------------------------------------------------------------------


class NumpyWith(types.ModuleType):
    """numpy with one function replaced, as research code may patch it."""

    def __init__(self, **replaced):
        super().__init__("numpy")
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(np, name)


FLOAT32 = pd.DataFrame({"a": np.array([1.0, 2.0, 4.0], dtype="float32"), "b": np.array([3.0, 1.0, 2.0], "float32")})


def clean_with_renaming_step(monkeypatch):
    # a research step that gives its column the name of a kept column
    monkeypatch.setattr(scrub_kit, "_rename", lambda part: part.rename(columns={"a": ODD + "x"}), raising=False)
    df = pd.DataFrame({ODD + "x": [1, 2, 3], "a": [1.0, 2.0, 30.0]})
    return scrub_kit.factor_clean(df, "rename")


def standardize_with(monkeypatch, answer):
    monkeypatch.setattr(scrub_kit, "np", NumpyWith(issubdtype=lambda dt, kind: answer))
    return scrub_kit._standardize(FLOAT32).dtypes.tolist()


def clean_with_index_answer(monkeypatch, answer):
    # the frame's own index answers equals() as told (a host's Index subclass)
    monkeypatch.setattr(pd.RangeIndex, "equals", lambda self, other: answer)
    df = pd.DataFrame({"k": [1, 2, 3], "a": [1.0, 2.0, 30.0]})
    return scrub_kit.factor_clean(df, "standardize").columns.tolist()


SCRUB_CASES = {
    # join's own text, the labels as pandas writes them
    "overlapping labels with a lone surrogate": (
        clean_with_renaming_step, ValueError, "columns overlap but no suffix specified: Index(['" + ODD + "x']"),
    # `if np.issubdtype(...)`: any answer is taken by its truth ...
    "issubdtype answering a text": (lambda mp: standardize_with(mp, "yes"), [np.float32, np.float32], None),
    "issubdtype answering None": (lambda mp: standardize_with(mp, None), [np.float64, np.float64], None),
    # ... and an array has none
    "issubdtype answering an array": (
        lambda mp: standardize_with(mp, np.array([True, False])), ValueError, "truth value of an array"),
    "index.equals answering an object": (lambda mp: clean_with_index_answer(mp, object()), ["k", "a"], None),
    "index.equals answering an array": (
        lambda mp: clean_with_index_answer(mp, np.array([True, False])), ValueError, "truth value of an array"),
}


@pytest.mark.parametrize("case", SCRUB_CASES)
def test_factor_cleaning_outside_values(case, monkeypatch):
    call, want, text = SCRUB_CASES[case]
    if isinstance(want, type) and issubclass(want, Exception):
        with pytest.raises(want) as info:
            call(monkeypatch)
        assert text in str(info.value) and "Unable to" not in str(info.value)
    else:
        assert call(monkeypatch) == want


# ---- the result plot --------------------------------------------------------------------


def plot_result_named(folder, name):
    from test_plot import SUMMARY, result  # the plot tests' own fixture result
    from zantrix.mod.analyser.plot import plot_result

    plot_result(result(summary=dict(SUMMARY, strategy_name=name)), show_windows=False, savefile=str(folder))
    return sorted(os.listdir(os.fsencode(folder)))


class Shown:
    """A strategy name object: formats as told, repr with a lone surrogate."""

    def __init__(self, text):
        self.text = text

    def __format__(self, spec):
        return self.text

    def __repr__(self):
        return "Shown(" + ODD + ")"


PLOT_CASES = {
    # open() takes the name with the file system's surrogateescape: the byte back
    "a strategy name with an escaped byte": (ODD + "s", [b"\x80s.png"]),
    "a strategy name with a path and an escaped byte": ("a/b\\" + ODD, [b"\x80.png"]),
    # a surrogate no byte stands for: open() refuses it as Python's open does
    "a strategy name with a lone high surrogate": ("\ud800", UnicodeEncodeError),
    # the refusal's own text holds the name's repr as it is
    "an unusable name whose repr has a lone surrogate": (Shown(".."), ValueError),
}


@pytest.mark.parametrize("case", PLOT_CASES)
def test_plot_outside_names(case, tmp_path):
    name, want = PLOT_CASES[case]
    if isinstance(want, type):
        with pytest.raises(want) as info:
            plot_result_named(tmp_path, name)
        assert "Unable to" not in str(info.value)
        if want is ValueError:
            assert str(info.value) == "策略名 Shown(" + ODD + ") 不能用作文件名"
    else:
        assert plot_result_named(tmp_path, name) == want


def test_plot_finds_fonts_by_file_names_that_are_not_utf8(tmp_path):
    # The font search runs once per process: a child interpreter with no
    # Chinese font known and one system font whose name is not UTF-8.
    script = textwrap.dedent("""
        import matplotlib
        matplotlib.use("Agg")
        from matplotlib import font_manager
        added = []
        font_manager.fontManager.ttflist = []
        font_manager.findSystemFonts = lambda: ["/fonts/\\udc80WQY-micro.ttc", "/fonts/plain.ttf"]
        font_manager.fontManager.addfont = added.append
        from zantrix.mod.analyser import plot
        import test_plot
        plot.plot_result(test_plot.result(), show_windows=False, savefile=None)
        print(added)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MPLBACKEND="Agg")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                         cwd=os.path.dirname(__file__), errors="surrogateescape")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == repr(["/fonts/\udc80WQY-micro.ttc"])


# ---- the enumeration helper ------------------------------------------------------------


ODD_ENUM = enum.Enum("ODD_ENUM", {"X" + ODD: 1, "PLAIN": 2})

ENUM_CASES = {
    "a plain name": (ODD_ENUM.PLAIN, "PLAIN"),
    # name.encode() refuses a lone surrogate
    "a name with a lone surrogate": (ODD_ENUM["X" + ODD], UnicodeEncodeError),
    "a name that is no text": (types.SimpleNamespace(name=5), TypeError),
}


@pytest.mark.parametrize("case", ENUM_CASES)
def test_enum_name_of_outside_members(case):
    from zantrix.devprobe import chain

    member, want = ENUM_CASES[case]
    if isinstance(want, type):
        with pytest.raises(want) as info:
            chain.name_of(member)
        assert "Unable to" not in str(info.value)
    else:
        assert chain.name_of(member) == want
