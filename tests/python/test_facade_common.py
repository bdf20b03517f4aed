"""The strategy-API functions and their guards."""
import functools
import inspect
import math

import pytest

from qzquant.const import EXECUTION_PHASE
from qzquant.execution_context import ExecutionContext, PhaseError
from qzquant.utils import logger
from qzquant.utils.exception import QZInvalidArgument
from zantrix.mod.kelpo.api import facade_common as api
from zantrix.mod.stock.model import Instrument

PROFILE_MESSAGE = "enable_profile 参数不是 list() 类型"


@pytest.fixture
def run(env):
    env.data_source.add_instrument(Instrument("000300.XSHG", "INDX"))
    return env


def resume(env, on=True):
    env.config.base.resume_mode = on


def test_export_list_and_names():
    assert api.__all__ == ["enable_profile", "set_benchmark", "record", "record_json"]
    for name in api.__all__:
        fn = getattr(api, name)
        assert fn.__name__ == name and fn.__qualname__ == name and fn.__module__ == api.__name__
    assert api.set_benchmark.__doc__ == "设置基准"
    assert str(inspect.signature(api.set_benchmark)) == "(order_book_id)"
    assert str(inspect.signature(api.enable_profile)) == "(func_list=[])"
    assert str(inspect.signature(api.record)) == "(**kwargs)"


def test_enable_profile_without_a_list_uses_the_one_default_list(run):
    api.enable_profile()
    first = run.config.extra.profiler_functions
    assert run.config.extra.enable_profiler is True and first == []
    run.config.extra.profiler_functions = None
    api.enable_profile()
    assert run.config.extra.profiler_functions is first


def test_enable_profile_keeps_the_strategys_own_list(run):
    class Funcs(list):
        pass

    funcs = Funcs([len])
    api.enable_profile(func_list=funcs)
    funcs.append(abs)
    assert run.config.extra.profiler_functions is funcs


@pytest.mark.parametrize("bad", [(len,), {len}, "len", None])
def test_enable_profile_refuses_anything_but_a_list(run, bad):
    assert api.enable_profile(bad) is None
    assert logger.user_normal_log.messages("error") == [PROFILE_MESSAGE]
    assert run.config.extra.enable_profiler is False and run.config.extra.profiler_functions == []


@pytest.mark.parametrize("args", [(), ([len],), ((len,),), ([1], [2]), ("x", "y", "z")])
def test_enable_profile_does_nothing_in_resume_mode(run, args):
    resume(run)
    assert api.enable_profile(*args) is None
    assert run.config.extra.enable_profiler is False and logger.user_normal_log.records == []


def test_enable_profile_refuses_two_arguments_outside_resume_mode(run):
    with pytest.raises(TypeError):
        api.enable_profile([1], [2])
    assert run.config.extra.enable_profiler is False


def test_set_benchmark_during_init_sets_it_and_notes_it_once(run):
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        assert api.set_benchmark(order_book_id="000300.XSHG") is None
    assert run.config.base.benchmark == "000300.XSHG"
    assert logger.user_normal_log.records == [("info", "000300.XSHG", {})]


def test_set_benchmark_passes_the_keyword_type_to_in_log(run, monkeypatch):
    calls = []

    class Spy:
        def info(self, *args, **kwargs):
            calls.append((args, kwargs))

    monkeypatch.setattr(api, "in_log", Spy())
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        api.set_benchmark("000300.XSHG")
    assert calls == [(("000300.XSHG",), {"type": "BENCHMARK"})]


def test_set_benchmark_with_an_unknown_instrument_changes_nothing(run):
    with ExecutionContext(EXECUTION_PHASE.ON_INIT), pytest.raises(QZInvalidArgument, match="set_benchmark"):
        api.set_benchmark("NOPE")
    assert run.config.base.benchmark is None and logger.user_normal_log.records == []


def test_set_benchmark_in_resume_mode_during_init_does_nothing_at_all(run):
    resume(run)
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        assert api.set_benchmark("NOPE") is None      # not even checked
    assert run.config.base.benchmark is None and logger.user_normal_log.records == []


@pytest.mark.parametrize("resume_on", [False, True])
@pytest.mark.parametrize("phase", [EXECUTION_PHASE.GLOBAL, EXECUTION_PHASE.ON_BAR])
def test_set_benchmark_outside_init_is_refused_before_the_resume_guard(run, resume_on, phase):
    resume(run, resume_on)
    with ExecutionContext(phase), pytest.raises(PhaseError, match="set_benchmark"):
        api.set_benchmark("000300.XSHG")
    assert run.config.base.benchmark is None


