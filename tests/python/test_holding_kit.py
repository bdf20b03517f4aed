"""The stock-market measure variant and the measure factory, used as a task
worker uses them: a new object by market name, `load` through the variant's
price source and calendar, then the whole batch, in this process and in
process pools."""
import concurrent.futures
import datetime
import math
import multiprocessing
import pickle

import pandas as pd
import pytest

from qzquant.utils.logger import system_log
from support import stock_scorer
from support.measures_oracle import BENCH, Sample, fixture_days, oracle
from support.stock_scorer import RecordingPrices, backtest_json
from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer

D = [d.strftime("%Y%m%d") for d in fixture_days()[:12]]

# The variant's module imports the stock research module, which brings the
# historical data source up: both are imported over the sample data root.
variant_module = holding_kit = HoldingScorerSTOCK = get_holding_scorer = None


@pytest.fixture(autouse=True)
def _kit(research_desk):
    global variant_module, holding_kit, HoldingScorerSTOCK, get_holding_scorer
    from zantrix.mod.kelpo.modules.vxcelery_utils import HoldingScorerQZ, holding_kit as kit

    variant_module, holding_kit = HoldingScorerQZ, kit
    HoldingScorerSTOCK, get_holding_scorer = HoldingScorerQZ.HoldingScorerSTOCK, kit.get_holding_scorer


def warnings():
    return system_log.messages("warning")


# ---- modules -----------------------------------------------------------------------


def test_modules_bind_their_names_in_order():
    import pandas
    from zantrix.mod.kelpo.modules.vxcelery_utils import almanac_kit
    from zantrix.mod.stock import inquiry_desk

    assert [n for n in vars(variant_module) if not n.startswith("__")] == [
        "pd", "HoldingScorer", "getAllTradeDays", "get_price_stock", "HoldingScorerSTOCK"]
    assert variant_module.pd is pandas and variant_module.HoldingScorer is HoldingScorer
    assert variant_module.getAllTradeDays is almanac_kit.getAllTradeDays
    assert variant_module.get_price_stock is inquiry_desk.get_price_stock
    assert [n for n in vars(holding_kit) if not n.startswith("__")] == [
        "HoldingScorerSTOCK", "Market_Holding_Scorer", "get_holding_scorer"]
    assert holding_kit.HoldingScorerSTOCK is HoldingScorerSTOCK


def test_variant_is_a_python_level_subclass():
    assert HoldingScorerSTOCK.__bases__ == (HoldingScorer,) and type(HoldingScorerSTOCK) is type
    assert HoldingScorerSTOCK.__module__ == variant_module.__name__
    own = [n for n in vars(HoldingScorerSTOCK) if not n.startswith("__") or n == "__init__"]
    assert own == ["__init__", "get_index_price", "get_all_trade_days"]
    assert HoldingScorerSTOCK.get_index_price.__qualname__ == "HoldingScorerSTOCK.get_index_price"
    # the base's operations are inherited, not copied
    assert HoldingScorerSTOCK.load is HoldingScorer.load and HoldingScorerSTOCK.batchMeasure is HoldingScorer.batchMeasure

    class Local(HoldingScorerSTOCK):
        pass

    assert Local().fq == "pre"


# ---- factory -----------------------------------------------------------------------


def test_factory_table():
    assert list(holding_kit.Market_Holding_Scorer.items()) == [
        (None, HoldingScorerSTOCK), ("STOCK", HoldingScorerSTOCK), ("FUTURES", HoldingScorerSTOCK),
        ("STKFUS", HoldingScorerSTOCK)]


@pytest.mark.parametrize("args", [(), (None,), ("STOCK",), ("FUTURES",), ("STKFUS",)], ids=repr)
def test_factory_makes_a_new_variant_each_call(args):
    a, b = get_holding_scorer(*args), get_holding_scorer(*args)
    assert type(a) is HoldingScorerSTOCK and type(b) is HoldingScorerSTOCK and a is not b
    a.load(D[0], D[3])
    assert b.index_code_list == [] and b.measure_function["beta"].__self__ is b


