"""The minute relabelling written with vectorised pandas datetime operations
and reindex(method="pad"): the peer of operate_index in the benchmark and the
oracle of its tests."""
import numpy as np
import pandas as pd


def operate_index(result_frame, end_dt, oneminute=False):
    n = len(result_frame)
    if n == 0:
        return result_frame
    t = pd.DatetimeIndex(result_frame.index)
    last = np.zeros(n, dtype=bool)
    last[-1] = True
    at_1459 = (t.hour == 14) & (t.minute == 59)
    closing = np.zeros(n, dtype=bool)
    if at_1459[-1]:
        e = pd.Timestamp(end_dt)
        closing[-1] = e.hour != 14 and e.minute != 59
    day = t.normalize()
    fifteen = day + pd.Timedelta(hours=15)
    if oneminute:
        labels = t
        if closing[-1]:
            labels = labels.append(pd.DatetimeIndex([fifteen[-1]]))
            return result_frame.reindex(labels, method="pad").iloc[1:]
        return result_frame.reindex(labels, method="pad")
    digit = t.minute % 10
    moves = ((digit == 4) | (digit == 9)) & ~last
    plus = t.floor("us") + pd.Timedelta(minutes=1)
    at_1129 = (t.hour == 11) & (t.minute == 29)
    half = day + pd.Timedelta(hours=11, minutes=30)
    moved = np.where(at_1459, fifteen.values, np.where(at_1129, half.values, plus.values))
    labels = np.where(moves, moved, np.where(closing, fifteen.values, t.values))
    return result_frame.reindex(pd.DatetimeIndex(labels, name=result_frame.index.name), method="pad")
