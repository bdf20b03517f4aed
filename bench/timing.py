"""Interleaved timing rounds shared by the benchmarks: each round times every
contender once (`number` calls each), so drifts of the machine hit all alike."""
import statistics
import time


def interleaved(contenders, rounds=15, number=20, cpu=None):
    """{name: [seconds per call, one per round]} for {name: fn}; the order is
    flipped every other round.  With a dict as `cpu`, it gets CPU seconds."""
    times = {name: [] for name in contenders}
    if cpu is not None:
        cpu.update({name: [] for name in contenders})
    for i in range(rounds):
        names = list(contenders) if i % 2 == 0 else list(contenders)[::-1]
        for name in names:
            fn = contenders[name]
            c = time.process_time()
            t = time.perf_counter()
            for _ in range(number):
                fn()
            times[name].append((time.perf_counter() - t) / number)
            if cpu is not None:
                cpu[name].append((time.process_time() - c) / number)
    return times


def ratio_line(label, peer, ours, goal):
    """The peer/ours ratio of each round: median and min-max spread."""
    ratios = sorted(p / o for p, o in zip(peer, ours))
    return (f"{label}: ours {statistics.median(ours) * 1e3:.3f} ms, peer {statistics.median(peer) * 1e3:.3f} ms, "
            f"ratio median {statistics.median(ratios):.1f}x (min {ratios[0]:.1f}x, max {ratios[-1]:.1f}x; "
            f"goal >= {goal}x)")
