"""Outside values in live bar completion, the live feed, the profit
statistics and the desktop link's session maker: the factor cache's clock
readings and settings, time texts and codes, a bar time's own strftime
answer, attribute ids, trade-log numbers and the positional arguments of a
call.  Each works or fails as the same Python code would, never with a
binding library's "Unable to cast" or "incompatible function arguments"."""
import math
import types

import pandas as pd
import pytest

from qzquant.utils.logger import system_log
from support.quotes import futures_answer, futures_instrument, stock_instrument, xml_answer, xml_rows
from test_live_feed import BAR1, BAR2, ranged
from test_live_gate import TODAY, clock, factor_table, factors  # noqa: F401 (fixtures)
from test_statistics import Host, rec
from test_vq_client import RecordingSession
from zantrix.mod.stock.data import live_feed as lf
from zantrix.mod.stock.data import live_gate as lg
from zantrix.mod.tradeapi.sdk import vq_client
from zantrix.mod.tradeapi.sdk.vq_client import LumoraClient

T = pd.Timestamp
ODD = "\udc80"


def failed_loads():
    return [kw["extra"]["reason"] for _, m, kw in system_log.records if m == "real_factor_load_fail"]


# ---- today's factors: Python's arithmetic on the cache's clock --------------------------------


def set_cache(**fields):
    for k, v in fields.items():
        setattr(lg.real_factor_cache, k, v)


def odd_ttl_cache(clock):
    import cachetools

    class Cache(cachetools.TTLCache):
        ttl = "long"

    cache = Cache(10240, 72000, timer=lambda: clock.timer)
    cache.date = ""
    return cache


def empty_table(factors):
    factors.tables["last_stock_factor"] = factor_table("2024-01-04", [("x", 1.0)])


FACTOR_CASES = {
    # now + real_factor_retry_seconds after a load that brought nothing
    "retry pause an int": (lambda f, c, mp: empty_table(f) or mp.setattr(lg, "real_factor_retry_seconds", 5)
                           or (lg._real_factor("600000.XSHG"), lg.real_factor_cache.retry_after),
                           (None, ("2024-01-05", 1005.0))),
    "retry pause a text": (lambda f, c, mp: empty_table(f) or mp.setattr(lg, "real_factor_retry_seconds", "60")
                           or lg._real_factor("600000.XSHG"), TypeError),
    # now + ttl inside the load: a failed load, logged and retried later
    "cache ttl a text": (lambda f, c, mp: mp.setattr(lg, "real_factor_cache", odd_ttl_cache(c))
                         or (lg._real_factor("600000.XSHG"), len(failed_loads())), (None, 1)),
    "timer an int": (lambda f, c, mp: setattr(c, "timer", 1000) or lg._real_factor("600000.XSHG"), 1.5),
    "timer a text": (lambda f, c, mp: setattr(c, "timer", "noon") or lg._real_factor("600000.XSHG"), TypeError),
    # now < date_until, now < retry_after[1]
    "date_until a text": (lambda f, c, mp: set_cache(date="2024-01-05", date_until="later")
                          or lg._real_factor("600000.XSHG"), TypeError),
    "retry_after a text": (lambda f, c, mp: set_cache(retry_after=("2024-01-05", "soon"))
                           or lg._real_factor("600000.XSHG"), TypeError),
    "date_until beyond 64 bits": (lambda f, c, mp: set_cache(date="2024-01-05", date_until=2 ** 70)
                                  or lg._real_factor("600000.XSHG"), None),
}


@pytest.mark.parametrize("case", FACTOR_CASES)
def test_real_factor_clock_readings(case, factors, clock, monkeypatch):
    call, want = FACTOR_CASES[case]
    if isinstance(want, type):
        with pytest.raises(want) as info:
            call(factors, clock, monkeypatch)
        assert "Unable to" not in str(info.value)
    else:
        assert call(factors, clock, monkeypatch) == want


