"""The futures account's queries and cancel against the scripted gateway
link stand-in: the records in their key order, streams with empty-result
answers, refusals and broken rows as one-line TradeExceptions with their
failure records."""
import datetime

import pandas as pd
import pytest

from qzquant.utils.logger import system_log, user_log
from support.futures_account import logged
from zantrix.mod.tradeapi.api import dealing_forwards
from zantrix.mod.tradeapi.sdk.utils import NameDict
from zantrix.utils.exception import TradeException

EMPTY = (False, None, "查询结果为空")
TODAY = pd.Timestamp.now().normalize()


def order_row(**over):
    row = {"order_no": "N1", "instrument_id": "rb2405", "volume_total_original": 3, "direction": 2,
           "limit_price": 3500.0, "order_price_type": 1, "insert_date": "20240102", "insert_time": "09:30:01",
           "order_status": "3", "volume_traded": 1, "message": "已报"}
    return {k: v for k, v in dict(row, **over).items() if v is not ...}


def fill_row(**over):
    row = {"order_no": "N1", "instrument_id": "ih2401", "volume": 2, "offset_flag": "0", "direction": 1,
           "price": 2400.0, "trade_date": "20240102", "trade_time": "10:15:00", "commission": 1.5}
    return {k: v for k, v in dict(row, **over).items() if v is not ...}


def ok(row):
    return (True, row, "")


ORDER = {"symbol": "RB2405", "secondary_order_id": "N1", "amount": 3, "side": "SALE", "price": 3500.0,
         "price_type": 1, "datetime": pd.Timestamp("2024-01-02 09:30:01"), "status": "3", "trade_amount": 1,
         "message": "已报"}
FILL = {"symbol": "IH2401", "secondary_order_id": "N1", "amount": 2, "offset_flag": "0", "side": "BUY",
        "trade_price": 2400.0, "datetime": pd.Timestamp("2024-01-02 10:15:00"), "commission": 1.5}


def keys(logger):
    return [(lv, m) for lv, m, _ in logger.records]


def check_records(got, want):
    assert [type(r) for r in got] == [NameDict] * len(want)
    assert [list(r.items()) for r in got] == [list(w.items()) for w in want]


# --- orders and fills ----------------------------------------------------------

LISTINGS = {
    "orders": ("query_order", lambda a: a.get_orders(), order_row, ORDER, "账号委托查询失败", "orders"),
    "fills": ("query_trade", lambda a: a.get_tradelogs(), fill_row, FILL, "账号成交查询失败", "tradelogs"),
}


@pytest.mark.parametrize("listing", LISTINGS)
@pytest.mark.parametrize("stream, count", [
    (["row", "row"], 2),
    ([EMPTY], 0),
    ([], 0),
    (["row", EMPTY, "row"], 2),
    ([EMPTY, "row", (False, None, "结果为空"), EMPTY], 1),
])
def test_listings(futures_account, listing, stream, count):
    op, call, row, record, _, key = LISTINGS[listing]
    api = futures_account()
    api._trader_rpc.stream(op, [ok(row(order_no="N%d" % i)) if a == "row" else a for i, a in enumerate(stream)])
    got = call(api)
    want = [dict(record, secondary_order_id="N%d" % i) for i, a in enumerate(stream) if a == "row"]
    assert len(got) == count
    check_records(got, want)
    assert api._trader_rpc.calls == [(op, {}, {"stream": True})]
    assert logged(system_log) == [("info", key + "_success", {"status": "success"})]


@pytest.mark.parametrize("listing", LISTINGS)
@pytest.mark.parametrize("bad, text, last", [
    ((False, None, "资金账户未登录"), "{label}: 资金账户未登录", "TradeException: {label}: 资金账户未登录"),
    ((False, None, ""), "{label}: 参数输入有误", "TradeException: {label}: 参数输入有误"),
    ((False,), "{label}: 参数输入有误", "TradeException: {label}: 参数输入有误"),
    ((True,), "{label}: KeyError: 'result'", "KeyError: 'result'"),
    ("no time", "{label}: KeyError: '{time}'", "KeyError: '{time}'"),
    ("bad time", "{label}: ValueError: could not convert string to Timestamp",
     "ValueError: could not convert string to Timestamp"),
    ("broken", "{label}: ConnectionError: 断线", "ConnectionError: 断线"),
])
def test_listing_failures_give_one_line_and_drop_the_rows(futures_account, listing, bad, text, last):
    op, call, row, _, label, key = LISTINGS[listing]
    time = "insert_time" if listing == "orders" else "trade_time"
    if bad == "no time":
        bad = ok(row(**{time: ...}))
    elif bad == "bad time":
        bad = ok(row(**{time: "25:99"}))
    elif bad == "broken":
        bad = ConnectionError("断线")               # the stream breaks off
    api = futures_account()
    api._trader_rpc.stream(op, [ok(row()), bad, ok(row())])
    with pytest.raises(TradeException) as raised:
        call(api)
    message = str(raised.value)
    assert message == text.format(label=label, time=time) and "\n" not in message
    ((level, logkey, details),) = logged(system_log)
    assert (level, logkey, list(details)) == ("error", key + "_fail", ["status", "reason"])
    assert details["status"] == "fail"
    assert details["reason"].rstrip("\n").splitlines()[-1].endswith(last.format(label=label, time=time))


