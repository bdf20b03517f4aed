"""Stand-in for the trading SDK's gateway client module: the base class
`GatewayClient` of the account clients, and `GatewaySession`, a TCP client of
a broker gateway that sends one JSON line per protocol step and reads one
JSON line back ({"ok": true} or {"ok": false, "error": text})."""
import json
import socket


class GatewayRefused(Exception):
    """The gateway refused a protocol step."""


class GatewaySession(object):
    def __init__(self, host, port, timeout=10.0, **options):
        self.address = (host, port)
        self.options = options
        self._sock = socket.create_connection((host, port), timeout=timeout)
        self._file = self._sock.makefile("rwb")

    def _step(self, step, *args):
        self._file.write(json.dumps({"step": step, "args": list(args)}).encode("utf-8") + b"\n")
        self._file.flush()
        line = self._file.readline()
        if not line:
            raise GatewayRefused("%s: the gateway closed the connection" % step)
        reply = json.loads(line)
        if not reply.get("ok"):
            raise GatewayRefused("%s: %s" % (step, reply.get("error", "refused")))
        return reply.get("result")

    def protocol_comfirm(self):
        return self._step("protocol_comfirm")

    def protocol_auth(self):
        return self._step("protocol_auth")

    def client_auth(self):
        return self._step("client_auth")

    def client_login(self, user_id, login):
        return self._step("client_login", user_id, login)

    def close(self):
        self._file.close()
        self._sock.close()


class GatewayClient(object):
    """Keeps its four set-up values; makes its session, through the
    subclass's `_make_session`, only when it is first asked for."""

    def __init__(self, host, port, codec, options):
        self.setup = (host, port, codec, options)
        self._session = None

    @property
    def session(self):
        if self._session is None:
            self._session = self._make_session()
        return self._session

    def _make_session(self, **kw):
        raise NotImplementedError
