"""The real-time trading mod on the stand-in framework: start-up, the trade
log (opening records, fills, setting a former log aside) and the forwarding
of fills through the relay, with real Trade fills and real positions."""
import datetime
import json
import os
import re

import pytest

from qzquant.api import api_base
from qzquant.environment import Config
from qzquant.events import EVENT
from qzquant.interface import AbstractMod
from qzquant.utils.disk_persist_provider import DiskPersistProvider
from qzquant.utils.logger import system_log, user_system_log
from support.realtime_run import OrderTaker
from support.trade_log import log_host, read_trade_log
from zantrix.mod.realtime import equity_facade
from zantrix.mod.realtime import mod as mod_module
from zantrix.mod.realtime.dealing_relay import DealingRelay
from zantrix.mod.realtime.mod import RealtimeTradeMod

DAY = '"dt": "2024-01-02 00:00:00"'


def opening(i, code, price, amount, op, value):
    return ('{"asset_code": "%s", "trade_price": %s, "trade_amount": %s, "operation_type": "%s", "cost": null, '
            '"trade_value": %s, "order_id": "%d", %s, "commissions": 0, "symbol_ty": "INIT"}'
            % (code, price, amount, op, value, i, DAY))


# --- construction and start-up ---------------------------------------------

def test_class_and_construction():
    assert RealtimeTradeMod.__bases__ == (AbstractMod,)
    members = [n for n in vars(RealtimeTradeMod) if n in
               ("__init__", "start_up", "_process_init", "_signal_execute", "tear_down")]
    assert members == ["__init__", "start_up", "_process_init", "_signal_execute", "tear_down"]
    assert vars(RealtimeTradeMod()) == {"_env": None, "_persist_path": None, "_signal_mode": True}


def test_start_up_binds_listens_and_publishes(realtime_run, tmp_path):
    run = realtime_run()
    api = OrderTaker(1)
    mod = run.start(trade_api=api, signal_mode="on")
    env = run.env
    assert vars(mod) == {"_env": env, "_persist_path": str(run.persist_path), "_signal_mode": "on"}
    relay = env._dealing_relay
    assert type(relay) is DealingRelay and relay.trade_api is api and relay.signal_mode == "on"
    assert isinstance(env.persist_provider, DiskPersistProvider) and env.persist_provider.path == str(run.persist_path)
    assert env.event_bus.listeners(EVENT.POST_USER_INIT) == [mod._process_init]
    assert env.event_bus.listeners(EVENT.TRADE) == [mod._signal_execute]
    assert api_base.exported == {"sync_trade_api": equity_facade.sync_trade_api}
    assert mod.tear_down("EXIT_SUCCESS") is None and mod.tear_down(1, RuntimeError("x")) is None


@pytest.mark.parametrize("persist_path", ["", None])
def test_no_persist_path_installs_no_provider(realtime_run, persist_path):
    run = realtime_run()
    run.start(persist_path=persist_path)
    assert run.env.persist_provider is None


@pytest.mark.parametrize("missing, kept", [
    ("persist_path", {"_persist_path": None, "_signal_mode": True}),
    ("signal_mode", {"_persist_path": "p", "_signal_mode": True}),
    ("trade_api", {"_persist_path": "p", "_signal_mode": "on"}),
])
def test_a_missing_setting_fails_start_up_where_it_is_read(env, missing, kept):
    settings = {"persist_path": "p", "signal_mode": "on", "trade_api": None}
    del settings[missing]
    mod = RealtimeTradeMod()
    with pytest.raises(AttributeError, match=missing):
        mod.start_up(env, Config(settings))
    assert vars(mod) == {"_env": env, **kept}
    assert not hasattr(env, "_dealing_relay") and env.event_bus.listeners(EVENT.TRADE) == []
    assert env.persist_provider is None and api_base.exported == {}


def test_an_empty_list_of_apis_fails_start_up(env):
    with pytest.raises(IndexError):
        RealtimeTradeMod().start_up(env, Config(persist_path="", signal_mode=True, trade_api=[]))
    assert not hasattr(env, "_dealing_relay")


# --- the opening records -----------------------------------------------------

