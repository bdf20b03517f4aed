"""Live quotes: time codes, quote codes, the three request kinds against the
fake SDK service (through the real service client), the runner and the
trading-window checks."""
import datetime
import inspect

import numpy as np
import pandas as pd
import pytest

from qzquant.utils.logger import system_log
from support.quotes import (OPTION_IDS, bare_instrument, futures_answer, futures_instrument, minute_code,
                            option_instrument, stock_instrument, xml_answer, xml_rows)
from zantrix.mod.stock.data import live_feed as lf
from zantrix.utils.exception import APIException

T = pd.Timestamp
STOCK = "tapeline-equity.nexq"
OPTION = "tapeline-derivs.nexq"
FUTURES = "tapeline-forwards.nexq"
FUTURES2 = "tapeline-forwards2.nexq"


def ranged(request, start="20240821093000", end="20240821150000"):
    request.set_start(start)
    request.set_end(end)
    return request


def equal_frames(got, rows):
    pd.testing.assert_frame_equal(got, pd.DataFrame(rows))


# ---- time codes and quote codes ------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    (("20240821143000",), 130591646),
    (("20240821143059",), 130591646),             # seconds dropped
    (("2024-08-21 14:30:00",), 130591646),
    (("2024-08-21 14:30:00+08:00",), 130591646),  # wall clock as written
    (("20240821143000", 1), 130591646),           # a text is always encoded
    (("19000101000000",), 1 * 65536 + 1 * 2048),
    ((130591646, 1), T("2024-08-21 14:30")),
    ((130591646, True), T("2024-08-21 14:30")),
    ((3408211430,), T("2024-08-21 14:30")),
    ((3408211430, 0), T("2024-08-21 14:30")),
    ((np.int64(3408210931),), T("2024-08-21 09:31")),
])
def test_convert_dt(args, expected):
    got = lf._convert_dt(*args)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("args", [
    (20240821,),             # eight digits: no year part
    (8211430,),
    ("21560101000000",),     # past the year field
    ("18991231235900",),
    ("not a time",),
    (0, 1),                  # month 0
    (-5, 1),
    (3413211430,),           # month 13
])
def test_convert_dt_refuses_what_names_no_minute(args):
    with pytest.raises(ValueError):
        lf._convert_dt(*args)


def test_module_constants_and_tables():
    assert (lf.FIXED_YEAR, lf.FIXED_YEAR_OLD) == (1900, 1990)
    assert lf.STOCK_FIELDS_REMOTE_ID == ["5", "1", "7", "8", "9", "11", "13", "19"]
    assert lf.OPTION_FIELDS_REMOTE[6:8] == ["volume_num", "turnover"]
    assert dict(zip(lf.FUTURE_FIELDS_REMOTE, lf.FUTURE_FIELDS_ID))["deal_cnt"] == "18"
    assert dict(zip(lf.FUTURE_DAILY_REMOTE, lf.FUTURE_DAILY_REMOTE_ID)) == {
        "trade_date": "1", "open": "7", "high": "8", "low": "9", "close": "11", "volume": "13",
        "turnover": "19", "open_interest": "65", "settle": "72", "avg_price": "54"}
    assert str(inspect.signature(lf._convert_dt)) == "(date_obj, binary=0)"


def test_trans_kelpo_code():
    inst = stock_instrument(market="SH", symbol="600000")
    assert lf.trans_kelpo_code(inst, True) == "SH(600000)"
    assert lf.trans_kelpo_code(inst) == "600000"
    bare = bare_instrument("000300.SH")
    assert lf.trans_kelpo_code(bare) == lf.trans_kelpo_code(bare, True) == "000300"


# ---- the request base ---------------------------------------------------------------------

def test_new_request_fields_and_base_handlers():
    inst = stock_instrument()
    request = lf.BaseDataRequest(inst)
    assert vars(request) == {"extra_params": {}, "instrument": inst, "symbol": "600000.XSHG",
                             "data_fix_fn": None, "start_date": None, "end_dates": None, "type": "default",
                             "qz_api": lf.qz_api}
    assert lf.BaseDataRequest.__doc__ == "按合约处理"
    for handler in (request.handle_daily, request.handle_minute):
        with pytest.raises(NotImplementedError) as info:
            handler()
        assert str(info.value) == ""
    with pytest.raises(AttributeError):
        lf.BaseDataRequest(object())