def test_the_order_filter_is_plain_equality(futures_account):
    api = futures_account()
    rows = [ok(order_row(order_no="N1")), ok(order_row(order_no=7)), ok(order_row(order_no="N2"))]
    for asked, want in ((None, ["N1", 7, "N2"]), ("", ["N1", 7, "N2"]), ("N2", ["N2"]), (7, [7]), ("7", []),
                        ("n2", [])):
        api._trader_rpc.stream("query_order", rows)
        assert [r.secondary_order_id for r in api.get_orders(asked)] == want
    assert [c[1] for c in api._trader_rpc.calls] == [{}] * 6                    # the number is never sent


def test_secondary_orders_goes_through_get_orders_without_a_limit(futures_account):
    api = futures_account()
    for _ in range(2):
        api._trader_rpc.stream("query_order", [ok(order_row())])
        check_records(api.secondary_orders(), [ORDER])
    assert len(api._trader_rpc.calls) == 2

    class Mine(dealing_forwards.DealingForwards):
        def get_orders(self, order_id=None):
            return ["mine", order_id]

    assert futures_account(cls=Mine).secondary_orders() == ["mine", None]


@pytest.mark.parametrize("over, want", [
    ({"insert_date": ...}, {"datetime": TODAY + pd.Timedelta("09:30:01")}),      # no date: today
    ({"insert_date": ""}, {"datetime": TODAY + pd.Timedelta("09:30:01")}),
    ({"insert_date": 20240102}, {}),                                              # a number, written as text
    ({"order_price_type": ..., "message": ...}, {"price_type": None, "message": None}),
    ({"direction": 3}, {"side": 3}),
    ({"direction": 5}, {"side": "REDEEM"}),
])
def test_order_row_variants(futures_account, over, want):
    api = futures_account()
    api._trader_rpc.stream("query_order", [ok(order_row(**over))])
    (got,) = api.get_orders()
    assert dict(got) == dict(ORDER, **want) and list(got) == list(ORDER)


# --- cancel ----------------------------------------------------------------------

@pytest.mark.parametrize("result, confirmed", [
    ({"order": {"order_no": "N9"}}, "N9"),
    ({"order": {"order_no": ""}}, "N1"),
    ({"order": {}}, "N1"),
])
def test_cancel(futures_account, monkeypatch, result, confirmed):
    class Clock:
        class datetime:
            @staticmethod
            def now():
                return datetime.datetime(2024, 1, 3, 10, 0, 0)

    monkeypatch.setattr(dealing_forwards, "datetime", Clock)
    api = futures_account()
    api._trader_rpc.answer("cancel_order", True, result, "")
    got = api.cancel_order("N1")
    assert type(got) is NameDict and list(got.items()) == [("order_id", confirmed)]
    assert api._trader_rpc.calls == [("cancel_order", {"order_no": "N1"}, {})]
    assert logged(user_log) == [("info", "Order %s 撤单成功, 撤单时间 2024-01-03 10:00:00" % confirmed, None)]
    assert logged(system_log) == [("info", "cancel_success", {"status": "success", "order_no": "N1"})]


@pytest.mark.parametrize("script, text", [
    (("answer", False, None, "订单已成交"), "撤单失败: 订单已成交"),
    (("answer", False, None, "查询结果为空"), "撤单失败: 查询结果为空"),            # no empty case for a cancel
    (("answer", False), "撤单失败: 参数输入有误"),
    (("answer", True, {}, ""), "撤单失败: KeyError: 'order'"),
    (("fail", TimeoutError("超时")), "撤单失败: TimeoutError: 超时"),
])
def test_cancel_failures(futures_account, script, text):
    api = futures_account()
    getattr(api._trader_rpc, script[0])("cancel_order", *script[1:])
    with pytest.raises(TradeException) as raised:
        api.cancel_order(42)
    assert str(raised.value) == text and user_log.records == []
    ((level, key, details),) = logged(system_log)
    assert (level, key, list(details)) == ("error", "cancel_fail", ["status", "order_no", "reason"])
    assert details["order_no"] == 42