@pytest.mark.parametrize("now", [TODAY, T(TODAY), TODAY.replace(hour=23, minute=59)])
def test_real_pre_field_takes_midnight_of_any_clock_time(clock, monkeypatch, now):
    asked = []

    class Dividends:
        def get_pre_with_symbol(self, symbol, start, end):
            asked.append((symbol, start, end))
            return []

    feed = types.SimpleNamespace(QuickFeed=lambda: types.SimpleNamespace(_dividends=Dividends()))
    monkeypatch.setitem(__import__("sys").modules, "zantrix.mod.stock.data.quick_feed", feed)
    clock.now = now
    assert lg._real_pre_field("600000.XSHG") is lg._identity
    midnight = T("2024-01-05").value
    assert asked == [("600000.XSHG", midnight, midnight)]


# ---- the live feed: time texts and codes ------------------------------------------------------


class Shown:
    """A value whose text forms are as told."""

    def __init__(self, text, index=-1):
        self.text, self.index = text, index

    def __str__(self):
        return self.text

    def __repr__(self):
        return "Shown(" + ODD + ")"

    def __index__(self):
        return self.index


CONVERT_CASES = {
    # a time text no parser reads: pandas' own refusal of the text
    "a time text with a lone surrogate": (("2024" + ODD,), UnicodeEncodeError, None),
    # the decimal form: int() of the year part refuses it
    "a decimal value whose text has a lone surrogate": ((Shown("12" + ODD + "4567890123"), 0), ValueError,
                                                        "invalid literal for int()"),
    # the refusal names the value by a repr that never fails
    "a binary value refused, its repr with a lone surrogate": ((Shown("x"), 1), ValueError,
                                                               "不是有效的分钟编码: Shown(\\udc80)"),
}


@pytest.mark.parametrize("case", CONVERT_CASES)
def test_convert_dt_outside_values(case):
    args, kind, text = CONVERT_CASES[case]
    with pytest.raises(kind) as info:
        lf._convert_dt(*args)
    assert "Unable to" not in str(info.value)
    if text:
        assert text in str(info.value)


def stock_request(quote_relay, ids=None, start=None):
    quote_relay.answer("tapeline-equity.nexq", xml_answer([("SH600000", xml_rows([BAR1, BAR2]))]))
    request = ranged(lf.StockBaseDataRequest(stock_instrument()))
    if ids is not None:
        request.fields_id = ids
    if start is not None:
        request.start_date = start
    return request


def test_attribute_id_with_a_lone_surrogate_is_an_id_like_any_other(quote_relay):
    # an id the answer does not use is one no answer's field is matched with
    ids = list(lf.STOCK_FIELDS_REMOTE_ID)
    outcomes = []
    for stand_in in (ODD, "nosuch"):
        with pytest.raises(ValueError) as info:
            stock_request(quote_relay, [stand_in if i == "11" else i for i in ids]).handle_minute()
        outcomes.append(str(info.value))
    assert outcomes[0] == outcomes[1] == "行情应答含未知字段编号: 11"


def test_futures_answer_text_with_a_lone_surrogate_is_the_attempts_own_failure():
    # The JSON reader takes UTF-8 only: such a text fails the attempt as an
    # answer that is no JSON (the runner logs it and tries again).
    plain = futures_answer([{"1": T("2024-08-21 09:31"), "11": 350.2}])
    odd = plain.replace('{"error"', '{"note": "' + ODD + '", "error"', 1)
    outcomes = []
    for answer in (plain, odd):
        request = ranged(lf.FutureBaseDataRequest(futures_instrument()))
        request.qz_api = types.SimpleNamespace(corvane_request=lambda service, url, data, answer=answer: answer)
        try:
            outcomes.append(request.handle_minute()["close"].tolist())
        except ValueError as e:
            outcomes.append(str(e))
    assert outcomes == [[350.2], "期货行情应答不是JSON"]


