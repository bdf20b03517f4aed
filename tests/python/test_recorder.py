"""The run logs `in_log` and `log`, and the trade-log encoder."""
import datetime
import enum
import json
import math

import pytest

from qzquant.utils import logger
from zantrix.mod.kelpo.utils import recorder
from zantrix.mod.kelpo.utils.recorder import BacktestLog, Log, LogEncoder, ShowLog

NOTICE = "日志条数超过限制,以下日志省略"


@pytest.fixture
def show():
    return ShowLog()


@pytest.fixture
def backtest():
    return BacktestLog()


def written():
    return [(level, msg) for level, msg, _ in logger.user_normal_log.records]


def test_module_objects_and_classes():
    assert recorder.__all__ == ["in_log", "log"]
    assert isinstance(recorder.in_log, BacktestLog) and isinstance(recorder.log, ShowLog)
    assert BacktestLog.__bases__ == (Log,) and ShowLog.__bases__ == (Log,) and Log.__bases__ == (object,)
    assert (Log.topic, Log.has_error, Log.LOG_LIMIT_NUM) == ("Log", False, 10000)
    assert Log.LIMIT_MSG == {"ALL": 0, "INFO": 1, "WARN": 2, "ERROR": 3}
    assert vars(ShowLog()) == {"key": b"", "limited": 0, "log_num": 0, "is_limit": True}
    assert not hasattr(BacktestLog, "warn")
    assert issubclass(LogEncoder, json.JSONEncoder)


def test_fresh_logs_write_through_the_framework_log(show, backtest):
    show.info("i")
    show.warn("w")
    show.error("e")
    backtest.info("000300.XSHG", "ignored", type="BENCHMARK")
    backtest.error({"not": "text"})
    assert written() == [("info", "i"), ("warning", "w"), ("error", "e"),
                         ("info", "000300.XSHG"), ("error", {"not": "text"})]


@pytest.mark.parametrize("args, text", [
    (("a", 1), "a 1"),
    ((), ""),
    ((1.5, None, ["x"]), "1.5 None ['x']"),
])
def test_display_line_is_the_values_joined_by_a_blank(show, args, text):
    show.info(*args, key="ignored")
    show.warn(*args)
    assert [m for _, m in written()] == [text, text]


def test_base_log_operations_are_not_implemented():
    for name in ("info", "error"):
        with pytest.raises(NotImplementedError, match="^log.%s$" % name):
            getattr(Log(), name)("x")


@pytest.mark.parametrize("name, shown", [
    ("WARN", ["warning", "error"]),
    ("error", ["error"]),
    ("Info", ["info", "warning", "error"]),
    ("all", ["info", "warning", "error"]),     # no level of its own: stays at ALL
    ("nonsense", ["info", "warning", "error"]),
])
def test_level_filter(show, name, shown):
    show.set_limited(name)
    show.info("i")
    show.warn("w")
    show.error("e")
    assert [level for level, _ in written()] == shown
    assert show.log_num == (1 if "info" in shown else 0)   # a hidden info line is not counted


def test_only_info_shows_info_lines_again(show):
    show.set_limited("error")
    show.set_limited("all")
    show.info("hidden")
    show.set_limited("INFO")
    show.info("shown")
    assert written() == [("info", "shown")]


def test_level_name_without_lower_case_form_changes_nothing(show):
    with pytest.raises(AttributeError):
        show.set_limited(3, False)
    assert (show.limited, show.is_limit) == (0, True)


def test_info_cap_writes_the_notice_once_and_then_nothing_until_set_key(show):
    for i in range(10002):
        show.info(i)
    msgs = logger.user_normal_log.messages("info")
    assert len(msgs) == 10001 and msgs[9999] == "9999" and msgs[10000] == NOTICE
    show.warn("w")
    show.error("e")                        # warn and error are never capped
    assert written()[-2:] == [("warning", "w"), ("error", "e")]
    show.set_key(b"")
    show.info("again")
    assert written()[-1] == ("info", "again") and show.log_num == 1


def test_cap_switched_off_stops_counting_and_resumes_from_the_old_count(show):
    show.info("a")
    show.info("b")
    show.set_limited("all", False)
    assert show.limited == 0
    show.info("c")
    assert show.log_num == 2
    show.log_num = 10000
    show.info("d")                          # uncapped: written, not counted
    show.set_limited("all", True)
    show.info("e")
    show.info("f")
    assert [m for _, m in written()] == ["a", "b", "c", "d", NOTICE]


@pytest.mark.parametrize("mark", ["run-1", b"\x01", "回测"])
def test_a_mark_silences_both_logs_while_info_lines_are_still_counted(show, backtest, mark):
    for log in (show, backtest):
        log.set_key(mark)
        assert log.key == (mark if isinstance(mark, bytes) else mark.encode("utf-8"))
        log.info("x")
        assert log.set_tofile("run.log") is False
    show.warn("x")
    assert written() == [] and logger.user_normal_log.files == []
    assert show.log_num == 1