def test_record_merges_keywords_in_place(run):
    api.record(a=1)
    first = run.record_dict
    api.record(b=2)
    api.record(a=3)
    assert run.record_dict == {"a": 3, "b": 2} and run.record_dict is first


@pytest.mark.parametrize("before", [None, {}])
def test_record_replaces_an_empty_or_missing_mapping(run, before):
    run.record_dict = before
    api.record()
    assert run.record_dict == {} and run.record_dict is not before


def test_record_without_keywords_keeps_entries(run):
    run.record_dict = {"a": 1}
    kept = run.record_dict
    api.record()
    assert run.record_dict is kept and kept == {"a": 1}


def test_record_keeps_the_callers_mapping_apart(run):
    mine = {"a": 1}
    api.record(**mine)
    run.record_dict["a"] = 2
    assert mine == {"a": 1}


def test_record_before_the_environment_exists_does_nothing():
    assert api.record(a=1) is None and api.record_json(a=1) is None


@pytest.mark.parametrize("fn", [api.record, api.record_json])
def test_record_refuses_positional_arguments(run, fn):
    with pytest.raises(TypeError):
        fn({"a": 1})
    assert run.record_dict is None


@pytest.mark.parametrize("value, text", [
    ([1, 2], "[1, 2]"),
    ({"k": "中", "n": None}, '{"k": "\\u4e2d", "n": null}'),
    ("𝄞", '"\\ud834\\udd1e"'),
    (math.nan, "NaN"),
    (-math.inf, "-Infinity"),
    ((1, True), "[1, true]"),
])
def test_record_json_records_the_json_text(run, value, text):
    api.record_json(v=value)
    assert run.record_dict == {"v": text}


def test_record_json_records_nothing_when_a_value_cannot_be_encoded(run):
    with pytest.raises(TypeError):
        api.record_json(a=1, b=object())
    assert run.record_dict is None


def test_record_json_goes_through_the_modules_record(run, monkeypatch):
    seen = []
    monkeypatch.setattr(api, "record", lambda **kw: seen.append(kw))
    api.record_json(a=[1], b="x")
    assert seen == [{"a": "[1]", "b": '"x"'}] and run.record_dict is None


@pytest.mark.parametrize("guard, runs_when", [
    (api.resume_mode_noeffect, False),
    (api.backtest_mode_noeffect, True),
])
def test_guards_read_the_flag_at_each_call(run, guard, runs_when):
    calls = []

    def body(*args, **kwargs):
        """help"""
        calls.append((args, kwargs))
        return "ran"

    body.tag = "kept"
    guarded = guard(body)
    assert (guarded.__name__, guarded.__doc__, guarded.__wrapped__, guarded.tag) == ("body", "help", body, "kept")
    results = []
    for flag in (False, True, False):
        resume(run, flag)
        results.append(guarded(1, k=2))
    assert results == ["ran" if flag == runs_when else None for flag in (False, True, False)]
    assert calls == [((1,), {"k": 2})] * results.count("ran")


def test_a_guarded_functions_error_passes_through_unchanged(run):
    err = LookupError("mine")

    def body():
        raise err

    with pytest.raises(LookupError) as caught:
        api.resume_mode_noeffect(body)()
    assert caught.value is err


def test_a_guard_without_environment_fails_before_the_function_runs():
    ran = []
    with pytest.raises(AttributeError):
        api.resume_mode_noeffect(lambda: ran.append(1))()
    assert ran == []


def test_guarded_function_binds_as_a_method(run):
    class Box:
        @api.resume_mode_noeffect
        def who(self):
            return self

    box = Box()
    assert box.who() is box


def test_export_as_api_lists_the_name_and_wraps_it(monkeypatch):
    monkeypatch.setattr(api, "__all__", list(api.__all__))
    wrapped = []
    monkeypatch.setattr(api, "decorate_api_exc", lambda f: wrapped.append(f) or functools.partial(f))

    def strategy_helper():
        return 7

    out = api.export_as_api(strategy_helper)
    assert api.__all__[-1] == "strategy_helper" and wrapped == [strategy_helper] and out() == 7


def test_noop_accepts_anything():
    assert api.noop() is None and api.noop(1, 2, x=3) is None
