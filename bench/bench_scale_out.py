"""Scoring at scale, warm: 2,000 synthetic value lists (five years of trading
days each by default) scored against one benchmark (a) in one process, (b)
through concurrent.futures.ProcessPoolExecutor and (c) through Celery workers
with a redis broker, one worker process per core in (b) and (c).

The work is handed over as in a task-worker deployment: the backtests are in
a store made before the timed rounds (one .npy file of value rows under the
run's temporary directory), a task carries only backtest ids (a range of
rows) through the executor's queue or the broker, and the worker reads those
rows from the store itself, builds each value list of (date, value) pairs,
scores it and returns the range's measures packed into one array, by pickle.
One process does the same, range by range, reading the same store.

What is timed is the steady state of long-lived task workers: the workers are
started, their imports done, the store opened (memory-mapped, once per worker
process, like a store connection) and the loaded measure object handed to
each (once per worker process, by pickle) before the timed rounds; their
start-up is printed apart.  Every route's results are checked equal to those
of the value lists scored in memory before the timed rounds and after each.
The redis server and the workers are started here on 127.0.0.1 and stopped
here, on errors, Ctrl-C and SIGTERM too.

`python3 bench/bench_scale_out.py [DAYS]` (or SCALE_DAYS=DAYS ./dev bench
bench_scale_out) sets the length of each value list in trading days (1,250 by
default, a five-year daily backtest; 250 is one year).  Prints the throughput
(value lists per second) of each route and its speed-up over one process,
taken per round: median and min-max spread over interleaved rounds, with the
load average before and after and the share of CPU time the hypervisor took
during each route's rounds.  Goal: (b) and (c) at least 0.7 x the core count.  On a
shared machine the figures move with the other load.

For comparison, in the same rounds: tasks that share nothing (a pure-Python
loop that reads no store and returns one small int), as many and as long as
the scoring tasks are in one process, through each route; and after the
rounds, long tasks of that kind (LONG seconds each, one per worker process),
whose speed-up is what the machine's cores give to work that needs no
hand-over at all: no route can beat it."""
import concurrent.futures
import gc
import multiprocessing
import os
import pickle
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scale_tasks  # noqa: E402  (found through HERE)

LISTS, DAYS, ROUNDS = 2000, 1250, 11
# tasks per worker process a round: two or three smaller ones balanced a
# round no better here, each costing the dispatcher one more hand-off
TASKS = 1
BENCH = "000300.SH"
START_TIMEOUT = 60.0     # seconds for redis and the workers to come up
TASK_TIMEOUT = 120.0     # seconds for one round's results
RUN_TIMEOUT = 1800       # seconds for the whole run, whatever hangs
HOLD = 0.3               # seconds a warm-up task holds its worker
LONG, LONG_ROUNDS = 0.3, 3   # seconds of a long task that shares nothing, and its rounds


def sample(days):
    """The benchmark's closes and the value lists, seeded, on the research
    calendar's trading days from 2023 on."""
    from zantrix.mod.kelpo.research import inquiry_desk

    trade_days = inquiry_desk.get_all_trade_days()
    trade_days = trade_days[trade_days >= pd.Timestamp("2023-01-03")][:days]
    assert len(trade_days) == days, "the calendar has %d trading days from 2023 on" % len(trade_days)
    rng = np.random.default_rng(20230103)
    inquiry_desk.set_closes(BENCH, pd.Series(3800.0 * np.cumprod(1 + rng.normal(0.0003, 0.011, days)),
                                             index=trade_days))
    dates = [d.strftime("%Y%m%d") for d in trade_days]
    return dates, 1e6 * np.cumprod(1 + rng.normal(0.0005, 0.013, (LISTS, days)), axis=1)


def loaded_scorer(dates):
    from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer

    scorer = HoldingScorer()
    flag, message = scorer.load(dates[0], dates[-1], BENCH)
    assert flag, message
    return scorer


