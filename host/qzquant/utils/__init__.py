"""Framework utilities."""
import itertools


def id_gen(start=None):
    """An endless sequence of fresh whole-number ids."""
    if start is None:
        start = id_gen.next_start
        id_gen.next_start += 1_000_000
    return itertools.count(start)


id_gen.next_start = 1


class RunInfo:
    pass
