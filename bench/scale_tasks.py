"""The scoring work of the scale-out benchmark, and the Celery app whose
workers do it (`python3 -m celery -A scale_tasks worker`, with this directory,
host/ and build/python on PYTHONPATH).

As in a task-worker deployment, a task carries backtest ids only (here a
range of row numbers) and the worker reads those backtests' values from the
store itself: an .npy file of value rows, opened once per worker process
(memory-mapped, like a store connection kept open) together with the loaded
measure object and the shared date list, which come once by pickle (the
pool's initializer; for a Celery worker the file named by SCALE_SCORER).  A
task returns its backtests' measures packed into one array, by pickle.  The
Celery broker and result store is the redis named by SCALE_BROKER."""
import os
import pickle

import numpy as np
from celery import Celery, signals

_taken = {}   # this worker process's loaded scorer, date list and store


def score_chunk(scorer, dates, values):
    """The batch measures of each row of values as a value list of
    (date, value) pairs, as a task worker computes them."""
    return [scorer.batchMeasure(list(zip(dates, row.tolist()))) for row in values]


def pack(results):
    """A chunk's results as (benchmark keys, measure names, float array of
    lists x benchmarks x measures): the names go once, not in every row, and
    one array unpickles in a copy where 2 x 38 dictionary entries per list
    would be built one by one.  Results of another shape go as they are."""
    flag, first = results[0]
    heads = list(first) if flag and isinstance(first, dict) else []
    names = list(first[heads[0]]) if heads else []
    if not names or not all(ok and list(m) == heads and all(list(m[h]) == names for h in heads)
                            for ok, m in results):
        return results
    return heads, names, np.array([[[m[h][k] for k in names] for h in heads] for _, m in results])


def unpack(packed):
    """The list of (flag, measures) that pack() was given."""
    if isinstance(packed, list):
        return packed
    heads, names, table = packed
    return [(True, {h: dict(zip(names, row.tolist())) for h, row in zip(heads, rows)}) for rows in table]


def same_pack(a, b):
    """Two packed results hold the same measures (None and all)."""
    if isinstance(a, list) or isinstance(b, list):
        return unpack(a) == unpack(b)
    return a[0] == b[0] and a[1] == b[1] and a[2].shape == b[2].shape and bool((a[2] == b[2]).all())


def take(scorer, dates, store):
    """Keeps the loaded scorer and the date list for this process's tasks,
    and opens the store of value rows (the .npy file at path `store`)."""
    _taken["scorer"], _taken["dates"] = scorer, dates
    _taken["store"] = np.load(store, mmap_mode="r")


def score_range(start, stop):
    """Scores the backtests with ids start..stop-1, read from the store."""
    return pack(score_chunk(_taken["scorer"], _taken["dates"], _taken["store"][start:stop]))


def score_ranges(ranges):
    """One process doing every range itself, one after another."""
    return [score_range(a, b) for a, b in ranges]


def spin_many(n, times):
    """spin(n), `times` times over."""
    return [spin(n) for _ in range(times)]


def spin(n):
    """Work that shares nothing: a pure-Python loop of n steps, reading no
    store and returning one small int.  Through a route it shows what the
    route and this machine's cores give to work of a given length."""
    x = 0
    for i in range(n):
        x += i
    return x & 1


def value_rows(rng, lists, days):
    """The next `lists` value lists of the generator, as rows of values."""
    values = rng.normal(0.0005, 0.013, (lists, days))
    values += 1
    np.cumprod(values, axis=1, out=values)
    values *= 1e6
    return values


def ceiling_server(conn, scorer, dates, rows, seed):
    """A process that shares nothing: it makes `rows` value rows of its own
    once, then on ("score", n) scores its first n as score_chunk does (the
    results stay here) and on ("spin", n) runs spin(n), answering when done,
    until it is sent None."""
    own = value_rows(np.random.default_rng(seed), rows, len(dates))
    conn.send(True)
    while True:
        order = conn.recv()
        if order is None:
            return
        kind, n = order
        if kind == "score":
            score_chunk(scorer, dates, own[:n])
        else:
            spin(n)
        conn.send(True)


def ready(seconds):
    """A warm-up task: holds its worker for `seconds`, so that each worker
    of the pool takes one, and says which process it ran in and whether it
    holds the scorer and the store."""
    import time

    time.sleep(seconds)
    return os.getpid(), "scorer" in _taken and "store" in _taken


app = Celery("scale_tasks")
_broker = os.environ.get("SCALE_BROKER", "redis://127.0.0.1:6379/0")
app.conf.update(
    broker_url=_broker,
    result_backend=_broker,
    task_serializer="pickle",
    result_serializer="pickle",
    accept_content=["pickle"],
    result_accept_content=["pickle"],
    # one task at a time per worker process: a prefetched task would sit
    # behind a busy one while another worker idles
    worker_prefetch_multiplier=1,
    task_acks_late=False,
    broker_connection_retry_on_startup=True,
    worker_hijack_root_logger=False,
)


@signals.worker_init.connect
def _take_scorer(**_):
    path = os.environ.get("SCALE_SCORER")
    if path:
        with open(path, "rb") as f:
            take(*pickle.load(f))


@app.task(name="scale_tasks.score")
def score(start, stop):
    return score_range(start, stop)


@app.task(name="scale_tasks.spin")
def spin_task(n):
    return spin(n)


@app.task(name="scale_tasks.ready")
def ready_task(seconds):
    return ready(seconds)
