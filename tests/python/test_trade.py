"""The fill record: creation, ids, properties, state mapping, and its output
record by account kind."""
import datetime

import pytest
from qzquant.const import POSITION_EFFECT, SIDE
from qzquant.utils.repr import properties, property_repr

from zantrix.mod.stock import model
from zantrix.mod.stock import trade as trade_module
from zantrix.mod.stock.model import Instrument
from zantrix.mod.stock.trade import Trade

CREATED = datetime.datetime(2024, 1, 2, 21, 5)
TRADING = datetime.datetime(2024, 1, 3, 21, 5)


@pytest.fixture
def run(env):
    env.calendar_dt, env.trading_dt = CREATED, TRADING
    src = env.data_source
    src.add_instrument(Instrument("000001.XSHE", "CS"))
    src.add_instrument(Instrument("IF2401", "futures", contract_multiplier=300))
    src.add_instrument(Instrument("10006000", "option", contract_multiplier=100))
    return env


def new_trade(order_id=11, price=9.5, amount=100, side=SIDE.BUY, position_effect=None, code="000001.XSHE", **kw):
    return Trade.__from_create__(order_id, price, amount, side, position_effect, code, **kw)


# --- ids --------------------------------------------------------------------

def test_ids_come_from_one_generator_and_explicit_ids_do_not_draw(run, monkeypatch):
    monkeypatch.delattr(Trade, "_trade_id_gen", raising=False)
    monkeypatch.setattr(trade_module, "id_gen", lambda: iter(range(70, 80)))
    assert new_trade().exec_id == 70
    assert new_trade(trade_id=0).exec_id == 0 and new_trade(trade_id="").exec_id == ""
    assert new_trade().exec_id == 71 and Trade.trade_id_gen() == 72


def test_a_failing_generator_is_replaced_once(run, monkeypatch):
    def broken():
        raise RuntimeError("generator broke")
        yield

    monkeypatch.setattr(Trade, "_trade_id_gen", broken())
    monkeypatch.setattr(trade_module, "id_gen", lambda: iter([5]))
    assert new_trade().exec_id == 5
    monkeypatch.setattr(trade_module, "id_gen", lambda: iter(()))
    with pytest.raises(StopIteration):          # the fresh one is exhausted too
        new_trade()


def test_orders_and_trades_draw_from_their_own_generators(run):
    from zantrix.mod.stock.order import Order

    new_trade()
    assert Trade.__dict__["_trade_id_gen"] is not Order.__dict__.get("_order_id_gen")


# --- record -----------------------------------------------------------------

def test_a_new_trade_with_defaults(run):
    t = new_trade()
    run.calendar_dt = run.trading_dt = datetime.datetime(2030, 1, 1)   # later moves do not reach it
    assert list(vars(t)) == ["_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax",
                             "_trade_id", "_close_today_amount", "_side", "_position_effect", "_order_book_id",
                             "_frozen_price"]
    assert (t.datetime, t.trading_datetime) == (CREATED, TRADING)
    assert (t.order_id, t.last_price, t.last_quantity, t.side, t.order_book_id) == (11, 9.5, 100, SIDE.BUY,
                                                                                     "000001.XSHE")
    for name, value, kind in [("commission", 0.0, float), ("tax", 0.0, float), ("close_today_amount", 0, int),
                              ("frozen_price", 0, int), ("transaction_cost", 0.0, float)]:
        assert getattr(t, name) == value and type(getattr(t, name)) is kind, name
    assert t.position_effect is None


def test_arguments_by_name_and_transaction_cost(run):
    t = Trade.__from_create__(order_book_id="IF2401", side=SIDE.SELL, position_effect=POSITION_EFFECT.CLOSE,
                              amount=2, price=3500, order_id=3, commission=5, tax=1.5, trade_id="T1",
                              close_today_amount=1, frozen_price=3490)
    assert t.transaction_cost == 6.5
    assert (t.exec_id, t.close_today_amount, t.frozen_price, t.position_effect) == ("T1", 1, 3490,
                                                                                    POSITION_EFFECT.CLOSE)
    with pytest.raises(TypeError):
        Trade.__from_create__(1, 9.5, 100, SIDE.BUY, None)        # order_book_id is required


def test_properties_and_text_form(run, monkeypatch):
    props = [k for k, v in vars(Trade).items() if isinstance(v, property)]
    assert props == ["order_book_id", "trading_datetime", "datetime", "order_id", "last_price", "last_quantity",
                     "commission", "tax", "transaction_cost", "side", "position_effect", "exec_id", "frozen_price",
                     "close_today_amount"]
    t = new_trade()
    with pytest.raises(AttributeError):
        t.last_price = 1.0
    assert repr(t) == property_repr(t) and t.__simple_object__() == properties(t)
    monkeypatch.setattr(trade_module, "property_repr", lambda obj: "patched")
    assert repr(t) == "patched"


def test_a_trade_only_constructed():
    t = Trade()
    assert len(vars(t)) == 13 and all(v is None for v in vars(t).values())
    with pytest.raises(TypeError):
        t.transaction_cost
    with pytest.raises(AttributeError):
        t.get_state()


# --- state ------------------------------------------------------------------

