"""DerivsBook books and reads its figures directly while its class is the
class itself, unchanged; a subclass, a replaced member or an instance's own
member goes through the members.  Both ways must give the same results, the
same kinds, the same state and the same errors."""
import datetime
import math
import types

import pandas as pd
import pytest

import standin
from qzquant.const import POSITION_EFFECT as PE
from qzquant.const import SIDE
from zantrix.mod.stock.model import Instrument
from zantrix.mod.stock.position_model import derivs_book
from zantrix.mod.stock.position_model.derivs_book import DerivsBook
from zantrix.mod.stock.trade import Trade

NAN = float("nan")
CODE = "10006001.XSHG"


class Plain(DerivsBook):
    pass


class Restated(DerivsBook):
    """One member set again to the class's own function object: the class
    is no longer DerivsBook itself, so it books through its members."""
    _close_holding = DerivsBook._close_holding


@pytest.fixture
def desk(env):
    env.set_price_board(standin.ManualPriceBoard())
    env.data_source.add_instrument(Instrument(CODE, "option", contract_multiplier=100, option_type="C",
                                              strike_price=2.5, expiry_date=datetime.datetime(2024, 3, 27)))
    env.data_source.set_trading_dates(["2024-01-02", "2024-01-03", "2024-01-04"])
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 2, 10, 0)
    # The class itself takes its direct path (else every comparison here
    # would compare the members with themselves).
    assert instrument_asks(env, DerivsBook, lambda pos: pos.margin) == 1
    return env


def instrument_asks(env, cls, read):
    """How many times read(position) asks the environment for the instrument
    record, on a position holding lots on both sides."""
    pos = cls(CODE)
    pos._buy_old_holding_list, pos._sell_today_holding_list = [(0.3, 2)], [(0.5, 1)]
    pos._last_price = 0.4
    calls = []
    lookup = env.get_instrument
    env.get_instrument = lambda code: calls.append(code) or lookup(code)
    try:
        read(pos)
    finally:
        del env.get_instrument
    return len(calls)


@pytest.mark.parametrize("read, direct, members", [
    (lambda pos: pos.margin, 1, 2),
    (lambda pos: pos.pnl, 1, 8),
    (lambda pos: pos.apply_trade(trade(SIDE.SELL, PE.CLOSE, 1, 0.35)), 1, 5),
    (lambda pos: pos.apply_trade(trade(SIDE.BUY, PE.OPEN, 1, 0.35)), 1, 1),
])
def test_the_class_itself_asks_each_service_once(desk, read, direct, members):
    assert (instrument_asks(desk, DerivsBook, read), instrument_asks(desk, Plain, read)) == (direct, members)


def trade(side, effect, quantity, price, commission=0.0, tax=0.0):
    return Trade.__from_create__(1, price, quantity, side, effect, CODE, commission, tax)


def same(a, b):
    """Equal in value and kind (NaN equal to NaN), element by element."""
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return type(b) is dict and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return type(a) is type(b)
    return type(a) is type(b) and a == b


FIGURES = (
    "buy_holding_list sell_holding_list _buy_holding_cost _sell_holding_cost buy_margin sell_margin margin "
    "buy_old_quantity sell_old_quantity buy_today_quantity sell_today_quantity buy_quantity sell_quantity "
    "buy_avg_holding_price sell_avg_holding_price buy_realized_pnl sell_realized_pnl realtime_daily_pnl "
    "buy_avg_holding_price_before_settle sell_avg_holding_price_before_settle buy_holding_pnl sell_holding_pnl "
    "buy_daily_pnl sell_daily_pnl buy_pnl sell_pnl pnl market_value buy_market_value sell_market_value "
    "last_price transaction_cost"
).split()


def outcome(fn):
    """What fn() gives: ("ok", value) or ("raised", type, text)."""
    try:
        return ("ok", fn())
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return ("raised", type(e), str(e))


def figures(pos):
    return {name: outcome(lambda: getattr(pos, name)) for name in FIGURES}


def assert_agree(ours, theirs):
    assert same(vars(ours), vars(theirs))
    a, b = figures(ours), figures(theirs)
    assert same(a, b), {k: (a[k], b[k]) for k in a if not same(a[k], b[k])}


