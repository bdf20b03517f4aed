"""Scoring at scale: 2,000 synthetic value lists (a year of trading days
each) scored against one benchmark (a) in one process, (b) through
concurrent.futures.ProcessPoolExecutor and (c) through Celery workers with a
redis broker, one worker process per core in (b) and (c).  The loaded measure
object and its results cross the process boundary by pickle, in chunks of
value lists.  The redis server and the workers are started here on
127.0.0.1 and stopped here.

`python3 bench/bench_scale_out.py [DAYS]` sets the length of each value list
(250 trading days by default).  Prints the throughput (value lists per second) of each and its speed-up over
one process, taken per round: median and min-max spread over interleaved rounds.
Goal: (b) and (c) at least 0.7 x the core count.  On a shared machine the
figures move with the other load."""
import concurrent.futures
import gc
import multiprocessing
import os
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

LISTS, DAYS, ROUNDS = 2000, 250, 5
WAVES = 4                # chunks per worker process
BENCH = "000300.SH"
START_TIMEOUT = 60.0     # seconds for redis and the workers to come up
TASK_TIMEOUT = 120.0     # seconds for one round's results


def sample():
    """The benchmark's closes and the value lists, seeded, on the research
    calendar's trading days of one year."""
    from zantrix.mod.kelpo.research import inquiry_desk

    days = inquiry_desk.get_all_trade_days()
    days = days[days >= pd.Timestamp("2023-01-03")][:DAYS]
    rng = np.random.default_rng(20230103)
    inquiry_desk.set_closes(BENCH, pd.Series(3800.0 * np.cumprod(1 + rng.normal(0.0003, 0.011, DAYS)), index=days))
    dates = [d.strftime("%Y%m%d") for d in days]
    return dates, 1e6 * np.cumprod(1 + rng.normal(0.0005, 0.013, (LISTS, DAYS)), axis=1)


def loaded_scorer(dates):
    from zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer import HoldingScorer

    scorer = HoldingScorer()
    flag, message = scorer.load(dates[0], dates[-1], BENCH)
    assert flag, message
    return scorer


def chunks(values, count):
    """count blocks of (nearly) equal numbers of rows, in order."""
    return np.array_split(values, count)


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
        time.sleep(0.2)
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


class CeleryCluster:
    """A throwaway redis on 127.0.0.1 and `workers` Celery worker nodes, all
    started and stopped by this object."""

    def __init__(self, workers, scratch):
        import redis

        port = free_port()
        self.url = "redis://127.0.0.1:%d/0" % port
        self.procs = []
        try:
            self._start(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                         "--appendonly", "no", "--dir", scratch], os.path.join(scratch, "redis.log"))
            wait_for(lambda: redis.Redis(port=port, socket_timeout=1).ping(), "redis-server")
            env = dict(os.environ, SCALE_BROKER=self.url, PYTHONPATH=os.pathsep.join(
                [HERE] + [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
            if os.geteuid() == 0:
                # Celery refuses pickled messages under root unless told to; the
                # broker here is our own, on the loopback address only
                env["C_FORCE_ROOT"] = "1"
            # one solo worker node per core: each node takes its own messages
            # from the broker (a prefork node funnels every message through its
            # one main process)
            self.nodes = ["scale%d-%d@%s" % (port, k, socket.gethostname()) for k in range(workers)]
            for k, node in enumerate(self.nodes):
                self._start([sys.executable, "-m", "celery", "-A", "scale_tasks", "worker", "--pool", "solo",
                             "-n", node, "--loglevel", "WARNING", "--without-gossip", "--without-mingle",
                             "--without-heartbeat"], os.path.join(scratch, "worker%d.log" % k), env=env, cwd=HERE)
            import scale_tasks

            self.app, self.task = scale_tasks.app, scale_tasks.score
            self.app.conf.update(broker_url=self.url, result_backend=self.url)
            wait_for(lambda: len(self.app.control.ping(destination=self.nodes, timeout=1.0)) == len(self.nodes),
                     "the Celery workers")
        except BaseException:
            self.close()
            log = os.path.join(scratch, "worker0.log")
            sys.stderr.write(open(log).read()[-2000:] if os.path.exists(log) else "")
            raise

    def _start(self, argv, log, **kw):
        with open(log, "wb") as out:
            proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def map(self, scorer, dates, parts):
        from celery import group

        # a short argsrepr: Celery would otherwise write the repr of every
        # argument into each message's headers
        pending = group(self.task.s(scorer, dates, part).set(argsrepr="(scorer, dates, %d rows)" % len(part))
                        for part in parts).apply_async()
        try:
            # the result store is polled every `interval` seconds (0.5 by default)
            return [r for part in pending.get(timeout=TASK_TIMEOUT, interval=0.002) for r in part]
        finally:
            pending.forget()

    def close(self):
        gc.collect()   # results still pending unsubscribe while redis is up
        for proc in reversed(self.procs):   # the workers first, then their broker
            stop(proc)


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    global DAYS
    from scale_tasks import score_chunk

    if len(sys.argv) > 1:   # the length of each value list in trading days
        DAYS = int(sys.argv[1])
    # a kill (a time limit, say) still stops the servers started here
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))

    cores = len(os.sched_getaffinity(0))
    dates, values = sample()
    scorer = loaded_scorer(dates)
    parts = chunks(values, cores * WAVES)
    print("%d value lists of %d days in %d chunks, %d worker processes, %d rounds"
          % (LISTS, DAYS, len(parts), cores, ROUNDS))

    def pooled(pool):
        n = len(parts)
        return [r for part in pool.map(score_chunk, [scorer] * n, [dates] * n, parts) for r in part]

    times = {"one process": [], "ProcessPoolExecutor": [], "Celery + redis": []}
    # spawned workers: the Celery client's threads must not be forked mid-lock
    with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ProcessPoolExecutor(
            cores, mp_context=multiprocessing.get_context("spawn")) as pool:
        cluster = CeleryCluster(cores, scratch)
        try:
            want = score_chunk(scorer, dates, values)
            # warm-up: every worker imports the modules and reads the calendar once
            assert pooled(pool) == want, "the pool's measures differ from one process's"
            assert cluster.map(scorer, dates, parts) == want, "the Celery workers' measures differ from one process's"
            for _ in range(ROUNDS):
                for name, run in (("one process", lambda: score_chunk(scorer, dates, values)),
                                  ("ProcessPoolExecutor", lambda: pooled(pool)),
                                  ("Celery + redis", lambda: cluster.map(scorer, dates, parts))):
                    seconds, out = timed(run)
                    assert out == want
                    times[name].append(seconds)
        finally:
            cluster.close()

    one = times["one process"]
    for name, ts in times.items():
        rate = sorted(LISTS / t for t in ts)
        line = "%-20s %7.0f lists/s (%.0f-%.0f)" % (name, statistics.median(rate), rate[0], rate[-1])
        if name != "one process":
            up = sorted(a / b for a, b in zip(one, ts))
            line += "   speed-up %5.1fx (%.1f-%.1f), %.2f x %d cores; goal >= %.1fx" % (
                statistics.median(up), up[0], up[-1], statistics.median(up) / cores, cores, 0.7 * cores)
        print(line)


if __name__ == "__main__":
    main()
