"""The host stand-ins behave as the system's modules expect of the host."""
import math

import pandas as pd
import pytest

import standin
from qzquant.const import EXECUTION_PHASE, POSITION_EFFECT, SIDE
from qzquant.environment import Environment
from qzquant.events import EVENT, Event
from qzquant.execution_context import ExecutionContext
from qzquant.utils import id_gen
from zantrix.mod.stock.model import INST_TYPE_IN_FUTURE_ACCOUNT, INSTRUMENT_TYPE, Instrument


def test_fresh_environment_per_test():
    assert Environment.get_instance() is None
    env = standin.new_env(frequency="1m")
    assert Environment.get_instance() is env and Environment._env is env
    assert env.config.base.frequency == "1m" and env.config.extra.enable_profiler is False


def test_event_bus_order_and_payload(env):
    seen = []
    env.event_bus.add_listener(EVENT.TRADE, lambda e: seen.append(("a", e.trade)))
    env.event_bus.add_listener(EVENT.TRADE, lambda e: seen.append(("b", e.order)))
    env.event_bus.prepend_listener(EVENT.TRADE, lambda e: seen.append(("first", None)))
    env.event_bus.publish_event(Event(EVENT.TRADE, trade="t", order="o"))
    assert seen == [("first", None), ("a", "t"), ("b", "o")]


def test_id_gen_gives_fresh_ids():
    a, b = id_gen(), id_gen()
    ids = [next(a) for _ in range(3)] + [next(b) for _ in range(3)]
    assert len(set(ids)) == 6 and all(isinstance(i, int) for i in ids)


def test_enforce_phase_keeps_name_and_refuses_other_phases():
    @ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_INIT)
    def set_benchmark(x):
        return x

    assert set_benchmark.__name__ == "set_benchmark"
    with pytest.raises(RuntimeError):
        set_benchmark(1)
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        assert set_benchmark(1) == 1
    assert ExecutionContext.phase() is EXECUTION_PHASE.GLOBAL


def test_memory_source_and_data_proxy(env):
    src = env.data_source
    src.add_instrument(Instrument("IF2401", "futures", symbol="IF2401", contract_multiplier=300))
    src.set_trading_dates(["2024-01-02", "2024-01-03", "2024-01-05"])
    src.add_bars("IF2401", "1d", [
        {"datetime": "2024-01-02", "open": 1.0, "close": 2.0, "settle": 2.5},
        {"datetime": "2024-01-03", "open": 2.0, "close": 3.0, "settle": 3.5},
    ])
    inst = env.get_instrument("IF2401")
    assert inst.enum_type is INSTRUMENT_TYPE.FUTURES and inst.enum_type in INST_TYPE_IN_FUTURE_ACCOUNT
    assert src.get_settle_price(inst, pd.Timestamp("2024-01-03 15:00")) == 3.5
    assert math.isnan(src.get_settle_price(inst, pd.Timestamp("2024-01-05")))
    assert src.get_pre_trade_date(pd.Timestamp("2024-01-05 09:00")) == pd.Timestamp("2024-01-03")
    assert src.get_pre_trade_date(pd.Timestamp("2024-01-02")) is None
    assert src.get_pre_settle_price(inst, pd.Timestamp("2024-01-03")) == 2.5
    assert src.get_pre_close_price(inst, pd.Timestamp("2024-01-03 10:00")) == 2.0
    t2 = pd.Timestamp("2024-01-02").value
    assert src.get_offset_bars("IF2401", t2, "1d")["close"] == 2.0
    assert src.get_offset_bars("IF2401", t2, "1d", 1)["close"] == 3.0
    assert src.get_offset_bars("IF2401", t2 + 1, "1d", -1)["close"] == 2.0
    with pytest.raises(IndexError):
        src.get_offset_bars("IH2401", t2, "1d")
    assert env.broker.get_margin_rate("IF2401", "long") == 0.1


def test_package_position_effect_is_the_frameworks():
    from zantrix.mod.stock.utils.const import POSITION_EFFECT as PKG

    assert PKG.CLOSE_TODAY == POSITION_EFFECT.CLOSE_TODAY
    assert SIDE["BUY"] is SIDE.BUY
