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


# ---- nesting: refused past 512 levels, before anything walks it -----------------------------------

NESTING_SCRIPT = r'''
import json, sys, threading
from zantrix.mod.stock.data import live_feed as lf
from zantrix.mod.stock.model import Instrument

class Relay:
    def __init__(self, answer):
        self.answer = answer
    def corvane_request(self, service, url, data):
        return self.answer

def futures(answer):
    r = lf.FutureBaseDataRequest(Instrument("IF1909", "FUTURES", market_hq="CFFEX", symbol_hq="IF1909"))
    r.set_start("20240821093000"); r.set_end("20240821150000"); r.qz_api = Relay(answer)
    return r.handle_minute()

def stock(answer):
    r = lf.StockBaseDataRequest(Instrument("600000.XSHG", "CS", market_hq="SH", symbol_hq="600000"))
    r.set_start("20240821093000"); r.set_end("20240821150000"); r.qz_api = Relay(answer)
    return r.handle_minute()

def nest(k):
    return "[" * k + "]" * k

# Each answer is nested to a total depth; the document's own levels count.
def answer(where, depth):
    if where == "error":            # the document is level 1
        return futures('{"error": %s}' % nest(depth - 1))
    if where == "code":             # the first element of "data" is level 4
        return futures('{"error": null, "result": {"data": [{"4": %s, "table": [{"7": 1}]}]}}' % nest(depth - 4))
    if where == "time":             # a record is level 6
        return futures('{"error": null, "result": {"data": [{"4": "c", "table": [{"1": %s}]}]}}' % nest(depth - 6))
    if where == "other":
        return futures('{"x": %s, "error": null}' % nest(depth - 1))
    if where == "xml":              # a Value is level 6
        k = depth - 6
        return stock(('<Root><DataResult><CodeIndex Code="c"><Record><Item Id="11"><Value>'
                      + "<a>" * k + "</a>" * k + "</Value></Item></Record></CodeIndex></DataResult></Root>").encode())
    if where == "dtd":              # conditional sections, two brackets each
        return stock(("<!DOCTYPE Root [" + "<![INCLUDE[" * depth + "]]>" * depth + "]><Root/>").encode())

def outcome(where, depth):
    try:
        frame = answer(where, depth)
        return "rows %d" % len(frame)
    except Exception as e:
        return "%s: %s" % (type(e).__name__, str(e)[:40])

def run(results):
    for where in sys.argv[1].split(","):
        for depth in map(int, sys.argv[2].split(",")):
            results.append([where, depth, outcome(where, depth)])

main = []
run(main)
if sys.argv[3] == "thread":
    threading.stack_size(256 * 1024)
    small = []
    t = threading.Thread(target=run, args=(small,))
    t.start(); t.join()
    assert small == main, (small, main)
print(json.dumps(main))
'''

NOT_XML_DEEP = "ValueError: 行情应答不是合法的XML: 嵌套超过512层"


@pytest.fixture(scope="module")
def nesting(tmp_path_factory):
    import os
    import subprocess
    import sys

    script = tmp_path_factory.mktemp("nesting") / "nesting.py"
    script.write_text(NESTING_SCRIPT)

    def run(wheres, depths, thread):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        done = subprocess.run([sys.executable, str(script), ",".join(wheres), ",".join(map(str, depths)),
                               "thread" if thread else "main"], capture_output=True, text=True, env=env, timeout=300)
        assert done.returncode == 0, "the reader crashed (%d): %s" % (done.returncode, done.stderr[-2000:])
        return {(w, d): o for w, d, o in json.loads(done.stdout)}
    return run


