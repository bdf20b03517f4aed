"""What the quote answer readers make of unusual and hostile answers: the
futures JSON reader value by value (with and without completion), and the
refusals of both readers.

The relay is answered in-process (a stand-in client on the request), so each
case is only the reading."""
import json
import math

import numpy as np
import pandas as pd
import pytest

from support.quotes import futures_instrument
from zantrix.mod.stock.data import live_feed as lf
from zantrix.utils.exception import APIException

T = pd.Timestamp
NOT_JSON = "期货行情应答不是JSON"


class Relay:
    def __init__(self, answer):
        self.answer = answer

    def corvane_request(self, service, url, data):
        return self.answer


def fetch(answer, market="CFFEX", daily=False, data_fix_fn=None):
    request = lf.FutureBaseDataRequest(futures_instrument(market=market), data_fix_fn=data_fix_fn)
    request.set_start("20240821093000")
    request.set_end("20240821150000")
    request.qz_api = Relay(answer)
    return request.handle_daily() if daily else request.handle_minute()


def doc(table, code='"IF1909"', error="null"):
    return '{"error": %s, "result": {"data": [{"4": %s, "table": %s}]}}' % (error, code, table)


def both_ways(answer, **kw):
    """The frame without completion and through an identity completion:
    the two must agree."""
    plain = fetch(answer, **kw)
    calls = []
    completed = fetch(answer, data_fix_fn=lambda row: calls.append(dict(row)) or row, **kw)
    pd.testing.assert_frame_equal(plain, completed)
    return plain, calls


BIG = 123456789012345678901234567890


@pytest.mark.parametrize("answer, rows", [
    # a key that repeats: the last value, in the first one's place (as json.loads)
    (doc('[{"7": 1, "8": 2, "7": 3}]'), [{"ticker": "IF1909", "open": 3.0, "high": 2.0}]),
    ('{"error": "x", "result": {"data": [{"4": "c", "table": [{"7": 1}]}]}, "error": null}',
     [{"ticker": "c", "open": 1.0}]),
    ('{"error": null, "result": {"data": [{"4": "c", "table": [{"10": 1}]}]},'
     ' "result": {"data": [{"4": "d", "table": [{"7": 2}]}]}}', [{"ticker": "d", "open": 2.0}]),
    ('{"error": null, "result": {"data": [{"table": [{"7": 1}], "4": "c", "table": [{"8": 2}], "4": "e"}]}}',
     [{"ticker": "e", "high": 2.0}]),
    # numbers as json.loads then float() read them
    (doc('[{"7": %d}]' % BIG), [{"ticker": "IF1909", "open": float(BIG)}]),
    (doc('[{"7": 18446744073709551615, "8": -9223372036854775809, "9": 1e-400, "11": 2.5E+3}]'),
     [{"ticker": "IF1909", "open": 18446744073709551615.0, "high": -9223372036854775809.0, "low": 0.0,
       "close": 2500.0}]),
    (doc('[{"\\u0037": 1}]'), [{"ticker": "IF1909", "open": 1.0}]),
    (doc('[{"7": true, "8": false, "9": null, "11": [1, {"a": 2}], "13": {}}]'),
     [{"ticker": "IF1909", "open": 1.0, "high": 0.0, "low": None, "close": None, "volume": None}]),
    (doc('[{"7": "\\uff11\\uff12", "8": " 1_0 ", "9": "1e400", "11": "nan", "13": "x"}]'),
     [{"ticker": "IF1909", "open": 12.0, "high": 10.0, "low": math.inf, "close": math.nan, "volume": None}]),
    (doc('[{"7": 1}, {}, {"5": "x"}, {"8": 2, "7": 3}]'),
     [{"ticker": "IF1909", "open": 1.0}, {"ticker": "IF1909"}, {"ticker": "IF1909"},
      {"ticker": "IF1909", "open": 3.0, "high": 2.0}]),
    # codes that are no text: the value as json.loads gives it, big integers as floats
    (doc('[{"7": 1}]', code=str(BIG)), [{"ticker": float(BIG), "open": 1.0}]),
    (doc('[{"7": 1}]', code='[1, 2.50, {"a": 1, "a": 2}, null, true, "\\u00e9"]'),
     [{"ticker": [1, 2.5, {"a": 2}, None, True, "é"], "open": 1.0}]),
    (doc('[{"7": 1}]', code='"\\ud83d\\ude00"'), [{"ticker": "😀", "open": 1.0}]),
    (doc('[{"7": 1}]', code='null'), [{"ticker": None, "open": 1.0}]),
    # a byte order mark before the document is passed over
    ("\ufeff" + doc('[{"7": 1}]'), [{"ticker": "IF1909", "open": 1.0}]),
    (("\ufeff" + doc('[{"7": 1}]')).encode(), [{"ticker": "IF1909", "open": 1.0}]),
    (doc('[{"7": 1}]').encode(), [{"ticker": "IF1909", "open": 1.0}]),
    (" \n" + doc('[{"7": 1}]') + "\r\n\t ", [{"ticker": "IF1909", "open": 1.0}]),
])
def test_futures_values_as_read(answer, rows):
    frame, calls = both_ways(answer)
    pd.testing.assert_frame_equal(frame, pd.DataFrame(rows))
    assert len(calls) == len(rows)


