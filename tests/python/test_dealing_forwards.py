"""The futures account API: construction on its gateway link, order entry
with its parameter mapping, the exception policy and the order policy, and
the account bound as the real-time mod's trading API.  Against the scripted
gateway link stand-in."""
import inspect
import math
from decimal import Decimal

import numpy as np
import pytest

from qzquant.utils.logger import system_log, user_log
from support.futures_account import ACCOUNT, BROKER, PASSWORD, logged, placed
from support.leaks import assert_hidden
from zantrix.mod.kelpo.research import inquiry_desk
from zantrix.mod.realtime.dealing_relay import OrderPolicy
from zantrix.mod.tradeapi.api import dealing_desk, dealing_forwards
from zantrix.mod.tradeapi.api.dealing_forwards import SIDE, DealingForwards
from zantrix.mod.tradeapi.sdk import client_fst
from zantrix.utils.exception import OrderException

BASE = {"direction": 1, "order_price_type": 4, "volume_total_original": 5, "instrument_id": "IF2401",
        "comb_offset_flag": "0", "comb_hedge_flag": "0"}


# --- the module and construction -------------------------------------------

def test_module_vocabulary_and_class():
    assert dealing_forwards.__all__ == ["DealingForwards"]
    assert [(m.name, m.value) for m in SIDE] == [("BUY", 1), ("SALE", 2), ("PURCHASE", 4), ("REDEEM", 5)]
    assert isinstance(SIDE.BUY, dealing_desk.SideMixin)
    assert (SIDE.revert(1), SIDE.revert(2), SIDE.revert(3), SIDE.revert("1")) == ("BUY", "SALE", 3, "1")
    assert DealingForwards.__bases__ == (dealing_desk.TradeAPI,) and DealingForwards.SIDE is SIDE
    assert DealingForwards.MARKET is dealing_desk.TradeAPI.MARKET
    own = [n for n in vars(DealingForwards) if not n.startswith("__") or n == "__init__"]
    assert own[:9] == ["SIDE", "__init__", "_handle_exception", "_connect_rpc", "order", "buy_open", "sell_close",
                       "sell_open", "buy_close"]
    assert str(inspect.signature(DealingForwards)) == \
        "(broker_id, account_id, password, encoding='utf-8', ignore_order_exception=False, order_policy=None)"
    assert str(inspect.signature(DealingForwards.order)) == "(self, symbol, amount, price=None, **kwargs)"
    assert str(inspect.signature(DealingForwards.buy_close)) == \
        "(self, symbol, amount, price=None, close_today=False, **kwargs)"


def test_construction_hands_the_texts_to_the_link(futures_account):
    api = futures_account(9999, 123, 456789, encoding="gbk", ignore_order_exception=1, order_policy=OrderPolicy)
    (link,) = client_fst.GatewayClient.made
    assert link.login_texts() == ("9999", "123", "456789")
    assert vars(api) == {"broker_id": "9999", "account_id": "123", "encoding": "gbk", "user_id": "zx-user-0001",
                         "order_policy": OrderPolicy, "ignore_order_exception": 1, "_trader_rpc": link}
    api._connect_rpc()                                       # a new link, the same texts
    assert len(client_fst.GatewayClient.made) == 2 and api._trader_rpc is client_fst.GatewayClient.made[1]
    assert api._trader_rpc.login_texts() == ("9999", "123", "456789") and link.calls == []


def test_the_password_is_readable_nowhere(futures_account):
    api = futures_account()
    assert not hasattr(api, "password")
    assert PASSWORD not in repr(api) and PASSWORD not in repr(vars(api)) and PASSWORD not in str(dir(api))
    api._trader_rpc.answer("insert_order", False, None, "拒单")
    api._trader_rpc.fail("insert_order", RuntimeError("断线"))
    for _ in range(2):
        with pytest.raises(OrderException) as raised:
            api.order("IF2401", 1)
        assert PASSWORD not in str(raised.value)
    assert PASSWORD not in repr(system_log.records) + repr(user_log.records)
    import copy

    with pytest.raises(AttributeError, match="账户密码不可用"):
        copy.copy(api)._connect_rpc()                  # a copy carries no password


