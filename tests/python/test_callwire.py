"""The SDK service client against a local fake of the service: remote
operations, answer decoding, login, the access-token memo, and the rule on
service addresses."""
import base64
import collections
import datetime
import json
import logging
import os
import pickle
import stat
import zlib

import numpy as np
import pandas as pd
import pytest
import requests
from support.arg_errors import argument_error, reference
from support.fake_sdk import ABSENT, envelope
from support.kill_trials import KillTrials
from support.leaks import assert_hidden

import zantrix
from zantrix.mod.kelpo.utils.callwire import APIClient
from zantrix.utils.exception import APIException

NOT_LOGGED_IN = "账号未登录, 请先登录!"
AUTH_FAILED = "账号认证失败, 请重新登录!"

TABLE = [("api_usage", None), ("instruments", None), ("trading_dates", None), ("side_hdf_vault", None),
         ("corvane_request", None), ("data_array", None), ("all_api", 30), ("run_api", 30), ("trade_api", 30),
         ("upload_file", 30), ("download_file", 30), ("get_fundamentals", 60)]


@pytest.fixture(autouse=True)
def no_memo():
    APIClient._get_token.cache_clear()
    yield
    APIClient._get_token.cache_clear()


@pytest.fixture
def root(settings_home):
    """The per-user root (ROOT_PATH), existing and empty."""
    return settings_home.make_root()


@pytest.fixture
def client(fake_sdk, root):
    c = APIClient(base_url=fake_sdk.url)
    c._refresh_token = fake_sdk.issue_token()
    return c


@pytest.fixture
def sent(monkeypatch):
    """The keyword arguments of every operation request handed to requests."""
    seen = []
    real = requests.request

    def spy(method, url, **kwargs):
        seen.append(dict(kwargs, method=method, url=url))
        return real(method, url, **kwargs)

    monkeypatch.setattr(requests, "request", spy)
    return seen


def our_headers(call):
    ours = ("serialize-type", "x-consumer-sdk-version", "authorization")
    return [(k, v) for k, v in call.headers if k.lower() in ours]


# ---- operations and requests ------------------------------------------------

def test_operation_table():
    expected = {name: dict({"_method": "POST", "_path": "api/sdk_" + name}, **({"_timeout": t} if t else {}))
                for name, t in TABLE}
    assert APIClient.request_methods == expected
    assert [list(e) for e in APIClient.request_methods.values()][:2] == [["_method", "_path"]] * 2
    assert list(APIClient.request_methods) == [name for name, _ in TABLE]


@pytest.mark.parametrize("op, timeout", TABLE)
def test_each_operation_posts_its_pickled_keywords(fake_sdk, client, sent, op, timeout):
    fake_sdk.answer(op, {"op": op, "rows": [1, 2]})
    assert getattr(client, op)(code="000001.XSHE", n=3, flag=None) == {"op": op, "rows": [1, 2]}
    call, = fake_sdk.calls(op)
    assert (call.method, call.path) == ("POST", "/sdk/api/sdk_" + op)
    assert our_headers(call) == [("serialize-type", "0"), ("x-consumer-sdk-version", zantrix.__version__),
                                 ("Authorization", "Bearer " + client._refresh_token)]
    assert call.body == pickle.dumps({"code": "000001.XSHE", "n": 3, "flag": None}, protocol=4)
    assert sent[-1]["timeout"] == (timeout or 10)


def test_control_parameters_win_and_stay_out_of_the_body(fake_sdk, client, sent):
    for op in ("get_fundamentals", "api_usage", "trading_dates"):
        fake_sdk.answer(op, op)
    assert client.get_fundamentals(_timeout=120, _timeout_retry=0, query="q") == "get_fundamentals"
    assert sent[-1]["timeout"] == 120
    assert fake_sdk.calls("get_fundamentals")[0].kwargs == {"query": "q"}
    # No arguments: the pickle of an empty mapping.
    assert client.api_usage() == "api_usage"
    assert fake_sdk.calls("api_usage")[0].body == pickle.dumps({}, protocol=4)
    # _path and _method as well; the method is upper-cased.
    assert client.instruments(_path="api/sdk_trading_dates", _method="post") == "trading_dates"
    assert sent[-1]["method"] == "POST"
    # Each look-up is a fresh callable; all behave alike.
    assert client.trading_dates is not client.trading_dates


def test_caller_headers_merge_over_ours(fake_sdk, client):
    fake_sdk.require_auth = False
    fake_sdk.answer("instruments", [])
    client.instruments(_headers={"Authorization": "Bearer mine", "x-extra": "1"})
    call, = fake_sdk.calls("instruments")
    assert call.header("Authorization") == "Bearer mine" and call.header("x-extra") == "1"
    assert call.header_names.index("x-extra") > call.header_names.index("Authorization")
    # The token is obtained all the same, before anything is sent.
    assert [c.json["action"] for c in fake_sdk.calls("login")] == ["refresh"]


def test_positional_arguments_are_refused_before_anything(fake_sdk, client):
    with pytest.raises(TypeError, match="multiple values for argument '_method'"):
        client.instruments("000001.XSHE")
    with pytest.raises(TypeError, match="multiple values for argument 'self'"):
        client.instruments(self=1)
    assert fake_sdk.requests == []


@pytest.mark.parametrize("name", ["no_such_op", "_hidden", "__nothing__"])
def test_unknown_operations(fake_sdk, client, name):
    with pytest.raises(APIException) as err:
        getattr(client, name)
    assert err.value.args == ("该方法(%s)暂不支持." % name,)
    assert isinstance(err.value.__context__, KeyError)
    with pytest.raises(APIException):
        hasattr(client, name)
    assert fake_sdk.requests == []


