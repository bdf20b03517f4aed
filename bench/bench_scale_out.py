"""Scoring at scale, warm: synthetic value lists (five years of trading days
each by default) scored against one benchmark (a) in one process, (b)
through concurrent.futures.ProcessPoolExecutor and (c) through Celery workers
with a redis broker, one worker process per core in (b) and (c).

Two workloads, in one run:
- large (the one that merits a hand-over): 60,000 value lists or more, at
  least 10 s of one-process work, cut into tasks of at least 0.1 s each (a
  whole number of tasks per worker process).  Beside it, in the same
  rounds, the machine's ceiling: P long-lived processes that share nothing,
  each scoring value lists of its own (made in it, as many as a worker
  scores in a round: its tasks, each as long as a scoring task; no store,
  no queue, nothing handed back), against one such process alone: P x
  one's time over the P's time.  A pure-Python loop as long is printed
  beside it (CPU-bound work of another kind).  Goal: (b) and (c) at least
  0.8 of the ceiling.
- small: 2,000 value lists (about 0.35 s of one-process work), one task per
  worker process, with tasks that share nothing, as many and as long as the
  scoring tasks, through the same routes as its reference: it shows the
  hand-over cost of short tasks.

The work is handed over as in a task-worker deployment: the backtests are in
a store made before the timed rounds (one .npy file of value rows under the
run's temporary directory), a task carries only backtest ids (a range of
rows) through the executor's queue or the broker, and the worker reads those
rows from the store itself, builds each value list of (date, value) pairs,
scores it and returns the range's measures packed into one array, by pickle.
One worker process, made as the pool's are, does the same, range by range,
reading the same store: the one process of the speed-ups.

What is timed is the steady state of long-lived task workers: the workers are
started, their imports done, the store opened (memory-mapped, once per worker
process, like a store connection) and the loaded measure object handed to
each (once per worker process, by pickle) before the timed rounds; their
start-up is printed apart.  Every route's results are checked equal before
the timed rounds (the pool's against Celery's, the small workload's against
the value lists scored in memory) and in every round (against those).  The
redis server, the workers and the ceiling's processes are started here on
127.0.0.1 and stopped here, on errors, Ctrl-C and SIGTERM too.

Knobs (environment): SCALE_DAYS (or the first argument) the length of each
value list in trading days (1,250, five years; 250 is one year);
SCALE_LISTS the large workload's least lists (60,000; more where those
would take under SCALE_WORK seconds in one process, 10.5); SCALE_TASK_SECONDS the
least length of its tasks (0.1); SCALE_ROUNDS its interleaved rounds (3);
SCALE_SMALL_ROUNDS the small workload's (7).  Prints the throughput (value
lists per second) of each route and its speed-up over one process, taken
per round: median [min-max] over interleaved rounds (the order flipped every
other round), with the load average before and after and the share of CPU
time the hypervisor took during each route's rounds.  On a shared machine
the figures move with the other load."""
import concurrent.futures
import gc
import math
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

DAYS = 1250
SMALL_LISTS = 2000
LISTS = 60_000           # the large workload's least lists
WORK = 10.5              # and its least seconds of one process's work (more lists where needed)
TASK_SECONDS = 0.1       # the least length of a large-workload task
ROUNDS, SMALL_ROUNDS = 3, 7
# tasks per worker process a round in the small workload: two or three
# smaller ones balanced a round no better here, each costing the dispatcher
# one more hand-off
TASKS = 1
BENCH = "000300.SH"
START_TIMEOUT = 60.0     # seconds for redis and the workers to come up
TASK_TIMEOUT = 300.0     # seconds for one round's results
RUN_TIMEOUT = 1800       # seconds for the whole run, whatever hangs
HOLD = 0.3               # seconds a warm-up task holds its worker


def knob(name, default, kind=int):
    return kind(os.environ.get(name, default))


def sample(days):
    """The benchmark's closes, seeded, on the research calendar's trading
    days from 2023 on; the dates and the generator of the value lists."""
    from zantrix.mod.kelpo.research import inquiry_desk

    trade_days = inquiry_desk.get_all_trade_days()
    trade_days = trade_days[trade_days >= pd.Timestamp("2023-01-03")][:days]
    assert len(trade_days) == days, "the calendar has %d trading days from 2023 on" % len(trade_days)
    rng = np.random.default_rng(20230103)
    inquiry_desk.set_closes(BENCH, pd.Series(3800.0 * np.cumprod(1 + rng.normal(0.0003, 0.011, days)),
                                             index=trade_days))
    return [d.strftime("%Y%m%d") for d in trade_days], rng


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


