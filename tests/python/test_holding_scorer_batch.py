"""The whole batch of all keys, which the measure class computes at once
while its own calculators would run, agrees with the calculators called one
by one: a subclass with one member of its own (a wrapper of the class's, so
the batch asks every calculator) gives the same result (values, types, key
order), the same warnings, and leaves the object in the same state (day
counts and their order included), on seeded runs and on the measures' edge
cases, with the day counts asked afresh and then known."""
import pickle

import numpy as np
import pandas as pd
import pytest

from qzquant.utils.logger import system_log
from support.measures_oracle import BENCH, Sample, fixture_days
from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer

OTHER = "000905.SH"
DAYS = fixture_days()
D = [d.strftime("%Y%m%d") for d in DAYS]


def one_by_one(cls):
    """cls with one member of its own, which only calls the class's."""

    class OneByOne(cls):
        def calculateYield(self, value_list, measure_dict=None):
            return cls.calculateYield(self, value_list, measure_dict)

    return OneByOne


def state(h):
    """What a batch may leave on the object (functions and bound calculators aside)."""
    fields = {k: v for k, v in vars(h).items() if k != "measure_function" and not callable(v)}
    counts = fields.get("_HoldingScorer__calendar_counts")
    return repr(fields), None if counts is None else list(counts.items())


def closes_of(values, n=None):
    values = np.asarray(values, dtype=float)
    return pd.Series(values, index=DAYS[:len(values) if n is None else n])


def batches(desk, cls, value_list, closes, codes=(BENCH,), edit=None, times=2):
    """Loads a new cls object, edits its tables, runs the whole batch
    `times` times (day counts first asked, then known); each run's result,
    warnings and the object's state."""
    for code, series in closes.items():
        desk.set_closes(code, series)
    h = cls()
    h.load(D[0], D[88], list(codes))
    if edit:
        edit(h)
    out = []
    for _ in range(times):
        system_log.clear()
        result = h.batchMeasure(value_list)
        out.append((repr(result), list(system_log.records), state(h)))
    return out


def agree(desk, value_list, closes, cls=HoldingScorer, **kwargs):
    at_once = batches(desk, cls, value_list, closes, **kwargs)
    asked = batches(desk, one_by_one(cls), value_list, closes, **kwargs)
    assert at_once == asked
    return at_once


def run(values, start=0):
    return [(D[start + i], v) for i, v in enumerate(values)]


def in_turn(cls, turns, also=lambda h: None):
    """A new object of cls, loaded on the first 89 days, measuring each run
    of `turns` in turn: its result, what it logged and `also` of the object."""
    h = cls()
    h.load(D[0], D[88], [BENCH])
    out = []
    for turn in turns:
        system_log.clear()
        out.append((repr(h.batchMeasure(turn)), list(system_log.records), also(h)))
    return out


def sample_run(seed, n):
    s = Sample(seed=seed, n=n)
    return s.value_list, {BENCH: s.close_series}


@pytest.mark.parametrize("seed, n", [(1, 60), (2, 60), (3, 89), (4, 30), (5, 5), (6, 3), (7, 2)])
def test_seeded_runs(measure_desk, seed, n):
    value_list, closes = sample_run(seed, n)
    (result, logged, _), _ = agree(measure_desk, value_list, closes)
    if n >= 30:
        assert logged == [] and "': None" not in result and "'futures_score'" in result


RISING = [100.0, 101.0, 99.5, 102.0, 103.5, 101.0, 104.0, 105.5, 104.5, 107.0]
CLOSES = [4000.0, 4010.0, 3990.0, 4030.0, 4020.0, 4050.0, 4040.0, 4070.0, 4060.0, 4100.0]