def test_the_base_token_operations_fail_at_once(futures_account):
    api = futures_account()
    for call in (api._get_account_token, lambda: api.register_push(print)):
        with pytest.raises(AttributeError, match="_account_token"):
            call()
    assert api._trader_rpc.calls == []


def test_construction_failures_pass_unchanged(futures_account, monkeypatch):
    monkeypatch.setattr(client_fst, "GatewayClient", lambda *a: (_ for _ in ()).throw(ConnectionError("no gateway")))
    with pytest.raises(ConnectionError, match="no gateway"):
        futures_account()
    from zantrix.mod.kelpo.utils import paths

    monkeypatch.setattr(paths, "get_user_id", lambda: (_ for _ in ()).throw(LookupError("no user")))
    with pytest.raises(LookupError, match="no user"):
        futures_account()
    assert system_log.records == [] and user_log.records == []


def test_a_subclass_with_its_own_connect(futures_account):
    class Mine(DealingForwards):
        def _connect_rpc(self):
            self._trader_rpc = "mine"

    assert futures_account(cls=Mine)._trader_rpc == "mine" and client_fst.GatewayClient.made == []


# --- the insert-order mapping (dry runs) -------------------------------------

def with_(**over):
    out = dict(BASE)
    out.update(over)
    return out


@pytest.mark.parametrize("call, mapping", [
    (lambda a: a.order("IF2401", 5), BASE),
    (lambda a: a.order("IF2401", -3, 12), {"limit_price": 12.0, **with_(direction=2, order_price_type=1,
                                                                        volume_total_original=3)}),
    (lambda a: a.order("IF2401", 5, 0), BASE),                                   # a price of 0 is none
    (lambda a: a.order("IF2401", 5.0), BASE),
    (lambda a: a.order("IF2401", -3.0, 3500.5), {"limit_price": 3500.5, **with_(direction=2, order_price_type=1,
                                                                             volume_total_original=3)}),
    (lambda a: a.order("IF2401", 5, comb_hedge_flag="1", time_condition=3, limit_price=9),
     {**with_(comb_hedge_flag="1"), "time_condition": 3, "limit_price": 9}),
    (lambda a: a.order("IF2401", 5, 10, limit_price=9), {"limit_price": 9, **BASE, "order_price_type": 1}),
    (lambda a: a.buy_open("IF2401", -5), BASE),                                  # the shortcut's direction wins
    (lambda a: a.sell_open("IF2401", 5), with_(direction=2)),
    (lambda a: a.sell_close("IF2401", 5), with_(direction=2, comb_offset_flag="1")),
    (lambda a: a.sell_close("IF2401", 5, close_today=True), with_(direction=2, comb_offset_flag="3")),
    (lambda a: a.buy_close("IF2401", -5, None, 1), with_(comb_offset_flag="3")),
    (lambda a: a.buy_close("IF2401", 5, close_today=0), with_(comb_offset_flag="1")),
    (lambda a: a.buy_open("IF2401", 5, direction=9, comb_hedge_flag="2"), with_(direction=9, comb_hedge_flag="2")),
    (lambda a: a.order(symbol="IF2401", amount=5, price=None), BASE),
])
def test_the_insert_order_mapping(futures_account, call, mapping):
    api = futures_account()
    original = call

    def dry(a):
        real = a.order

        def order(*args, **kw):
            return real(*args, dry_run=True, **kw)

        a.order = order                                  # the shortcuts call self.order
        return original(a)

    out = dry(api)
    assert type(out) is dict and list(out.items()) == list(mapping.items())
    assert type(out["volume_total_original"]) is int
    assert api._trader_rpc.calls == [] and user_log.records == [] and system_log.records == []


