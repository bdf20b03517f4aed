"""Records whose fields are laid and read in place (without a __dict__
being built) behave as any instance does: vars() and __dict__, pickling and
copying, attributes set, replaced and deleted, subclasses, the garbage
collector's view, and no reference kept or lost."""
import copy
import datetime
import gc
import math
import pickle
import weakref

import pytest

from qzquant.const import ORDER_STATUS, SIDE
from zantrix.mod.stock.model import Instrument
from zantrix.mod.stock.order import LimitOrder, Order
from zantrix.mod.stock.trade import Trade

DAY = datetime.datetime(2024, 1, 2, 9, 31)
CODE = "000001.XSHE"
ORDER_FIELDS = ["_order_id", "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity", "_order_book_id",
                "_side", "_position_effect", "_message", "_filled_quantity", "_status", "_frozen_price", "_type",
                "_avg_price", "_transaction_cost"]
TRADE_FIELDS = ["_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax", "_trade_id",
                "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price"]


@pytest.fixture
def run(env):
    env.calendar_dt = env.trading_dt = DAY
    env.data_source.add_instrument(Instrument(CODE, "CS"))
    return env


def new_order(cls=Order, code=CODE, quantity=100):
    return cls.__from_create__(code, quantity, SIDE.BUY, LimitOrder(10.5), None)


def new_trade(cls=Trade, code=CODE, amount=100, price=10.5):
    return cls.__from_create__(7, price, amount, SIDE.BUY, None, code, commission=5.0)


class Weak(float):
    """A number a weak reference can follow."""


class Code(str):
    """A code a weak reference can follow."""


BAR_FIELDS = ["_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread", "_limit_up", "_limit_down",
              "_BarObject__internal_limit_up", "_BarObject__internal_limit_down", "_instrument"]


def new_bar(cls=None, code=CODE, **_):
    from zantrix.mod.stock.bar import BarObject

    return (cls or BarObject)(Instrument(code, "CS"), {"open": 10.0, "close": 10.5, "volume": 1.0}, DAY)


MAKERS = [pytest.param(new_order, ORDER_FIELDS, id="order"), pytest.param(new_trade, TRADE_FIELDS, id="trade")]


@pytest.mark.parametrize("make, names", MAKERS)
def test_a_record_shows_its_fields_as_any_instance(run, make, names):
    for _ in range(3):  # the first records find the fields' places, the later ones use them
        r = make()
    assert list(vars(r)) == names and r.__dict__ is vars(r)
    assert vars(r)["_order_book_id"] == CODE and r.order_book_id == CODE
    r.__dict__["_order_book_id"] = "600000.XSHG"  # through the dict, once it is built
    assert r.order_book_id == "600000.XSHG"
    again = make()
    again.note = "x"
    assert list(vars(again)) == names + ["note"] and again.note == "x"
    back = pickle.loads(pickle.dumps(again))
    assert type(back) is type(again) and vars(back) == vars(again) and list(vars(back)) == list(vars(again))
    twin = copy.copy(again)
    assert vars(twin) == vars(again) and twin is not again


@pytest.mark.parametrize("make, names", MAKERS)
def test_a_deleted_field_is_missing_for_every_reader(run, make, names):
    r = make()
    del r._order_book_id
    with pytest.raises(AttributeError):
        r.order_book_id
    assert "_order_book_id" not in vars(r)
    r._order_book_id = "600000.XSHG"
    assert r.order_book_id == "600000.XSHG" and list(vars(r))[-1] == "_order_book_id"


@pytest.mark.parametrize("make, names", MAKERS)
def test_a_record_holds_its_fields_for_the_collector_and_frees_them(run, make, names):
    code = Code("000001.XSHE")
    gone = weakref.ref(code)
    r = make(code=code)
    assert any(x is code for x in gc.get_referents(r))
    del code
    assert gone() is not None
    del r
    assert gone() is None


def test_a_fill_replaces_the_fields_in_place_and_frees_the_old_values(run):
    o = new_order()
    o._avg_price = Weak(0.0)  # replaced in place: the dict is still not built
    old = weakref.ref(o._avg_price)
    t = new_trade(amount=40)
    o.fill(t)
    assert old() is None and o.avg_price == 10.5 and o.filled_quantity == 40
    assert o.status == ORDER_STATUS.PENDING_NEW  # a part fill keeps the status
    o.fill(new_trade(amount=60, price=11.0))
    assert o.status == ORDER_STATUS.FILLED and o.filled_quantity == 100
    assert o.avg_price == pytest.approx(10.8) and o.transaction_cost == 10.0
    assert list(vars(o)) == ORDER_FIELDS


