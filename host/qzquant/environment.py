"""The run's environment singleton."""
from .events import EventBus


class Config(dict):
    """A configuration section: keys are also attributes (config.base.frequency)."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value


def default_config(**base):
    from .const import RUN_TYPE

    cfg = Config(
        base=Config(
            frequency="1d",
            run_type=RUN_TYPE.BACKTEST,
            benchmark=None,
            resume_mode=False,
            start_date=None,
            end_date=None,
            accounts=Config(),
        ),
        extra=Config(enable_profiler=False, profiler_functions=[]),
        mod=Config(),
    )
    cfg.base.update(base)
    return cfg


class Environment:
    _env = None

    def __init__(self, config=None):
        Environment._env = self
        self.config = config if config is not None else default_config()
        self.event_bus = EventBus()
        self.calendar_dt = None
        self.trading_dt = None
        self.data_proxy = None
        self.data_source = None
        self.price_board = None
        self.broker = None
        self.portfolio = None
        self.bar_dict = None
        self.record_dict = None
        self.user_strategy = None
        self.persist_provider = None
        self.universe = []
        self.mod_dict = {}

    @classmethod
    def get_instance(cls):
        return cls._env

    def get_instrument(self, order_book_id):
        return self.data_proxy.instruments(order_book_id)

    def get_universe(self):
        return self.universe

    def get_user_strategy(self):
        return self.user_strategy

    def set_data_proxy(self, data_proxy):
        self.data_proxy = data_proxy

    def set_data_source(self, data_source):
        self.data_source = data_source

    def set_price_board(self, price_board):
        self.price_board = price_board

    def set_broker(self, broker):
        self.broker = broker

    def set_portfolio(self, portfolio):
        self.portfolio = portfolio

    def set_persist_provider(self, provider):
        self.persist_provider = provider