@pytest.mark.parametrize("values, closes", [
    pytest.param(RISING, [4000.0] * 10, id="flat benchmark"),
    pytest.param([100.0] * 10, CLOSES, id="zero variance"),
    pytest.param([100.0 - i for i in range(10)], CLOSES, id="no wins"),
    pytest.param([100.0 + i for i in range(10)], CLOSES, id="no losses"),
    pytest.param(RISING[:4] + [0.0] + RISING[5:], CLOSES, id="a zero value"),
    pytest.param([100, 101, 99, 102, 104, 101, 103, 106, 105, 108], CLOSES, id="int values"),
    # a return's sign is not its difference's: as many wins of each no more
    pytest.param([v - 103.0 for v in RISING], CLOSES, id="values crossing zero"),
    pytest.param([-v for v in RISING], CLOSES, id="negative values"),
    pytest.param([1.0, 0.5, 1e150], CLOSES[:3], id="annual return overflows"),
    pytest.param([1.0, 1.0, 1.1, 1100.0, 1.2, 1.1, 1.0, 1.05, 1.0, 1.02],
                 [100.0, 100.1, 110.0, 121.0, 121.1, 121.0, 121.2, 121.1, 121.3, 121.2], id="a side's return overflows"),
    pytest.param(RISING, [0.0] + CLOSES[1:], id="benchmark opens at zero"),
    pytest.param(RISING, CLOSES[:1] + [float("nan")] + CLOSES[2:], id="a missing close"),
    pytest.param([100.0, float("nan")] + RISING[2:], CLOSES, id="a missing value"),
])
def test_edge_cases(measure_desk, values, closes):
    agree(measure_desk, run(values), {BENCH: closes_of(closes)})


def test_runs_of_many_lengths_in_turn(measure_desk):
    """One object measures runs longer and shorter than the last (whatever a
    run before left behind plays no part), as the calculators do one by one."""
    value_list, closes = sample_run(11, 89)
    flat = [(d, 5.0) for d, _ in value_list]
    rising = [(d, 100.0 + i) for i, (d, _) in enumerate(value_list)]
    turns = [value_list, value_list[:2], value_list[:60], value_list[:3], rising[:89], flat[:17],
             value_list[10:], value_list]
    measure_desk.set_closes(BENCH, closes[BENCH])
    seen = [in_turn(cls, turns) for cls in (HoldingScorer, one_by_one(HoldingScorer))]
    assert seen[0] == seen[1]
    assert "'futures_score'" in seen[0][0][0] and "'futures_score'" in seen[0][-1][0]


def test_days_the_benchmark_lacks_and_several_benchmarks(measure_desk):
    value_list = run(RISING)
    # a day off the calendar, a day after the closes end
    value_list = value_list[:5] + [("20210115", 102.5)] + value_list[5:] + [(D[10], 108.0)]
    closes = {BENCH: closes_of(CLOSES), OTHER: closes_of(CLOSES[::-1])}
    (_, logged, _), _ = agree(measure_desk, value_list, closes, codes=(BENCH, "nope", OTHER))
    assert [m for _, m, _ in logged][:2] == ["align value list drop 2 of 12 days,code:" + BENCH,
                                             "prepare index not ok,code:nope"]


def edit_ratio(h, value):
    h.market_ratio_dict_dict[BENCH][D[4]] = value


def edit_ratio_list(h):
    h.market_ratio_list_dict[BENCH][3] = (D[4], 0.5)


def drop_close(h):
    del h.market_price_dict_dict[BENCH][D[6]]


def reorder(h):
    table = h.market_ratio_dict_dict[BENCH]
    first = next(iter(table))
    table[first] = table.pop(first)


def edit_rate(h):
    h.risk_free_rate = 0


EDITS = [
    pytest.param(lambda h: edit_ratio(h, 1), id="an int change"),
    pytest.param(lambda h: edit_ratio(h, np.float64(0.01)), id="a numpy change"),
    pytest.param(lambda h: edit_ratio(h, 0.2), id="the change table differs from the list"),
    pytest.param(edit_ratio_list, id="the change list differs from the table"),
    pytest.param(drop_close, id="a close missing from the table"),
    pytest.param(reorder, id="the change table in another order"),
    pytest.param(edit_rate, id="an int rate"),
    pytest.param(lambda h: h.market_price_list_dict[BENCH].reverse(), id="closes listed backwards"),
]


@pytest.mark.parametrize("edit", EDITS)
def test_tables_edited_after_load(measure_desk, edit):
    agree(measure_desk, run(RISING), {BENCH: closes_of(CLOSES)}, edit=edit)