def test_requests_are_subclassable_python_classes():
    class Mine(lf.StockBaseDataRequest):
        def __init__(self):  # no base constructor
            self.symbol = "X"

    mine = Mine()
    mine.set_start("20240821093000")
    assert mine.start_date == "20240821093000" and mine.symbol == "X"
    assert issubclass(lf.OptionBaseDataRequest, lf.BaseDataRequest)


# ---- request data of each kind ---------------------------------------------------------------

MINUTE = "12289(130591326-130591680)"
DAILY = "16384(20240821-20240821)"


@pytest.mark.parametrize("make, handler, service, url, data", [
    (lambda: lf.StockBaseDataRequest(stock_instrument()), "handle_minute", STOCK, "vornu",
     {"method": "quote", "codelist": "SH(600000)", "datetime": MINUTE, "datatype": "5,1,7,8,9,11,13,19"}),
    (lambda: lf.StockBaseDataRequest(stock_instrument()), "handle_daily", STOCK, "vornu",
     {"method": "quote", "codelist": "SH(600000)", "datetime": DAILY, "datatype": "5,1,7,8,9,11,13,19"}),
    (lambda: lf.StockBaseDataRequest(bare_instrument("000300.SH")), "handle_minute", STOCK, "vornu",
     {"method": "quote", "code": "000300", "datetime": MINUTE, "datatype": "5,1,7,8,9,11,13,19"}),
    (lambda: lf.FutureBaseDataRequest(futures_instrument()), "handle_minute", FUTURES, "quote",
     {"method": "quote", "codelist": "CFFEX(IF1909)", "datetime": MINUTE,
      "datatype": "1,7,8,9,11,13,19,14,15,18,65"}),
    (lambda: lf.FutureBaseDataRequest(futures_instrument(market="UGFF")), "handle_daily", FUTURES2, "quote",
     {"method": "quote", "codelist": "UGFF(IF1909)", "datetime": DAILY,
      "datatype": "1,7,8,9,11,13,19,65,72,54"}),
    (lambda: lf.FutureBaseDataRequest(futures_instrument(market="UGFF")), "handle_minute", FUTURES2, "quote",
     {"method": "quote", "codelist": "UGFF(IF1909)", "datetime": MINUTE,
      "datatype": "1,7,8,9,11,13,19,14,15,18,65"}),
    (lambda: lf.OptionBaseDataRequest(option_instrument()), "handle_minute", OPTION, "vornu",
     {"method": "quote", "codelist": "SHOP(10004000)", "datetime": MINUTE, "datatype": "1,7,8,9,11,13,18,19,72"}),
    (lambda: lf.OptionBaseDataRequest(option_instrument()), "handle_daily", OPTION, "vornu",
     {"method": "quote", "codelist": "SHOP(10004000)", "datetime": DAILY, "datatype": "1,7,8,9,11,13,18,19,72"}),
])
def test_request_data_of_each_kind(quote_relay, make, handler, service, url, data):
    empty_xml = xml_answer([])
    quote_relay.answer(STOCK, empty_xml)
    quote_relay.answer(OPTION, empty_xml)
    for s in (FUTURES, FUTURES2):
        quote_relay.answer(s, futures_answer([]))
    request = ranged(make())
    frame = getattr(request, handler)()
    assert frame.empty and list(frame.columns) == []
    assert len(quote_relay.calls) == 1
    got_service, got_url, got_data = quote_relay.calls[0]
    assert (got_service, got_url) == (service, url)
    assert list(got_data.items()) == list(data.items())


def test_option_params_and_kind_fields():
    request = ranged(lf.OptionBaseDataRequest(option_instrument()))
    assert request.symbol == "10004000.XSHG" and request.symbol_hq == "SHOP(10004000)"
    assert request.type == "option" and request.fields is lf.OPTION_FIELDS_REMOTE
    assert request.gen_params("weekly") == {}
    assert list(request.gen_params("daily")) == ["method", "codelist", "datetime", "datatype"]
    futures = lf.FutureBaseDataRequest(futures_instrument(), data_fix_fn=len)
    assert (futures.symbol, futures.type, futures.data_fix_fn) == ("CFFEX(IF1909)", "futures", len)


def test_handler_before_the_range_is_set_fails(quote_relay):
    with pytest.raises(ValueError):
        lf.StockBaseDataRequest(stock_instrument()).handle_minute()
    assert quote_relay.calls == []


