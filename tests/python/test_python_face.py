"""Every compiled module as a user meets it in an interactive session:
documented, introspectable, and answering a wrong call with Python's own
TypeError.

The walk covers every public object whose __module__ is the module itself:
its functions, classes, and the methods and properties defined in each
class's own namespace.  The few members that are meant to differ (an open
argument list, a member without a documentation text) are named below, so a
new one cannot slip in unnoticed."""
import enum
import importlib
import inspect
import os
import pydoc
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _modules():
    """The deliverables, from the build's list (the test-only extensions
    are built elsewhere)."""
    names = []
    with open(os.path.join(ROOT, "src", "modules.cmake"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"\s*zx_(?:native_)?module\((\S+)", line)
            if m:
                names.append(m.group(1))
    return names


MODULES = _modules()

# Callables whose argument list is open by design: any positional and/or
# keyword arguments.
OPEN = {
    "zantrix.mod.kelpo.api.facade_common.noop",
    "zantrix.mod.stock.utils.custom_candle.DateTime",
    "zantrix.mod.stock.data.quick_feed.QuickFeed",
    "zantrix.mod.stock.data.quick_feed.QuickFeed.__new__",
    "zantrix.mod.stock.data.quick_feed.QuickFeed.__init__",
    "zantrix.mod.stock.utils.custom_candle.DateTime.__new__",
    "zantrix.mod.kelpo.utils.recorder.ShowLog.info",
    "zantrix.mod.kelpo.utils.recorder.ShowLog.warn",
    "zantrix.mod.kelpo.utils.recorder.ShowLog.error",
    "zantrix.mod.realtime.dealing_relay.DealingRelay.order",
}

# Members that have no documentation text by design: their tables give a
# text to some members and none to these.
def _named(owner, names):
    return {"{}.{}".format(owner, name) for name in names.split()}


UNDOCUMENTED = {
    "zantrix.mod.kelpo.modules.vxcelery_utils.almanac_kit.getDateCount",
    "zantrix.mod.stock.position_model.forward_book.ForwardBook",  # no class-level help text
} | _named("zantrix.mod.stock.order.Order", "quantity order_book_id side") | _named(
    "zantrix.mod.stock.bar.BarObject",
    "close discount_rate acc_net_value unit_net_value instrument is_trading datetime "  # the bar's fields
    "high_limit low_limit is_st is_paused "  # limits and flags
    "prev_close basis_spread mavg vwap") | _named(
    "zantrix.mod.stock.position_model.equity_book.EquityBook",
    "symbol amount available_amount cost_basis datetime type transaction_cost "  # plain properties
    "last_price pnl market_value cost profit_rate max_profit_rate draw_down position_days") | _named(
    "zantrix.mod.stock.position_model.forward_book.ForwardBook",
    "market_value buy_market_value sell_market_value position_days avg_price profit_rate cost "
    "max_profit_rate draw_down long_cost_basis short_cost_basis long_transaction_cost "
    "short_transaction_cost transaction_cost")

# pybind11's own words, which never reach a user.
PYBIND_TEXTS = ("incompatible function arguments", "Unable to cast", "__init_impl__", "PyCapsule",
                "The following argument types are supported", "Invoked with:")
# A pybind11 signature line: "name(self: object, x: int = 1) -> list".
PYBIND_SIGNATURE = re.compile(r"\w\((?:\*{0,2}\w+: [\w.\[\], ]+(?: = [^,)]*)?(?:, )?)+\) -> ")


@pytest.fixture(autouse=True)
def _all_importable(research_desk):
    """Three modules build their data source when first imported: they come
    up over the sample data root."""


def _module(name):
    return importlib.import_module(name)


def _own(module):
    for name, obj in vars(module).items():
        if not name.startswith("_") and getattr(obj, "__module__", None) == module.__name__:
            if isinstance(obj, type) or callable(obj):
                yield name, obj


# Members of a class body worth a look: public names and the constructors.
_DUNDERS = ("__init__", "__new__", "__call__")
_SLOT_KINDS = (type(object.__init__), type(object.__new__), type(object().__str__))


def _members(cls):
    """(name, kind, object) for the methods and properties defined in the
    class's own namespace; kind is "function" or "property".  Callables made
    elsewhere (a namedtuple's or an Enum's own __new__, a descriptor of
    another module) are theirs to describe."""
    for name, value in vars(cls).items():
        if name.startswith("_") and name not in _DUNDERS:
            continue
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        if isinstance(value, property):
            yield name, "property", value
        elif isinstance(value, type) or isinstance(value, enum.Enum) or isinstance(value, _SLOT_KINDS):
            continue
        elif callable(value) and getattr(value, "__module__", None) == cls.__module__:
            yield name, "function", value


def _walk(module):
    """(path, kind, object, expected qualname) of everything the walk checks."""
    for name, obj in _own(module):
        path = "{}.{}".format(module.__name__, name)
        if isinstance(obj, type):
            yield path, "class", obj, name
            for member, kind, value in _members(obj):
                yield "{}.{}".format(path, member), kind, value, "{}.{}".format(obj.__qualname__, member)
        else:
            yield path, "function", obj, name


def _is_open(sig):
    kinds = [p.kind for p in sig.parameters.values()]
    return inspect.Parameter.VAR_POSITIONAL in kinds and inspect.Parameter.VAR_KEYWORD in kinds and all(
        k in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD) or i == 0
        for i, k in enumerate(kinds)) and len(kinds) <= 3


