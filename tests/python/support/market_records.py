"""Real Order and Trade records for tests of whatever books or reads them
(positions, bars, hooks): `make_order(...)` and `make_trade(...)` build them
through the framework's factories in the test's environment (`env`)."""
import datetime

import pytest

CREATED = datetime.datetime(2024, 1, 2, 9, 31)


@pytest.fixture
def make_order(env):
    from qzquant.const import SIDE
    from zantrix.mod.stock.order import LimitOrder, MarketOrder, Order

    def make(order_book_id="000001.XSHE", quantity=100, side=SIDE.BUY, price=None, position_effect=None):
        if env.calendar_dt is None:
            env.calendar_dt = env.trading_dt = CREATED
        style = MarketOrder() if price is None else LimitOrder(price)
        return Order.__from_create__(order_book_id, quantity, side, style, position_effect)

    return make


@pytest.fixture
def make_trade(env):
    from qzquant.const import SIDE
    from zantrix.mod.stock.trade import Trade

    def make(order_book_id="000001.XSHE", quantity=100, price=10.0, side=SIDE.BUY, position_effect=None,
             order_id=1, **extra):
        if env.calendar_dt is None:
            env.calendar_dt = env.trading_dt = CREATED
        return Trade.__from_create__(order_id, price, quantity, side, position_effect, order_book_id, **extra)

    return make