def test_integer_zero_reads_as_positive_zero():
    frame, _ = both_ways(doc('[{"7": -0, "8": -0.0}]'))
    assert math.copysign(1, frame["open"][0]) == 1 and math.copysign(1, frame["high"][0]) == -1


@pytest.mark.parametrize("value, expected", [
    ("130591326", T("2024-08-21 09:30")),
    ("-1", pd.NaT), ("130591326.0", pd.NaT), ('"130591326"', pd.NaT), ("18446744073709551615", pd.NaT),
    ("-0", pd.NaT), ("null", pd.NaT), ("[130591326]", pd.NaT), (str(BIG), pd.NaT),
])
def test_ugff_binary_bar_times(value, expected):
    frame, _ = both_ways(doc('[{"1": 130591327}, {"1": %s}]' % value), market="UGFF")
    assert frame["trade_date"][0] == T("2024-08-21 09:31")
    got = frame["trade_date"][1]
    assert got == expected if expected is not pd.NaT else got is pd.NaT


@pytest.mark.parametrize("value, expected", [
    ("20240821093100", T("2024-08-21 09:31")),
    ('"20240821093100"', T("2024-08-21 09:31")),
    ('"2024-08-21 09:31"', T("2024-08-21 09:31")),     # pandas' parser
    ('"\\u0032024-08-21 09:31"', T("2024-08-21 09:31")),
    ("20240821093100.0", None), (str(BIG), None), ("-0", None), ("null", None), ("true", None),
    ("[20240821093100]", None), ('{"a": 1}', None), ('"x"', None),
])
def test_general_bar_times(value, expected):
    frame, _ = both_ways(doc('[{"1": %s, "7": 1}]' % value))
    got = frame["trade_date"][0]
    assert got == expected if expected is not None else got is None


@pytest.mark.parametrize("answer", [
    doc('[{"7": 1e400}]'),
    doc('[{"7": -1e400}]'),
    doc('[{"7": %s}]' % ("9" * 400)),
    doc('[{"7": NaN}]'),
    doc('[{"7": Infinity}]'),
    doc('[{"7": 01}]'),
    doc('[{"7": 1.}]'),
    doc('[{"7": .5}]'),
    doc('[{"7": +1}]'),
    doc('[{"7": 0x10}]'),
    doc('[{"7": tru}]'),
    doc('[{"7": nulls}]'),
    doc("[{'7': 1}]"),
    doc('[{"7": 1,}]'),
    doc('[{"7": 1}, ]'),
    doc('[{"7" 1}]'),
    doc('[{"7": 1 /* c */}]'),
    doc('[{"7": 1}]') + " x",
    doc('[{"7": 1}]') + "}",
    doc('[{"7": 1}]') + doc("[]"),
    doc('[{"7": 1}]')[:-1],
    "", "  \n", "\ufeff",
    doc('[{"7": "\\x"}]'),
    doc('[{"7": "\\u12"}]'),
    doc('[{"7": 1}]', code='"\\ud800"'),
    doc('[{"7": 1}]', code='"\\udc00"'),
    doc('[{"7": 1}]', code='"\\ud800\\u0041"'),
    doc('[{"7": 1}]', code='"\ud800"'),                       # a lone surrogate in the text itself
    doc('[{"7": "1\x01"}]'),                                     # a control character inside a string
    doc('[{"7": "1\t"}]'),
    doc('[{"7": 1}]', code='"\xff"').encode("latin-1"),          # not UTF-8
    doc('[{"7": 1}]', code='"\xc3\x28"').encode("latin-1"),
    doc('[{"7": 1}]', code='"\xc0\xaf"').encode("latin-1"),      # an overlong form
    doc('[{"7": 1}]', code='"\xed\xa0\x80"').encode("latin-1"),  # an encoded surrogate
    doc('[{"7": 1}]', code='"\xf4\x90\x80\x80"').encode("latin-1"),
    # the whole document is read before any of it is judged
    doc('[{"7": 1}, {"10": 1}, {"7": 01}]'),
    doc('[{"7": 1}]', error='"x"') + ",",
    '{"error": null, "result": {"data": [{"4": "c", "table": [{"7": 1}]}, {"x": [1e400]}]}}',
    '{"error": null, "result": {"data": [{"4": "c", "table": []}]}, "other": [1, 2,]}',
    '{"result": {"data": []}, "x": "\\q"}',
])
def test_answers_that_are_not_json(answer):
    calls = []
    with pytest.raises(ValueError) as info:
        fetch(answer, data_fix_fn=calls.append)
    assert str(info.value) == NOT_JSON and calls == []
    with pytest.raises(ValueError) as info:
        fetch(answer)
    assert str(info.value) == NOT_JSON


