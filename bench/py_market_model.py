"""The market model's per-call paths in plain Python, written from the
behaviour (same host stand-ins, same checks and texts), as a user would write
them: the peer of bench_market_model.py.  Kept to the paths it times."""
import math

import numpy as np
import pandas as pd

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
    def order_book_id(self):
        return self._order_book_id

    @property
    def transaction_cost(self):
        return self._transaction_cost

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
from zantrix.mod.stock.model import INST_TYPE_IN_FUTURE_ACCOUNT, INST_TYPE_IN_OPTION_ACCOUNT, INSTRUMENT_TYPE  # noqa: E402,E501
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
                raise ValueError("买入后持仓股数为零，无法计算买入均价")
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


from zantrix.mod.stock.utils.const import POSITION_EFFECT  # noqa: E402


class ForwardBook(BasePosition):
    """The futures position's booking path (opens and closes) with the
    figures it reads, written as the behaviour reads: figures through
    properties."""

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._buy_old_holding_list = []
        self._sell_old_holding_list = []
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_transaction_cost = 0.0
        self._sell_transaction_cost = 0.0
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0
        self._buy_avg_open_price = 0.0
        self._sell_avg_open_price = 0.0
        self._settle_price = 0.0
        self._is_settled = False
        self._is_trading = False
        self._position_days = None
        self._max_profit_rate = 0

    @property
    def datetime(self):
        return Environment.get_instance().calendar_dt

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier

    @property
    def long_margin_rate(self):
        return Environment.get_instance().broker.get_margin_rate(self._order_book_id, "long")

    @property
    def short_margin_rate(self):
        return Environment.get_instance().broker.get_margin_rate(self._order_book_id, "short")

    @staticmethod
    def _quantity(lots):
        q = 0.0
        for lot in lots:
            q += float(lot[1])
        return int(q) if q == int(q) else q

    @property
    def buy_old_quantity(self):
        return self._quantity(self._buy_old_holding_list)

    @property
    def sell_old_quantity(self):
        return self._quantity(self._sell_old_holding_list)

    @property
    def long_today_amount(self):
        return self._quantity(self._buy_today_holding_list)

    @property
    def short_today_amount(self):
        return self._quantity(self._sell_today_holding_list)

    @property
    def long_amount(self):
        return self.buy_old_quantity + self.long_today_amount

    @property
    def short_amount(self):
        return self.sell_old_quantity + self.short_today_amount

    @property
    def buy_holding_list(self):
        return self._buy_old_holding_list + self._buy_today_holding_list

    @property
    def sell_holding_list(self):
        return self._sell_old_holding_list + self._sell_today_holding_list

    def _holding_cost(self, lots):
        m = float(self.contract_multiplier)
        v = 0.0
        for p, q in lots:
            v += float(p) * float(q) * m
        return v

    @property
    def _buy_holding_cost(self):
        return self._holding_cost(self.buy_holding_list)

    @property
    def _sell_holding_cost(self):
        return self._holding_cost(self.sell_holding_list)

    def _side_margin(self, lots, cost, rate):
        if self._is_settled:
            m = float(self.contract_multiplier)
            v = 0.0
            for _, q in lots:
                v += float(self._settle_price) * float(q) * m
            return v * float(rate)
        return float(cost) * float(rate)

    @property
    def long_margin(self):
        return self._side_margin(self.buy_holding_list, self._buy_holding_cost, self.long_margin_rate)

    @property
    def short_margin(self):
        return self._side_margin(self.sell_holding_list, self._sell_holding_cost, self.short_margin_rate)

    @property
    def margin(self):
        return self.long_margin + self.short_margin

    def _margin_of(self, quantity, price):
        instrument = Environment.get_instance().data_proxy.instruments(self.order_book_id)
        return float(quantity) * float(instrument.contract_multiplier) * float(price)

    def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
        if side == SIDE.BUY:
            return (cost_price - trade_price) * consumed_quantity * self.contract_multiplier
        return (trade_price - cost_price) * consumed_quantity * self.contract_multiplier

    def _close_today_first(self, trade):
        buying = trade.side == SIDE.BUY
        old_name = "_sell_old_holding_list" if buying else "_buy_old_holding_list"
        today = list(self._sell_today_holding_list if buying else self._buy_today_holding_list)
        old = list(getattr(self, old_name))
        left = trade.last_quantity
        realized = 0.0
        while today and left > 0:
            p, q = today.pop()
            if q > left:
                today.append((p, q - left))
                c = left
            else:
                c = q
            left -= c
            realized += self._cal_realized_pnl(p, trade.last_price, trade.side, c)
        if old:
            p, q = old.pop()
            if q > left:
                old = [(p, q - left)]
                c = left
            else:
                c = q
            left -= c
            realized += self._cal_realized_pnl(p, trade.last_price, trade.side, c)
        if buying:
            self._sell_today_holding_list, self._sell_old_holding_list = today, old
        else:
            self._buy_today_holding_list, self._buy_old_holding_list = today, old
        return realized

    def _close_holding(self, trade):
        instrument = Environment.get_instance().get_instrument(self._order_book_id)
        if instrument.type in (INSTRUMENT_TYPE.FUTURES.value, INSTRUMENT_TYPE.BOND_FUTURES.value):
            return self._close_today_first(trade)
        raise NotImplementedError("the bench closes futures only")

    def apply_trade(self, trade):
        q = trade.last_quantity
        if self._position_days is None:
            self._position_days = self.datetime
        buying = trade.side == SIDE.BUY
        effect = trade.position_effect
        if effect == POSITION_EFFECT.OPEN:
            p = trade.last_price
            if buying:
                held = self.long_amount
                self._buy_avg_open_price = (self._buy_avg_open_price * held + p * q) / (held + q)
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (p, q))
                return -1 * self._margin_of(q, p) * self.long_margin_rate
            held = self.short_amount
            self._sell_avg_open_price = (self._sell_avg_open_price * held + p * q) / (held + q)
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_today_holding_list.insert(0, (p, q))
            return -1 * self._margin_of(q, p) * self.short_margin_rate
        old_margin = self.margin
        if buying:
            self._sell_transaction_cost += trade.transaction_cost
            realized = self._close_holding(trade)
            self._sell_realized_pnl += realized
        else:
            self._buy_transaction_cost += trade.transaction_cost
            realized = self._close_holding(trade)
            self._buy_realized_pnl += realized
        return old_margin - self.margin + realized


