"""Times that datetime64[ns] cannot hold (before 1677-09-21 00:12:43.145224193,
after 2262-04-11 23:47:16.854775807) reach every caller of the shared time
conversion as pandas' own OutOfBoundsDatetime, never as a number that wrapped
around."""
import datetime

import numpy as np
import pandas as pd
import pytest
from pandas.errors import OutOfBoundsDatetime

import standin
from zantrix.devprobe import chain
from zantrix.mod.kelpo.modules.vxcelery_utils import almanac_kit as kit
from zantrix.mod.kelpo.research import inquiry_desk
from zantrix.mod.stock.model import Instrument
from zantrix.mod.stock.position_model.derivs_book import DerivsBook
from zantrix.mod.stock.position_model.equity_book import EquityBook

FAR = datetime.datetime(2300, 1, 1)
LONG_AGO = datetime.datetime(1, 1, 1)
MIN, MAX = pd.Timestamp.min, pd.Timestamp.max


@pytest.mark.parametrize("value", [
    FAR, LONG_AGO, datetime.date(2300, 1, 1), datetime.date(1, 1, 1), np.datetime64("2300-01-01"),
    np.datetime64("1000-01-01", "s"), 2 ** 63, -(2 ** 63) - 1, 2 ** 70,
    datetime.datetime(2262, 4, 11, 23, 47, 16, 854776), datetime.datetime(1677, 9, 21, 0, 12, 43, 145224),
    # in range as wall clock, out of it once the zone is taken off
    datetime.datetime(2262, 4, 11, 23, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=-8))),
    datetime.datetime(1677, 9, 21, 1, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
])
def test_the_conversion_refuses_what_pandas_refuses(value):
    with pytest.raises(OutOfBoundsDatetime, match="^Out of bounds nanosecond timestamp"):
        chain.to_ns(value)


@pytest.mark.parametrize("value, expected", [
    (datetime.datetime(2262, 4, 11, 23, 47, 16, 854775), MAX.value - 807),
    (datetime.datetime(1677, 9, 21, 0, 12, 43, 145225), MIN.value + 807),
    (datetime.date(2262, 4, 11), pd.Timestamp("2262-04-11").value),
    (np.datetime64("2262-04-11"), pd.Timestamp("2262-04-11").value),
    (2 ** 63 - 1, 2 ** 63 - 1),
])
def test_the_edges_inside_stay_exact(value, expected):
    assert chain.to_ns(value) == expected


def test_day_texts_out_of_range():
    assert chain.from_yyyymmdd("22620411") == pd.Timestamp("2262-04-11").value
    for text in ("22620412", "30000101", "00010101", "16770920"):
        with pytest.raises(OutOfBoundsDatetime):
            chain.from_yyyymmdd(text)
    with pytest.raises(ValueError, match="does not match format"):
        chain.from_yyyymmdd("20240230")


def test_the_trading_calendar(monkeypatch):
    inquiry_desk.set_trade_days(["20200102", "20200103"])
    kit.getRawTradeDays.cache_clear()
    kit.getAllTradeDays.cache_clear()
    try:
        with pytest.raises(OutOfBoundsDatetime):
            kit.next_trade_day(FAR)
        with pytest.raises(OutOfBoundsDatetime):
            kit.next_trade_day(LONG_AGO, "A")
    finally:
        inquiry_desk.set_trade_days(None)
        kit.getRawTradeDays.cache_clear()
        kit.getAllTradeDays.cache_clear()


def test_the_stock_position_days():
    env = standin.new_env()
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 2, 9, 31)
    pos = EquityBook("000001.XSHE")
    pos._position_days = LONG_AGO
    with pytest.raises(OutOfBoundsDatetime):
        pos.position_days
    pos._position_days = datetime.datetime(2024, 1, 1)
    env.calendar_dt = FAR
    with pytest.raises(OutOfBoundsDatetime):
        pos.position_days


def test_the_option_expiry():
    env = standin.new_env()
    env.data_source.add_instrument(Instrument("10004000.XSHG", "option", contract_multiplier=100,
                                              expiry_date=datetime.datetime(3000, 3, 27)))
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 2, 10, 0)
    with pytest.raises(OutOfBoundsDatetime):
        DerivsBook("10004000.XSHG").is_expired()