def _faults(module):
    faults = []
    if not module.__doc__:
        faults.append("{}: no module docstring".format(module.__name__))
    for path, kind, obj, qualname in _walk(module):
        if kind != "property":
            try:
                sig = inspect.signature(obj)
            except (TypeError, ValueError) as e:
                faults.append("{}: no signature ({})".format(path, e))
            else:
                if _is_open(sig) and path not in OPEN:
                    faults.append("{}: open signature {}".format(path, sig))
            if getattr(obj, "__qualname__", None) != qualname:
                faults.append("{}: qualname {!r}".format(path, getattr(obj, "__qualname__", None)))
            if getattr(obj, "__module__", None) != module.__name__:
                faults.append("{}: module {!r}".format(path, getattr(obj, "__module__", None)))
        if not obj.__doc__ and path not in UNDOCUMENTED:
            faults.append("{}: no docstring".format(path))
        if kind != "property":
            text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
            shown = [t for t in PYBIND_TEXTS if t in text]
            if shown or PYBIND_SIGNATURE.search(text):
                faults.append("{}: help shows {}".format(path, shown or PYBIND_SIGNATURE.search(text).group(0)))
    return faults


@pytest.mark.parametrize("name", MODULES)
def test_every_public_object_has_its_python_face(name):
    assert _faults(_module(name)) == []


def test_the_exception_lists_name_real_members():
    """A name left in OPEN or UNDOCUMENTED after its member went away would
    hide nothing: each must still be found by the walk."""
    found = set()
    for name in MODULES:
        module = _module(name)
        found.update(path for path, _, _, _ in _walk(module))
    assert (OPEN | UNDOCUMENTED) - found == set()


# ---- the shared helpers behind every module ------------------------------------------

def test_a_pybind11_function_given_its_face_reads_as_a_python_function():
    from zantrix.devprobe import chain

    f = chain.typed_scale
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
        "typed_scale", "typed_scale", "zantrix.devprobe.chain", "Scales n by f.")
    assert str(inspect.signature(f)) == "(n, f=1.0)"
    assert f(2, 3.0) == 6.0 and f(n=2) == 2.0 and f(4, f=0.5) == 2.0
    text = pydoc.render_doc(f, renderer=pydoc.plaintext)
    assert not [t for t in PYBIND_TEXTS if t in text] and not PYBIND_SIGNATURE.search(text)


