"""Per-call paths of the cash account API against a plain Python version of
the same behaviour, in one run, on an in-process link (no socket, so only
our own work is timed): the holdings query (20 rows), the fills query (20
rows, one pandas Timestamp per row), the vocabulary look-ups, the order push
conversion and the link's request pass-through.  Prints the median time per call of interleaved rounds,
with the min-max spread, and the ratio ours / Python (below 1.0: ours is
faster)."""
import re
import statistics
import sys
import timeit
import traceback
from enum import Enum

import pandas as pd

from rounds import load_line  # noqa: E402

from zantrix.mod.tradeapi.api import dealing_desk as dd
from zantrix.mod.tradeapi.sdk.utils import NameDict
from zantrix.utils.exception import TradeException


class NullLog:
    def info(self, *a, **k):
        pass

    error = info


# ---- the plain Python version ---------------------------------------------
class PySideMixin:
    @classmethod
    def revert(cls, num):
        try:
            return cls(num).name
        except ValueError:
            return num


class PySIDE(PySideMixin, Enum):
    BUY = 0
    SALE = 1
    PURCHASE = 4
    REDEEM = 5
    FINANCE_BUY = 6
    STOCK_SALE = 7
    SALE_REPAY = 8
    BUY_REPAY = 9
    DIRECT_REPAY = 10
    STOCK_REPAY = 11
    STOCK_REPAY_TRANSFER = 14
    STOCK_LEFT_TRANSFER = 15
    IPO = 16


class PyMARKET:
    re_convert = dd.MARKET.re_convert
    re_revert = dd.MARKET.re_revert

    @classmethod
    def convert(cls, symbol):
        for pattern, result in cls.re_convert.items():
            if re.match(pattern, symbol):
                return result
        return None

    @classmethod
    def revert(cls, symbol):
        for pattern, result in cls.re_revert.items():
            if re.match(pattern, symbol):
                return result
        return None


log = NullLog()


def _stamp(date, time):
    text = ("%s " % date) if date else ""
    return pd.Timestamp(text + str(time))


class PyTradeAPI:
    SIDE = PySIDE
    MARKET = PyMARKET

    def __init__(self, link):
        self._trader_rpc = link
        self._account_token = "tok"

    def _get_account_token(self, force=False):
        return self._account_token

    def _query(self, req_type, fun_id, label, ok, fail, pattern, build):
        request = {"ReqType": req_type, "method": "stockqfs",
                   "params": {"FunID": fun_id, "fund_token": self._get_account_token()}}
        details = lambda s: {"status": s, "ReqType": req_type, "method": "stockqfs", "params": {"FunID": fun_id}}
        try:
            reply = self._trader_rpc.call_rpc_json(request)
            result = reply.get("result")
            if not result:
                error = reply.get("error") or {}
                raise TradeException("%s%s): %s" % (label, reply.get("id"), error.get("message") or "参数输入有误"))
            log.info(ok, extra=details("success"))
            return build(result)
        except Exception:
            log.error(fail, extra=details("fail"))
            raise TradeException(pattern % traceback.format_exc())

    def _symbol(self, code):
        market = self.MARKET.revert(code)
        return "%s.%s" % (code, market) if market else code

    @property
    def positions(self):
        def build(result):
            out = {}
            for row in result.get("Array", []):
                mp, cp, amt = row["MarketPrice"], row["CostPrice"], row["ActualAmt"]
                net = row.get("NetMoney")
                rec = NameDict({
                    "symbol": self._symbol(row["SecurityID"]), "name": row["SecurityName"], "amount": amt,
                    "frozen_amount": row["FrozenQty"], "available_amount": row["AvailableStockBalance"],
                    "market_value": row["MarketValue"], "cost_basis": cp, "last_price": mp,
                    "pnl": round(net if net else (mp - cp) * amt, 4),
                    "profit_rate": round((mp - cp) / cp, 4) if cp else None})
                out[rec["symbol"]] = rec
            return out

        return self._query(1202, 500015, "账号持仓查询失败(", "positions_success", "positions_fail",
                           "账号持仓查询失败: %s", build)

    def _trans_order(self, item):
        date = item["OrderDate"]
        return NameDict({
            "symbol": self._symbol(item["SecurityID"]), "name": item["SecurityName"],
            "secondary_order_id": item["OrderID"], "amount": item["OrderQty"], "side": self.SIDE.revert(item["Side"]),
            "price": item["OrderPrice"], "price_type": item["OrderType"],
            "datetime": pd.Timestamp(("%s " % date if date else "") + str(item["OrderEntryTime"])),
            "status": item.get("OrderStatusMsg"), "trade_amount": item["TradeVolume"], "trade_price": item["AvgPx"]})

    def get_tradelogs(self):
        def build(result):
            return [NameDict({
                "symbol": self._symbol(row["SecurityID"]), "name": row["SecurityName"],
                "secondary_order_id": row["OrderID"], "amount": row["TradeVolume"],
                "side": self.SIDE.revert(row["Side"]), "trade_price": row["AvgPx"],
                "datetime": _stamp(row.get("SettleDate"), row["TransactTime"]), "commission": row["Commission"]})
                for row in result.get("Array", [])]

        return self._query(1203, 500014, "账号成交查询失败(", "tradelogs_success", "tradelogs_fail",
                           "账号成交查询失败: %s", build)


