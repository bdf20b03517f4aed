"""A run's framework services, in memory."""
from qzquant.const import DEFAULT_ACCOUNT_TYPE
from qzquant.environment import Environment, default_config
from zantrix.mod.stock.data.data_proxy import DataProxy

from .source import MemorySource


class Broker:
    def __init__(self):
        self.margin_rates = {}   # code -> {"long": rate, "short": rate}
        self.default_margin_rate = 0.1
        self.open_orders = {}    # code -> [Order]

    def get_margin_rate(self, order_book_id, side):
        return self.margin_rates.get(order_book_id, {}).get(side, self.default_margin_rate)

    def get_open_orders(self, order_book_id=None):
        if order_book_id is None:
            return [o for orders in self.open_orders.values() for o in orders]
        return list(self.open_orders.get(order_book_id, []))


class PositionContainer(dict):
    """Positions of one account, created on first use by a factory."""

    def __init__(self, factory=None):
        super().__init__()
        self._factory = factory

    def get_or_create(self, order_book_id):
        if order_book_id not in self:
            self[order_book_id] = self._factory(order_book_id)
        return self[order_book_id]


class Account:
    """One account of the portfolio: its cash fields and its position
    container (a stock account makes a real EquityBook for a new code)."""

    def __init__(self, account_type, total_cash=0.0, position_factory=None):
        self.type = account_type
        self._total_cash = total_cash
        self._frozen_cash = 0.0
        if position_factory is None and account_type == DEFAULT_ACCOUNT_TYPE.STOCK.name:
            position_factory = _equity_book
        self._positions = PositionContainer(position_factory)

    @property
    def total_cash(self):
        return self._total_cash

    @property
    def frozen_cash(self):
        return self._frozen_cash

    @property
    def cash(self):
        """Available cash: the total less the frozen part."""
        return self._total_cash - self._frozen_cash

    @property
    def positions(self):
        return self._positions

    @property
    def total_value(self):
        return self._total_cash + sum(getattr(p, "market_value", 0) or 0 for p in self._positions.values())


def _equity_book(order_book_id):
    from zantrix.mod.stock.position_model.equity_book import EquityBook

    return EquityBook(order_book_id)


class Portfolio:
    def __init__(self, accounts=None):
        self.accounts = dict(accounts or {})

    @property
    def stock_account(self):
        return self.accounts.get(DEFAULT_ACCOUNT_TYPE.STOCK.name)


class UserStrategy:
    """What the framework keeps of a user's strategy: its scope (the names
    defined by the strategy script) and its context."""

    def __init__(self, scope=None, user_context=None):
        self.scope = dict(scope or {})
        self.user_context = user_context if user_context is not None else object()


def new_env(source=None, **base):
    """A fresh environment (it becomes Environment._env) wired with a memory
    data source, its data proxy, a broker, an empty stock account and a user
    strategy.  Keyword arguments set config.base entries (frequency,
    run_type, ...)."""
    env = Environment(default_config(**base))
    src = source if source is not None else MemorySource()
    env.set_data_source(src)
    env.set_data_proxy(DataProxy(src))
    env.set_broker(Broker())
    env.set_portfolio(Portfolio({DEFAULT_ACCOUNT_TYPE.STOCK.name: Account(DEFAULT_ACCOUNT_TYPE.STOCK.name)}))
    env.user_strategy = UserStrategy()
    return env


class ManualPriceBoard:
    """A price board whose prices a test sets by hand: last, close and open
    price by code, NaN where none is set.  Every call is recorded in `calls`.
    Install it with env.set_price_board(ManualPriceBoard(...))."""

    def __init__(self, last=None, close=None, open=None):
        self.last = dict(last or {})
        self.close = dict(close or {})
        self.open = dict(open or {})
        self.calls = []   # (operation, order_book_id)

    def get_last_price(self, order_book_id):
        self.calls.append(("get_last_price", order_book_id))
        return self.last.get(order_book_id, float("nan"))

    def get_close_price(self, order_book_id):
        self.calls.append(("get_close_price", order_book_id))
        return self.close.get(order_book_id, float("nan"))

    def get_open_price(self, order_book_id):
        self.calls.append(("get_open_price", order_book_id))
        return self.open.get(order_book_id, float("nan"))