@pytest.mark.parametrize("edit", EDITS)
def test_tables_edited_between_batches(measure_desk, edit):
    """A batch's reading of the tables is not taken for tables changed since."""
    value_list = run(RISING)

    def measured_then_edited(h):
        h.batchMeasure(value_list)
        edit(h)

    agree(measure_desk, value_list, {BENCH: closes_of(CLOSES)}, edit=measured_then_edited)


@pytest.mark.parametrize("edit", EDITS)
def test_one_of_two_benchmarks_edited_between_batches(measure_desk, edit):
    """Each benchmark's reading is its own: the edited one's is not taken
    for its tables as they now stand, the other's still serves."""
    value_list = run(RISING)

    def measured_then_edited(h):
        h.batchMeasure(value_list)
        edit(h)

    agree(measure_desk, value_list, {BENCH: closes_of(CLOSES), OTHER: closes_of(CLOSES[::-1])},
          codes=(BENCH, OTHER), edit=measured_then_edited, times=3)


def test_more_benchmarks_than_readings_kept(measure_desk):
    """Benchmarks beyond those whose readings are kept are read afresh in
    turn, each still measured against its own tables."""
    codes = tuple("%06d.SH" % (900 + i) for i in range(11))
    closes = {code: closes_of([c + 5.0 * (k * (i + 1) % 7) for k, c in enumerate(CLOSES)])
              for i, code in enumerate(codes)}
    (result, _, _), _, _ = agree(measure_desk, run(RISING), closes, codes=codes, times=3)
    assert result.count("'max_volatility'") == len(codes) + 1


def test_two_objects_in_turn(measure_desk):
    """Objects loaded with different closes, measured in turn, each get their own figures."""
    value_list = run(RISING)
    alone = []
    for closes in (CLOSES, CLOSES[::-1]):
        measure_desk.set_closes(BENCH, closes_of(closes))
        h = HoldingScorer()
        h.load(D[0], D[88], [BENCH])
        alone.append((h, repr(one_by_one(HoldingScorer).batchMeasure(h, value_list))))
    for _ in range(2):
        assert [repr(h.batchMeasure(value_list)) for h, _ in alone] == [want for _, want in alone]


def test_day_counts_already_known_in_any_order(measure_desk):
    """Counts a former run left are read as the calculators read them."""
    value_list = run(RISING)
    later = run(RISING[2:], start=2)

    def counted_before(h):
        h.batchMeasure(later)
        h.countCalendarDays(D[0], D[9])

    agree(measure_desk, value_list, {BENCH: closes_of(CLOSES)}, edit=counted_before)


def test_a_failing_calendar(measure_desk):
    class NoCalendar(HoldingScorer):
        def get_all_trade_days(self):
            if getattr(self, "down", False):
                raise RuntimeError("calendar down")
            return HoldingScorer.get_all_trade_days(self)

    def down(h):
        h.down = True

    (result, logged, _), _ = agree(measure_desk, run(RISING), {BENCH: closes_of(CLOSES)}, cls=NoCalendar, edit=down)
    assert "calculate measure annual_yield fail-warn" in [m for _, m, _ in logged]


def test_a_replaced_calculator_runs(measure_desk):
    """A calculator put on the instance or in the measure table is asked."""
    closes = {BENCH: closes_of(CLOSES)}

    def on_instance(h):
        h.calculateMaxDrawdown = lambda value_list, measure_dict=None: (True, 0.5)

    def in_table(h):
        def drawdown(value_list, measure_dict=None):
            measure_dict["max_drawdown"] = 0.25
            return True, 0.25

        h.measure_function["max_drawdown"] = drawdown

    (plain, _, _), _ = agree(measure_desk, run(RISING), closes)
    (with_instance, _, _), _ = agree(measure_desk, run(RISING), closes, edit=on_instance)
    (with_table, _, _), _ = agree(measure_desk, run(RISING), closes, edit=in_table)
    # the Calmar ratio asks the object's drawdown; the batch's own entry is the table's
    assert "'max_drawdown': 0.0242," in plain and "'calmar_ratio': 229.7542," in plain
    assert "'max_drawdown': 0.0242," in with_instance and "'calmar_ratio': 11.0992," in with_instance
    assert "'max_drawdown': 0.25," in with_table and "'calmar_ratio': 22.1985," in with_table