@pytest.mark.parametrize("retry, stalls, attempts, succeeds", [
    (None, 1, 2, True),   # the default: one repeat
    (None, 2, 2, False),
    (0, 1, 1, False),
    (3, 3, 4, True),
    (3, 4, 4, False),
    (-1, 1, 1, False),
])
def test_read_timeouts_are_repeated(fake_sdk, client, retry, stalls, attempts, succeeds):
    fake_sdk.answer("instruments", ["ok"])
    fake_sdk.stall("instruments", times=stalls, seconds=1.5)
    kwargs = {"_timeout": 0.25, "code": "x"}
    if retry is not None:
        kwargs["_timeout_retry"] = retry
    if succeeds:
        assert client.instruments(**kwargs) == ["ok"]
    else:
        with pytest.raises(requests.exceptions.ReadTimeout):
            client.instruments(**kwargs)
    calls = fake_sdk.calls("instruments")
    assert len(calls) == attempts
    # The same bytes and headers each time, and one token for the whole call.
    assert len({(c.body, tuple(our_headers(c))) for c in calls}) == 1
    assert len(fake_sdk.calls("login")) == 1


@pytest.mark.parametrize("error", [requests.exceptions.ConnectTimeout, requests.exceptions.ConnectionError,
                                   requests.exceptions.MissingSchema])
def test_other_transport_errors_are_not_repeated(client, monkeypatch, error):
    tries = []

    def down(*args, **kwargs):
        tries.append(1)
        raise error("down")

    monkeypatch.setattr(requests, "request", down)
    with pytest.raises(error):
        client.instruments(_timeout_retry=3)
    assert len(tries) == 1


@pytest.mark.parametrize("status, body, encoding, expected", [
    (201, "已创建".encode(), "utf-8", "已创建"),
    (204, b"", "utf-8", ""),
    (404, b"no such operation", "utf-8", "no such operation"),
    (500, "服务内部错误".encode("gbk"), "gbk", "服务内部错误"),
    (500, b"", "utf-8", ""),
    (500, b"\xff\xfe broken", "utf-8", UnicodeDecodeError),
])
def test_error_statuses(fake_sdk, root, status, body, encoding, expected):
    c = APIClient(encoding=encoding, base_url=fake_sdk.url)
    c._refresh_token = fake_sdk.issue_token()
    fake_sdk.answer_raw("trading_dates", body, status)
    if isinstance(expected, str):
        with pytest.raises(APIException) as err:
            c.trading_dates(_timeout_retry=3)
        assert err.value.args == (expected,)
    else:
        with pytest.raises(expected):
            c.trading_dates()
    assert len(fake_sdk.calls("trading_dates")) == 1


# ---- answers ------------------------------------------------------------------

def test_messagepack_answers(fake_sdk, client):
    fake_sdk.answer("corvane_request", {"name": "平安银行", "raw": b"\x00\xff", "rows": [(1, 2.5), ["a", None, True]],
                                        7: "whole-number key"})
    got = client.corvane_request(service="hq", url="/q", data="x")
    assert got == {"name": "平安银行", "raw": b"\x00\xff", "rows": [[1, 2.5], ["a", None, True]], 7: "whole-number key"}
    assert type(got["rows"][0]) is list and type(got["raw"]) is bytes


def frames():
    days = pd.to_datetime(["2024-01-02", "2024-01-03", None])
    return {
        "mixed": pd.DataFrame({"i": [1, 2, 3], "f": [1.5, np.nan, 2.5], "s": ["平安", None, "b"],
                               "b": [True, False, True], "u": np.array([1, 2, 3], dtype=np.uint8)}),
        "by time": pd.DataFrame({"close": [10.0, 10.5, 11.0], "ex_date": days},
                                index=pd.DatetimeIndex(days, name="datetime")),
        "no rows": pd.DataFrame({"symbol": pd.Series([], dtype=object), "ex_date": pd.Series([], dtype="M8[ns]")}),
        "nothing": pd.DataFrame(),
        "multi": pd.DataFrame({"v": [1.0, 2.0]}, index=pd.MultiIndex.from_tuples([("a", 1), ("b", 2)], names=["k", "n"])),
        "series": pd.Series([1.0, 2.0], index=pd.Index(["x", "y"]), name="close"),
        "float index": pd.Series([1, 2], index=pd.Index([0.5, 1.5])),
    }


def same(a, b):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
    elif isinstance(a, np.ndarray):
        np.testing.assert_array_equal(a, b)
        assert a.dtype == b.dtype
    else:
        assert a == b and type(a) is type(b)


@pytest.mark.parametrize("protocol", [2, 4, 5])
@pytest.mark.parametrize("name", list(frames()) + ["scalars"])
def test_pickled_answers(fake_sdk, client, name, protocol):
    value = frames().get(name) if name != "scalars" else (
        pd.Timestamp("2024-01-02 09:31"), pd.NaT, np.float64(1.5), np.int32(7), np.arange(4.0),
        np.array(["平安", "b"]), np.array([b"ab"]), np.array(["2024-01-02"], dtype="M8[D]"), b"", b"\x00bytes",
        1 + 2j, {"k": ("t",)})
    fake_sdk.answer("side_hdf_vault", value, format="pickle", protocol=protocol)
    got = client.side_hdf_vault(sql="c2VsZWN0IDE=")
    if name == "scalars":
        assert got[1] is pd.NaT
        for a, b in zip(value[:1] + value[2:], got[:1] + got[2:]):
            same(a, b)
    else:
        same(value, got)


