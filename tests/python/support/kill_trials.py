"""Writers killed with SIGKILL at random moments, for files that must be
complete or absent after a kill at any point.

    with KillTrials(env, setup, write) as trials:
        trials.once(1)                    # write(1) in the writer itself
        for _ in trials.kills(100, seed=7):
            ...                           # check the file after each kill

One interpreter (environment `env`) runs the code `setup` once and defines
`write(i)` from the code `write` (its body, with `i` given).  For each kill
it forks a child that calls write(first), write(first + 1), ... until the
interpreter kills it with SIGKILL after a random delay, reaps it and
reports, before the test looks at the file.  Forking keeps a trial to
milliseconds: the imports are paid once.  The delays are drawn from 0 to
`span` times the time of one write, measured by `once`, so the kills land
inside the child's first writes or between them."""
import random
import subprocess
import tempfile
import textwrap

PYTHON = "/usr/bin/python3"

_DRIVER = '''
import os, signal, sys, time, traceback
{setup}
def write(i):
{write}
for line in sys.stdin:
    command, value = line.split()
    if command == "once":
        start = time.monotonic()
        write(int(value))
        print("done", time.monotonic() - start, flush=True)
        continue
    delay, first, after = value.split(",")
    done_r, done_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(done_r)
        try:
            i = int(first)
            while True:
                write(i)
                os.write(done_w, b".")
                i += 1
        except BaseException:
            traceback.print_exc()
        os._exit(3)
    os.close(done_w)
    for _ in range(int(after)):
        os.read(done_r, 1)
    time.sleep(float(delay))
    os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(done_r)
    killed = os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    print("killed" if killed else "ended", status, flush=True)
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
        """write(i) in the writer itself; returns the seconds it took."""
        seconds = float(self._ask("once", i)[1])
        self._times.append(seconds)
        self.write_time = sorted(self._times)[len(self._times) // 2]
        return seconds

    def kills(self, trials, seed, first=lambda: 1, span=1.5):
        """Yields after each kill; `first()` gives the i of the next child's
        first write.  Half the kills wait for the child's first write to end
        before their delay starts, so those always follow a complete write
        whatever the machine's speed."""
        assert self.write_time is not None, "once() first: it measures a write"
        rng = random.Random(seed)
        for trial in range(trials):
            delay = rng.uniform(0, span * self.write_time)
            answer = self._ask("kill", "%.6f,%d,%d" % (delay, first(), rng.randrange(2)))
            assert answer[0] == "killed", "trial %d: the writer ended by itself:\n%s" % (trial, self.errors())
            yield trial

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
