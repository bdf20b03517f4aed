"""The order record: creation, ids, fills, status machine, state and text
form, and the order styles."""
import datetime

import pytest
from qzquant.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from qzquant.utils import logger
from qzquant.utils.repr import properties

from zantrix.mod.stock import order as order_module
from zantrix.mod.stock.order import LimitOrder, MarketOrder, Order, OrderStyle, cal_style

CREATED = datetime.datetime(2024, 1, 2, 21, 5)
TRADING = datetime.datetime(2024, 1, 3, 21, 5)   # night session: the next trading day


@pytest.fixture
def run(env):
    env.calendar_dt, env.trading_dt = CREATED, TRADING
    return env


def new_order(quantity=100, side=SIDE.BUY, style=None, position_effect=None):
    return Order.__from_create__("000001.XSHE", quantity, side, style, position_effect)


def warnings():
    return logger.user_system_log.messages("warning")


# --- ids --------------------------------------------------------------------

def test_first_id_starts_a_generator_and_later_ids_follow_it(run, monkeypatch):
    monkeypatch.delattr(Order, "_order_id_gen", raising=False)
    monkeypatch.setattr(order_module, "id_gen", lambda: iter(range(500, 600)))
    assert not hasattr(Order, "_order_id_gen")
    assert [new_order().order_id for _ in range(3)] == [500, 501, 502]
    assert Order.order_id_gen() == 503
    assert new_order().order_id == 504 and Order().order_id_gen() == 505   # on an order: still the class's


@pytest.mark.parametrize("broken", [iter(()), 42, None], ids=["exhausted", "not-an-iterator", "none"])
def test_a_generator_that_fails_is_replaced(run, monkeypatch, broken):
    monkeypatch.setattr(Order, "_order_id_gen", broken)
    monkeypatch.setattr(order_module, "id_gen", lambda: iter([7, 8]))
    assert Order.order_id_gen() == 7
    assert Order.order_id_gen() == 8


def test_a_failing_fresh_generator_reaches_the_caller(run, monkeypatch):
    monkeypatch.setattr(Order, "_order_id_gen", iter(()))
    monkeypatch.setattr(order_module, "id_gen", lambda: iter(()))
    with pytest.raises(StopIteration):
        Order.order_id_gen()


# --- creation ---------------------------------------------------------------

@pytest.mark.parametrize("style, kind, frozen, limit", [
    (LimitOrder(10), ORDER_TYPE.LIMIT, 10.0, 10.0),
    (MarketOrder(), ORDER_TYPE.MARKET, 0.0, 0),
    (None, ORDER_TYPE.MARKET, 0.0, 0),
    ("10.5", ORDER_TYPE.MARKET, 0.0, 0),            # anything but a limit style is a market order
])
def test_creation_by_style(run, style, kind, frozen, limit):
    o = new_order(style=style)
    assert o.type is kind
    assert o.frozen_price == frozen and type(o.frozen_price) is float
    assert o.limit_price == limit and type(o.limit_price) is type(limit)


def test_a_new_order(run):
    o = new_order(quantity=300, side=SIDE.SELL, style=LimitOrder(9.9), position_effect=POSITION_EFFECT.OPEN)
    assert list(vars(o)) == [
        "_order_id", "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity", "_order_book_id", "_side",
        "_position_effect", "_message", "_filled_quantity", "_status", "_frozen_price", "_type", "_avg_price",
        "_transaction_cost"]
    assert o.status is ORDER_STATUS.PENDING_NEW and not o.is_final() and not o.is_active()
    assert (o.message, o.filled_quantity, o.unfilled_quantity, o.quantity, o.amount) == ("", 0, 300, 300, 300)
    assert o.avg_price == 0 and type(o.avg_price) is int
    assert o.transaction_cost == 0 and type(o.transaction_cost) is int
    assert o.secondary_order_id is None
    assert o.created == CREATED and o.datetime == TRADING
    assert o.side is SIDE.SELL and o.order_type is SIDE.SELL      # order_type is the side
    assert o.offset_flag is POSITION_EFFECT.OPEN and not hasattr(o, "position_effect")
    assert o.symbol == o.order_book_id == "000001.XSHE"


