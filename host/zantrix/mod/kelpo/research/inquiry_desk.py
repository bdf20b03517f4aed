"""Stand-in for the package's research module: only `get_all_trade_days`.

The calendar is every weekday from 2005-01-04 to 2030-12-31 except 1 January
and 1-7 October; tests set their own with `set_trade_days` (the function
reads the module's days at each call) and see each call in `calls`."""
import pandas as pd


def _default_days():
    days = pd.bdate_range("2005-01-04", "2030-12-31")
    return days[~(((days.month == 1) & (days.day == 1)) | ((days.month == 10) & (days.day <= 7)))]


TRADE_DAYS = _default_days()
calls = []


def set_trade_days(days):
    """Replace the calendar (anything DatetimeIndex accepts); None restores the default."""
    global TRADE_DAYS
    TRADE_DAYS = _default_days() if days is None else pd.DatetimeIndex(days)


def get_all_trade_days():
    """All trading days in ascending order, a DatetimeIndex (a new object each call)."""
    calls.append(())
    return TRADE_DAYS.copy()