@pytest.mark.parametrize("record, symbol, instrument_id", [
    ({"symbol_hq": "rb2405"}, "rb2405", "rb2405"),
    ({"symbol_hq": "RB2405.SHF"}, "rb2405", "RB2405.SHF"),
    ({"symbol_hq": ""}, "rb2405", "rb2405"),
    ({"symbol_hq": None}, "Rb2405", "Rb2405"),
    ({"name": "螺纹钢"}, "rb2405", "rb2405"),
    (None, "rb2405", "rb2405"),
])
def test_instrument_id(futures_account, record, symbol, instrument_id):
    if record is not None:
        inquiry_desk.set_security("RB2405", **record)
    out = futures_account().order(symbol, 1, dry_run=True)
    assert out["instrument_id"] == instrument_id and inquiry_desk.security_calls == ["RB2405"]


def test_a_dry_run_is_a_flag_of_one_call(futures_account):
    api = futures_account()
    api._trader_rpc.answer("insert_order", *placed("A1"))
    assert api.order("IF2401", 5, dry_run=0) == "A1"            # false: sent
    assert api._trader_rpc.calls == [("insert_order", BASE, {})]
    assert "dry_run" not in api._trader_rpc.calls[0][1]


# --- sending and the exception policy ------------------------------------------

def test_an_accepted_order(futures_account, monkeypatch):
    import datetime

    class Clock:
        class datetime:
            @staticmethod
            def now():
                return datetime.datetime(2024, 1, 3, 9, 31, 0, 250)

    monkeypatch.setattr(dealing_forwards, "datetime", Clock)
    api = futures_account()
    api._trader_rpc.answer("insert_order", *placed("A1"))
    assert api.order("IF2401", -3, 12, comb_hedge_flag="1") == "A1"
    sent = {"limit_price": 12.0, **with_(direction=2, order_price_type=1, volume_total_original=3, comb_hedge_flag="1")}
    assert api._trader_rpc.calls == [("insert_order", sent, {})]
    assert logged(user_log) == [("info", "Symbol IF2401 已委托, 委托时间 2024-01-03 09:31:00.000250, 委托编号 A1", None)]
    assert logged(system_log) == [("info", "order_success", {"status": "success", "order_id": "A1", **sent})]
    assert list(logged(system_log)[0][2])[:3] == ["status", "order_id", "limit_price"]


def test_an_accepted_order_without_a_number(futures_account):
    api = futures_account()
    api._trader_rpc.answer("insert_order", True, {"order": {}}, "")
    assert api.order("IF2401", 1) is None
    assert user_log.messages("info")[0].endswith("委托编号 None")
    assert logged(system_log)[0][2]["order_id"] is None


@pytest.mark.parametrize("broken", ["user_log", "system_log"])
def test_a_failing_success_line_keeps_the_order_number(futures_account, monkeypatch, broken):
    from zantrix.utils import logger

    class Broken:
        def info(self, *a, **k):
            raise OSError("log disk full")

    monkeypatch.setattr(logger, broken, Broken())
    api = futures_account()
    api._trader_rpc.answer("insert_order", *placed("A1"))
    assert api.order("IF2401", 1) == "A1"
    assert [m for _, m, _ in system_log.records] == ([] if broken == "system_log" else ["order_success"])


SENT = ["insert_order"]


def refused(msg=None, *parts):
    return lambda link: link.answer("insert_order", False, None, *([msg] if msg is not None else list(parts)))


OE = "zantrix.utils.exception.OrderException: "