def test_the_factory_builds_the_class_it_is_called_on(run):
    class MyOrder(Order):
        pass

    o = MyOrder.__from_create__("000001.XSHE", 100, SIDE.BUY, None, None)
    assert type(o) is MyOrder and o.status is ORDER_STATUS.PENDING_NEW


def test_properties_in_order_with_their_help_texts():
    props = [k for k, v in vars(Order).items() if isinstance(v, property)]
    assert props == [
        "order_id", "secondary_order_id", "datetime", "created", "amount", "quantity", "unfilled_quantity",
        "symbol", "order_book_id", "order_type", "side", "offset_flag", "message", "filled_amount",
        "filled_quantity", "status", "limit_price", "type", "avg_price", "transaction_cost", "frozen_price"]
    assert Order.order_id.__doc__ == "唯一标识订单的id"
    assert Order.limit_price.__doc__ == "订单价格，只有在订单类型为'限价单'的时候才有意义"
    assert Order.offset_flag.__doc__ == "订单开平（期货专用）"
    assert Order.quantity.__doc__ is None and Order.side.__doc__ is None
    with pytest.raises(AttributeError):
        Order().status = ORDER_STATUS.ACTIVE


def test_frozen_price_is_set_as_given(run):
    market, limit = new_order(style=MarketOrder()), new_order(style=LimitOrder(10))
    market.set_frozen_price(12.5)
    limit.set_frozen_price(12.5)
    assert (market.frozen_price, market.limit_price) == (12.5, 0)
    assert (limit.frozen_price, limit.limit_price) == (12.5, 12.5)


@pytest.mark.parametrize("given, stored", [(123456, "123456"), ("A-77", "A-77"), (None, "None")])
def test_secondary_order_id_is_stored_as_text(run, given, stored):
    o = new_order()
    o.set_secondary_order_id(given)
    assert o.secondary_order_id == stored


# --- fills ------------------------------------------------------------------

def test_two_fills_complete_the_order(run, make_trade):
    o = new_order(quantity=200, style=LimitOrder(11))
    t1_time, t2_time = datetime.datetime(2024, 1, 3, 9, 30), datetime.datetime(2024, 1, 3, 9, 31)
    run.trading_dt = t1_time
    o.fill(make_trade(quantity=100, price=10.0, commission=5.0, tax=0.0))
    assert o.status is ORDER_STATUS.PENDING_NEW          # a partial fill never activates
    assert (o.avg_price, o.filled_quantity, o.unfilled_quantity) == (10.0, 100, 100)
    run.trading_dt = t2_time
    o.fill(make_trade(quantity=100, price=11.0, commission=5.0, tax=1.1))
    assert o.status is ORDER_STATUS.FILLED and o.is_final()
    assert (o.avg_price, o.unfilled_quantity, o.filled_amount) == (10.5, 0, 200)
    assert o.transaction_cost == pytest.approx(11.1)
    assert o.datetime == t2_time and o.created == CREATED


def test_a_late_fill_completes_a_cancelled_order(run, make_trade):
    o = new_order(quantity=100)
    o.mark_cancelled("too late")
    o.fill(make_trade(quantity=100))
    assert o.status is ORDER_STATUS.FILLED


@pytest.mark.parametrize("filled_before, q, error, text", [
    (0, 150, AssertionError, "成交数量 150 超过未成交数量 100"),
    (60, 41, AssertionError, "超过未成交数量 40"),
    (0, 0, ValueError, "成交数量为零"),
    (50, 0, ValueError, "成交数量为零"),
    (50, -50, ValueError, "会使已成交数量为零"),
])
def test_a_refused_fill_leaves_the_order_unchanged(run, make_trade, filled_before, q, error, text):
    o = new_order(quantity=100)
    if filled_before:
        o.fill(make_trade(quantity=filled_before, price=10.0, commission=1.0))
    before = dict(vars(o))
    run.trading_dt = datetime.datetime(2024, 1, 4, 10, 0)
    with pytest.raises(error, match=text):
        o.fill(make_trade(quantity=q, price=12.0, commission=5.0))
    assert vars(o) == before