# --- funds ------------------------------------------------------------------------

FUNDS_ROW = {"available": 100.0, "curr_margin": 20.0, "market_value": 500.0, "commission": 3.5,
             "frozen_cash": 7.0, "position_profit": -12.0, "close_profit": 30.0}


def test_funds(futures_account):
    api = futures_account()
    api._trader_rpc.answer("query_asset", True, FUNDS_ROW, "")
    funds = api.portfolio
    assert type(funds) is NameDict and list(funds.items()) == [
        ("available_cash", 100.0), ("margin", 20.0), ("market_value", 500.0), ("total_value", 120.0),
        ("transaction_cost", 3.5), ("frozen_cash", 7.0), ("pnl", -12.0), ("realized_pnl", 30.0)]
    assert api._trader_rpc.calls == [("query_asset", {}, {})]
    assert logged(system_log) == [("info", "portfolio_success", {"status": "success"})]
    api._trader_rpc.answer("query_asset", True, {k: v for k, v in FUNDS_ROW.items() if k != "close_profit"}, "")
    assert api.portfolio.realized_pnl is None


@pytest.mark.parametrize("answer, text", [
    ((True, {k: v for k, v in FUNDS_ROW.items() if k != "commission"}, ""), "账号资金查询失败: KeyError: 'commission'"),
    ((True, dict(FUNDS_ROW, available="100"), ""),
     "账号资金查询失败: TypeError: can only concatenate str (not \"float\") to str"),
    ((False, None, "查询结果为空"), "账号资金查询失败: 查询结果为空"),               # no empty case for funds
    ((False, None, ""), "账号资金查询失败: 参数输入有误"),
])
def test_funds_failures_write_the_failure_record_alone(futures_account, answer, text):
    api = futures_account()
    api._trader_rpc.answer("query_asset", *answer)
    with pytest.raises(TradeException) as raised:
        api.portfolio
    assert str(raised.value) == text
    assert keys(system_log) == [("error", "portfolio_fail")]


# --- positions ----------------------------------------------------------------------

def position_row(code="rb2105", direction=2, position=3, cost=3500.0, **over):
    row = {"instrument_id": code, "position": position, "open_volume": 1, "close_volume": 0,
           "posi_direction": direction, "today_position": 1, "use_margin": 1000.0, "frozen_margin": 0.0,
           "average_position_cost": cost, "position_profit": 10.0}
    return {k: v for k, v in dict(row, **over).items() if v is not ...}


LONG_KEYS = ["long_amount", "long_today_amount", "long_margin", "long_frozen_margin", "long_avg_price", "long_pnl"]
SHORT_KEYS = [k.replace("long", "short") for k in LONG_KEYS]
HEAD = ["symbol", "amount", "open_amount", "close_amount"]


def test_positions_of_two_directions(futures_account):
    api = futures_account()
    api._trader_rpc.stream("query_position", [
        ok(position_row(direction=3, position=2, cost=3600.0)), EMPTY, ok(position_row(direction=2, position=3)),
        ok(position_row("ih2401", direction="2", position=1, cost=2400.0))])
    pos = api.positions
    assert list(pos) == ["RB2105", "IH2401"] and type(pos["RB2105"]) is NameDict
    rb = pos["RB2105"]
    assert list(rb) == HEAD + SHORT_KEYS + LONG_KEYS                     # the first direction met comes first
    assert (rb.symbol, rb.amount, rb.open_amount, rb.short_amount, rb.long_amount) == ("RB2105", 5, 2, 2, 3)
    assert (rb.short_avg_price, rb.long_avg_price, rb.long_margin, rb.short_pnl) == (3600.0, 3500.0, 1000.0, 10.0)
    assert list(pos["IH2401"]) == HEAD + LONG_KEYS and pos["IH2401"].long_avg_price == 2400.0
    assert "cost_basis" not in rb and "frozen_amount" not in rb
    assert api._trader_rpc.calls == [("query_position", {}, {"stream": True})]
    assert logged(system_log) == [("info", "positions_success", {"status": "success"})]


@pytest.mark.parametrize("rows, avg", [
    ([(3, 3500.0), (1, 3600.0)], 3525.0),                 # weighted by quantity, not summed
    ([(2, 3500.0), (2, 3501.0)], 3500.5),
    ([(0, 3500.0)], None),                                # no quantity: no average
    ([(0, 3500.0), (0, 3600.0)], None),
])
def test_an_average_cost_over_several_rows(futures_account, rows, avg):
    api = futures_account()
    api._trader_rpc.stream("query_position", [ok(position_row(direction="3", position=p, cost=c)) for p, c in rows])
    rb = api.positions["RB2105"]
    assert rb.short_avg_price == avg and rb.short_amount == sum(p for p, _ in rows)
    assert rb.short_today_amount == len(rows) and rb.short_margin == 1000.0 * len(rows)


