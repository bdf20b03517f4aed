"""The desktop research client link: construction, requests, push delivery
and closing, against the fake desktop client and recording sessions."""
import gc
import os
import queue
import subprocess
import sys
import textwrap
import threading

import pytest

from support.fake_desk import wait_for

from qzquant.utils.logger import system_log
from zantrix.mod.tradeapi.sdk import vq_client
from zantrix.mod.tradeapi.sdk.common.enums_vq import PacketType
from zantrix.mod.tradeapi.sdk.vq_client import LumoraClient


class RecordingSession:
    """Records what the link asks of its session; pushes are fed by hand."""

    made = []

    def __init__(self, ip, port, **kwargs):
        self.ip, self.port, self.kwargs = ip, port, kwargs
        self.calls = []
        self.queues = {}
        self.closed = False
        self.closes = 0
        self.reply = {"id": 1, "result": {"ok": 1}}
        RecordingSession.made.append(self)

    def client_auth(self, *args, **kwargs):
        self.calls.append(("client_auth", args, kwargs))

    def request_json(self, args):
        self.calls.append(("request_json", args))
        if isinstance(self.reply, BaseException):
            raise self.reply
        return self.reply

    def update_packet_queue(self, mapping):
        self.calls.append(("update_packet_queue", dict(mapping)))
        self.queues.update(mapping)

    def recv_packet(self, queue):
        item = queue.get()
        if isinstance(item, BaseException):
            raise item
        return item

    def close(self):
        self.closes += 1

    def feed(self, *items):
        for item in items:
            self.queues[PacketType.Push].put(item)


class ScriptedSession(RecordingSession):
    """recv_packet follows a script (packets or errors to raise); once it is
    used up the session reports itself closed and every receive fails."""

    script = []

    def recv_packet(self, queue):
        if self.script:
            item = self.script.pop(0)
            if isinstance(item, BaseException):
                raise item
            return item
        self.closed = True
        raise ConnectionError("gone")


@pytest.fixture
def recording(monkeypatch):
    RecordingSession.made = []
    monkeypatch.setattr(vq_client, "LumoraSession", RecordingSession)
    return RecordingSession.made


def push_threads():
    return [t for t in threading.enumerate() if t.name.startswith("lumora-push")]


@pytest.fixture(autouse=True)
def no_leftover_threads():
    yield
    gc.collect()
    assert wait_for(lambda: not push_threads()), push_threads()


# --- construction ---------------------------------------------------------


def test_defaults_make_and_authenticate_one_session(recording):
    link = LumoraClient()
    (session,) = recording
    assert (session.ip, session.port, session.kwargs) == ("127.0.0.1", 9999, {})
    assert session.calls == [("client_auth", (), {})]
    assert link.session is session and link.logger is system_log
    assert [k for k in vars(link) if not k.startswith("_")] == ["ip", "port", "logger", "session"]
    link.close()


@pytest.mark.parametrize("args,kwargs", [(("127.0.0.2", 8001), {}), ((), {"ip": "127.0.0.2", "port": 8001}),
                                         (("127.0.0.2",), {"port": 8001})])
def test_address_and_port_by_position_or_keyword(recording, args, kwargs):
    link = LumoraClient(*args, **kwargs)
    assert (link.ip, link.port) == ("127.0.0.2", 8001)
    assert (recording[0].ip, recording[0].port) == ("127.0.0.2", 8001)
    link.close()


def test_make_session_passes_keywords_and_does_not_store(recording):
    link = LumoraClient()
    made = link._make_session(timeout=3, flag=True)
    assert made is recording[1] and made.kwargs == {"timeout": 3, "flag": True}
    assert made.calls == [("client_auth", (), {})] and link.session is recording[0]
    link.close()


@pytest.mark.parametrize("ip", ["10.0.0.1", "0.0.0.0", "example.com", "127.1", "", 2130706433, None])
def test_only_loopback_addresses(recording, ip):
    with pytest.raises(ValueError, match="本机地址") as info:
        LumoraClient(ip)
    assert repr(ip) in str(info.value)
    assert recording == []