def test_a_fill_whose_values_do_not_add_up_changes_nothing(run, make_trade):
    o = new_order(quantity=100)
    before = dict(vars(o))
    with pytest.raises(TypeError):
        o.fill(make_trade(quantity=50, price=None))
    assert vars(o) == before


# --- status machine ---------------------------------------------------------

@pytest.mark.parametrize("start", [None, "PENDING_NEW", "ACTIVE", "PENDING_CANCEL", "FILLED", "CANCELLED", "REJECTED"])
@pytest.mark.parametrize("operation", ["active", "set_pending_cancel", "mark_rejected", "mark_cancelled",
                                       "mark_cancelled_quietly"])
def test_status_transitions(run, start, operation):
    o = new_order()
    o._status = None if start is None else ORDER_STATUS[start]
    final = start not in ("PENDING_NEW", "ACTIVE", "PENDING_CANCEL")
    assert o.is_final() is final
    if operation == "active":
        o.active()
        expected, logged = "ACTIVE", []
    elif operation == "set_pending_cancel":
        o.set_pending_cancel()
        expected, logged = (start if final else "PENDING_CANCEL"), []
    elif operation == "mark_rejected":
        o.mark_rejected("资金不足")
        expected, logged = (start, []) if final else ("REJECTED", ["资金不足"])
    elif operation == "mark_cancelled":
        o.mark_cancelled("用户撤单")
        expected, logged = (start, []) if final else ("CANCELLED", ["用户撤单"])
    else:
        o.mark_cancelled("用户撤单", user_warn=False)
        expected, logged = (start, []) if final else ("CANCELLED", [])
    assert o.status is (None if expected is None else ORDER_STATUS[expected])
    assert warnings() == logged
    verdict = operation.startswith("mark") and not final
    assert o.message == (("资金不足" if operation == "mark_rejected" else "用户撤单") if verdict else "")
    assert o.is_active() is (expected == "ACTIVE")


def test_a_cancelled_order_takes_no_second_verdict(run):
    o = new_order()
    o.mark_cancelled("R")
    assert (o.status, o.message, warnings()) == (ORDER_STATUS.CANCELLED, "R", ["R"])
    o.mark_cancelled("again")
    o.mark_rejected("rejected")
    assert (o.status, o.message, warnings()) == (ORDER_STATUS.CANCELLED, "R", ["R"])


def test_a_record_only_constructed_is_final():
    o = Order()
    assert all(v is None for v in vars(o).values()) and len(vars(o)) == 15
    assert o.is_final()
    o.mark_rejected("x")
    assert o.status is None and warnings() == []


# --- state and text form ----------------------------------------------------

def test_state_round_trip(run, make_trade):
    o = new_order(quantity=200, side=SIDE.SELL, style=LimitOrder(10), position_effect=POSITION_EFFECT.CLOSE)
    o.set_secondary_order_id(9001)
    o.fill(make_trade(quantity=50, price=10.0, commission=2.0))
    state = o.get_state()
    assert list(state) == ["order_id", "secondary_order_id", "calendar_dt", "trading_dt", "order_book_id",
                           "quantity", "side", "position_effect", "message", "filled_quantity", "status",
                           "frozen_price", "type", "transaction_cost", "avg_price"]
    assert (state["side"], state["position_effect"], state["status"], state["type"]) == (
        "SELL", "CLOSE", "PENDING_NEW", "LIMIT")
    assert state["calendar_dt"] is CREATED
    restored = Order()
    assert restored.set_state(state) is None
    assert vars(restored) == vars(o)


def test_restoring_without_secondary_id_or_position_effect(run):
    state = new_order().get_state()
    assert state["position_effect"] is None
    del state["secondary_order_id"]
    o = new_order()
    o.set_secondary_order_id("kept")
    o.set_state(dict(state, extra="ignored"))
    assert o.secondary_order_id == "kept" and o.offset_flag is None
    assert o.order_id == state["order_id"]