@pytest.mark.parametrize("empty", ["", b""])
def test_an_empty_mark_writes_and_routes_to_a_file(show, empty):
    show.set_key("quiet")
    show.set_key(empty)
    show.info("x")
    assert show.set_tofile("run.log") is None        # the framework's log_tofile result
    assert written() == [("info", "x")] and logger.user_normal_log.files == ["run.log"]


@pytest.mark.parametrize("bad", [5, None, "\ud800", bytearray(b"k")])
def test_a_mark_that_cannot_be_bytes_fails_after_resetting_the_count(show, bad):
    show.set_key("old")
    show.info("x")
    show.set_limited("all", False)
    with pytest.raises(Exception, match="^回测标示编码失败！$") as err:
        show.set_key(bad)
    assert type(err.value) is Exception
    assert logger.system_log.messages("error") == ["回测标示编码失败！"]
    assert (show.key, show.log_num, show.is_limit) == (b"old", 0, True)


@pytest.mark.parametrize("make", [ShowLog, BacktestLog])
def test_keyed_error_passes_the_handled_error_on_once(make):
    log = make()
    log.set_key("k")
    with pytest.raises(KeyError, match="first") as err:
        try:
            raise KeyError("first")
        except KeyError:
            log.error("e")
    assert err.value.__traceback__ is not None
    assert log.has_error is True and make.has_error is False
    log.set_key("other")                     # does not clear the flag
    try:
        raise ValueError("second")
    except ValueError:
        log.error("e")                       # quiet now
    assert written() == []


def test_error_with_an_empty_mark(show, backtest):
    with pytest.raises(ZeroDivisionError):
        try:
            1 / 0
        except ZeroDivisionError:
            show.error("failed:", 1)
    try:
        1 / 0
    except ZeroDivisionError:
        backtest.error("noted")              # writes and returns normally
    assert written() == [("error", "failed: 1"), ("error", "noted")]
    assert show.has_error is False


def test_error_outside_any_handler_writes_and_returns(show, backtest):
    # Nothing is being handled, so there is nothing to pass on.
    assert show.error("no handler") is None
    backtest.set_key("k")
    assert backtest.error("keyed") is None and backtest.has_error is True
    assert written() == [("error", "no handler")]


def test_a_value_whose_text_fails_propagates_before_counting(show):
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        show.info("a", Bad())
    assert show.log_num == 0 and written() == []


def test_framework_logger_failure_propagates_after_counting(show, monkeypatch):
    class Broken:
        def info(self, x):
            raise OSError("disk full")

    monkeypatch.setattr(recorder, "user_normal_log", Broken())
    with pytest.raises(OSError, match="disk full"):
        show.info("x")
    assert show.log_num == 1


class Side(enum.Enum):
    BUY = "BUY"


TRADE_LOG_RECORD = {
    "symbol_ty": "CS",
    "dt": datetime.datetime(2024, 1, 2, 9, 31),
    "order_id": 100000012,
    "asset_code": "000001.XSHE",
    "trade_price": 10.25,
    "commissions": 5.0,
    "trade_amount": 300,
    "trade_value": 3075.0,
    "operation_type": "BUY",
    "cost": 3080.0,
    "margin": 0,
}


@pytest.mark.parametrize("changes, field, want", [
    ({}, "dt", "2024-01-02 09:31:00"),
    ({"dt": datetime.datetime(2024, 1, 2, 21, 0, 0, 500)}, "dt", "2024-01-02 21:00:00.000500"),
    ({"dt": datetime.date(2024, 1, 2)}, "dt", "2024-01-02"),
    ({"operation_type": Side.BUY}, "operation_type", "Side.BUY"),
    ({"extra": {"nested": [datetime.time(9, 30)]}}, "extra", {"nested": ["09:30:00"]}),
])
def test_log_encoder_writes_values_without_json_form_as_text(changes, field, want):
    record = dict(TRADE_LOG_RECORD, **changes)
    line = json.dumps(record, cls=LogEncoder)
    back = json.loads(line)
    assert back[field] == want
    assert {k: v for k, v in back.items() if k not in ("dt", field)} == \
        {k: v for k, v in record.items() if k not in ("dt", field)}
    assert isinstance(back["trade_amount"], int) and isinstance(back["cost"], float)


def test_log_encoder_keeps_the_json_library_rules():
    assert json.dumps({"x": math.nan, "y": "中"}, cls=LogEncoder) == '{"x": NaN, "y": "\\u4e2d"}'
    with pytest.raises(TypeError, match="keys must be"):
        json.dumps({(1, 2): 1}, cls=LogEncoder)    # keys never reach default()
    assert LogEncoder().default(b"x") == "b'x'"
