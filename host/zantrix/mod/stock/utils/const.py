"""The package's constants; its POSITION_EFFECT is the framework's."""
from qzquant.const import POSITION_EFFECT  # noqa: F401

# Valid field names of futures bars, daily and minute (the research look-ups
# check requests against them).
FUTURES_DAILY_FIELDS = [
    "trade_date", "open", "high", "low", "close", "volume", "turnover", "open_interest", "pos_change",
    "settle", "pre_settle", "limit_up", "limit_down", "main_contract",
]
FUTURES_MINUTE_FIELDS = [
    "trade_date", "open", "high", "low", "close", "volume", "turnover", "open_interest", "pos_change",
]