@pytest.mark.parametrize("change", [{"status": "DONE"}, {"side": "LONG"}, {"type": "STOP"}, {"avg_price": KeyError}])
def test_a_bad_state_raises_and_restores_nothing(run, change):
    state = new_order(quantity=100).get_state()
    (key, value), = change.items()
    if value is KeyError:
        del state[key]
    else:
        state[key] = value
    o = new_order(quantity=7, side=SIDE.SELL)
    before = dict(vars(o))
    with pytest.raises(KeyError):
        o.set_state(state)
    assert vars(o) == before


def test_an_order_only_constructed_cannot_be_saved():
    with pytest.raises(AttributeError):
        Order().get_state()


def test_enum_helpers():
    assert Order._enum_to_str(ORDER_STATUS.PENDING_CANCEL) == "PENDING_CANCEL"
    assert Order._str_to_enum(SIDE, "SELL") is SIDE.SELL
    with pytest.raises(KeyError):
        Order._str_to_enum(SIDE, "sell")


def test_text_form(run):
    o = new_order(quantity=100, side=SIDE.SELL, style=LimitOrder(10.5), position_effect=POSITION_EFFECT.OPEN)
    assert repr(o) == (
        "Order({'order_id': %d, 'symbol': '000001.XSHE', 'created': %r, 'order_type': 'SHORT', "
        "'limit_price': 10.5, 'amount': 100, 'filled_amount': 0, 'type': ORDER_TYPE.LIMIT, "
        "'transaction_cost': 0, 'avg_price': 0, 'status': ORDER_STATUS.PENDING_NEW, 'datetime': %r, "
        "'offset_flag': 'OPEN'})" % (o.order_id, CREATED, TRADING))
    buy = repr(new_order(style=MarketOrder()))
    assert "'order_type': 'LONG'" in buy and "'limit_price': 0," in buy and "'offset_flag': None" in buy


def test_simple_object_is_the_framework_view(run, monkeypatch):
    o = new_order()
    assert o.__simple_object__() == properties(o)
    monkeypatch.setattr(order_module, "properties", lambda obj: {"seen": obj})
    assert o.__simple_object__() == {"seen": o}


# --- styles -----------------------------------------------------------------

@pytest.mark.parametrize("given, stored", [(10, 10.0), (10.25, 10.25), (" 10.5 ", 10.5), (b"7", 7.0), (0, 0.0)])
def test_limit_price_is_converted_to_a_real(given, stored):
    style = LimitOrder(given)
    assert style.limit_price == stored and type(style.limit_price) is float
    assert style.get_limit_price() == stored


@pytest.mark.parametrize("bad, error", [("ten", ValueError), (None, TypeError), ([1], TypeError)])
def test_limit_price_that_is_no_number(bad, error):
    with pytest.raises(error):
        LimitOrder(bad)


def test_style_text_forms_and_base():
    assert repr(LimitOrder(3)) == repr(LimitOrder(99)) == repr(ORDER_TYPE.LIMIT)
    assert repr(MarketOrder()) == repr(ORDER_TYPE.MARKET)
    assert MarketOrder().get_limit_price() is None
    assert issubclass(LimitOrder, OrderStyle) and issubclass(MarketOrder, OrderStyle)
    with pytest.raises(NotImplementedError):
        OrderStyle().get_limit_price()


def test_cal_style():
    market, limit = MarketOrder(), LimitOrder(5)
    assert type(cal_style(None, None)) is MarketOrder
    assert cal_style(10, market) is market                 # the price is ignored
    assert cal_style(None, limit) is limit
    assert cal_style(limit, None) is limit
    made = cal_style(price=0, style=None)                  # only no value counts as a missing price
    assert type(made) is LimitOrder and made.limit_price == 0.0
    assert cal_style("10.5", None).limit_price == 10.5

    class Pegged(LimitOrder):
        pass

    pegged = Pegged(1)
    assert cal_style(3, pegged) is pegged
    for not_a_style in ("LIMIT", "limit", 10.0, 0, b"x", object(), MarketOrder, [], {}):
        with pytest.raises(RuntimeError) as caught:
            cal_style(10, not_a_style)
        assert str(caught.value) == "" and caught.value.args == ()
        with pytest.raises(RuntimeError) as caught:
            cal_style(None, not_a_style)
        assert str(caught.value) == "" and caught.value.args == ()
    with pytest.raises(ValueError):
        cal_style("abc", None)