class Planted:
    """Unpickling this would write a file: it must never run."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return open, (self.path, "w")


class Encoded:
    def __reduce__(self):
        return __import__("codecs").encode, ("abc", "rot13")


class Sized:
    def __reduce__(self):
        return bytes, (10,)


@pytest.mark.parametrize("make, named", [
    (lambda tmp: Planted(str(tmp / "planted")), "io.open"),
    (lambda tmp: {"rows": [Planted(str(tmp / "planted"))]}, "io.open"),
    (lambda tmp: Encoded(), "_codecs.encode"),
    (lambda tmp: Sized(), "bytes"),
    (lambda tmp: collections.OrderedDict(a=1), "collections.OrderedDict"),
    (lambda tmp: datetime.date(2024, 1, 2), "datetime.date"),
    (lambda tmp: pd.DataFrame({"c": pd.Categorical(["a", "b"])}), "Categorical"),
    (lambda tmp: pd.DataFrame({"t": pd.to_datetime(["2024-01-02"]).tz_localize("Asia/Shanghai")}), "DatetimeTZDtype|pytz"),
    (lambda tmp: np.ma.masked_array([1, 2], mask=[0, 1]), "numpy.ma"),
    (lambda tmp: pd.Series([1]).to_frame, "getattr"),
    (lambda tmp: np.zeros(2, dtype=[("a", "i4"), ("b", "f8")]), "数据类型"),
])
def test_pickles_naming_anything_else_are_refused(fake_sdk, client, tmp_path, make, named):
    fake_sdk.answer("side_hdf_vault", make(tmp_path), format="pickle")
    with pytest.raises(pickle.UnpicklingError, match=named):
        client.side_hdf_vault(sql="x")
    assert not (tmp_path / "planted").exists()


# ---- crafted answers ---------------------------------------------------------------
# What a hostile service could send: data types whose state numpy would trust
# (object flags cleared over raw bytes, fields beyond the item), arrays laid
# over bytes directly, and index builders asked for the kinds we refuse.

class Crafted:
    """Pickles as fn(*args) followed, when state is given, by a BUILD."""

    def __init__(self, fn, args, state=None):
        self.fn, self.args, self.state = fn, args, state

    def __reduce__(self):
        return (self.fn, self.args) if self.state is None else (self.fn, self.args, self.state)


def crafted_dtype(args, state=None):
    return Crafted(np.dtype, args, state)


def crafted_array(dtype, data, shape=(2,)):
    return Crafted(np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"), (1, shape, dtype, False, data))


PLAIN_O8 = (3, "|", None, None, None, -1, -1, 63)

CRAFTED = {
    # "holds objects" cleared: the bytes would be taken for object pointers
    "object flags cleared": crafted_array(crafted_dtype(("O8", False, True), (3, "|", None, None, None, -1, -1, 0)),
                                          b"A" * 16),
    "object flags cleared, no array": crafted_dtype(("O8", False, True), (3, "|", None, None, None, -1, -1, 0)),
    "field past the item": crafted_array(crafted_dtype(("i8", False, True), (
        3, "|", None, ("a",), {"a": (np.dtype("i8"), 4096)}, 8, 1, 16)), b"\0" * 16),
    "subarray": crafted_dtype(("i8", False, True), (3, "|", (np.dtype("i8"), (4,)), None, None, 32, 8, 16)),
    "alignment": crafted_array(crafted_dtype(("U1", False, True), (3, "<", None, None, None, 8, 1, 8)), b"\0" * 16),
    "byte order of an object type": crafted_dtype(("O8", False, True), (3, "<", None, None, None, -1, -1, 63)),
    "structured by construction": crafted_dtype(([("a", "i8")],)),
    "structured text": crafted_dtype(("i8,f8", False, True)),
    "void": crafted_dtype(("V16", False, True)),
    "time delta": np.array([1, 2], dtype="m8[ns]"),
    "array over bytes": Crafted(np.ndarray, ((2,), np.dtype("O"), b"A" * 16)),
    "object scalar over bytes": Crafted(np.core.multiarray.scalar, (crafted_dtype(("O8", False, True), (
        3, "|", None, None, None, -1, -1, 0)), b"A" * 8)),
    "categorical index": Crafted(pd.core.indexes.base._new_Index, (pd.Index, {"data": np.array(["a"], dtype=object),
                                                                               "dtype": "category"})),
    "nullable index": Crafted(pd.core.indexes.base._new_Index, (pd.Index, {"data": np.array([1]), "dtype": "Int64"})),
    "period index": Crafted(pd.core.indexes.base._new_Index, (pd.Index, {"data": np.array([1]),
                                                                          "dtype": "period[D]"})),
    "time-delta index": Crafted(pd.core.indexes.base._new_Index, (pd.Index, {"data": np.array([1]),
                                                                              "dtype": "timedelta64[ns]"})),
    "zone-aware index": Crafted(pd.core.indexes.base._new_Index, (pd.Index, {"data": np.array([0]),
                                                                              "dtype": "datetime64[ns, UTC]"})),
    "zone-aware datetime index": Crafted(pd.core.indexes.datetimes._new_DatetimeIndex, (pd.DatetimeIndex, {
        "data": np.array([0], dtype="M8[ns]"), "tz": "UTC", "freq": None})),
    "index with a frequency": Crafted(pd.core.indexes.base._new_Index, (pd.DatetimeIndex, {
        "data": np.array([0], dtype="M8[ns]"), "freq": "D"})),
    "frame as an index": Crafted(pd.core.indexes.base._new_Index, (pd.DataFrame, {"data": [1]})),
}


@pytest.mark.parametrize("protocol", [2, 4])
@pytest.mark.parametrize("name", list(CRAFTED))
def test_crafted_answers_are_refused_before_any_array_is_made(fake_sdk, client, name, protocol):
    fake_sdk.answer("side_hdf_vault", {"rows": [CRAFTED[name]]}, format="pickle", protocol=protocol)
    with pytest.raises(pickle.UnpicklingError, match="应答数据含有不允许的"):
        client.side_hdf_vault(sql="x")
    assert np.dtype("f8").byteorder == "="  # numpy's own float64 untouched


@pytest.mark.parametrize("copy", [True, False])
def test_a_plain_crafted_dtype_is_taken_as_a_copy(fake_sdk, client, copy):
    # copy=False would hand the BUILD numpy's one shared float64 instance
    big = crafted_dtype(("f8", False, copy), (3, ">", None, None, None, -1, -1, 0))
    fake_sdk.answer("side_hdf_vault", [big, crafted_array(big, np.array([1.5, 2.5], ">f8").tobytes())],
                    format="pickle")
    dtype, array = client.side_hdf_vault(sql="x")
    assert dtype == np.dtype(">f8") and array.tolist() == [1.5, 2.5]
    assert np.dtype("f8").byteorder == "="


def rebuilt_under_a_view(size=100_000):
    """An array, a view of its memory, then a second BUILD of the array, which
    would give it new memory and free the old (numpy frees it even under a
    view)."""
    import pickletools

    array = crafted_array(np.dtype("f8"), np.zeros(size).tobytes(), shape=(size,))
    view = Crafted(np.core.numeric._frombuffer, (array, np.dtype("f8"), (size,), "C"))
    data = pickle.dumps([array, view], protocol=2)
    ops = list(pickletools.genops(data))
    at = next(i for i, (op, arg, _) in enumerate(ops) if op.name == "GLOBAL" and "_frombuffer" in arg)
    array_slot, dtype_slot = [arg for op, arg, _ in ops[at:] if op.name == "BINGET"][:2]  # its arguments
    state = b"(K\x01K\x01\x85h" + bytes([dtype_slot]) + b"\x89U\x08" + b"\0" * 8 + b"t"
    return data[:-1] + b"h" + bytes([array_slot]) + state + b"b0."  # the list stays the result


def test_an_array_given_new_memory_under_its_view_is_refused(fake_sdk, client):
    fake_sdk.answer_raw("side_hdf_vault", envelope(rebuilt_under_a_view()))
    with pytest.raises(pickle.UnpicklingError, match="重复设置状态"):
        client.side_hdf_vault(sql="x")


class Payload:
    def __init__(self, fn, *args):
        self.fn, self.args = fn, args

    def __reduce__(self):
        return self.fn, self.args


def with_attrs(attrs):
    frame = pd.DataFrame({"a": [1]})
    frame.attrs.update(attrs)
    return frame


@pytest.mark.parametrize("make, named", [
    (lambda p: Payload(os.system, "touch " + p), "system"),
    (lambda p: Payload(eval, "open(%r, 'w')" % p), "eval"),
    (lambda p: Payload(getattr, "", "join"), "getattr"),
    (lambda p: np.array([Payload(open, p, "w")], dtype=object), "io.open"),
    (lambda p: pd.DataFrame({"c": [1, Payload(open, p, "w")]}), "io.open"),
    (lambda p: with_attrs({"x": Payload(open, p, "w")}), "io.open"),
])
def test_classic_payloads_stay_refused(fake_sdk, client, tmp_path, make, named):
    planted = str(tmp_path / "planted")
    fake_sdk.answer("side_hdf_vault", make(planted), format="pickle")
    with pytest.raises(pickle.UnpicklingError, match=named):
        client.side_hdf_vault(sql="x")
    assert not os.path.exists(planted)


def numpy2_names(data):
    """data as numpy 2 writes it: numpy._core in place of numpy.core (GLOBAL
    lines, or short texts with their frame lengths mended)."""
    old, new = b"numpy.core.", b"numpy._core."
    if data[1] < 4:
        return data.replace(b"c" + old, b"c" + new)
    out, pos = bytearray(data[:2]), 2
    while pos < len(data):
        assert data[pos] == 0x95, "a small pickle is all frames"
        n = int.from_bytes(data[pos + 1:pos + 9], "little")
        frame = bytearray(data[pos + 9:pos + 9 + n])
        i = 0
        while (i := frame.find(old, i)) >= 0:
            assert frame[i - 2] == 0x8c
            frame[i - 1] += len(new) - len(old)
            frame[i:i + len(old)] = new
            i += len(new)
        out += b"\x95" + len(frame).to_bytes(8, "little") + frame
        pos += 9 + n
    return bytes(out)


@pytest.mark.parametrize("protocol", [2, 4])
@pytest.mark.parametrize("value", [
    pd.DataFrame({"i": [1, 2], "s": ["a", None], "t": pd.to_datetime(["2024-01-02", None])}),
    (np.arange(3.0), np.float64(2.5), np.int64(-1)),
], ids=["frame", "arrays and scalars"])
def test_numpy2_names_are_read(fake_sdk, client, value, protocol):
    data = pickle.dumps(value, protocol=protocol)
    renamed = numpy2_names(data)
    assert b"numpy._core." in renamed and b"numpy.core." not in renamed
    for payload in (data, renamed):
        fake_sdk.answer_raw("side_hdf_vault", envelope(payload))
        got = client.side_hdf_vault(sql="x")
        if isinstance(value, tuple):
            for a, b in zip(value, got):
                same(a, b)
        else:
            same(value, got)


@pytest.mark.parametrize("module", ["numpy.core", "numpy._core"])
@pytest.mark.parametrize("name", ["multiarray\nfromstring", "multiarray\n_vec_string", "numeric\nfromstring",
                                  "records\nfromarrays", "_multiarray_umath\n_reconstruct"])
def test_other_numpy_names_stay_refused_under_either_spelling(fake_sdk, client, module, name):
    fake_sdk.answer_raw("side_hdf_vault", envelope(b"\x80\x02c" + module.encode() + b"." + name.encode() + b"\n."))
    with pytest.raises(pickle.UnpicklingError, match=module.replace(".", r"\.")):
        client.side_hdf_vault(sql="x")


@pytest.mark.parametrize("body, error", [
    (b"", EOFError),
    (pickle.dumps(b"not a zlib stream"), zlib.error),
    (pickle.dumps(["a list"]), pickle.UnpicklingError),
    (pickle.dumps(np.float64(1.0)), pickle.UnpicklingError),           # the envelope is plain data only
    (pickle.dumps(zlib.compress(pickle.dumps(slice(1)))[:-3]), zlib.error),
    (envelope(b"\xc1 neither MessagePack nor a pickle"), pickle.UnpicklingError),
])
def test_broken_envelopes_raise_their_own_errors(fake_sdk, client, body, error):
    fake_sdk.answer_raw("data_array", body)
    with pytest.raises(error):
        client.data_array(_timeout_retry=2)
    assert len(fake_sdk.calls("data_array")) == 1


# ---- addresses ------------------------------------------------------------------

@pytest.mark.parametrize("base, path, url", [
    ("http://127.0.0.1:8000/sdk", "api/sdk_instruments", "http://127.0.0.1:8000/sdkapi/sdk_instruments"),
    ("http://localhost:1/sdk/", "/login", "http://localhost:1/sdk//login"),
    ("http://[::1]:5/", "login", "http://[::1]:5/login"),
    ("https://sdk.example.com/sdk/", "https://other.example.com/x", "https://sdk.example.com/sdk/https://other.example.com/x"),
])
def test_addresses_are_plain_concatenations(root, base, path, url):
    assert APIClient(base_url=base)._compose_url(path) == url


@pytest.mark.parametrize("base, path", [
    ("http://sdk.example.com/sdk/", "api/sdk_instruments"),
    ("http://10.1.2.3:80/sdk/", "api/sdk_instruments"),
    ("ftp://127.0.0.1/sdk/", "api/sdk_instruments"),
    ("127.0.0.1:8000/sdk/", "api/sdk_instruments"),
    ("http://127.0.0.1@sdk.example.com/", "api/sdk_instruments"),
    ("http://127.0.0.1:8000", "@sdk.example.com/api/sdk_instruments"),  # a path that moves the host
])
def test_unsafe_addresses_are_refused_before_sending(root, monkeypatch, base, path):
    sent = []
    monkeypatch.setattr(requests, "request", lambda *a, **k: sent.append(a))
    monkeypatch.setattr(requests, "post", lambda *a, **k: sent.append(a))
    c = APIClient(base_url=base)
    c._refresh_token = "refresh-token"
    for attempt in (lambda: c.instruments(_path=path), c._get_token, lambda: c.login("alice", "pw")):
        with pytest.raises(APIException, match="https"):
            attempt()
    assert sent == [] and c._refresh_token == "refresh-token"


# ---- construction -----------------------------------------------------------------

def test_construction(fake_sdk, root):
    c = APIClient()
    assert (c.encoding, c.base_url, c._refresh_token) == ("utf-8", APIClient.base_url, None)
    assert APIClient(base_url="").base_url == APIClient.base_url
    assert list(vars(c)) == ["encoding", "base_url", "_token_file", "_refresh_token", "_notice_file"]
    assert (c._token_file, c._notice_file) == (os.path.join(root, "auth"), os.path.join(root, "notice"))
    assert os.listdir(root) == []
    with open(c._token_file, "w") as f:
        f.write("tok\n")
    assert APIClient(base_url=fake_sdk.url)._refresh_token == "tok\n"   # read whole, untrimmed
    # Without a token every operation stops in the token step, sending nothing.
    with pytest.raises(APIException) as err:
        c.instruments()
    assert err.value.args == (NOT_LOGGED_IN,)
    assert fake_sdk.requests == []


def test_an_unreadable_token_file_fails_construction_and_import(root, temp_home):
    os.mkdir(os.path.join(root, "auth"))
    with pytest.raises(IsADirectoryError):
        APIClient()
    os.makedirs(os.path.join(temp_home.root, "auth"))
    got = temp_home.python_json(
        "import json\n"
        "try:\n"
        "    import zantrix.mod.kelpo.utils.callwire\n"
        "except BaseException as e:\n"
        "    print(json.dumps(type(e).__name__))\n")
    assert got == "IsADirectoryError"


def test_module_client_reads_address_and_login_at_import(fake_sdk, temp_home, monkeypatch):
    token = fake_sdk.issue_token()
    temp_home.make_root()
    with open(os.path.join(temp_home.root, "auth"), "w") as f:
        f.write(token)
    monkeypatch.setenv("ZANTRIX_URL", fake_sdk.url)
    fake_sdk.answer("trading_dates", ["20240102"])
    out = temp_home.python_json(
        "import json, os\n"
        "from zantrix.mod.kelpo.utils.callwire import APIClient, qz_api\n"
        "os.environ['ZANTRIX_URL'] = 'https://elsewhere.example.com/'\n"
        "print(json.dumps([qz_api.base_url, APIClient().base_url, qz_api._refresh_token,\n"
        "                  qz_api.trading_dates(market='cn')]))")
    assert out == [fake_sdk.url, fake_sdk.url, token, ["20240102"]]
    assert [c.json for c in fake_sdk.calls("login")] == [{"passport": token, "action": "refresh"}]
    assert fake_sdk.calls("trading_dates")[0].kwargs == {"market": "cn"}


@pytest.mark.parametrize("value, base, outcome", [
    (None, "https://sdk.zantrix.com/sdk/", NOT_LOGGED_IN),
    ("", "", "APIException"),
    ("http://sdk.example.com/sdk/", "http://sdk.example.com/sdk/", "APIException"),
])
def test_address_from_the_environment(temp_home, monkeypatch, value, base, outcome):
    if value is None:
        monkeypatch.delenv("ZANTRIX_URL", raising=False)
    else:
        monkeypatch.setenv("ZANTRIX_URL", value)
    temp_home.make_root()
    with open(os.path.join(temp_home.root, "auth"), "w") as f:
        f.write("tok")
    got = temp_home.python_json(
        "import json\n"
        "from zantrix.mod.kelpo.utils.callwire import APIClient, qz_api\n"
        "qz_api._refresh_token = None if qz_api.base_url.startswith('https') else qz_api._refresh_token\n"
        "try:\n"
        "    qz_api.instruments()\n"
        "except Exception as e:\n"
        "    print(json.dumps([APIClient.base_url, type(e).__name__, str(e)]))\n")
    assert got[0] == base
    if outcome == NOT_LOGGED_IN:
        assert got[1:] == ["APIException", NOT_LOGGED_IN]
    else:
        assert got[1] == "APIException" and "https" in got[2]


# ---- login, refresh, logout ---------------------------------------------------------

@pytest.mark.parametrize("earlier", [None, "an older and much longer refresh token\n"])
def test_login_stores_the_refresh_token_owner_only(fake_sdk, root, earlier):
    fake_sdk.add_user("alice", "s3cret")
    auth = os.path.join(root, "auth")
    if earlier is not None:
        with open(auth, "w") as f:
            f.write(earlier)
        os.chmod(auth, 0o644)
    c = APIClient(base_url=fake_sdk.url)
    old_umask = os.umask(0)
    try:
        assert c.login("alice", password="s3cret") is True
    finally:
        os.umask(old_umask)
    token = fake_sdk.tokens[-1]
    assert c._refresh_token == token
    with open(auth, "rb") as f:
        assert f.read() == token.encode()
    assert stat.S_IMODE(os.stat(auth).st_mode) == 0o600
    assert APIClient(base_url=fake_sdk.url)._refresh_token == token
    call, = fake_sdk.calls("login")
    assert call.path == "/sdk/login" and list(call.json) == ["passport", "action"]
    assert call.json == {"passport": base64.b64encode(pickle.dumps(("alice", "s3cret"))).decode(), "action": "login"}
    assert our_headers(call) == [] and call.header("Content-Type") == "application/json"
    assert not os.path.exists(os.path.join(root, "notice"))


@pytest.mark.parametrize("answer, message", [
    ({"meta": {"code": 401, "message": "用户名或密码错误"}, "data": ""}, "用户名或密码错误"),
    ({"meta": {"code": 403, "message": "m"}, "data": "账号已冻结"}, "账号已冻结"),
    ({"meta": {"code": 403, "message": "m"}, "data": {"reason": "expired"}}, {"reason": "expired"}),
    ({"meta": {"code": "200", "message": "text code"}, "data": 0}, "text code"),
    ({"meta": {"code": 200.5, "message": "m"}, "data": []}, "m"),
])
def test_refused_logins_change_nothing(fake_sdk, root, answer, message):
    auth = os.path.join(root, "auth")
    with open(auth, "w") as f:
        f.write("kept")
    fake_sdk.answer_login(answer, action="login")
    c = APIClient(base_url=fake_sdk.url)
    with pytest.raises(APIException) as err:
        c.login("alice", "pw")
    assert err.value.args == (message,)
    assert c._refresh_token == "kept" and open(auth).read() == "kept"
    assert os.listdir(root) == ["auth"]


@pytest.mark.parametrize("answer, error, steps", [
    (b"<html>not json</html>", ValueError, ("login", "_get_token")),
    ({"data": {"token": "t"}}, KeyError, ("login", "_get_token")),
    ({"meta": {"code": 200}, "data": {}}, KeyError, ("login", "_get_token")),
    ({"meta": {"code": 401}}, KeyError, ("login",)),      # a refused refresh reads no data
])
def test_malformed_login_answers(fake_sdk, root, answer, error, steps):
    fake_sdk.answer_login(answer)
    c = APIClient(base_url=fake_sdk.url)
    c._refresh_token = "before"
    for step in steps:
        with pytest.raises(error):
            getattr(c, step)(*(("alice", "pw") if step == "login" else ()))
    assert c._refresh_token == "before" and os.listdir(root) == []


def test_login_on_a_fresh_home_makes_the_settings_directory_owner_only(fake_sdk, settings_home):
    fake_sdk.add_user("alice", "pw")
    assert not os.path.exists(settings_home.root)
    c = APIClient(base_url=fake_sdk.url)
    assert c.login("alice", "pw") is True
    assert stat.S_IMODE(os.stat(settings_home.root).st_mode) == 0o700
    auth = os.path.join(settings_home.root, "auth")
    assert stat.S_IMODE(os.stat(auth).st_mode) == 0o600
    with open(auth) as f:
        assert f.read() == c._refresh_token == fake_sdk.tokens[-1]
    assert APIClient(base_url=fake_sdk.url)._refresh_token == c._refresh_token


def test_login_keeps_an_existing_settings_directory_as_it_is(fake_sdk, root):
    os.chmod(root, 0o755)
    fake_sdk.add_user("alice", "pw")
    assert APIClient(base_url=fake_sdk.url).login("alice", "pw") is True
    assert stat.S_IMODE(os.stat(root).st_mode) == 0o755


MAKE_TOKENS = '"short-token", "long-" + "L" * 2_000_000 + "-end"'   # long enough for a kill mid-write
SHORT_TOKEN, LONG_TOKEN = eval(MAKE_TOKENS)


def test_a_login_killed_at_any_moment_leaves_whole_files(temp_home):
    """The token and notice files are replaced whole: a login killed while
    writing leaves each file's earlier text or the new one, never a cut one
    or the new one with the tail of a longer old one; the token file is
    owner-only throughout; the temporaries a kill left go at the next
    login."""
    root = temp_home.make_root()
    auth, notice = os.path.join(root, "auth"), os.path.join(root, "notice")
    setup = """
        from zantrix.mod.kelpo.utils import callwire
        TOKENS = (%s)

        class Answer:
            status_code = 200

            def __init__(self, token):
                self.token = token

            def json(self):
                return {"meta": {"code": 200}, "data": {"token": self.token, "notice": "通知" + self.token}}

        class Service:
            token = None

            @classmethod
            def post(cls, url, **kwargs):
                return Answer(cls.token)

        callwire.requests = Service
        client = callwire.APIClient(base_url="https://sdk.example/sdk/")
    """ % MAKE_TOKENS
    write = """
        Service.token = TOKENS[i % 2]   # one file each: one slot
        client.login("alice", "pw")
    """

    def read(path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    with KillTrials(temp_home.environ(), setup, write) as trials:
        for i in (2, 1, 2, 1):
            trials.once(i)
        got = [LONG_TOKEN]
        # Each child first writes the token the file does not hold.
        for _ in trials.kills(100, seed=71, first=lambda j: 2 if got[-1] == LONG_TOKEN else 1):
            got.append(read(auth))
            assert got[-1] in (LONG_TOKEN, SHORT_TOKEN), "trial %d: %d characters" % (len(got) - 2, len(got[-1]))
            assert read(notice) in ("通知" + LONG_TOKEN, "通知" + SHORT_TOKEN)
            assert stat.S_IMODE(os.stat(auth).st_mode) == 0o600
        changes = sum(a != b for a, b in zip(got, got[1:]))
        assert changes >= 5, changes                 # some kills come after a whole write
        trials.once(2)
    assert sorted(os.listdir(root)) == ["auth", "notice"]
    assert (read(auth), read(notice)) == (SHORT_TOKEN, "通知" + SHORT_TOKEN)


def test_a_huge_token_is_stored_whole(fake_sdk, root):
    token = "t" * 5_000_000 + "\u79d8"
    fake_sdk.answer_login({"meta": {"code": 200}, "data": {"token": token}}, action="login")
    assert APIClient(base_url=fake_sdk.url).login("alice", "pw") is True
    assert APIClient(base_url=fake_sdk.url)._refresh_token == token
    assert os.listdir(root) == ["auth"]


@pytest.mark.parametrize("username, password", [
    ("alice", "pw-Secret-\ud800-x"),
    ("bob", "pw-\udcff" + "长" * 1_000_000),
], ids=["lone surrogate", "huge"])
def test_any_login_text_goes_into_the_passport_as_it_is(fake_sdk, root, caplog, username, password):
    caplog.set_level(logging.DEBUG)
    fake_sdk.add_user(username, password)
    c = APIClient(base_url=fake_sdk.url)
    assert c.login(username, password) is True
    (call,) = fake_sdk.calls("login")
    assert pickle.loads(base64.b64decode(call.json["passport"])) == (username, password)
    assert "pw-" not in caplog.text + repr(vars(c))


def test_a_token_the_file_cannot_hold_is_refused_without_showing_it(fake_sdk, root):
    """A lone surrogate has no UTF-8 form: the refusal names the file, and
    neither it nor anything chained to it holds the token."""
    auth = os.path.join(root, "auth")
    with open(auth, "w") as f:
        f.write("kept")
    token = "tok-Secret-\ud800-x"
    fake_sdk.answer_login(json.dumps({"meta": {"code": 200}, "data": {"token": token}}).encode(), action="login")
    c = APIClient(base_url=fake_sdk.url)
    with pytest.raises(UnicodeError) as raised:
        c.login("alice", "pw")
    assert str(raised.value) == "登录凭据(token)无法以 UTF-8 编码写入 %s" % auth
    assert_hidden(raised.value, token, "tok-Secret")
    assert os.listdir(root) == ["auth"] and open(auth).read() == "kept"


def test_a_token_file_that_cannot_be_decoded_is_refused_without_showing_it(root):
    auth = os.path.join(root, "auth")
    with open(auth, "wb") as f:
        f.write(b"tok-Secret-\xff\xfe-x")
    with pytest.raises(UnicodeError) as raised:
        APIClient()
    assert str(raised.value) == "登录凭据文件 %s 无法以 UTF-8 解码" % auth
    assert_hidden(raised.value, "tok-Secret")


@pytest.fixture
def elsewhere():
    """Another host a redirect points to: it must never hear from us."""
    from support.fake_sdk import FakeSDK

    other = FakeSDK()
    other.require_auth = False
    other.add_user("alice", "pw")
    other.answer("instruments", "the other host's answer")
    yield other
    other.close()


@pytest.mark.parametrize("status", [302, 307, 308])
@pytest.mark.parametrize("step", ["login", "refresh", "operation"])
def test_redirects_are_refused_and_nothing_more_is_sent(fake_sdk, root, elsewhere, step, status):
    fake_sdk.add_user("alice", "pw")
    c = APIClient(base_url=fake_sdk.url)
    c._refresh_token = fake_sdk.issue_token()
    if step == "operation":
        c._get_token()
    fake_sdk.redirect("instruments" if step == "operation" else "login",
                      elsewhere.url + ("api/sdk_instruments" if step == "operation" else "login"), status)
    before = c._refresh_token
    with pytest.raises(APIException, match="重定向.*%d" % status):
        if step == "login":
            c.login("alice", "pw")
        elif step == "refresh":
            c._get_token()
        else:
            c.instruments(_timeout_retry=3)
    assert elsewhere.calls() == []
    assert len(fake_sdk.calls("instruments" if step == "operation" else "login")) == 1
    assert c._refresh_token == before and os.listdir(root) == []


@pytest.mark.parametrize("notice, content", [(ABSENT, "old"), (None, "old"), ("", ""), ("请及时续费", "请及时续费")])
def test_notices_of_login_and_refresh(fake_sdk, root, notice, content):
    fake_sdk.add_user("alice", "pw")
    fake_sdk.notice = notice
    path = os.path.join(root, "notice")
    c = APIClient(base_url=fake_sdk.url)
    for step in (lambda: c.login("alice", "pw"), c._get_token):
        with open(path, "w") as f:
            f.write("old")
        step()
        with open(path, encoding="utf-8") as f:
            assert f.read() == content


def test_access_token_memo(fake_sdk, client, root):
    login_token = client._refresh_token
    first = client._get_token()
    assert client._get_token() == first == client._refresh_token != login_token
    assert [c.json for c in fake_sdk.calls("login")] == [{"passport": login_token, "action": "refresh"}]
    assert not os.path.exists(os.path.join(root, "auth"))   # a refresh never writes it
    # One entry for all clients: another client's refresh evicts this one's.
    other = APIClient(base_url=fake_sdk.url)
    other._refresh_token = fake_sdk.issue_token()
    other._get_token()
    again = client._get_token()
    assert again != first and fake_sdk.calls("login")[-1].json["passport"] == first


@pytest.mark.parametrize("refusal", [{"meta": {"code": 401, "message": "expired"}, "data": {}},
                                     {"meta": {"code": "200"}, "data": {"token": "t"}}])
def test_refused_refresh_memoises_nothing(fake_sdk, client, refusal):
    token = client._refresh_token
    fake_sdk.answer_login(refusal, action="refresh")
    with pytest.raises(APIException) as err:
        client._get_token()
    assert err.value.args == (AUTH_FAILED,) and client._refresh_token == token
    # The code in the body decides, not the HTTP status.
    fake_sdk.answer_login({"meta": {"code": 200}, "data": {"token": "fresh"}}, action="refresh", status=500)
    assert client._get_token() == "fresh"
    assert [c.json["passport"] for c in fake_sdk.calls("login")] == [token, token]


def test_access_token_expires_after_7200_seconds(fake_sdk, temp_home):
    token = fake_sdk.issue_token()
    # The memo's clock, replaced before the module makes the memo.
    got = temp_home.python_json(
        "import json\n"
        "import cachetools.func as f\n"
        "clock = [1000.0]\n"
        "d = list(f.ttl_cache.__defaults__); d[2] = lambda: clock[0]; f.ttl_cache.__defaults__ = tuple(d)\n"
        "from zantrix.mod.kelpo.utils.callwire import APIClient\n"
        "c = APIClient(base_url=%r)\n"
        "c._refresh_token = %r\n"
        "a = c._get_token(); clock[0] += 10; b = c._get_token()\n"
        "clock[0] += 7189; c2 = c._get_token(); clock[0] += 2; d = c._get_token()\n"
        "print(json.dumps([a, b, c2, d]))" % (fake_sdk.url, token))
    assert got[0] == got[1] == got[2] != got[3]
    assert [c.json["passport"] for c in fake_sdk.calls("login")] == [token, got[0]]


def test_login_as_another_account_takes_effect_at_once(fake_sdk, client):
    fake_sdk.add_user("bob", "pw")
    fake_sdk.answer("instruments", [])
    client.instruments()
    client.login("bob", "pw")
    bob = fake_sdk.tokens[-1]
    client.instruments()
    refreshes = [c.json["passport"] for c in fake_sdk.calls("login") if c.json["action"] == "refresh"]
    assert refreshes[-1] == bob
    assert fake_sdk.calls("instruments")[-1].header("Authorization") == "Bearer " + client._refresh_token


def test_logout_logs_the_process_out(fake_sdk, root):
    fake_sdk.add_user("alice", "pw")
    fake_sdk.answer("instruments", [])
    c = APIClient(base_url=fake_sdk.url)
    c.login("alice", "pw")
    c.instruments()
    assert c.logout() is None
    assert not os.path.exists(c._token_file) and c._refresh_token is None
    sent = len(fake_sdk.requests)
    with pytest.raises(APIException) as err:
        c.instruments()
    assert err.value.args == (NOT_LOGGED_IN,) and len(fake_sdk.requests) == sent
    assert c.logout() is False


def test_secrets_stay_out_of_logs_and_reprs(fake_sdk, root, caplog):
    caplog.set_level(logging.DEBUG)
    fake_sdk.add_user("alice", "pa55-word")
    fake_sdk.answer("instruments", [])
    c = APIClient(base_url=fake_sdk.url)
    c.login("alice", "pa55-word")
    c.instruments()
    passport = fake_sdk.calls("login")[0].json["passport"]
    shown = caplog.text + repr(c) + str(c) + repr(c.instruments)
    for secret in ["pa55-word", passport] + fake_sdk.tokens:
        assert secret not in shown


def test_the_module_client_attached_to_the_fake(fake_sdk, settings_home, monkeypatch):
    from zantrix.mod.kelpo.utils.callwire import qz_api

    fake_sdk.attach(qz_api, monkeypatch)
    fake_sdk.answer("side_hdf_vault", pd.DataFrame({"symbol": ["000001.XSHE"]}), format="pickle")
    got = qz_api.side_hdf_vault(sql="c2VsZWN0")
    assert list(got["symbol"]) == ["000001.XSHE"]
    assert fake_sdk.calls("side_hdf_vault")[0].kwargs == {"sql": "c2VsZWN0"}


# ---- argument errors -------------------------------------------------------------

PYTHON_CLIENT = reference("""
import cachetools.func

