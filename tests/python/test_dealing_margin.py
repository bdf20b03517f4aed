"""The margin account API against the fake desktop client, reached through
the real TraderRPC link."""
import collections

import pandas as pd

import pytest

from qzquant.utils.logger import system_log
from zantrix.mod.kelpo.utils import ratelimit
from zantrix.mod.tradeapi.api import dealing_desk as dd
from zantrix.mod.tradeapi.api import dealing_margin as dm
from zantrix.mod.tradeapi.api.dealing_margin import MARKET, DealingMargin
from zantrix.utils.exception import TradeException

ABSENT = object()
LIMIT_TEXT = "该查询函数使用最小间隔为3秒，请稍后重试。"


@pytest.fixture(autouse=True)
def _clock(limit_clock):
    return limit_clock  # the limiters live for the process: a fresh stretch of time per test


def clean(row):
    return {k: v for k, v in row.items() if v is not ABSENT}


def position_row(code="600000", **over):
    return clean(dict({"SecurityID": code, "Symbol": "浦发银行", "ActualAmt": 300, "FrozenAmt": 0,
                       "AvailableAmt": 300, "OutMainCntryUIndex": 3150.0, "AvgPx": 10.0, "LastPx": 10.5}, **over))


def order_row(**over):
    return clean(dict({"SecurityID": "600000", "Symbol": "浦发银行", "OrderID": "M1", "OrderQty": 100, "Side": 6,
                       "Price": 10.5, "OrderTypeMsg": "限价", "TradeDate": "20240102", "OrderEntryTime": "09:30:00",
                       "OrderStatusMsg": "已成", "TradeVolume": 100, "AvgPx": 10.5}, **over))


def fill_row(**over):
    return clean(dict({"SecurityID": "000001", "Symbol": "平安银行", "OrderID": "M2", "TradeVolume": 200,
                       "Side": 1, "AvgPx": 12.3, "SettleDate": "20240102", "TransactTime": "10:01:02"}, **over))


def logged():
    return [(lv, m, kw["extra"]) for lv, m, kw in system_log.records]


def request(req_type, fun_id, token="tok-A1-credit"):
    return {"ReqType": req_type, "method": "stockqfs", "params": {"FunID": fun_id, "fund_token": token}}


# --- the module and the class ----------------------------------------------


def test_module_takes_its_names_from_dealing_desk():
    assert dm.__all__ == ["DealingMargin"]
    for name in ("TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit"):
        assert getattr(dm, name) is getattr(dd, name)
    assert issubclass(DealingMargin, dd.TradeAPI) and issubclass(MARKET, dd.TradeAPI.MARKET)
    assert DealingMargin.MARKET is MARKET and "re_revert" not in vars(MARKET)
    members = [k for k in vars(DealingMargin) if k == "__init__" or not k.startswith("__")]
    assert members == ["MARKET", "__init__", "portfolio", "positions", "get_tradelogs", "secondary_orders",
                       "get_stocks"]


def test_credit_table_is_an_ordered_mapping_and_the_reverse_one_inherited():
    assert type(MARKET.re_convert) is dict
    assert list(MARKET.re_convert.items()) == [
        (r"^(.+)\.SZ$", 81), (r"^(.+)\.SH$", 82), (r"^(1.+)\.OF$", 81), (r"^(5.+)\.OF$", 82)]
    assert MARKET.re_revert is dd.TradeAPI.MARKET.re_revert
    assert MARKET.revert("000300") == "SZ" and MARKET.revert("430047") == "BJ"


@pytest.mark.parametrize("form", [dict, collections.OrderedDict, tuple])
def test_derived_credit_market(form):
    class CREDIT(MARKET):
        re_convert = form([(r"^(.+)\.SH$", 92)])

    assert CREDIT.convert("600000.SH") == 92 and CREDIT.convert("000001.SZ") is None
    assert CREDIT.revert("600000") == "SH"


@pytest.mark.parametrize("symbol,margin,cash", [
    ("600000.SH", 82, 2), ("000001.SZ", 81, 1), ("110011.OF", 81, 1), ("510300.OF", 82, 2),
    ("830799.BJ", None, 3), ("600000", None, None), ("600000.sh", None, None)])
