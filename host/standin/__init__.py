"""Setting up a run for tests: a fresh framework Environment with a memory
data source, a data proxy, a broker, a portfolio and a user strategy.

    env = standin.new_env(frequency="1d")
    src = env.data_source                     # a MemorySource
    src.add_instrument(Instrument("000001.XSHE", "CS", symbol="平安银行"))
    src.add_bars("000001.XSHE", "1d", [{"datetime": "2024-01-02", "open": 10.0, ...}])
    src.set_trading_dates(["2024-01-02", "2024-01-03"])
    env.broker.margin_rates["IF2401"] = {"long": 0.12, "short": 0.12}

Everything lives on the environment; `new_env` replaces the previous one.
"""
from .run import (Account, Broker, Portfolio, PositionContainer, UserStrategy, new_env)  # noqa: F401
from .source import MemorySource, ns  # noqa: F401
from .run import ManualPriceBoard  # noqa: F401,E402
from .mods import load_mod, publish, tear_down_mods  # noqa: F401,E402
