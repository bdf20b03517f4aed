"""get_candle_stick_future over the recording stand-in get_price: the step
text, the guard, the end-time limit, the forming candle and the window steps."""
import numpy as np
import pandas as pd
import pytest

from zantrix.mod.kelpo.research import inquiry_desk as outside
from zantrix.mod.kelpo.utils.compat import pd_Panel
desk = None  # the research module, set by the fixture below


@pytest.fixture(autouse=True)
def _desk(research_desk):
    global desk
    desk = research_desk


FIELDS = ["open", "high", "low", "close", "volume"]


def session(last, codes=("A", "B", "C")):
    """1-minute bars of a morning with its 11:30 break, up to `last`."""
    idx = pd.date_range("2020-01-10 09:31", "2020-01-10 11:30", freq="T")
    idx = idx[idx <= pd.Timestamp("2020-01-10 " + last)]
    n = len(idx)
    frame = pd.DataFrame({"open": np.arange(n) + 1.0, "high": np.arange(n) + 3.0, "low": np.arange(n) + 0.5,
                          "close": np.arange(n) + 2.0, "volume": np.full(n, 10.0)}, index=idx)
    for k, code in enumerate(codes):
        outside.set_bars(code, "1m", frame * (k + 1))
    return frame


@pytest.fixture(autouse=True)
def clean():
    outside.clear_bars()
    yield
    outside.clear_bars()


def calls():
    return [(c["symbol"], c["end_date"], c["frequency"], c["bar_count"], c.get("is_panel")) for c in
            outside.price_calls]


@pytest.mark.parametrize("fre_step, bar_count, securities", [
    ("10m", 3, "A"), ("0m", 3, "A"), ("120m", 3, "A"), ("D", 3, "A"), ("1w", 3, "A"), ("5s", 3, "A"),
    ("5m", -1, "A"), ("week", -1, "A"), ("5m", 3, None),
])
def test_none_without_any_call(fre_step, bar_count, securities):
    assert desk.get_candle_stick_future(securities, "20200110 10:07", fre_step, FIELDS, bar_count=bar_count) is None
    assert outside.price_calls == []


@pytest.mark.parametrize("fre_step, sent", [("m", "1m"), (" d ", "1d"), ("5d", "5d"), (" 5m", " 5m")])
def test_step_texts(fre_step, sent):
    session("10:05")
    desk.get_candle_stick_future("A", "20200110 10:05", fre_step, FIELDS, bar_count=2)
    assert outside.price_calls[-1]["frequency"] == sent


def test_bad_counts_fail():
    with pytest.raises(ValueError):
        desk.get_candle_stick_future("A", "20200110", "xm")
    with pytest.raises(AttributeError):
        desk.get_candle_stick_future("A", "20200110", 5)


def test_end_time_limit_on_minute_steps_only():
    session("10:05")
    before = pd.Timestamp.now()
    desk.get_candle_stick_future("A", "20990101", "5m", FIELDS, bar_count=2)
    sent = outside.price_calls[0]["end_date"]
    assert sent.endswith(":00") and pd.Timestamp(before.strftime("%Y%m%d %H:%M:00")) <= pd.Timestamp(sent)
    outside.clear_bars()
    desk.get_candle_stick_future("A", "20990101", "1d", FIELDS, bar_count=2)
    assert outside.price_calls[-1]["end_date"] == "20990101"


def test_forming_candle_step_5():
    bars = session("10:07")
    end = "20200110 10:07"
    got = desk.get_candle_stick_future("A", end, "5m", FIELDS, bar_count=4)
    assert calls()[1:] == [("A", end, "1m", 2, False), ("A", "20200110 10:05:00", "5m", 3, False)]
    assert list(got.index.strftime("%H:%M")) == ["09:55", "10:00", "10:05", "10:07"]
    forming = got.iloc[-1]
    two = bars.loc["2020-01-10 10:06":"2020-01-10 10:07"]
    assert forming["open"] == two["open"].iloc[0] and forming["close"] == two["close"].iloc[-1]
    assert forming["high"] == two["high"].max() and forming["low"] == two["low"].min()
    assert forming["volume"] == 20.0 and list(got.columns) == FIELDS


def test_newest_bar_closing_a_candle_is_one_call():
    session("10:05")
    desk.get_candle_stick_future("A", "20200110 10:05", "5m", FIELDS, bar_count=4)
    assert calls()[1:] == [("A", "20200110 10:05", "5m", 4, False)]


@pytest.mark.parametrize("bar_count, rows", [(1, 1), (3, 3)])
def test_forming_candle_step_15(bar_count, rows):
    session("10:20")
    got = desk.get_candle_stick_future("A", "20200110 10:20", "15m", FIELDS, bar_count=bar_count)
    assert len(got) == rows and got.index[-1] == pd.Timestamp("2020-01-10 10:20")
    assert got["volume"].iloc[-1] == 50.0  # 10:16 to 10:20


def test_step_60_walk_and_the_59_rule():
    session("10:59")
    desk.get_candle_stick_future("A", "20200110 10:59", "60m", FIELDS, bar_count=2)
    assert calls()[1:] == [("A", "20200110 10:59", "60m", 2, False)]  # i = 59 becomes 0
    outside.clear_bars()
    session("10:37")
    got = desk.get_candle_stick_future("A", "20200110 10:37", "60m", FIELDS, bar_count=2)
    assert calls()[1][3] == 37 and got["volume"].iloc[-1] == 370.0


def test_lists_tuples_and_panels():
    session("10:07", codes=("A", "B"))
    outside.set_bars("C", "1m", session("10:07", codes=())["2020-01-10 10:06":])  # no completed candle
    got = desk.get_candle_stick_future(["A", "B", "C"], "20200110 10:07", "5m", FIELDS, bar_count=3)
    assert list(got) == ["A", "B", "C"]
    assert got["B"]["volume"].iloc[-1] == 40.0 and len(got["A"]) == 3
    assert list(got["C"].index.strftime("%H:%M")) == ["10:07"]
    assert isinstance(desk.get_candle_stick_future(["A", "B"], "20200110 10:07", "5m", FIELDS, bar_count=3,
                                                   is_panel=True), pd_Panel)
    single = desk.get_candle_stick_future(["A", "B"], "20200110 10:07", "5m", FIELDS, bar_count=1, is_panel=True)
    assert isinstance(single, pd_Panel) and len(single.frames["A"]) == 1
    outside.set_bars(("A", "B"), "1m", outside.BARS[("A", "1m")])
    tup = desk.get_candle_stick_future(("A", "B"), "20200110 10:07", "5m", FIELDS, bar_count=3)
    assert tup.index[-1] == pd.Timestamp("2020-01-10 10:05")  # completed candles only


@pytest.mark.parametrize("fre_step, fn", [("week", "get_wek_interval"), ("month", "get_mon_interval"),
                                          ("year", "get_yea_interval")])
def test_window_steps_hand_the_windows_newest_first(monkeypatch, fre_step, fn):
    seen = []
    result = object()

    def fake(*args):
        seen.append(args)
        return result

    monkeypatch.setattr(desk, "day_step_process", fake)
    got = desk.get_candle_stick_future(["A"], "20200115", fre_step, FIELDS, True, "post", 3, True)
    assert got is result
    assert seen == [("d", getattr(desk, fn)("20200115", 3)[::-1], ["A"], FIELDS, True, "post", 3, True)]