@pytest.mark.parametrize("stream", [[], [EMPTY], [EMPTY, EMPTY]])
def test_no_positions(futures_account, stream):
    api = futures_account()
    api._trader_rpc.stream("query_position", stream)
    assert api.positions == {} and keys(system_log) == [("info", "positions_success")]


@pytest.mark.parametrize("row, text", [
    (position_row(direction=9), "账号持仓查询失败: 未知持仓方向: 9"),
    (position_row(direction="long"), "账号持仓查询失败: 未知持仓方向: long"),
    (position_row(direction=True), "账号持仓查询失败: 未知持仓方向: True"),
    (position_row(use_margin=...), "账号持仓查询失败: KeyError: 'use_margin'"),
    (position_row(position="3"), "账号持仓查询失败: TypeError: unsupported operand type(s) for +: 'int' and 'str'"),
])
def test_position_failures(futures_account, row, text):
    api = futures_account()
    api._trader_rpc.stream("query_position", [ok(position_row()), ok(row)])
    with pytest.raises(TradeException) as raised:
        api.positions
    assert str(raised.value) == text
    assert keys(system_log) == [("error", "positions_fail")]
    assert logged(system_log)[0][2]["reason"].rstrip("\n").splitlines()[-1].endswith(text.split(": ", 1)[1])


# --- bank transfers -------------------------------------------------------------------

def transfer_row(**over):
    row = {"future_serial": "T1", "trade_direction": "1", "results": "0", "trade_amount": 10000.0,
           "bank_name": "工商银行", "currency_id": "CNY", "trade_date": "20240102", "trade_time": "10:15:00"}
    return {k: v for k, v in dict(row, **over).items() if v is not ...}


def test_transfers(futures_account):
    api = futures_account()
    api._trader_rpc.stream("query_transfer_serial",
                           [ok(transfer_row()), EMPTY, ok(transfer_row(future_serial="T2", trade_date=...))])
    first, second = api.get_transfers()
    assert type(first) is NameDict and list(first.items()) == [
        ("transfer_id", "T1"), ("transfer_type", "1"), ("transfer_status", "0"), ("cash", 10000.0),
        ("bank_name", "工商银行"), ("currency", "CNY"), ("total_cash", 10000.0),
        ("datetime", pd.Timestamp("2024-01-02 10:15:00"))]
    assert second.transfer_id == "T2" and second.datetime == TODAY + pd.Timedelta("10:15:00")
    assert logged(system_log) == [("info", "transfers_success", {"status": "success"})]


@pytest.mark.parametrize("args, params", [
    (("2024-01-01", "2024-01-31"), {"start_date": "20240101", "end_date": "20240131"}),
    ((datetime.date(2024, 2, 1), pd.Timestamp("2024-02-29 15:00")), {"start_date": "20240201", "end_date": "20240229"}),
    (("20240101", None), {}),
    ((None, "20240131"), {}),
    (("no date at all", None), {}),                       # a lone date is never parsed
    (("", "20240131"), {}),
])
def test_transfer_dates(futures_account, args, params):
    api = futures_account()
    api._trader_rpc.stream("query_transfer_serial", [])
    assert api.get_transfers(*args) == []
    assert api._trader_rpc.calls == [("query_transfer_serial", params, {"stream": True})]
    assert logged(system_log) == [("info", "transfers_success", {"status": "success", **params})]


def test_a_bad_transfer_date_fails_as_itself_unlogged_and_unsent(futures_account):
    api = futures_account()
    with pytest.raises(ValueError):
        api.get_transfers("no date at all", "2024-01-31")
    assert api._trader_rpc.calls == [] and system_log.records == []


@pytest.mark.parametrize("row, text", [
    (transfer_row(bank_name=...), "银证转账查询失败: KeyError: 'bank_name'"),
    (transfer_row(trade_time="not a time"), "银证转账查询失败: ValueError: could not convert string to Timestamp"),
])
def test_transfer_failures(futures_account, row, text):
    api = futures_account()
    api._trader_rpc.stream("query_transfer_serial", [ok(transfer_row()), ok(row)])
    with pytest.raises(TradeException) as raised:
        api.get_transfers("20240101", "20240131")
    assert str(raised.value) == text
    ((level, key, details),) = logged(system_log)
    assert (key, list(details)) == ("transfers_fail", ["status", "start_date", "end_date", "reason"])
