"""The factor-cleaning steps and two chains against the plain pandas
formulation (bench/pandas_scrub.py), on a 5,000 x 200 float64 table with 0 %
and 5 % NaN, in one run.

Prints, per case, the ratio pandas time / our time: the median and the
min-max spread over interleaved rounds.  Goals: each step at least 2x (the
percentage score 1.5x), each chain 1.5x end to end."""
import os
import statistics
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pandas_scrub as ref  # noqa: E402

from zantrix.mod.kelpo.utils import scrub_kit  # noqa: E402

ROWS, COLS, ROUNDS = 5_000, 200, 21
CHAINS = ["median_extremum-standardize", "four_point-percentage_score"]


def table(nan_share):
    rng = np.random.default_rng(20240101)
    df = pd.DataFrame(rng.standard_normal((ROWS, COLS)) * 3 + 1, columns=[f"f{i}" for i in range(COLS)])
    if nan_share:
        df = df.mask(rng.random(df.shape) < nan_share)
    return df


def seconds(fn, *args):
    t0 = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t0


def compare(label, ours, peer, args, goal):
    ratios = []
    peer(*args), ours(*args)  # warm: first-touch memory is not what is compared
    for _ in range(ROUNDS):
        p = seconds(peer, *args)
        o = seconds(ours, *args)
        ratios.append(p / o)
    med = statistics.median(ratios)
    verdict = "ok" if med >= goal else "BELOW GOAL"
    print(f"  {label:<32} {med:6.2f}x  (spread {min(ratios):.2f}-{max(ratios):.2f}, goal {goal}x) {verdict}")


def main():
    for share in (0.0, 0.05):
        df = table(share)
        print(f"{ROWS} x {COLS} float64, {share:.0%} NaN")
        for name, peer in ref.STEPS.items():
            goal = 1.5 if name == "percentage_score" else 2.0
            compare(name, getattr(scrub_kit, "_" + name), peer, (df,), goal)
        for chain in CHAINS:
            compare("factor_clean " + chain, scrub_kit.factor_clean, ref.factor_clean, (df, chain), 1.5)


if __name__ == "__main__":
    main()