NAMES = ["open", "close", "low", "high", "settle", "high_limit", "low_limit", "volume", "turnover", "discount_rate",
         "acc_net_value", "unit_net_value", "open_interest", "basis_spread", "prev_settle", "datetime"]
NANDict = {name: math.nan for name in NAMES}


class BarObject:
    """The bar's construction and the reads a strategy makes of it."""

    def __init__(self, instrument, data, dt=None):
        self._dt = dt
        self._data = data if data is not None else NANDict
        self._prev_close = None
        self._prev_settlement = None
        self._basis_spread = None
        self._limit_up = None
        self._limit_down = None
        self.__internal_limit_up = None
        self.__internal_limit_down = None
        self._instrument = instrument

    @property
    def open(self):
        return self._data["open"]

    @property
    def close(self):
        return self._data["close"]

    @property
    def low(self):
        return self._data["low"]

    @property
    def high(self):
        return self._data["high"]

    @property
    def last(self):
        if self._instrument.enum_type in INST_TYPE_IN_OPTION_ACCOUNT:
            return self.open
        if Environment.get_instance().config.base.frequency == "1d":
            return self.open
        return self.close

    @property
    def volume(self):
        return self._data["volume"]

    @property
    def turnover(self):
        return self._data["turnover"]

    @property
    def settle(self):
        return self._data["settle"]

    @property
    def open_interest(self):
        return self._data["open_interest"]

    @property
    def datetime(self):
        if self._dt is not None:
            return self._dt
        if self._instrument.enum_type in INST_TYPE_IN_OPTION_ACCOUNT:
            key = "date" if Environment.get_instance().config.base.frequency == "1d" else "trade_date"
        else:
            key = "trade_date"
        return pd.Timestamp(self._data[key]).to_pydatetime()

    @property
    def instrument(self):
        return self._instrument

    @property
    def symbol(self):
        return self._instrument.order_book_id

    @property
    def symbol_alias(self):
        return self._instrument.symbol

    @property
    def is_trading(self):
        return self._data["volume"] > 0

    @property
    def daily_bar(self):
        env = Environment.get_instance()
        if env.config.base.frequency == "1d":
            return self
        return env.data_proxy.get_bar(self.symbol, env.calendar_dt, "1d")

    @property
    def high_limit(self):
        try:
            v = self._data["high_limit"]
        except (KeyError, ValueError):
            day = self.daily_bar
            if day is None:
                return math.nan
            v = day._data.get("high_limit", 0)
        return math.nan if v == 0 else v

    @property
    def low_limit(self):
        try:
            v = self._data["low_limit"]
        except (KeyError, ValueError):
            day = self.daily_bar
            if day is None:
                return math.nan
            v = day._data.get("low_limit", 0)
        return math.nan if v == 0 else v

    @property
    def prev_close(self):
        try:
            return self._data["prev_close"]
        except (KeyError, ValueError):
            pass
        if self._prev_close is None:
            env = Environment.get_instance()
            self._prev_close = env.data_proxy.get_prev_close(self._instrument.order_book_id, env.calendar_dt,
                                                             env.config.base.frequency)
        return self._prev_close

    @property
    def is_st(self):
        env = Environment.get_instance()
        if self._instrument.enum_type in INST_TYPE_IN_FUTURE_ACCOUNT:
            return False
        if env.config.base.frequency == "1m":
            raise NotImplementedError("the daily run only")
        return int(self._data.get("is_st", 0)) == 1

    @property
    def is_paused(self):
        if self._instrument.enum_type in INST_TYPE_IN_FUTURE_ACCOUNT:
            return False
        return int(self._data.get("is_paused", 0)) == 1

    @property
    def avg_price(self):
        if self.volume == 0:
            return 0
        return float(self.turnover) / self.volume

    def __getitem__(self, key):
        return self.__dict__[key]


