"""Ground for the stock-market measure variant: a recording price function
in the shape of the stock research API (a mapping of code to frame), the
backtest text of a value list, and the set-up and task of a scoring worker
in a process pool.

Until the stock research module is built, `install` puts a small stand-in
for `zantrix.mod.stock.inquiry_desk` in its place (its `get_price_stock`
answers the research stand-in's filed closes by code)."""
import sys
import types

import pandas as pd

STOCK_DESK = "zantrix.mod.stock.inquiry_desk"


def _desk_price_stock(inst_id_list, start_date, end_date, fre_step="1d", fields=None, bar_count=0, fq="pre"):
    from zantrix.mod.kelpo.research import inquiry_desk

    codes = [inst_id_list] if isinstance(inst_id_list, str) else list(inst_id_list)
    return {code: inquiry_desk.get_price(code, start_date=start_date, end_date=end_date, fields=fields, fq=fq)
            for code in codes}


def install():
    """Makes the stock research module importable: the built one when there is one."""
    try:
        __import__(STOCK_DESK)
        return
    except ModuleNotFoundError as e:
        if e.name != STOCK_DESK:
            raise
    module = types.ModuleType(STOCK_DESK)
    module.get_price_stock = _desk_price_stock
    sys.modules[STOCK_DESK] = module


install()


class RecordingPrices:
    """A price function of the stock API's shape: answers {code: frame} from
    filed close series and records every call."""

    def __init__(self, closes=None):
        self.closes = dict(closes or {})
        self.calls = []

    def __call__(self, inst_id_list, *args, **kwargs):
        self.calls.append((inst_id_list, args, kwargs))
        out = {}
        for code in inst_id_list:
            series = self.closes.get(code)
            if series is None:
                out[code] = pd.DataFrame(columns=["close"])
                continue
            lo, hi = pd.Timestamp(kwargs["start_date"]), pd.Timestamp(kwargs["end_date"])
            cut = series[(series.index >= lo) & (series.index <= hi)]
            out[code] = pd.DataFrame({"close": cut.values}, index=cut.index)
        return out


def backtest_json(dates, values):
    """A finished backtest's record of daily values, as a task worker gets it."""
    return {"everydayIncomeStr": ",".join("%s;%r" % (d, float(v)) for d, v in zip(dates, values))}


def prepare_worker():
    """Set-up of a spawned scoring worker: the research module and the
    calendar of the parent's tests."""
    install()
    from support.measures_oracle import fixture_days
    from zantrix.mod.kelpo.research import inquiry_desk

    inquiry_desk.set_trade_days(fixture_days())


def score(scorer, backtest):
    """A task worker's scoring of one backtest with a loaded measure object."""
    flag, value_list = scorer.getValueListFromBackTestJson(backtest)
    assert flag, value_list
    return scorer.batchMeasure(value_list)
