"""Stand-in for the package's argument checks: `accepts` checks each leading
positional argument against one spec (a type, a tuple of types or a
`DateValidator()`); an argument left at None passes; a mismatch raises
`QZInvalidArgument` before the function runs.  The wrapper keeps the
function's name, doc and signature (functools.wraps)."""
import datetime
import functools
import inspect

from qzquant.utils.exception import QZInvalidArgument


class DateValidator:
    """Accepts dates written like "20160101" (optionally followed by a time of
    day), "2016-01-01", and date, datetime or Timestamp values."""

    def validate(self, value):
        if isinstance(value, (datetime.date, datetime.datetime)):
            return True
        if not isinstance(value, str):
            return False
        import pandas as pd

        try:
            pd.Timestamp(value)
        except (ValueError, TypeError, OverflowError):
            return False
        return True

    def describe(self):
        return "date"


def _matches(spec, value):
    if isinstance(spec, DateValidator):
        return spec.validate(value)
    return isinstance(value, spec)


def _spec_text(spec):
    if isinstance(spec, DateValidator):
        return spec.describe()
    if isinstance(spec, tuple):
        return "/".join(t.__name__ for t in spec)
    return spec.__name__


def accepts(*specs):
    def decorate(func):
        names = list(inspect.signature(func).parameters)[: len(specs)]

        @functools.wraps(func)
        def checked(*args, **kwargs):
            for pos, (name, spec) in enumerate(zip(names, specs)):
                if pos < len(args):
                    value = args[pos]
                elif name in kwargs:
                    value = kwargs[name]
                else:
                    continue
                if value is None or _matches(spec, value):
                    continue
                raise QZInvalidArgument(
                    "函数 {} 的参数 {} 不合法：需要 {}，得到 {!r}".format(func.__name__, name, _spec_text(spec), value))
            return func(*args, **kwargs)

        return checked

    return decorate