def test_market_convert_against_the_base(symbol, margin, cash):
    assert MARKET.convert(symbol) == margin and dd.TradeAPI.MARKET.convert(symbol) == cash


def test_construction_and_the_token_on_the_first_query_only(trader_link):
    trader_link.reply(1205, {"id": 2, "result": {"Array": [{"EnableBalance": 1.0, "FundAsset": 2.0}]}})
    api = DealingMargin(account_id="A1")
    assert (api._trade_type, api._account_token, api.account_id, api.timeout) == ("2", None, "A1", 6)
    assert api._trader_rpc is dd.TraderRPC._instance and trader_link.requests == []
    api.portfolio
    api.portfolio
    assert trader_link.requests == [{"ReqType": 594177, "params": {"action": "getOnlineAccount"}},
                                    request(1205, 501001), request(1205, 501001)]


@pytest.mark.parametrize("call,req_type,fun_id", [
    (lambda a: a.portfolio, 1205, 501001), (lambda a: a.positions, 1206, 501002),
    (lambda a: a.get_tradelogs(), 1208, 501004), (lambda a: a.secondary_orders(), 1204, 500013),
    (lambda a: a.get_stocks(), 1435, 501005)])
def test_exact_requests(trader_link, call, req_type, fun_id):
    trader_link.reply(req_type, {"id": 3, "result": {"Array": [{"EnableBalance": 1, "FundAsset": 1}]}
                                 if req_type == 1205 else {"Array": []}})
    call(DealingMargin("A1"))
    (sent,) = trader_link.sent(req_type)
    assert sent == request(req_type, fun_id) and list(sent) == ["ReqType", "method", "params"]
    assert list(sent["params"]) == ["FunID", "fund_token"]


def test_token_failure_passes_unchanged(trader_link):
    api = DealingMargin(1)  # a number never equals the listed text id
    with pytest.raises(TradeException) as info:
        api.portfolio
    assert str(info.value) == "获取账户(1)：失败(该账户不存在!)."
    assert system_log.records == [] and trader_link.sent(1205) == []


# --- funds ----------------------------------------------------------------


def test_funds_defaults_and_a_kept_null(trader_link):
    rows = [{"EnableBalance": 100.0, "FundAsset": 150.0, "FrozenBalance": None}, {"EnableBalance": 1, "FundAsset": 1}]
    trader_link.reply(1205, {"id": 2, "result": {"Array": rows}})
    funds = DealingMargin("A1").portfolio
    assert list(funds.items()) == [
        ("available_cash", 100.0), ("market_value", 0), ("total_value", 150.0), ("frozen_cash", None),
        ("finance_debt", 0), ("stock_debt", 0), ("total_debt", 0), ("net_assets", 0), ("finance_available", 0),
        ("available_margin", 0)]
    assert type(funds.market_value) is int
    assert logged() == [("info", "portfolio_success",
                         {"status": "success", "ReqType": 1205, "method": "stockqfs", "params": {"FunID": 501001}})]


@pytest.mark.parametrize("result,text", [
    ({"Array": [{"EnableBalance": 1.0}]}, "账号资金查询失败: KeyError: 'FundAsset'"),
    ({"Array": []}, "账号资金查询失败: IndexError: list index out of range"),
    ({"other": 1}, "账号资金查询失败: KeyError: 'Array'"),
])
def test_unusable_funds_rows_give_one_line_and_the_failure_record_alone(trader_link, result, text):
    trader_link.reply(1205, {"id": 2, "result": result})
    with pytest.raises(TradeException) as info:
        DealingMargin("A1").portfolio
    assert str(info.value) == text
    ((level, key, extra),) = logged()
    assert (level, key, extra["status"], list(extra)) == ("error", "portfolio_fail", "fail",
                                                         ["status", "ReqType", "method", "params", "reason"])
    assert extra["params"] == {"FunID": 501001}
    assert extra["reason"].rstrip().endswith(text.split(": ", 1)[1])


