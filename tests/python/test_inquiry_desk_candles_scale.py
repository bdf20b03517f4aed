"""Window and minute-step candles where the fast paths could part from the
literal steps: many windows over codes whose rows differ, windows without
bars or trading days, the stop at bar_count (and the get_trade_days calls up
to it), columns of other types, failing look-ups, window bounds in other
forms; the partial bucket joined in numpy or by pd.concat, relabelled by the
module's own operate_index or by a replacement."""
import os
import sys

import numpy as np
import pandas as pd
import pytest

from zantrix.mod.kelpo.research import inquiry_desk as outside

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import pandas_candles as ref  # noqa: E402

desk = None


@pytest.fixture(autouse=True)
def _desk(research_desk, filed_bars):
    global desk
    desk = research_desk


DAYS = pd.bdate_range("2019-07-01", "2020-03-31")
FIELDS = ["open", "high", "low", "close", "volume", "turnover"]


def market(codes=7, seed=5):
    """Codes listed on different days, each missing about a fifth of its
    days, one suspended for three whole weeks, one without any bar."""
    rng = np.random.default_rng(seed)
    names = []
    for k in range(codes):
        keep = (DAYS >= DAYS[int(rng.integers(0, 60))]) & (rng.random(len(DAYS)) > 0.2)
        if k == 1:
            keep &= ~((DAYS >= "2019-12-02") & (DAYS <= "2019-12-20"))
        index = DAYS[keep] if k != 2 else DAYS[:0]
        n = len(index)
        frame = pd.DataFrame({"open": rng.random(n), "high": rng.random(n) + 1, "low": rng.random(n) - 1,
                              "close": rng.random(n), "volume": rng.random(n) * 100, "turnover": rng.random(n)},
                             index=index)
        frame.iloc[::7, 0] = np.nan  # first and last keep NaN, the others skip it
        frame.iloc[::5, 1] = np.nan
        outside.set_bars("K%d" % k, "1d", frame)
        names.append("K%d" % k)
    return names


def literal(date_list, securities, fields, bar_count):
    return ref.day_step_process(outside.get_price, outside.get_trade_days, date_list, securities, fields, False,
                                "pre", bar_count)


def run_both(date_list, securities, fields, bar_count):
    """(ours, its get_trade_days calls, the literal's, its calls); an error
    stands in for a result."""
    out = []
    for fn in (lambda: desk.day_step_process("d", date_list, securities, fields, False, "pre", bar_count, False),
               lambda: literal(date_list, securities, fields, bar_count)):
        outside.trade_day_calls.clear()
        try:
            got = fn()
        except Exception as e:  # noqa: BLE001 - compared below
            got = type(e)
        out += [got, [(c["start_date"], c["end_date"]) for c in outside.trade_day_calls]]
    return out


def assert_same(got, expected):
    if isinstance(expected, type):
        assert got is expected
    elif isinstance(expected, dict):
        assert list(got) == list(expected)
        for code in got:
            pd.testing.assert_frame_equal(got[code], expected[code])
    else:
        pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("span", ["week", "month"])
@pytest.mark.parametrize("bar_count", [0, 1, 2, 5, 17, 39, 40, 1000])
def test_many_windows_over_codes_whose_rows_differ(span, bar_count):
    codes = market()
    # A week without trading days is passed over (no candle, no count).
    outside.set_trade_days([d for d in outside.TRADE_DAYS if not ("2020-01-13" <= str(d.date()) <= "2020-01-17")])
    make = desk.get_wek_interval if span == "week" else desk.get_mon_interval
    date_list = make("20200329", 40)[::-1]
    for securities in (codes, codes[0], codes[1]):
        got, calls, expected, expected_calls = run_both(date_list, securities, FIELDS, bar_count)
        assert_same(got, expected)
        assert calls == expected_calls  # one per window, newest first, up to the stop


@pytest.mark.parametrize("kind", ["int volume", "all int", "object column", "no fields", "float32"])
def test_columns_of_other_types(kind):
    codes = market(4)
    for code in codes:
        frame = outside.BARS[(code, "1d")]
        if kind == "int volume":
            frame = frame.assign(volume=np.arange(len(frame), dtype="int64"))
        elif kind == "all int":
            frame = pd.DataFrame({f: np.arange(len(frame), dtype="int64") * (i + 1) for i, f in enumerate(FIELDS)},
                                 index=frame.index)
        elif kind == "object column":
            frame = frame.assign(settle=["x%d" % i for i in range(len(frame))])
        elif kind == "float32":
            frame = frame.astype("float32")
        outside.set_bars(code, "1d", frame)
    fields = None if kind == "no fields" else FIELDS + (["settle"] if kind == "object column" else [])
    date_list = desk.get_wek_interval("20200329", 30)[::-1]
    got, calls, expected, expected_calls = run_both(date_list, codes, fields, 30)
    assert_same(got, expected)
    assert calls == expected_calls


def test_a_missing_field_fails_at_the_window_of_the_first_bar():
    codes = market(4)
    outside.set_bars("K3", "1d", outside.BARS[("K3", "1d")].drop(columns=["turnover"]))
    date_list = desk.get_wek_interval("20200329", 30)[::-1]
    got, calls, expected, expected_calls = run_both(date_list, codes, FIELDS, 30)
    assert got is KeyError and expected is KeyError
    assert calls == expected_calls and len(calls) < len(date_list)