@pytest.mark.parametrize("thread", [False, True], ids=["default stack", "256 KB thread stack"])
def test_deep_nesting_is_refused_at_the_bound(nesting, thread):
    got = nesting(["error", "code", "time", "other", "xml", "dtd"], [100, 511, 512, 513, 100_000], thread)
    assert got["dtd", 100] == "ValueError: 行情应答含DTD, 不予读取"
    for where in ("error", "code", "time", "other", "xml", "dtd"):
        for depth in (513, 100_000):
            expected = NOT_XML_DEEP if where in ("xml", "dtd") else "ValueError: " + NOT_JSON
            assert got[where, depth] == expected, (where, depth)
    for depth in (511, 512):
        assert got["error", depth].startswith("APIException: 期货行情服务报错: [[[")
        assert got["code", depth] == got["time", depth] == got["xml", depth] == "rows 1"
        assert got["other", depth] == 'ValueError: 期货行情应答缺少"result"."data"'


# ---- XML text: what XML forbids is refused, and a number is read whole ----------------------------

def stock_value(value_xml, code="c"):
    return ('<?xml version="1.0" encoding="GB2312"?><Root><DataResult><CodeIndex Code="%s"><Record>'
            '<Item Id="11"><Value>%s</Value></Item></Record></CodeIndex></DataResult></Root>' % (code, value_xml)
            ).encode("gb2312")


def stock_read(answer):
    request = lf.StockBaseDataRequest(futures_instrument(market="SH"))
    request.set_start("20240821093000")
    request.set_end("20240821150000")
    request.qz_api = Relay(answer)
    return request.handle_minute()


def element_tree_read(answer):
    """What ElementTree makes of it: None for a document it refuses, else
    (code, close) with float() of the Value's text, None where that fails."""
    import xml.etree.ElementTree as ET

    try:
        root = ET.fromstring(answer.decode("gb2312"))
    except ET.ParseError:
        return None
    index = root.find("DataResult").find("CodeIndex")
    try:
        close = float(index.find("Record").find("Item").find("Value").text)
    except (TypeError, ValueError):
        close = None
    return index.get("Code"), close


@pytest.mark.parametrize("answer", [
    stock_value("1&#0;2"),                      # read as 1.0 once: the text was cut at the NUL
    stock_value("1&#x0;"), stock_value("&#1;1"), stock_value("1&#x1F;"), stock_value("1&#xB;"),
    stock_value("1&#xFFFE;"), stock_value("1&#xFFFF;"), stock_value("1&#xD800;"), stock_value("1&#x110000;"),
    stock_value("1&#1114112;"), stock_value("1&#00000000000000000000000000000;"),
    stock_value("1", code="&#0;"), stock_value("1", code="a&#x1;"),
    stock_value("1\x002"), stock_value("1\x01"), stock_value("1\x1f"),   # written, not referenced
    stock_value("1").replace(b"<Root>", b"<Root>\x00"),
    stock_value("1").replace(b"<Record>", b"<Record><!-- \x01 -->"),
])
def test_characters_xml_forbids_make_the_answer_malformed(answer):
    assert element_tree_read(answer) is None
    with pytest.raises(ValueError, match="行情应答不是合法的XML"):
        stock_read(answer)


@pytest.mark.parametrize("answer", [
    stock_value("&#49;&#x32;.&#x35;"),           # 12.5
    stock_value("1&#9;"), stock_value("&#xA;1&#xD;"), stock_value(" 1.5 "),
    stock_value("1<!-- c -->2"),                 # one text either side of a comment: 12
    stock_value("1<![CDATA[2]]>.5"),
    stock_value("<![CDATA[&#0;]]>"),             # no reference inside CDATA
    stock_value("1").replace(b"<Record>", b"<Record><!-- &#0; -->"),
    stock_value("1<b/>2"),                       # the text before the first child
    stock_value("<b>1</b>"),
    stock_value("1 2"), stock_value("1x"), stock_value("1e5"), stock_value("1_000"), stock_value(""),
    stock_value("1", code="&#x10FFFF;&#xE000;"),
    stock_value("1", code="a&gt;b"),
    stock_value("1").replace(b"<Root>", b'<Root a="&#9;/>&#x41;">'),
])
def test_value_texts_read_whole_as_element_tree_reads_them(answer):
    expected = element_tree_read(answer)
    frame = stock_read(answer)
    assert (frame["ticker"][0], frame["close"][0]) == expected