def test_a_fill_reads_a_field_set_after_the_dict_is_built(run):
    o = new_order()
    vars(o)  # builds the dict: from here on the fields live there
    o._quantity = 30
    with pytest.raises(AssertionError):
        o.fill(new_trade(amount=40))
    assert o.filled_quantity == 0
    o.fill(new_trade(amount=30))
    assert o.filled_quantity == 30 and o.status == ORDER_STATUS.FILLED


@pytest.mark.parametrize("make, names", MAKERS)
def test_records_of_a_subclass_keep_their_own_layout(run, make, names):
    base = Order if make is new_order else Trade

    class Sub(base):
        tag = "sub"

    for _ in range(2):
        mine, theirs = make(base), make(Sub)
    assert type(theirs) is Sub and list(vars(theirs)) == list(vars(mine)) == names
    assert {k: v for k, v in vars(theirs).items() if k not in ("_order_id", "_trade_id")} == \
           {k: v for k, v in vars(mine).items() if k not in ("_order_id", "_trade_id")}
    theirs.extra = 1
    assert make(base).__dict__.get("extra") is None and theirs.extra == 1


def test_a_position_lays_its_fields_as_before(run):
    from zantrix.mod.stock.position_model.equity_book import EquityBook

    laid = ["_order_book_id", "_env", "_instrument", "_last_price", "_quantity", "_avg_price", "_non_closable",
            "_frozen", "_transaction_cost", "_position_days", "_max_profit_rate"]
    assert list(vars(EquityBook(CODE))) == laid

    class Shadowed(EquityBook):
        _frozen = 7  # a class attribute of a field's name: the instance still has its own

        @property
        def _max_profit_rate(self):  # a descriptor of a field's name: the field goes to the dict beneath it
            return "class"

    pos = Shadowed(CODE)
    assert list(vars(pos)) == laid and pos._frozen == 0 and vars(pos)["_max_profit_rate"] == 0
    assert pos._max_profit_rate == "class"
    pos.apply_trade(new_trade())
    assert (pos.quantity, pos._non_closable, pos._frozen) == (100, 100, 0)


@pytest.mark.parametrize("make, names", MAKERS)
def test_records_of_classes_made_and_dropped_in_turn(run, make, names):
    base = Order if make is new_order else Trade
    for i in range(12):  # a class's keys may take the place of a dropped class's
        Sub = type("Sub%d" % i, (base,), {})
        subs = [make(Sub) for _ in range(2)]
        assert [list(vars(r)) for r in subs] == [names, names] and subs[1].order_book_id == CODE
        del Sub, subs
        gc.collect()
    assert list(vars(make())) == names


def test_a_bar_keeps_its_entries_as_a_plain_instance_and_reads_them_in_place(run):
    from zantrix.mod.stock.bar import BarObject

    code = Code(CODE)
    gone = weakref.ref(code)
    for _ in range(3):  # the first bars find the entries' places, the later ones use them
        bar = new_bar(code=code)
    assert list(vars(bar)) == BAR_FIELDS and bar.symbol == CODE and bar.datetime == DAY
    assert (bar.open, bar.close, bar.last, bar.is_trading) == (10.0, 10.5, 10.0, True)
    by_name = BarObject(instrument=Instrument(CODE, "CS"), data=None, dt=DAY)  # through __init__
    assert list(vars(by_name)) == BAR_FIELDS and math.isnan(by_name.open)
    bar.note = "x"
    assert list(vars(bar)) == BAR_FIELDS + ["note"] and bar["note"] == "x"
    del bar, by_name, code
    assert gone() is None
    bar = new_bar()
    del bar._data
    with pytest.raises(AttributeError):
        bar.open
    bar._data = {"open": 3.0}
    assert bar.open == 3.0 and list(vars(bar))[-1] == "_data"


def test_bars_of_a_subclass_keep_their_entries_and_its_own_members(run):
    from zantrix.mod.stock.bar import BarObject

    class Early(BarObject):
        def __init__(self, instrument, data, dt=None):
            self.tag = "early"  # set before the entries: it stays first
            super().__init__(instrument, data, dt)

    class Priced(BarObject):
        @property
        def open(self):
            return "own open"

    for _ in range(2):
        early, priced = new_bar(Early), new_bar(Priced)
    assert list(vars(early)) == ["tag"] + BAR_FIELDS and early.close == 10.5
    assert list(vars(priced)) == BAR_FIELDS and priced.last == "own open"  # last reads the property
    assert new_bar().last == 10.0