@pytest.mark.parametrize("effect, name", [(None, None), (POSITION_EFFECT.CLOSE_TODAY, "CLOSE_TODAY")])
def test_state_round_trip(run, effect, name):
    t = new_trade(side=SIDE.SELL, position_effect=effect, commission=5, tax=0.95, close_today_amount=40,
                  frozen_price=9.4)
    state = t.get_state()
    assert list(state) == ["order_id", "calendar_dt", "trading_dt", "order_book_id", "price", "amount", "side",
                           "position_effect", "frozen_price", "commission", "tax", "trade_id", "close_today_amount"]
    assert (state["side"], state["position_effect"]) == ("SELL", name)
    assert state["calendar_dt"] is CREATED and type(state["commission"]) is int
    restored = Trade()
    gen = Trade.__dict__.get("_trade_id_gen")
    assert restored.set_state(state) is None
    assert vars(restored) == vars(t)
    assert Trade.__dict__.get("_trade_id_gen") is gen


@pytest.mark.parametrize("change", [{"close_today_amount": KeyError}, {"order_id": KeyError},
                                    {"side": "buy"}, {"position_effect": "OPEN_TODAY"}])
def test_a_bad_state_raises_and_restores_nothing(run, change):
    state = new_trade().get_state()
    (key, value), = change.items()
    if value is KeyError:
        del state[key]
    else:
        state[key] = value
    t = new_trade(order_id=99, price=1.0, amount=1, side=SIDE.SELL)
    before = dict(vars(t))
    with pytest.raises(KeyError):
        t.set_state(state)
    assert vars(t) == before


# --- output record ----------------------------------------------------------

STOCK_KEYS = ["symbol_ty", "dt", "order_id", "asset_code", "trade_price", "commissions", "trade_amount",
              "trade_value", "operation_type", "cost"]


@pytest.mark.parametrize("code, side, amount, price, extra, expected", [
    pytest.param("000001.XSHE", SIDE.BUY, 100, 9.5, dict(commission=5, tax=0),
                 dict(trade_amount=100, trade_value=950.0, operation_type="BUY", cost=None, commissions=5),
                 id="stock-buy"),
    pytest.param("000001.XSHE", SIDE.SELL, 100, 9.5, dict(commission=5, tax=0.95),
                 dict(trade_amount=-100, trade_value=-950.0, operation_type="SALE", cost=0.95, commissions=5),
                 id="stock-sale"),
    pytest.param("000001.XSHE", SIDE.SELL, 33.333, 10.0, dict(tax=-0.95),
                 dict(trade_amount=-33.33, trade_value=-333.33, cost=0.95), id="stock-sale-real-quantity"),
    pytest.param("000001.XSHE", SIDE.BUY, 0.125, 10, {}, dict(trade_amount=0.12, trade_value=1.25),
                 id="stock-buy-rounds-half-even"),
    pytest.param("IF2401", SIDE.BUY, 2, 3500, dict(frozen_price=3490),
                 dict(trade_amount=2, trade_value=7000, margin=698.0, operation_type="BUY"), id="futures-buy"),
    pytest.param("IF2401", SIDE.SELL, 2, 3500, dict(frozen_price=3490, position_effect=POSITION_EFFECT.CLOSE),
                 dict(trade_amount=-2, trade_value=-7000, margin=1047.0, cost=0.0), id="futures-sale"),
    pytest.param("10006000", SIDE.SELL, 2, 0.25, dict(frozen_price=0.3),
                 dict(trade_amount=-2, trade_value=-50.0, operation_type="SALE"), id="option-sale"),
])
def test_output_record(run, code, side, amount, price, extra, expected):
    run.broker.margin_rates["IF2401"] = {"long": 0.1, "short": 0.15}
    effect = extra.pop("position_effect", None)
    t = new_trade(order_id=11, price=price, amount=amount, side=side, position_effect=effect, code=code,
                  trade_id=4242, **extra)
    run.trading_dt = datetime.datetime(2030, 1, 1)
    rec = t.output_json()
    futures = code == "IF2401"
    assert list(rec) == STOCK_KEYS + (["margin"] if futures else [])
    assert (rec["symbol_ty"], rec["dt"], rec["order_id"], rec["asset_code"], rec["trade_price"]) == (
        "CUSTOM", TRADING, 4242, code, price)
    for key, value in expected.items():
        assert rec[key] == value, key
        assert type(rec[key]) is type(value), key
    assert vars(t)["_amount"] == amount          # the trade keeps its unsigned quantity


def test_margin_rate_follows_the_side_alone(run):
    asked = []
    run.broker.get_margin_rate = lambda code, direction: asked.append((code, direction)) or 0.2
    new_trade(side=SIDE.BUY, position_effect=POSITION_EFFECT.CLOSE, code="IF2401", amount=1, price=10,
              frozen_price=10).output_json()
    assert asked == [("IF2401", "long")]


def test_futures_branch_wins_for_a_type_in_both_collections(run, monkeypatch):
    both = model.INSTRUMENT_TYPE.OPTION
    monkeypatch.setattr(model, "INST_TYPE_IN_FUTURE_ACCOUNT", model.INST_TYPE_IN_FUTURE_ACCOUNT | {both})
    rec = new_trade(code="10006000", amount=2, price=0.25, frozen_price=0.25).output_json()
    assert rec["margin"] == pytest.approx(0.05) and rec["trade_value"] == 0.5


def test_output_record_failures(run, monkeypatch):
    with pytest.raises(AttributeError, match="找不到 order_book_id 'NOPE' 的合约"):
        new_trade(code="NOPE").output_json()
    monkeypatch.delattr(model, "INST_TYPE_IN_OPTION_ACCOUNT")
    with pytest.raises(AttributeError):
        new_trade().output_json()


def test_output_json_doc():
    assert Trade.output_json.__doc__ == (
        "输出到web展示的字段\nsymbol_ty: 'CUSTOM'代表定制直接字段展示\ndt: 必须字段为datetime")
