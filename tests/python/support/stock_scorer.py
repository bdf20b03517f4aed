"""Ground for the stock-market measure variant: a recording price function
in the shape of the stock research API (a mapping of code to frame), the
backtest text of a value list, and the set-up and task of a scoring worker
in a process pool."""
import pandas as pd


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


def prepare_worker(data_root):
    """Set-up of a scoring worker: the parent's data root (the stock research
    module comes up over it) and the calendar of the parent's tests."""
    from support.measures_oracle import fixture_days
    from zantrix.mod.kelpo import setting
    from zantrix.mod.kelpo.research import inquiry_desk

    setting.INFO_PATH = data_root
    __import__("zantrix.mod.stock.inquiry_desk")
    inquiry_desk.set_trade_days(fixture_days())


def score(scorer, backtest):
    """A task worker's scoring of one backtest with a loaded measure object."""
    flag, value_list = scorer.getValueListFromBackTestJson(backtest)
    assert flag, value_list
    return scorer.batchMeasure(value_list)
