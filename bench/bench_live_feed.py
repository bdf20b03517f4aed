"""Reading live quote answers into the live frame, without completion, at
240, 2,400 and 24,000 records per answer:

- a futures minute answer (JSON, bar times as minute codes) through
  FutureBaseDataRequest.handle_minute, against json.loads then whole
  columns: one numpy array of every record's values (operator.itemgetter
  over the records), the bar times decoded with numpy bit operations, the
  frame from those columns.  Goal: at least 3x at every size.
- a stock minute answer (GB2312 XML) through StockBaseDataRequest.
  handle_minute, against ElementTree then columns the same way (the texts
  of each record's Items, converted column by column by numpy).  Goal: at
  least 3x.

The references take the first record's ids as the columns, which holds for
these answers (every record carries the same ids); the frames are checked
equal to ours at every size before timing.  A second line gives the ratio
against the per-row Python version this benchmark used to race (a dict and
a Timestamp per record, list.index per cell, the frame from row dicts).

The floor beside each ratio is the time merely to have the answer's bytes
(one copy of them); json.loads alone is printed too.  The relay is answered
in-process (a stand-in client on the request), so only the reading is
compared.  Ratios are peer / ours per interleaved round (the order flips
every round): median [min-max].  The machine is shared: see the load
average."""
import json
import operator
import os
import statistics
import sys
import time
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rounds import interleaved, load_line, spread  # noqa: E402

from qzquant.utils.logger import system_log  # noqa: E402
from zantrix.mod.stock.data import live_feed as lf  # noqa: E402
from zantrix.mod.stock.model import Instrument  # noqa: E402

BARS = 240
SIZES = (240, 2_400, 24_000)


def minute_times(n=BARS):
    return pd.Timestamp("2024-08-21 09:31") + pd.to_timedelta(np.arange(n), "min")


def stock_answer(n=BARS):
    records = []
    for i, ts in enumerate(minute_times(n)):
        values = [("5", "600000"), ("1", "%d%02d%02d%02d%02d" % (ts.year - 1990, ts.month, ts.day, ts.hour, ts.minute)),
                  ("7", "%.2f" % (10 + i * 0.01)), ("8", "%.2f" % (10.1 + i * 0.01)), ("9", "%.2f" % (9.9 + i * 0.01)),
                  ("11", "%.2f" % (10.05 + i * 0.01)), ("13", str(1000 + i)), ("19", "%.1f" % (10050.5 + i))]
        records.append("<Record>" + "".join('<Item Id="%s"><Value>%s</Value></Item>' % v for v in values) + "</Record>")
    return ('<?xml version="1.0" encoding="GB2312"?><Root><DataResult><CodeIndex Code="SH600000">'
            + "".join(records) + "</CodeIndex></DataResult></Root>").encode("gb2312")


def futures_answer(n=BARS):
    table = []
    for i, ts in enumerate(minute_times(n)):
        code = (ts.year - 1900) << 20 | ts.month << 16 | ts.day << 11 | ts.hour << 6 | ts.minute
        table.append({"1": code, "7": 3500 + i * 0.2, "8": 3502 + i, "9": 3498.4 + i, "11": 3501 + i, "13": 120 + i,
                      "19": 4.2e7 + i, "14": 60, "15": 60 + i, "18": 30, "65": 90000 + i})
    return json.dumps({"error": None, "result": {"data": [{"4": "IF2409", "table": table}]}})


class Relay:
    def __init__(self, answer):
        self.answer = answer

    def corvane_request(self, service, url, data):
        return self.answer


# ---- the fastest Python formulation: json.loads / ElementTree, then whole columns --------------

def minutes_to_ns(year, month, day, hour, minute):
    months = (year - 1970) * 12 + month - 1
    days = months.astype("M8[M]").astype("M8[D]") + (day - 1).astype("m8[D]")
    return days.astype("M8[ns]") + (hour * 60 + minute).astype("m8[m]")


def binary_minutes(codes):
    codes = codes.astype(np.int64)
    return minutes_to_ns((codes >> 20 & 0xFF) + 1900, codes >> 16 & 0xF, codes >> 11 & 0x1F, codes >> 6 & 0x1F,
                         codes & 0x3F)