@pytest.mark.parametrize("args, kwargs, text", [
    (("x",), {}, "typed_scale() argument 'n' must be int, not str"),
    ((2, "y"), {}, "typed_scale() argument 'f' must be float, not str"),
    ((1.5,), {}, "typed_scale() argument 'n' must be int, not float"),
    ((1, 2, 3), {}, "typed_scale() takes from 1 to 2 positional arguments but 3 were given"),
    ((), {"m": 1}, "typed_scale() got an unexpected keyword argument 'm'"),
    ((), {}, "typed_scale() missing 1 required positional argument: 'n'"),
    ((1,), {"n": 1}, "typed_scale() got multiple values for argument 'n'"),
])
def test_a_value_the_cpp_side_cannot_take_is_refused_in_pythons_words(args, kwargs, text):
    from zantrix.devprobe import chain

    with pytest.raises(TypeError) as e:
        chain.typed_scale(*args, **kwargs)
    assert str(e.value) == text


@pytest.mark.parametrize("name, value, text", [
    ("cast_count", "x", "'str' object cannot be interpreted as an integer"),
    ("cast_count", [1], "'list' object cannot be interpreted as an integer"),
    ("cast_text", 3, "expected str, not int"),
])
def test_a_cast_in_a_body_fails_as_a_type_error_in_pythons_words(name, value, text):
    from zantrix.devprobe import chain

    with pytest.raises(TypeError) as e:
        getattr(chain, name)(value)
    assert str(e.value) == text


# ---- typical argument mistakes ------------------------------------------------------

def _target(path):
    module_name, _, rest = path.partition(":")
    obj = _module(module_name)
    for part in rest.split("."):
        obj = getattr(obj, part)
    return obj


