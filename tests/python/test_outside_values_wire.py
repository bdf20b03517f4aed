"""Outside values in the service client, its restricted unpicklers, the
shared time conversion, the live feed's answers and the gateway codecs: an
address or a name a crafted pickle carries that UTF-8 cannot hold, a number
or a kind named in a refusal, an answer of the wrong kind.  Each fails as the
same Python code would fail, with the system's own text where it has one,
never with a binding library's "Unable to cast" or "incompatible function
arguments"."""
import io
import struct
import types

import pytest
from pandas.errors import OutOfBoundsDatetime

from support.quotes import futures_instrument, stock_instrument
from test_live_feed import ranged
from zantrix.devprobe import chain
from zantrix.mod.kelpo.utils import callwire
from zantrix.mod.kelpo.utils.callwire import APIClient
from zantrix.mod.stock.data import live_feed as lf
from zantrix.mod.tradeapi.sdk.protogen import wire_schema
from zantrix.utils.exception import APIException

ODD = "\udc80"


def text_op(opcode, text):
    # BINUNICODE: pickle reads its text with surrogatepass, so a crafted
    # stream can hand find_class (and any call) a lone surrogate
    raw = text.encode("utf-8", "surrogatepass")
    return opcode + struct.pack("<I", len(raw)) + raw


def stack_global(module, name):
    return b"\x80\x04" + text_op(b"X", module) + text_op(b"X", name) + b"\x93."


def codecs_call(encoding):
    return b"\x80\x02c_codecs\nencode\n" + text_op(b"X", "x") + text_op(b"X", encoding) + b"\x86R."


def plain_load(data):
    return callwire._PlainUnpickler(io.BytesIO(data)).load()


UNPICKLE_CASES = {
    # the allow-list never holds such a name: refused, the name escaped
    "a module name with a lone surrogate": (lambda: plain_load(stack_global("os" + ODD, "system")),
                                            "应答数据含有不允许的类型: os\\udc80.system"),
    "a class name with a lone surrogate": (lambda: plain_load(stack_global("builtins", "se" + ODD + "t")),
                                           "应答数据含有不允许的类型: builtins.se\\udc80t"),
    "find_class asked with names that are no text": (
        lambda: callwire._PlainUnpickler(io.BytesIO(b"")).find_class(1, None), "应答数据含有不允许的类型: 1.None"),
    "_codecs.encode to an encoding with a lone surrogate": (
        lambda: plain_load(codecs_call("latin" + ODD)), "应答数据含有不允许的类型: _codecs.encode(..., latin\\udc80)"),
}


@pytest.mark.parametrize("case", UNPICKLE_CASES)
def test_restricted_unpickler_outside_names(case):
    import pickle

    call, text = UNPICKLE_CASES[case]
    with pytest.raises(pickle.UnpicklingError) as info:
        call()
    assert str(info.value) == text


def test_restricted_unpickler_still_takes_latin1_bytes():
    assert plain_load(codecs_call("latin1")) == b"x"


def test_service_address_utf8_cannot_hold_is_refused_before_sending(settings_home, monkeypatch):
    import requests

    settings_home.make_root()
    sent = []
    monkeypatch.setattr(requests, "request", lambda *a, **k: sent.append(a))
    c = APIClient(base_url="https://127.0.0.1:8000/sdk" + ODD + "/")
    with pytest.raises(APIException, match="https"):
        c._compose_url("api/sdk_instruments")
    with pytest.raises(APIException, match="https"):
        c.instruments()
    assert sent == []


# ---- the shared time conversion ---------------------------------------------------------------


class BigInt(int):
    def __str__(self):
        return "big" + ODD


class Meta(type):
    @property
    def __name__(cls):
        return "Odd" + ODD


class OddKind(metaclass=Meta):
    pass


NOT_A_TIME = "时间应为 datetime、date、Timestamp、datetime64 或 int 类型, 收到的是 "

TIME_CASES = {
    # pandas' text names the number by its digits
    "an int subclass beyond 64 bits": (BigInt(2 ** 70), OutOfBoundsDatetime,
                                       "Out of bounds nanosecond timestamp 1180591620717411303424"),
    "a bool": (True, TypeError, NOT_A_TIME + "bool"),
    "a text": ("2024-01-02", TypeError, NOT_A_TIME + "str"),
    # type(value).__name__ as it is
    "a kind whose name has a lone surrogate": (OddKind(), TypeError, NOT_A_TIME + "Odd" + ODD),
}


@pytest.mark.parametrize("case", TIME_CASES)
def test_time_conversion_refusals(case):
    value, kind, text = TIME_CASES[case]
    with pytest.raises(kind) as info:
        chain.to_ns(value)
    assert str(info.value) == text


def test_position_days_of_a_held_time_that_is_no_time():
    import datetime

    import standin
    from zantrix.mod.stock.position_model.equity_book import EquityBook

    env = standin.new_env()
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 2, 9, 31)
    pos = EquityBook("000001.XSHE")
    pos._position_days = OddKind()
    with pytest.raises(TypeError) as info:
        pos.position_days
    assert str(info.value) == NOT_A_TIME + "Odd" + ODD


# ---- answers of the wrong kind, and the gateway codecs' kind refusals -------------------------------


def request_answering(request, answer):
    request = ranged(request)
    request.qz_api = types.SimpleNamespace(corvane_request=lambda service, url, data: answer)
    return request


class Described:
    def __init__(self, full_name):
        self.DESCRIPTOR = types.SimpleNamespace(full_name=full_name)

    def SerializeToString(self):
        return b"body"


KIND_CASES = {
    "a stock answer that is no bytes": (
        lambda: request_answering(lf.StockBaseDataRequest(stock_instrument()), 5).handle_minute(),
        "行情应答应为 bytes 类型, 收到的是 int"),
    "a futures answer that is no text": (
        lambda: request_answering(lf.FutureBaseDataRequest(futures_instrument()), [1]).handle_minute(),
        "期货行情应答应为 str 或 bytes 类型, 收到的是 list"),
    "a message type name that is no text": (lambda: wire_schema.encode(Described(5)),
                                          "消息类型的 full_name 应为 str 类型, 收到的是 int"),
    "a DES token that is no text": (lambda: des_encode(b"data", 5), "DES 密钥应为 str 类型, 收到的是 int"),
}


def des_encode(data, token):
    from zantrix.mod.tradeapi.sdk.common import encryption

    return encryption.EncryptionDesBase64.encode(data, token)


@pytest.mark.parametrize("case", KIND_CASES)
def test_wrong_kinds_are_type_errors_in_the_one_style(case):
    call, text = KIND_CASES[case]
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_message_type_names_reach_the_header_as_their_utf8():
    assert wire_schema.encode(Described("a.B")) == struct.pack("<I", 4) + b"a.B\0body"
    with pytest.raises(UnicodeEncodeError):
        wire_schema.encode(Described("a" + ODD))


def test_trade_log_number_of_a_wrong_kind():
    from test_statistics import Host, rec

    record = rec("A", 10, 100)
    record["trade_value"] = "100"
    with pytest.raises(TypeError) as info:
        Host([record]).calcu_symbol_profit()
    assert str(info.value) == "交易记录的 'trade_value' 应为 int 或 float 类型, 收到的是 str"
