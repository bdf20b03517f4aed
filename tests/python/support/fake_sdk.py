"""A local fake of the platform's SDK service, for every test that talks to it.

Fixture `fake_sdk` starts one on 127.0.0.1 (a fresh one per test) and gives a
`FakeSDK`.  Its base address `fake_sdk.url` ("http://127.0.0.1:<port>/sdk/")
takes the client's paths: "api/sdk_<operation>" for remote operations,
"login" for login and refresh.

Answers of remote operations, registered per operation name (they stay until
replaced):
- `answer(op, value, format="msgpack", protocol=4)`: status 200 with the
  answer envelope: pickle (at `protocol`) of zlib(payload), where payload is
  MessagePack of `value` (format "msgpack"; text as str, bytes as bin) or a
  pickle of `value` at `protocol` (format "pickle": data frames, or any
  object, e.g. one of a class the client must refuse).
- `answer_raw(op, body, status=200)`: exactly these bytes (garbage, a broken
  envelope, a body the client cannot decode).
- `answer_with(op, fn, format="msgpack", protocol=4)`: each request answered
  with `fn(call)` (the request's `Call`; `call.kwargs` is its body), encoded
  as by `answer`; an exception in `fn` answers 500 with its text.
- `fail(op, status=500, text="服务内部错误", encoding="utf-8")`: an error status with a text body.
- `stall(op, times=1, seconds=2.0)`: the next `times` requests of `op` wait
  `seconds` before answering as registered; call the client with a smaller
  `_timeout` to get read time-outs.
- `redirect(op, location, status=307)`: answer `op` ("login" covers refresh
  too) with that status and a Location header, as a service behind a
  misconfigured or hostile proxy might.
An operation with nothing registered answers 404 "unknown operation: <op>".

Authorization: operations need "Authorization: Bearer <t>" with a token the
fake issued (`require_auth = False` turns that off), else 401 "token invalid".

Login and refresh (POST <url>login, JSON {"passport", "action"}):
- `add_user(username, password)`: a login whose passport is the Base64 of the
  pickled (username, password) gets {"meta": {"code": 200, "message": "ok"},
  "data": {"token": <new token>}}; wrong credentials get meta.code 401
  "用户名或密码错误" with data "".
- a refresh whose passport is an issued token gets a new token the same way;
  an unknown one gets meta.code 401 "token expired", data {}.
- `notice`: ABSENT (default, no "notice" member), None (null) or a text,
  put into data of every successful answer.
- `issue_token(username="user")`: a fresh valid token without a request (to
  write into an `auth` file or a client's `_refresh_token`); `tokens` lists
  every token issued so far, in order.
- `answer_login(body, action=None, status=200)`: from now on answer logins
  ("login"), refreshes ("refresh") or both (None) with `body` (a JSON-able
  value, or bytes as they are); `answer_login(None, action)` restores the
  default behaviour.

Records: `requests` holds every request in arrival order as `Call`s (method,
path, op, headers as a list of (name, value) pairs plus `header(name)` and
`header_names`, body bytes, and `kwargs` (the unpickled body of an operation)
/ `json` (the body of a login or refresh)); `calls(op)` filters them by
operation name ("login" covers refresh too).  A request is recorded when it
arrives, so a stalled attempt counts too.

Module helpers: `envelope(payload, protocol=4)` wraps payload bytes the way
the service does, `payload_of(value, format, protocol)` makes the payload.

In-process use of the module's `qz_api` (whose address and refresh token were
fixed at import): `fake_sdk.attach(client, monkeypatch)` points a client at
the fake and gives it a valid refresh token (`logged_in=False`: none), and
clears the shared access-token memo now and after the test.  In a
subprocess, set ZANTRIX_URL to `fake_sdk.url` (and put a token into the
child's ~/.qzquant/auth) before the child imports the client.
"""
import base64
import json
import pickle
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import msgpack
import pytest

ABSENT = object()


class Call:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.op = _op_of(path)

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    @property
    def header_names(self):
        return [key for key, _ in self.headers]

    @property
    def kwargs(self):
        return pickle.loads(self.body)

    @property
    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Call(%s %s)" % (self.method, self.path)


def _op_of(path):
    leaf = path.split("?", 1)[0].rsplit("/", 1)[-1]
    if leaf == "login":
        return "login"
    return leaf[len("sdk_"):] if leaf.startswith("sdk_") else leaf


def envelope(payload, protocol=4):
    """The service's status-200 body around a payload (bytes)."""
    return pickle.dumps(zlib.compress(payload), protocol=protocol)


def payload_of(value, format="msgpack", protocol=4):
    if format == "msgpack":
        return msgpack.packb(value, use_bin_type=True)
    if format == "pickle":
        return pickle.dumps(value, protocol=protocol)
    raise ValueError("unknown answer format: %r" % (format,))