class APIClient:
    def __init__(self, encoding="utf-8", base_url=None): pass
    @cachetools.func.ttl_cache(maxsize=1, ttl=7200)
    def _get_token(self): pass
    def login(self, username, password): pass
    def logout(self): pass
    def _compose_url(self, path): pass
    def _handle_response(self, response): pass
    def _request(self, _method="POST", _path="", _headers={}, _timeout=10, _timeout_retry=1, **kwargs): pass
    def __getattr__(self, func): pass
""", "APIClient")


@pytest.mark.parametrize("call", [
    lambda C, c: C("utf-8", None, "secret"),
    lambda C, c: C(encodin="secret"),
    lambda C, c: C(base_url="secret", encoding="secret", extra="secret"),
    lambda C, c: C.login(),
    lambda C, c: c.login(username="alice", passwd="secret"),
    lambda C, c: c.login("alice"),
    lambda C, c: c.login("alice", "secret", "secret"),
    lambda C, c: c.login("secret", username="secret"),
    lambda C, c: c.logout("secret"),
    lambda C, c: c.logout(force="secret"),
    lambda C, c: c._get_token("secret"),
    lambda C, c: c._compose_url(),
    lambda C, c: c._compose_url("secret", "secret"),
    lambda C, c: c._compose_url(pth="secret"),
    lambda C, c: c._handle_response(),
    lambda C, c: c._handle_response(respons="secret"),
    lambda C, c: c._request("POST", "p", {}, 1, 1, "secret"),
    lambda C, c: c._request("secret", _method="secret"),
    lambda C, c: C._request(),
    lambda C, c: C._request(c, self="secret"),
    lambda C, c: c.__getattr__(),
    lambda C, c: c.__getattr__("instruments", "secret"),
])
def test_argument_errors_are_pythons_and_show_no_value(fake_sdk, root, call):
    got = argument_error(lambda: call(APIClient, APIClient(base_url=fake_sdk.url)))
    assert got == argument_error(lambda: call(PYTHON_CLIENT, PYTHON_CLIENT()))
    assert "secret" not in got
    assert fake_sdk.calls() == []


def test_positional_arguments_to_an_operation_name_the_collision(fake_sdk, client):
    import functools

    python = PYTHON_CLIENT()
    for name, entry in APIClient.request_methods.items():
        got = argument_error(lambda: getattr(client, name)("secret"))
        assert got == argument_error(lambda: functools.partial(python._request, **entry)("secret"))
        assert "secret" not in got
    assert fake_sdk.calls() == []