# ---- stock answers end to end --------------------------------------------------------------

BAR1 = {"trade_date": T("2024-08-21 09:31"), "open": 10.5, "high": 10.6, "low": 10.4, "close": 10.55,
        "volume": 1200.0, "turnover": 12660.0}
BAR2 = {"trade_date": T("2024-08-21 09:32"), "open": 10.55, "high": 10.7, "low": 10.5, "close": 10.6,
        "volume": 800.0, "turnover": 8480.0}


def stock_fetch(quote_relay, answer, data_fix_fn=None, daily=False):
    quote_relay.answer(STOCK, answer)
    request = ranged(lf.StockBaseDataRequest(stock_instrument(), data_fix_fn=data_fix_fn))
    return request.handle_daily() if daily else request.handle_minute()


def test_stock_minute_answer_read_into_the_frame(quote_relay):
    answer = xml_answer([("SH600000", xml_rows([dict(BAR1, ticker="x"), BAR2]))])
    frame = stock_fetch(quote_relay, answer)
    equal_frames(frame, [dict(ticker="SH600000", **BAR1), dict(ticker="SH600000", **BAR2)])
    (level, message, kwargs), = system_log.records
    assert (level, message) == ("info", "get_live_feed_end")
    assert list(kwargs["extra"]) == ["usetime", "size", "tradeType"]
    assert kwargs["extra"]["tradeType"] == "stock" and kwargs["extra"]["size"] >= len(answer)


@pytest.mark.parametrize("records, rows", [
    ([[("5", "x")]], [{"ticker": "SH600000"}]),
    ([[("1", "3408210931"), ("13", None), ("11", "abc"), ("7", "1_0.5")]],
     [{"ticker": "SH600000", "trade_date": T("2024-08-21 09:31"), "volume": None, "close": None, "open": 10.5}]),
    ([[("1", "20240821"), ("11", "10")]], [{"ticker": "SH600000", "trade_date": None, "close": 10.0}]),
    ([[("11", "1"), ("11", "2")]], [{"ticker": "SH600000", "close": 2.0}]),   # a second Item overwrites
])
def test_stock_values_that_fail_to_read_are_none(quote_relay, records, rows):
    equal_frames(stock_fetch(quote_relay, xml_answer([("SH600000", records)])), rows)


def test_stock_daily_bar_times(quote_relay):
    answer = xml_answer([("SH600000", [[("1", "20240821"), ("11", "10.5")], [("1", None), ("11", "10.6")],
                                       [("1", "2024-08-22"), ("11", "1")]])])
    frame = stock_fetch(quote_relay, answer, daily=True)
    assert list(frame["trade_date"]) == [T("2024-08-21"), pd.NaT, T("2024-08-22")]
    assert frame["trade_date"].dtype == "datetime64[ns]"


@pytest.mark.parametrize("answer", [
    b'<?xml version="1.0" encoding="GB2312"?><Root><Other/></Root>',
    b"<Root><DataResult></DataResult></Root>",
    b"<Root><DataResult>text only</DataResult></Root>",
])
def test_no_bars_give_an_empty_frame_and_no_completion(quote_relay, answer):
    calls = []
    frame = stock_fetch(quote_relay, answer, data_fix_fn=lambda row, last_symbol_dict: calls.append(row))
    assert frame.empty and list(frame.columns) == [] and calls == []


@pytest.mark.parametrize("answer", [
    xml_answer([("SH600000", [[("11", "1")], [("10", "1")]])]),       # an id outside the table
    xml_answer([("SH600000", [[(None, "1")]])]),                       # an Item without Id
    b"<Root><DataResult>",                                             # not well-formed
    '<Root>行情</Root>'.encode("utf-8"),                                # not GB2312
    (b'<?xml version="1.0"?><!DOCTYPE Root [<!ENTITY a "aaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>'
     b'<Root><DataResult><CodeIndex Code="c"><Record><Item Id="11"><Value>&b;</Value></Item></Record>'
     b'</CodeIndex></DataResult></Root>'),                              # a DTD
    (b'<!DOCTYPE Root SYSTEM "file:///etc/passwd"><Root/>'),
])
def test_answers_that_fail_the_whole_call(quote_relay, answer):
    with pytest.raises((ValueError, UnicodeError)):
        stock_fetch(quote_relay, answer)