def settle(pos, env, day, price):
    env.data_source.add_bars(CODE, "1d", [{"datetime": day, "settle": price}])
    pos.record_holding_price()
    pos.start_settlement()
    pos.update_settle_price()
    pos.apply_settlement()


# A run of fills, in order: opens on both sides, closes of today's lots and of
# the old lot, partial closes, a close beyond the holding, a close of a side
# without lots, an unknown side; a day roll in between.
DAY_ONE = [
    (SIDE.SELL, PE.CLOSE, 2, 0.30, 1.0),                 # nothing to close yet
    (SIDE.BUY, PE.OPEN, 2, 0.30, 4.0),
    (SIDE.BUY, PE.OPEN, 3, 0.32, 3.0),
    (SIDE.SELL, PE.OPEN, 4, 0.50, 2.0),
    (SIDE.SELL, PE.CLOSE, 1, 0.35, 1.0),                 # part of the oldest today lot
    (SIDE.BUY, PE.CLOSE_TODAY, 3, 0.45, 1.5),
]
DAY_TWO = [
    (SIDE.SELL, PE.CLOSE, 1, 0.40, 0.5),                 # part of the old lot
    (SIDE.BUY, PE.OPEN, 1, 0.41, 0.0),
    (SIDE.SELL, PE.CLOSE_TODAY, 4, 0.42, 1.0),           # the old lot first, then today's
    (None, PE.CLOSE, 1, 0.43, 0.0),                      # any other side sells
    (SIDE.BUY, PE.CLOSE, 5, 0.20, 1.0),                  # beyond the holding: the rest is dropped
    (SIDE.SELL, PE.OPEN, 2.5, 0.60, 1.0),                # a quantity that is not whole
    (SIDE.BUY, PE.CLOSE, 1, 0.55, 0.0),
]


def run(env, pos):
    cash = []
    for fill in DAY_ONE:
        cash.append(outcome(lambda: pos.apply_trade(trade(*fill))))
        yield cash, pos
    settle(pos, env, "2024-01-02", 0.34)
    yield cash, pos
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 3, 10, 0)
    pos.end_settlement()
    pos._last_price = 0.38
    for fill in DAY_TWO:
        cash.append(outcome(lambda: pos.apply_trade(trade(*fill))))
        yield cash, pos


@pytest.mark.parametrize("other", [Plain, Restated])
def test_both_paths_book_and_read_alike_through_two_days(desk, other):
    for (cash_a, a), (cash_b, b) in zip(run(desk, DerivsBook(CODE)), run(desk, other(CODE))):
        assert same(cash_a, cash_b)
        assert_agree(a, b)
    assert [c[0] for c in cash_a] == ["ok"] * len(DAY_ONE + DAY_TWO)
    assert type(cash_a[0][1]) is int and cash_a[0][1] == 0     # no lots before nor after


PHASES = [
    # settled, pre-before-trading, before-trading, stored last, stored settle
    (False, False, False, 0.38, NAN),
    (False, False, False, NAN, NAN),                     # the price board: no price
    (True, False, False, 0.38, 0.36),
    (True, False, False, 0.38, NAN),                     # the data source's settlement price
    (False, True, False, NAN, 0.36),
    (False, False, True, 0.38, NAN),
]


@pytest.mark.parametrize("flags", PHASES)
def test_figures_agree_in_every_phase(desk, flags):
    desk.data_source.add_bars(CODE, "1d", [{"datetime": "2024-01-02", "settle": 0.33}])
    positions = []
    for cls in (DerivsBook, Plain):
        pos = cls(CODE)
        for fill in DAY_ONE:
            pos.apply_trade(trade(*fill))
        pos._buy_old_holding_list = [(0.31, 2)]
        pos._old_buy_pnl, pos._old_sell_pnl = 12.5, -3                  # an int kept as it is
        pos._buy_avg_holding_price_before_settle = 0.29
        pos._sell_realized_pnl_before_settle = 7
        (pos._is_settled, pos._is_pre_before_trading, pos._is_before_trading,
         pos._last_price, pos._settle_price) = flags
        positions.append(pos)
    assert_agree(*positions)


