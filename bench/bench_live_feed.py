"""Reading live quote answers into the live frame, without completion:

- a 240-record stock minute answer (GB2312 XML) through
  StockBaseDataRequest.handle_minute, against the same steps in Python
  (xml.etree.ElementTree, float(), the decimal minute form, pandas.DataFrame
  of the row dicts); goal at least 3x;
- a 240-record futures minute answer (JSON, bar times as minute codes)
  through FutureBaseDataRequest.handle_minute, against json.loads, the same
  reading and pandas.DataFrame; goal at least 2x.

The relay is answered in-process (a stand-in client on the request), so only
the reading is compared.  Prints the ratios (Python / ours) of interleaved
rounds: median and min-max spread."""
import json
import os
import sys
import time
import xml.etree.ElementTree as ET

import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved, ratio_line  # noqa: E402

from qzquant.utils.logger import system_log  # noqa: E402
from zantrix.mod.stock.data import live_feed as lf  # noqa: E402
from zantrix.mod.stock.model import Instrument  # noqa: E402

BARS = 240


def minute_times():
    start = pd.Timestamp("2024-08-21 09:31")
    return [start + pd.Timedelta(minutes=i) for i in range(BARS)]


def stock_answer():
    records = []
    for i, ts in enumerate(minute_times()):
        values = [("5", "600000"), ("1", "%d%02d%02d%02d%02d" % (ts.year - 1990, ts.month, ts.day, ts.hour, ts.minute)),
                  ("7", "%.2f" % (10 + i * 0.01)), ("8", "%.2f" % (10.1 + i * 0.01)), ("9", "%.2f" % (9.9 + i * 0.01)),
                  ("11", "%.2f" % (10.05 + i * 0.01)), ("13", str(1000 + i)), ("19", "%.1f" % (10050.5 + i))]
        records.append("<Record>" + "".join('<Item Id="%s"><Value>%s</Value></Item>' % v for v in values) + "</Record>")
    return ('<?xml version="1.0" encoding="GB2312"?><Root><DataResult><CodeIndex Code="SH600000">'
            + "".join(records) + "</CodeIndex></DataResult></Root>").encode("gb2312")


def futures_answer():
    table = []
    for i, ts in enumerate(minute_times()):
        code = (ts.year - 1900) << 20 | ts.month << 16 | ts.day << 11 | ts.hour << 6 | ts.minute
        table.append({"1": code, "7": 3500 + i, "8": 3502 + i, "9": 3498 + i, "11": 3501 + i, "13": 120 + i,
                      "19": 4.2e7 + i, "14": 60, "15": 60 + i, "18": 30, "65": 90000 + i})
    return json.dumps({"error": None, "result": {"data": [{"4": "IF2409", "table": table}]}})


class Relay:
    def __init__(self, answer):
        self.answer = answer

    def corvane_request(self, service, url, data):
        return self.answer


# ---- the same steps in Python ----------------------------------------------------------------

def py_decimal_minute(value):
    s = str(value)
    return pd.Timestamp("%d%s %s" % (int(s[:-8]) + 1990, s[-8:-4], s[-4:]))


def py_stock(answer, fields, ids):
    started = time.time()
    system_log.info("get_live_feed_end", extra={"usetime": time.time() - started, "size": sys.getsizeof(answer),
                                                "tradeType": "stock"})
    root = ET.fromstring(answer.decode("gb2312"))
    rows = []
    result = root.find("DataResult")
    if result is None or len(result) == 0:
        return pd.DataFrame(rows)
    for index in result.findall("CodeIndex"):
        for record in index.findall("Record"):
            row = {"ticker": index.get("Code")}
            for item in record.findall("Item"):
                id_ = item.get("Id")
                if id_ == "5":
                    continue
                try:
                    text = item.find("Value").text
                    value = float(text) if id_ != "1" else py_decimal_minute(int(text))
                except Exception:
                    value = None
                row[fields[ids.index(id_)]] = value
            rows.append(row)
    return pd.DataFrame(rows)


def py_binary_minute(code):
    return pd.Timestamp((code >> 20 & 0xFF) + 1900, code >> 16 & 0xF,
                        code >> 11 & 0x1F, code >> 6 & 0x1F, code & 0x3F)


def py_futures(answer, fields, ids):
    data = json.loads(answer)
    if data["error"] is not None:
        raise ValueError(data["error"])
    first = data["result"]["data"][0]
    rows = []
    for record in first["table"]:
        row = {"ticker": first["4"]}
        for id_, value in record.items():
            if id_ == "5":
                continue
            try:
                value = py_binary_minute(value) if id_ == "1" else float(value)
            except Exception:
                value = None
            row[fields[ids.index(id_)]] = value
        rows.append(row)
    return pd.DataFrame(rows)


def main():
    stock_xml, futures_json = stock_answer(), futures_answer()
    stock = lf.StockBaseDataRequest(Instrument("600000.XSHG", "CS", market_hq="SH", symbol_hq="600000"))
    stock.set_start("20240821093000")
    stock.set_end("20240821150000")
    stock.qz_api = Relay(stock_xml)
    futures = lf.FutureBaseDataRequest(Instrument("IF2409", "FUTURES", market_hq="UGFF", symbol_hq="IF2409"))
    futures.set_start("20240821093000")
    futures.set_end("20240821150000")
    futures.qz_api = Relay(futures_json)

    ours_stock = stock.handle_minute()
    peer_stock = py_stock(stock_xml, lf.STOCK_FIELDS_REMOTE, lf.STOCK_FIELDS_REMOTE_ID)
    pd.testing.assert_frame_equal(ours_stock, peer_stock)
    ours_futures = futures.handle_minute()
    peer_futures = py_futures(futures_json, lf.FUTURE_FIELDS_REMOTE, lf.FUTURE_FIELDS_ID)
    pd.testing.assert_frame_equal(ours_futures, peer_futures)

    times = interleaved({
        "ours_stock": stock.handle_minute,
        "peer_stock": lambda: py_stock(stock_xml, lf.STOCK_FIELDS_REMOTE, lf.STOCK_FIELDS_REMOTE_ID),
        "ours_futures": futures.handle_minute,
        "peer_futures": lambda: py_futures(futures_json, lf.FUTURE_FIELDS_REMOTE, lf.FUTURE_FIELDS_ID),
    })
    system_log.clear()
    print(f"{BARS} records per answer")
    print(ratio_line("stock minute XML", times["peer_stock"], times["ours_stock"], 3))
    print(ratio_line("futures minute JSON", times["peer_futures"], times["ours_futures"], 2))


if __name__ == "__main__":
    main()
