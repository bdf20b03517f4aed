"""Stand-in for the futures gateway link module: `GatewayClient`, a scripted
fake of one account's link.  It keeps the three texts it was made with and
every call, and answers each remote operation from its own queue:

    link = api._trader_rpc
    link.answer("insert_order", True, {"order": {"order_no": "A1"}}, "")     # one answer's parts
    link.stream("query_order", [(True, row, ""), (False, None, "结果为空")])  # one stream
    link.stream("query_trade", [(True, row, ""), RuntimeError("断线")])       # breaks off there
    link.fail("query_asset", ConnectionError("down"))                          # the call raises
    link.calls == [("insert_order", {...}, {}), ("query_order", {}, {"stream": True})]

Each scripted entry serves one call, in order; a call with nothing scripted
fails with LookupError.  A stream is an iterator, read once.  `make_return`
turns the parts of an answer into the answer mapping: "success", "result"
and "msg" in that order, as many as there are parts (fewer parts, fewer
keys)."""
import collections

ANSWER_KEYS = ("success", "result", "msg")


class GatewayClient(object):
    made = []  # every link made in the process, in order (tests clear it)

    def __init__(self, broker_id, account_id, password):
        self.broker_id = broker_id
        self.account_id = account_id
        self.__password = password
        self.calls = []
        self._script = collections.defaultdict(collections.deque)
        GatewayClient.made.append(self)

    def __repr__(self):
        return "GatewayClient(%r, %r)" % (self.broker_id, self.account_id)

    def login_texts(self):
        """The three texts the link was made with (the password included)."""
        return (self.broker_id, self.account_id, self.__password)

    # --- scripting ---------------------------------------------------------

    def answer(self, name, *parts):
        self._script[name].append(("answer", tuple(parts)))

    def stream(self, name, answers):
        self._script[name].append(("stream", list(answers)))

    def fail(self, name, error):
        self._script[name].append(("fail", error))

    def pending(self, name=None):
        """What is still scripted (for one operation, or all)."""
        if name is not None:
            return len(self._script[name])
        return sum(len(q) for q in self._script.values())

    # --- the link ----------------------------------------------------------

    def call_rpc(self, name, params, **kwargs):
        self.calls.append((name, params, kwargs))
        queue = self._script[name]
        if not queue:
            raise LookupError("no answer scripted for %s" % name)
        kind, value = queue.popleft()
        if kind == "fail":
            raise value
        if kind == "answer":
            return value
        return self._read(value)

    @staticmethod
    def _read(answers):
        for a in answers:
            if isinstance(a, BaseException):
                raise a
            yield a

    def make_return(self, *parts):
        return dict(zip(ANSWER_KEYS, parts))
