"""The dealing relay (binding, forwarding, funds and positions through an
inner API), the order policy, and the broker-to-portfolio sync writers
against real stock positions."""
import inspect
import types

import pytest

from support.realtime_run import FundsDesk, OrderTaker, holding
from zantrix.mod.realtime import dealing_relay
from zantrix.mod.realtime.dealing_relay import DealingRelay, OrderPolicy
from zantrix.mod.tradeapi.sdk.utils import NameDict


def test_module_holds_only_its_own_names():
    public = [n for n in vars(dealing_relay) if not n.startswith("__")]
    assert public == ["DealingRelay", "OrderPolicy", "_async_account", "_clean_positions", "_async_position"]
    members = [n for n in vars(DealingRelay) if not n.startswith("__") or n == "__init__"]
    assert members[:5] == ["__init__", "order", "portfolio", "positions", "sync_to_portfolio"]
    assert str(inspect.signature(DealingRelay)) == "(trade_api, signal_mode=True)"
    assert str(inspect.signature(DealingRelay.order)) == "(self, *args, **kwargs)"
    assert str(inspect.signature(OrderPolicy)) == "(symbol, amount, price)"


# --- binding and forwarding ------------------------------------------------

def test_one_object_answers_for_itself():
    api = OrderTaker(1001)
    relay = DealingRelay(api)
    assert vars(relay) == {"trade_api": api, "trade_apis": None, "signal_mode": True}
    assert relay.order("X", -100, 10.5, comb_hedge_flag="1") == 1001
    assert api.calls == [(("X", -100, 10.5), {"comb_hedge_flag": "1"})]


@pytest.mark.parametrize("answers", [[1001], [1001, 1002], [1001, None, 1003]])
def test_a_list_calls_every_object_in_order(answers):
    apis = [OrderTaker(a) for a in answers]
    relay = DealingRelay(apis, 0)
    assert relay.trade_api is apis[0] and relay.trade_apis is apis and relay.signal_mode == 0
    assert relay.order("X", 5, None, dry_run=True) == answers      # a list, also for one object
    assert [api.calls for api in apis] == [[(("X", 5, None), {"dry_run": True})]] * len(answers)


def test_a_failing_object_in_a_list_takes_its_place_and_the_others_still_order():
    boom = RuntimeError("网关断开")
    first, middle, last = OrderTaker(1001), OrderTaker(boom), OrderTaker(1003)
    relay = DealingRelay([first, middle, last])
    out = relay.order("X", 1, 2.0)
    assert out[0] == 1001 and out[1] is boom and out[2] == 1003
    assert boom.__traceback__ is not None                     # the error keeps its trace
    assert [len(a.calls) for a in (first, middle, last)] == [1, 1, 1]
    # An object without `order` in the list is one more failed outcome.
    out = DealingRelay([first, object()]).order("X", 1)
    assert out[0] == 1001 and isinstance(out[1], AttributeError)


def test_an_interrupt_in_a_list_is_not_kept():
    class Stop:
        def order(self, *a):
            raise KeyboardInterrupt

    later = OrderTaker(1)
    with pytest.raises(KeyboardInterrupt):
        DealingRelay([Stop(), later]).order("X", 1)
    assert later.calls == []


def test_the_list_is_the_configured_one():
    apis = [OrderTaker(1)]
    relay = DealingRelay(apis)
    apis.append(OrderTaker(2))                  # joins the forwarding; trade_api stays the first
    assert relay.order("X", 1) == [1, 2] and relay.trade_api is apis[0]


def test_a_single_objects_error_reaches_the_caller():
    with pytest.raises(ValueError, match="拒单"):
        DealingRelay(OrderTaker(ValueError("拒单"))).order("X", 1)


@pytest.mark.parametrize("bound, error", [
    ((OrderTaker(1), OrderTaker(2)), AttributeError),        # a tuple is one object, without order
    (None, AttributeError),
    ([], IndexError),
])
def test_refused_bindings(bound, error):
    if error is IndexError:
        with pytest.raises(IndexError, match="list index out of range"):
            DealingRelay(bound)
        return
    relay = DealingRelay(bound)
    assert relay.trade_api is bound and relay.trade_apis is None
    for use in (lambda: relay.order("X", 1), lambda: relay.portfolio, lambda: relay.positions):
        with pytest.raises(error):
            use()