# (name, script, call, text, sent, the last line of a failure record's trace)
CASES = [
    ("price +inf", None, lambda a: a.order("IF2401", 1, math.inf), "委托失败: 价格输入格式错误 inf", [], None),
    ("price NaN", None, lambda a: a.order("IF2401", 1, math.nan), "委托失败: 价格输入格式错误 nan", [], None),
    ("price -inf", None, lambda a: a.order("IF2401", 1, -math.inf), "委托失败: 价格输入格式错误 -inf", [], None),
    ("negative price", None, lambda a: a.order("IF2401", 1, -5), "委托失败: 价格输入格式错误 -5", [], None),
    ("half a lot", None, lambda a: a.order("IF2401", 0.5), "委托失败: 委托数量输入格式错误 0.5", [], None),
    ("fraction", None, lambda a: a.sell_open("IF2401", -2.7), "委托失败: 委托数量输入格式错误 -2.7", [], None),
    ("infinite amount", None, lambda a: a.order("IF2401", math.inf), "委托失败: 委托数量输入格式错误 inf", [], None),
    ("NaN amount", None, lambda a: a.order("IF2401", math.nan, dry_run=True), "委托失败: 委托数量输入格式错误 nan", [],
     None),
    # Amounts no order can mean: beyond the desk's 32-bit volume, either way, dry runs too.
    ("2**31 lots", None, lambda a: a.order("IF2401", 2**31), "委托失败: 委托数量输入格式错误 2147483648", [], None),
    ("-2**31 lots", None, lambda a: a.sell_open("IF2401", -2**31), "委托失败: 委托数量输入格式错误 -2147483648", [],
     None),
    ("10**30 lots", None, lambda a: a.order("IF2401", 10**30, dry_run=True),
     "委托失败: 委托数量输入格式错误 1000000000000000000000000000000", [], None),
    ("-2**63 lots", None, lambda a: a.order("IF2401", -2**63), "委托失败: 委托数量输入格式错误 -9223372036854775808",
     [], None),
    ("1e30 lots", None, lambda a: a.order("IF2401", 1e30), "委托失败: 委托数量输入格式错误 1e+30", [], None),
    ("numpy 2**31 lots", None, lambda a: a.order("IF2401", np.int64(2**31), dry_run=True),
     "委托失败: 委托数量输入格式错误 2147483648", [], None),
    ("Decimal 1e30 lots", None, lambda a: a.order("IF2401", Decimal("-1e30")), "委托失败: 委托数量输入格式错误 -1E+30",
     [], None),
    ("Decimal NaN lots", None, lambda a: a.order("IF2401", Decimal("NaN")), "委托失败: 委托数量输入格式错误 NaN", [],
     None),
    ("Decimal sNaN lots", None, lambda a: a.order("IF2401", Decimal("sNaN")), "委托失败: 委托数量输入格式错误 sNaN",
     [], None),
    # Prices of every numeric kind: NaN, infinite or below 0 (as the float sent) are refused alike.
    ("Decimal NaN price", None, lambda a: a.order("IF2401", 1, Decimal("NaN")), "委托失败: 价格输入格式错误 NaN", [],
     None),
    ("Decimal sNaN price", None, lambda a: a.order("IF2401", 1, Decimal("sNaN")), "委托失败: 价格输入格式错误 sNaN",
     [], None),
    ("Decimal infinite price", None, lambda a: a.order("IF2401", 1, Decimal("-Infinity"), dry_run=True),
     "委托失败: 价格输入格式错误 -Infinity", [], None),
    ("Decimal negative price", None, lambda a: a.order("IF2401", 1, Decimal("-0.5")), "委托失败: 价格输入格式错误 -0.5",
     [], None),
    ("Decimal beyond a float", None, lambda a: a.order("IF2401", 1, Decimal("1e400")),
     "委托失败: 价格输入格式错误 1E+400", [], None),
    ("int beyond a float", None, lambda a: a.order("IF2401", 1, 10**400), "委托失败: 价格输入格式错误 1" + "0" * 400,
     [], None),
    ("numpy NaN price", None, lambda a: a.order("IF2401", 1, np.float64("nan")), "委托失败: 价格输入格式错误 nan", [],
     None),
    ("numpy float32 inf price", None, lambda a: a.order("IF2401", 1, np.float32("inf")),
     "委托失败: 价格输入格式错误 inf", [], None),
    ("numpy negative price", None, lambda a: a.order("IF2401", 1, np.int64(-3)), "委托失败: 价格输入格式错误 -3", [],
     None),
    ("refusal", refused("资金不足"), lambda a: a.order("IF2401", 1), "Symbol IF2401 委托失败: 资金不足", SENT,
     OE + "Symbol IF2401 委托失败: 资金不足"),
    ("empty refusal", refused(""), lambda a: a.order("IF2401", 1), "Symbol IF2401 委托失败: 参数输入有误", SENT,
     OE + "Symbol IF2401 委托失败: 参数输入有误"),
    ("bare refusal", refused(None), lambda a: a.order("IF2401", 1), "Symbol IF2401 委托失败: 参数输入有误", SENT,
     OE + "Symbol IF2401 委托失败: 参数输入有误"),
    ("link error", lambda link: link.fail("insert_order", ConnectionError("断线")),
     lambda a: a.order("IF2401", 1), "Symbol IF2401 委托失败: 断线", SENT, "ConnectionError: 断线"),
    ("answer without result", lambda link: link.answer("insert_order", True),
     lambda a: a.order("IF2401", 1), "Symbol IF2401 委托失败: 'result'", SENT, "KeyError: 'result'"),
    ("result without order", lambda link: link.answer("insert_order", True, {}, ""),
     lambda a: a.order("IF2401", 1), "Symbol IF2401 委托失败: 'order'", SENT, "KeyError: 'order'"),
]