@pytest.mark.parametrize("market", ["A", "FUND", "METAL", "stock", ""])
def test_factory_fails_on_other_markets(market):
    with pytest.raises(KeyError) as e:
        get_holding_scorer(market)
    assert e.value.args == (market,)
    assert get_holding_scorer(market="STOCK").fq == "pre"


def test_factory_reads_its_table_at_each_call(monkeypatch):
    monkeypatch.setitem(holding_kit.Market_Holding_Scorer, "A", HoldingScorer)
    assert type(get_holding_scorer("A")) is HoldingScorer


# ---- the variant's state and overrides ------------------------------------------------


def test_variant_state_against_a_fresh_base():
    from zantrix.mod.stock.inquiry_desk import get_price_stock

    ours, base = get_holding_scorer(), HoldingScorer()
    assert list(vars(ours)) == list(vars(base))
    assert ours.hq_api is get_price_stock and ours.fq == "pre" and base.fq == "post"
    for name, value in vars(base).items():
        if name in ("hq_api", "fq", "measure_function"):
            continue
        assert getattr(ours, name) == value, name
    assert list(ours.measure_function) == list(base.measure_function)
    for key, fn in ours.measure_function.items():
        assert fn.__self__ is ours and fn.__func__ is base.measure_function[key].__func__


def test_get_index_price_asks_for_the_code_in_a_list():
    h = get_holding_scorer()
    closes = pd.Series([1.0, 2.0], index=pd.to_datetime(D[:2]))
    h.hq_api = RecordingPrices({BENCH: closes, "other": closes * 3})
    got = h.get_index_price(BENCH, D[0], D[5])
    assert h.hq_api.calls == [([BENCH], (), dict(start_date=D[0], end_date=D[5], fields=["close"], fq="pre"))]
    pd.testing.assert_series_equal(got, closes.rename("close"), check_freq=False)
    h.fq = None
    h.get_index_price(symbol="other", start_date=D[1], end_date=D[1])
    assert h.hq_api.calls[-1] == (["other"], (), dict(start_date=D[1], end_date=D[1], fields=["close"], fq=None))


@pytest.mark.parametrize("frame", [pd.DataFrame(), pd.DataFrame(columns=["open"])], ids=["bare", "other_column"])
def test_get_index_price_of_an_empty_frame(frame):
    h = get_holding_scorer()
    h.hq_api = lambda codes, **kw: {codes[0]: frame}
    got = h.get_index_price(BENCH, D[0], D[1])
    assert isinstance(got, pd.Series) and got.empty and got.dtype == "float64"


def test_get_index_price_catches_nothing():
    h = get_holding_scorer()
    h.hq_api = lambda codes, **kw: {}
    with pytest.raises(KeyError):
        h.get_index_price(BENCH, D[0], D[1])

    def reject(codes, **kw):
        raise ValueError("Unknown fields: None")

    h.hq_api = reject
    with pytest.raises(ValueError, match="Unknown fields"):
        h.get_index_price(BENCH, D[0], D[1])
    with pytest.raises(TypeError):
        h.get_index_price(BENCH, D[0])


def test_get_all_trade_days_is_the_stock_calendar(measure_desk):
    from zantrix.mod.kelpo.modules.vxcelery_utils.almanac_kit import getAllTradeDays

    h = get_holding_scorer()
    days = h.get_all_trade_days()
    assert days == getAllTradeDays("STOCK") == [d.strftime("%Y%m%d") for d in fixture_days()]
    days.clear()
    assert h.get_all_trade_days() == getAllTradeDays("STOCK") != []


def test_calendar_override_serves_the_annualised_measures(measure_desk, monkeypatch):
    h = get_holding_scorer()
    asked = []
    monkeypatch.setattr(variant_module, "getAllTradeDays", lambda market="A": asked.append(market) or D)
    assert h.countCalendarDays(D[0], D[4]) == (True, 4) and asked == ["STOCK"]


# ---- load through the variant ------------------------------------------------------