@pytest.mark.parametrize("edit, drawdown, calmar", [
    pytest.param("instance", "0.0242", "11.0992", id="on the instance"),
    pytest.param("table", "0.25", "22.1985", id="in the measure table"),
    pytest.param("class", "0.0242", "11.0992", id="on the class"),
    pytest.param("table replaced", "0.25", "22.1985", id="the measure table replaced"),
])
def test_a_calculator_replaced_between_batches_runs(measure_desk, edit, drawdown, calmar):
    """A calculator replaced on an object already measured is asked in its
    next batch, as on a fresh one, and a second object of the class is
    measured by its own calculators."""
    measure_desk.set_closes(BENCH, closes_of(CLOSES))

    class Mine(HoldingScorer):
        pass

    h, other = Mine(), Mine()
    for obj in (h, other):
        obj.load(D[0], D[88], [BENCH])
    plain = repr(h.batchMeasure(run(RISING)))
    assert repr(other.batchMeasure(run(RISING))) == plain
    assert "'max_drawdown': 0.0242," in plain and "'calmar_ratio': 229.7542," in plain

    def drawdown_entry(value_list, measure_dict=None):
        measure_dict["max_drawdown"] = 0.25
        return True, 0.25

    if edit == "instance":
        h.calculateMaxDrawdown = lambda value_list, measure_dict=None: (True, 0.5)
    elif edit == "table":
        h.measure_function["max_drawdown"] = drawdown_entry
    elif edit == "class":
        Mine.calculateMaxDrawdown = lambda self, value_list, measure_dict=None: (True, 0.5)
    else:
        h.measure_function = dict(h.measure_function, max_drawdown=drawdown_entry)
    edited = repr(h.batchMeasure(run(RISING)))
    assert "'max_drawdown': %s," % drawdown in edited and "'calmar_ratio': %s," % calmar in edited
    # the other object: its own calculators, unless its class changed
    assert (repr(other.batchMeasure(run(RISING))) == plain) == (edit != "class")


def test_a_calendar_that_empties_the_run_while_counting(measure_desk):
    """The batch keeps what it read of the run: a calendar hook that empties
    the list and the tables while a day count is asked leaves it whole."""

    class Emptying(HoldingScorer):
        def get_all_trade_days(self):
            if getattr(self, "armed", False):
                self.run.clear()
                self.market_ratio_dict.clear()
                self.market_price_dict.clear()
            return HoldingScorer.get_all_trade_days(self)

    measure_desk.set_closes(BENCH, closes_of(CLOSES))
    h = Emptying()
    h.load(D[0], D[88], [BENCH])
    h.run = [(date[:4] + date[4:], value * 1.0) for date, value in run(RISING)]  # its own objects
    h.armed = True
    flag, result = h.batchMeasure(h.run)
    assert flag is True and h.run == [] and len(result[BENCH]) == 38


def test_lists_sharing_date_objects_in_turn(measure_desk):
    """A worker's lists share their date objects: once one list is measured,
    later lists holding the same objects at other places, a copy of a date's
    text, a day off the calendar or a day twice are each measured as the
    calculators measure them one by one."""
    value_list, closes = sample_run(12, 89)
    dates = [d for d, _ in value_list]
    values = [v for _, v in value_list]

    def with_dates(ds):
        return list(zip(ds, values))

    swapped = dates[:40] + [dates[41], dates[40]] + dates[42:]
    copied = dates[:30] + ["".join(list(dates[30]))] + dates[31:]
    off_calendar = dates[:50] + [dates[50][:6] + "31"] + dates[51:]
    twice = dates[:20] + [dates[20], dates[20]] + dates[22:]
    first_last = [dates[0]] + dates[2:] + [dates[-1]]
    turns = [value_list, with_dates(swapped), with_dates(copied), value_list, with_dates(off_calendar),
             with_dates(twice), with_dates(first_last), with_dates(copied), value_list]
    measure_desk.set_closes(BENCH, closes[BENCH])
    seen = [in_turn(cls, turns, state) for cls in (HoldingScorer, one_by_one(HoldingScorer))]
    assert seen[0] == seen[1]
    assert "'futures_score'" in seen[0][0][0] and seen[0][0][0] == seen[0][3][0] == seen[0][-1][0]


