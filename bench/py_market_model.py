"""The market model's per-call paths in plain Python, written from the
behaviour (same host stand-ins, same checks and texts), as a user would write
them: the peer of bench_market_model.py.  Kept to the paths it times."""
import math

from qzquant.const import ORDER_STATUS, ORDER_TYPE, SIDE
from qzquant.environment import Environment
from qzquant.model.base_position import BasePosition
from qzquant.utils import id_gen

_NON_FINAL = (ORDER_STATUS.PENDING_NEW, ORDER_STATUS.ACTIVE, ORDER_STATUS.PENDING_CANCEL)


class LimitOrder:
    def __init__(self, limit_price):
        self.limit_price = float(limit_price)

    def get_limit_price(self):
        return self.limit_price


class Order:
    def __init__(self):
        self._order_id = None
        self._secondary_order_id = None
        self._calendar_dt = None
        self._trading_dt = None
        self._quantity = None
        self._order_book_id = None
        self._side = None
        self._position_effect = None
        self._message = None
        self._filled_quantity = None
        self._status = None
        self._frozen_price = None
        self._type = None
        self._avg_price = None
        self._transaction_cost = None

    @classmethod
    def order_id_gen(cls):
        try:
            return next(cls._order_id_gen)
        except Exception:
            cls._order_id_gen = id_gen()
            return next(cls._order_id_gen)

    @classmethod
    def __from_create__(cls, order_book_id, quantity, side, style, position_effect):
        env = Environment.get_instance()
        order = cls()
        order._order_id = order.order_id_gen()
        order._calendar_dt = env.calendar_dt
        order._trading_dt = env.trading_dt
        order._quantity = quantity
        order._order_book_id = order_book_id
        order._side = side
        order._position_effect = position_effect
        order._message = ""
        order._filled_quantity = 0
        order._status = ORDER_STATUS.PENDING_NEW
        if isinstance(style, LimitOrder):
            order._frozen_price = style.get_limit_price()
            order._type = ORDER_TYPE.LIMIT
        else:
            order._frozen_price = 0.0
            order._type = ORDER_TYPE.MARKET
        order._avg_price = 0
        order._transaction_cost = 0
        return order

    @property
    def order_id(self):
        return self._order_id

    @property
    def quantity(self):
        return self._quantity

    @property
    def unfilled_quantity(self):
        return self._quantity - self._filled_quantity

    @property
    def side(self):
        return self._side

    @property
    def status(self):
        return self._status

    @property
    def avg_price(self):
        return self._avg_price

    def is_final(self):
        return self._status not in _NON_FINAL

    def fill(self, trade):
        trading_dt = trade.trading_datetime
        q = trade.last_quantity
        quantity, filled = self._quantity, self._filled_quantity
        if q == 0:
            raise ValueError("fill of zero quantity for order %s is refused" % self._order_id)
        n = filled + q
        if n > quantity:
            raise AssertionError("fill of %s exceeds the unfilled quantity %s of order %s"
                                 % (q, quantity - filled, self._order_id))
        if n == 0:
            raise ValueError("fill of %s would leave order %s with no filled quantity" % (q, self._order_id))
        avg = (self._avg_price * filled + trade.last_price * q) / n
        cost = self._transaction_cost + (trade.commission + trade.tax)
        self._trading_dt = trading_dt
        self._avg_price = avg
        self._transaction_cost = cost
        self._filled_quantity = n
        if quantity - n == 0 and self._status in _NON_FINAL:
            self._status = ORDER_STATUS.FILLED


