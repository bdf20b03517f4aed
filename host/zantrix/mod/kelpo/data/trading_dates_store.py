"""Stand-in trading-dates store: "trading_dates.bcolz" is a directory holding
"dates.npy", the trading days as int64 nanoseconds at midnight, ascending."""
import os

import numpy as np
import pandas as pd


class TradingDatesStore:
    def __init__(self, path):
        dates = np.load(os.path.join(path, "dates.npy"), allow_pickle=False).astype("int64")
        # Opened once and handed out as it stands (an index is immutable).
        self._calendar = pd.DatetimeIndex(dates.view("datetime64[ns]"))

    def get_trading_calendar(self):
        return self._calendar