class Single:
    """One worker process made as the pool's are, which does every task
    itself, one after another (its one result list handed back at the end):
    the one process the routes are measured against, with a heap of the same
    make as a worker's, not this process's."""

    def __init__(self, scorer, dates, store):
        self.pool = concurrent.futures.ProcessPoolExecutor(
            1, mp_context=multiprocessing.get_context("spawn"),
            initializer=scale_tasks.take, initargs=(scorer, dates, store))
        try:
            warm(lambda n: self.pool.map(scale_tasks.ready, [0.0] * n), 1)
        except BaseException:
            self.close()
            raise

    def map(self, ranges):
        return self.pool.submit(scale_tasks.score_ranges, ranges).result()

    def spin(self, steps, tasks):
        return self.pool.submit(scale_tasks.spin_many, steps, tasks).result()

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
        log = self.log = os.path.join(scratch, "worker%d.log")
        self.redis_log = os.path.join(scratch, "redis.log")
        self.nodes = []
        try:
            # results reach the client on its subscribed channels too: a
            # round of large results must not exceed redis's default output
            # limit for a subscriber (which drops it)
            self._start(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                         "--appendonly", "no", "--dir", scratch, "--client-output-buffer-limit", "pubsub 0 0 0"],
                        os.path.join(scratch, "redis.log"))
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
        try:
            return pending.join_native(timeout=TASK_TIMEOUT, interval=0)
        except BaseException:
            for log in [self.log % k for k in range(len(self.nodes))] + [self.redis_log]:
                if os.path.exists(log):
                    sys.stderr.write("== %s\n%s\n" % (log, open(log, errors="replace").read()[-1500:]))
            raise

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


def fmt(values, form="%.1f"):
    med, lo, hi = spread(values)
    return (form + " [" + form + "-" + form + "]") % (med, lo, hi)


class Ceiling:
    """`workers` long-lived processes that share nothing (scale_tasks.
    ceiling_server): each holds value rows of its own, made in it, and on
    order scores them or runs a pure-Python loop, with no store, no queue
    and no result handed back; what the machine gives to P processes doing
    the same work against one."""

    def __init__(self, workers, scorer, dates, rows):
        ctx = multiprocessing.get_context("spawn")
        self.pipes, self.procs = [], []
        try:
            for k in range(workers):
                ours, theirs = ctx.Pipe()
                proc = ctx.Process(target=scale_tasks.ceiling_server, args=(theirs, scorer, dates, rows, 7 + k),
                                   daemon=True)
                proc.start()
                theirs.close()
                self.pipes.append(ours)
                self.procs.append(proc)
            for pipe in self.pipes:   # every process up, its rows made
                if not pipe.poll(START_TIMEOUT):
                    raise RuntimeError("a ceiling process did not come up within %.0f s" % START_TIMEOUT)
                pipe.recv()
        except BaseException:
            self.close()
            raise

    def run(self, kind, n, processes):
        """Seconds for `processes` of them to do (kind, n) each, at once."""
        t = time.perf_counter()
        for pipe in self.pipes[:processes]:
            pipe.send((kind, n))
        for pipe in self.pipes[:processes]:
            pipe.recv()
        return time.perf_counter() - t

    def close(self):
        for pipe in self.pipes:
            try:
                pipe.send(None)
            except OSError:
                pass
        for proc in self.procs:
            proc.join(10)
            if proc.is_alive():
                proc.kill()
                proc.join()


def same(a, b):
    """Two routes' packed results are the same measures."""
    return len(a) == len(b) and all(scale_tasks.same_pack(x, y) for x, y in zip(a, b))


def cut(lists, tasks):
    cuts = np.linspace(0, lists, tasks + 1).round().astype(int).tolist()
    return list(zip(cuts[:-1], cuts[1:]))