@pytest.mark.parametrize("answer, kind, text", [
    ('{"error": false}', APIException, "期货行情服务报错: False"),
    ('{"error": ""}', APIException, "期货行情服务报错: "),
    ('{"error": %d}' % BIG, APIException, "期货行情服务报错: %r" % float(BIG)),
    ('{"error": [1, {"b": 2, "b": 3}, 2.50, "\\u00e9"]}', APIException, "期货行情服务报错: [1, {'b': 3}, 2.5, 'é']"),
    ('{"error": null, "error": {}}', APIException, "期货行情服务报错: {}"),
    ("[1, 2]", ValueError, '期货行情应答缺少"error"'),
    ('"error"', ValueError, '期货行情应答缺少"error"'),
    ("1", ValueError, '期货行情应答缺少"error"'),
    ('{"Error": null}', ValueError, '期货行情应答缺少"error"'),
    ('{"error": null}', ValueError, '期货行情应答缺少"result"."data"'),
    ('{"error": null, "result": []}', ValueError, '期货行情应答缺少"result"."data"'),
    ('{"error": null, "result": {"data": {}}}', ValueError, '期货行情应答缺少"data"的首个元素'),
    ('{"error": null, "result": {"data": [[]]}}', ValueError, '期货行情应答缺少"data"的首个元素'),
    ('{"error": null, "result": {"data": [{"table": []}]}}', ValueError, '期货行情应答缺少合约代码("4")'),
    ('{"error": null, "result": {"data": [{"4": "c", "table": {}}]}}', ValueError, '期货行情应答缺少K线表("table")'),
    (doc('[{"7": 1}, 2, {"10": 1}]'), ValueError, "期货行情应答缺少K线记录(须为对象)"),
    (doc('[{"7": 1}, {"10": 1}, 2]'), ValueError, "行情应答含未知字段编号: 10"),
    (doc('[{"7": 1, "\\u0031\\u0030": 1}]'), ValueError, "行情应答含未知字段编号: 10"),
])
def test_answers_that_fail(answer, kind, text):
    with pytest.raises(kind) as info:
        fetch(answer)
    assert str(info.value) == text


def test_rows_before_an_unknown_id_are_completed_first():
    calls = []
    with pytest.raises(ValueError, match="未知字段编号: 10"):
        fetch(doc('[{"7": 1}, {"8": 2}, {"7": 3, "10": 1}, {"7": 4}]'), data_fix_fn=calls.append)
    assert calls == [{"ticker": "IF1909", "open": 1.0}, {"ticker": "IF1909", "high": 2.0}]


def test_completion_sees_each_record_in_its_key_order():
    seen = []

    def fix(row):
        seen.append(list(row))
        return row

    fetch(doc('[{"65": 1, "1": 20240821093100, "5": "x", "7": 2, "65": 3}, {"7": 1}]'), data_fix_fn=fix)
    assert seen == [["ticker", "open_interest", "trade_date", "open"], ["ticker", "open"]]


@pytest.mark.parametrize("records", [1, 240, 2400])
def test_many_records_read_as_json_loads_reads_them(records):
    rng = np.random.default_rng(records)
    table = []
    for i in range(records):
        record = {"1": "2024082109%02d00" % (i % 60), "7": float(rng.normal() * 1e3), "8": int(rng.integers(1 << 40)),
                  "13": str(rng.random())}
        if i % 7 == 3:
            record["65"] = None
        if i % 11 == 5:
            del record["8"]
        table.append(record)
    answer = json.dumps({"error": None, "result": {"data": [{"4": "IF2409", "table": table}, {"4": "x"}]}})
    rows = []
    for record in table:
        row = {"ticker": "IF2409"}
        names = dict(zip(lf.FUTURE_FIELDS_ID, lf.FUTURE_FIELDS_REMOTE))
        for key, value in record.items():
            row[names[key]] = T(value) if key == "1" else (None if value is None else float(value))
        rows.append(row)
    frame, _ = both_ways(answer)
    pd.testing.assert_frame_equal(frame, pd.DataFrame(rows))
