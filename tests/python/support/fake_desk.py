"""A local fake of the desktop research client, for every test of the link
and of the trading APIs.

Fixture `fake_desk` starts one on 127.0.0.1 (free port, a fresh one per
test) and gives a `FakeDesk`; it speaks the stand-in session's framing
(host/zantrix/mod/tradeapi/sdk/session_vq.py).  `fake_desk.port` is its port.

- `accept_auth` (default True): whether authentication succeeds; a refusal
  carries `auth_message`.
- `reply(req_type, value)`: requests whose "ReqType" is `req_type` are
  answered with `value` (a JSON-able mapping), or with `value(request)` when
  it is callable; unregistered kinds get {"id": n, "error": {"message":
  "unknown ReqType"}}.  An exception raised by the function is answered
  the same way with its text.
- `requests`: every request body in arrival order; `sent(req_type)` filters
  them; `auths` counts authentications.
- `push(data, meta=None)`: a push frame to every connected session;
  `garbage()`: a frame that is no JSON; `drop()`: closes every connection.
- `wait_for(predicate, timeout=5)` (also a module function): polls until
  predicate() is true (for pushes, which arrive on other threads); returns
  its last result.
"""
import itertools
import json
import socket
import threading
import time

import pytest

from zantrix.mod.tradeapi.sdk.session_vq import encode_frame, read_frame


class FakeDesk:
    def __init__(self):
        self.accept_auth = True
        self.auth_message = "认证失败"
        self.requests = []
        self.auths = 0
        self._replies = {}
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._conns = []
        self._closing = False
        self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(16)
        self.port = self._server.getsockname()[1]
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    # --- configuration -----------------------------------------------------
    def reply(self, req_type, value):
        with self._lock:
            self._replies[req_type] = value

    def sent(self, req_type=None):
        with self._lock:
            return [r for r in self.requests if req_type is None or r.get("ReqType") == req_type]

    # --- server-side events ------------------------------------------------
    def push(self, data, meta=None):
        self._broadcast(encode_frame({"kind": "push", "meta": meta or {"type": "push"}, "data": data}))

    def garbage(self):
        body = b"\xff not json"
        self._broadcast(len(body).to_bytes(4, "big") + body)

    def drop(self):
        with self._lock:
            conns, self._conns = self._conns, []
        for c in conns:
            _close(c)

    def connections(self):
        with self._lock:
            return len(self._conns)

    wait_for = staticmethod(lambda predicate, timeout=5.0: wait_for(predicate, timeout))

    def close(self):
        self._closing = True
        _close(self._server)
        self.drop()

    # --- serving -------------------------------------------------------------
    def _broadcast(self, raw):
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.sendall(raw)
            except OSError:
                pass

    def _accept_loop(self):
        while not self._closing:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            while True:
                body = read_frame(conn)
                if body is None:
                    break
                frame = json.loads(body.decode("utf-8"))
                conn.sendall(encode_frame(self._answer(frame)))
        except OSError:
            pass
        finally:
            with self._lock:
                if conn in self._conns:
                    self._conns.remove(conn)
            _close(conn)

    def _answer(self, frame):
        if frame.get("kind") == "auth":
            with self._lock:
                self.auths += 1
            return {"kind": "auth", "id": frame["id"], "ok": self.accept_auth,
                    "message": "" if self.accept_auth else self.auth_message}
        request = frame.get("body")
        with self._lock:
            self.requests.append(request)
            answer = self._replies.get(request.get("ReqType") if isinstance(request, dict) else None)
        rid = next(self._ids)
        if answer is None:
            body = {"id": rid, "error": {"message": "unknown ReqType"}}
        elif callable(answer):
            try:
                body = answer(request)
            except Exception as e:  # noqa: BLE001  answered as the client's failure
                body = {"id": rid, "error": {"message": "%s: %s" % (type(e).__name__, e)}}
        else:
            body = answer
        return {"kind": "reply", "id": frame["id"], "body": body}


def wait_for(predicate, timeout=5.0):
    """Polls until predicate() is true (pushes arrive on other threads);
    returns its last result."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(0.005)


def _close(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


@pytest.fixture
def fake_desk():
    desk = FakeDesk()
    yield desk
    desk.close()


# Account rows the `trader_link` fixture's desk lists (ReqType 594177).
ACCOUNTS = [
    {"AccountID": "A1", "TradeType": "0", "fund_token": "tok-A1"},
    {"AccountID": "A1", "TradeType": "2", "fund_token": "tok-A1-credit"},
    {"AccountID": "B2", "TradeType": "0", "fund_token": "tok-B2"},
]


@pytest.fixture
def trader_link(fake_desk):
    """The trading APIs' one link (TraderRPC._instance), made to the fake
    desktop client, which lists ACCOUNTS; emptied and closed after the test.
    Gives the fake."""
    from zantrix.mod.tradeapi.api import dealing_desk
    from zantrix.mod.tradeapi.sdk.vq_client import LumoraClient

    fake_desk.reply(594177, {"id": 1, "result": {"Accounts": ACCOUNTS}})
    link = LumoraClient(port=fake_desk.port)
    dealing_desk.TraderRPC._instance = link
    fake_desk.link = link
    yield fake_desk
    dealing_desk.TraderRPC._instance = None
    link.close()


class FakeClock:
    """The rate-limit stand-in's clock and sleep, replaced: time moves only
    when a test (or a sleep) moves it.  Each use starts far beyond the last,
    so limiters that live for the process see every earlier call expired."""

    epoch = 1e9

    def __init__(self):
        FakeClock.epoch += 1e6
        self.t = FakeClock.epoch
        self.sleeps = []

    def __call__(self):
        return self.t

    def advance(self, seconds):
        self.t += seconds

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.t += seconds


@pytest.fixture
def limit_clock(monkeypatch):
    """A FakeClock as zantrix.mod.kelpo.utils.ratelimit's `now` and `sleep`."""
    from zantrix.mod.kelpo.utils import ratelimit

    clock = FakeClock()
    monkeypatch.setattr(ratelimit, "now", clock)
    monkeypatch.setattr(ratelimit, "sleep", clock.sleep)
    return clock