@pytest.mark.parametrize("reply,text", [
    ({"id": 7, "error": {"message": "M"}}, "账号资金查询失败(7): M"),
    ({"id": 7, "result": {}, "error": {"message": ""}}, "账号资金查询失败(7): 参数输入有误"),
    ({"result": None}, "账号资金查询失败(None): 参数输入有误"),
])
def test_refused_reply_gives_its_own_text(trader_link, reply, text):
    trader_link.reply(1205, reply)
    with pytest.raises(TradeException) as info:
        DealingMargin("A1").portfolio
    assert str(info.value) == text
    ((level, key, extra),) = logged()
    assert (level, key) == ("error", "portfolio_fail") and extra["reason"].rstrip().endswith(text)


def test_link_failure_is_labelled_with_its_kind(trader_link):
    api = DealingMargin("A1")
    api._get_account_token()

    class Broken:
        def call_rpc_json(self, args):
            raise ConnectionResetError("peer gone")

    api._trader_rpc = Broken()
    with pytest.raises(TradeException) as info:
        api.positions
    assert str(info.value) == "账号持仓查询失败: ConnectionResetError: peer gone"
    assert isinstance(info.value.__cause__, ConnectionResetError)
    reason = logged()[0][2]["reason"]
    assert "call_rpc_json" in reason and reason.rstrip().endswith("ConnectionResetError: peer gone")


def test_no_record_or_text_holds_the_token(trader_link):
    trader_link.reply(1205, {"id": 7, "error": {"message": "M"}})
    trader_link.reply(1206, {"id": 8, "result": {"Array": [position_row(AvgPx="x")]}})
    api = DealingMargin("A1")
    for read in (lambda: api.portfolio, lambda: api.positions):
        with pytest.raises(TradeException) as info:
            read()
        assert "tok-A1-credit" not in str(info.value)
    assert "tok-A1-credit" not in repr(system_log.records)
    assert trader_link.sent(1206)[0]["params"]["fund_token"] == "tok-A1-credit"


# --- positions --------------------------------------------------------------


def test_positions_keys_and_duplicates(trader_link):
    rows = [position_row("600000", ActualAmt=100), position_row("000001"), position_row("830799"),
            position_row("200002"), position_row("130001"), position_row("600000", ActualAmt=500)]
    trader_link.reply(1206, {"id": 3, "result": {"Array": rows}})
    pos = DealingMargin("A1").positions
    assert list(pos) == ["600000.SH", "000001.SZ", "830799.BJ", "200002", "130001"]
    assert pos["600000.SH"].amount == 500 and all(r.symbol == k for k, r in pos.items())
    assert list(pos["200002"]) == ["symbol", "name", "amount", "frozen_amount", "available_amount", "market_value",
                                   "cost_basis", "last_price", "pnl", "profit_rate"]
    assert [m for _, m, _ in logged()] == ["positions_success"]


@pytest.mark.parametrize("over,pnl,rate", [
    ({}, 150.0, 0.05),
    ({"NetMoney": 0}, 150.0, 0.05),
    ({"NetMoney": 12.345678}, 12.3457, 0.05),
    ({"NetMoney": 0.03125}, 0.0312, 0.05),
    ({"NetMoney": 0.00005}, 0.0001, 0.05),
    ({"NetMoney": 25}, 25, 0.05),
    ({"AvgPx": 0}, 3150.0, None),
    ({"AvgPx": 0, "NetMoney": 7.123456}, 7.1235, None),
    ({"AvgPx": 8, "LastPx": 10, "ActualAmt": 3}, 6, 0.25),
])
def test_pnl_and_profit_rate(trader_link, over, pnl, rate):
    trader_link.reply(1206, {"id": 3, "result": {"Array": [position_row(**over)]}})
    rec = DealingMargin("A1").positions["600000.SH"]
    assert rec.pnl == pnl and type(rec.pnl) is type(pnl)
    assert rec.profit_rate == rate and type(rec.profit_rate) is type(rate)


@pytest.mark.parametrize("result", [{"x": 1}, {"Array": []}])
def test_positions_without_rows(trader_link, result):
    trader_link.reply(1206, {"id": 3, "result": result})
    assert DealingMargin("A1").positions == {}


@pytest.mark.parametrize("row,tail", [(position_row(LastPx="10.5"), "TypeError"),
                                       (position_row(AvgPx="10"), "TypeError"),
                                       (position_row(FrozenAmt=ABSENT), "KeyError: 'FrozenAmt'"),
                                       (position_row(600000), "TypeError")])
