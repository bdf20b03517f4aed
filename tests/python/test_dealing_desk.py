"""The cash stock account API against the fake desktop client: the module,
its vocabularies, the one link, the account token, the queries (funds,
holdings, fills, broker and instruction orders), the rate limit and the
order pushes."""
import collections
import gc
import sys
import threading

import pandas as pd

import pytest

from qzquant.utils.logger import system_log
from support.fake_desk import ACCOUNTS, wait_for
from zantrix.mod.kelpo.utils import ratelimit
from zantrix.mod.tradeapi.api import dealing_desk as dd
from zantrix.mod.tradeapi.api.dealing_desk import MARKET, PRICETYPE, SIDE, TradeAPI, TraderRPC
from zantrix.mod.tradeapi.sdk.utils import NameDict
from zantrix.mod.tradeapi.sdk.vq_client import LumoraClient
from zantrix.utils.exception import TradeException

ABSENT = object()
TOKEN_REQUEST = {"ReqType": 594177, "params": {"action": "getOnlineAccount"}}


def funds_request(token="tok-A1"):
    return {"ReqType": 1201, "method": "stockqfs", "params": {"FunID": 500016, "fund_token": token}}


def holding_row(code="600000", **over):
    row = {"SecurityID": code, "SecurityName": "浦发银行", "ActualAmt": 200, "FrozenQty": 0,
           "AvailableStockBalance": 200, "MarketValue": 2100.0, "CostPrice": 10.0, "MarketPrice": 10.5}
    row.update(over)
    return {k: v for k, v in row.items() if v is not ABSENT}


def records():
    return [(lv, m, kw["extra"]) for lv, m, kw in system_log.records]


# --- the module ---------------------------------------------------------------


def test_module_make_up():
    assert dd.__all__ == ["TradeAPI"]
    assert dd.NameDict is NameDict and dd.TradeException is TradeException
    assert dd.system_log is system_log and dd.LumoraClient is LumoraClient
    assert TraderRPC._instance is None
    members = [k for k in vars(TradeAPI) if k in ("__init__", "__del__") or not k.startswith("__")]
    assert members == ["SIDE", "MARKET", "PRICETYPE", "__init__", "_get_account_token", "__del__", "portfolio",
                       "positions", "get_tradelogs", "secondary_orders", "_trans_inst", "get_orders",
                       "_trans_order", "register_push"]
    assert TradeAPI.SIDE is SIDE and TradeAPI.MARKET is MARKET and TradeAPI.PRICETYPE is PRICETYPE


def test_name_dict_reads_by_key_and_attribute():
    rec = NameDict({"b": 1, "a": None})
    assert list(rec) == ["b", "a"] and rec.b == 1 and rec["a"] is None
    with pytest.raises(AttributeError):
        rec.c


# --- vocabularies -------------------------------------------------------------


def test_side_is_an_enum_on_the_mixin():
    import enum

    assert SIDE.__mro__[1:3] == (dd.SideMixin, enum.Enum)
    assert [(m.name, m.value) for m in SIDE] == [
        ("BUY", 0), ("SALE", 1), ("PURCHASE", 4), ("REDEEM", 5), ("FINANCE_BUY", 6), ("STOCK_SALE", 7),
        ("SALE_REPAY", 8), ("BUY_REPAY", 9), ("DIRECT_REPAY", 10), ("STOCK_REPAY", 11),
        ("STOCK_REPAY_TRANSFER", 14), ("STOCK_LEFT_TRANSFER", 15), ("IPO", 16)]

    class OTHER(dd.SideMixin, enum.Enum):
        OPEN = 48

    assert OTHER.revert(48) == "OPEN" and OTHER.revert(0) == 0


@pytest.mark.parametrize("code,expected", [(0, "BUY"), (16, "IPO"), (2, 2), (0.0, "BUY"), ("0", "0"), (None, None)])
def test_side_revert(code, expected):
    got = SIDE.revert(code)
    assert got == expected and type(got) is type(expected)


def test_side_revert_absorbs_only_value_errors():
    class Picky(dd.SideMixin):
        def __init__(self, num):
            raise KeyError(num)

    with pytest.raises(KeyError):
        Picky.revert(1)


@pytest.mark.parametrize("symbol,expected", [
    ("000300.SH", 2), ("000001.SZ", 1), ("830799.BJ", 3), ("110011.OF", 1), ("510300.OF", 2), ("210011.OF", None),
    ("1.OF", None), ("000001.sz", None), (".SZ", None), ("000300", None), ("000300.SH.SZ", 1)])
def test_market_convert(symbol, expected):
    assert MARKET.convert(symbol) == expected


@pytest.mark.parametrize("code,expected", [
    ("000300", "SZ"), ("120001", "SZ"), ("300750", "SZ"), ("159915", "SZ"), ("188000", "SZ"),
    ("110011", "SH"), ("600000", "SH"), ("688981", "SH"), ("689009", "SH"), ("510300", "SH"),
    ("430047", "BJ"), ("830799", "BJ"), ("900901", "BJ"),
    ("200002", None), ("700001", None), ("680001", None), ("00", None), ("600000.SH", None), ("", None)])
def test_market_revert(code, expected):
    assert MARKET.revert(code) == expected


@pytest.mark.parametrize("bad", [600000, None, b"600000"])
def test_market_lookups_take_text_only(bad):
    with pytest.raises(TypeError):
        MARKET.revert(bad)
    with pytest.raises(TypeError):
        MARKET.convert(bad)


