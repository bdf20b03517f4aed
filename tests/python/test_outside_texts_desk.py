"""Outside texts in the trading APIs and their link: reply texts (a JSON
escape can carry a lone surrogate), error texts of sessions and callbacks,
the address a caller names, the state a subclass leaves.  Each reaches the
caller or the log as the same Python code would carry it, never as a binding
library's "Unable to cast" or an encoding error of our own."""
import types

import pytest

from qzquant.utils.logger import system_log
from support.fake_desk import ACCOUNTS, wait_for
from test_vq_client import RecordingSession, ScriptedSession
from zantrix.mod.tradeapi.api import dealing_desk as dd
from zantrix.mod.tradeapi.api import dealing_margin as dm
from zantrix.mod.tradeapi.sdk import vq_client
from zantrix.mod.tradeapi.sdk.vq_client import LumoraClient
from zantrix.utils.exception import TradeException

ODD = "\udc80"  # what json.loads makes of "\udc80" in a reply


class ScriptedLink:
    """The trading APIs' one link, answering each ReqType from a table."""

    def __init__(self, replies):
        self.replies = {594177: {"id": 1, "result": {"Accounts": ACCOUNTS}}, **replies}
        self.callbacks = []

    def call_rpc_json(self, request):
        return self.replies[request["ReqType"]]

    def register_callback(self, fn):
        self.callbacks.append(fn)


@pytest.fixture
def link_answering(monkeypatch):
    def make(replies):
        link = ScriptedLink(replies)
        monkeypatch.setattr(dd.TraderRPC, "_instance", link)
        return link

    return make


def last_line(error):
    return str(error).rstrip("\n").splitlines()[-1]


def order_row(**over):
    return dict({"SecurityID": "600000", "SecurityName": "浦发银行", "OrderID": "O1", "OrderQty": 100, "Side": 0,
                 "OrderPrice": 10.5, "OrderTypeMsg": "限价", "OrderDate": "20240102", "OrderTime": "09:30:00",
                 "OrderStatusMsg": "已成", "TradeVolume": 100, "AvgPx": 10.5}, **over)


def fill_row(**over):
    return dict({"SecurityID": "000001", "Symbol": "平安银行", "OrderID": "M2", "TradeVolume": 200, "Side": 1,
                 "AvgPx": 12.3, "SettleDate": "20240102", "TransactTime": "10:01:02"}, **over)


def echo_pandas(monkeypatch, module):
    # pandas' Timestamp replaced by one that hands its text back
    monkeypatch.setattr(module, "pd", types.SimpleNamespace(Timestamp=lambda text: ("stamp", text)))


def failing_pandas(monkeypatch, module):
    def refuse(text):
        raise ValueError("no time in " + text)

    monkeypatch.setattr(module, "pd", types.SimpleNamespace(Timestamp=refuse))


DESK_CASES = {
    # "获取账户(" + str(id) + ")：失败(" + message + ")."
    "token refusal, the message": (
        {594177: {"id": 9, "error": {"message": "未登录" + ODD}}}, lambda mp: dd.TradeAPI("A1").portfolio,
        lambda e: str(e) == "获取账户(9)：失败(未登录" + ODD + ")."),
    "token refusal, the id": (
        {594177: {"id": "9" + ODD, "error": {"message": "未登录"}}}, lambda mp: dd.TradeAPI("A1").portfolio,
        lambda e: str(e) == "获取账户(9" + ODD + ")：失败(未登录)."),
    # the query's report: the refusal as traceback writes it
    "refused funds query": (
        {1201: {"id": 2, "error": {"message": "bad" + ODD}}}, lambda mp: dd.TradeAPI("A1").portfolio,
        lambda e: str(e) == "账号资金查询失败: zantrix.utils.exception.TradeException: 账号资金查询失败(2): bad" + ODD + "\n"),
    "refused instruction query": (
        {151553: {"id": 6, "result": {}, "msg": "无权限" + ODD}}, lambda mp: dd.TradeAPI("A1").get_orders(),
        lambda e: last_line(e).endswith("TradeException: 委托查询失败: 无权限" + ODD)),
    "refused subscription": (
        {1601: {"id": 8, "error": {"message": "未开通" + ODD}}}, lambda mp: dd.TradeAPI("A1").register_push(print),
        lambda e: str(e) == "委托推送注册失败(8): 未开通" + ODD),
    "margin: refused funds query": (
        {1205: {"id": 3, "error": {"message": "停机" + ODD}}}, lambda mp: dm.DealingMargin("A1").portfolio,
        lambda e: str(e) == "账号资金查询失败(3): 停机" + ODD),
    # the failure's kind and text, as they are
    "margin: a failure text with a lone surrogate": (
        {1208: {"id": 4, "result": {"Array": [fill_row(TransactTime="10:01" + ODD)]}}},
        lambda mp: failing_pandas(mp, dm) or dm.DealingMargin("A1").get_tradelogs(),
        lambda e: str(e) == "账号成交查询失败: ValueError: no time in 20240102 10:01" + ODD),
}