def test_completion_chain_over_two_code_indexes_and_a_dropped_row(quote_relay):
    seen = []

    def fix(row, last_symbol_dict):
        seen.append((row["close"], dict(last_symbol_dict)))
        if row["close"] == 2.0:
            raise ValueError("useless value.")
        row["n"] = len(seen)
        return row

    answer = xml_answer([("A", [[("11", "1")], [("11", "2")]]), (None, [[("11", "3")]])])
    frame = stock_fetch(quote_relay, answer, data_fix_fn=fix)
    assert [s[0] for s in seen] == [1.0, 2.0, 3.0]
    assert seen[0][1] == {}
    assert seen[1][1] == {"ticker": "A", "close": 1.0, "n": 1}
    assert seen[2][1] == {"ticker": "A", "close": 1.0, "n": 1}   # the row before the dropped one
    equal_frames(frame, [{"ticker": "A", "close": 1.0, "n": 1}, {"ticker": None, "close": 3.0, "n": 3}])


def test_interrupts_are_never_swallowed(quote_relay, monkeypatch):
    def fix(row, last_symbol_dict):
        raise KeyboardInterrupt

    answer = xml_answer([("A", [[("11", "1")]])])
    with pytest.raises(KeyboardInterrupt):
        stock_fetch(quote_relay, answer, data_fix_fn=fix)

    class Pandas:  # pandas, but its timestamp parser is interrupted
        def __getattr__(self, name):
            return getattr(pd, name)

        @staticmethod
        def Timestamp(*args):
            raise KeyboardInterrupt

    monkeypatch.setattr(lf, "pd", Pandas())
    with pytest.raises(KeyboardInterrupt):
        stock_fetch(quote_relay, xml_answer([("A", [[("1", "2024-08-21")]])]), daily=True)


def test_relay_failure_passes_unchanged_and_logs_nothing(quote_relay):
    quote_relay.answer(STOCK, xml_answer([]))
    quote_relay.fail_next(1)
    with pytest.raises(APIException, match="行情服务暂不可用"):
        ranged(lf.StockBaseDataRequest(stock_instrument())).handle_minute()
    assert system_log.records == []


# ---- option answers ---------------------------------------------------------------------------

def test_option_answers_read_bar_times_by_length(quote_relay):
    answer = xml_answer([("10004000", [[("1", "20240821"), ("11", "0.25"), ("18", "3")],
                                       [("1", "3408210931"), ("72", "0.2")],
                                       [("1", "2024082"), ("11", "1")]])])
    quote_relay.answer(OPTION, answer)
    frame = ranged(lf.OptionBaseDataRequest(option_instrument())).handle_daily()
    equal_frames(frame, [
        {"ticker": "10004000", "trade_date": T("2024-08-21"), "close": 0.25, "volume_num": 3.0},
        {"ticker": "10004000", "trade_date": T("2024-08-21 09:31"), "settle": 0.2},
        {"ticker": "10004000", "trade_date": None, "close": 1.0}])
    assert system_log.records[0][2]["extra"]["tradeType"] == "option"


def test_option_parse_result_passes_the_previous_row():
    previous = []

    def fix(row, last_symbol_dict):
        previous.append(last_symbol_dict)
        return row

    request = lf.OptionBaseDataRequest(option_instrument(), data_fix_fn=fix)
    rows = [{"trade_date": T("2024-08-21 09:31"), "close": 0.2}, {"trade_date": T("2024-08-21 09:32"), "close": 0.3}]
    frame = request.parse_result(xml_answer([("c", xml_rows(rows, ids=OPTION_IDS))]))
    assert previous[0] == {} and previous[1] is not previous[0] and previous[1]["close"] == 0.2
    assert len(frame) == 2


# ---- futures answers --------------------------------------------------------------------------

def futures_fetch(quote_relay, answer, market="CFFEX", daily=False, data_fix_fn=None, service=None):
    quote_relay.answer(service or (FUTURES2 if market == "UGFF" else FUTURES), answer)
    request = ranged(lf.FutureBaseDataRequest(futures_instrument(market=market), data_fix_fn=data_fix_fn))
    return request.handle_daily() if daily else request.handle_minute()