def test_market_reads_the_modules_re_at_each_call(monkeypatch):
    import re
    import types

    seen = []
    fake = types.SimpleNamespace(match=lambda p, s: seen.append((p, s)) or re.match(p, s))
    monkeypatch.setattr(dd, "re", fake)
    assert MARKET.revert("600000") == "SH"
    assert seen == [(r"^(00|12|30|15|16|17|18)\d+$", "600000"), (r"^(11|60|688|689|5)\d+$", "600000")]


def test_derived_market_redeclares_one_table():
    class CREDIT(TradeAPI.MARKET):
        re_convert = ((r"^(.+)\.SZ$", 101), (r"^(.+)\.SH$", 102))

    assert CREDIT.convert("000001.SZ") == 101 and CREDIT.convert("830799.BJ") is None
    assert CREDIT.revert("000300") == "SZ" and MARKET.convert("000001.SZ") == 1


def test_market_tables_are_ordered_mappings_of_pattern_texts():
    assert type(MARKET.re_convert) is dict and type(MARKET.re_revert) is dict
    assert list(MARKET.re_convert.items()) == [
        (r"^(.+)\.SZ$", 1), (r"^(.+)\.SH$", 2), (r"^(1.+)\.OF$", 1), (r"^(5.+)\.OF$", 2), (r"^(.+)\.BJ$", 3)]
    assert list(MARKET.re_revert.items()) == [
        (r"^(00|12|30|15|16|17|18)\d+$", "SZ"), (r"^(11|60|688|689|5)\d+$", "SH"), (r"^(4|8|9)\d+$", "BJ")]


def _reordered(pairs):
    """An OrderedDict whose own order differs from the order its keys went in."""
    table = collections.OrderedDict(reversed(pairs))
    for pattern, _ in pairs:
        table.move_to_end(pattern)
    return table


# Derived tables in each form a user may write: the walk keeps the table's own
# order, so a catch-all first shadows the rows after it.
@pytest.mark.parametrize("form", [dict, _reordered, tuple, list])
def test_derived_market_tables_in_any_form(form):
    rows = [(r"^(.+)\.SZ$", 101), (r"^(.+)\.SH$", 102), (r"^.+$", 100)]
    back = [(r"^6\d+$", "XSHG"), (r"^\d+$", "ANY")]

    class CREDIT(TradeAPI.MARKET):
        re_convert = form(rows)
        re_revert = form(back)

    assert [CREDIT.convert(s) for s in ("000001.SZ", "600000.SH", "830799.BJ", "")] == [101, 102, 100, None]
    assert [CREDIT.revert(c) for c in ("600000", "000300", "x")] == ["XSHG", "ANY", None]

    class FIRST(TradeAPI.MARKET):
        re_convert = form([(r"^.", 0)] + rows)

    assert FIRST.convert("000001.SZ") == 0 and FIRST.revert("000300") == "SZ"


def test_market_table_entries_that_are_no_pairs():
    class BAD(TradeAPI.MARKET):
        re_convert = ((r"^(.+)\.SZ$", 1, 2),)

    with pytest.raises(ValueError, match="MARKET 的表项须为"):
        BAD.convert("000001.SZ")

    class WORSE(TradeAPI.MARKET):
        re_convert = (5,)

    with pytest.raises(TypeError, match="MARKET 的表项须为"):
        WORSE.convert("000001.SZ")


@pytest.mark.parametrize("code,expected", [(0, "限价单"), (3, "市价单"), (1, None), ("0", None), (0.0, "限价单")])
def test_price_type_revert(code, expected):
    assert PRICETYPE.revert(code) == expected


# --- the one link -------------------------------------------------------------


def test_one_link_for_every_object_and_construction_sends_nothing(fake_desk, monkeypatch):
    made = []

    def make():
        made.append(LumoraClient(port=fake_desk.port))
        return made[-1]

    monkeypatch.setattr(dd, "LumoraClient", make)
    try:
        a, b = TradeAPI("A1"), TradeAPI(account_id="B2")
        assert len(made) == 1 and a._trader_rpc is b._trader_rpc is made[0] is TraderRPC._instance
        assert TraderRPC() is made[0]
        assert fake_desk.requests == [] and fake_desk.auths == 1
        assert vars(a) == {"account_id": "A1", "_trader_rpc": made[0], "timeout": 6, "_trade_type": "0",
                           "_account_token": None}
    finally:
        TraderRPC._instance = None
        for link in made:
            link.close()


def test_unreachable_client_fails_construction_and_the_next_one_retries(fake_desk, monkeypatch):
    fake_desk.accept_auth = False
    monkeypatch.setattr(dd, "LumoraClient", lambda: LumoraClient(port=fake_desk.port))
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(Exception, match="认证失败"):
        TradeAPI("A1")
    gc.collect()
    assert TraderRPC._instance is None and unraisable == []
    fake_desk.accept_auth = True
    try:
        assert TradeAPI("A1")._trader_rpc is TraderRPC._instance is not None
    finally:
        TraderRPC._instance.close()
        TraderRPC._instance = None


# --- the account token --------------------------------------------------------


def test_token_fetched_once_then_cached_and_forced(trader_link):
    trader_link.reply(1201, {"id": 2, "result": {"Array": [{"AvailableValue": 1, "MarketValue": 2,
                                                            "TotalAssets": 3, "FrozenValue": 4}]}})
    api = TradeAPI("A1")
    api.portfolio
    assert trader_link.requests == [TOKEN_REQUEST, funds_request()]
    api.portfolio
    assert trader_link.requests[2:] == [funds_request()]
    trader_link.reply(594177, {"id": 1, "result": {"Accounts": [{"AccountID": "A1", "TradeType": "0",
                                                                  "fund_token": "fresh"}]}})
    assert api._get_account_token() == "tok-A1"
    assert api._get_account_token(force=True) == "fresh" == api._account_token
    assert api._get_account_token(True) == "fresh" and len(trader_link.sent(594177)) == 3
    # each object keeps its own cache
    other = TradeAPI("A1")
    assert other._get_account_token() == "fresh" and len(trader_link.sent(594177)) == 4