def test_unusable_position_rows(trader_link, row, tail):
    trader_link.reply(1206, {"id": 3, "result": {"Array": [position_row(), row]}})
    with pytest.raises(TradeException) as info:
        DealingMargin("A1").positions
    assert str(info.value).startswith("账号持仓查询失败: " + tail) and "\n" not in str(info.value)
    assert [m for _, m, _ in logged()] == ["positions_fail"]


# --- orders, fills, marginable stocks ---------------------------------------


def test_order_records(trader_link):
    rows = [order_row(), order_row(Side="0", TradeDate=ABSENT, OrderTypeMsg=ABSENT, OrderStatusMsg=ABSENT),
            order_row(Side=3, TradeDate="", OrderEntryTime="", SecurityID="200002")]
    trader_link.reply(1204, {"id": 4, "result": {"Array": rows}})
    first, second, third = DealingMargin("A1").secondary_orders()
    assert list(first.items()) == [
        ("symbol", "600000.SH"), ("name", "浦发银行"), ("secondary_order_id", "M1"), ("amount", 100),
        ("side", "FINANCE_BUY"), ("price", 10.5), ("price_type", "限价"),
        ("datetime", pd.Timestamp("2024-01-02 09:30:00")), ("status", "已成"), ("trade_amount", 100),
        ("trade_price", 10.5)]
    assert (second.side, second.price_type, second.status) == ("0", None, None)
    assert second.datetime == pd.Timestamp("09:30:00")
    assert (third.symbol, third.side) == ("200002", 3) and third.datetime is pd.NaT
    assert [m for _, m, _ in logged()] == ["orders_success"]


def test_fill_and_stock_records(trader_link):
    trader_link.reply(1208, {"id": 5, "result": {"Array": [fill_row(), fill_row(SettleDate=ABSENT)]}})
    trader_link.reply(1435, {"id": 6, "result": {"Array": [{"SecurityID": "688981", "Symbol": "中芯国际",
                                                            "MarketName": "上海", "Extra": 1}]}})
    api = DealingMargin("A1")
    first, second = api.get_tradelogs()
    assert list(first.items()) == [
        ("symbol", "000001.SZ"), ("name", "平安银行"), ("secondary_order_id", "M2"), ("amount", 200),
        ("side", "SALE"), ("trade_price", 12.3), ("datetime", pd.Timestamp("2024-01-02 10:01:02"))]
    assert second.datetime == pd.Timestamp("10:01:02")
    (stock,) = api.get_stocks()
    assert list(stock.items()) == [("symbol", "688981.SH"), ("name", "中芯国际"), ("market", "上海")]
    api.get_stocks()  # no limit on these two
    api.get_tradelogs()
    assert [m for _, m, _ in logged()] == ["tradelogs_success", "stocks_success", "stocks_success",
                                           "tradelogs_success"]


@pytest.mark.parametrize("call,req_type,row,key,label", [
    (lambda a: a.secondary_orders(), 1204, order_row, "AvgPx", "账号委托查询失败"),
    (lambda a: a.get_tradelogs(), 1208, fill_row, "TransactTime", "账号成交查询失败"),
    (lambda a: a.get_stocks(), 1435, lambda **o: clean(dict({"SecurityID": "1", "Symbol": "s",
                                                              "MarketName": "m"}, **o)), "MarketName", "标的查询失败"),
])
def test_listing_row_missing_a_strict_field(trader_link, call, req_type, row, key, label):
    trader_link.reply(req_type, {"id": 5, "result": {"Array": [row(), row(**{key: ABSENT})]}})
    with pytest.raises(TradeException) as info:
        call(DealingMargin("A1"))
    assert str(info.value) == "%s: KeyError: '%s'" % (label, key)
    assert [lv for lv, _, _ in logged()] == ["error"]


def test_unreadable_time_fails_the_listing(trader_link):
    trader_link.reply(1208, {"id": 5, "result": {"Array": [fill_row(TransactTime="later")]}})
    with pytest.raises(TradeException, match="^账号成交查询失败: "):
        DealingMargin("A1").get_tradelogs()


