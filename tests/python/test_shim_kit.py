"""Retry wrappers, cached-value descriptors and memo wrappers of shim_kit,
used the way the data layer and the calendars use them."""
import gc
import re
import time
import weakref

import pytest

from zantrix.mod.kelpo.utils import shim_kit as sk


@pytest.fixture
def clock(monkeypatch):
    """time.time() under the test's control: set clock.now."""

    class Clock:
        now = 1000.0

    monkeypatch.setattr(time, "time", lambda: Clock.now)
    return Clock


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep patched: the waits are recorded, nothing blocks."""
    waits = []
    monkeypatch.setattr(time, "sleep", waits.append)
    return waits


@pytest.fixture
def warnings():
    from qzquant.utils.logger import system_log

    return lambda: system_log.messages("warning")


# ----------------------------------------------------------------- descriptors

def counted(calls, value=lambda arg: ("v", arg)):
    """A getter that records each argument it is called with."""

    def get(arg):
        calls.append(arg)
        return value(arg)

    return get


def make_class(factory, calls, value=lambda arg: ("v", arg)):
    get = counted(calls, value)
    get.__name__ = "attr"  # lazy_property stores under the getter's name
    return type("Holder", (), {"attr": factory(get)})


def ttl_of(kind, ttl):
    return lambda get: kind(ttl)(get)  # ttllazyval(ttl), then the getter


# factory, memo per class
FIRST_READS = {
    "lazy_property": (sk.lazy_property, False),
    "lazyval": (sk.lazyval, False),
    "ttllazyval bare": (sk.ttllazyval, False),
    "ttllazyval(28800)": (ttl_of(sk.ttllazyval, 28800), False),
    "ttllazyval(0)": (ttl_of(sk.ttllazyval, 0), False),
    "classlazyval": (sk.classlazyval, True),
    "classttllazyval(28800)": (ttl_of(sk.classttllazyval, 28800), True),
}


@pytest.mark.parametrize("kind", list(FIRST_READS))
def test_first_read_computes_later_reads_do_not(kind, clock):
    factory, per_class = FIRST_READS[kind]
    calls = []
    Holder = make_class(factory, calls)
    a, b = Holder(), Holder()
    values = []
    for obj in (a, a, b, b):
        values.append(obj.attr)
        clock.now += 3600
    if per_class:
        assert calls == [Holder] and values == [("v", Holder)] * 4
    else:
        assert calls == [a, b] and values == [("v", a), ("v", a), ("v", b), ("v", b)]


def test_class_variants_key_by_the_class_read_through():
    calls = []
    for factory in (sk.classlazyval, sk.classttllazyval(60)):
        calls.clear()
        Base = make_class(factory, calls)
        Sub = type("Sub", (Base,), {})
        assert Base.attr == ("v", Base) and Base().attr == ("v", Base)
        assert Sub().attr == ("v", Sub) and Sub.attr == ("v", Sub)
        assert calls == [Base, Sub]


@pytest.mark.parametrize("ttl, reads, computed", [
    (28800, [0, 28800], [0]),                    # exactly ttl old: still fresh
    (28800, [0, 28800.5, 28801, 57600.5], [0, 28800.5]),  # the new stamp is that read's start
    (None, [0, 1e9], [0]),
    (0, [0, 1e9], [0]),
    (-1, [0, 0, 0], [0, 0, 0]),                  # negative: every read recomputes
    (2.5, [0, 2.5, 2.75], [0, 2.75]),
])
@pytest.mark.parametrize("factory", [sk.ttllazyval, sk.classttllazyval])
def test_ttl_expiry_with_a_patched_clock(factory, ttl, reads, computed, clock):
    stamps = []
    Holder = type("Holder", (), {"attr": factory(ttl)(counted([], lambda arg: stamps.append(clock.now) or clock.now))})
    h = Holder()
    for t in reads:
        clock.now = 1000.0 + t
        h.attr
    assert [s - 1000.0 for s in stamps] == computed


def test_ttl_stamp_is_taken_before_the_getter_runs(clock):
    def slow(self):
        clock.now += 10  # the getter takes 10 s
        return "v"

    Holder = type("Holder", (), {"attr": sk.ttllazyval(15)(slow)})
    h = Holder()
    h.attr
    assert Holder.attr._cache[h] == ("v", 1000.0)
    clock.now = 1016.0  # 16 s after the read began, 6 s after the getter ended
    calls = []
    Holder.attr._get = counted(calls)
    assert h.attr == ("v", h) and calls == [h]


def test_failing_getter_keeps_the_old_entry(clock):
    outcomes = ["old", ValueError("down"), "new"]

    def get(self):
        o = outcomes.pop(0)
        if isinstance(o, Exception):
            raise o
        return o

    Holder = type("Holder", (), {"attr": sk.ttllazyval(60)(get)})
    h = Holder()
    assert h.attr == "old"
    clock.now += 61
    with pytest.raises(ValueError, match="down"):
        h.attr
    assert Holder.attr._cache[h] == ("old", 1000.0)
    assert h.attr == "new"


@pytest.mark.parametrize("factory", [sk.lazyval, sk.ttllazyval, sk.classlazyval, sk.classttllazyval])
def test_memo_descriptors_refuse_writes(factory):
    calls = []
    Holder = make_class(factory, calls)
    h = Holder()
    first = h.attr
    with pytest.raises(AttributeError, match=r"^Can't set read-only attribute\.$"):
        h.attr = 1
    assert h.attr == first and len(calls) == 1 and "attr" not in vars(h)


@pytest.mark.parametrize("factory", [sk.lazyval, sk.ttllazyval])
def test_invalidation_and_lifetime_of_instance_entries(factory):
    calls = []
    Holder = make_class(factory, calls, value=lambda arg: "v")  # a value that keeps no instance alive
    descriptor = Holder.attr
    assert type(descriptor) is factory and isinstance(descriptor, sk.lazyval)
    assert isinstance(descriptor._cache, weakref.WeakKeyDictionary)
    a, b = Holder(), Holder()
    a.attr, b.attr
    del Holder.attr[a]
    a.attr, b.attr
    assert calls == [a, b, a]
    with pytest.raises(KeyError):
        del Holder.attr[Holder()]
    del a, calls[:]
    gc.collect()
    assert list(descriptor._cache.keys()) == [b]


def test_a_replaced_table_is_the_one_consulted():
    calls = []
    Holder = make_class(sk.ttllazyval, calls)
    h = Holder()
    h.attr
    Holder.attr._cache = weakref.WeakKeyDictionary()
    h.attr
    assert calls == [h, h] and list(Holder.attr._cache.keys()) == [h]

    class Table(weakref.WeakKeyDictionary):  # any mapping type serves
        pass

    Holder.attr._cache = Table({h: ("kept", time.time())})
    assert h.attr == "kept" and len(calls) == 2


def test_class_variant_invalidation_is_keyed_by_class():
    calls = []
    Holder = make_class(sk.classlazyval, calls)
    Holder.attr
    del Holder.__dict__["attr"][Holder]
    Holder().attr
    assert calls == [Holder, Holder]


def test_unweakrefable_instance_is_refused_by_the_table():
    Holder = type("Holder", (), {"__slots__": (), "attr": sk.lazyval(lambda self: 1)})
    with pytest.raises(TypeError, match="weak reference"):
        Holder().attr


def test_ttllazyval_builds_bare_or_with_ttl():
    def get(self):
        return 1

    bare = sk.ttllazyval(get)
    assert bare._get is get and bare.ttl is None
    timed = sk.ttllazyval(28800)
    assert timed.ttl == 28800 and timed(get) is timed and timed._get is get
    assert sk.ttllazyval(ttl=5).ttl == 5


def test_lazy_property_stores_on_the_instance():
    calls = []

    class Feed:
        @sk.lazy_property
        def table(self):
            calls.append(self)
            return {"k": 1}

    f = Feed()
    assert f.table is f.table and vars(f) == {"table": {"k": 1}} and calls == [f]
    del f.table
    f.table
    assert calls == [f, f]
    f.table = "mine"  # a write lands on the instance; the getter stays away
    assert f.table == "mine" and len(calls) == 2
    with pytest.raises(AttributeError):
        Feed.table
    assert calls == [f, f]
    assert sk.lazy_property.__doc__ == "lazy_property for lazy load only once"


def test_lazy_property_under_another_name_runs_each_read():
    calls = []

    def other(self):
        calls.append(self)
        return 1

    Holder = type("Holder", (), {"attr": sk.lazy_property(other)})
    h = Holder()
    h.attr, h.attr
    assert calls == [h, h] and vars(h) == {"other": 1}


def test_activedictval_hands_out_a_live_view():
    table = {"a": 1}
    seen = []

    class Feed:
        @sk.activedictval
        def instruments(self):
            seen.append(self)
            return table

    f = Feed()
    view = f.instruments
    assert type(view) is sk.ActiveDescriptor and seen == []  # nothing computed at read
    assert view["a"] == 1
    assert view.a == 1 and view.b is None  # attribute reads fall back to get()
    assert list(view.keys()) == ["a"]
    with pytest.raises(KeyError):
        view["b"]
    table = {"a": 2}
    assert view["a"] == 2 and view.a == 2
    assert all(s is f for s in seen)

    Feed.instruments  # read through the class: the getter sees no instance
    seen.clear()
    Feed.instruments["a"]
    assert seen == [None]

    f.instruments = "own"  # a write lands on the instance
    assert f.instruments == "own"
    del f.instruments
    assert f.instruments["a"] == 2


def test_live_view_read_as_a_descriptor_gives_the_value():
    class Source:
        @sk.activedictval
        def mapping(self):
            return {"x": 5}

    class Store:
        instruments = Source().mapping

    assert Store().instruments == {"x": 5} and Store.instruments == {"x": 5}


def test_live_view_getter_errors_reach_the_reader():
    def broken(self):
        raise KeyError("gone")

    view = type("H", (), {"v": sk.activedictval(broken)})().v
    with pytest.raises(KeyError):
        view["x"]
    with pytest.raises(KeyError):
        view.x


# -------------------------------------------------------------------- retries

def flaky(outcomes, calls):
    """A function returning or raising the next outcome; records its arguments."""

    def fetch(*args, **kwargs):
        """Fetch something."""
        calls.append((args, kwargs))
        o = outcomes.pop(0) if len(outcomes) > 1 else outcomes[0]
        if isinstance(o, BaseException):
            raise o
        return o

    return fetch


@pytest.mark.parametrize("tries", [1, 0, -3])
def test_retry_with_one_try_adds_nothing(tries, sleeps, warnings):
    calls = []
    error = ValueError("boom")
    wrapped = sk.retry(tries=tries)(flaky([error], calls))
    with pytest.raises(ValueError) as info:
        wrapped(1, k=2)
    assert info.value is error and calls == [((1,), {"k": 2})]
    assert sleeps == [] and warnings() == []
    assert wrapped.__name__ == "fetch" and wrapped.__doc__ == "Fetch something."
    assert wrapped.__wrapped__.__name__ == "fetch"


@pytest.mark.parametrize("outcomes, result", [
    ([OSError("a"), OSError("b"), 42], 42),
    ([OSError("a"), OSError("b"), OSError("c")], OSError),
])
def test_retry_backs_off_between_attempts(outcomes, result, sleeps, warnings):
    calls = []
    wrapped = sk.retry(Exception, 3, 1, 2)(flaky(outcomes, calls))
    if result is OSError:
        with pytest.raises(OSError, match="^c$"):
            wrapped("x")
    else:
        assert wrapped("x") == result
    assert len(calls) == 3 and all(c == (("x",), {}) for c in calls)
    assert warnings() == ["a, Retrying in 1 seconds...", "b, Retrying in 2 seconds..."]
    assert sleeps == [1, 2]


def test_retry_waits_honour_fractions_the_text_does_not(sleeps, warnings):
    wrapped = sk.retry(delay=0.5, backoff=3, tries=3)(flaky([RuntimeError(""), RuntimeError("x"), 1], []))
    assert wrapped() == 1
    assert sleeps == [0.5, 1.5]
    assert warnings() == [", Retrying in 0 seconds...", "x, Retrying in 1 seconds..."]


def test_retry_matches_kinds_and_tuples_of_kinds(sleeps, warnings):
    class Derived(KeyError):
        pass

    calls = []
    wrapped = sk.retry((ZeroDivisionError, LookupError), tries=5, delay=0)(
        flaky([ZeroDivisionError("z"), Derived("d"), "ok"], calls))
    assert wrapped() == "ok" and len(calls) == 3

    calls.clear()
    wrapped = sk.retry((ZeroDivisionError, LookupError), tries=5)(flaky([TypeError("t")], calls))
    with pytest.raises(TypeError, match="^t$"):
        wrapped()
    assert len(calls) == 1 and sleeps == [0, 0] and len(warnings()) == 2


def test_retry_uses_the_logger_given_and_the_sleep_of_the_moment(monkeypatch):
    from qzquant.utils.logger import RecordingLogger

    logger = RecordingLogger("mine")
    waits = []
    wrapped = sk.retry(ValueError, 2, 7, 1, logger)(flaky([ValueError("v"), 1], []))
    monkeypatch.setattr(time, "sleep", waits.append)  # patched after wrapping
    assert wrapped() == 1
    assert logger.messages() == ["v, Retrying in 7 seconds..."] and waits == [7]


def test_logger_failure_ends_the_call_with_the_retried_error_as_context(sleeps):
    class Broken:
        def warn(self, text):
            raise RuntimeError("log down")

    wrapped = sk.retry(ValueError, 3, logger=Broken())(flaky([ValueError("v"), 1], []))
    with pytest.raises(RuntimeError, match="log down") as info:
        wrapped()
    assert isinstance(info.value.__context__, ValueError) and sleeps == []


def test_retry_with_an_uncatchable_kind_fails_like_an_except_clause():
    wrapped = sk.retry("ValueError", tries=2)(flaky([ValueError("v")], []))
    with pytest.raises(TypeError, match="catching classes that do not inherit from BaseException"):
        wrapped()


def test_retry_wrapper_binds_as_a_method(sleeps):
    class Client:
        def __init__(self):
            self.calls = 0

        @sk.retry(KeyError, 2, 0)
        def query(self, name, *, timeout=1):
            """Query the service."""
            self.calls += 1
            if self.calls == 1:
                raise KeyError(name)
            return (name, timeout)

    c = Client()
    assert c.query("sdk_x", timeout=3) == ("sdk_x", 3) and c.calls == 2
    assert Client.query.__qualname__.endswith("Client.query")
    assert Client.query.__doc__ == "Query the service."


def test_retry_defaults_catch_ordinary_errors_only(sleeps, warnings):
    class Stop(BaseException):
        pass

    deco = sk.retry(tries=2)
    assert deco.__name__ == "deco_retry"
    calls = []
    with pytest.raises(Stop):
        deco(flaky([Stop()], calls))()
    assert len(calls) == 1
    # ordinary errors: waits of 1 s, texts to the framework's system log
    assert deco(flaky([LookupError("k"), 3], calls))() == 3
    assert sleeps == [1] and warnings() == ["k, Retrying in 1 seconds..."]


@pytest.mark.parametrize("settings, outcomes, result, attempts, texts", [
    (dict(except_result=None, tries=3), [None, None, 5], 5, 3, ["Retrying in 1 seconds..."] * 2),
    (dict(except_result=None, except_return=0, tries=2), [None], 0, 2, ["Retrying in 1 seconds..."]),
    (dict(except_result=None, tries=2), [None], None, 2, ["Retrying in 1 seconds..."]),
    (dict(except_result=-1, except_return="gave up", tries=3, delay=1.5, backoff=2), [-1, 0], 0, 2,
     ["Retrying in 1 seconds..."]),
    (dict(except_result=-1, except_return="gave up"), [-1], "gave up", 1, []),
    (dict(except_result=-1, tries=4, delay=0.5, backoff=3), [-1, -1, -1, -1], -1, 4,
     ["Retrying in 0 seconds...", "Retrying in 1 seconds...", "Retrying in 4 seconds..."]),
])
def test_retry_on_result(settings, outcomes, result, attempts, texts, sleeps, warnings):
    calls = []
    wrapped = sk.retry_on_result(**settings)(flaky(outcomes, calls))
    assert wrapped(1, a=2) == result
    assert len(calls) == attempts and all(c == ((1,), {"a": 2}) for c in calls)
    assert warnings() == texts and len(sleeps) == attempts - 1


def test_retry_on_result_compares_with_the_result_on_the_left(sleeps):
    class Always:
        def __eq__(self, other):
            return True

    calls = []
    wrapped = sk.retry_on_result("failed", "fallback", 3, 0)(flaky([Always()], calls))
    assert wrapped() == "fallback" and len(calls) == 3

    nan = float("nan")  # never equal to itself, identity notwithstanding
    wrapped = sk.retry_on_result(nan, 0, 3, 0)(lambda: nan)
    assert wrapped() is nan


def test_retry_on_result_never_retries_errors(sleeps, warnings):
    calls = []
    wrapped = sk.retry_on_result(None, tries=3)(flaky([IOError("x")], calls))
    with pytest.raises(IOError):
        wrapped()
    assert len(calls) == 1 and sleeps == [] and warnings() == []


# ------------------------------------------------------------- memo wrappers

def test_global_cache_memoises_in_the_process_wide_lru():
    assert type(sk.GLOBAL_CACHE).__name__ == "LRUCache" and sk.GLOBAL_CACHE.maxsize == 128
    assert sk.global_cache.__doc__ == "全局所有函数的缓存,只为了加速一点"
    calls = []

    @sk.global_cache
    def days(*args, **kwargs):
        """Trading days."""
        calls.append(args)
        return list(args)

    assert days(7, 1) == [7, 1] and days(7, 1) == [7, 1] and calls == [(7, 1)]
    assert days.__name__ == "days" and days.__doc__ == "Trading days."
    identity = "{}.{}#".format(days.__module__, days.__qualname__)
    keys = [k for k in sk.GLOBAL_CACHE.keys() if k.startswith(identity)]
    assert len(keys) == 1 and re.fullmatch(re.escape(identity) + r"\d+-\(7, 1\)-\{\}", keys[0])
    days(7, b=1), days(b=1, a=7)  # keyword order makes another key
    assert len(calls) == 3
    for i in range(128):
        days(i, "filler")
    days(7, 1)
    assert calls[-1] == (7, 1) and len(calls) == 3 + 128 + 1


def test_global_cache_keeps_same_named_functions_apart():
    def make(value):
        @sk.global_cache
        def days(a, b):
            return value

        return days

    first, second = make("first"), make("second")
    assert first.__name__ == second.__name__ == "days"
    assert first(7, 1) == "first" and second(7, 1) == "second" and first(7, 1) == "first"


def test_global_cache_stores_nothing_on_error():
    calls = []

    @sk.global_cache
    def fails(x):
        calls.append(x)
        raise ValueError(x)

    for _ in range(2):
        with pytest.raises(ValueError):
            fails(1)
    assert calls == [1, 1]


def test_copy_val_hands_each_caller_its_own_container():
    memo = [[1], [2]]

    @sk.copy_val
    def trading_days():
        """The memoised days."""
        return memo

    got = trading_days()
    got.append([3])
    again = trading_days()
    assert again == [[1], [2]] and memo == [[1], [2]]
    assert again is not memo and all(x is y for x, y in zip(again, memo))
    again[0].append(9)  # the elements are shared
    assert memo[0] == [1, 9]
    assert trading_days.__name__ == "trading_days" and trading_days.__doc__ == "The memoised days."
    assert sk.copy_val(func=lambda: (1,))() == (1,)


def test_copy_val_over_global_cache_leaves_the_memo_intact():
    calls = []

    @sk.copy_val
    @sk.global_cache
    def dates(market):
        calls.append(market)
        return ["20240102", "20240103"]

    dates("A").append("bogus")
    assert dates("A") == ["20240102", "20240103"] and calls == ["A"]


def test_global_cache_from_many_threads(monkeypatch):
    import random
    import sys
    import threading

    from cachetools import LRUCache

    monkeypatch.setattr(sk, "GLOBAL_CACHE", LRUCache(maxsize=16))
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as possible
    try:
        @sk.global_cache
        def double(k):
            return 2 * k

        wrong, errors = [], []

        def worker(seed):
            keys = list(range(400))
            random.Random(seed).shuffle(keys)
            try:
                for k in keys:
                    if double(k) != 2 * k:
                        wrong.append(k)
            except Exception as e:  # noqa: BLE001  collected and reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == [] and wrong == []
    assert len(sk.GLOBAL_CACHE) <= 16
    assert double(10_001) == 20_002 and double(10_001) == 20_002