@pytest.mark.parametrize("lots", [
    {},                                                  # a new position: int zeros
    {"_buy_old_holding_list": [(0.32, 0)]},              # a rolled empty side
    {"_sell_today_holding_list": [[0.5, 2.0], (0.4, 1)]},  # lots as a state may give them
    {"_buy_today_holding_list": [(0.5, 2, 1)]},          # a bad lot: the same error
    {"_sell_old_holding_list": [("x", 1)]},
])
def test_figures_and_fills_agree_on_odd_lists(desk, lots):
    outcomes = []
    for cls in (DerivsBook, Plain):
        pos = cls(CODE)
        pos._last_price = 0.4
        for name, value in lots.items():
            setattr(pos, name, list(value))
        got = [figures(pos)]
        for fill in [(SIDE.BUY, PE.OPEN, 1, 0.3, 0.0), (SIDE.BUY, PE.CLOSE, 1, 0.3, 0.0),
                     (SIDE.SELL, PE.CLOSE, 1, 0.3, 0.0)]:
            got.append(outcome(lambda: pos.apply_trade(trade(*fill))))
            got.append(dict(vars(pos)))
        outcomes.append(got)
    assert same(*outcomes)


def failing_lookup(env):
    def lookup(code):
        raise RuntimeError("no instrument")
    env.get_instrument = lookup


def no_environment(env, monkeypatch):
    def down():
        raise LookupError("no environment")
    monkeypatch.setattr(derivs_book, "Environment", types.SimpleNamespace(get_instance=down))


def fill_of(**fields):
    base = dict(last_quantity=1, last_price=0.3, commission=1.0, transaction_cost=1.0, side=SIDE.BUY,
                position_effect=PE.OPEN)
    return types.SimpleNamespace(**dict(base, **fields))


# Fills that fail part way, and what breaks: each must leave the position as it was.
FAILURES = [
    ("a quantity of 0", fill_of(last_quantity=0), None, ValueError),
    ("a negative quantity", fill_of(last_quantity=-1, position_effect=PE.CLOSE), None, ValueError),
    ("a NaN quantity", fill_of(last_quantity=NAN), None, ValueError),
    ("a quantity that is no number", fill_of(last_quantity="1"), None, TypeError),
    ("no commission", fill_of(commission=None), None, TypeError),
    ("an open without transaction cost", fill_of(transaction_cost=None), None, TypeError),
    ("a close without transaction cost", fill_of(transaction_cost=None, side=SIDE.SELL,
                                                  position_effect=PE.CLOSE), None, TypeError),
    ("a close at no price", fill_of(last_price="x", side=SIDE.SELL, position_effect=PE.CLOSE), None, TypeError),
    ("an open at no price", fill_of(last_price=None), None, TypeError),
    ("an open whose margin cannot be priced", fill_of(), "lookup", RuntimeError),
    ("a close whose margin cannot be priced", fill_of(side=SIDE.SELL, position_effect=PE.CLOSE), "lookup",
     RuntimeError),
    ("no environment", fill_of(), "environment", LookupError),
]


@pytest.mark.parametrize("name, fill, breaks, error", FAILURES, ids=[f[0] for f in FAILURES])
def test_a_failing_fill_changes_nothing_on_either_path(desk, monkeypatch, name, fill, breaks, error):
    positions = []
    for cls in (DerivsBook, Restated):
        pos = cls(CODE)
        pos.apply_trade(trade(SIDE.BUY, PE.OPEN, 2, 0.30, 1.0))
        pos.apply_trade(trade(SIDE.SELL, PE.OPEN, 1, 0.50, 1.0))
        positions.append(pos)
    before = [dict(vars(p)) for p in positions]
    if breaks == "lookup":
        failing_lookup(desk)
    elif breaks == "environment":
        no_environment(desk, monkeypatch)
    got = [outcome(lambda: p.apply_trade(fill)) for p in positions]
    assert got[0][:2] == ("raised", error)
    assert same(got[0], got[1])
    assert [dict(vars(p)) for p in positions] == before