@pytest.mark.parametrize("case", DESK_CASES)
def test_trading_api_reply_texts(case, link_answering, monkeypatch):
    replies, call, check = DESK_CASES[case]
    link_answering(replies)
    with pytest.raises(TradeException) as info:
        call(monkeypatch)
    assert check(info.value), str(info.value)


def test_margin_failure_record_keeps_the_trace_text(link_answering, monkeypatch):
    link_answering({1208: {"id": 4, "result": {"Array": [fill_row(TransactTime="10:01" + ODD)]}}})
    failing_pandas(monkeypatch, dm)
    with pytest.raises(TradeException):
        dm.DealingMargin("A1").get_tradelogs()
    (level, key, kw), = system_log.records
    assert (level, key) == ("error", "tradelogs_fail")
    assert last_line(kw["extra"]["reason"]) == "ValueError: no time in 20240102 10:01" + ODD


STAMP_CASES = {
    # "<date> <time>" as str + " " + str, whatever the texts hold
    "cash orders": (dd, lambda: dd.TradeAPI("A1").secondary_orders.__wrapped__(dd.TradeAPI("A1")),
                    {1204: {"id": 5, "result": {"Array": [order_row(OrderDate="2024" + ODD)]}}},
                    "2024" + ODD + " 09:30:00"),
    "cash orders, no date": (dd, lambda: dd.TradeAPI("A1").secondary_orders.__wrapped__(dd.TradeAPI("A1")),
                             {1204: {"id": 5, "result": {"Array": [order_row(OrderDate="", OrderTime=ODD)]}}},
                             ODD),
    "margin fills": (dm, lambda: dm.DealingMargin("A1").get_tradelogs(),
                     {1208: {"id": 4, "result": {"Array": [fill_row(SettleDate=ODD)]}}}, ODD + " 10:01:02"),
}


@pytest.mark.parametrize("case", STAMP_CASES)
def test_record_times_from_outside_texts(case, link_answering, monkeypatch):
    module, call, replies, text = STAMP_CASES[case]
    link_answering(replies)
    echo_pandas(monkeypatch, dd)
    echo_pandas(monkeypatch, dm)
    (rec,) = call()
    assert rec["datetime"] == ("stamp", text)


# ---- the link ---------------------------------------------------------------------------


@pytest.fixture
def sessions(monkeypatch):
    RecordingSession.made = []
    monkeypatch.setattr(vq_client, "LumoraSession", RecordingSession)
    return RecordingSession.made


class OddRepr:
    def __repr__(self):
        return "addr" + ODD


@pytest.mark.parametrize("ip,shown", [("127.0.0.1" + ODD, repr("127.0.0.1" + ODD)), (OddRepr(), "addr\\udc80")])
def test_link_address_that_utf8_cannot_hold_is_no_loopback_address(sessions, ip, shown):
    with pytest.raises(ValueError, match="本机地址") as info:
        LumoraClient(ip)
    assert str(info.value).endswith("不可使用: " + shown)
    assert sessions == []


class NoState(LumoraClient):
    def __init__(self):
        pass  # never runs the link's own constructor


class Replaced(LumoraClient):
    def __init__(self):
        super().__init__()
        self.hub = self.__dict__["_pushes"]
        self.__dict__["_pushes"] = 5

    def close(self):
        self.__dict__["_pushes"] = self.hub
        super().close()


HUB_CASES = {
    "state replaced by another kind": (lambda s: Replaced(), TypeError, "_pushes 应为 _Pushes 类型, 收到的是 int"),
    "no state at all": (lambda s: NoState(), AttributeError, "'NoState' object has no attribute '_pushes'"),
}


@pytest.mark.parametrize("case", HUB_CASES)
@pytest.mark.parametrize("use", ["register_callback", "_get_callback"])
def test_link_push_state_a_subclass_left(case, use, sessions):
    make, kind, text = HUB_CASES[case]
    link = make(sessions)
    args = (print,) if use == "register_callback" else (print, None)
    with pytest.raises(kind) as info:
        getattr(link, use)(*args)
    assert str(info.value) == text


def test_link_logs_a_callback_error_text_as_it_is(sessions):
    link = LumoraClient()

    def callback(meta, data):
        raise ValueError("bad " + ODD)

    link.register_callback(callback)
    sessions[0].feed(("m", 1))
    assert wait_for(lambda: system_log.messages("error"))
    assert system_log.messages("error") == ["推送回调出错: ValueError: bad " + ODD]
    link.close()


def test_link_logs_a_receive_error_text_as_it_is(monkeypatch):
    ScriptedSession.made = []
    ScriptedSession.script = [OSError("gone " + ODD)]
    monkeypatch.setattr(vq_client, "LumoraSession", ScriptedSession)
    monkeypatch.setattr(vq_client, "_pause", lambda wake, seconds: None)
    link = LumoraClient()
    link.register_callback(lambda m, d: None)
    assert wait_for(lambda: system_log.messages("error"))
    assert system_log.messages("error")[0] == "桌面客户端推送接收失败: OSError: gone " + ODD
    link.close()