def test_ugff_minute_bars_in_binary_form_with_key_order(quote_relay):
    answer = futures_answer([{"65": 900, "1": T("2024-08-21 09:30"), "5": "x", "7": "350.2"},
                             {"1": T("2024-08-21 09:31"), "7": None, "13": [1]}], binary=True)
    frame = futures_fetch(quote_relay, answer, market="UGFF")
    equal_frames(frame, [
        {"ticker": "IF1909", "open_interest": 900.0, "trade_date": T("2024-08-21 09:30"), "open": 350.2},
        {"ticker": "IF1909", "trade_date": T("2024-08-21 09:31"), "open": None, "volume": None}])
    assert system_log.records == []   # the futures kind writes no record of its own


@pytest.mark.parametrize("market, daily, value, expected", [
    ("CFFEX", False, "20240821093100", T("2024-08-21 09:31")),
    ("CFFEX", False, 20240821093100, T("2024-08-21 09:31")),
    ("CFFEX", False, 130591326, None),                 # not a time text
    ("UGFF", True, 20240821, T("2024-08-21")),         # daily bars are texts on every market
    ("UGFF", False, "130591326", None),                # a minute code must be a number
    ("CFFEX", True, "2024-08-21", T("2024-08-21")),
])
def test_futures_bar_time_readings(quote_relay, market, daily, value, expected):
    frame = futures_fetch(quote_relay, futures_answer([{"1": value, "11": 1}]), market=market, daily=daily)
    assert frame["trade_date"][0] == expected if expected is not None else frame["trade_date"][0] is None


@pytest.mark.parametrize("answer, kind, text", [
    ("not json", ValueError, "不是JSON"),
    ('{"result": {}}', ValueError, '"error"'),
    ('[1, 2]', ValueError, '"error"'),
    ('{"error": "合约不存在"}', APIException, "合约不存在"),
    ('{"error": false}', APIException, "False"),
    ('{"error": 0}', APIException, "0"),
    ('{"error": null, "result": {"data": []}}', ValueError, "data"),
    ('{"error": null, "result": {"data": [{"4": "c"}]}}', ValueError, "table"),
])
def test_futures_failures_are_raised(quote_relay, answer, kind, text):
    with pytest.raises(kind, match=text):
        futures_fetch(quote_relay, answer)


def test_futures_relay_failure_and_missing_market_are_raised(quote_relay):
    quote_relay.answer(FUTURES, futures_answer([]))
    quote_relay.fail_next(1)
    with pytest.raises(APIException):
        ranged(lf.FutureBaseDataRequest(futures_instrument())).handle_daily()
    for handler in ("handle_minute", "handle_daily"):
        with pytest.raises(AttributeError, match="market_hq"):
            getattr(ranged(lf.FutureBaseDataRequest(bare_instrument("IF1909", "FUTURES"))), handler)()


def test_futures_unknown_id_fails_and_completion_drops_rows(quote_relay):
    with pytest.raises(ValueError, match="10"):
        futures_fetch(quote_relay, futures_answer([{"1": "20240821093100", "10": 1}]))

    def fix(row):
        if row["close"] == 1.0:
            raise ValueError("useless value.")
        row["settle"] = row["close"]
        return row

    frame = futures_fetch(quote_relay, futures_answer([{"11": 1}, {"11": 2}, {"11": "3"}]), data_fix_fn=fix)
    equal_frames(frame, [{"ticker": "IF1909", "close": 2.0, "settle": 2.0},
                         {"ticker": "IF1909", "close": 3.0, "settle": 3.0}])


# ---- the runner -----------------------------------------------------------------------------------

class Recorder:
    """A request stand-in whose handler fails as told."""

    def __init__(self, results, type="stock"):
        self.results = list(results)
        self.type = type
        self.symbol = "SH(600000)"
        self.calls = 0

    def set_start(self, start):
        self.start_date = start

    def set_end(self, end):
        self.end_dates = end

    def _next(self):
        self.calls += 1
        result = self.results.pop(0)
        if isinstance(result, BaseException):
            raise result
        return result

    handle_daily = handle_minute = _next