@pytest.mark.parametrize("bar_count", [np.int64(3), 3.5, True, None])
def test_a_bar_count_that_is_no_int(bar_count):
    codes = market(3)
    date_list = desk.get_wek_interval("20200329", 12)[::-1]
    got, calls, expected, expected_calls = run_both(date_list, codes, FIELDS, bar_count)
    assert_same(got, expected)
    assert calls == expected_calls


def test_window_bounds_in_other_forms():
    codes = market(3)
    date_list = [(pd.Timestamp(a), b[:10] + " 23:59:59.5", d) for a, b, d in desk.get_wek_interval("20200329", 9)]
    date_list += [("2019-12-02", "2019-12-08", 6)]
    date_list = date_list[::-1]
    got, calls, expected, expected_calls = run_both(date_list, codes, FIELDS, 99)
    assert_same(got, expected)
    assert calls == expected_calls


# -- minute-step candles -----------------------------------------------------

def minutes(end, n=200, seed=3, int_volume=False):
    idx = pd.date_range(end=pd.Timestamp("2020-01-10 " + end), periods=n, freq="T")
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({f: rng.random(n) for f in ["open", "close", "high", "low", "volume"]}, index=idx)
    if int_volume:
        frame["volume"] = np.arange(n, dtype="int64")
    return frame


MINUTE_FIELDS = ["open", "close", "high", "low", "volume"]


def recorded(monkeypatch):
    """get_price recording each call's answer (a mapping copied, as the
    candles write their frames back into it)."""
    answers = []
    real = outside.get_price

    def get_price(*args, **kwargs):
        got = real(*args, **kwargs)
        answers.append((args, kwargs, dict(got) if isinstance(got, dict) else got))
        return got

    monkeypatch.setattr(desk, "get_price", get_price)
    return answers


def expected_minutes(answers, securities, end):
    """The candles from the recorded answers, by pd.concat and
    operate_index as the Part joins them."""
    _, _, data_last = answers[-2]
    args, _, data_all = answers[-1]
    sdate = args[2]
    if isinstance(securities, str):
        newest = answers[-3][2].index[-1]  # the last trading minute asked
        row = data_last.loc[[newest]] if newest in data_last.index else data_last.iloc[-1:]
        return desk.operate_index(pd.concat((data_all, row)), end)
    out = {}
    for code, frame in data_all.items():
        part = data_last[code]
        part = part[part.index > sdate]
        out[code] = desk.operate_index(pd.concat((frame, part)) if len(part) else frame, end)
    return out


@pytest.mark.parametrize("step, end", [(5, "10:07"), (15, "10:07"), (5, "10:13"), (60, "10:37")])
@pytest.mark.parametrize("securities", ["A", "I", ["A", "I", "B"], ["I", "A"]])
def test_partial_bucket_joined_as_pd_concat_joins_it(monkeypatch, step, end, securities):
    outside.set_bars("A", "1m", minutes(end))
    outside.set_bars("B", "1m", minutes(end, n=150, seed=4))
    outside.set_bars("I", "1m", minutes(end, int_volume=True))  # two column types: pd.concat joins them
    answers = recorded(monkeypatch)
    e = pd.Timestamp("2020-01-10 " + end)
    got = desk.minute_step_process(securities, "%dm" % step, MINUTE_FIELDS, False, "pre", e, step, 6, "m", False)
    assert answers[-1][1]["bar_count"] == 5  # a partial bucket was found
    assert_same(got, expected_minutes(answers, securities, e))


@pytest.mark.parametrize("securities", ["A", ["A", "B"]])
def test_a_replaced_operate_index_gets_the_joined_frame(monkeypatch, securities):
    outside.set_bars("A", "1m", minutes("10:07"))
    outside.set_bars("B", "1m", minutes("10:07", seed=4))
    answers = recorded(monkeypatch)
    e = pd.Timestamp("2020-01-10 10:07")
    seen = []
    own = desk.operate_index

    def replacement(frame, end_dt):
        seen.append(frame)
        return own(frame, end_dt)

    monkeypatch.setattr(desk, "operate_index", replacement)
    got = desk.minute_step_process(securities, "5m", MINUTE_FIELDS, False, "pre", e, 5, 6, "m", False)
    monkeypatch.setattr(desk, "operate_index", own)
    expected = expected_minutes(answers, securities, e)
    assert_same(got, expected)
    assert len(seen) == (1 if isinstance(securities, str) else 2)
    # Each joined frame: the complete buckets, then the newest partial bar
    # (for one code the row of the newest minute; for a list the partial
    # rows after the complete buckets, here the one of 10:05-10:07).
    _, _, data_last = answers[-2]
    _, _, data_all = answers[-1]
    pairs = [(data_all, data_last)] if isinstance(securities, str) else \
        [(data_all[c], data_last[c]) for c in securities]
    for frame, (first, last) in zip(seen, pairs):
        assert len(frame) == len(first) + 1
        pd.testing.assert_frame_equal(frame.iloc[:len(first)], first)
        pd.testing.assert_frame_equal(frame.iloc[len(first):], last.iloc[-1:])
