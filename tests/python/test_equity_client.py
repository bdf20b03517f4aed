"""The stock gateway client against the fake gateway: the module's
GatewaySession is replaced by a wrapper that records the address asked for
and connects the session stand-in to the fake."""
import pytest

from zantrix.mod.kelpo.utils import paths
from zantrix.mod.tradeapi.sdk import client, equity_client
from zantrix.mod.tradeapi.sdk.equity_client import GatewayClient

STEPS = ["protocol_comfirm", "protocol_auth", "client_auth", "client_login"]


@pytest.fixture
def gateway(fake_gateway, monkeypatch, settings_home):
    asked = []

    def session(host, port, **kw):
        asked.append((host, port, kw))
        return client.GatewaySession(*fake_gateway.address, **kw)

    monkeypatch.setattr(equity_client, "GatewaySession", session)
    fake_gateway.asked = asked
    return fake_gateway


def test_client_keeps_account_before_the_base_runs(monkeypatch):
    seen = []

    def base_init(self, *args, **kwargs):
        seen.append((getattr(self, "account_id", None), args, kwargs))

    monkeypatch.setattr(client.GatewayClient, "__init__", base_init)
    c = GatewayClient("310000123")
    d = GatewayClient(account_id=["any", "value"])
    assert seen == [("310000123", (None, None, None, None), {}), (["any", "value"], (None, None, None, None), {})]
    assert c.account_id == "310000123" and d.account_id == ["any", "value"]
    assert isinstance(c, client.GatewayClient)
    with pytest.raises(TypeError):
        GatewayClient()
    with pytest.raises(TypeError):
        GatewayClient("a", "b")


def test_base_errors_reach_the_caller(monkeypatch):
    def broken(self, *args):
        raise RuntimeError("base failed")

    monkeypatch.setattr(client.GatewayClient, "__init__", broken)
    with pytest.raises(RuntimeError, match="base failed"):
        GatewayClient("1")


@pytest.mark.parametrize("kw", [{}, {"timeout": 5.0, "codec": "lz4"}])
def test_make_session_runs_the_steps_in_order(gateway, kw):
    c = GatewayClient("310000123")
    assert c.setup == (None, None, None, None) and gateway.connections == 0  # no session until asked
    s = c._make_session(**kw)
    assert isinstance(s, client.GatewaySession)
    assert gateway.asked == [("127.0.0.1", 9999, kw)]
    assert gateway.steps == [(n, []) for n in STEPS[:3]] + [("client_login", [paths.USER_ID, "zantrix"])]
    assert s.options == {k: v for k, v in kw.items() if k != "timeout"}
    assert c._make_session() is not s and gateway.connections == 2  # a new session each time, not kept
    with pytest.raises(TypeError):
        c._make_session("positional")


def test_base_asks_for_its_session_through_the_hook(gateway):
    c = GatewayClient("1")
    assert c.session is c.session
    assert gateway.step_names() == STEPS


def test_refused_step_stops_the_set_up(gateway, monkeypatch):
    calls = []
    monkeypatch.setattr(equity_client, "get_user_id", lambda: calls.append(1) or "u1")
    gateway.refuse("protocol_auth", "bad protocol key")
    with pytest.raises(client.GatewayRefused, match="protocol_auth: bad protocol key"):
        GatewayClient("1")._make_session()
    assert gateway.step_names() == ["protocol_comfirm", "protocol_auth"] and calls == []


def test_user_id_is_asked_once_after_client_auth(gateway, monkeypatch):
    order = []
    monkeypatch.setattr(equity_client, "get_user_id", lambda: order.append(gateway.step_names()[:]) or "u-77")
    GatewayClient("1")._make_session()
    assert order == [STEPS[:3]]
    assert gateway.steps[-1] == ("client_login", ["u-77", "zantrix"])


def test_user_id_errors_reach_the_caller(gateway, monkeypatch):
    def broken():
        raise LookupError("no user")

    monkeypatch.setattr(equity_client, "get_user_id", broken)
    with pytest.raises(LookupError, match="no user"):
        GatewayClient("1")._make_session()
    assert gateway.step_names() == STEPS[:3]


def test_login_text_comes_from_the_settings(gateway, settings_home):
    settings_home.write_config("tradeapi:\n  gateway_login: desk-7\n")
    GatewayClient("1")._make_session()
    settings_home.write_config("tradeapi: {}\n")
    from zantrix.mod.kelpo import setting
    setting.confile.conf = None  # the file changed: read it afresh
    GatewayClient("1")._make_session()
    logins = [args for step, args in gateway.steps if step == "client_login"]
    assert logins == [[paths.USER_ID, "desk-7"], [paths.USER_ID, "zantrix"]]


def test_names_and_signatures():
    import inspect

    assert GatewayClient.__module__ == "zantrix.mod.tradeapi.sdk.equity_client"
    assert GatewayClient.__bases__ == (client.GatewayClient,)
    assert str(inspect.signature(GatewayClient)) == "(account_id)"
    assert str(inspect.signature(GatewayClient._make_session)) == "(self, **kw)"