def test_funds_and_positions_come_from_the_inner_api_or_the_first_object():
    desk, other = FundsDesk(positions={"A": 1}), FundsDesk(positions={"B": 2})
    assert DealingRelay([desk, other]).positions == {"A": 1}
    outer = OrderTaker(7)
    outer.trade_api = desk
    relay = DealingRelay(outer)
    assert relay.portfolio is desk.funds and relay.positions == {"A": 1}
    assert relay.order("X", 1) == 7 and desk.reads == ["positions", "portfolio", "positions"]
    outer.trade_api = None                                      # no fallback to the outer object
    with pytest.raises(AttributeError):
        relay.portfolio


def test_only_a_missing_inner_member_falls_back():
    class Broken:
        portfolio = "outer"

        @property
        def trade_api(self):
            raise RuntimeError("inner broke")

    with pytest.raises(RuntimeError, match="inner broke"):
        DealingRelay(Broken()).portfolio


# --- order policy ----------------------------------------------------------

def test_order_policy_gives_back_what_it_was_given():
    p = OrderPolicy("IF2401", -300, None)
    assert (p.get_vary_amount(), p.get_vary_price()) == (-300, None)
    assert vars(p) == {"symbol": "IF2401", "amount": -300, "price": None}
    assert OrderPolicy(symbol="X", amount=1, price=2.5).get_vary_price() == 2.5
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'price'"):
        OrderPolicy("X", 1)
    with pytest.raises(TypeError):
        OrderPolicy("X", 1, 2, 3)

    class Halve(OrderPolicy):
        def get_vary_amount(self):
            return self.amount // 2

    assert Halve("X", 10, 3.0).get_vary_amount() == 5


# --- the sync writers, on real stock positions ----------------------------

@pytest.fixture
def account(env):
    return env.portfolio.stock_account


def test_async_account_and_position(account):
    from zantrix.mod.stock.position_model.equity_book import EquityBook

    dealing_relay._async_account(account, NameDict(available_cash=1000, frozen_cash=200))
    assert (account._total_cash, account._frozen_cash) == (1200, 200)
    pos = EquityBook("000001.XSHE")
    pos._non_closable, pos._transaction_cost = 50, 3.0
    dealing_relay._async_position(pos, holding("000001.XSHE", 500, 9.5, 100))
    assert [vars(pos)[k] for k in ("_quantity", "_avg_price", "_non_closable", "_frozen", "_transaction_cost")] == \
        [500, 9.5, 0, 100, 0]
    assert pos.sellable == 400
    # The broker's sellable part is known: what it holds beyond that and the
    # frozen part is not yet sellable.
    dealing_relay._async_position(pos, holding("000001.XSHE", 500, 9.5, 100, available_amount=300))
    assert (pos._non_closable, pos.sellable) == (100, 300)
    dealing_relay._async_position(pos, holding("000001.XSHE", 500, 9.5, 100, available_amount=450))
    assert pos._non_closable == 0


def test_clean_positions_removes_what_the_broker_does_not_hold(account):
    for code in ("A", "B", "C"):
        account.positions.get_or_create(code)
    dealing_relay._clean_positions(account._positions, {"B": None})
    assert list(account._positions) == ["B"]


@pytest.mark.parametrize("record, error, text", [
    (NameDict(available_cash="1000", frozen_cash=0), TypeError, "资金记录的 available_cash 不是数字: '1000'"),
    (NameDict(available_cash=1000, frozen_cash=True), TypeError, "资金记录的 frozen_cash 不是数字: True"),
    (NameDict(available_cash=1000), AttributeError, "资金记录缺少字段 frozen_cash"),
])
def test_bad_funds_change_nothing(account, record, error, text):
    with pytest.raises(error) as raised:
        dealing_relay._async_account(account, record)
    assert str(raised.value) == text
    assert (account._total_cash, account._frozen_cash) == (0.0, 0.0)


def test_numbers_of_other_kinds_pass():
    import fractions

    import numpy as np

    account = types.SimpleNamespace()
    dealing_relay._async_account(account, NameDict(available_cash=np.float64(1.5), frozen_cash=fractions.Fraction(1, 2)))
    assert account._total_cash == 2 and account._frozen_cash == fractions.Fraction(1, 2)