def test_replaced_members_take_effect_on_the_class_itself(desk, monkeypatch):
    pos = DerivsBook(CODE)
    assert pos.apply_trade(trade(SIDE.BUY, PE.OPEN, 1, 0.30)) == pytest.approx(-30.0)
    monkeypatch.setattr(DerivsBook, "_margin_of", lambda self, quantity, price: 1.0)
    assert pos.apply_trade(trade(SIDE.BUY, PE.OPEN, 1, 0.30)) == -1.0
    monkeypatch.undo()
    monkeypatch.setattr(DerivsBook, "contract_multiplier", property(lambda self: 10))
    assert pos.margin == pytest.approx(6.0)
    assert pos.apply_trade(trade(SIDE.SELL, PE.CLOSE, 1, 0.40)) == pytest.approx(3.0)
    assert pos._buy_realized_pnl == pytest.approx(1.0)
    assert instrument_asks(desk, DerivsBook, lambda p: p.margin) == 0    # the replaced figure asks nothing
    monkeypatch.undo()
    assert pos.margin == pytest.approx(30.0)                     # the class itself again,
    assert instrument_asks(desk, DerivsBook, lambda p: p.margin) == 1    # on its direct path
    DerivsBook.extra = 1                                          # a member added: the members' path
    try:
        assert instrument_asks(desk, DerivsBook, lambda p: p.margin) == 2
    finally:
        del DerivsBook.extra
    assert instrument_asks(desk, DerivsBook, lambda p: p.margin) == 1


def test_an_instance_s_own_member_takes_effect(desk):
    pos = DerivsBook(CODE)
    pos.apply_trade(trade(SIDE.BUY, PE.OPEN, 2, 0.30))
    pos._close_holding = lambda t: 99.0
    assert pos.apply_trade(trade(SIDE.SELL, PE.CLOSE, 1, 0.40)) == 0.0   # no lot taken
    assert pos._buy_realized_pnl == 99.0 and pos._buy_today_holding_list == [(0.30, 2)]
    del pos._close_holding
    pos._margin_of = lambda quantity, price: 5.0
    assert pos.apply_trade(trade(SIDE.BUY, PE.OPEN, 1, 0.30)) == -5.0


# --- the lists: changed in place only where no one else can see it -----------

LISTS = ("_buy_old_holding_list", "_buy_today_holding_list", "_history_buy_holding_list",
         "_sell_old_holding_list", "_sell_today_holding_list", "_history_sell_holding_list")


@pytest.mark.parametrize("cls", [DerivsBook, Plain])
def test_outside_holders_of_the_lists_keep_what_they_had(desk, cls):
    pos = cls(CODE)
    pos._buy_old_holding_list, pos._sell_old_holding_list = [(0.28, 2)], [(0.49, 1)]
    for fill in [(SIDE.BUY, PE.OPEN, 2, 0.30, 1.0), (SIDE.SELL, PE.OPEN, 1, 0.50, 1.0)]:
        pos.apply_trade(trade(*fill))
    held = {name: getattr(pos, name) for name in LISTS}
    copies = {name: list(value) for name, value in held.items()}
    for fill in [(SIDE.BUY, PE.OPEN, 1, 0.31, 1.0), (SIDE.SELL, PE.OPEN, 1, 0.51, 1.0),
                 (SIDE.SELL, PE.CLOSE, 3, 0.40, 1.0), (SIDE.BUY, PE.CLOSE, 1, 0.45, 1.0)]:
        pos.apply_trade(trade(*fill))
    assert held == copies
    assert all(getattr(pos, name) != copies[name] for name in LISTS)


# Lots put into a list from outside, in forms a write does not give them back
# in; booking writes them back as the members do (a (float, int) pair where
# the quantity is whole).
INJECTED = [
    [(0.5, 2.0), (0.4, 1)],           # a whole float quantity
    [(1, 2)],                         # an int price
    [[0.5, 2], (0.4, 1)],             # a list for a pair
    [(0.5, True)],
    [(0.5, 2 ** 60)],                 # an int no double holds exactly
    [(NAN, 1), (0.4, 1)],
    [(0.5, 2.5), (0.4, 1)],           # already as written: kept, changed in place
    [(0.5, 2), (0.4, 3), (0.3, 1)],
]


@pytest.mark.parametrize("field", ["_buy_old_holding_list", "_buy_today_holding_list", "_history_buy_holding_list"])
@pytest.mark.parametrize("lots", INJECTED)
def test_injected_lots_are_booked_and_written_back_alike(desk, field, lots):
    fills = [(SIDE.BUY, PE.OPEN, 1, 0.31, 1.0), (SIDE.SELL, PE.CLOSE, 1, 0.40, 0.0),
             (SIDE.SELL, PE.CLOSE, 1.5, 0.40, 0.0), (SIDE.BUY, PE.OPEN, 2, 0.32, 0.0)]
    outcomes = []
    for cls in (DerivsBook, Plain):
        pos = cls(CODE)
        pos._last_price = 0.35
        setattr(pos, field, list(lots))
        outcomes.append([(outcome(lambda: pos.apply_trade(trade(*fill))), dict(vars(pos))) for fill in fills])
    assert same(*outcomes)