def test_daily_start_text_with_a_lone_surrogate_is_pandas_to_judge(quote_relay):
    with pytest.raises(UnicodeEncodeError):
        stock_request(quote_relay, start="2024" + ODD).handle_daily()


# ---- completion: the bar time's own strftime answer ---------------------------------------------


class Stamp:
    """A bar time whose strftime answers as told (a host's own time class)."""

    def __init__(self, answer):
        self.answer = answer

    def strftime(self, fmt):
        return self.answer


OPTION_ROW = {"close": 0.25, "volume": 4.0, "turnover": 10000.0}
FUTURE_ROW = {"close": 350.0, "volume": 4.0, "turnover": 10000.0, "open_interest": 10.0}


def option_fix(answer):
    return lg._data_option_fix(dict(OPTION_ROW, trade_date=Stamp(answer)), {"close": 0.21, "settle": 0.2}, {})


def future_fix(answer):
    return lg._data_future_fix(dict(FUTURE_ROW, trade_date=Stamp(answer)), {"close": 349.0, "settle": 348.0})


# `minute == "0930"`: only the text itself is the opening bar
FIX_CASES = {
    "option, the opening text": (option_fix, "0930", ValueError),
    "option, a text with a lone surrogate": (option_fix, "09" + ODD, dict),
    "option, bytes": (option_fix, b"0930", dict),
    "option, a number": (option_fix, 930, dict),
    "futures, the opening text": (future_fix, "2100", ValueError),
    "futures, a text with a lone surrogate": (future_fix, "21" + ODD, dict),
    "futures, bytes": (future_fix, b"0900", dict),
}


@pytest.mark.parametrize("case", FIX_CASES)
def test_completion_reads_the_bar_minute_as_python_compares_it(case):
    fix, answer, want = FIX_CASES[case]
    if want is ValueError:
        with pytest.raises(ValueError, match="useless value."):
            fix(answer)
    else:
        assert isinstance(fix(answer), dict)


# ---- profit statistics: the refusal of an integer too large ------------------------------------


class Huge:
    def __index__(self):
        return 2 ** 60

    def __repr__(self):
        return "Huge(" + ODD + ")"


def test_trade_log_number_refusal_names_the_value_by_a_safe_repr():
    record = rec("A", 10, 100)
    record["trade_amount"] = Huge()
    with pytest.raises(OverflowError) as info:
        Host([record]).calcu_symbol_profit()
    assert str(info.value).endswith("Huge(\\udc80)") and "trade_amount" in str(info.value)


# ---- the link's session maker: Python's own argument errors ---------------------------------------


@pytest.fixture
def sessions(monkeypatch):
    RecordingSession.made = []
    monkeypatch.setattr(vq_client, "LumoraSession", RecordingSession)
    return RecordingSession.made


MAKE_CASES = {
    "a positional argument": (lambda link: link._make_session(1),
                              "LumoraClient._make_session() takes 1 positional argument but 2 were given"),
    "two positional arguments": (lambda link: link._make_session(1, 2),
                                 "LumoraClient._make_session() takes 1 positional argument but 3 were given"),
    "unbound, no self": (lambda link: LumoraClient._make_session(),
                         "LumoraClient._make_session() missing 1 required positional argument: 'self'"),
}


@pytest.mark.parametrize("case", MAKE_CASES)
def test_make_session_argument_errors(case, sessions):
    call, text = MAKE_CASES[case]
    link = LumoraClient()
    with pytest.raises(TypeError) as info:
        call(link)
    assert str(info.value) == text
    assert len(sessions) == 1  # the constructor's own, no other
    link.close()


def test_make_session_keywords_and_signature(sessions):
    import inspect

    link = LumoraClient()
    made = LumoraClient._make_session(link, timeout=3)
    assert made is sessions[1] and made.kwargs == {"timeout": 3}
    assert str(inspect.signature(LumoraClient._make_session)) == "(self, **kw)"
    assert LumoraClient._make_session.__qualname__ == "LumoraClient._make_session"
    link.close()