def decimal_minutes(values):
    v = values.astype(np.int64)
    return minutes_to_ns(v // 10**8 + 1990, v // 10**6 % 100, v // 10**4 % 100, v // 100 % 100, v % 100)


def columns_frame(ticker, ids, values, names, times):
    """The live frame of a 2-D array of values (one column per id)."""
    columns = {"ticker": np.full(len(values), ticker, dtype=object)}
    for j, id_ in enumerate(ids):
        if id_ == "5":
            continue
        columns[names[id_]] = times(values[:, j]) if id_ == "1" else values[:, j].astype(np.float64)
    return pd.DataFrame(columns)


def peer_futures(answer, names):
    data = json.loads(answer)
    if data["error"] is not None:
        raise ValueError(data["error"])
    first = data["result"]["data"][0]
    table = first["table"]
    ids = list(table[0])
    values = np.array(list(map(operator.itemgetter(*ids), table)), dtype=np.float64)
    return columns_frame(first["4"], ids, values, names, binary_minutes)


def peer_stock(answer, names):
    started = time.time()
    system_log.info("get_live_feed_end", extra={"usetime": time.time() - started, "size": sys.getsizeof(answer),
                                                "tradeType": "stock"})
    root = ET.fromstring(answer.decode("gb2312"))
    index = root.find("DataResult").find("CodeIndex")
    records = [{item.get("Id"): item.findtext("Value") for item in record.findall("Item")}
               for record in index.findall("Record")]
    ids = list(records[0])
    values = np.array(list(map(operator.itemgetter(*ids), records)))
    return columns_frame(index.get("Code"), ids, values, names, decimal_minutes)


# ---- the per-row version this benchmark used to race ---------------------------------------------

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


# ---- the race ------------------------------------------------------------------------------------------

def ranged(request, answer):
    request.set_start("20240821093000")
    request.set_end("20240821150000")
    request.qz_api = Relay(answer)
    return request


def ms(values):
    return statistics.median(values) * 1e3


def line(label, peer, ours):
    med, lo, hi = spread([p / o for p, o in zip(peer, ours)])
    return f"{label}: {med:.1f}x [{lo:.1f}-{hi:.1f}]"


def main():
    futures_names = dict(zip(lf.FUTURE_FIELDS_ID, lf.FUTURE_FIELDS_REMOTE))
    stock_names = dict(zip(lf.STOCK_FIELDS_REMOTE_ID, lf.STOCK_FIELDS_REMOTE))
    print(load_line())
    for n in SIZES:
        stock_xml, futures_json = stock_answer(n), futures_answer(n)
        stock = ranged(lf.StockBaseDataRequest(Instrument("600000.XSHG", "CS", market_hq="SH", symbol_hq="600000")),
                       stock_xml)
        futures = ranged(lf.FutureBaseDataRequest(Instrument("IF2409", "FUTURES", market_hq="UGFF",
                                                             symbol_hq="IF2409")), futures_json)
        ours_stock = stock.handle_minute()
        pd.testing.assert_frame_equal(ours_stock, peer_stock(stock_xml, stock_names))
        pd.testing.assert_frame_equal(ours_stock, py_stock(stock_xml, lf.STOCK_FIELDS_REMOTE, lf.STOCK_FIELDS_REMOTE_ID))
        ours_futures = futures.handle_minute()
        pd.testing.assert_frame_equal(ours_futures, peer_futures(futures_json, futures_names))
        pd.testing.assert_frame_equal(ours_futures, py_futures(futures_json, lf.FUTURE_FIELDS_REMOTE, lf.FUTURE_FIELDS_ID))

        rounds = 15 if n < 24_000 else 9
        t = interleaved({
            "ours_futures": futures.handle_minute,
            "peer_futures": lambda: peer_futures(futures_json, futures_names),
            "old_futures": lambda: py_futures(futures_json, lf.FUTURE_FIELDS_REMOTE, lf.FUTURE_FIELDS_ID),
            "loads": lambda: json.loads(futures_json),
            "json_bytes": lambda: futures_json.encode(),
            "ours_stock": stock.handle_minute,
            "peer_stock": lambda: peer_stock(stock_xml, stock_names),
            "old_stock": lambda: py_stock(stock_xml, lf.STOCK_FIELDS_REMOTE, lf.STOCK_FIELDS_REMOTE_ID),
            "xml_bytes": lambda: bytearray(stock_xml),
        }, rounds=rounds)
        system_log.clear()
        print(f"\n{n:,} records per answer (futures JSON {len(futures_json) / 1e6:.2f} MB, "
              f"stock XML {len(stock_xml) / 1e6:.2f} MB)")
        print(f"  futures minute JSON: ours {ms(t['ours_futures']):.3f} ms, json.loads+columns "
              f"{ms(t['peer_futures']):.3f} ms; " + line("ratio", t["peer_futures"], t["ours_futures"]) +
              " (goal >= 3x)")
        print(f"    floor: the answer's bytes {ms(t['json_bytes']):.3f} ms ({ms(t['ours_futures']) / ms(t['json_bytes']):.0f}x"
              f" of it); json.loads alone {ms(t['loads']):.3f} ms, "
              + line("its ratio to ours", t["loads"], t["ours_futures"]))
        print("    " + line("against the old per-row reference", t["old_futures"], t["ours_futures"]))
        print(f"  stock minute XML: ours {ms(t['ours_stock']):.3f} ms, ElementTree+columns "
              f"{ms(t['peer_stock']):.3f} ms; " + line("ratio", t["peer_stock"], t["ours_stock"]) + " (goal >= 3x)")
        print(f"    floor: the answer's bytes {ms(t['xml_bytes']):.3f} ms")
        print("    " + line("against the old per-row reference", t["old_stock"], t["ours_stock"]))
    print("\n" + load_line())


if __name__ == "__main__":
    main()