def test_empty_text_token_counts_as_cached(trader_link):
    api = TradeAPI("A1")
    api._account_token = ""
    assert api._get_account_token() == "" and trader_link.requests == []


@pytest.mark.parametrize("reply,account_id,trade_type,outcome", [
    ({"id": 1, "result": {"Accounts": ACCOUNTS}}, "A1", "0", "tok-A1"),
    ({"id": 1, "result": {"Accounts": ACCOUNTS}}, "A1", "2", "tok-A1-credit"),
    ({"id": 1, "result": {"Accounts": [{"AccountID": "A1", "TradeType": "0", "fund_token": "first"},
                                       {"AccountID": "A1", "TradeType": "0", "fund_token": "second"}]}},
     "A1", "0", "first"),
    # a row of another account is passed over unread: no TradeType needed
    ({"id": 1, "result": {"Accounts": [{"AccountID": "X"}, {"AccountID": "A1", "TradeType": "0",
                                                            "fund_token": "t"}]}}, "A1", "0", "t"),
    ({"id": 7, "result": {"Accounts": [{"AccountID": "123", "TradeType": "0", "fund_token": "t"}]}}, 123, "0",
     "获取账户(7)：失败(该账户不存在!)."),
    ({"id": 7, "result": {"Accounts": []}}, "A1", "0", "获取账户(7)：失败(该账户不存在!)."),
    ({"id": 7, "result": {}}, "A1", "0", "获取账户(7)：失败(该账户不存在!)."),
    ({"id": 7}, "A1", "0", "获取账户(7)：失败(该账户不存在!)."),
    ({}, "A1", "0", "获取账户(None)：失败(该账户不存在!)."),
    ({"id": 7, "error": {"message": ""}}, "A1", "0", "获取账户(7)：失败(该账户不存在!)."),
    ({"id": 7, "error": {"message": "未登录"}}, "A1", "0", "获取账户(7)：失败(未登录)."),
    ({"id": 7, "result": {"Accounts": ACCOUNTS}}, "A1", "9", "获取账户(7)：失败(该账户不存在!)."),
])
def test_account_rows(trader_link, reply, account_id, trade_type, outcome):
    trader_link.reply(594177, reply)
    api = TradeAPI(account_id)
    api._trade_type = trade_type
    if outcome.startswith("获取账户"):
        with pytest.raises(TradeException) as info:
            api._get_account_token()
        assert str(info.value) == outcome and api._account_token is None
    else:
        assert api._get_account_token() == outcome == api._account_token
    assert system_log.records == []


def test_token_walk_errors_pass_unchanged(trader_link):
    trader_link.reply(594177, {"id": 1, "result": {"Accounts": [{"AccountID": "A1"}]}})
    with pytest.raises(KeyError, match="TradeType"):
        TradeAPI("A1")._get_account_token()


# --- subclasses and discarding ----------------------------------------------


def test_margin_like_subclass_with_its_own_market(trader_link):
    class CREDIT(TradeAPI.MARKET):
        re_convert = ((r"^(.+)\.SZ$", 101),)

    class Margin(TradeAPI):
        MARKET = CREDIT

        def __init__(self, account_id):
            super().__init__(account_id)
            self._trade_type = "2"

    trader_link.reply(1202, {"id": 3, "result": {"Array": [holding_row("000001")]}})
    api = Margin("A1")
    assert list(api.positions) == ["000001.SZ"]
    assert trader_link.sent(1202)[0]["params"]["fund_token"] == "tok-A1-credit"
    assert api.MARKET.convert("000001.SZ") == 101


def test_subclass_skipping_the_constructor(trader_link):
    class Own(TradeAPI):
        def __init__(self):
            self.account_id, self._trade_type, self._account_token = "B2", "0", None
            self._trader_rpc = trader_link.link

    trader_link.reply(1202, {"id": 3, "result": {"Array": []}})
    assert Own().positions == {} and trader_link.sent(1202)[0]["params"]["fund_token"] == "tok-B2"