# (callable, positional arguments, keyword arguments, the TypeError's text)
MISTAKES = [
    ("zantrix.mod.kelpo.modules.vxcelery_utils.almanac_kit:getDateRange", (), {"begin": "20200101", "end": "x"},
     "getDateRange() got an unexpected keyword argument 'begin'"),
    ("zantrix.mod.kelpo.modules.vxcelery_utils.almanac_kit:getDateRange", ("20200101",), {},
     "getDateRange() missing 1 required positional argument: 'endTime'"),
    ("zantrix.mod.kelpo.modules.vxcelery_utils.almanac_kit:getDateCount", (1, 2, 3, 4), {},
     "getDateCount() takes from 2 to 3 positional arguments but 4 were given"),
    ("zantrix.mod.kelpo.modules.vxcelery_utils.almanac_kit:prev_trade_day", (), {"mytime": None},
     "prev_trade_day() got an unexpected keyword argument 'mytime'"),
    ("zantrix.mod.kelpo.modules.vxcelery_utils.almanac_kit:getAllTradeDays", ("A", "B"), {},
     "getAllTradeDays() takes from 0 to 1 positional arguments but 2 were given"),
    ("zantrix.mod.kelpo.data._almanac_aids:get_divider_idx", (None,), {},
     "get_divider_idx() missing 1 required positional argument: 'minute_val'"),
    ("zantrix.mod.kelpo.data._almanac_aids:ensure_divider_fdx", (), {},
     "ensure_divider_fdx() missing 4 required positional arguments: 'dividers', 'minute_val', 'offset', and "
     "'match_plus'"),
    ("zantrix.mod.kelpo.data._almanac_aids:previous_bar_idx", (1, 2, 3, 4), {},
     "previous_bar_idx() takes 3 positional arguments but 4 were given"),
    ("zantrix.mod.stock.data.payout_cache:PayoutCache", (1, 2, 3, 4, 5), {},
     "PayoutCache.__init__() takes from 1 to 2 positional arguments but 6 were given"),
    ("zantrix.mod.stock.data.payout_cache:PayoutCache", (), {"size": 3},
     "PayoutCache.__init__() got an unexpected keyword argument 'size'"),
    ("zantrix.mod.stock.data.payout_cache:PayoutCache.get_pre_with_symbol", (None, "a"), {},
     "PayoutCache.get_pre_with_symbol() missing 2 required positional arguments: 'start' and 'end'"),
    ("zantrix.mod.kelpo.utils.shim_kit:retry", (), {"times": 3},
     "retry() got an unexpected keyword argument 'times'"),
    ("zantrix.mod.kelpo.utils.shim_kit:retry_on_result", (), {},
     "retry_on_result() missing 1 required positional argument: 'except_result'"),
    ("zantrix.mod.kelpo.utils.shim_kit:global_cache", (), {"func": len},
     "global_cache() got an unexpected keyword argument 'func'"),
    ("zantrix.mod.kelpo.utils.shim_kit:copy_val", (len, len), {},
     "copy_val() takes 1 positional argument but 2 were given"),
    ("zantrix.mod.kelpo.utils.shim_kit:lazyval", (), {},
     "lazyval.__init__() missing 1 required positional argument: 'get'"),
    ("zantrix.mod.kelpo.utils.shim_kit:ttllazyval", (1, 2), {},
     "ttllazyval.__init__() takes from 1 to 2 positional arguments but 3 were given"),
    ("zantrix.mod.kelpo.utils.shim_kit:lazy_property", (), {"f": len},
     "lazy_property.__init__() got an unexpected keyword argument 'f'"),
    ("zantrix.mod.kelpo.setting:confile.get", (), {},
     "confile.get() missing 1 required positional argument: 'key'"),
    ("zantrix.mod.kelpo.setting:confile.load", (), {"refresh": True},
     "confile.load() got an unexpected keyword argument 'refresh'"),
    ("zantrix.mod.kelpo.utils.recorder:Log", (1,), {},
     "Log.__init__() takes 1 positional argument but 2 were given"),
    ("zantrix.mod.kelpo.utils.recorder:ShowLog", (), {"level": 1},
     "Log.__init__() got an unexpected keyword argument 'level'"),  # ShowLog keeps Log's __init__
    ("zantrix.mod.kelpo.signal_hooks:SignalHooks", (), {},
     "SignalHooks.__init__() missing 1 required positional argument: 'env'"),
    ("zantrix.mod.kelpo.api.facade_common:export_as_api", (), {"function": len},
     "export_as_api() got an unexpected keyword argument 'function'"),
    ("zantrix.mod.kelpo.api.facade_common:record", (1,), {},
     "record() takes 0 positional arguments but 1 was given"),
    ("zantrix.mod.stock.trade:Trade", (1,), {},
     "Trade.__init__() takes 1 positional argument but 2 were given"),
    ("zantrix.mod.stock.order:LimitOrder", (), {},
     "LimitOrder.__init__() missing 1 required positional argument: 'limit_price'"),
    ("zantrix.mod.stock.order:cal_style", (1,), {"styles": 2},
     "cal_style() got an unexpected keyword argument 'styles'"),
    ("zantrix.mod.stock.decider.tax:StockTax", (1, 2), {},
     "StockTax.__init__() takes from 1 to 2 positional arguments but 3 were given"),
    ("zantrix.mod.stock.position_model.forward_book:ForwardBook", (), {"symbol": "x"},
     "ForwardBook.__init__() got an unexpected keyword argument 'symbol'"),
    ("zantrix.mod.stock.position_model.derivs_book:DerivsBook", ("a", "b"), {},
     "DerivsBook.__init__() takes 2 positional arguments but 3 were given"),
    ("zantrix.mod.stock.bar:BarMap", (1,), {},
     "BarMap.__init__() missing 1 required positional argument: 'frequency'"),
    ("zantrix.mod.kelpo.utils.callwire:APIClient", (), {"url": 1},
     "APIClient.__init__() got an unexpected keyword argument 'url'"),
    ("zantrix.mod.kelpo.utils.scrub_kit:factor_clean", (1,), {},
     "factor_clean() missing 1 required positional argument: 'clean_ty'"),
    ("zantrix.mod.analyser.plot:plot_result", (), {"results": {}},
     "plot_result() got an unexpected keyword argument 'results'"),
    ("zantrix.mod.tradeapi.sdk.common.compress:compress_facory", (1, 2), {},
     "compress_facory() takes 1 positional argument but 2 were given"),
    ("zantrix.mod.tradeapi.sdk.vq_client:LumoraClient", ("a", 1, 2), {},
     "LumoraClient.__init__() takes from 1 to 3 positional arguments but 4 were given"),
    ("zantrix.mod.tradeapi.api.dealing_desk:TradeAPI", (), {"accountid": "1"},
     "TradeAPI.__init__() got an unexpected keyword argument 'accountid'"),
    ("zantrix.mod.tradeapi.api.dealing_forwards:DealingForwards", ("b",), {},
     "DealingForwards.__init__() missing 2 required positional arguments: 'account_id' and 'password'"),
    ("zantrix.mod.realtime.dealing_relay:DealingRelay", (), {"api": 1},
     "DealingRelay.__init__() got an unexpected keyword argument 'api'"),
    ("zantrix.mod.realtime.equity_facade:sync_trade_api", (1,), {},
     "sync_trade_api() takes 0 positional arguments but 1 was given"),
    ("zantrix.mod.kelpo.modules.vxcelery_utils.holding_kit:get_holding_scorer", (), {"name": "x"},
     "get_holding_scorer() got an unexpected keyword argument 'name'"),
    ("zantrix.mod.kelpo.modules.vxcelery_utils.HoldingScorer:HoldingScorer", (1,), {},
     "HoldingScorer.__init__() takes 1 positional argument but 2 were given"),
    ("zantrix.mod.stock.data.equity_candle_cache:StockBarBcolzStore", ("daily",), {},
     "StockBarBcolzStore.__init__() missing 1 required positional argument: 'instrument_dict'"),
    ("zantrix.mod.stock.inquiry_desk:get_tick", ("a",), {},
     "get_tick() missing 3 required positional arguments: 'start_date', 'end_date', and 'fields'"),
    ("zantrix.mod.stock.data.live_gate:stock_base", (), {},
     "stock_base() missing 1 required positional argument: 'instrument'"),
]