@pytest.mark.parametrize("date_type, start, end, texts", [
    ("minute", T("2024-08-21 09:30"), T("2024-08-21 00:00:00"), ("20240821093000", "20240821235900")),
    ("minute", T("2024-08-21 09:30"), T("2024-08-21 00:00:30"), ("20240821093000", "20240821235930")),
    ("minute", T("2024-08-21 09:30"), T("2024-08-21 00:01:00"), ("20240821093000", "20240821000100")),
    ("daily", T("2024-08-21 09:30"), T("2024-08-21 15:00"), ("20240821093000", "20240821000000")),
    ("minute", datetime.datetime(2024, 8, 21, 9, 30), datetime.datetime(2024, 8, 21),
     ("20240821093000", "20240821235900")),
])
def test_runner_end_texts_and_start_record(date_type, start, end, texts):
    request = Recorder([pd.DataFrame({"a": [1]})])
    feed = lf.LiveFeed(system_log, request)
    assert vars(feed) == {"key_format": "real_{date_type}_{symbol}", "request": request, "logger": system_log}
    feed.get_live_feed(start, end, date_type)
    assert (request.start_date, request.end_dates) == texts
    (level, message, kwargs), = system_log.records
    assert (level, message) == ("info", "get_data_real_start")
    assert list(kwargs["extra"].items()) == [("freType", date_type), ("tradeType", "stock"),
                                             ("getDataWay", "http"), ("symbol", "SH(600000)"),
                                             ("start", texts[0]), ("end", texts[1])]


def retries():
    return [(r[2]["extra"]["times"], r[2]["extra"]["reason"], r[2]["extra"]["tradeType"])
            for r in system_log.records if r[1] == "get_live_feed_retry" and r[0] == "warning"]


def test_runner_attempts():
    done = pd.DataFrame({"a": [1]})
    request = Recorder([ValueError("一"), KeyError("二"), done], type="futures")
    assert lf.LiveFeed(system_log, request).get_live_feed(T("2024-08-21"), T("2024-08-21"), "daily") is done
    assert retries() == [(1, "一", "futures"), (2, "'二'", "futures")]

    system_log.clear()
    third = APIException("三")
    request = Recorder([ValueError("一"), ValueError("二"), third])
    with pytest.raises(APIException) as info:
        lf.LiveFeed(system_log, request).get_live_feed(T("2024-08-21"), T("2024-08-21"), "minute")
    assert info.value is third and [r[0] for r in retries()] == [1, 2, 3]

    system_log.clear()
    request = Recorder([KeyboardInterrupt()])
    with pytest.raises(KeyboardInterrupt):
        lf.LiveFeed(system_log, request).get_live_feed(T("2024-08-21"), T("2024-08-21"), "minute")
    assert retries() == []


def test_runner_unknown_date_type_sends_nothing(quote_relay):
    request = lf.StockBaseDataRequest(stock_instrument())
    with pytest.raises(NotImplementedError):
        lf.LiveFeed(system_log, request).get_live_feed(T("2024-08-21"), T("2024-08-21 15:00"), "weekly")
    assert [m for m in system_log.messages()] == ["get_data_real_start"] + ["get_live_feed_retry"] * 3
    assert retries() == [(1, "", "stock"), (2, "", "stock"), (3, "", "stock")]
    assert quote_relay.calls == [] and request.start_date == "20240821000000"


@pytest.mark.parametrize("result", [None, pd.DataFrame(), pd.DataFrame({"a": []})])
def test_runner_answers_a_new_empty_frame(result):
    got = lf.LiveFeed(system_log, Recorder([result])).get_live_feed(T("2024-08-21"), T("2024-08-21"), "minute")
    assert isinstance(got, pd.DataFrame) and got.empty and got is not result and list(got.columns) == []


def test_runner_refuses_times_it_cannot_format():
    request = Recorder([pd.DataFrame({"a": [1]})])
    with pytest.raises(ValueError):
        lf.LiveFeed(system_log, request).get_live_feed(T("2024-08-21"), pd.NaT, "daily")
    assert system_log.records == [] and request.calls == 0


def test_runner_end_to_end_through_the_client(quote_relay):
    quote_relay.answer(STOCK, xml_answer([("SH600000", xml_rows([BAR1]))]))
    quote_relay.fail_next(2)
    request = lf.StockBaseDataRequest(stock_instrument())
    frame = lf.LiveFeed(system_log, request).get_live_feed(T("2024-08-21 09:30"), T("2024-08-21 15:00"), "minute")
    equal_frames(frame, [dict(ticker="SH600000", **BAR1)])
    assert len(quote_relay.calls) == 3 and [r[0] for r in retries()] == [1, 2]
    assert system_log.messages() == ["get_data_real_start", "get_live_feed_retry", "get_live_feed_retry",
                                     "get_live_feed_end"]