def test_opening_records_byte_exact(realtime_run):
    run = realtime_run()
    run.stock("000001.XSHE", 100, 9.5, 9.75)
    run.stock("600000.XSHG", 0, 7.0, 7.0)                 # nothing held: no record
    run.stock("测试股.XSHE", 300, 12.25, 12.5)
    run.future(long=2, short=1)
    run.start()
    run.init()
    assert run.text() == "\n".join([
        opening(0, "000001.XSHE", 9.5, 100, "BUY", 975.0),
        opening(1, "\\u6d4b\\u8bd5\\u80a1.XSHE", 12.25, 300, "BUY", 3750.0),
        opening(2, "IF2401", 3400.0, 2, "BUY", 2100000.0),
        opening(3, "IF2401", 3450.0, -1, "SALE", -1050000.0),   # a short holding opens as a sale
    ]) + "\n"
    assert read_trade_log(run.log_path)[1]["asset_code"] == "测试股.XSHE"


def test_an_empty_portfolio_leaves_an_empty_log(realtime_run):
    run = realtime_run()
    run.start()
    run.init()
    assert run.text() == ""
    assert os.listdir(run.persist_path) == ["trade_logs"]


def test_a_second_initialisation_sets_the_first_log_aside(realtime_run, monkeypatch):
    run = realtime_run()
    run.stock("000001.XSHE", 100, 9.5, 9.75)
    run.start()
    run.init()
    run.fill("000001.XSHE", 100, 10.0)
    first = run.text()
    run.init()
    run.init()                                          # the same second: a numbered name
    names = sorted(os.listdir(run.persist_path))
    assert names[0] == "trade_logs" and len(names) == 3
    stamp = re.fullmatch(r"trade_logs\.(\d{14})", names[1]).group(1)
    assert names[2] == "trade_logs.%s.1" % stamp or re.fullmatch(r"trade_logs\.\d{14}", names[2])
    with open(os.path.join(run.persist_path, names[1])) as f:
        assert f.read() == first
    assert run.lines() == [opening(0, "000001.XSHE", 9.5, 100, "BUY", 975.0)]


class FixedClock:
    """The mod's `datetime` module with a fixed now()."""

    def __init__(self, stamp):
        self.datetime = type("dt", (), {"now": staticmethod(lambda: stamp)})


def test_set_aside_names_never_overwrite(realtime_run, monkeypatch):
    run = realtime_run()
    monkeypatch.setattr(mod_module, "datetime", FixedClock(datetime.datetime(2024, 1, 3, 15, 0, 1)))
    for name, text in (("trade_logs.20240103150001", "old\n"), ("trade_logs.20240103150001.1", "older\n")):
        (run.persist_path / name).write_text(text)
    (run.persist_path / "trade_logs").write_text("current\n")
    run.start()
    run.init()
    assert (run.persist_path / "trade_logs.20240103150001.2").read_text() == "current\n"
    assert (run.persist_path / "trade_logs.20240103150001").read_text() == "old\n"
    assert (run.persist_path / "trade_logs.20240103150001.1").read_text() == "older\n"
    assert run.text() == ""


def test_a_failed_set_aside_writes_nothing_and_reaches_the_dispatch(realtime_run, monkeypatch):
    run = realtime_run()
    run.stock("000001.XSHE", 100, 9.5, 9.75)
    (run.persist_path / "trade_logs").write_text("kept\n")
    # A stamp that names a folder that does not exist makes the rename fail.
    clock = FixedClock(None)
    clock.datetime.now = staticmethod(lambda: type("t", (), {"strftime": lambda self, f: "no/such"})())
    monkeypatch.setattr(mod_module, "datetime", clock)
    run.start()
    with pytest.raises(FileNotFoundError) as raised:
        run.init()
    assert raised.value.filename == run.log_path
    assert raised.value.filename2 == run.log_path + ".no/such"
    assert run.text() == "kept\n"


def test_opening_records_without_a_persist_path_are_a_warning(realtime_run):
    run = realtime_run()
    run.stock("000001.XSHE", 100, 9.5, 9.75)
    run.start(persist_path=None)
    run.init()
    assert system_log.messages("warning") == ["写入交易日志失败,失败原因: 未配置persist_path"]