@pytest.fixture
def prices(measure_desk):
    closes = pd.Series([100.0 + i for i in range(len(D))], index=pd.to_datetime(D))
    return RecordingPrices({BENCH: closes})


def test_load_through_the_variant(prices):
    h = get_holding_scorer()
    h.hq_api = prices
    assert h.load(D[0], D[-1]) == (True, "load ok")
    assert prices.calls == [([BENCH], (), dict(start_date=D[0], end_date=D[-1], fields=["close"], fq="pre"))]
    assert h.date_list == D and h.market_price_list == [(d, 100.0 + i) for i, d in enumerate(D)]
    assert h.market_ratio_list[0] == (D[1], 1.0 / 100.0) and warnings() == []


def test_a_load_to_today_fetches_unadjusted_and_leaves_pre(prices, today_is):
    today_is(datetime.date(2021, 1, 8))
    h = get_holding_scorer()
    h.hq_api = prices
    assert h.load(D[0], "20210108")[0] and h.fq == "pre"
    assert h.load(D[0], "20210107")[0] and h.fq == "pre"
    assert [c[2]["fq"] for c in prices.calls] == [None, "pre"]


@pytest.mark.parametrize("answer, text", [
    ({}, "KeyError: '000300.SH'"),
    ({BENCH: pd.DataFrame(columns=["close"])}, None),
])
def test_load_failures_through_the_variant(measure_desk, answer, text):
    h = get_holding_scorer()
    h.hq_api = lambda codes, **kw: answer
    flag, payload = h.load(D[0], D[3])
    assert flag is False
    if text is None:
        assert payload == "getTargetIndexDateData wrong code:%s" % BENCH and warnings() == []
    else:
        assert text in payload and warnings() == [payload]


def test_raw_load_calls_neither_override(monkeypatch):
    h = get_holding_scorer()
    monkeypatch.setattr(HoldingScorerSTOCK, "get_index_price", lambda *a, **k: 1 / 0)
    monkeypatch.setattr(HoldingScorerSTOCK, "get_all_trade_days", lambda *a, **k: 1 / 0)
    assert h.raw_load(BENCH) == (True, "load ok") and h.calculate_no_index is True


# ---- end to end ----------------------------------------------------------------------


def loaded_variant(sample):
    """A factory object loaded with the sample's benchmark, as a task worker loads it."""
    h = get_holding_scorer("STOCK")
    h.hq_api = RecordingPrices({BENCH: sample.close_series})
    assert h.load(sample.dates[0], sample.dates[-1], BENCH) == (True, "load ok")
    return h


def four_places(value):
    return None if value is None or not math.isfinite(value) else float("%.4f" % value)


def test_end_to_end_batch_against_the_oracle(measure_desk, measure_sample):
    h = loaded_variant(measure_sample)
    flag, value_list = h.getValueListFromBackTestJson(backtest_json(measure_sample.dates, measure_sample.values))
    assert flag and value_list == measure_sample.value_list
    flag, result = h.batchMeasure(value_list)
    assert flag and list(result) == [BENCH, None] and result[None] is result[BENCH]
    want = oracle(measure_sample)
    got = result[BENCH]
    assert sorted(got) == sorted(want) and len(got) == 38
    # four places: the two readings may differ by one unit in the last place
    # only where the value sits within rounding of a tie
    bad = {k: (got[k], four_places(want[k])) for k in want
           if got[k] is None or abs(got[k] - four_places(want[k])) > 1.0001e-4}
    assert bad == {} and warnings() == []


# ---- pickling and process pools ------------------------------------------------------

SEEDS = [11, 12, 13]


def backtests(sample):
    out = []
    for seed in SEEDS:
        values = Sample(seed=seed).values
        out.append(backtest_json(sample.dates, values))
    return out