@pytest.mark.parametrize("ignore", [False, True], ids=["raise", "ignore"])
@pytest.mark.parametrize("name, script, call, text, sent, last", CASES, ids=[c[0] for c in CASES])
def test_the_failure_policy(futures_account, ignore, name, script, call, text, sent, last):
    api = futures_account(ignore_order_exception=ignore)
    if script:
        script(api._trader_rpc)
    if ignore:
        assert call(api) is None
        assert logged(user_log) == [("error", text, None)]
    else:
        with pytest.raises(OrderException) as raised:
            call(api)
        assert str(raised.value) == text and type(raised.value) is OrderException   # the prefix once
        assert user_log.records == []
    assert [c[0] for c in api._trader_rpc.calls] == sent
    # A refusal that the policy ignores is no failure of the guarded block.
    if last is None or (ignore and name.endswith("refusal")):
        assert system_log.records == []
        return
    ((level, key, details),) = logged(system_log)
    assert (level, key) == ("error", "order_fail") and list(details)[:2] == ["status", "reason"]
    assert details["status"] == "fail" and details["volume_total_original"] == 1
    assert details["reason"].rstrip("\n").splitlines()[-1] == last


@pytest.mark.parametrize("ignore", [False, True])
def test_zero_amounts_and_bad_kinds(futures_account, ignore):
    api = futures_account(ignore_order_exception=ignore)
    for amount in (0, 0.0, -0.0):
        assert api.order("IF2401", amount) is None
        assert api.order("IF2401", amount, dry_run=True) is None
    assert user_log.messages("warning") == ["Symbol IF2401 委托失败: 委托数量不能为0"] * 6
    with pytest.raises(TypeError):
        api.order("IF2401", 1, "12")                  # a text price does not compare with numbers
    with pytest.raises(TypeError):
        api.order("IF2401", "5")
    with pytest.raises(AttributeError):
        api.order(2401, 1)                            # a symbol that is no text
    assert api._trader_rpc.calls == [] and system_log.records == []


@pytest.mark.parametrize("amount, price, sent", [
    (2**31 - 1, None, {"volume_total_original": 2147483647}),
    (-(2**31 - 1), None, {"direction": 2, "volume_total_original": 2147483647}),
    (np.int32(7), np.float64(12.5), {"limit_price": 12.5, "order_price_type": 1, "volume_total_original": 7}),
    (Decimal("-3"), Decimal("3500.2"), {"limit_price": 3500.2, "direction": 2, "order_price_type": 1,
                                        "volume_total_original": 3}),
    (2147483647.0, 10**6, {"limit_price": 1e6, "order_price_type": 1, "volume_total_original": 2147483647}),
])
def test_amounts_and_prices_within_bounds_of_every_kind(futures_account, amount, price, sent):
    out = futures_account().order("IF2401", amount, price, dry_run=True)
    assert out == {**BASE, **sent} and type(out["volume_total_original"]) is int
    assert "limit_price" not in out or type(out["limit_price"]) is float


@pytest.mark.parametrize("password", [
    "pw-Secret-\ud800-x",                # a lone surrogate: valid text, no UTF-8 form
    "pw-Secret-" + "长" * 1_000_000,
    "pw-Secret-\x00\udcff",
], ids=["lone surrogate", "huge", "nul and escape"])
def test_any_password_text_reaches_the_link_itself(futures_account, password):
    api = futures_account(password=password)
    (link,) = client_fst.GatewayClient.made
    assert link.login_texts()[2] is password
    assert "pw-Secret" not in repr(api) + repr(vars(api))
    api._connect_rpc()
    assert client_fst.GatewayClient.made[1].login_texts()[2] is password


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text form")


