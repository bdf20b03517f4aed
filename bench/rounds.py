"""Interleaved timing rounds shared by the benchmarks.

Each round times every candidate once, one after the other, so that a
machine that slows down or speeds up (other builds, frequency scaling) moves
both sides of a ratio alike.  A ratio is taken per round (ours / peer) and
the report gives the median with the min-max spread over the rounds, never
the best of N.
"""
import statistics
import time
import timeit


def per_call(fn, number):
    """Seconds per call of fn() over `number` calls."""
    timer = timeit.Timer(fn)
    return timer.timeit(number=number) / number


def calibrate(fn, target=0.02):
    """A call count that takes about `target` seconds."""
    n = 1
    while True:
        t = timeit.Timer(fn).timeit(number=n)
        if t >= target / 10 or n >= 1 << 24:
            return max(1, int(n * target / max(t, 1e-9)))
        n *= 10


def interleaved(candidates, rounds=15, number=None, target=0.02):
    """candidates: {name: fn}.  Returns {name: [seconds per call, per round]}."""
    counts = {k: number or calibrate(fn, target) for k, fn in candidates.items()}
    times = {k: [] for k in candidates}
    for _ in range(rounds):
        for k, fn in candidates.items():
            times[k].append(per_call(fn, counts[k]))
    return times


def ratios(ours, peer):
    """Per-round ratios ours / peer (lists of the same length)."""
    return [a / b for a, b in zip(ours, peer)]


def spread(values):
    """(median, min, max)."""
    return statistics.median(values), min(values), max(values)


def fmt_ratio(values):
    med, lo, hi = spread(values)
    return "%.2fx (%.2f-%.2f)" % (med, lo, hi)


def fmt_ns(values):
    med, lo, hi = spread(values)
    return "%8.0f ns (%.0f-%.0f)" % (med * 1e9, lo * 1e9, hi * 1e9)


def compare(ours, peer, rounds=15, number=None):
    """Times ours and peer interleaved; returns (our times, peer times, ratios)."""
    t = interleaved({"ours": ours, "peer": peer}, rounds=rounds, number=number)
    return t["ours"], t["peer"], ratios(t["ours"], t["peer"])


def compare_stmt(stmt, ours_globals, peer_globals, number, rounds=15):
    """The same for a statement timed in two namespaces (no call of a
    wrapper around it on either side)."""
    a = timeit.Timer(stmt, globals=ours_globals)
    b = timeit.Timer(stmt, globals=peer_globals)
    t_ours, t_peer = [], []
    for _ in range(rounds):
        t_ours.append(a.timeit(number=number) / number)
        t_peer.append(b.timeit(number=number) / number)
    return t_ours, t_peer, ratios(t_ours, t_peer)


def wall(fn):
    """Seconds for one call of fn() (for bulk operations timed whole)."""
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0
