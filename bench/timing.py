"""Interleaved timing rounds shared by the benchmarks: each round times every
contender once (`number` calls each), so drifts of the machine hit all alike."""
import statistics
import time


def interleaved(contenders, rounds=15, number=20):
    """{name: [seconds per call, one per round]} for {name: fn}."""
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            t = time.perf_counter()
            for _ in range(number):
                fn()
            times[name].append((time.perf_counter() - t) / number)
    return times


def ratio_line(label, peer, ours, goal):
    """The peer/ours ratio of each round: median and min-max spread."""
    ratios = sorted(p / o for p, o in zip(peer, ours))
    return (f"{label}: ours {statistics.median(ours) * 1e3:.3f} ms, peer {statistics.median(peer) * 1e3:.3f} ms, "
            f"ratio median {statistics.median(ratios):.1f}x (min {ratios[0]:.1f}x, max {ratios[-1]:.1f}x; "
            f"goal >= {goal}x)")
