"""The records' shortcuts (a factory making a plain class's record whole, a
bar made as a call of its class, the bar dictionary's own subscript) agree
with the general path: subclasses, replaced members and the fields they leave
behind."""
import datetime

import pytest

from qzquant.const import SIDE
from zantrix.mod.stock.bar import BarMap, BarObject, NANDict
from zantrix.mod.stock.model import Instrument
from zantrix.mod.stock.order import LimitOrder, Order
from zantrix.mod.stock.trade import Trade

DAY = datetime.datetime(2024, 1, 2, 9, 31)
CODE = "000001.XSHE"


@pytest.fixture
def run(env):
    env.calendar_dt = env.trading_dt = DAY
    env.data_source.add_instrument(Instrument(CODE, "CS"))
    return env


def new_trade(cls, **kw):
    return cls.__from_create__(7, 10.5, 100, SIDE.BUY, None, CODE, commission=5.0, **kw)


def state(record, drop):
    return {k: v for k, v in vars(record).items() if k != drop}


def test_a_trade_is_the_same_made_whole_or_through_its_constructor(run):
    class Built(Trade):
        def __init__(self):
            super().__init__()
            self.extra = 1

    class Plain(Trade):
        pass

    whole, plain, built = new_trade(Trade, trade_id=3), new_trade(Plain, trade_id=3), new_trade(Built, trade_id=3)
    assert type(plain) is Plain and type(built) is Built
    assert list(vars(whole).items()) == list(vars(plain).items())
    assert list(vars(built)) == list(vars(whole)) + ["extra"] and state(built, "extra") == vars(whole)
    # Drawn ids: the class's own generator, or an override of it.
    drawn = new_trade(Trade)
    assert isinstance(drawn.exec_id, int) and list(vars(drawn)) == list(vars(whole))

    class Numbered(Trade):
        def trade_id_gen(self):
            return "n-1"

    assert new_trade(Numbered).exec_id == "n-1"


def test_an_order_is_the_same_made_whole_or_through_its_constructor(run):
    class Plain(Order):
        pass

    class Counted(Order):
        made = 0

        def __init__(self):
            super().__init__()
            Counted.made += 1

    style = LimitOrder(10.5)
    whole = Order.__from_create__(CODE, 100, SIDE.BUY, style, None)
    for cls in (Plain, Counted):
        o = cls.__from_create__(CODE, 100, SIDE.BUY, style, None)
        assert type(o) is cls
        assert list(vars(o)) == list(vars(whole))
        assert state(o, "_order_id") == state(whole, "_order_id")
    assert Counted.made == 1


def test_a_bar_made_as_a_call_of_its_class(run):
    inst = run.data_proxy.instruments(CODE)
    record = {"close": 10.5}
    bar = BarObject(inst, record, DAY)
    assert vars(bar) == vars(BarObject(inst, record, dt=DAY)) == vars(BarObject(instrument=inst, data=record, dt=DAY))
    assert list(vars(bar))[:2] == ["_dt", "_data"] and bar._instrument is inst and bar._dt == DAY
    assert BarObject(inst, None)._data is NANDict and BarObject(inst, None)._dt is None

    seen = []

    class Logged(BarObject):
        def __init__(self, *args):
            seen.append(args)
            super().__init__(*args)

    assert Logged(inst, record, DAY).close == 10.5 and seen == [(inst, record, DAY)]

    class Plain(BarObject):
        pass

    assert type(Plain(inst, record)) is Plain and vars(Plain(inst, record, DAY)) == vars(bar)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'data'"):
        BarObject(inst)


def test_a_replaced_bar_constructor_takes_effect(run, monkeypatch):
    inst = run.data_proxy.instruments(CODE)
    own = BarObject.__init__

    def init(self, instrument, data, dt=None):
        own(self, instrument, data, dt)
        self.tag = "mine"

    monkeypatch.setattr(BarObject, "__init__", init)
    assert BarObject(inst, {}, DAY).tag == "mine"


def test_the_bar_dictionary_subscript_follows_its_class(run, monkeypatch):
    run.data_source.add_bars(CODE, "1d", [{"datetime": "2024-01-02", "open": 10.0, "close": 10.5}])
    bars = BarMap(run.data_proxy, "1d")
    bars.update_dt(DAY)
    assert bars[CODE] is bars[CODE] and bars[CODE].close == 10.5

    class Mine(BarMap):
        def __getitem__(self, key):
            return "mine:" + key

    class Same(BarMap):
        pass

    assert Mine(run.data_proxy, "1d")[CODE] == "mine:" + CODE
    same = Same(run.data_proxy, "1d")
    same.update_dt(DAY)
    assert same[CODE].close == 10.5
    monkeypatch.setattr(BarMap, "__getitem__", lambda self, key: "patched")
    assert bars[CODE] == "patched" and same[CODE] == "patched"