def test_an_error_before_the_file_keeps_it(realtime_run):
    run = realtime_run()
    (run.persist_path / "trade_logs").write_text("kept\n")
    run.stock("000001.XSHE", 100, 9.5, 9.75)
    run.env.data_proxy.get_previous_trading_date = lambda d: (_ for _ in ()).throw(LookupError("no calendar"))
    run.start()
    with pytest.raises(LookupError, match="no calendar"):
        run.init()
    assert run.text() == "kept\n" and os.listdir(run.persist_path) == ["trade_logs"]


def test_an_empty_persist_path_writes_in_the_working_folder(realtime_run, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run = realtime_run()
    run.start(persist_path="")
    run.fill("000001.XSHE", 100, 10.0)
    assert len(read_trade_log(tmp_path / "trade_logs")) == 1


# --- fills ---------------------------------------------------------------------

def test_fills_are_appended_and_forwarded(realtime_run):
    run = realtime_run()
    api = OrderTaker(1001, 1002, 1003)
    run.start(trade_api=api)
    run.fill("000001.XSHE", 100, 10.0)                       # before any initialisation: appended
    run.init()
    run.fill("000001.XSHE", -100, 10.5, tax=1.05)
    run.fill("IF2401", -1, 3450.0, commission=1.0)
    lines = run.lines()
    assert lines == [
        '{"symbol_ty": "CUSTOM", "dt": "2024-01-03 09:31:00", "order_id": %d, "asset_code": "000001.XSHE", '
        '"trade_price": 10.5, "commissions": 5.0, "trade_amount": -100, "trade_value": -1050.0, '
        '"operation_type": "SALE", "cost": 1.05}' % json.loads(lines[0])["order_id"],
        lines[1],
    ]
    assert json.loads(lines[1])["margin"] == 0.0 and list(json.loads(lines[1]))[-1] == "margin"
    assert [c for c in api.calls] == [(("000001.XSHE", 100, 10.0), {}), (("000001.XSHE", -100, 10.5), {}),
                                      (("IF2401", -1, 3450.0), {})]
    assert user_system_log.messages("info")[1] == \
        "realtime_trade订单(000001.XSHE 数量:-100 价格:10.5)执行成功,订单编号: 1002"


def test_a_failed_fill_write_is_a_warning_and_the_fill_still_goes(realtime_run, tmp_path):
    run = realtime_run(persist_path=tmp_path / "gone")
    api = OrderTaker(7)
    run.start(trade_api=api)
    run.fill("000001.XSHE", -100, 10.5)
    missing = os.path.join(str(tmp_path / "gone"), "trade_logs")
    assert system_log.messages("warning") == [
        "写入交易日志失败,失败原因: [Errno 2] No such file or directory: %r" % missing]
    assert len(api.calls) == 1 and user_system_log.messages("info")[0].endswith("订单编号: 7")

    run.start(persist_path=None, trade_api=api)
    run.fill("000001.XSHE", -100, 10.5)
    assert system_log.messages("warning")[-1] == "写入交易日志失败,失败原因: 未配置persist_path"
    assert len(api.calls) == 3                          # both started mods forwarded it


def test_an_unreadable_fill_passes_to_the_dispatch(realtime_run):
    run = realtime_run()
    api = OrderTaker(7)
    run.start(trade_api=api)
    with pytest.raises(AttributeError, match="NOPE"):
        run.fill("NOPE", 100, 1.0)
    assert api.calls == [] and not os.path.exists(run.log_path)


FAILED = "realtime_trade订单(000001.XSHE 数量:-100 价格:10.5)执行失败,失败原因: "
PLACED = "realtime_trade订单(000001.XSHE 数量:-100 价格:10.5)执行成功,订单编号: "


@pytest.mark.parametrize("settings, infos, warnings", [
    ({"signal_mode": False, "trade_api": OrderTaker(1)}, [], []),
    ({"signal_mode": 0, "trade_api": None}, [], []),
    ({"trade_api": None}, [], ["暂未绑定trade_api接口, 订单信号执行不生效."]),
    ({"trade_api": OrderTaker(1001)}, [PLACED + "1001"], []),
    ({"trade_api": OrderTaker(RuntimeError("资金不足"))}, [], [FAILED + "资金不足"]),
    ({"trade_api": OrderTaker(None)}, [], [FAILED + "未返回订单编号"]),
    ({"trade_api": object()}, [], [FAILED + "'object' object has no attribute 'order'"]),
    ({"trade_api": [OrderTaker(1001), OrderTaker(1002)]}, [PLACED + "[1001, 1002]"], []),
    ({"trade_api": [OrderTaker(1001), OrderTaker(RuntimeError("网关断开")), OrderTaker(1003)]}, [],
     [FAILED + "1: 1001; 2: 网关断开; 3: 1003"]),
    ({"trade_api": [OrderTaker(None), OrderTaker(1002)]}, [], [FAILED + "1: 未返回订单编号; 2: 1002"]),
])
def test_forwarding(realtime_run, settings, infos, warnings):
    run = realtime_run()
    run.start(**settings)
    run.fill("000001.XSHE", -100, 10.5, tax=1.05)
    assert user_system_log.messages("info") == infos
    assert user_system_log.messages("warning") == warnings
    assert len(run.lines()) == 1                             # logged in every mode
    apis = settings["trade_api"] if isinstance(settings["trade_api"], list) else [settings["trade_api"]]
    on = bool(settings.get("signal_mode", True))
    for api in apis:
        if isinstance(api, OrderTaker):
            assert api.calls == ([(("000001.XSHE", -100, 10.5), {})] if on else [])


def test_after_a_failure_the_next_fill_is_handled(realtime_run):
    run = realtime_run()
    api = OrderTaker(RuntimeError("断线"), 1002)
    run.start(trade_api=api)
    run.fill("000001.XSHE", -100, 10.5)
    run.fill("000001.XSHE", -100, 10.5)
    assert user_system_log.messages("warning") == [FAILED + "断线"]
    assert user_system_log.messages("info") == [PLACED + "1002"]


def test_a_failing_success_line_is_a_failed_forward(realtime_run, monkeypatch):
    run = realtime_run()
    run.start(trade_api=OrderTaker(1))
    real = user_system_log.info
    monkeypatch.setattr(user_system_log, "info", lambda text: (_ for _ in ()).throw(ValueError("log full")))
    run.fill("000001.XSHE", -100, 10.5)
    monkeypatch.setattr(user_system_log, "info", real)
    assert user_system_log.messages("warning") == [FAILED + "log full"]


def test_an_interrupt_while_forwarding_passes_on(realtime_run):
    run = realtime_run()
    run.start(trade_api=OrderTaker(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        run.fill("000001.XSHE", -100, 10.5)


def test_no_relay_on_the_environment_reaches_the_dispatch(realtime_run):
    run = realtime_run()
    run.start(trade_api=OrderTaker(1))
    del run.env._dealing_relay
    with pytest.raises(AttributeError):
        run.fill("000001.XSHE", -100, 10.5)
    assert len(run.lines()) == 1


def test_the_relay_is_looked_up_at_each_fill(realtime_run):
    run = realtime_run()
    run.start(trade_api=None)
    later = OrderTaker(55)
    run.env._dealing_relay = DealingRelay(later)
    run.fill("000001.XSHE", -100, 10.5)
    assert later.calls and user_system_log.messages("info") == [PLACED + "55"]


def test_module_globals_are_looked_up_at_each_call(realtime_run, monkeypatch):
    run = realtime_run()
    run.start(trade_api=OrderTaker(1))
    lines = []
    monkeypatch.setattr(mod_module, "json", type("J", (), {"dumps": staticmethod(
        lambda record, cls: lines.append(cls) or "{}")}))
    run.fill("000001.XSHE", -100, 10.5)
    assert lines == [mod_module.LogEncoder] and run.lines() == ["{}"]


def test_statistics_read_the_log_the_mod_wrote(realtime_run):
    run = realtime_run()
    run.stock("000001.XSHE", 100, 9.5, 9.75)
    run.start()
    run.init()
    run.fill("000001.XSHE", -100, 10.5, commission=1.0, tax=1.05)

    proxy = log_host(run.log_path).calcu_symbol_profit()
    frame = proxy.df("000001.XSHE")
    assert list(frame["总盈亏"]) == [0, pytest.approx(1050.0 - 975.0 - 1.0 - 1.05)]  # opened at its value