def unpacked(parts):
    return [r for part in parts for r in scale_tasks.unpack(part)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(check, what):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except Exception:
            pass
        time.sleep(0.1)
    raise RuntimeError("%s did not come up within %.0f s" % (what, START_TIMEOUT))


def stop(proc, grace=30.0):
    """Ends a process this benchmark started (and its process group)."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(grace)


def warm(run, workers):
    """Runs `workers` warm-up tasks at a time until every worker process has
    taken the scorer and answered; returns the distinct pids seen."""
    deadline = time.monotonic() + START_TIMEOUT
    seen = set()
    while len(seen) < workers:
        if time.monotonic() > deadline:
            raise RuntimeError("%d of %d worker processes answered within %.0f s"
                               % (len(seen), workers, START_TIMEOUT))
        for pid, took in run(workers):
            assert took, "worker process %d has no scorer" % pid
            seen.add(pid)
    return seen


class Pool:
    """ProcessPoolExecutor workers that took the scorer and the dates in
    their initializer."""

    def __init__(self, workers, scorer, dates, store):
        # spawned workers: the Celery client's threads must not be forked mid-lock
        self.pool = concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=multiprocessing.get_context("spawn"),
            initializer=scale_tasks.take, initargs=(scorer, dates, store))
        try:
            warm(lambda n: self.pool.map(scale_tasks.ready, [HOLD] * n), workers)
        except BaseException:
            self.close()
            raise

    def map(self, ranges):
        return list(self.pool.map(scale_tasks.score_range, *zip(*ranges)))

    def spin(self, steps, tasks):
        return list(self.pool.map(scale_tasks.spin, [steps] * tasks))

    def close(self):
        self.pool.shutdown(cancel_futures=True)


class CeleryCluster:
    """A throwaway redis on 127.0.0.1 and `workers` Celery worker nodes, each
    of which reads the pickled scorer, dates and store path from a file when
    it starts; all started and stopped by this object."""

    def __init__(self, workers, scorer, dates, store, scratch):
        import redis

        port = free_port()
        self.url = "redis://127.0.0.1:%d/0" % port
        self.procs = []
        log = os.path.join(scratch, "worker%d.log")
        try:
            self._start(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                         "--appendonly", "no", "--dir", scratch], os.path.join(scratch, "redis.log"))
            wait_for(lambda: redis.Redis(port=port, socket_timeout=1).ping(), "redis-server")
            taken = os.path.join(scratch, "scorer.pickle")
            with open(taken, "wb") as f:
                pickle.dump((scorer, dates, store), f, protocol=5)
            env = dict(os.environ, SCALE_BROKER=self.url, SCALE_SCORER=taken, PYTHONPATH=os.pathsep.join(
                [HERE] + [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
            if os.geteuid() == 0:
                # Celery refuses pickled messages under root unless told to; the
                # broker here is our own, on the loopback address only
                env["C_FORCE_ROOT"] = "1"
            # one solo worker node per worker process: each takes its own
            # messages from the broker (a prefork node's main process takes
            # every message and hands it to a child through a pipe)
            self.nodes = ["scale%d-%d@%s" % (port, k, socket.gethostname()) for k in range(workers)]
            for k, node in enumerate(self.nodes):
                self._start([sys.executable, "-m", "celery", "-A", "scale_tasks", "worker", "-P", "solo",
                             "-n", node, "--loglevel", "WARNING", "--without-gossip", "--without-mingle",
                             "--without-heartbeat"], log % k, env=env, cwd=HERE)
            self.app = scale_tasks.app
            self.app.conf.update(broker_url=self.url, result_backend=self.url)
            wait_for(lambda: len(self.app.control.ping(destination=self.nodes, timeout=1.0)) == len(self.nodes),
                     "the Celery workers")
            warm(self._ready, workers)
        except BaseException:
            self.close()
            sys.stderr.write(open(log % 0).read()[-2000:] if os.path.exists(log % 0) else "")
            raise

    def _start(self, argv, log, **kw):
        with open(log, "wb") as out:
            proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def _collect(self, task, args):
        from celery import group

        # the group publishes every task through one producer; join_native
        # takes the results as the result store announces them (one MGET of
        # those already in, then the subscribed channels) rather than asking
        # for each task's in turn; `interval` is its sleep after that MGET
        # (0.5 s by default); the results are left to the throwaway redis
        # (forget() would cost a round trip per task)
        pending = group(task.s(*a) for a in args).apply_async()
        return pending.join_native(timeout=TASK_TIMEOUT, interval=0)

    def _ready(self, n):
        return self._collect(scale_tasks.ready_task, [(HOLD,)] * n)

    def map(self, ranges):
        return self._collect(scale_tasks.score, ranges)

    def spin(self, steps, tasks):
        return self._collect(scale_tasks.spin_task, [(steps,)] * tasks)

    def close(self):
        gc.collect()   # results still pending unsubscribe while redis is up
        for proc in reversed(self.procs):   # the workers first, then their broker
            stop(proc)


def cpu_ticks():
    """(stolen, all) CPU ticks of this machine so far: under a hypervisor the
    host may run other guests on our cores, which no load average shows."""
    try:
        with open("/proc/stat") as f:
            ticks = [int(t) for t in f.readline().split()[1:]]
    except (OSError, ValueError):
        return 0, 0
    return (ticks[7] if len(ticks) > 7 else 0), sum(ticks[:8])


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def spin_steps(seconds):
    """Steps of scale_tasks.spin that take `seconds` in this process."""
    steps = 1_000_000
    took = min(timed(lambda: scale_tasks.spin(steps))[0] for _ in range(3))
    return max(1, int(steps * seconds / took))


def spread(values):
    values = sorted(values)
    return statistics.median(values), values[0], values[-1]


def main():
    days = int(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("SCALE_DAYS", DAYS))
    # a kill (a time limit, a closed terminal) or a hang still stops the
    # servers and workers started here
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
        signal.signal(sig, lambda sig, _: sys.exit("stopped by %s" % signal.Signals(sig).name))
    signal.alarm(RUN_TIMEOUT)

    cores = len(os.sched_getaffinity(0))
    workers = cores
    dates, values = sample(days)
    scorer = loaded_scorer(dates)
    # backtest ids 0..LISTS-1 cut into TASKS ranges per worker process a round
    cuts = np.linspace(0, LISTS, workers * TASKS + 1).round().astype(int).tolist()
    ranges = list(zip(cuts[:-1], cuts[1:]))
    sizes = sorted(b - a for a, b in ranges)
    print("%d value lists of %d days, %d tasks of %d-%d lists a round, %d worker processes, "
          "%d interleaved rounds" % (LISTS, days, len(ranges), sizes[0], sizes[-1], workers, ROUNDS))
    print("handed over: a task carries backtest ids (a range), the worker reads their value lists from the "
          "store (one .npy file, memory-mapped, opened once per worker process) and returns their measures "
          "as one pickled array; warm workers: started, imports done, store opened and the scorer handed to "
          "each by pickle before the timed rounds")
    print("load average before: %.1f %.1f %.1f" % os.getloadavg())

    want = scale_tasks.score_chunk(scorer, dates, values)
    times = {"one process": [], "ProcessPoolExecutor": [], "Celery + redis": []}
    reference = {name: [] for name in times}    # the same rounds of tasks that share nothing
    long_times = {"one process": [], "ProcessPoolExecutor": []}
    stolen = {name: [0, 0] for name in times}   # hypervisor's and all CPU ticks in each route's rounds
    started = {}
    pool = cluster = None
    with tempfile.TemporaryDirectory() as scratch:
        try:
            # the backtest store, written once; one process reads it as the
            # workers do, range by range
            store = os.path.join(scratch, "values.npy")
            np.save(store, values)
            scale_tasks.take(scorer, dates, store)
            routes = {"one process": lambda: [scale_tasks.score_range(a, b) for a, b in ranges]}
            started["ProcessPoolExecutor"], pool = timed(lambda: Pool(workers, scorer, dates, store))
            started["Celery + redis"], cluster = timed(
                lambda: CeleryCluster(workers, scorer, dates, store, scratch))
            routes["ProcessPoolExecutor"] = lambda: pool.map(ranges)
            routes["Celery + redis"] = lambda: cluster.map(ranges)
            for name, run in routes.items():
                assert unpacked(run()) == want, "%s: the measures differ from one process's" % name
            # the reference: tasks that share nothing (a pure-Python loop),
            # as many and as long as the scoring tasks in one process, through
            # the same routes in the same rounds
            steps = spin_steps(min(timed(routes["one process"])[0] for _ in range(3)) / len(ranges))
            spins = {"one process": lambda: [scale_tasks.spin(steps) for _ in ranges],
                     "ProcessPoolExecutor": lambda: pool.spin(steps, len(ranges)),
                     "Celery + redis": lambda: cluster.spin(steps, len(ranges))}
            for _ in range(ROUNDS):
                for name, run in routes.items():
                    ticks = cpu_ticks()
                    seconds, out = timed(run)
                    stolen[name] = [s + b - a for s, a, b in zip(stolen[name], ticks, cpu_ticks())]
                    times[name].append(seconds)
                    assert unpacked(out) == want, "%s: the measures differ from one process's" % name
                for name, run in spins.items():
                    reference[name].append(timed(run)[0])
            # what the cores give to long tasks that share nothing: the
            # machine's own limit, whatever the route
            long_steps = spin_steps(LONG)
            for _ in range(LONG_ROUNDS):
                for name, run in (("one process", lambda: [scale_tasks.spin(long_steps) for _ in range(workers)]),
                                  ("ProcessPoolExecutor", lambda: pool.spin(long_steps, workers))):
                    long_times[name].append(timed(run)[0])
        finally:
            if cluster is not None:
                cluster.close()
            if pool is not None:
                pool.close()

    print("load average after:  %.1f %.1f %.1f" % os.getloadavg())
    print("CPU time taken by the hypervisor during each route's rounds: %s" % ", ".join(
        "%s %.1f%%" % (name, 100.0 * st / ticks) for name, (st, ticks) in stolen.items() if ticks))
    print("start-up (not timed in the rounds): %s" % ", ".join("%s %.1f s" % kv for kv in started.items()))
    one, ref_one = times["one process"], reference["one process"]
    for name, ts in times.items():
        line = "%-20s %7.0f lists/s (%.0f-%.0f)" % ((name,) + spread(LISTS / t for t in ts))
        if name != "one process":
            up = spread(a / b for a, b in zip(one, ts))
            line += "   speed-up %5.1fx (%.1f-%.1f), %.2f x %d cores; goal >= %.1fx" % (
                up + (up[0] / cores, cores, 0.7 * cores))
        print(line)
    print("tasks that share nothing (a pure-Python loop), as many and as long as the scoring tasks, "
          "in the same rounds:")
    for name, ts in reference.items():
        if name != "one process":
            up = spread(a / b for a, b in zip(ref_one, ts))
            ratio = statistics.median(a / b for a, b in zip(one, times[name])) / up[0]
            print("  %-20s speed-up %5.1fx (%.1f-%.1f); scoring reaches %.0f%% of it" % ((name,) + up + (100 * ratio,)))
    up = spread(a / b for a, b in zip(long_times["one process"], long_times["ProcessPoolExecutor"]))
    print("long tasks that share nothing (%.1f s each, one per worker process, %d rounds): ProcessPoolExecutor "
          "speed-up %.1fx (%.1f-%.1f): what this machine's %d cores give to work with no hand-over" % ((LONG, LONG_ROUNDS) + up + (cores,)))


if __name__ == "__main__":
    main()