def test_a_history_that_is_no_list_is_copied_into_one(desk):
    for cls in (DerivsBook, Plain):
        pos = cls(CODE)
        pos._history_buy_holding_list = ((0.2, 1, "earlier", 0.0),)
        pos.apply_trade(trade(SIDE.BUY, PE.OPEN, 1, 0.30))
        assert pos._history_buy_holding_list == [(0.30, 1, desk.trading_dt, 0.0), (0.2, 1, "earlier", 0.0)]
        pos._history_buy_holding_list = None
        before = dict(vars(pos))
        with pytest.raises(TypeError):
            pos.apply_trade(trade(SIDE.BUY, PE.OPEN, 1, 0.30))
        assert vars(pos) == before


# --- the settlement ------------------------------------------------------------

SETTLEMENTS = [
    # name, daily bar's settlement price (None: no bar), stored last price, settled first, what breaks
    ("at the day's settlement price", 0.34, 0.36, True, None),
    ("without a bar: at the price the day was measured at", None, 0.36, True, None),
    ("without any price: the lots keep theirs", None, NAN, True, None),
    ("not settled first", 0.34, 0.36, False, None),
    ("the data proxy fails", 0.34, 0.36, True, "proxy"),
    ("a bad lot", 0.34, 0.36, True, "lot"),
]


@pytest.mark.parametrize("name, settle_price, last, settled, breaks", SETTLEMENTS, ids=[s[0] for s in SETTLEMENTS])
def test_both_paths_settle_alike(desk, monkeypatch, name, settle_price, last, settled, breaks):
    if settle_price is not None:
        desk.data_source.add_bars(CODE, "1d", [{"datetime": "2024-01-02", "settle": settle_price}])
    positions = []
    for cls in (DerivsBook, Restated):
        pos = cls(CODE)
        for fill in DAY_ONE:
            pos.apply_trade(trade(*fill))
        pos._last_price = last
        pos._old_buy_pnl = 3                                         # an int stays an int until added to
        if breaks == "lot":
            pos._sell_old_holding_list = [(0.5, 1, 0)]
        pos.record_holding_price() if breaks != "lot" else None
        if settled:
            pos.start_settlement()
        positions.append(pos)
    if breaks == "proxy":
        def down(code, date):
            raise RuntimeError("data proxy down")
        monkeypatch.setattr(desk.data_proxy, "get_settle_price", down)
    before = [dict(vars(p)) for p in positions]
    got = [outcome(p.apply_settlement) for p in positions]
    assert same(got[0], got[1])
    assert_agree(*positions)
    if breaks:
        assert got[0][0] == "raised" and [dict(vars(p)) for p in positions] == before
    else:
        assert got[0] == ("ok", None)


@pytest.mark.parametrize("field", ["_buy_transaction_cost", "_sell_today_holding_list", "_old_buy_pnl",
                                   "_is_settled", "_history_buy_holding_list", "_buy_realized_pnl"])
def test_a_missing_field_fails_alike(desk, field):
    twin = type("DerivsBook", (DerivsBook,), {})       # the same name in the messages
    outcomes = []
    for cls in (DerivsBook, twin):
        pos = cls(CODE)
        pos.apply_trade(trade(SIDE.BUY, PE.OPEN, 2, 0.30))
        pos._last_price = 0.4
        delattr(pos, field)
        got = [figures(pos)]
        for fill in [(SIDE.BUY, PE.OPEN, 1, 0.3, 0.0), (SIDE.SELL, PE.CLOSE, 1, 0.3, 0.0),
                     (SIDE.BUY, PE.CLOSE, 1, 0.3, 0.0)]:
            got.append(outcome(lambda: pos.apply_trade(trade(*fill))))
            got.append(dict(vars(pos)))
        got.append(outcome(pos.apply_settlement))
        got.append(dict(vars(pos)))
        outcomes.append(got)
    assert same(*outcomes)