def asked(cls):
    """cls with the batch's key list and benchmark preparing asked of the
    class's own members through calls."""

    class Asked(cls):
        def getWhiteMeasureList(self, white_list=[], black_list=[]):
            return cls.getWhiteMeasureList(self, white_list=white_list, black_list=black_list)

        def checkAndPreIndexOk(self, index_code):
            return cls.checkAndPreIndexOk(self, index_code)

    return Asked


def tables_of(h, code=BENCH):
    return [getattr(h, name + "_dict")[code] for name in
            ("market_price_dict", "market_ratio_dict", "market_price_list", "market_ratio_list", "date_list")]


def replace_table(h, name, value):
    getattr(h, name)[BENCH] = value


DRIVER_EDITS = [
    pytest.param(lambda h: h.measure_list.reverse(), id="the key list reversed"),
    pytest.param(lambda h: h.measure_list.pop(5), id="a key taken out"),
    pytest.param(lambda h: h.measure_list.append("extra"), id="a key without calculator"),
    pytest.param(lambda h: setattr(h, "measure_list", ["".join(list(k)) for k in h.measure_list]),
                 id="the keys as copies of their texts"),
    pytest.param(lambda h: (setattr(h, "measure_list", ["".join(list(k)) for k in h.measure_list]),
                            setattr(h, "calculateYield", lambda value_list, measure_dict=None: (True, 0.5))),
                 id="the keys as copies of their texts, a calculator replaced"),
    pytest.param(lambda h: setattr(h, "market_price_dict", {}), id="a current table replaced"),
    pytest.param(lambda h: setattr(h, "date_list", list(h.date_list)), id="the current dates a copy"),
    pytest.param(lambda h: replace_table(h, "market_ratio_dict_dict", {**h.market_ratio_dict_dict[BENCH], D[4]: 0.2}),
                 id="the code's change table replaced"),
    pytest.param(lambda h: replace_table(h, "market_price_list_dict", h.market_price_list_dict[BENCH][::-1]),
                 id="the code's close list replaced"),
    pytest.param(lambda h: edit_ratio(h, 0.2), id="the code's change table edited"),
    pytest.param(lambda h: h.market_price_dict_dict.pop(BENCH), id="the code's closes dropped"),
    pytest.param(lambda h: setattr(h, "index_code_list", [BENCH, OTHER, BENCH]), id="codes in turn"),
]


@pytest.mark.parametrize("codes", [(BENCH,), (BENCH, OTHER)], ids=["one code", "two codes"])
@pytest.mark.parametrize("edit", DRIVER_EDITS)
def test_key_list_and_preparing_after_edits_between_batches(measure_desk, edit, codes):
    """The batch's key list and the benchmark it makes current are those
    that the calls would give, after the object changed since a batch."""
    value_list = run(RISING)

    def measured_then_edited(h):
        h.batchMeasure(value_list)
        h.batchMeasure(value_list)
        edit(h)

    closes = {BENCH: closes_of(CLOSES), OTHER: closes_of(CLOSES[::-1])}
    kwargs = dict(codes=codes, edit=measured_then_edited)
    ours = batches(measure_desk, HoldingScorer, value_list, closes, **kwargs)
    assert ours == batches(measure_desk, asked(HoldingScorer), value_list, closes, **kwargs)