def test_a_loaded_variant_pickles(measure_desk, measure_sample):
    from zantrix.mod.stock.inquiry_desk import get_price_stock

    h = loaded_variant(measure_sample)
    h.hq_api = get_price_stock
    first = stock_scorer.score(h, backtests(measure_sample)[0])
    copy = pickle.loads(pickle.dumps(h))
    assert type(copy) is HoldingScorerSTOCK and list(vars(copy)) == list(vars(h))
    assert copy.hq_api is get_price_stock and copy.logger is h.logger and copy.fq == "pre"
    assert copy.measure_function["alpha+"].__self__ is copy
    assert (copy.market_price_list_dict, copy.market_ratio_dict_dict) == (h.market_price_list_dict,
                                                                        h.market_ratio_dict_dict)
    assert stock_scorer.score(copy, backtests(measure_sample)[0]) == first
    assert pickle.loads(pickle.dumps(first)) == first


def test_an_unpickled_variant_keeps_a_price_function_of_its_own(measure_desk, measure_sample):
    h = loaded_variant(measure_sample)
    copy = pickle.loads(pickle.dumps(h))
    assert isinstance(copy.hq_api, RecordingPrices) and copy.hq_api.calls == h.hq_api.calls


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_process_pool_workers_score_as_the_parent(measure_desk, measure_sample, sample_root, method):
    h = loaded_variant(measure_sample)
    jobs = backtests(measure_sample)
    expected = [stock_scorer.score(h, job) for job in jobs]
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context, initializer=stock_scorer.prepare_worker,
                                                initargs=(sample_root,)) as pool:
        futures = [pool.submit(stock_scorer.score, h, job) for job in jobs]
        got = [f.result(timeout=60) for f in futures]
    assert got == expected
    assert all(flag and len(r[BENCH]) == 38 for flag, r in got) and len({repr(r) for r in got}) == len(SEEDS)


def test_a_batch_reads_lists_changed_under_it_afresh(measure_desk, measure_sample):
    """Each list is read once per batch only while it stays the same: a
    calculator that changes the value list or the change table in place
    makes the later ones read them again."""

    class Meddling(HoldingScorerSTOCK):
        done = False

        def calculateMaxDrawdown(self, value_list, measure_dict=None):
            answer = super().calculateMaxDrawdown(value_list, measure_dict=measure_dict)
            if self.done:
                return answer
            self.done = True
            date, value = value_list[7]
            value_list[7] = (date, value * 1.5)
            self.market_ratio_dict[value_list[9][0]] += 0.25
            return answer

    h = Meddling()
    h.hq_api = RecordingPrices({BENCH: measure_sample.close_series})
    assert h.load(measure_sample.dates[0], measure_sample.dates[-1])[0]
    run = list(measure_sample.value_list)
    got = h.batchMeasure(run)[1][BENCH]
    assert run[7][1] == measure_sample.value_list[7][1] * 1.5
    for key, calculator in [("max_volatility", h.calculateMaxVolatility), ("beta", h.calculateBeta),
                            ("downside_risk", h.calculateDownsideRisk), ("tracking_error", h.calculateTrackingError)]:
        assert got[key] == four_places(calculator(run)[1]), key


def test_load_through_the_stock_research_module(sample_root):
    """The factory's object fetches the index through get_price_stock over the
    sample data root, adjusted "pre", and keeps the closes of the stock
    calendar's days."""
    from support.sample_root import INDEX
    from zantrix.mod.stock.inquiry_desk import get_price_stock

    h = get_holding_scorer()
    assert h.load("20240102", "20240329", INDEX) == (True, "load ok")
    frame = get_price_stock([INDEX], start_date="20240102", end_date="20240329", fields=["close"], fq="pre")[INDEX]
    calendar = set(h.get_all_trade_days())
    want = [(t.strftime("%Y%m%d"), c) for t, c in frame["close"].items() if t.strftime("%Y%m%d") in calendar]
    assert len(want) > 40 and h.market_price_list == want and h.date_list == [d for d, _ in want]
    assert h.fq == "pre" and warnings() == []
    flag, result = h.batchMeasure([(d, 1e6 * (1 + 0.001 * i)) for i, (d, _) in enumerate(want)])
    assert flag and result[INDEX]["beta"] is not None and len(result[INDEX]) == 38
