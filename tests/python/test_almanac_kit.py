"""The market trading-day calendars, as the measures and scripts call them."""
import datetime
import random
import types

import pandas as pd
import pytest

from zantrix.mod.kelpo.modules.vxcelery_utils import almanac_kit as kit
from zantrix.mod.kelpo.research import inquiry_desk

MARKETS = [None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"]
# Thu 2 .. Fri 17 January 2020, weekdays only.
DAYS = ["20200102", "20200103", "20200106", "20200107", "20200108", "20200109", "20200110",
        "20200113", "20200114", "20200115", "20200116", "20200117"]
D = datetime.date
T = pd.Timestamp


def _clear():
    kit.getRawTradeDays.cache_clear()
    kit.getAllTradeDays.cache_clear()


@pytest.fixture(autouse=True)
def calendar():
    """A small calendar at the source and empty memos for each test."""
    inquiry_desk.set_trade_days(DAYS)
    inquiry_desk.calls.clear()
    _clear()
    yield inquiry_desk
    inquiry_desk.set_trade_days(None)
    _clear()


@pytest.fixture
def clock(monkeypatch):
    """Sets the wall clock the operations read when myTime is missing."""
    def set_now(value):
        fake = types.SimpleNamespace(datetime=types.SimpleNamespace(now=lambda: value))
        monkeypatch.setattr(kit, "datetime", fake)
    return set_now


def test_module_surface():
    assert list(kit.Market_Calendar_API) == MARKETS
    assert all(f is inquiry_desk.get_all_trade_days for f in kit.Market_Calendar_API.values())
    docs = {
        "getRawTradeDays": "获取所有交易日,DatetimeIndex", "prev_trade_day": "获取今天(或myTime)的前一个交易日期",
        "next_trade_day": "获取今天(或myTime)的下一个交易日期", "getAllTradeDays": "获取所有交易日,str形式",
        "judgeTradeDay": "判断今天或者传入的日期是否为交易日", "isMarketOpen": "判断当前时间是否在开盘之后",
        "getLastTradeDay": "获取今天(或myTime)的前一个交易日期", "getDateRange": "获取开始和结束时间中的所有时间点",
        "getDateCount": None,
    }
    for name, doc in docs.items():
        assert getattr(kit, name).__doc__ == doc, name
    assert kit.getAllTradeDays.__name__ == "getAllTradeDays"
    assert kit.getAllTradeDays.cache_info().maxsize == 7 and kit.getRawTradeDays.cache_info().maxsize == 7


@pytest.mark.parametrize("market", MARKETS)
def test_every_market_reads_the_one_calendar(market):
    assert kit.getAllTradeDays(market) == DAYS
    assert kit.getAllTradeDays(market=market) == kit.getAllTradeDays()
    assert list(kit.getRawTradeDays(market)) == [T(d) for d in DAYS]


@pytest.mark.parametrize(
    "call",
    [
        lambda m: kit.getRawTradeDays(m), lambda m: kit.getAllTradeDays(m), lambda m: kit.prev_trade_day(T("2020-01-06"), m),
        lambda m: kit.next_trade_day(T("2020-01-06"), m), lambda m: kit.judgeTradeDay(D(2020, 1, 6), m),
        lambda m: kit.isMarketOpen(datetime.datetime(2020, 1, 6, 10), m), lambda m: kit.getLastTradeDay(D(2020, 1, 6), m),
        lambda m: kit.getDateRange(D(2020, 1, 6), D(2020, 1, 8), m), lambda m: kit.getDateCount(D(2020, 1, 6), 2, m),
    ],
)
def test_unknown_market_is_a_missing_key(call):
    with pytest.raises(KeyError) as e:
        call("NYSE")
    assert e.value.args == ("NYSE",)
    assert kit.getAllTradeDays.cache_info().currsize + kit.getRawTradeDays.cache_info().currsize <= 1


def test_every_caller_gets_its_own_copy(calendar):
    days = kit.getAllTradeDays()
    days.append("20991231")
    days.sort(reverse=True)
    assert kit.getAllTradeDays() == DAYS
    a, b = kit.getRawTradeDays(), kit.getRawTradeDays()
    assert a is not b and a.equals(b)
    # one fetch per memo and argument form: () and ("A") are two forms
    kit.getAllTradeDays("A")
    kit.getRawTradeDays("A")
    assert len(calendar.calls) == 4


def test_failing_source_is_not_memoised(calendar, monkeypatch):
    def broken():
        raise ConnectionError("no calendar")

    monkeypatch.setitem(kit.Market_Calendar_API, "FUND", broken)
    with pytest.raises(ConnectionError):
        kit.getAllTradeDays("FUND")
    monkeypatch.setitem(kit.Market_Calendar_API, "FUND", inquiry_desk.get_all_trade_days)
    assert kit.getAllTradeDays("FUND") == DAYS


@pytest.mark.parametrize("when,want", [(D(2020, 1, 6), True), (T("2020-01-06 15:00"), True), (D(2020, 1, 4), False),
                                       (datetime.datetime(2020, 1, 5, 10), False), (D(2020, 2, 3), False)])
def test_judge_trade_day(when, want):
    assert kit.judgeTradeDay(when) is want


def test_default_time_is_now(clock):
    clock(datetime.datetime(2020, 1, 6, 9, 45))
    assert kit.judgeTradeDay() is True and kit.isMarketOpen() is True
    assert kit.prev_trade_day() == T("2020-01-06")  # entries are midnights: today itself
    assert kit.next_trade_day() == T("2020-01-07")
    assert kit.getLastTradeDay() == "20200103"
    clock(datetime.datetime(2020, 1, 5, 9, 45))
    assert kit.judgeTradeDay(None) is False and kit.isMarketOpen() is False


@pytest.mark.parametrize(
    "when,want",
    [
        (datetime.datetime(2020, 1, 6, 9, 29), False), (datetime.datetime(2020, 1, 6, 9, 30), True),
        (T("2020-01-06 23:00"), True), (datetime.datetime(2020, 1, 4, 10, 0), False),
        (D(2020, 1, 6), False),  # a plain date is midnight
    ],
)
def test_is_market_open(when, want):
    assert kit.isMarketOpen(when) is want


@pytest.mark.parametrize(
    "when,prev,nxt",
    [
        (T("2020-01-06"), "2020-01-03", "2020-01-07"),  # a trading day's midnight
        (T("2020-01-06 10:00"), "2020-01-06", "2020-01-07"),  # later that day
        (datetime.datetime(2020, 1, 4, 12), "2020-01-03", "2020-01-06"),  # a weekend
        (T("2020-01-02"), "2020-01-02", "2020-01-03"),  # the first entry
        (T("2019-06-01"), "2020-01-02", "2020-01-02"),  # before the calendar
        ("2020-01-06", "2020-01-03", "2020-01-07"),  # the index reads a text itself
        (T("2020-01-16 12:00"), "2020-01-16", "2020-01-17"),
    ],
)
def test_neighbours_by_time(when, prev, nxt):
    assert kit.prev_trade_day(when) == T(prev)
    assert kit.next_trade_day(myTime=when, market="A") == T(nxt)


@pytest.mark.parametrize("when", [T("2020-01-17"), T("2020-01-17 10:00"), T("2021-01-01")])
def test_next_trade_day_past_the_last_entry(when):
    with pytest.raises(IndexError):
        kit.next_trade_day(when)


@pytest.mark.parametrize(
    "when,want",
    [(D(2020, 1, 7), "20200106"), (D(2020, 1, 6), "20200103"), (D(2020, 1, 5), "20200103"),
     (D(2020, 1, 2), "20200102"), (D(2019, 1, 1), "20200102"), (D(2021, 1, 1), "20200117")],
)
def test_last_trade_day(when, want):
    assert kit.getLastTradeDay(when) == want


@pytest.mark.parametrize(
    "start,end,want",
    [
        (D(2020, 1, 3), D(2020, 1, 7), ["20200103", "20200106", "20200107"]),
        (D(2020, 1, 6), D(2020, 1, 6), ["20200106"]),
        (D(2020, 1, 4), D(2020, 1, 4), []),
        (D(2020, 1, 4), D(2020, 1, 5), []),
        (D(2020, 1, 8), D(2020, 1, 6), []),
        (D(2020, 1, 4), D(2020, 1, 7), ["20200106", "20200107"]),
        (D(2019, 1, 1), D(2020, 1, 3), ["20200102", "20200103"]),
        (D(2020, 1, 16), D(2021, 1, 1), ["20200116", "20200117"]),
    ],
)
def test_date_range(start, end, want):
    assert kit.getDateRange(start, end) == want


@pytest.mark.parametrize(
    "start,count,want",
    [
        (D(2020, 1, 6), 1, ["20200106"]), (D(2020, 1, 6), -1, ["20200106"]),
        (D(2020, 1, 5), 1, ["20200106"]), (D(2020, 1, 5), -1, ["20200103"]),
        (D(2020, 1, 6), 0, []), (D(2020, 1, 5), 0, []),
        (D(2020, 1, 6), -5, ["20200102", "20200103", "20200106"]),  # the third day back 5
        (D(2020, 1, 16), 5, ["20200116", "20200117"]),  # second-to-last forward 5
        (D(2020, 1, 5), 3, ["20200106", "20200107", "20200108"]),
        (D(2020, 1, 5), -3, ["20200102", "20200103"]),
        (D(2020, 1, 2), 10**30, DAYS),
    ],
)
def test_date_count(start, count, want):
    assert kit.getDateCount(start, count) == want
    assert kit.getDateCount(startTime=start, count=count, market="STOCK") == want


@pytest.mark.parametrize(
    "call,kind",
    [
        (lambda: kit.judgeTradeDay("20200106"), AttributeError),  # a text has no strftime
        (lambda: kit.getLastTradeDay("20200106"), AttributeError),
        (lambda: kit.getDateRange("20200106", D(2020, 1, 7)), AttributeError),
        (lambda: kit.getDateCount("20200106", 1), AttributeError),
        (lambda: kit.isMarketOpen("20200106"), AttributeError),
        (lambda: kit.getDateCount(D(2020, 1, 6), None), TypeError),
        (lambda: kit.getDateCount(D(2020, 1, 6), 1.5), TypeError),
        (lambda: kit.prev_trade_day(D(2020, 1, 6)), TypeError),  # the index refuses a plain date
    ],
)
def test_bad_arguments(call, kind):
    with pytest.raises(kind):
        call()


def test_empty_calendar(calendar):
    calendar.set_trade_days([])
    assert kit.getAllTradeDays() == [] and kit.getDateRange(D(2020, 1, 1), D(2021, 1, 1)) == []
    with pytest.raises(IndexError):
        kit.getLastTradeDay(D(2020, 1, 1))
    with pytest.raises(IndexError):
        kit.prev_trade_day(T("2020-01-01"))


# The look-ups by day text, step by step as they are described: append the
# text when it is not a trading day, sort, find positions.
def described_last(days, s):
    sort_days = list(days)
    if s not in sort_days:
        sort_days.append(s)
    sort_days.sort()
    p = sort_days.index(s)
    return sort_days[p - 1] if p > 0 else sorted(days)[0]


def described_range(days, s, e):
    sort_days, soff, eoff = list(days), 0, 1
    if s not in sort_days:
        sort_days.append(s)
        soff = 1
    if e not in sort_days:
        sort_days.append(e)
        eoff = 0
    sort_days.sort()
    return sort_days[sort_days.index(s) + soff:sort_days.index(e) + eoff]


def described_count(days, s, count):
    sort_days = list(days)
    offset = 1 if count < 0 else 0
    if s not in sort_days:
        sort_days.append(s)
        offset += -1 if count < 0 else (1 if count > 0 else 0)
    sort_days.sort()
    ix = sort_days.index(s) + offset
    return sort_days[max(ix + count, 0):ix] if count < 0 else sort_days[ix:ix + count]


def test_day_text_walks_agree_with_their_description(calendar):
    rng = random.Random(5)
    all_days = pd.date_range("2020-01-01", "2020-03-31")
    for trial in range(40):
        days = sorted(rng.sample(list(all_days.strftime("%Y%m%d")), rng.randint(1, 30)))
        calendar.set_trade_days(days)
        _clear()
        for _ in range(25):
            s, e = (all_days[rng.randrange(len(all_days))].date() for _ in range(2))
            count = rng.randint(-8, 8)
            key_s, key_e = s.strftime("%Y%m%d"), e.strftime("%Y%m%d")
            assert kit.getLastTradeDay(s) == described_last(days, key_s)
            assert kit.getDateRange(s, e) == described_range(days, key_s, key_e)
            assert kit.getDateCount(s, count) == described_count(days, key_s, count)
