"""Quote answers of the real-time quote services, relayed by the fake SDK
service, for the live-quote and live-bar tests.

Answers:
- `xml_answer(indexes, head=...)`: a GB2312 XML answer (bytes) of the stock
  and option services; `indexes` is a list of (code, records), each record a
  list of (id, text) items (text None: a `<Value/>` without text; the id None:
  an Item without Id).  `xml_rows(rows, code, ids, minute=True)` makes the
  records from row dicts keyed by field name (`trade_date` a Timestamp, written
  in the decimal minute form, or as "%Y%m%d" when `minute` is false; other
  values written with str()).
- `futures_answer(rows, code="IF1909", error=None, binary=False)`: the JSON
  text of the futures services from row dicts keyed by field id; a Timestamp
  under "1" becomes a minute code (`binary`) or a "%Y%m%d%H%M%S" text.
- `minute_code(ts)`, `decimal_minute(ts)`: the services' time forms.

Fixture `quote_relay`: the process's `qz_api` pointed at a fake SDK service
whose "corvane_request" answers per quote service:
- `relay.answer(service, body, *later)` sets the answer of a service: body
  for the next call, then each of `later` in turn; the last one stays;
- `relay.fail_next(n)` makes the next n relay calls fail (status 500, which
  the client raises as APIException);
- `relay.calls` lists each relay call as (service, url, data), in order.

Instrument records (the host's `Instrument`): `stock_instrument()`,
`futures_instrument(market="CFFEX")`, `option_instrument()`, and
`bare_instrument(order_book_id)`, which has no `market_hq` or `symbol_hq`.
"""
import json
import threading

import pytest

STOCK_IDS = {"ticker": "5", "trade_date": "1", "open": "7", "high": "8", "low": "9", "close": "11",
             "volume": "13", "turnover": "19"}
OPTION_IDS = {"trade_date": "1", "open": "7", "high": "8", "low": "9", "close": "11", "volume": "13",
              "volume_num": "18", "turnover": "19", "settle": "72"}


def minute_code(ts):
    return (ts.year - 1900) << 20 | ts.month << 16 | ts.day << 11 | ts.hour << 6 | ts.minute


def decimal_minute(ts):
    return "%d%02d%02d%02d%02d" % (ts.year - 1990, ts.month, ts.day, ts.hour, ts.minute)


def _item(id_, text):
    head = "<Item>" if id_ is None else '<Item Id="%s">' % id_
    value = "<Value/>" if text is None else "<Value>%s</Value>" % text
    return head + value + "</Item>"


def xml_answer(indexes, head='<?xml version="1.0" encoding="GB2312"?>'):
    parts = [head, "<Root><DataResult>"]
    for code, records in indexes:
        parts.append("<CodeIndex>" if code is None else '<CodeIndex Code="%s">' % code)
        for record in records:
            parts.append("<Record>" + "".join(_item(i, t) for i, t in record) + "</Record>")
        parts.append("</CodeIndex>")
    parts.append("</DataResult></Root>")
    return "".join(parts).encode("gb2312")


def xml_rows(rows, ids=STOCK_IDS, minute=True):
    records = []
    for row in rows:
        record = []
        for name, value in row.items():
            if name == "trade_date" and hasattr(value, "hour"):
                value = decimal_minute(value) if minute else value.strftime("%Y%m%d")
            record.append((ids[name], None if value is None else str(value)))
        records.append(record)
    return records


def futures_answer(rows, code="IF1909", error=None, binary=False):
    table = []
    for row in rows:
        record = {}
        for id_, value in row.items():
            if id_ == "1" and hasattr(value, "hour"):
                value = minute_code(value) if binary else value.strftime("%Y%m%d%H%M%S")
            record[id_] = value
        table.append(record)
    return json.dumps({"error": error, "result": {"data": [{"4": code, "table": table}]}}, ensure_ascii=False)


class QuoteRelay:
    def __init__(self, fake):
        self._lock = threading.Lock()
        self._answers = {}
        self._failures = 0
        self.calls = []
        fake.answer_with("corvane_request", self._serve)

    def answer(self, service, body, *later):
        with self._lock:
            self._answers[service] = [body, *later]

    def fail_next(self, n=1):
        with self._lock:
            self._failures = n

    def _serve(self, call):
        kwargs = call.kwargs
        with self._lock:
            self.calls.append((kwargs.get("service"), kwargs.get("url"), kwargs.get("data")))
            if self._failures:
                self._failures -= 1
                raise RuntimeError("行情服务暂不可用")
            queue = self._answers[kwargs.get("service")]
            return queue.pop(0) if len(queue) > 1 else queue[0]


@pytest.fixture
def quote_relay(fake_sdk, monkeypatch):
    from zantrix.mod.kelpo.utils import callwire

    fake_sdk.attach(callwire.qz_api, monkeypatch)
    return QuoteRelay(fake_sdk)


def stock_instrument(order_book_id="600000.XSHG", market="SH", symbol="600000", **fields):
    from zantrix.mod.stock.model import Instrument

    return Instrument(order_book_id, "CS", market_hq=market, symbol_hq=symbol, **fields)


def futures_instrument(order_book_id="IF1909", market="CFFEX", symbol="IF1909", **fields):
    from zantrix.mod.stock.model import Instrument

    return Instrument(order_book_id, "FUTURES", market_hq=market, symbol_hq=symbol, **fields)


def option_instrument(order_book_id="10004000.XSHG", market="SHOP", symbol="10004000", **fields):
    from zantrix.mod.stock.model import Instrument

    return Instrument(order_book_id, "OPTION", market_hq=market, symbol_hq=symbol, **fields)


def bare_instrument(order_book_id="000300.XSHG", type="CS"):
    from zantrix.mod.stock.model import Instrument

    return Instrument(order_book_id, type)
