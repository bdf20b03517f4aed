"""The sorted-array look-ups against the same results computed in Python with
numpy's searchsorted, one call per look-up, on a 10,000-element calendar.

Prints, per function, the time of one call of each and the ratio
(numpy version / ours); the goal is at least 3x for every function."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rounds  # noqa: E402

from zantrix.mod.kelpo.data import _almanac_aids as aids

N = 10_000
MINUTE = 60 * 10**9


# What a caller without the module writes, one numpy call per look-up.
def np_get_divider(dividers, minute_val):
    return int(np.searchsorted(dividers, minute_val, side="right")) - 1


def np_next_divider(dividers, minute_val):
    return int(np.searchsorted(dividers, minute_val, side="right"))


def np_previous_divider(dividers, minute_val):
    idx = int(np.searchsorted(dividers, minute_val))
    if idx == 0:
        raise ValueError("Cannot go earlier in calendar!")
    return idx - 1


def np_previous_bar(dividers, minute_val, bar_val):
    idx = int(np.searchsorted(dividers, minute_val)) - 1
    target = dividers[max(idx, 0)]
    return idx - 1 if minute_val - target < bar_val else idx


def np_ensure_divider(dividers, minute_val, offset, match_plus):
    idx = int(np.searchsorted(dividers, minute_val, side="right")) - 1
    target = dividers[max(idx, 0)]
    if target == minute_val:
        return max(0, idx + match_plus)
    if offset < 0:
        return max(0, idx + offset + 1)
    return max(0, idx + offset)


CASES = [
    ("get_divider", np_get_divider, ()),
    ("next_divider", np_next_divider, ()),
    ("previous_divider", np_previous_divider, ()),
    ("previous_bar", np_previous_bar, (MINUTE,)),
    ("ensure_divider", np_ensure_divider, (1, 0)),
]




def main():
    print(rounds.load_line())
    start = 1_577_836_800 * 10**9  # 2020-01-01
    calendar_i = start + np.arange(N, dtype=np.int64) * MINUTE
    calendar_f = calendar_i.astype(np.float64)
    value = int(calendar_i[N // 2]) + MINUTE // 2  # between two dividers
    number = 20_000
    worst = None
    print(f"{'function':24s} {'ours ns (median, min-max)':>28s} {'numpy ns':>24s}  ratio numpy/ours (median, min-max)")
    for name, ref, extra in CASES:
        for suffix, cal in (("_idx", calendar_i), ("_fdx", calendar_f)):
            ours = getattr(aids, name + suffix)
            args = (cal, value) + extra
            assert ours(*args) == ref(*args), name + suffix
            t_ours, t_np, _ = rounds.compare(lambda: ours(*args), lambda: ref(*args), number=number)
            speedup = rounds.ratios(t_np, t_ours)
            median = rounds.spread(speedup)[0]
            worst = median if worst is None else min(worst, median)
            print(f"{name + suffix:24s} {rounds.fmt_ns(t_ours):>28s} {rounds.fmt_ns(t_np):>24s}  {rounds.fmt_ratio(speedup)}")
    print(f"lowest median ratio (numpy searchsorted per call / _almanac_aids): {worst:.1f}x (goal >= 3x)")


if __name__ == "__main__":
    main()
