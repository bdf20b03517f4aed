"""Stand-in for the rate-limit utility module.

`limits(calls=15, period=900, raise_on_limit=True, raise_message=None)` makes
a limiter: applied to a function it gives a callable that lets at most
`calls` calls through in any `period` seconds (a sliding window, so two
admitted calls of a one-call limiter are at least `period` apart).  At the
limit it raises RateLimitException(raise_message) when its (writable)
`raise_on_limit` is true, and returns None without running the function
when it is false.  `sleep_and_retry` waits out the refusal and tries again.

The clock (`now`) and the sleep (`sleep`) are module globals looked up at
each use, so a test can replace them.
"""
import collections
import functools
import threading
import time

now = time.monotonic
sleep = time.sleep
wraps = functools.wraps


class RateLimitException(Exception):
    def __init__(self, message, period_remaining):
        super().__init__(message)
        self.period_remaining = period_remaining


class RateLimitDecorator:
    def __init__(self, calls=15, period=900, raise_on_limit=True, raise_message=None):
        self.calls = max(1, int(calls))
        self.period = period
        self.raise_on_limit = raise_on_limit
        self.raise_message = raise_message
        self._admitted = collections.deque()
        self._lock = threading.RLock()

    def __call__(self, func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            with self._lock:
                t = now()
                while self._admitted and t - self._admitted[0] >= self.period:
                    self._admitted.popleft()
                if len(self._admitted) >= self.calls:
                    if self.raise_on_limit:
                        remaining = self.period - (t - self._admitted[0])
                        raise RateLimitException(self.raise_message or "too many calls", remaining)
                    return None
                self._admitted.append(t)
            return func(*args, **kwargs)

        return wrapper


limits = RateLimitDecorator


def sleep_and_retry(func):
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        while True:
            try:
                return func(*args, **kwargs)
            except RateLimitException as e:
                sleep(e.period_remaining)

    return wrapper
