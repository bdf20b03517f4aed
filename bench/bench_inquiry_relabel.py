"""operate_index against the same labels made by vectorised pandas datetime
operations and reindex(method="pad") (bench/pandas_relabel.py), on minute
frames of 10^5 and 10^6 rows with five float columns, in one run.

Prints, per size, the ratio pandas time / our time: the median and the
min-max spread over interleaved rounds.  Goal: at least 2x at both sizes."""
import os
import statistics
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pandas_relabel as ref  # noqa: E402
from rounds import load_line, wall  # noqa: E402

from research_setup import research_module  # noqa: E402

inquiry_desk = research_module()

ROUNDS = 11


def minute_frame(rows):
    per_day = 240
    days = pd.bdate_range("2000-01-03", periods=rows // per_day + 1)
    clock = np.concatenate([np.arange(9 * 60 + 31, 11 * 60 + 31), np.arange(13 * 60 + 1, 15 * 60 + 1)])
    times = (days.values.astype("int64")[:, None] + clock[None, :] * 60_000_000_000).ravel()[:rows]
    rng = np.random.default_rng(7)
    data = {c: rng.random(rows) for c in ("open", "high", "low", "close", "volume")}
    return pd.DataFrame(data, index=pd.DatetimeIndex(times.view("M8[ns]")))


def main():
    print(load_line())
    for rows in (100_000, 1_000_000):
        frame = minute_frame(rows)
        pd.testing.assert_frame_equal(inquiry_desk.operate_index(frame, "2020-01-10"),
                                      ref.operate_index(frame, "2020-01-10"))
        ratios = []
        for i in range(ROUNDS):
            if i % 2:  # the order flips every other round
                peer = wall(lambda: ref.operate_index(frame, "2020-01-10"))
                ours = wall(lambda: inquiry_desk.operate_index(frame, "2020-01-10"))
            else:
                ours = wall(lambda: inquiry_desk.operate_index(frame, "2020-01-10"))
                peer = wall(lambda: ref.operate_index(frame, "2020-01-10"))
            ratios.append(peer / ours)
        print("operate_index %9d rows: pandas / ours %.2fx (%.2f-%.2f)  goal 2x"
              % (rows, statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