class BarMap:
    def __init__(self, data_proxy, frequency):
        self._dt = None
        self._data_proxy = data_proxy
        self._frequency = frequency
        self._cache = {}

    @property
    def dt(self):
        return self._dt

    def update_dt(self, dt):
        self._dt = dt
        self._cache.clear()

    def __getitem__(self, key):
        if not isinstance(key, str):
            raise ValueError("invalid key {} (use order_book_id please)".format(key))
        instrument = self._data_proxy.instruments(key)
        if instrument is None:
            raise ValueError("invalid order book id or symbol: {}".format(key))
        code = instrument.order_book_id
        if code in self._cache:
            return self._cache[code]
        bar = self._data_proxy.get_bar(code, self._dt, self._frequency)
        self._cache[code] = bar
        return bar


from qzquant.core.bar_dict_price_board import BarDictPriceBoard  # noqa: E402
from zantrix.mod.stock.bar import NANDict  # noqa: E402  (the bar dictionary's NaN record, shared by both sides)


class EquityQuoteBoard(BarDictPriceBoard):
    def get_last_price(self, order_book_id):
        if self._bar_dict.dt is None:
            return math.nan
        return self._bar_dict[order_book_id].last

    def get_open_price(self, order_book_id):
        if self._bar_dict.dt is None:
            return math.nan
        return self._bar_dict[order_book_id].open

    def get_next_open(self, order_book_id):
        dt = self._bar_dict.dt
        if dt is None:
            return math.nan
        source = self._env.data_proxy._data_source
        frequency = self._env.config.base.frequency
        name = getattr(dt, "bar_name", None)
        if frequency == "1d":
            return self.get_open_price(order_book_id)
        t = pd.Timestamp(dt).value
        if name == "open_auction":
            return source.get_offset_bars(order_book_id, t, "1d")["open"]
        return source.get_offset_bars(order_book_id, t, frequency, 1)["open"]

    def get_close_price(self, order_book_id):
        dt = self._bar_dict.dt
        if dt is None:
            return math.nan
        name = getattr(dt, "bar_name", None)
        if name is None:
            return self._bar_dict[order_book_id].close
        if name == "open_auction":
            source = self._env.data_proxy._data_source
            return source.get_offset_bars(order_book_id, pd.Timestamp(dt).value, "1d")["open"]
        if name == "open_bar" and self._env.config.base.frequency == "1m":
            delta = (dt.minute % -30) - 1
            row = pd.Timestamp(dt) - pd.Timedelta(minutes=delta)
            return self._env.data_proxy._data_source.get_offset_bars(order_book_id, row.value, "1m")["close"]
        return self._bar_dict[order_book_id].close

    def get_a1(self, order_book_id):
        if self._bar_dict.dt is None:
            return 0
        value = self._bar_dict[order_book_id]._data.get("a1_p")
        if value is None or np.isnan(value):
            return 0
        return value

    def is_exist_bar(self, order_book_id, frequency):
        dt = self._bar_dict.dt
        if hasattr(dt, "bar_name"):
            return True
        if frequency == "tick":
            return True
        if not dt:
            return False
        bar = self._bar_dict[order_book_id]
        if getattr(bar, "_data", None) is NANDict:
            return False
        bar_dt = bar.datetime
        if not bar_dt:
            return False
        if frequency == "1m":
            return bar_dt == dt
        return bar_dt.date() == dt.date()