@pytest.mark.parametrize("password, error", [
    (Unprintable(), RuntimeError),         # the conversion's own error, as str() raises it
    (10**5000, ValueError),                # Python's limit on digits: its error shows none of them
], ids=["unprintable", "huge int"])
def test_a_password_without_a_text_form_fails_with_pythons_error(futures_account, password, error):
    with pytest.raises(error) as raised:
        futures_account(password=password)
    assert_hidden(raised.value, "9" * 40 if isinstance(password, int) else "pw")
    assert "0" * 40 not in str(raised.value) and client_fst.GatewayClient.made == []


def test_handle_exception(futures_account):
    api = futures_account()
    with pytest.raises(ValueError, match="x"):
        api._handle_exception(ValueError("x"))
    api.ignore_order_exception = True
    with pytest.raises(ValueError):
        api._handle_exception(ValueError("x"))        # only OrderException is ignored
    assert api._handle_exception(OrderException("忽略")) is None and user_log.messages("error") == ["忽略"]


def test_an_interrupt_passes_through_the_guard(futures_account):
    api = futures_account(ignore_order_exception=True)
    api._trader_rpc.fail("insert_order", KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        api.order("IF2401", 1)
    assert system_log.records == []


# --- the order policy -------------------------------------------------------------

def test_the_order_policy(futures_account):
    seen = []

    def nothing(symbol, amount, price):
        seen.append((symbol, amount, price))
        return None

    api = futures_account(order_policy=nothing)
    assert api.order("IF2401", 5, dry_run=True) == BASE and seen == [("IF2401", 5, None)]

    class Flat(OrderPolicy):
        def get_vary_amount(self):
            return 0

    api = futures_account(order_policy=Flat)
    assert api.order("IF2401", 5) is None and api._trader_rpc.calls == []
    assert user_log.messages("warning") == ["Symbol IF2401 委托失败: 委托数量不能为0"]

    class Halve(OrderPolicy):
        def get_vary_amount(self):
            return self.amount // 2

        def get_vary_price(self):
            return (self.price or 0) + 1

    api = futures_account(order_policy=Halve)
    assert api.order("IF2401", -7, 10, dry_run=True) == {
        "limit_price": 11.0, **with_(direction=2, order_price_type=1, volume_total_original=4)}
    api = futures_account(order_policy=OrderPolicy)
    assert api.order("IF2401", 5, dry_run=True) == BASE
    # The policy sees the order before the checks: it may mend a bad price.
    api = futures_account(order_policy=lambda s, a, p: OrderPolicy(s, a, 3500.0))
    assert api.order("IF2401", 1, math.nan, dry_run=True)["limit_price"] == 3500.0


def test_a_failing_policy_passes_unchanged(futures_account):
    api = futures_account(ignore_order_exception=True,
                          order_policy=lambda *a: (_ for _ in ()).throw(RuntimeError("策略出错")))
    with pytest.raises(RuntimeError, match="策略出错"):
        api.order("IF2401", 1)
    assert user_log.records == [] and system_log.records == []


# --- bound as the real-time mod's trading API --------------------------------------

def test_bound_to_the_realtime_mod(futures_account, realtime_run):
    from qzquant.utils.logger import user_system_log

    api = futures_account()
    seen = []
    api.order_policy = lambda s, a, p: seen.append((s, a, p))
    api._trader_rpc.answer("insert_order", *placed("F-77"))
    run = realtime_run()
    run.start(trade_api=api)
    run.fill("000001.XSHE", -100, 10.5)
    assert seen == [("000001.XSHE", -100, 10.5)]
    (call,) = api._trader_rpc.calls
    assert call[1]["direction"] == 2 and call[1]["volume_total_original"] == 100 and call[1]["limit_price"] == 10.5
    assert user_system_log.messages("info") == [
        "realtime_trade订单(000001.XSHE 数量:-100 价格:10.5)执行成功,订单编号: F-77"]
