"""Stand-in for the session to the desktop research client.

A TCP client speaking a framing of our own: each frame is a 4-byte
big-endian length followed by that many bytes of UTF-8 JSON.

    client -> desk  {"kind": "auth", "id": n}
                    {"kind": "request", "id": n, "body": <request mapping>}
    desk -> client  {"kind": "auth", "id": n, "ok": bool, "message": text}
                    {"kind": "reply", "id": n, "body": <reply mapping>}
                    {"kind": "push", "meta": {...}, "data": {...}}

A reader thread (daemon) takes frames off the socket: replies wake their
request, pushes go on the queue given for PacketType.Push.  A frame that
cannot be decoded, and the loss of the connection, are put on that queue as
the exception they raised, so `recv_packet` raises them; once the connection
is gone `closed` is true and waiting requests fail with ConnectionError.
"""
import itertools
import json
import socket
import struct
import threading

from zantrix.mod.tradeapi.sdk.common.enums_vq import PacketType

REQUEST_TIMEOUT = 10.0


class SessionError(Exception):
    """The desktop client refused the session (authentication)."""


def encode_frame(obj):
    body = json.dumps(obj, ensure_ascii=False).encode("utf-8")
    return struct.pack(">I", len(body)) + body


def read_frame(sock):
    """The next frame's body bytes, or None at the end of the stream."""
    head = _read_exact(sock, 4)
    if head is None:
        return None
    (length,) = struct.unpack(">I", head)
    return _read_exact(sock, length)


def _read_exact(sock, n):
    chunks = []
    while n:
        chunk = sock.recv(n)
        if not chunk:
            return None
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


class _Pending:
    def __init__(self):
        self.done = threading.Event()
        self.frame = None
        self.error = None


class LumoraSession:
    def __init__(self, ip, port, timeout=REQUEST_TIMEOUT, **kwargs):
        self.ip = ip
        self.port = port
        self.timeout = timeout
        self.options = kwargs
        self.closed = False
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._send_lock = threading.Lock()
        self._pending = {}
        self._queues = {}
        self._sock = socket.create_connection((ip, port), timeout=timeout)
        self._sock.settimeout(None)
        self._reader = threading.Thread(target=self._read_loop, name="lumora-session-reader", daemon=True)
        self._reader.start()

    # --- the calls the link makes ---------------------------------------
    def client_auth(self):
        frame = self._exchange({"kind": "auth"})
        if not frame.get("ok"):
            raise SessionError("认证失败: %s" % (frame.get("message") or ""))
        return True

    def request_json(self, args):
        return self._exchange({"kind": "request", "body": args})["body"]

    def update_packet_queue(self, queues):
        with self._lock:
            self._queues.update(queues)

    def recv_packet(self, queue):
        item = queue.get()
        if isinstance(item, BaseException):
            raise item
        return item

    def close(self):
        with self._lock:
            if self.closed:
                return
            self.closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()

    # --- inner working ---------------------------------------------------
    def _exchange(self, frame):
        if self.closed:
            raise ConnectionError("会话已关闭")
        pending = _Pending()
        with self._lock:
            frame = dict(frame, id=next(self._ids))
            self._pending[frame["id"]] = pending
        try:
            with self._send_lock:
                self._sock.sendall(encode_frame(frame))
            if not pending.done.wait(self.timeout):
                raise TimeoutError("桌面客户端未在%s秒内应答" % self.timeout)
        finally:
            with self._lock:
                self._pending.pop(frame["id"], None)
        if pending.error is not None:
            raise pending.error
        return pending.frame

    def _push_queue(self):
        with self._lock:
            return self._queues.get(PacketType.Push)

    def _read_loop(self):
        try:
            while True:
                body = read_frame(self._sock)
                if body is None:
                    break
                try:
                    frame = json.loads(body.decode("utf-8"))
                    kind = frame["kind"]
                except (ValueError, KeyError, TypeError) as e:
                    queue = self._push_queue()
                    if queue is not None:
                        queue.put(ValueError("无法解析的数据包: %s" % e))
                    continue
                if kind == "push":
                    queue = self._push_queue()
                    if queue is not None:
                        queue.put((frame.get("meta"), frame.get("data")))
                    continue
                with self._lock:
                    pending = self._pending.get(frame.get("id"))
                if pending is not None:
                    pending.frame = frame
                    pending.done.set()
        except OSError:
            pass
        self._lost()

    def _lost(self):
        with self._lock:
            self.closed = True
            pending = list(self._pending.values())
        for p in pending:
            p.error = ConnectionError("与桌面客户端的连接已断开")
            p.done.set()
        queue = self._push_queue()
        if queue is not None:
            queue.put(ConnectionError("与桌面客户端的连接已断开"))