@pytest.mark.parametrize("ip", ["127.1.2.3", "::1", "localhost"])
def test_loopback_addresses_accepted(recording, ip):
    link = LumoraClient(ip)
    assert recording[0].ip == ip
    link.close()


def test_refused_authentication_gives_no_link_and_discards_quietly(fake_desk, monkeypatch):
    fake_desk.accept_auth = False
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(Exception, match="认证失败"):
        LumoraClient(port=fake_desk.port)
    gc.collect()
    assert unraisable == [] and fake_desk.auths == 1


def test_unreachable_client_fails_the_constructor(fake_desk):
    port = fake_desk.port
    fake_desk.close()
    with pytest.raises(OSError):
        LumoraClient(port=port)


def test_wrong_arguments_are_plain_type_errors(recording):
    link = LumoraClient()
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'args'"):
        link.call_rpc_json()
    with pytest.raises(TypeError, match="unexpected keyword argument 'request'"):
        link.call_rpc_json(request={})
    with pytest.raises(TypeError):
        link.call_rpc_json({}, {})
    link.close()


# --- requests -------------------------------------------------------------


def test_call_rpc_json_over_the_wire(fake_desk):
    fake_desk.reply(1201, lambda r: {"id": 5, "result": {"echo": r["params"]}})
    link = LumoraClient(port=fake_desk.port)
    request = {"ReqType": 1201, "method": "stockqfs", "params": {"FunID": 500016, "fund_token": "t"}}
    assert link.call_rpc_json(request) == {"id": 5, "result": {"echo": request["params"]}}
    assert link.call_rpc_json(args=request)["id"] == 5
    assert fake_desk.requests == [request, request]
    link.close()


def test_call_rpc_json_passes_the_very_objects(recording):
    link = LumoraClient()
    request = {"ReqType": 1}
    reply = recording[0].reply = object()
    assert link.call_rpc_json(request) is reply
    assert recording[0].calls[-1][1] is request


def test_session_errors_reach_the_caller_as_themselves(recording):
    link = LumoraClient()
    error = recording[0].reply = TimeoutError("no answer")
    with pytest.raises(TimeoutError) as info:
        link.call_rpc_json({})
    assert info.value is error
    recording[0].reply = {"id": 2}
    assert link.call_rpc_json({}) == {"id": 2}
    link.close()


# --- pushes ---------------------------------------------------------------


def test_push_reaches_the_callback_on_a_dispatch_thread(fake_desk):
    link = LumoraClient(port=fake_desk.port)
    seen = []
    link.register_callback(lambda m, d: seen.append((m, d, threading.current_thread())))
    fake_desk.push({"params": {"OrderID": "1"}}, meta={"kind": "entrustret"})
    assert wait_for(lambda: seen)
    meta, data, thread = seen[0]
    assert (meta, data) == ({"kind": "entrustret"}, {"params": {"OrderID": "1"}})
    assert thread is not threading.main_thread() and thread.daemon
    link.close()


def test_every_registration_gets_every_later_push_in_order(recording):
    link = LumoraClient()
    a, b = [], []
    link.register_callback(lambda m, d: a.append(d))
    link.register_callback(lambda m, d: b.append(d))
    # The session is given one push queue, once.
    assert [c[0] for c in recording[0].calls].count("update_packet_queue") == 1
    recording[0].feed(*[("m", i) for i in range(50)])
    assert wait_for(lambda: len(a) == 50 and len(b) == 50)
    assert a == b == list(range(50))
    late = []
    link.register_callback(lambda m, d: late.append(d))
    recording[0].feed(("m", 50))
    assert wait_for(lambda: late == [50] and a[-1] == 50 and b[-1] == 50)
    link.close()


