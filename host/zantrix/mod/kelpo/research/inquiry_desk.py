"""Stand-in for the package's research module: `get_all_trade_days`,
`get_price` and `get_security_info`.

The calendar is every weekday from 2005-01-04 to 2030-12-31 except 1 January
and 1-7 October; tests set their own with `set_trade_days` (the function
reads the module's days at each call) and see each call in `calls`.

`get_price` answers the close frames that tests file with `set_closes`, by
code, cut to the asked period; an unknown code gets an empty frame.  Each
call is recorded in `price_calls`.

`get_security_info(code)` answers the security records that tests file with
`set_security(code, **fields)` (a futures contract's `symbol_hq` among them),
None for an unknown code; each code asked is recorded in `security_calls`."""
import pandas as pd


def _default_days():
    days = pd.bdate_range("2005-01-04", "2030-12-31")
    return days[~(((days.month == 1) & (days.day == 1)) | ((days.month == 10) & (days.day <= 7)))]


_DEFAULT_DAYS = _default_days()
TRADE_DAYS = _DEFAULT_DAYS
calls = []
CLOSES = {}
price_calls = []


def set_trade_days(days):
    """Replace the calendar (anything DatetimeIndex accepts); None restores the default."""
    global TRADE_DAYS
    TRADE_DAYS = _DEFAULT_DAYS if days is None else pd.DatetimeIndex(days)


def get_all_trade_days():
    """All trading days in ascending order, a DatetimeIndex (a new object each call)."""
    calls.append(())
    return TRADE_DAYS.copy()


def set_closes(code, closes):
    """File the closes of one code: a mapping of dates (anything Timestamp
    reads) to closes, or a Series; None forgets the code."""
    if closes is None:
        CLOSES.pop(code, None)
        return
    series = closes if isinstance(closes, pd.Series) else pd.Series(dict(closes))
    series.index = pd.DatetimeIndex(series.index)
    CLOSES[code] = series.sort_index()


def clear_closes():
    CLOSES.clear()
    price_calls.clear()


def get_price(symbol, start_date=None, end_date=None, fields=None, fq=None, **kwargs):
    """A frame of the filed closes of `symbol` between the two dates (both
    included), one column per field (only "close" is known)."""
    price_calls.append(dict(symbol=symbol, start_date=start_date, end_date=end_date, fields=fields, fq=fq, **kwargs))
    fields = list(fields) if fields else ["close"]
    series = CLOSES.get(symbol)
    if series is None:
        return pd.DataFrame(columns=fields)
    lo = pd.Timestamp(start_date) if start_date else series.index.min()
    hi = pd.Timestamp(end_date) if end_date else series.index.max()
    cut = series[(series.index >= lo) & (series.index <= hi)]
    return pd.DataFrame({name: cut.values for name in fields}, index=cut.index)


SECURITIES = {}
security_calls = []


class SecurityInfo(object):
    """A security record: its fields as attributes."""

    def __init__(self, code, **fields):
        self.code = code
        self.__dict__.update(fields)

    def __repr__(self):
        return "SecurityInfo(%s)" % ", ".join("%s=%r" % kv for kv in vars(self).items())


def set_security(code, **fields):
    """File the record of one code; no fields at all forgets it."""
    if fields:
        SECURITIES[code] = SecurityInfo(code, **fields)
    else:
        SECURITIES.pop(code, None)


def clear_securities():
    SECURITIES.clear()
    security_calls.clear()


def get_security_info(code):
    """The filed record of `code`, None when there is none."""
    security_calls.append(code)
    return SECURITIES.get(code)