class DerivsBook(BasePosition):
    """The option position's booking path (opens and closes) and its main
    figures with what they read, written as the behaviour reads: figures
    through properties, lots changed in their lists."""

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._buy_old_holding_list = []
        self._sell_old_holding_list = []
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_avg_open_price = 0.0
        self._sell_avg_open_price = 0.0
        self._buy_transaction_cost = 0.0
        self._sell_transaction_cost = 0.0
        self._history_buy_holding_list = []
        self._history_sell_holding_list = []
        self._is_settled = False
        self._is_pre_before_trading = False
        self._is_before_trading = False
        self._settle_price = self.NaN
        self._buy_realized_pnl_before_settle = 0.0
        self._sell_realized_pnl_before_settle = 0.0
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0
        self._buy_avg_holding_price_before_settle = 0.0
        self._sell_avg_holding_price_before_settle = 0.0
        self._old_buy_pnl = 0.0
        self._old_sell_pnl = 0.0

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier

    # The same as the futures position's.
    _quantity = ForwardBook.__dict__["_quantity"]
    buy_holding_list = ForwardBook.buy_holding_list
    sell_holding_list = ForwardBook.sell_holding_list
    _buy_holding_cost = ForwardBook._buy_holding_cost
    _sell_holding_cost = ForwardBook._sell_holding_cost

    def _holding_cost(self, lots):
        if not lots:
            return 0
        m = float(self.contract_multiplier)
        v = 0.0
        for p, q in lots:
            v += float(p) * float(q) * m
        return v

    @property
    def buy_margin(self):
        return self._buy_holding_cost

    @property
    def sell_margin(self):
        return self._sell_holding_cost

    @property
    def margin(self):
        return self.buy_margin + self.sell_margin

    @property
    def buy_quantity(self):
        return self._quantity(self._buy_old_holding_list) + self._quantity(self._buy_today_holding_list)

    @property
    def sell_quantity(self):
        return self._quantity(self._sell_old_holding_list) + self._quantity(self._sell_today_holding_list)

    @property
    def buy_avg_holding_price(self):
        held = self.buy_quantity
        if held == 0:
            return 0
        return float(self._buy_holding_cost) / float(self.contract_multiplier) / held

    @property
    def sell_avg_holding_price(self):
        held = self.sell_quantity
        if held == 0:
            return 0
        return float(self._sell_holding_cost) / float(self.contract_multiplier) / held

    @property
    def last_price(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        source = env.data_source
        if self._is_settled:
            if self._settle_price == self._settle_price:
                return self._settle_price
            return source.get_settle_price(instrument, env.calendar_dt)
        if self._is_pre_before_trading or self._is_before_trading:
            previous = source.get_pre_trade_date(env.calendar_dt)
            stored = self._last_price if self._is_pre_before_trading else self._settle_price
            if stored == stored:
                return stored
            if previous is None:
                return math.nan
            return source.get_settle_price(instrument, previous)
        if self._last_price == self._last_price:
            return self._last_price
        return env.price_board.get_open_price(self._order_book_id)

    @property
    def buy_realized_pnl(self):
        return self._buy_realized_pnl_before_settle if self._is_settled else self._buy_realized_pnl

    @property
    def sell_realized_pnl(self):
        return self._sell_realized_pnl_before_settle if self._is_settled else self._sell_realized_pnl

    @property
    def realtime_daily_pnl(self):
        last = float(self.last_price)
        m = float(self.contract_multiplier)
        total = (last - float(self.buy_avg_holding_price)) * float(self.buy_quantity) * m
        total += (float(self.sell_avg_holding_price) - last) * float(self.sell_quantity) * m
        total += float(self._buy_realized_pnl)
        total += float(self._sell_realized_pnl)
        return total

    @property
    def buy_avg_holding_price_before_settle(self):
        return self._buy_avg_holding_price_before_settle if self._is_settled else self.buy_avg_holding_price

    @property
    def sell_avg_holding_price_before_settle(self):
        return self._sell_avg_holding_price_before_settle if self._is_settled else self.sell_avg_holding_price

    @property
    def buy_holding_pnl(self):
        last = float(self.last_price)
        basis = float(self.buy_avg_holding_price_before_settle)
        return (last - basis) * float(self.buy_quantity) * float(self.contract_multiplier)

    @property
    def sell_holding_pnl(self):
        last = float(self.last_price)
        basis = float(self.sell_avg_holding_price_before_settle)
        return (basis - last) * float(self.sell_quantity) * float(self.contract_multiplier)

    @property
    def buy_daily_pnl(self):
        return self.buy_holding_pnl + self.buy_realized_pnl

    @property
    def sell_daily_pnl(self):
        return self.sell_holding_pnl + self.sell_realized_pnl

    @property
    def buy_pnl(self):
        if self._is_settled:
            return self._old_buy_pnl
        return self._old_buy_pnl + self.buy_daily_pnl

    @property
    def sell_pnl(self):
        if self._is_settled:
            return self._old_sell_pnl
        return self._old_sell_pnl + self.sell_daily_pnl

    @property
    def pnl(self):
        return self.buy_pnl + self.sell_pnl

    @property
    def market_value(self):
        return (float(self.buy_quantity) - float(self.sell_quantity)) * float(self.last_price) * \
            float(self.contract_multiplier)

    def _margin_of(self, quantity, price):
        return float(quantity) * float(self.contract_multiplier) * float(price)

    def _close_holding(self, trade):
        buying = trade.side == SIDE.BUY
        old = self._sell_old_holding_list if buying else self._buy_old_holding_list
        today = self._sell_today_holding_list if buying else self._buy_today_holding_list
        price = trade.last_price
        m = float(self.contract_multiplier) if old or today else 0.0
        left = trade.last_quantity
        delta = 0.0
        if old:
            p, q = old.pop()
            if q > left:
                old = [(p, q - left)]
                c = left
            else:
                c = q
            left -= c
            if c:
                delta += ((p - price) if buying else (price - p)) * c * m
        while left > 0 and today:
            p, q = today.pop()
            if q > left:
                today.append((p, q - left))
                c = left
            else:
                c = q
            left -= c
            if c:
                delta += ((p - price) if buying else (price - p)) * c * m
        if buying:
            self._sell_old_holding_list = old
        else:
            self._buy_old_holding_list = old
        return delta

    def apply_trade(self, trade):
        q = trade.last_quantity
        if not q > 0:
            raise ValueError("{}: 成交数量无效: {!r}".format(self._order_book_id, q))
        env = Environment.get_instance()
        avg_commission = trade.commission / q
        buying = trade.side == SIDE.BUY
        if trade.position_effect == POSITION_EFFECT.OPEN:
            p = trade.last_price
            if buying:
                held = self.buy_quantity
                self._buy_avg_open_price = (self._buy_avg_open_price * held + p * q) / (held + q)
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (float(p), q))
                self._history_buy_holding_list.insert(0, (float(p), q, env.trading_dt, avg_commission))
            else:
                held = self.sell_quantity
                self._sell_avg_open_price = (self._sell_avg_open_price * held + p * q) / (held + q)
                self._sell_transaction_cost += trade.transaction_cost
                self._sell_today_holding_list.insert(0, (float(p), q))
                self._history_sell_holding_list.insert(0, (float(p), q, env.trading_dt, avg_commission))
            return -1 * self._margin_of(q, p)
        old_margin = self.margin
        if buying:
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_realized_pnl += self._close_holding(trade)
        else:
            self._buy_transaction_cost += trade.transaction_cost
            self._buy_realized_pnl += self._close_holding(trade)
        return old_margin - self.margin
