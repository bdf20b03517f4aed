"""A live run for the real-time mod: a stand-in environment with stocks and
a futures contract, a stock and a futures account, a price board, real
`Trade` fills and real positions, and the mod started through the stand-in
loader.  Beside it, the bound objects the relay talks to: `OrderTaker`
(an `order` that records its calls and answers from a script) and
`FundsDesk` (a cash API with `portfolio` and `positions`).

    def test_x(realtime_run):
        run = realtime_run()                         # persist path: a temporary folder
        run.stock("000001.XSHE", 100, 9.5, 9.75)     # a holding: quantity, cost, last price
        mod = run.start(trade_api=OrderTaker(1001), signal_mode=True)
        run.init()                                   # user initialisation: the opening records
        run.fill("000001.XSHE", -100, 10.5)          # a real sell fill through the event bus
        run.lines()                                  # the trade log's lines
"""
import datetime

import pytest

import standin
from zantrix.mod.tradeapi.sdk.utils import NameDict

START = datetime.date(2024, 1, 3)
FILL_TIME = datetime.datetime(2024, 1, 3, 9, 31)
STOCKS = ("000001.XSHE", "600000.XSHG", "测试股.XSHE")
FUTURE = "IF2401"


class OrderTaker:
    """A bound object with `order`: every call is kept in `calls` as (args,
    kwargs); each answer is the next of `answers` (the last one repeats), an
    exception instance being raised."""

    def __init__(self, *answers):
        self.answers = list(answers) or [None]
        self.calls = []

    def order(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer


def holding(symbol, amount, cost_basis, frozen_amount=0, **more):
    return NameDict(symbol=symbol, amount=amount, cost_basis=cost_basis, frozen_amount=frozen_amount, **more)


class FundsDesk:
    """A cash API as the sync reads it: `portfolio` the funds record,
    `positions` the positions mapping, each read counted in `reads`; a value
    that is an exception instance is raised by its read."""

    def __init__(self, available_cash=1000, frozen_cash=200, positions=None, funds=None):
        self.funds = funds if funds is not None else NameDict(available_cash=available_cash, frozen_cash=frozen_cash)
        self.held = positions if positions is not None else {}
        self.reads = []

    def _answer(self, name, value):
        self.reads.append(name)
        if isinstance(value, BaseException):
            raise value
        return value

    @property
    def portfolio(self):
        return self._answer("portfolio", self.funds)

    @property
    def positions(self):
        return self._answer("positions", self.held)


class RealtimeRun:
    def __init__(self, persist_path):
        from qzquant.const import DEFAULT_ACCOUNT_TYPE
        from zantrix.mod.stock.model import Instrument
        from zantrix.mod.stock.position_model.forward_book import ForwardBook

        self.persist_path = persist_path
        self.env = env = standin.new_env(start_date=START)
        for code in STOCKS:
            env.data_source.add_instrument(Instrument(code, "CS"))
        env.data_source.add_instrument(Instrument(FUTURE, "futures", contract_multiplier=300))
        env.data_source.set_trading_dates(["2024-01-02", "2024-01-03"])
        env.broker.margin_rates[FUTURE] = {"long": 0.1, "short": 0.12}
        self.board = standin.ManualPriceBoard()
        env.set_price_board(self.board)
        env.calendar_dt = env.trading_dt = FILL_TIME
        future = DEFAULT_ACCOUNT_TYPE.FUTURE.name
        env.portfolio.accounts[future] = standin.Account(future, position_factory=ForwardBook)
        self.mod = None

    @property
    def stock_account(self):
        return self.env.portfolio.stock_account

    @property
    def log_path(self):
        import os

        return os.path.join(self.persist_path, "trade_logs")

    def stock(self, code, quantity, avg_price, last_price):
        pos = self.stock_account.positions.get_or_create(code)
        pos._quantity, pos._avg_price, pos._last_price = quantity, avg_price, last_price
        return pos

    def future(self, long=0, short=0, last_price=3500.0):
        """The contract held long and short, opened by real fills."""
        from qzquant.const import POSITION_EFFECT, SIDE
        from zantrix.mod.stock.trade import Trade

        self.board.last[FUTURE] = last_price
        pos = self.env.portfolio.accounts["FUTURE"].positions.get_or_create(FUTURE)
        for side, quantity, price in ((SIDE.BUY, long, 3400.0), (SIDE.SELL, short, 3450.0)):
            if quantity:
                pos.apply_trade(Trade.__from_create__(1, price, quantity, side, POSITION_EFFECT.OPEN, FUTURE, 1.0, 0))
        return pos

    def start(self, mod_class=None, **settings):
        if mod_class is None:
            from zantrix.mod.realtime.mod import RealtimeTradeMod as mod_class
        settings.setdefault("persist_path", str(self.persist_path))
        settings.setdefault("signal_mode", True)
        settings.setdefault("trade_api", None)
        self.mod = standin.load_mod(self.env, mod_class, **settings)
        return self.mod

    def init(self):
        from qzquant.events import EVENT

        standin.publish(self.env, EVENT.POST_USER_INIT)

    def trade(self, code, amount, price, commission=5.0, tax=0.0, effect=None):
        """A real fill: a buy for a positive amount, a sell for a negative one."""
        from qzquant.const import SIDE
        from zantrix.mod.stock.trade import Trade

        side = SIDE.BUY if amount > 0 else SIDE.SELL
        return Trade.__from_create__(1, price, abs(amount), side, effect, code, commission, tax)

    def fill(self, code, amount, price, **kw):
        from qzquant.events import EVENT

        trade = self.trade(code, amount, price, **kw)
        standin.publish(self.env, EVENT.TRADE, trade=trade)
        return trade

    def text(self):
        with open(self.log_path, encoding="ascii") as f:
            return f.read()

    def lines(self):
        return self.text().splitlines()


@pytest.fixture
def realtime_run(tmp_path):
    """A factory: realtime_run(persist_path=<tmp>/persist) gives a RealtimeRun
    on a fresh environment (the folder is created)."""

    def make(persist_path=None):
        if persist_path is None:
            persist_path = tmp_path / "persist"
            persist_path.mkdir(exist_ok=True)
        return RealtimeRun(persist_path)

    return make
