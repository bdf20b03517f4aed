"""Hot paths of shim_kit against a plain Python version of the same
descriptors and wrapper, in one run: a cached read through lazy_property and
ttllazyval, and a retry-wrapped call that succeeds at once (as a function
and as a method).  Prints time per operation and the ratio ours / Python
(below 1.0: ours is faster)."""
import functools
import os
import sys
import time
from weakref import WeakKeyDictionary

from qzquant.utils.logger import system_log
from zantrix.mod.kelpo.utils import shim_kit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rounds  # noqa: E402


# ---- the plain Python version ---------------------------------------------
class py_lazy_property(object):
    def __init__(self, func):
        self.func = func

    def __get__(self, instance, cls):
        val = self.func(instance)
        setattr(instance, self.func.__name__, val)
        return val


class py_lazyval(object):
    def __init__(self, get):
        self._get = get
        self._cache = WeakKeyDictionary()

    def __get__(self, instance, owner):
        if instance is None:
            return self
        try:
            return self._cache[instance]
        except KeyError:
            self._cache[instance] = val = self._get(instance)
            return val

    def __set__(self, instance, value):
        raise AttributeError("Can't set read-only attribute.")

    def __delitem__(self, instance):
        del self._cache[instance]


class py_ttllazyval(py_lazyval):
    def __init__(self, ttl=None):
        self._get = None
        self.ttl = ttl
        self._cache = WeakKeyDictionary()

    def __call__(self, get):
        self._get = get
        return self

    def __get__(self, instance, owner):
        if instance is None:
            return self
        now = time.time()
        try:
            val, last_updated = self._cache[instance]
            ttl_expired = self.ttl and self.ttl < now - last_updated
        except KeyError:
            ttl_expired = True
        if ttl_expired:
            val = self._get(instance)
            self._cache[instance] = (val, now)
        return val


def py_retry(except_check=Exception, tries=1, delay=1, backoff=1, logger=system_log):
    def deco_retry(f):
        @functools.wraps(f)
        def f_retry(*args, **kwargs):
            mtries, mdelay = tries, delay
            while mtries > 1:
                try:
                    return f(*args, **kwargs)
                except except_check as e:
                    logger.warn("%s, Retrying in %d seconds..." % (str(e), mdelay))
                    time.sleep(mdelay)
                    mtries -= 1
                    mdelay *= backoff
            return f(*args, **kwargs)

        return f_retry

    return deco_retry


# ---- the same class written against each ------------------------------------
def make_class(lazy_property, ttllazyval, retry):
    class Feed(object):
        @lazy_property
        def table(self):
            return {"000001.XSHE": 1}

        @ttllazyval(28800)
        def instruments(self):
            return [1, 2, 3]

        @retry()
        def fetch(self, code, n=1):
            return n

        @retry(Exception, 3, 1, 2)
        def fetch3(self, code, n=1):
            return n

    @retry()
    def load(code, n=1):
        return n

    return Feed, load


CASES = [
    ("lazy_property cached read", "o.table"),
    ("ttllazyval(28800) fresh read", "o.instruments"),
    ("retry() function call", "load('000001.XSHE', n=2)"),
    ("retry() method call", "o.fetch('000001.XSHE')"),
    ("retry(tries=3) method call", "o.fetch3('000001.XSHE', 2)"),
]




def main():
    print(rounds.load_line())
    ours_cls, ours_load = make_class(shim_kit.lazy_property, shim_kit.ttllazyval, shim_kit.retry)
    py_cls, py_load = make_class(py_lazy_property, py_ttllazyval, py_retry)
    ours = {"o": ours_cls(), "load": ours_load}
    plain = {"o": py_cls(), "load": py_load}
    for ns in (ours, plain):  # first reads compute; later reads are the cached path
        ns["o"].table, ns["o"].instruments
    number = 100_000
    print(f"{'case':32} {'ours ns (median, min-max)':>26} {'python ns':>24}  ratio ours/python (median, min-max)")
    worst = 0.0
    for name, stmt in CASES:
        a, b, r = rounds.compare_stmt(stmt, ours, plain, number)
        worst = max(worst, rounds.spread(r)[0])
        print(f"{name:32} {rounds.fmt_ns(a):>26} {rounds.fmt_ns(b):>24}  {rounds.fmt_ratio(r)}")
    print(f"worst median ratio {worst:.2f} (goal <= 1.0)")


if __name__ == "__main__":
    main()
