"""The factor-cleaning steps and chains of scrub_kit against their peers, in
one run on the same tables.

Peers, for each step: the plain pandas formulation (bench/pandas_scrub.py) and
the same step on the whole numpy array (one array out of the frame, column
statistics over axis 0, scipy's rankdata for the percentage score where scipy
is installed), whichever is faster; for each chain, factor_clean written with
pandas and with the chain run on one array.  Every output is checked equal to
ours (NaN where ours has NaN, values within 1e-12 relative) before timing.

Ours spreads the median, quartile and rank steps of tables of half a million
cells or more over up to four threads, so CPU time (all threads of the
process) is printed beside wall time and the goal holds on both: at least 2x the faster peer, at 3,000 x 20 and
5,000 x 200, with 0 % and 5 % of the cells missing.  Growth: the same steps
at a tenth and at ten times the rows (5 % missing), no goal.  Ratios are
peer time / our time per interleaved round (the order flipped every other
round): median [min-max].  The floor is the time merely to read the table's
values into a column-major copy, which every step of ours does.

The machine is shared: CPU time with threads especially moves with its load
(printed before and after)."""
import argparse
import os
import statistics
import sys
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pandas_scrub as ref  # noqa: E402
import rounds  # noqa: E402

from zantrix.mod.kelpo.utils import scrub_kit  # noqa: E402

GOAL = 2.0
GOAL_SIZES = [(3_000, 20), (5_000, 200)]
GROWTH_SIZES = [(300, 20), (30_000, 20), (500, 200), (50_000, 200)]
CHAINS = ["median_extremum-standardize", "four_point-percentage_score", "triple_deviation-range_normalization"]

try:
    import scipy.stats  # noqa: F401
    HAVE_SCIPY = True
except ImportError:
    HAVE_SCIPY = False


def float_table(rows, cols, nan_share):
    """Factor values: normal, every fifth column on a coarse grid (ties)."""
    rng = np.random.default_rng(20240101 + rows * 7 + cols)
    values = rng.standard_normal((rows, cols)) * 3 + 1
    values[:, ::5] = np.round(values[:, ::5] * 2) / 2
    df = pd.DataFrame(values, columns=[f"f{i}" for i in range(cols)])
    if nan_share:
        df = df.mask(rng.random(df.shape) < nan_share)
    return df


def factor_table(df):
    """The float table behind a code column and an integer column, as factor
    tables come."""
    codes = pd.Series([f"{600000 + i:06d}.XSHG" for i in range(len(df))], index=df.index)
    return pd.concat([codes.rename("code"), pd.Series(np.arange(len(df)), index=df.index, name="n"), df], axis=1)


def same(ours, peer, label):
    assert list(ours.columns) == list(peer.columns), label
    assert ours.index.equals(peer.index), label
    for col in ours.columns:
        a, b = ours[col].to_numpy(), peer[col].to_numpy()
        if a.dtype == object or b.dtype == object or a.dtype.kind in "iu":
            assert (a == b).all(), (label, col)
            continue
        assert (np.isnan(a) == np.isnan(b)).all(), (label, col)
        scale = np.nanmax(np.abs(b), initial=1.0)
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12 * scale, err_msg=f"{label} {col}")


def race(label, ours, peers, n_rounds, goal):
    """Checks every peer's output against ours, then times them interleaved.
    Returns whether the goal holds on wall and CPU time (None without goal)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        mine = ours()
        for name, peer in peers.items():
            same(mine, peer(), f"{label} vs {name}")
        cpu = {}
        wall = rounds.interleaved({"ours": ours, **peers}, rounds=n_rounds, target=0.05, cpu=cpu)
    best = min(peers, key=lambda k: statistics.median(wall[k]))
    wall_r = rounds.ratios(wall[best], wall["ours"])
    cpu_r = rounds.ratios(cpu[best], cpu["ours"])
    ms = lambda v: statistics.median(v) * 1e3  # noqa: E731
    met = None
    verdict = ""
    if goal:
        met = statistics.median(wall_r) >= goal and statistics.median(cpu_r) >= goal
        verdict = "ok" if met else "BELOW GOAL"
    print(f"  {label:<44} ours {ms(wall['ours']):8.2f} ms (CPU {ms(cpu['ours']):8.2f})  {best:<6} "
          f"{ms(wall[best]):8.2f} ms   wall {rounds.fmt_ratio(wall_r):<20} CPU {rounds.fmt_ratio(cpu_r):<20} {verdict}")
    return met


def run_table(rows, cols, nan_share, n_rounds, goal):
    df = float_table(rows, cols, nan_share)
    fdf = factor_table(df)
    values = df.to_numpy()
    floor = rounds.interleaved({"floor": lambda: np.asfortranarray(values)}, rounds=5, target=0.05)["floor"]
    print(f"{rows:,} x {cols} float64, {nan_share:.0%} missing (floor: read into a column-major copy "
          f"{statistics.median(floor) * 1e3:.2f} ms)")
    failures = []
    for name in ref.STEPS:
        peers = {"pandas": lambda f=ref.STEPS[name]: f(df)}
        if name != "percentage_score" or HAVE_SCIPY:
            peers["numpy"] = lambda f=ref.np_frame_step(name): f(df)
        ours = lambda f=getattr(scrub_kit, "_" + name): f(df)  # noqa: E731
        if race(name, ours, peers, n_rounds, goal) is False:
            failures.append(f"{rows} x {cols} {nan_share:.0%} {name}")
    for chain in CHAINS:
        peers = {"pandas": lambda c=chain: ref.factor_clean(fdf, c),
                 "numpy": lambda c=chain: ref.np_factor_clean(fdf, c)}
        if not HAVE_SCIPY and "percentage_score" in chain:
            del peers["numpy"]
        if race("factor_clean " + chain, lambda c=chain: scrub_kit.factor_clean(fdf, c), peers, n_rounds,
                goal) is False:
            failures.append(f"{rows} x {cols} {nan_share:.0%} factor_clean {chain}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--no-growth", action="store_true")
    args = parser.parse_args()
    print(rounds.load_line())
    if not HAVE_SCIPY:
        print("(scipy is not installed: the percentage score races pandas alone)")
    failures = []
    for rows, cols in GOAL_SIZES:
        for share in (0.0, 0.05):
            failures += run_table(rows, cols, share, args.rounds, GOAL)
    if not args.no_growth:
        print("growth (no goal):")
        for rows, cols in GROWTH_SIZES:
            run_table(rows, cols, 0.05, 3 if rows * cols > 5_000_000 else 5, None)
    print(rounds.load_line())
    if failures:
        print(f"below the goal of {GOAL}x (wall or CPU): " + "; ".join(failures))
    else:
        print(f"every step and chain at least {GOAL}x the faster peer by wall and by CPU time at "
              + " and ".join(f"{r:,} x {c}" for r, c in GOAL_SIZES))


if __name__ == "__main__":
    main()