class Trade:
    def __init__(self):
        self._calendar_dt = None
        self._trading_dt = None
        self._price = None
        self._amount = None
        self._order_id = None
        self._commission = None
        self._tax = None
        self._trade_id = None
        self._close_today_amount = None
        self._side = None
        self._position_effect = None
        self._order_book_id = None
        self._frozen_price = None

    @classmethod
    def trade_id_gen(cls):
        try:
            return next(cls._trade_id_gen)
        except Exception:
            cls._trade_id_gen = id_gen()
            return next(cls._trade_id_gen)

    @classmethod
    def __from_create__(cls, order_id, price, amount, side, position_effect, order_book_id, commission=0.0,
                        tax=0.0, trade_id=None, close_today_amount=0, frozen_price=0):
        env = Environment.get_instance()
        trade = cls()
        trade._calendar_dt = env.calendar_dt
        trade._trading_dt = env.trading_dt
        trade._price = price
        trade._amount = amount
        trade._order_id = order_id
        trade._commission = commission
        trade._tax = tax
        trade._trade_id = trade_id if trade_id is not None else trade.trade_id_gen()
        trade._close_today_amount = close_today_amount
        trade._side = side
        trade._position_effect = position_effect
        trade._order_book_id = order_book_id
        trade._frozen_price = frozen_price
        return trade

    @property
    def order_book_id(self):
        return self._order_book_id

    @property
    def trading_datetime(self):
        return self._trading_dt

    @property
    def last_price(self):
        return self._price

    @property
    def last_quantity(self):
        return self._amount

    @property
    def commission(self):
        return self._commission

    @property
    def tax(self):
        return self._tax

    @property
    def transaction_cost(self):
        return self._tax + self._commission

    @property
    def side(self):
        return self._side

    @property
    def position_effect(self):
        return self._position_effect


class StockTax:
    def __init__(self, rate=None):
        self.rate = 0.001 if rate is None else rate

    def get_tax(self, trade):
        return self.cal_tax(trade.order_book_id, trade.last_price, trade.last_quantity, trade.side)

    def cal_tax(self, symbol, price, amount, side):
        inst = Environment.get_instance().get_instrument(symbol)
        if inst is None:
            raise AttributeError("no instrument for order_book_id %r: its type cannot be read" % (symbol,))
        if inst.type != "stock":
            return 0
        cost_money = price * amount
        if side == SIDE.SELL:
            return cost_money * self.rate
        return 0


from qzquant.const import DEFAULT_ACCOUNT_TYPE  # noqa: E402
from zantrix.mod.stock.model import INSTRUMENT_TYPE  # noqa: E402
from zantrix.mod.stock.utils import update_invalid_nan  # noqa: E402


def _guard(v):
    if v != v or v in (math.inf, -math.inf):
        return 0
    return v


class EquityBook(BasePosition):
    stock_t1 = True

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0
        self._non_closable = 0
        self._frozen = 0
        self._transaction_cost = 0
        self._position_days = None
        self._max_profit_rate = 0

    @property
    def datetime(self):
        return Environment.get_instance().calendar_dt

    def apply_trade(self, trade):
        days = self._position_days
        first = days is None
        if first:
            days = self.datetime
        fee = trade.transaction_cost
        q = trade.last_quantity
        if trade.side == SIDE.BUY:
            price = trade.last_price
            lock = self.stock_t1 and self._instrument.type != INSTRUMENT_TYPE.CBOND.value
            shares = self._quantity + q
            if shares == 0:
                raise ValueError("a buy that leaves the position without shares has no average price")
            avg = (self._avg_price * self._quantity + q * price + fee) / shares
            if first:
                self._position_days = days
            self._transaction_cost = self._transaction_cost + fee
            self._avg_price = avg
            self._quantity = shares
            if lock:
                self._non_closable = self._non_closable + q
        else:
            left = self._quantity - q
            avg = 0 if left == 0 else self._avg_price + fee / left
            if first:
                self._position_days = days
            self._transaction_cost = self._transaction_cost + fee
            self._quantity = left
            self._avg_price = avg
            self._frozen = self._frozen - q

    @property
    def quantity(self):
        return self._quantity

    @property
    def sellable(self):
        return (self._quantity - self._non_closable) - self._frozen

    @property
    @update_invalid_nan
    def last_price(self):
        if self._last_price == self._last_price:
            return self._last_price
        return Environment.get_instance().price_board.get_last_price(self._order_book_id)

    @property
    @update_invalid_nan
    def avg_price(self):
        return _guard(self._avg_price)

    @property
    @update_invalid_nan
    def pnl(self):
        return _guard(self._quantity * (self.last_price - self._avg_price))

    @property
    @update_invalid_nan
    def market_value(self):
        return self._quantity * self.last_price

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK.name
