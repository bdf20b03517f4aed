"""Writers killed with SIGKILL at random moments, for files that must be
complete or absent after a kill at any point.

    with KillTrials(env, setup, write) as trials:
        trials.once(1)                    # write(1, 0) in the writer itself
        for j in trials.kills(100, seed=7):
            ...                           # check slot j's file after a kill

One interpreter (environment `env`) runs the code `setup` once and defines
`write(i, j)` from the code `write` (its body: `i` numbers the writes, `j`
is the slot, for trials that run side by side on files of their own).  For
each trial it forks a child that calls write(first, j), write(first + 1, j),
... until the interpreter kills it with SIGKILL after a random delay; it
reaps the child and reports before the test looks at the files.  Forking
keeps a trial cheap: the imports are paid once.  The delays are drawn from
0 to `span` times the time of one write, measured by `once`; a quarter of
the kills first wait for the child's first write to end, so some kills
always follow a complete write whatever the machine's speed.  With
`parallel`, that many slots run their trials side by side, each on files of
its own."""
import random
import subprocess
import tempfile
import textwrap

PYTHON = "/usr/bin/python3"

_DRIVER = '''
import os, select, signal, sys, time, traceback
{setup}
def write(i, j):
{write}

def child(first, j, done):
    try:
        i = first
        while True:
            write(i, j)
            os.write(done, b".")
            i += 1
    except BaseException:
        traceback.print_exc()
    os._exit(3)

def start(j, plan):
    delay, first, after = plan.split(",")
    done_r, done_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(done_r)
        child(int(first), j, done_w)
    os.close(done_w)
    deadline = time.monotonic() + float(delay) if after == "0" else None
    running[pid] = [done_r, int(after), float(delay), deadline, j]

def command(line):
    name, value = line.split()
    if name == "once":
        begin = time.monotonic()
        write(int(value), 0)
        print("done", time.monotonic() - begin, flush=True)
    else:
        j, plan = value.split(":")
        start(int(j), plan)

# Each slot runs its trials one after another, the slots side by side: a
# slot's next trial starts when the test has looked at its file.
running = {{}}   # pid: [pipe, writes to wait for, delay, deadline, slot]
pending = b""
while True:
    now = time.monotonic()
    for pid, w in list(running.items()):
        if w[3] is not None and now >= w[3]:
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
            os.close(w[0])
            del running[pid]
            killed = os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
            print("killed" if killed else "ended", w[4], flush=True)
    deadlines = [w[3] for w in running.values() if w[3] is not None]
    pipes = [w[0] for w in running.values() if w[3] is None]
    timeout = max(0.0, min(deadlines) - time.monotonic()) if deadlines else None
    readable = select.select([0] + pipes, [], [], timeout)[0]
    if 0 in readable:
        data = os.read(0, 65536)
        if not data:
            break
        pending += data
        while b"\\n" in pending:
            line, pending = pending.split(b"\\n", 1)
            command(line.decode())
    for r in readable:
        w = next((w for w in running.values() if w[0] == r), None)
        if w is None:
            continue
        if not os.read(r, 1):
            w[3] = time.monotonic()   # it ended by itself: reaped and reported
            continue
        w[1] -= 1
        if w[1] <= 0:
            w[3] = time.monotonic() + w[2]
'''


class KillTrials:
    def __init__(self, env, setup, write, cwd=None):
        code = _DRIVER.format(setup=textwrap.dedent(setup), write=textwrap.indent(textwrap.dedent(write), "    "))
        self._errors = tempfile.TemporaryFile("w+")   # a pipe could fill and stop the writer
        self._proc = subprocess.Popen([PYTHON, "-c", code], env=env, cwd=cwd, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=self._errors, text=True)
        self.write_time = None   # the median of the writes measured
        self._times = []

    def _ask(self, command, value):
        self._proc.stdin.write("%s %s\n" % (command, value))
        self._proc.stdin.flush()
        answer = self._proc.stdout.readline().split()
        if not answer:
            raise AssertionError("the writer died:\n" + self.errors())
        return answer

    def once(self, i):
        """write(i, 0) in the writer itself; returns the seconds it took."""
        seconds = float(self._ask("once", i)[1])
        self._times.append(seconds)
        self.write_time = sorted(self._times)[len(self._times) // 2]
        return seconds

    def kills(self, trials, seed, first=lambda j: 1, parallel=1, span=1.5):
        """Runs the trials, `parallel` at a time, each in a slot j; yields j
        after each kill, and starts that slot's next trial once the test
        has looked.  `first(j)` gives the i of the next child's first write
        in slot j."""
        assert self.write_time is not None, "once() first: it measures a write"
        rng = random.Random(seed)
        started = 0

        def start(j):
            nonlocal started
            plan = "%.6f,%d,%d" % (rng.uniform(0, span * self.write_time), first(j), rng.random() < 0.25)
            self._proc.stdin.write("go %d:%s\n" % (j, plan))
            self._proc.stdin.flush()
            started += 1

        for j in range(min(parallel, trials)):
            start(j)
        for _ in range(trials):
            answer = self._proc.stdout.readline().split()
            if not answer:
                raise AssertionError("the writer died:\n" + self.errors())
            assert answer[0] == "killed", "a writer ended by itself:\n" + self.errors()
            j = int(answer[1])
            yield j
            if started < trials:
                start(j)

    def errors(self):
        self._errors.seek(0)
        return self._errors.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._proc.stdin.close()
        try:
            self._proc.wait(timeout=60)
        finally:
            self._proc.kill()
            self._proc.stdout.close()
            self._errors.close()
