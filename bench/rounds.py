"""Interleaved timing rounds shared by the benchmarks.

Each round times every candidate once, one after the other, so that a
machine that slows down or speeds up (other builds, frequency scaling) moves
both sides of a ratio alike; the order is flipped every other round, so that
neither side always runs on the caches the other left.  A ratio is taken per
round (ours / peer) and the report gives the median with the min-max spread
over the rounds, never the best of N.  CPU time (all threads of the process)
is kept beside wall time for code that runs threads.
"""
import os
import statistics
import time
import timeit


def per_call(fn, number):
    """Seconds per call of fn() over `number` calls."""
    timer = timeit.Timer(fn)
    return timer.timeit(number=number) / number


def per_call_cpu(fn, number):
    """(wall, CPU) seconds per call of fn() over `number` calls."""
    c0 = time.process_time()
    w = per_call(fn, number)
    return w, (time.process_time() - c0) / number


def round_order(names, i):
    """The candidates' order in round i: as given, reversed every other round."""
    names = list(names)
    return names if i % 2 == 0 else names[::-1]


def load_line():
    """The machine's load average, for the report."""
    try:
        a, b, c = os.getloadavg()
    except OSError:
        return "load average: unknown"
    return "load average: %.2f %.2f %.2f (%d CPUs)" % (a, b, c, os.cpu_count() or 0)


def calibrate(fn, target=0.02):
    """A call count that takes about `target` seconds."""
    n = 1
    while True:
        t = timeit.Timer(fn).timeit(number=n)
        if t >= target / 10 or n >= 1 << 24:
            return max(1, int(n * target / max(t, 1e-9)))
        n *= 10


def interleaved(candidates, rounds=15, number=None, target=0.02, cpu=None):
    """candidates: {name: fn}.  Returns {name: [seconds per call, per round]}.
    With a dict as `cpu`, it is filled the same way with CPU seconds."""
    counts = {k: number or calibrate(fn, target) for k, fn in candidates.items()}
    times = {k: [] for k in candidates}
    if cpu is not None:
        cpu.update({k: [] for k in candidates})
    for i in range(rounds):
        for k in round_order(candidates, i):
            w, c = per_call_cpu(candidates[k], counts[k])
            times[k].append(w)
            if cpu is not None:
                cpu[k].append(c)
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
    for i in range(rounds):
        for side in round_order("ab", i):
            if side == "a":
                t_ours.append(a.timeit(number=number) / number)
            else:
                t_peer.append(b.timeit(number=number) / number)
    return t_ours, t_peer, ratios(t_ours, t_peer)


def wall(fn):
    """Seconds for one call of fn() (for bulk operations timed whole)."""
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def wall_cpu(fn):
    """(wall, CPU) seconds for one call of fn()."""
    c0 = time.process_time()
    w = wall(fn)
    return w, time.process_time() - c0
