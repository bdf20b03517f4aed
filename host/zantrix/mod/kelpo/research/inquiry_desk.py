"""Stand-in for the package's research module: `get_all_trade_days`,
`get_trade_days`, `get_price` and `get_security_info`.

The calendar is every weekday from 2005-01-04 to 2030-12-31 except 1 January
and 1-7 October; tests set their own with `set_trade_days` (the function
reads the module's days at each call) and see each call in `calls`.

`get_price` answers the close frames that tests file with `set_closes`, by
code, cut to the asked period; an unknown code gets an empty frame.  Each
call is recorded in `price_calls`.

Bars filed with `set_bars(code, "1m" or "1d", frame)` are answered instead:
1-minute and daily bars as filed, N-minute bars made from the 1-minute bars
in groups of N counted back from the newest bar of the span (labelled by
their last minute), the last n bars up to the end when no start is given; a
list of codes gives a mapping, or a `pd_Panel` with `is_panel`.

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


BARS = {}
trade_day_calls = []
_UNSET = object()


def set_bars(code, frequency, frame):
    """File the 1-minute ("1m") or daily ("1d") bars of one code: a frame
    indexed by bar time, ascending; None forgets them."""
    if frame is None:
        BARS.pop((code, frequency), None)
    else:
        BARS[(code, frequency)] = frame


def clear_bars():
    BARS.clear()
    price_calls.clear()
    trade_day_calls.clear()


def _in_days(start, end):
    days = TRADE_DAYS
    if start is not None:
        days = days[days >= pd.Timestamp(start)]
    if end is not None:
        days = days[days <= pd.Timestamp(end)]
    return days


def get_trade_days(start_date=None, end_date=None, count=None):
    """The trading days from `start_date` to `end_date` (both included), or the
    last `count` of them up to `end_date`, as a list of timestamps, oldest
    first."""
    trade_day_calls.append(dict(start_date=start_date, end_date=end_date, count=count))
    days = _in_days(None if count is not None else start_date, end_date)
    if count is not None:
        days = days[-count:] if count > 0 else days[:0]
    return list(days)


_LAST = ("close", "settle", "open_interest")


def _group(frame, n):
    """Bars of n minutes from 1-minute bars: groups of n counted back from the
    newest bar, each labelled with its last bar's time."""
    if n == 1 or frame.empty:
        return frame
    import numpy as np

    keys = -((len(frame) - 1 - np.arange(len(frame))) // n)
    rules = {}
    for column in frame.columns:
        if column == "open":
            rules[column] = "first"
        elif column in ("volume", "turnover"):
            rules[column] = "sum"
        elif column == "high":
            rules[column] = "max"
        elif column == "low":
            rules[column] = "min"
        else:
            rules[column] = "last"
    grouped = frame.groupby(keys, sort=True).agg(rules) if rules else frame.groupby(keys).size().to_frame().iloc[:, :0]
    grouped.index = frame.index[pd.Series(np.arange(len(frame))).groupby(keys).max().values]
    return grouped


def _bars(code, start_date, end_date, frequency, fields, bar_count):
    unit = frequency[-1]
    count = int(frequency[:-1] or 1)
    frame = BARS.get((code, "1d" if unit == "d" else "1m"))
    if frame is None:
        return pd.DataFrame(columns=list(fields or []))
    if fields is not None:
        frame = frame[[f for f in fields if f in frame.columns]]
    if end_date is not None:
        frame = frame[frame.index <= pd.Timestamp(end_date)]
    if start_date:
        frame = frame[frame.index >= pd.Timestamp(start_date)]
    if unit == "m":
        frame = _group(frame, count)
    if not start_date and bar_count:
        frame = frame.iloc[-bar_count:] if bar_count > 0 else frame.iloc[:0]
    return frame.copy()


def get_price(symbol, start_date=None, end_date=None, frequency=_UNSET, fields=None, skip_paused=_UNSET, fq=None,
              bar_count=_UNSET, is_panel=_UNSET, **kwargs):
    """The bars of `symbol` (filed with `set_bars`), or a frame of the filed
    closes between the two dates (both included), one column per field (only
    "close" is known)."""
    call = dict(symbol=symbol, start_date=start_date, end_date=end_date, fields=fields, fq=fq)
    for name, value in (("frequency", frequency), ("skip_paused", skip_paused), ("bar_count", bar_count),
                        ("is_panel", is_panel)):
        if value is not _UNSET:
            call[name] = value
    call.update(kwargs)
    price_calls.append(call)
    if frequency is not _UNSET:
        bar_count = 0 if bar_count is _UNSET else bar_count
        if isinstance(symbol, list):
            result = {code: _bars(code, start_date, end_date, frequency, fields, bar_count) for code in symbol}
            if is_panel is not _UNSET and is_panel:
                from zantrix.mod.kelpo.utils.compat import pd_Panel

                return pd_Panel.from_dict(result, orient="minor")
            return result
        return _bars(symbol, start_date, end_date, frequency, fields, bar_count)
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
