"""Outside values (a field a host set, a caller's key, what a stand-in
returns) read by the common layer, the calendars and the corporate-action
cache: each raises what the same Python code would raise, or works where
Python works, and never a binding library's "Unable to cast"."""
import datetime
import os
import types

import numpy as np
import pytest

from qzquant.utils import logger
from zantrix.mod.kelpo.modules.vxcelery_utils import almanac_kit as kit
from zantrix.mod.kelpo.research import inquiry_desk
from zantrix.mod.kelpo.utils.recorder import ShowLog

NOTICE = "日志条数超过限制,以下日志省略"


def written():
    return [msg for _, msg, _ in logger.user_normal_log.records]


def show_with(**fields):
    log = ShowLog()
    for k, v in fields.items():
        setattr(log, k, v)
    return log


class Stamp:
    """A time whose strftime answers as told (a host's own time class)."""

    def __init__(self, hhmm):
        self.hhmm = hhmm

    def strftime(self, fmt):
        return self.hhmm if fmt == "%H%M" else "20200102"


class SortedThing:
    """A calendar index whose searchsorted answers as told."""

    def __init__(self, answer):
        self.answer = answer

    def searchsorted(self, t, side="left"):
        return self.answer

    def __getitem__(self, i):
        return ("day", i)


def pre_data_cache(monkeypatch, answer):
    from zantrix.mod.stock.data import payout_cache as pc

    c = pc.PayoutCache()
    nd = np.array([[1.0] + [0.0] * 8, [2.0] + [0.0] * 8])
    c._set_carrays("pre_data", ({"A": np.array([0, 1])}, nd))
    monkeypatch.setattr(pc, "ensure_divider_fdx", lambda *a: answer)
    return c


CASES = {
    # log.limited > 1 in Python: a text does not compare with an int
    "log.limited a text": (lambda mp: show_with(limited="text").info("x"), TypeError),
    "log.limited beyond 64 bits hides info": (lambda mp: show_with(limited=2 ** 70).info("x") or written(), []),
    "log.limited a float": (lambda mp: show_with(limited=1.5).info("x") or written(), []),
    "log.log_num a text": (lambda mp: show_with(log_num="many").info("x"), TypeError),
    "log.log_num a float at the cap": (lambda mp: show_with(log_num=10000.0).info("x") or written(), [NOTICE]),
    "log.log_num beyond 64 bits": (lambda mp: show_with(log_num=2 ** 70).info("x") or written(), []),
    "set_limited with a lone surrogate": (
        lambda mp: (lambda log: (log.set_limited("info\udc80"), log.limited)[1])(show_with(limited=3)), 3),
    "confile.get with a lone surrogate": (lambda mp: settings().get("a.\udc80", "d"), "d"),
    "confile.get of a key not a text": (lambda mp: settings().get(1), TypeError),
    # os.path.exists(path) in Python: a path of undecodable bytes, or with a
    # NUL, is simply no file; open() then names the path it could not open.
    "confile.path not UTF-8": (lambda mp: with_path("/nowhere-\udcff/config.yml").load(True), {}),
    "confile.path with a NUL": (lambda mp: with_path("/tmp/a\0b").load(True), {}),
    "confile.set to a path not UTF-8": (lambda mp: with_path("/nowhere-\udcff/config.yml").set("a", 1),
                                        FileNotFoundError),
    "confile.set of a key with a lone surrogate": (lambda mp: settings_written("\udc80"), b'"\\uDC80": 1\n'),
    "isMarketOpen on an hour beyond 64 bits": (
        lambda mp: mp.setattr(kit, "judgeTradeDay", lambda t, m: True) or kit.isMarketOpen(Stamp("9" * 30)), True),
    "isMarketOpen on an hour not a number": (
        lambda mp: mp.setattr(kit, "judgeTradeDay", lambda t, m: True) or kit.isMarketOpen(Stamp("ab")), ValueError),
    "prev_trade_day on a position not an integer": (
        lambda mp: mp.setattr(kit, "getRawTradeDays", lambda m: SortedThing(1.5))
        or kit.prev_trade_day(datetime.datetime(2020, 1, 3)), TypeError),
    "next_trade_day on a position beyond 64 bits": (
        lambda mp: mp.setattr(kit, "getRawTradeDays", lambda m: SortedThing(2 ** 70))
        or kit.next_trade_day(datetime.datetime(2020, 1, 3)), OverflowError),
    "getLastTradeDay with a lone surrogate in the days": (
        lambda mp: mp.setattr(kit, "getAllTradeDays", lambda m: ["20200102", "2020\udc80"])
        or kit.getLastTradeDay(datetime.datetime(2020, 1, 3)), "20200102"),
    "ensure_divider_fdx answering a float": (lambda mp: pre_data_cache(mp, 1.5).get_pre_with_symbol("A", 0, 3),
                                             TypeError),
    "ensure_divider_fdx answering beyond 64 bits": (
        lambda mp: pre_data_cache(mp, 2 ** 70).get_pre_with_symbol("A", 0, 3).shape, (0, 9)),
    "ensure_divider_fdx answering a numpy integer": (
        lambda mp: pre_data_cache(mp, np.int32(1)).get_pre_with_symbol("A", 0, 3).shape, (0, 9)),
}


def with_path(path):
    confile = settings()
    confile.path = path  # settings_home puts it back
    return confile


def settings_written(key):
    from zantrix.mod.kelpo import setting

    os.makedirs(setting.ROOT_PATH, exist_ok=True)
    settings().set(key, 1)
    with open(settings().path, "rb") as f:
        return f.read()


def settings():
    from zantrix.mod.kelpo import setting

    return setting.confile


@pytest.mark.parametrize("case", CASES)
def test_outside_value(case, monkeypatch, settings_home):
    inquiry_desk.set_trade_days(["20200102", "20200103"])
    kit.getRawTradeDays.cache_clear()
    kit.getAllTradeDays.cache_clear()
    call, want = CASES[case]
    try:
        if isinstance(want, type) and issubclass(want, Exception):
            with pytest.raises(want) as e:
                call(monkeypatch)
            assert "Unable to" not in str(e.value) and "incompatible" not in str(e.value)
        else:
            assert call(monkeypatch) == want
    finally:
        inquiry_desk.set_trade_days(None)