def test_refused_listing_reply(trader_link):
    trader_link.reply(1435, {"id": 9, "result": {}, "error": {"message": "无权限"}})
    with pytest.raises(TradeException) as info:
        DealingMargin("A1").get_stocks()
    assert str(info.value) == "标的查询失败(9): 无权限"


# --- the rate limit ---------------------------------------------------------


def test_one_limiter_for_every_margin_object_apart_from_the_base(trader_link, limit_clock):
    trader_link.reply(1204, {"id": 4, "result": {"Array": []}})
    assert DealingMargin("A1").secondary_orders() == []
    dd.TradeAPI("A1").secondary_orders()  # the cash account's limiter counts apart
    limit_clock.advance(2.5)
    other = DealingMargin("B2")
    sent = len(trader_link.requests)
    system_log.clear()
    with pytest.raises(ratelimit.RateLimitException) as info:
        other.secondary_orders()
    assert str(info.value) == LIMIT_TEXT
    assert len(trader_link.requests) == sent and system_log.records == [] and other._account_token is None
    assert DealingMargin.secondary_orders.__name__ == "secondary_orders"


def test_sleep_on_limit_waits(trader_link, limit_clock):
    trader_link.reply(1204, {"id": 4, "result": {"Array": []}})
    api = DealingMargin("A1")
    api.secondary_orders()
    limit_clock.advance(0.5)
    assert api.secondary_orders(sleep_on_limit=True) == []
    assert limit_clock.sleeps == [2.5] and len(trader_link.sent(1204)) == 2


# --- inherited operations -----------------------------------------------------


def test_inherited_instruction_orders_use_the_margin_token(trader_link):
    trader_link.reply(151553, {"id": 6, "result": {"orders": [
        {"security": "600000", "instructionid": "I1", "orderid": "O1", "qty": 1, "side": 6, "price": 1,
         "pricetype": 0, "date": "", "time": "10:00", "qtycancel": 0, "qtytrade": 0, "avgpx": 0,
         "fund_token": "tok-A1-credit"},
        {"fund_token": "tok-A1"}]}})
    (rec,) = DealingMargin("A1").get_orders()
    assert (rec.symbol, rec.side, rec.price_type) == ("600000.SH", "FINANCE_BUY", "限价单")


# --- end to end: bound as the real-time mod's trade_api -----------------------


def test_bound_to_the_realtime_mod(trader_link, realtime_run):
    from qzquant.utils.logger import user_system_log
    from zantrix.mod.realtime import equity_facade
    from zantrix.mod.stock.position_model.equity_book import EquityBook

    trader_link.reply(1205, {"id": 2, "result": {"Array": [
        {"EnableBalance": 800.0, "FundAsset": 5000.0, "FrozenBalance": 200.0}]}})
    trader_link.reply(1206, {"id": 3, "result": {"Array": [
        position_row("600000", ActualAmt=300, FrozenAmt=100, AvailableAmt=150, AvgPx=10.0),
        position_row("000001", ActualAmt=200, AvgPx=12.5)]}})
    run = realtime_run()
    run.stock("000001.XSHE", 100, 9.5, 9.75)                   # not held at the broker under this code
    run.start(trade_api=DealingMargin("A1"))
    assert equity_facade.sync_trade_api() is True
    account = run.stock_account
    assert (account._total_cash, account._frozen_cash) == (1000.0, 200.0)
    assert list(account.positions) == ["600000.SH", "000001.SZ"]
    pos = account.positions["600000.SH"]
    assert type(pos) is EquityBook
    assert [vars(pos)[k] for k in ("_quantity", "_avg_price", "_non_closable", "_frozen", "_transaction_cost")] == \
        [300, 10.0, 50, 100, 0]
    assert pos.sellable == 150
    assert len(trader_link.sent(1205)) == 1 and len(trader_link.sent(1206)) == 1

    run.fill("000001.XSHE", -100, 10.5)                        # the margin API places no orders
    assert user_system_log.messages("warning") == [
        "realtime_trade订单(000001.XSHE 数量:-100 价格:10.5)执行失败,失败原因: "
        "'DealingMargin' object has no attribute 'order'"]