@pytest.mark.parametrize("path, args, kwargs, text", MISTAKES,
                         ids=["{}-{}".format(c[0].partition(":")[2], i) for i, c in enumerate(MISTAKES)])
def test_a_typical_mistake_is_pythons_own_type_error(path, args, kwargs, text):
    """The text a plain Python function of the same parameters gives."""
    with pytest.raises(TypeError) as e:
        _target(path)(*args, **kwargs)
    assert str(e.value) == text


def test_a_mistake_on_any_callable_is_pythons_own_type_error():
    """A keyword no parameter takes, and one positional argument too many,
    on every function, class and method of every module: a TypeError in
    Python's words, before the body runs."""
    faults = []
    for name in MODULES:
        for path, kind, obj, _ in _walk(_module(name)):
            if kind == "property" or path in OPEN:
                continue
            sig = inspect.signature(obj)
            kinds = [p.kind for p in sig.parameters.values()]
            calls = []
            if inspect.Parameter.VAR_KEYWORD not in kinds:
                calls.append(((), {"zz_no_such_argument": 1}))
            if inspect.Parameter.VAR_POSITIONAL not in kinds:
                n = sum(k in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
                        for k in kinds)
                calls.append((tuple(range(n + 1)), {}))
            for args, kwargs in calls:
                try:
                    obj(*args, **kwargs)
                except TypeError as e:
                    if [t for t in PYBIND_TEXTS if t in str(e)]:
                        faults.append("{}: {}".format(path, e))
                except Exception as e:  # noqa: BLE001  a guard of the host may speak first
                    if [t for t in PYBIND_TEXTS if t in str(e)]:
                        faults.append("{}: {}".format(path, e))
                else:
                    faults.append("{}: {} {} accepted".format(path, args, kwargs))
    assert faults == []