def test_cache_hooks():
    class Store:
        def __init__(self):
            self.stored = []

        def load(self, key):
            return "loaded " + key

        def store(self, key, data):
            self.stored.append(key)

    stock, futures = lf.LiveFeed(system_log, Recorder([])), lf.LiveFeed(system_log, Recorder([], "futures"))
    with pytest.raises(AttributeError):
        futures.get_cache_data("k")
    for feed in (stock, futures):
        feed.cache_support = Store()
    assert stock.get_cache_data("k") is None and futures.get_cache_data("k") == "loaded k"
    futures.set_cache_data("a", None)
    futures.set_cache_data("b", pd.DataFrame())
    futures.set_cache_data("c", pd.DataFrame({"x": [1]}))
    assert futures.cache_support.stored == ["c"]
    frame = pd.DataFrame({"trade_date": [T("2024-08-21 09:31")], "close": [10.123456789012]}, index=[7])
    assert stock.transfer_data(frame) == b'[{"trade_date":"20240821093100","close":10.123456789012}]'
    assert frame["trade_date"][7] == T("2024-08-21 09:31")


# ---- trading windows ------------------------------------------------------------------------------

MONDAY = datetime.date(2024, 8, 19)


def at(weekday, hm, second=0):
    day = MONDAY + datetime.timedelta(days=weekday)
    h, m = map(int, hm.split(":"))
    return datetime.datetime(day.year, day.month, day.day, h, m, second)


@pytest.mark.parametrize("weekday, hm, stock, futures", [
    (0, "08:59", False, False), (0, "09:00", False, True), (0, "09:29", False, True), (0, "09:30", True, True),
    (0, "10:59", True, True), (0, "11:30", True, True), (0, "11:31", False, False), (0, "12:00", False, False),
    (0, "12:59", False, False), (0, "13:00", True, True), (0, "14:59", True, True), (0, "15:00", True, True),
    (0, "15:30", True, True), (0, "15:31", False, False), (0, "20:59", False, False), (0, "21:00", False, True),
    (0, "23:59", False, True), (1, "00:30", False, False), (4, "21:30", False, True), (4, "10:15", True, True),
    (5, "10:15", False, False), (5, "21:30", False, False), (6, "09:45", False, False),
    (6, "11:10", False, False), (6, "15:10", False, False), (6, "21:30", False, False),
])
def test_trading_windows_by_weekday(weekday, hm, stock, futures):
    now = at(weekday, hm)
    assert lf.is_valid_stock_date(now) is stock
    assert lf.is_valid_future_date(now) is futures
    assert lf.is_valid_stock_date(T(now)) is stock


def test_trading_windows_ignore_seconds():
    assert lf.is_valid_stock_date(at(0, "11:30", 59)) and lf.is_valid_future_date(at(0, "11:30", 59))
    with pytest.raises(AttributeError):
        lf.is_valid_stock_date(datetime.date(2024, 8, 19))


# ---- result frames of completed rows -------------------------------------------------------

@pytest.mark.parametrize("extra", [
    [{"n": 1}, {"n": 2}],                                     # ints
    [{"n": 1}, {}],                                           # ints with a gap
    [{"b": True}, {"b": False}],
    [{"b": True}, {"b": None}],
    [{"s": "x"}, {"s": None}],
    [{"s": "x"}, {}],
    [{"t": T("2024-08-21")}, {"t": pd.NaT}],
    [{"t": pd.NaT}, {"t": None}],
    [{"t": T("2024-08-21", tz="Asia/Shanghai")}, {"t": None}],
    [{"m": 1.5}, {"m": "x"}],
    [{"m": None}, {"m": None}],
    [{"m": None}, {}],
    [{"m": np.float64(1.5)}, {"m": 2.0}],
    [{"m": 2**70}, {"m": 1}],
    [{1: 1.0}, {"k": np.float32(2)}],
])
def test_completed_rows_make_the_frame_pandas_makes(quote_relay, extra):
    added = iter(extra)

    def fix(row, last_symbol_dict):
        row.update(next(added))
        return row

    answer = xml_answer([("A", [[("11", "1")], [("11", "2")]])])
    frame = stock_fetch(quote_relay, answer, data_fix_fn=fix)
    expected = [dict({"ticker": "A", "close": 1.0}, **{}), {"ticker": "A", "close": 2.0}]
    for row, more in zip(expected, extra):
        row.update(more)
    equal_frames(frame, expected)