def test_registrations_from_many_threads(recording):
    link = LumoraClient()
    seen = [[] for _ in range(8)]
    threads = [threading.Thread(target=link.register_callback, args=(lambda m, d, i=i: seen[i].append(d),))
               for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    assert [c[0] for c in recording[0].calls].count("update_packet_queue") == 1
    recording[0].feed(("m", 1))
    assert wait_for(lambda: all(s == [1] for s in seen))
    link.close()


def test_a_registration_that_fails_to_start_leaves_the_link_serving_the_next(recording):
    class Failing(LumoraClient):
        def _get_callback(self, func, queue):
            raise RuntimeError("no loop")

    link = Failing()
    with pytest.raises(RuntimeError, match="no loop"):
        link.register_callback(lambda m, d: None)
    seen = []
    link._get_callback = lambda func, queue: LumoraClient._get_callback(link, func, queue)
    link.register_callback(lambda m, d: seen.append(d))
    recording[0].feed(("m", 1))
    assert wait_for(lambda: seen == [1])
    assert [c[0] for c in recording[0].calls].count("update_packet_queue") == 1
    link.close()


def test_raising_callback_is_logged_and_delivery_goes_on(recording):
    link = LumoraClient()
    seen = []

    def callback(meta, data):
        if data["token"] == "boom":
            raise KeyError("OrderDate")
        seen.append(data)

    link.register_callback(callback)
    recording[0].feed(("m", {"token": "boom"}), ("m", {"token": "ok"}))
    assert wait_for(lambda: seen == [{"token": "ok"}])
    (record,) = system_log.records
    assert record[0] == "error" and "KeyError: 'OrderDate'" in record[1]
    assert "boom" not in record[1]  # the packet itself is never logged
    link.close()


def test_garbage_packet_is_logged_and_skipped(fake_desk):
    link = LumoraClient(port=fake_desk.port)
    seen = []
    link.register_callback(lambda m, d: seen.append(d))
    fake_desk.garbage()
    fake_desk.push({"n": 1})
    assert wait_for(lambda: seen == [{"n": 1}])
    assert [lv for lv, _, _ in system_log.records] == ["error"]
    assert "ValueError" in system_log.records[0][1]
    assert link.call_rpc_json({"ReqType": 0})["error"]
    link.close()


def test_undeliverable_packet_is_logged_and_skipped(recording):
    link = LumoraClient()
    seen = []
    link.register_callback(lambda *args: seen.append(args))
    recording[0].feed(5, ("m", "d"))  # 5 is no sequence of arguments
    assert wait_for(lambda: seen == [("m", "d")])
    assert "TypeError" in system_log.messages("error")[0]
    link.close()


def test_dropped_connection_ends_the_loops(fake_desk):
    link = LumoraClient(port=fake_desk.port)
    link.register_callback(lambda m, d: None)
    link.register_callback(lambda m, d: None)
    assert len(push_threads()) == 3
    fake_desk.drop()
    assert wait_for(lambda: not push_threads())
    assert "ConnectionError" in system_log.messages("error")[0]
    link.close()


def test_failed_receives_back_off_and_a_good_packet_resets(monkeypatch):
    pauses = []
    monkeypatch.setattr(vq_client, "_pause", lambda wake, seconds: pauses.append(seconds))
    monkeypatch.setattr(vq_client, "LumoraSession", ScriptedSession)
    ScriptedSession.script = [OSError("x")] * 10 + [("m", "good"), OSError("y"), OSError("z")]
    link = LumoraClient()
    seen = []
    link.register_callback(lambda m, d: seen.append(d))
    assert wait_for(lambda: not push_threads())
    assert pauses == [0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.64, 1.28, 2.0, 2.0, 0.01, 0.02]
    assert seen == ["good"]
    # twelve failures of the script and the last one of the closed session
    assert len(system_log.messages("error")) == 13
    link.close()


def test_close_cuts_a_pause_short(monkeypatch):
    monkeypatch.setattr(vq_client, "LumoraSession", ScriptedSession)
    monkeypatch.setattr(vq_client, "_pause", lambda wake, seconds: wake.wait(60))
    ScriptedSession.script = [OSError("x")] * 2
    link = LumoraClient()
    link.register_callback(lambda m, d: None)
    assert wait_for(lambda: system_log.records)
    link.close()
    assert wait_for(lambda: not push_threads(), timeout=3.0)  # far below the 60 s pause


# --- closing --------------------------------------------------------------


def test_close_ends_waiting_loops_and_closes_the_session_once(recording):
    link = LumoraClient()
    seen = []
    link.register_callback(lambda m, d: seen.append(d))
    link.register_callback(lambda m, d: seen.append(d))
    link.close()
    link.close()
    assert wait_for(lambda: not push_threads())
    recording[0].feed(("m", 1))
    assert seen == [] and recording[0].closes == 1
    assert link.session is recording[0]


def test_close_from_inside_a_callback(recording):
    link = LumoraClient()
    returned = threading.Event()
    seen = []

    def callback(meta, data):
        seen.append(data)
        link.close()
        returned.set()

    link.register_callback(callback)
    recording[0].feed(("m", 1), ("m", 2))
    assert returned.wait(5)
    assert wait_for(lambda: not push_threads())
    assert seen == [1] and recording[0].closes == 1


class NoClose(RecordingSession):
    close = property(lambda self: (_ for _ in ()).throw(AttributeError("close")))


class BrokenClose(RecordingSession):
    def close(self):
        raise RuntimeError("socket in use")


def test_close_ignores_missing_members_only(monkeypatch):
    LumoraClient.__new__(LumoraClient).close()  # no session at all
    monkeypatch.setattr(vq_client, "LumoraSession", NoClose)
    LumoraClient().close()
    monkeypatch.setattr(vq_client, "LumoraSession", BrokenClose)
    link = LumoraClient()
    with pytest.raises(RuntimeError, match="socket in use"):
        link.close()
    link.close()  # closed already: the session is not asked again


def test_discarding_closes_and_reports_errors_as_unraisable(monkeypatch, fake_desk):
    link = LumoraClient(port=fake_desk.port)
    link.register_callback(lambda m, d: None)
    assert wait_for(lambda: fake_desk.connections() == 1)
    del link
    gc.collect()
    assert wait_for(lambda: fake_desk.connections() == 0)

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    monkeypatch.setattr(vq_client, "LumoraSession", BrokenClose)
    link = LumoraClient()
    del link
    gc.collect()
    assert len(unraisable) == 1 and isinstance(unraisable[0].exc_value, RuntimeError)


def test_register_callback_failure_starts_nothing(recording):
    link = LumoraClient()

    def refuse(mapping):
        raise OSError("queue refused")

    recording[0].update_packet_queue = refuse
    with pytest.raises(OSError, match="queue refused"):
        link.register_callback(lambda m, d: None)
    assert push_threads() == []
    link.close()


def test_get_callback_is_a_loop_over_its_queue(recording):
    link = LumoraClient()
    q = queue.Queue()
    seen = []
    loop = link._get_callback(lambda *a: seen.append(a), q)
    q.put(("m", "d"))
    thread = threading.Thread(target=loop, name="lumora-push-test", daemon=True)
    thread.start()
    assert wait_for(lambda: seen == [("m", "d")])
    link.close()
    q.put(("m", "late"))  # woken and ended by close
    thread.join(5)
    assert not thread.is_alive()


def test_child_interpreter_ends_while_loops_wait(fake_desk):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.environ.get("ZX_BUILD_DIR", os.path.join(root, "build"))
    code = textwrap.dedent("""
        import sys
        sys.path[:0] = [%r, %r]
        from zantrix.mod.tradeapi.sdk.vq_client import LumoraClient
        link = LumoraClient(port=%d)
        link.register_callback(lambda m, d: None)
        link.register_callback(lambda m, d: None)
        other = LumoraClient(port=%d)
        other.register_callback(lambda m, d: None)
        print("ready")
    """) % (os.path.join(build, "python"), os.path.join(root, "host"), fake_desk.port, fake_desk.port)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ready" and done.stderr == ""