# ---- the run ----------------------------------------------------------------
HOLDINGS = [{"SecurityID": "%06d" % (600000 + i), "SecurityName": "s", "ActualAmt": 100 + i, "FrozenQty": 0,
             "AvailableStockBalance": 100, "MarketValue": 1000.0, "CostPrice": 10.0 + i / 7,
             "MarketPrice": 10.5 + i / 9, "NetMoney": (i % 2) * 12.345678} for i in range(20)]
FILLS = [{"SecurityID": "%06d" % (i + 1), "SecurityName": "s", "OrderID": str(i), "TradeVolume": 100,
          "Side": i % 3, "AvgPx": 10.0, "SettleDate": "20240102", "TransactTime": "09:31:%02d" % i,
          "Commission": 5} for i in range(20)]


class Session:
    def request_json(self, args):
        return args


class PyLink:
    def __init__(self):
        self.session = Session()

    def call_rpc_json(self, args):
        return self.session.request_json(args=args)


class Link:
    replies = {1202: {"id": 1, "result": {"Array": HOLDINGS}}, 1203: {"id": 2, "result": {"Array": FILLS}}}

    def call_rpc_json(self, args):
        return self.replies[args["ReqType"]]


def main(rounds=15):
    print(load_line())
    dd.system_log = NullLog()
    ours = dd.TradeAPI.__new__(dd.TradeAPI)
    ours.__dict__.update(account_id="A", _trader_rpc=Link(), timeout=6, _trade_type="0", _account_token="tok")
    peer = PyTradeAPI(Link())
    assert ours.positions == peer.positions and ours.get_tradelogs() == peer.get_tradelogs()

    report = {"SecurityID": "000001", "SecurityName": "s", "OrderID": "O7", "OrderQty": 100, "Side": 0,
              "OrderPrice": 12.3, "OrderType": 0, "OrderDate": "20240102", "OrderEntryTime": "10:00:00",
              "OrderStatusMsg": "已报", "TradeVolume": 0, "AvgPx": 0}
    assert ours._trans_order(report) == peer._trans_order(report)
    from zantrix.mod.tradeapi.sdk.vq_client import LumoraClient

    link = LumoraClient.__new__(LumoraClient)
    link.session = Session()
    py_link = PyLink()
    request = {"ReqType": 1}
    cases = [
        ("LumoraClient.call_rpc_json", lambda: link.call_rpc_json(request), lambda: py_link.call_rpc_json(request),
         50000),
        ("positions (20 rows)", lambda: ours.positions, lambda: peer.positions, 200),
        ("get_tradelogs (20 rows)", ours.get_tradelogs, peer.get_tradelogs, 50),
        ("_trans_order (one push)", lambda: ours._trans_order(report), lambda: peer._trans_order(report), 2000),
        ("MARKET.revert", lambda: dd.MARKET.revert("600000"), lambda: PyMARKET.revert("600000"), 20000),
        ("SIDE.revert (listed)", lambda: dd.SIDE.revert(6), lambda: PySIDE.revert(6), 20000),
        ("SIDE.revert (unlisted)", lambda: dd.SIDE.revert(3), lambda: PySIDE.revert(3), 20000),
    ]
    print("%-26s %12s %12s %8s   (median of %d interleaved rounds; min-max)" % ("call", "ours", "python", "ratio",
                                                                              rounds))
    for name, a, b, n in cases:
        ta, tb = [], []
        for i in range(rounds):
            for side in ("ab" if i % 2 == 0 else "ba"):  # the order flips every other round
                if side == "a":
                    ta.append(timeit.timeit(a, number=n) / n)
                else:
                    tb.append(timeit.timeit(b, number=n) / n)
        ratios = [x / y for x, y in zip(ta, tb)]
        print("%-26s %9.2f us %9.2f us %8.2f   (%.2f-%.2f)" % (
            name, statistics.median(ta) * 1e6, statistics.median(tb) * 1e6, statistics.median(ratios),
            min(ratios), max(ratios)))


if __name__ == "__main__":
    sys.exit(main())