def test_discarding_leaves_the_link_to_others(trader_link, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    trader_link.reply(1202, {"id": 3, "result": {"Array": []}})
    a, b = TradeAPI("A1"), TradeAPI("B2")
    del a
    gc.collect()
    assert b.positions == {} and TraderRPC._instance is trader_link.link
    bare = TradeAPI.__new__(TradeAPI)  # never got a link
    del bare
    gc.collect()
    assert unraisable == [] and trader_link.connections() == 1


# --- funds ----------------------------------------------------------------


def test_portfolio_first_row_as_sent(trader_link):
    rows = [{"AvailableValue": 1000.5, "MarketValue": 0, "TotalAssets": "2000", "FrozenValue": 0, "Extra": 1},
            {"AvailableValue": 1, "MarketValue": 1, "TotalAssets": 1, "FrozenValue": 1}]
    trader_link.reply(1201, {"id": 2, "result": {"Array": rows}})
    funds = TradeAPI("A1").portfolio
    assert isinstance(funds, NameDict)
    assert list(funds.items()) == [("available_cash", 1000.5), ("market_value", 0), ("total_value", "2000"),
                                   ("frozen_cash", 0)]
    assert funds.available_cash == 1000.5 and funds.frozen_cash == 0
    assert records() == [("info", "portfolio_success",
                          {"status": "success", "ReqType": 1201, "method": "stockqfs", "params": {"FunID": 500016}})]


@pytest.mark.parametrize("result", [{"Array": []}, {"other": 1}, {"Array": [{"AvailableValue": 1}]}])
def test_portfolio_without_usable_rows_fails_after_its_success_record(trader_link, result):
    trader_link.reply(1201, {"id": 2, "result": result})
    with pytest.raises(TradeException) as info:
        TradeAPI("A1").portfolio
    assert str(info.value).startswith("账号资金查询失败: ")
    assert [(lv, m) for lv, m, _ in records()] == [("info", "portfolio_success"), ("error", "portfolio_fail")]
    assert records()[1][2]["status"] == "fail"


def test_properties_cannot_be_assigned(trader_link):
    api = TradeAPI("A1")
    for name in ("portfolio", "positions"):
        with pytest.raises(AttributeError):
            setattr(api, name, 1)


# --- holdings -------------------------------------------------------------


@pytest.mark.parametrize("over,pnl,rate", [
    ({}, 100.0, 0.05),
    ({"NetMoney": 12.34567}, 12.3457, 0.05),
    ({"NetMoney": 0}, 100.0, 0.05),
    ({"NetMoney": None}, 100.0, 0.05),
    ({"MarketPrice": 9.87, "ActualAmt": 300}, -39.0, -0.013),
    ({"CostPrice": 0, "NetMoney": 7}, 7, None),
    ({"CostPrice": 0}, 2100.0, None),
    ({"CostPrice": 10, "MarketPrice": 12, "ActualAmt": 100}, 200, 0.2),
    ({"CostPrice": 8, "MarketPrice": 10, "ActualAmt": 3}, 6, 0.25),
])
def test_pnl_and_profit_rate(trader_link, over, pnl, rate):
    trader_link.reply(1202, {"id": 3, "result": {"Array": [holding_row(**over)]}})
    rec = TradeAPI("A1").positions["600000.SH"]
    assert rec.pnl == pnl and type(rec.pnl) is type(pnl)
    assert rec.profit_rate == rate and type(rec.profit_rate) is type(rate)


def test_positions_keys_records_and_duplicates(trader_link):
    rows = [holding_row("600000", ActualAmt=100), holding_row("000001"), holding_row("830799"),
            holding_row("700001"), holding_row("600000", ActualAmt=300, MarketValue="3150")]
    trader_link.reply(1202, {"id": 3, "result": {"Array": rows}})
    pos = TradeAPI("A1").positions
    assert list(pos) == ["600000.SH", "000001.SZ", "830799.BJ", "700001"]
    assert all(rec.symbol == key for key, rec in pos.items())
    last = pos["600000.SH"]
    assert list(last) == ["symbol", "name", "amount", "frozen_amount", "available_amount", "market_value",
                          "cost_basis", "last_price", "pnl", "profit_rate"]
    assert (last.amount, last.market_value, last.name, last.frozen_amount) == (300, "3150", "浦发银行", 0)


@pytest.mark.parametrize("result", [{"Array": []}, {"x": 1}])
def test_positions_without_rows(trader_link, result):
    trader_link.reply(1202, {"id": 3, "result": result})
    assert TradeAPI("A1").positions == {}
    assert [m for _, m, _ in records()] == ["positions_success"]


@pytest.mark.parametrize("row", [
    holding_row(CostPrice=None),                       # no NetMoney: None enters the subtraction
    holding_row(MarketPrice="10.5"),                   # a text enters the subtraction
    holding_row(NetMoney="12.3"),                      # a text NetMoney cannot be rounded
    holding_row(ActualAmt=ABSENT),                     # a required key
    holding_row(SecurityID=600000),                    # not text: the market lookup cannot read it
])
def test_unusable_holding_rows_fail_the_query(trader_link, row):
    trader_link.reply(1202, {"id": 3, "result": {"Array": [row]}})
    with pytest.raises(TradeException, match="^账号持仓查询失败: "):
        TradeAPI("A1").positions
    assert [m for _, m, _ in records()] == ["positions_success", "positions_fail"]


# --- failures -------------------------------------------------------------


@pytest.mark.parametrize("reply,inner", [
    ({"id": 7, "error": {"message": "x"}}, "账号持仓查询失败(7): x"),
    ({"id": 7}, "账号持仓查询失败(7): 参数输入有误"),
    ({}, "账号持仓查询失败(None): 参数输入有误"),
    ({"id": 7, "result": {}, "error": {"message": ""}}, "账号持仓查询失败(7): 参数输入有误"),
    ({"id": 7, "result": None, "error": {"message": "X"}}, "账号持仓查询失败(7): X"),
])
def test_reply_errors_stand_in_the_last_line(trader_link, reply, inner):
    trader_link.reply(1202, reply)
    with pytest.raises(TradeException) as info:
        TradeAPI("A1").positions
    text = str(info.value)
    assert text.startswith("账号持仓查询失败: ")
    assert text.rstrip("\n").splitlines()[-1].endswith("TradeException: " + inner)
    assert records() == [("error", "positions_fail",
                          {"status": "fail", "ReqType": 1202, "method": "stockqfs", "params": {"FunID": 500015}})]
    assert isinstance(info.value.__context__, TradeException)


def test_link_failure_is_wrapped_with_its_trace(trader_link):
    class Broken:
        def call_rpc_json(self, args):
            if args["ReqType"] == 594177:
                return {"result": {"Accounts": ACCOUNTS}}
            raise ConnectionResetError("peer gone")

    api = TradeAPI("A1")
    api._trader_rpc = Broken()
    with pytest.raises(TradeException) as info:
        api.portfolio
    text = str(info.value)
    assert "Traceback" in text and "call_rpc_json" in text
    assert text.rstrip("\n").splitlines()[-1] == "ConnectionResetError: peer gone"
    assert [m for _, m, _ in records()] == ["portfolio_fail"]


def test_token_failure_reaches_the_caller_unchanged(trader_link):
    trader_link.reply(594177, {"id": 9, "error": {"message": "未登录"}})
    for read in (lambda a: a.portfolio, lambda a: a.positions):
        with pytest.raises(TradeException) as info:
            read(TradeAPI("A1"))
        assert str(info.value) == "获取账户(9)：失败(未登录)."
    assert system_log.records == [] and trader_link.sent(1201) == trader_link.sent(1202) == []


def test_the_token_is_sent_but_never_logged_or_shown(trader_link):
    trader_link.reply(1201, {"id": 2, "result": {"Array": []}})
    trader_link.reply(1202, {"id": 3, "error": {"message": "bad"}})
    api = TradeAPI("A1")
    for read in (lambda: api.portfolio, lambda: api.positions):
        with pytest.raises(TradeException) as info:
            read()
        assert "tok-A1" not in str(info.value)
    assert trader_link.sent(1201)[0]["params"]["fund_token"] == "tok-A1"
    assert len(system_log.records) == 3 and "tok-A1" not in repr(system_log.records)


# ============================================================================
# Fills, broker orders, instruction orders, the rate limit and pushes
# ============================================================================

LIMIT_TEXT = "该查询函数使用最小间隔为3秒，请稍后重试。"


@pytest.fixture(autouse=True)
def _clock(limit_clock):
    # secondary_orders' limiter lives for the process: every test runs on a
    # fresh stretch of the fake clock.
    return limit_clock


def fill_row(**over):
    row = {"SecurityID": "600000", "SecurityName": "浦发银行", "OrderID": "O1", "TradeVolume": 100, "Side": 0,
           "AvgPx": 10.5, "SettleDate": "20240102", "TransactTime": "09:31:05", "Commission": 5}
    row.update(over)
    return {k: v for k, v in row.items() if v is not ABSENT}


def order_row(**over):
    row = {"SecurityID": "000001", "SecurityName": "平安银行", "OrderID": "O2", "OrderQty": 300, "Side": 1,
           "OrderPrice": "12.30", "OrderTypeMsg": "限价", "OrderDate": "20240102", "OrderTime": "10:00:00",
           "OrderStatusMsg": "已成", "TradeVolume": 300, "AvgPx": 12.3}
    row.update(over)
    return {k: v for k, v in row.items() if v is not ABSENT}


# --- fills and broker orders ------------------------------------------------


def test_tradelogs_records(trader_link):
    rows = [fill_row(), fill_row(SecurityID="700001", Side=3, TradeVolume="100", SettleDate="")]
    trader_link.reply(1203, {"id": 4, "result": {"Array": rows}})
    logs = TradeAPI("A1").get_tradelogs()
    assert trader_link.sent(1203) == [{"ReqType": 1203, "method": "stockqfs",
                                       "params": {"FunID": 500014, "fund_token": "tok-A1"}}]
    assert [list(r.items()) for r in logs] == [
        [("symbol", "600000.SH"), ("name", "浦发银行"), ("secondary_order_id", "O1"), ("amount", 100),
         ("side", "BUY"), ("trade_price", 10.5), ("datetime", pd.Timestamp("2024-01-02 09:31:05")),
         ("commission", 5)],
        [("symbol", "700001"), ("name", "浦发银行"), ("secondary_order_id", "O1"), ("amount", "100"),
         ("side", 3), ("trade_price", 10.5), ("datetime", pd.Timestamp("09:31:05")), ("commission", 5)]]
    assert [m for _, m, _ in records()] == ["tradelogs_success"]


@pytest.mark.parametrize("over,expected", [
    ({}, "2024-01-02 10:00:00"),
    ({"OrderDate": ABSENT}, "10:00:00"),
    ({"OrderDate": ""}, "10:00:00"),
    ({"OrderDate": None}, "10:00:00"),
    ({"OrderDate": 20240102, "OrderTime": "10:00"}, "2024-01-02 10:00:00"),
    ({"OrderDate": "2024-01-02", "OrderTime": "10:00:01.5"}, "2024-01-02 10:00:01.5"),
])
def test_broker_order_date_times(trader_link, over, expected):
    trader_link.reply(1204, {"id": 5, "result": {"Array": [order_row(**over)]}})
    (rec,) = TradeAPI("A1").secondary_orders()
    assert rec.datetime == pd.Timestamp(expected)


def test_broker_order_records_and_optional_status(trader_link):
    trader_link.reply(1204, {"id": 5, "result": {"Array": [order_row(), order_row(OrderStatusMsg=ABSENT)]}})
    first, second = TradeAPI("A1").secondary_orders()
    assert list(first) == ["symbol", "name", "secondary_order_id", "amount", "side", "price", "price_type",
                           "datetime", "status", "trade_amount", "trade_price"]
    assert (first.symbol, first.side, first.price, first.price_type, first.status) == (
        "000001.SZ", "SALE", "12.30", "限价", "已成")
    assert second.status is None and second.trade_amount == 300
    assert trader_link.sent(1204)[0]["params"] == {"FunID": 500013, "fund_token": "tok-A1"}
    assert [m for _, m, _ in records()] == ["orders_success"]


@pytest.mark.parametrize("query,req,row,key,ok,fail,pattern", [
    ("get_tradelogs", 1203, fill_row, "Commission", "tradelogs_success", "tradelogs_fail", "账号成交查询失败: "),
    ("get_tradelogs", 1203, fill_row, "TransactTime", "tradelogs_success", "tradelogs_fail", "账号成交查询失败: "),
    ("secondary_orders", 1204, order_row, "AvgPx", "orders_success", "orders_fail", "账号委托查询失败: "),
    ("secondary_orders", 1204, order_row, "Side", "orders_success", "orders_fail", "账号委托查询失败: "),
])
def test_missing_required_key_fails_after_the_success_record(trader_link, query, req, row, key, ok, fail, pattern):
    trader_link.reply(req, {"id": 5, "result": {"Array": [row(), row(**{key: ABSENT})]}})
    with pytest.raises(TradeException) as info:
        getattr(TradeAPI("A1"), query)()
    assert str(info.value).startswith(pattern)
    assert str(info.value).rstrip().splitlines()[-1].endswith("KeyError: '%s'" % key)
    assert [(lv, m) for lv, m, _ in records()] == [("info", ok), ("error", fail)]


@pytest.mark.parametrize("query,req,label", [("get_tradelogs", 1203, "账号成交查询失败("),
                                             ("secondary_orders", 1204, "账号委托查询失败(")])
@pytest.mark.parametrize("reply,tail", [({"id": 7}, "7): 参数输入有误"),
                                        ({"id": 7, "result": {}, "error": {"message": "M"}}, "7): M")])
def test_fills_and_orders_reply_errors(trader_link, query, req, label, reply, tail):
    trader_link.reply(req, reply)
    with pytest.raises(TradeException) as info:
        getattr(TradeAPI("A1"), query)()
    assert str(info.value).rstrip().splitlines()[-1].endswith(label + tail)
    assert len(records()) == 1 and records()[0][0] == "error"


@pytest.mark.parametrize("result", [{"Array": []}, {"n": 1}])
def test_fills_without_rows(trader_link, result):
    trader_link.reply(1203, {"id": 4, "result": result})
    assert TradeAPI("A1").get_tradelogs() == []


def test_unparsable_date_time_fails_the_query(trader_link):
    trader_link.reply(1203, {"id": 4, "result": {"Array": [fill_row(TransactTime="not a time")]}})
    with pytest.raises(TradeException, match="^账号成交查询失败: "):
        TradeAPI("A1").get_tradelogs()


# --- the rate limit ---------------------------------------------------------


def answer_orders(desk):
    desk.reply(1204, {"id": 5, "result": {"Array": [order_row()]}})


def test_second_call_within_the_period_is_refused_before_anything_happens(trader_link, limit_clock):
    answer_orders(trader_link)
    assert len(TradeAPI("A1").secondary_orders()) == 1
    other = TradeAPI("B2")
    system_log.clear()
    sent = len(trader_link.requests)
    limit_clock.advance(2.9)
    with pytest.raises(ratelimit.RateLimitException) as info:
        other.secondary_orders()
    assert str(info.value) == LIMIT_TEXT
    assert len(trader_link.requests) == sent and other._account_token is None and system_log.records == []
    assert TradeAPI("B2").get_tradelogs is not None  # the fills query has no limit
    limit_clock.advance(0.1)
    assert len(other.secondary_orders()) == 1


def test_sleep_on_limit_waits_its_turn(trader_link, limit_clock):
    answer_orders(trader_link)
    api = TradeAPI("A1")
    api.secondary_orders()
    limit_clock.advance(1)
    assert len(api.secondary_orders(sleep_on_limit=True)) == 1
    assert limit_clock.sleeps == [2]
    assert len(trader_link.sent(1204)) == 2


def test_raise_on_limit_false_gives_no_error_and_sends_nothing(trader_link):
    answer_orders(trader_link)
    api = TradeAPI("A1")
    api.secondary_orders()
    assert api.secondary_orders(raise_on_limit=False) is None
    assert len(trader_link.sent(1204)) == 1
    with pytest.raises(ratelimit.RateLimitException):
        api.secondary_orders()  # the next call's own choice: the default


def test_other_keywords_are_argument_errors(trader_link):
    with pytest.raises(TypeError):
        TradeAPI("A1").secondary_orders(page=2)


def test_wrapper_keeps_the_identity_and_subclasses_choose(trader_link, limit_clock):
    op = TradeAPI.secondary_orders
    assert op.__name__ == "secondary_orders" and op.__qualname__ == "TradeAPI.secondary_orders"
    assert op.__wrapped__.__name__ == "secondary_orders"
    import inspect

    assert list(inspect.signature(op).parameters) == ["self"]

    class Rewrapped(TradeAPI):
        @dd.rate_limit(raise_message="子类限制")
        def secondary_orders(self):
            return TradeAPI.secondary_orders.__wrapped__(self)

    class Unlimited(TradeAPI):
        def secondary_orders(self):
            return TradeAPI.secondary_orders.__wrapped__(self)

    answer_orders(trader_link)
    TradeAPI("A1").secondary_orders()
    assert len(Rewrapped("A1").secondary_orders()) == 1  # its own count
    with pytest.raises(ratelimit.RateLimitException, match="子类限制"):
        Rewrapped("A1").secondary_orders()
    assert all(len(Unlimited("A1").secondary_orders()) == 1 for _ in range(3))


def test_concurrent_calls_each_governed_by_their_own_choice(trader_link, limit_clock, monkeypatch):
    answer_orders(trader_link)
    TradeAPI("A1").secondary_orders()  # the period is now used up
    entered = threading.Event()
    real = limit_clock.__call__

    def slow_clock():
        # The first caller lingers inside the limiter: without the wrapper's
        # lock the second caller would rewrite raise_on_limit meanwhile.
        if threading.current_thread().name == "quiet":
            entered.set()
            threading.Event().wait(0.2)
        return real()

    monkeypatch.setattr(ratelimit, "now", slow_clock)
    outcome = {}

    def call(name, **kw):
        try:
            outcome[name] = TradeAPI("A1").secondary_orders(**kw)
        except ratelimit.RateLimitException as e:
            outcome[name] = e

    quiet = threading.Thread(target=call, args=("quiet",), kwargs={"raise_on_limit": False}, name="quiet")
    loud = threading.Thread(target=call, args=("loud",), name="loud")
    quiet.start()
    assert entered.wait(5)
    loud.start()
    quiet.join(5)
    loud.join(5)
    assert outcome["quiet"] is None and isinstance(outcome["loud"], ratelimit.RateLimitException)
    assert len(trader_link.sent(1204)) == 1


def test_many_threads_keep_the_count(trader_link, limit_clock):
    answer_orders(trader_link)
    results = []
    threads = [threading.Thread(target=lambda: results.append(TradeAPI("A1").secondary_orders(raise_on_limit=False)))
               for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    assert sum(r is not None for r in results) == 1 and len(trader_link.sent(1204)) == 1


# --- instruction orders -------------------------------------------------------


def inst_row(**over):
    row = {"security": "600000", "instructionid": "I1", "orderid": "O1", "qty": 100, "side": 0, "price": 10.5,
           "pricetype": 0, "date": "2024-01-02", "time": "09:30:00", "statusmsg": "已报", "qtycancel": 0,
           "qtytrade": 100, "avgpx": 10.5, "msg": "", "fund_token": "tok-A1"}
    row.update(over)
    return {k: v for k, v in row.items() if v is not ABSENT}


@pytest.mark.parametrize("args,kwargs,extra", [
    ((), {}, {}),
    (("I9",), {"start_time": "2024-01-02"}, {}),
    ((), {"end_time": "2024-01-03"}, {}),
    ((None, "2024-01-02", ""), {}, {}),
    (("I9", "2024-01-02", "2024-01-03 10:11"), {}, {"startdate": "2024-01-02 00:00:00",
                                                   "enddate": "2024-01-03 10:11:00"}),
    ((), {"start_time": pd.Timestamp("2024-01-02 09:30:15"), "end_time": "20240103"},
     {"startdate": "2024-01-02 09:30:15", "enddate": "2024-01-03 00:00:00"}),
])
def test_get_orders_request(trader_link, args, kwargs, extra):
    trader_link.reply(151553, {"id": 6, "result": {"orders": []}})
    assert TradeAPI("A1").get_orders(*args, **kwargs) == []
    order_id = args[0] if args else None
    assert trader_link.sent(151553) == [{"ReqType": 151553, "method": "new_instmanage", "params": dict(
        {"action": "query", "instructionid": order_id, "fund_token": "tok-A1", "type": 1}, **extra)}]
    (rec,) = records()
    assert rec[1] == "get_orders_success" and "fund_token" not in rec[2]["params"]
    assert list(rec[2]["params"])[:3] == ["action", "instructionid", "type"]


def test_get_orders_keeps_this_accounts_rows(trader_link):
    rows = [inst_row(), inst_row(fund_token="tok-B2", instructionid="I2"),
            inst_row(instructionid="I3", security="000001", side=7, pricetype=3, date="", time="14:00",
                     statusmsg=ABSENT, msg=ABSENT),
            inst_row(instructionid="I4", security="700001", side=2, pricetype=1)]
    trader_link.reply(151553, {"id": 6, "result": {"orders": rows}})
    got = TradeAPI("A1").get_orders()
    assert [r.order_id for r in got] == ["I1", "I3", "I4"]
    first, third, fourth = got
    assert list(first) == ["symbol", "order_id", "secondary_order_id", "amount", "side", "price", "price_type",
                           "datetime", "status", "cancel_amount", "trade_amount", "trade_price", "message"]
    assert (first.symbol, first.side, first.price_type, first.datetime, first.message) == (
        "600000.SH", "BUY", "限价单", pd.Timestamp("2024-01-02 09:30:00"), "")
    assert (third.symbol, third.side, third.price_type, third.status, third.message) == (
        "000001.SZ", "STOCK_SALE", "市价单", None, None)
    assert third.datetime == pd.Timestamp("14:00")
    assert (fourth.symbol, fourth.side, fourth.price_type) == ("700001", 2, None)


@pytest.mark.parametrize("reply,inner", [({"id": 6, "result": {}, "msg": "无权限"}, "委托查询失败: 无权限"),
                                         ({"id": 6}, "委托查询失败: 参数输入有误")])
def test_get_orders_failure_text_doubles(trader_link, reply, inner):
    trader_link.reply(151553, reply)
    with pytest.raises(TradeException) as info:
        TradeAPI("A1").get_orders()
    text = str(info.value)
    assert text.startswith("委托查询失败: ") and text.rstrip().splitlines()[-1].endswith("TradeException: " + inner)
    assert [m for _, m, _ in records()] == ["get_orders_fail"]


@pytest.mark.parametrize("row", [inst_row(qtycancel=ABSENT), inst_row(fund_token=ABSENT), inst_row(date=ABSENT)])
def test_get_orders_unusable_rows(trader_link, row):
    trader_link.reply(151553, {"id": 6, "result": {"orders": [inst_row(), row]}})
    with pytest.raises(TradeException, match="^委托查询失败: "):
        TradeAPI("A1").get_orders()
    assert [m for _, m, _ in records()] == ["get_orders_success", "get_orders_fail"]


def test_get_orders_bad_time_passes_unchanged_and_sends_nothing(trader_link):
    api = TradeAPI("A1")
    with pytest.raises(ValueError):
        api.get_orders(None, "not a date", "2024-01-03")
    assert trader_link.sent(151553) == [] and system_log.records == []


# --- pushes ---------------------------------------------------------------


def push_report(**over):
    report = {"SecurityID": "000001", "SecurityName": "平安银行", "OrderID": "O7", "OrderQty": 100, "Side": 0,
              "OrderPrice": 12.3, "OrderType": 0, "OrderDate": "20240102", "OrderEntryTime": "10:00:00",
              "OrderStatusMsg": "已报", "TradeVolume": 0, "AvgPx": 0, "fund_token": "tok-A1"}
    report.update(over)
    return {"params": {k: v for k, v in report.items() if v is not ABSENT}}


def subscribe(desk, error=None, rid=8):
    desk.reply(1601, {"id": rid, "result": {"ok": 1}} if error is None else {"id": rid, "error": error})


@pytest.mark.parametrize("error,text", [({"message": "未开通"}, "委托推送注册失败(8): 未开通"),
                                        ({"message": ""}, "委托推送注册失败(8): 参数输入有误"),
                                        ({"code": 1}, "委托推送注册失败(8): 参数输入有误")])
def test_refused_subscription(trader_link, error, text):
    subscribe(trader_link, error)
    with pytest.raises(TradeException) as info:
        TradeAPI("A1").register_push(print)
    assert str(info.value) == text
    assert system_log.records == []
    assert not [t for t in threading.enumerate() if t.name.startswith("lumora-push")]


def test_subscription_request_and_records(trader_link):
    subscribe(trader_link, error="")  # an empty error is no refusal
    seen = []
    api = TradeAPI("A1")
    assert api.register_push(lambda rec: seen.append((rec, threading.current_thread()))) is None
    assert trader_link.sent(1601) == [{"ReqType": 1601, "params": {"action": "subscribe", "Subkey": "entrustret",
                                                                   "fund_token": "tok-A1"}}]
    trader_link.push(push_report())
    trader_link.push(push_report(OrderDate="", OrderStatusMsg=ABSENT, SecurityID="700001", Side=2, OrderType="0"))
    assert wait_for(lambda: len(seen) == 2)
    (first, thread), (second, _) = seen
    assert list(first.items()) == [
        ("symbol", "000001.SZ"), ("name", "平安银行"), ("secondary_order_id", "O7"), ("amount", 100), ("side", "BUY"),
        ("price", 12.3), ("price_type", 0), ("datetime", pd.Timestamp("2024-01-02 10:00:00")), ("status", "已报"),
        ("trade_amount", 0), ("trade_price", 0)]
    assert (second.symbol, second.side, second.price_type, second.status) == ("700001", 2, "0", None)
    assert second.datetime == pd.Timestamp("10:00:00")
    assert thread is not threading.main_thread() and thread.name.startswith("lumora-push")
    assert system_log.records == []
    assert TradeAPI.register_push.__doc__ == "注册推送回调"


def test_two_accounts_on_one_link_each_get_their_own(trader_link):
    subscribe(trader_link)
    a_seen, b_seen = [], []
    TradeAPI("A1").register_push(lambda rec: a_seen.append(rec.secondary_order_id))
    TradeAPI("B2").register_push(lambda rec: b_seen.append(rec.secondary_order_id))
    trader_link.push(push_report(OrderID="a1"))
    trader_link.push(push_report(OrderID="b1", fund_token="tok-B2"))
    trader_link.push(push_report(OrderID="b2", fund_token=ABSENT, AccountID="B2"))
    trader_link.push(push_report(OrderID="any", fund_token=ABSENT))
    trader_link.push(push_report(OrderID="a2"))
    assert wait_for(lambda: len(a_seen) == 3 and len(b_seen) == 3)
    assert a_seen == ["a1", "any", "a2"] and b_seen == ["b1", "b2", "any"]


def test_malformed_report_and_raising_callback_are_logged_and_delivery_goes_on(trader_link):
    subscribe(trader_link)
    seen = []

    def callback(rec):
        if rec.secondary_order_id == "boom":
            raise RuntimeError("user code failed")
        seen.append(rec.secondary_order_id)

    TradeAPI("A1").register_push(callback)
    trader_link.push(push_report(OrderDate=ABSENT))
    trader_link.push(push_report(OrderID="boom"))
    trader_link.push({"no params": 1})
    trader_link.push(push_report(OrderID="after"))
    assert wait_for(lambda: seen == ["after"])
    errors = system_log.messages("error")
    assert len(errors) == 3
    assert "KeyError: 'OrderDate'" in errors[0] and "RuntimeError: user code failed" in errors[1]
    assert "tok-A1" not in repr(system_log.records)


def test_no_callback_still_converts(trader_link):
    subscribe(trader_link)
    TradeAPI("A1").register_push()
    trader_link.push(push_report(OrderEntryTime=ABSENT))
    trader_link.push(push_report())
    assert wait_for(lambda: len(system_log.records) == 1)
    assert "OrderEntryTime" in system_log.messages("error")[0]


def test_subscribing_twice_sends_twice(trader_link):
    subscribe(trader_link)
    api = TradeAPI("A1")
    seen = []
    api.register_push(lambda rec: seen.append(1))
    api.register_push(lambda rec: seen.append(2))
    assert len(trader_link.sent(1601)) == 2
    trader_link.push(push_report())
    assert wait_for(lambda: sorted(seen) == [1, 2])


def test_subscription_token_failure_passes_unchanged(trader_link):
    trader_link.reply(594177, {"id": 1, "result": {"Accounts": []}})
    with pytest.raises(TradeException, match="获取账户"):
        TradeAPI("A1").register_push(print)
    assert trader_link.sent(1601) == []
