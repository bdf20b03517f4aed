"""calcu_symbol_profit followed by df() against the same rules in plain
Python and pandas (a loop for the walk, a frame of the records, groupby and
cumsum for the summary), on 10^4, 10^5 and 10^6 synthetic records (100
symbols, interleaved, about 30 % of records closing a round trip).  Outputs
are checked equal; rounds are interleaved, the order flipped every other
round (each side walks its own fresh copy of the records).  Prints the
median [min-max] of the per-round ratios Python / ours (the speed-up) and
the load average; goal: at least 2x."""
import os
import random
import sys

import numpy as np
import pandas as pd

from zantrix.mod.realtime.statistics import StatisticsMixin

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rounds  # noqa: E402

COLUMNS = {"asset_code": "代码", "dt": "时间", "operation_type": "操作", "trade_amount": "数量",
           "trade_price": "价格", "commissions": "手续费", "cost": "税费", "day_profit": "盈亏",
           "total_profit": "总盈亏"}


def records(n, seed=3):
    rnd = random.Random(seed)
    held = [0] * 100
    out = []
    for i in range(n):
        s = rnd.randrange(100)
        if held[s] and rnd.random() < 0.6:
            amount = -held[s]  # closes
        else:
            amount = rnd.choice([100, 200, 300])
        held[s] += amount
        price = round(rnd.uniform(5, 50), 2)
        out.append({"symbol_ty": "CUSTOM", "dt": "2024-01-%02d %05d" % (1 + i * 28 // n, i // 50),
                    "order_id": i, "asset_code": "%06d.XSHE" % s, "trade_price": price,
                    "commissions": round(abs(amount) * price * 3e-4, 2), "trade_amount": amount,
                    "trade_value": round(amount * price, 2), "operation_type": "BUY" if amount > 0 else "SALE",
                    "cost": None if amount > 0 else round(-amount * price * 1e-3, 2)})
    return out


class Host(StatisticsMixin):
    capital_base = 1_000_000

    def __init__(self, logs):
        self.logs = logs

    def get_tradelogs(self):
        return self.logs


def python_version(logs, capital_base=1_000_000):
    symbol_profits = {}
    zero = {"net_position": 0, "last_value": 0, "day_profit": 0, "total_profit": 0}
    for r in logs:
        lst = symbol_profits.setdefault(r["asset_code"], [])
        last = lst[-1] if lst else zero
        r["net_position"] = net = last["net_position"] + r["trade_amount"]
        value = last["last_value"] - r["trade_value"] - r["commissions"] - (r["cost"] or 0)
        if lst and round(net, 2) == 0:
            r["net_position"] = 0
            r["day_profit"], value = value, 0
        else:
            r["day_profit"] = 0
        r["last_value"] = value
        r["total_profit"] = last["total_profit"] + r["day_profit"]
        lst.append(r)
    rows = [r for lst in symbol_profits.values() for r in lst]
    table = pd.DataFrame(rows, columns=list(COLUMNS)).rename(columns=COLUMNS)
    sums = table.groupby("时间", sort=True)["盈亏"].sum()
    return pd.DataFrame({"时间": sums.index.values, "盈亏": sums.values, "总盈亏": sums.cumsum().values})


def fresh(logs):
    """A copy each side may write into (the records hold only numbers, texts and None)."""
    return [dict(r) for r in logs]


def ours(logs):
    return Host(logs).calcu_symbol_profit().df()


def main():
    print(rounds.load_line())
    for n, repeats in ((10**4, 15), (10**5, 11), (10**6, 7)):
        base = records(n)
        a_copy, b_copy = fresh(base), fresh(base)
        a_out, b_out = ours(a_copy), python_version(b_copy)
        pd.testing.assert_frame_equal(a_out, b_out, check_dtype=False)
        assert [r["total_profit"] for r in a_copy] == [r["total_profit"] for r in b_copy]
        speedups, a_times = [], []
        for r in range(repeats):
            la, lb = fresh(base), fresh(base)
            if r % 2:
                tb = rounds.wall(lambda: python_version(lb))
                ta = rounds.wall(lambda: ours(la))
            else:
                ta = rounds.wall(lambda: ours(la))
                tb = rounds.wall(lambda: python_version(lb))
            speedups.append(tb / ta)
            a_times.append(ta)
        closes = sum(1 for r in a_copy if r["day_profit"] != 0 or r["net_position"] == 0) / n
        med, lo, hi = rounds.spread(speedups)
        print(f"{n:>8} records ({closes:.0%} closing): ours {rounds.spread(a_times)[0] * 1e3:8.1f} ms, "
              f"speed-up {med:.2f}x [{lo:.2f}-{hi:.2f}] over {repeats} rounds (goal >= 2)")
    print(rounds.load_line())


if __name__ == "__main__":
    main()
