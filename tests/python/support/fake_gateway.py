"""A fake broker gateway on 127.0.0.1 (a free port) for the gateway session
stand-in: it answers each JSON line of a protocol step, records the steps
in order, and can be told to refuse one.

    def test_x(fake_gateway):
        fake_gateway.refuse("protocol_auth", "bad protocol key")
        ...
        assert fake_gateway.steps == [("protocol_comfirm", []), ...]
"""
import json
import socketserver
import threading

import pytest


class FakeGateway(object):
    def __init__(self):
        self.steps = []           # (step, args) in the order they arrived
        self.connections = 0
        self._refusals = {}
        self._lock = threading.Lock()
        gateway = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                with gateway._lock:
                    gateway.connections += 1
                for line in self.rfile:
                    msg = json.loads(line)
                    with gateway._lock:
                        gateway.steps.append((msg["step"], msg["args"]))
                        error = gateway._refusals.get(msg["step"])
                    reply = {"ok": False, "error": error} if error else {"ok": True, "result": msg["step"]}
                    self.wfile.write(json.dumps(reply).encode("utf-8") + b"\n")
                    self.wfile.flush()

        self._server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.address = self._server.server_address
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def refuse(self, step, error="refused"):
        self._refusals[step] = error

    def step_names(self):
        return [s for s, _ in self.steps]

    def close(self):
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def fake_gateway():
    gateway = FakeGateway()
    yield gateway
    gateway.close()
