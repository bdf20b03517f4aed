"""Per-call paths of the measure object against a plain Python version of
the same calculators, in one run: a memo hit, the daily returns, the
volatility and the maximum drawdown of a 250-day run, each without a memo.
Prints the ratio ours / Python per case (median and min-max spread over
interleaved rounds, the order flipped every other round; below 1.0: ours is
faster) and the load average."""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rounds  # noqa: E402

from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer  # noqa: E402


class PyScorer:
    """The same calculators written in Python, as the behaviour reads."""

    def getShouyiList(self, value_list, ratio=True, measure_dict=None):
        key = "RatioList" if ratio else "DetaList"
        try:
            if measure_dict is not None and key in measure_dict:
                return True, measure_dict[key]
            out = []
            for i in range(1, len(value_list)):
                date, value = value_list[i]
                pre_date, pre_value = value_list[i - 1]
                out.append((value - pre_value) * 1.0 / pre_value if ratio else value - pre_value)
            if measure_dict is not None:
                measure_dict[key] = out
            return True, out
        except Exception as e:
            return False, repr(e)

    def calculateVolatility(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "volatility" in measure_dict:
                return True, measure_dict["volatility"]
            flag, returns = self.getShouyiList(value_list, measure_dict=measure_dict)
            if not flag:
                return False, "getShouyiList error"
            arr = np.array(returns, dtype=float)
            mean = arr.mean() if len(arr) else math.nan
            s = float(((arr - mean) * (arr - mean)).sum())
            v = 0.0 if len(arr) <= 1 else math.sqrt(s * 1.0 / (len(arr) - 1)) * 15.811388300841896
            if measure_dict is not None:
                measure_dict["volatility"] = v
            return True, v
        except Exception as e:
            return False, repr(e)

    def calculateMaxDrawdown(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "max_drawdown" in measure_dict:
                return True, measure_dict["max_drawdown"]
            peak = value_list[0][1]
            worst = 0.0
            for _, v in value_list:
                if v > peak:
                    peak = v
                worst = max(worst, 1 - v * 1.0 / peak)
            if measure_dict is not None:
                measure_dict["max_drawdown"] = worst
            return True, worst
        except Exception as e:
            return False, repr(e)


def main():
    rng = np.random.default_rng(7)
    values = 1e6 * np.cumprod(1 + rng.normal(0.001, 0.01, 250))
    run = [("%08d" % (20200000 + i), float(v)) for i, v in enumerate(values)]
    ours, peer = HoldingScorer(), PyScorer()
    memo_ours, memo_peer = {"volatility": 0.2}, {"volatility": 0.2}
    cases = [
        ("memo hit", lambda: ours.calculateVolatility(run, measure_dict=memo_ours),
         lambda: peer.calculateVolatility(run, measure_dict=memo_peer)),
        ("daily returns, 250 days", lambda: ours.getShouyiList(run), lambda: peer.getShouyiList(run)),
        ("volatility, 250 days", lambda: ours.calculateVolatility(run), lambda: peer.calculateVolatility(run)),
        ("max drawdown, 250 days", lambda: ours.calculateMaxDrawdown(run), lambda: peer.calculateMaxDrawdown(run)),
    ]
    print(rounds.load_line())
    print(f"{'case':26} {'ours':>28} {'python':>28}  ratio ours/python")
    for name, a, b in cases:
        assert a()[0] and b()[0] and math.isclose(a()[1] if not isinstance(a()[1], list) else a()[1][-1],
                                                   b()[1] if not isinstance(b()[1], list) else b()[1][-1])
        t_ours, t_peer, r = rounds.compare(a, b)
        print(f"{name:26} {rounds.fmt_ns(t_ours):>28} {rounds.fmt_ns(t_peer):>28}  {rounds.fmt_ratio(r)}")
    print(rounds.load_line())


if __name__ == "__main__":
    main()