@pytest.mark.parametrize("where", ["instance", "class"])
@pytest.mark.parametrize("member, replacement, keys, logged", [
    pytest.param("getWhiteMeasureList", lambda self, white_list=[], black_list=[]: ["win_times", "yield"],
                 ["win_times", "yield"], [], id="the key list"),
    pytest.param("getAllMeaureList", lambda self: ["yield", "win_times"], ["yield", "win_times"], [],
                 id="all keys"),
    pytest.param("checkAndPreIndexOk", lambda self, index_code: False, None,
                 ["prepare index not ok,code:" + BENCH], id="the preparing"),
])
def test_a_replaced_key_list_or_preparing_runs(measure_desk, where, member, replacement, keys, logged):
    """Replaced on an object already measured, or on its class, the member runs in the next batch."""
    measure_desk.set_closes(BENCH, closes_of(CLOSES))

    class Mine(HoldingScorer):
        pass

    h = Mine()
    h.load(D[0], D[88], [BENCH])
    assert len(h.batchMeasure(run(RISING))[1][BENCH]) == 38
    if where == "instance":
        setattr(h, member, replacement.__get__(h))
    else:
        setattr(Mine, member, replacement)
    system_log.clear()
    flag, result = h.batchMeasure(run(RISING))
    assert flag is True and [m for _, m, _ in system_log.records] == logged
    assert (result == {}) if keys is None else (list(result[BENCH]) == keys and result[None] is result[BENCH])
    # the current tables are the code's, as the preparing left them
    assert all(a is b for a, b in zip(tables_of(h), [h.market_price_dict, h.market_ratio_dict,
                                                     h.market_price_list, h.market_ratio_list, h.date_list]))


def edit_counts(h, change):
    counts = h._HoldingScorer__calendar_counts
    for key in list(counts):
        counts[key] = change(counts[key])


COUNT_EDITS = [
    pytest.param(lambda h: edit_counts(h, lambda n: n * 2), id="every count doubled"),
    pytest.param(lambda h: edit_counts(h, float), id="counts as floats"),
    pytest.param(lambda h: h._HoldingScorer__calendar_counts.popitem(), id="the last count dropped"),
    pytest.param(lambda h: h._HoldingScorer__calendar_counts.clear(), id="every count dropped"),
    pytest.param(lambda h: delattr(h, "_HoldingScorer__calendar_counts"), id="the table gone"),
    pytest.param(lambda h: setattr(h, "_HoldingScorer__calendar_counts",
                                   {k: v + 1 for k, v in h._HoldingScorer__calendar_counts.items()}),
                 id="the table replaced"),
    pytest.param(lambda h: h._HoldingScorer__calendar_counts.update({(D[0], 5): 3, "other": 1}),
                 id="keys of other kinds"),
]


@pytest.mark.parametrize("edit", COUNT_EDITS)
def test_day_counts_edited_between_batches(measure_desk, edit):
    """The counts a batch read before are read again once their table changed."""
    value_list = run(RISING)

    def measured_then_edited(h):
        h.batchMeasure(value_list)
        h.batchMeasure(value_list)
        edit(h)

    agree(measure_desk, value_list, {BENCH: closes_of(CLOSES)}, edit=measured_then_edited)


def test_a_class_with_its_own_attribute_hook(measure_desk):
    """Every member the batch calls is asked of a class's own attribute hook."""
    asked_names = []

    class Hooked(HoldingScorer):
        def __getattribute__(self, name):
            asked_names.append(name)
            return super().__getattribute__(name)

    agree(measure_desk, run(RISING), {BENCH: closes_of(CLOSES)}, cls=Hooked)
    assert {"getWhiteMeasureList", "checkAndPreIndexOk", "modValueList", "getMeasureFunction",
            "calculateMaxDrawdown"} <= set(asked_names)


def test_an_object_restored_from_a_pickle_measures_alike(measure_desk):
    """Its key list holds other objects of the same texts: all keys still."""
    measure_desk.set_closes(BENCH, closes_of(CLOSES))
    h = HoldingScorer()
    h.load(D[0], D[88], [BENCH])
    restored = pickle.loads(pickle.dumps(h))
    assert restored.measure_list == h.measure_list and restored.measure_list[0] is not h.measure_list[0]
    for memo in (None, {"sharpe_ratio": 1.23456}):
        seen = []
        for obj in (h, restored, h, restored):
            system_log.clear()
            seen.append((repr(obj.batchMeasure(run(RISING), measure_dict=memo)), list(system_log.records)))
        assert seen[0] == seen[1] == seen[2] == seen[3] and "'futures_score'" in seen[0][0]