def main():
    days = int(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("SCALE_DAYS", DAYS))
    lists = knob("SCALE_LISTS", LISTS)
    task_seconds = max(TASK_SECONDS, knob("SCALE_TASK_SECONDS", TASK_SECONDS, float))
    rounds, small_rounds = knob("SCALE_ROUNDS", ROUNDS), knob("SCALE_SMALL_ROUNDS", SMALL_ROUNDS)
    # a kill (a time limit, a closed terminal) or a hang still stops the
    # servers and workers started here
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
        signal.signal(sig, lambda sig, _: sys.exit("stopped by %s" % signal.Signals(sig).name))
    signal.alarm(RUN_TIMEOUT)

    cores = len(os.sched_getaffinity(0))
    workers = cores
    dates, rng = sample(days)
    scorer = loaded_scorer(dates)
    values = scale_tasks.value_rows(rng, SMALL_LISTS, days)
    want_small = scale_tasks.score_chunk(scorer, dates, values)
    # the large workload: at least WORK seconds of one process's work
    per_list = min(timed(lambda: scale_tasks.score_chunk(scorer, dates, values[:200]))[0] for _ in range(3)) / 200
    lists = max(lists, SMALL_LISTS, int(math.ceil(knob("SCALE_WORK", WORK, float) / per_list / 1000.0)) * 1000)
    values = np.concatenate([values, scale_tasks.value_rows(rng, lists - SMALL_LISTS, days)]) if lists > SMALL_LISTS else values
    small = SMALL_LISTS
    small_ranges = cut(small, workers * TASKS)
    print("value lists of %d days against one benchmark; %d worker processes; load average before: %.1f %.1f %.1f"
          % ((days, workers) + os.getloadavg()))
    print("handed over: a task carries backtest ids (a range), the worker reads their value lists from the "
          "store (one .npy file, memory-mapped, opened once per worker process) and returns their measures "
          "as one pickled array; warm workers: started, imports done, store opened and the scorer handed to "
          "each by pickle before the timed rounds")

    names = ("one process", "ProcessPoolExecutor", "Celery + redis")
    stolen = {name: [0, 0] for name in names}   # hypervisor's and all CPU ticks in each route's rounds
    started = {}
    pool = cluster = ceiling = single = None
    with tempfile.TemporaryDirectory() as scratch:
        try:
            # the backtest store, written once; one process reads it as the
            # workers do, range by range
            store = os.path.join(scratch, "values.npy")
            np.save(store, values)
            del values
            scale_tasks.take(scorer, dates, store)
            started["one process"], single = timed(lambda: Single(scorer, dates, store))
            started["ProcessPoolExecutor"], pool = timed(lambda: Pool(workers, scorer, dates, store))
            started["Celery + redis"], cluster = timed(
                lambda: CeleryCluster(workers, scorer, dates, store, scratch))

            def routes(ranges):
                return {"one process": lambda: single.map(ranges),
                        "ProcessPoolExecutor": lambda: pool.map(ranges),
                        "Celery + redis": lambda: cluster.map(ranges)}

            def measured(name, run):
                ticks = cpu_ticks()
                seconds, out = timed(run)
                stolen[name] = [s + b - a for s, a, b in zip(stolen[name], ticks, cpu_ticks())]
                return seconds, out

            # the large workload: tasks of at least task_seconds, a whole
            # number per worker process
            per_list = min(timed(lambda: scale_tasks.score_range(0, 200))[0] for _ in range(3)) / 200
            per_worker = max(1, int(lists * per_list / workers / task_seconds))
            ranges = cut(lists, workers * per_worker)
            large = routes(ranges)
            want = large["ProcessPoolExecutor"]()
            assert same(large["Celery + redis"](), want), "Celery's measures differ from the pool's"
            sizes = sorted(b - a for a, b in ranges)
            print("large: %d value lists, %d tasks of %d-%d lists (about %.2f s each in one process), %d per "
                  "worker process, %d interleaved rounds" % (lists, len(ranges), sizes[0], sizes[-1],
                                                          per_list * sizes[0], per_worker, rounds))
            # the ceiling: each process scores a worker's share of a round
            # (per_worker tasks' lists) of its own, or loops as long
            share = per_worker * sizes[-1]
            started["ceiling processes"], ceiling = timed(lambda: Ceiling(workers, scorer, dates, share))
            loop = spin_steps(min(timed(lambda: ceiling.run("score", share, 1))[0] for _ in range(2)))
            times = {name: [] for name in names}
            alone, together = {"score": [], "spin": []}, {"score": [], "spin": []}
            for i in range(rounds):
                for name in (names if i % 2 == 0 else names[::-1]):
                    seconds, out = measured(name, large[name])
                    assert same(out, want), "%s: the measures differ" % name
                    times[name].append(seconds)
                for kind, n in (("score", share), ("spin", loop)):
                    for k in ((1, workers) if i % 2 == 0 else (workers, 1)):
                        (alone if k == 1 else together)[kind].append(ceiling.run(kind, n, k))
            one_process = times["one process"]
            ceilings = [workers * a / t for a, t in zip(alone["score"], together["score"])]
            spin_ceilings = [workers * a / t for a, t in zip(alone["spin"], together["spin"])]

            # the small workload, with its tasks that share nothing through
            # the same routes as the reference
            small_routes = routes(small_ranges)
            for name, run in small_routes.items():
                assert unpacked(run()) == want_small, "%s: the measures differ from one process's" % name
            steps = spin_steps(min(timed(small_routes["one process"])[0] for _ in range(3)) / len(small_ranges))
            spins = {"one process": lambda: single.spin(steps, len(small_ranges)),
                     "ProcessPoolExecutor": lambda: pool.spin(steps, len(small_ranges)),
                     "Celery + redis": lambda: cluster.spin(steps, len(small_ranges))}
            small_times = {name: [] for name in names}
            reference = {name: [] for name in names}
            for i in range(small_rounds):
                for name in (names if i % 2 == 0 else names[::-1]):
                    seconds, out = measured(name, small_routes[name])
                    assert unpacked(out) == want_small, "%s: the measures differ from one process's" % name
                    small_times[name].append(seconds)
                for name in (names if i % 2 == 0 else names[::-1]):
                    reference[name].append(timed(spins[name])[0])
        finally:
            for part in (cluster, pool, ceiling, single):
                if part is not None:
                    part.close()

    print("load average after:  %.1f %.1f %.1f" % os.getloadavg())
    print("CPU time taken by the hypervisor during each route's rounds: %s" % ", ".join(
        "%s %.1f%%" % (name, 100.0 * st / ticks) for name, (st, ticks) in stolen.items() if ticks))
    print("start-up (not timed in the rounds): %s" % ", ".join("%s %.1f s" % kv for kv in started.items()))
    print("large: %d lists, one process %s s a round" % (lists, fmt(one_process, "%.2f")))
    reached = {}
    for name in names:
        line = "  %-20s %s lists/s" % (name, fmt([lists / t for t in times[name]], "%.0f"))
        if name != "one process":
            ups = [a / b for a, b in zip(one_process, times[name])]
            reached[name] = [u / c for u, c in zip(ups, ceilings)]
            line += "   speed-up %sx, %s of the ceiling (goal >= 0.80)" % (fmt(ups), fmt(reached[name], "%.2f"))
        print(line)
    print("  ceiling: %d processes that share nothing against 1, each scoring %d tasks' lists of its own "
          "(%d lists, made in it; nothing handed over): %sx" % (workers, per_worker, share, fmt(ceilings)))
    print("  beside it, %d processes running a pure-Python loop as long, against 1: %sx"
          % (workers, fmt(spin_ceilings)))
    print("small: %d lists, %d tasks of about %.0f ms, one process %s s a round, %d rounds" % (
        small, len(small_ranges), 1e3 * statistics.median(small_times["one process"]) / len(small_ranges),
        fmt(small_times["one process"], "%.2f"), small_rounds))
    for name in names:
        line = "  %-20s %s lists/s" % (name, fmt([small / t for t in small_times[name]], "%.0f"))
        if name != "one process":
            ups = [a / b for a, b in zip(small_times["one process"], small_times[name])]
            ref = [a / b for a, b in zip(reference["one process"], reference[name])]
            line += "   speed-up %sx; tasks that share nothing, as many and as long, through it: %sx" % (
                fmt(ups), fmt(ref))
        print(line)
    print("scale: pool %.2f of the ceiling, Celery %.2f of the ceiling (ceiling %.1fx on %d processes)" % (
        statistics.median(reached["ProcessPoolExecutor"]), statistics.median(reached["Celery + redis"]),
        statistics.median(ceilings), workers))


if __name__ == "__main__":
    main()