class FakeSDK:
    def __init__(self):
        self._lock = threading.Lock()
        self._release = threading.Event()
        self.requests = []
        self.require_auth = True
        self.notice = ABSENT
        self.tokens = []
        self._valid = set()
        self._users = {}
        self._answers = {}
        self._stalls = {}
        self._login_answers = {}
        self._redirects = {}
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _handler_for(self))
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self.url = "http://127.0.0.1:%d/sdk/" % self.port
        # A short poll keeps shutdown (once per test) quick.
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.02},
                                        daemon=True)
        self._thread.start()

    # --- configuration -----------------------------------------------------
    def answer(self, op, value, format="msgpack", protocol=4):
        self.answer_raw(op, envelope(payload_of(value, format, protocol), protocol))

    def answer_raw(self, op, body, status=200):
        with self._lock:
            self._answers[op] = (status, bytes(body))

    def answer_with(self, op, fn, format="msgpack", protocol=4):
        with self._lock:
            self._answers[op] = (fn, format, protocol)

    def fail(self, op, status=500, text="服务内部错误", encoding="utf-8"):
        self.answer_raw(op, text.encode(encoding), status)

    def redirect(self, op, location, status=307):
        with self._lock:
            self._redirects[op] = (status, location)

    def stall(self, op, times=1, seconds=2.0):
        with self._lock:
            self._stalls[op] = [times, seconds]

    def add_user(self, username, password):
        with self._lock:
            self._users[(username, password)] = username

    def issue_token(self, username="user"):
        with self._lock:
            token = "tok-%d-%s" % (len(self.tokens) + 1, username)
            self.tokens.append(token)
            self._valid.add(token)
        return token

    def answer_login(self, body, action=None, status=200):
        with self._lock:
            for a in ([action] if action else ["login", "refresh"]):
                if body is None:
                    self._login_answers.pop(a, None)
                else:
                    self._login_answers[a] = (status, body)

    def calls(self, op=None):
        with self._lock:
            return [c for c in self.requests if op is None or c.op == op]

    def attach(self, client, monkeypatch, logged_in=True):
        memo = getattr(type(client), "_get_token", None)
        clear = getattr(memo, "cache_clear", lambda: None)
        clear()
        monkeypatch.setattr(client, "base_url", self.url)
        monkeypatch.setattr(client, "_refresh_token", self.issue_token() if logged_in else None)
        self._on_close = clear
        return client

    def close(self):
        self._release.set()
        self._server.shutdown()
        self._server.server_close()
        getattr(self, "_on_close", lambda: None)()

    # --- serving -------------------------------------------------------------
    def _serve(self, call):
        with self._lock:
            self.requests.append(call)
            redirect = self._redirects.get(call.op)
        if redirect:
            status, location = redirect
            return status, b"", "text/plain", {"Location": location}
        if call.op == "login":
            return self._login(call)
        with self._lock:
            stall = self._stalls.get(call.op)
            wait = 0
            if stall and stall[0] > 0:
                stall[0] -= 1
                wait = stall[1]
            answer = self._answers.get(call.op)
            authorized = not self.require_auth or self._bearer(call) in self._valid
        if wait:
            self._release.wait(wait)
        if not authorized:
            return 401, b"token invalid", "text/plain"
        if answer is None:
            return 404, ("unknown operation: %s" % call.op).encode(), "text/plain"
        if callable(answer[0]):
            fn, format, protocol = answer
            try:
                return 200, envelope(payload_of(fn(call), format, protocol), protocol), "application/octet-stream"
            except Exception as e:  # noqa: BLE001  reported to the client as the service's failure
                return 500, ("%s: %s" % (type(e).__name__, e)).encode(), "text/plain"
        return answer[0], answer[1], "application/octet-stream"

    @staticmethod
    def _bearer(call):
        value = call.header("Authorization") or ""
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def _login(self, call):
        try:
            request = call.json
            action, passport = request["action"], request["passport"]
        except (ValueError, KeyError, TypeError):
            return 400, b"bad login request", "text/plain"
        with self._lock:
            override = self._login_answers.get(action)
        if override is not None:
            status, body = override
            if not isinstance(body, bytes):
                body = json.dumps(body, ensure_ascii=False).encode()
            return status, body, "application/json"
        user = None
        if action == "login":
            try:
                user = self._users.get(tuple(pickle.loads(base64.b64decode(passport))))
            except Exception:
                user = None
            refusal = {"meta": {"code": 401, "message": "用户名或密码错误"}, "data": ""}
        elif action == "refresh":
            with self._lock:
                user = "user" if passport in self._valid else None
            refusal = {"meta": {"code": 401, "message": "token expired"}, "data": {}}
        else:
            return 400, b"bad action", "text/plain"
        if user is None:
            body = refusal
        else:
            data = {"token": self.issue_token(user)}
            if self.notice is not ABSENT:
                data["notice"] = self.notice
            body = {"meta": {"code": 200, "message": "ok"}, "data": data}
        return 200, json.dumps(body, ensure_ascii=False).encode(), "application/json"


def _handler_for(fake):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            call = Call(self.command, self.path, list(self.headers.items()), body)
            status, data, ctype, *extra = fake._serve(call)
            try:
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                for name, value in (extra[0] if extra else {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client gave up waiting (a stalled answer)

        do_GET = do_PUT = do_DELETE = do_POST

        def log_message(self, format, *args):
            pass

    return Handler


@pytest.fixture
def fake_sdk():
    fake = FakeSDK()
    yield fake
    fake.close()
