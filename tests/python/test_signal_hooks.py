"""Binding a strategy's on_order and on_trade to the framework's events."""
import functools

import pytest

from qzquant.events import EVENT, Event
from zantrix.mod.kelpo.signal_hooks import SignalHooks

ORDER_EVENTS = [
    EVENT.ORDER_PENDING_NEW, EVENT.ORDER_CREATION_PASS, EVENT.ORDER_CREATION_REJECT,
    EVENT.ORDER_PENDING_CANCEL, EVENT.ORDER_CANCELLATION_PASS, EVENT.ORDER_CANCELLATION_REJECT,
    EVENT.ORDER_UNSOLICITED_UPDATE,
]


class Recorder:
    """The user's strategy functions, noting each call."""

    def __init__(self):
        self.calls = []

    def on_order(self, context, order):
        self.calls.append(("on_order", context, order))

    def on_trade(self, context, trade):
        self.calls.append(("on_trade", context, trade))


def start(env, **scope):
    env.user_strategy.scope.update(scope)
    hooks = SignalHooks(env)
    hooks.register_event()
    env.event_bus.publish_event(Event(EVENT.PRE_STRATEGY_RUN))
    return hooks


def run_events(env):
    """Every order event with its own order, then one fill."""
    for i, event_type in enumerate(ORDER_EVENTS):
        env.event_bus.publish_event(Event(event_type, order="order-%d" % i))
    env.event_bus.publish_event(Event(EVENT.TRADE, order="filled-order", trade="fill"))


@pytest.mark.parametrize("defined", [(), ("on_trade",), ("on_order",), ("on_order", "on_trade")])
def test_a_run_reaches_the_users_functions_in_order(env, defined):
    user = Recorder()
    ctx = env.user_strategy.user_context
    start(env, **{name: getattr(user, name) for name in defined})
    run_events(env)
    want = []
    if "on_order" in defined:
        want += [("on_order", ctx, "order-%d" % i) for i in range(7)] + [("on_order", ctx, "filled-order")]
    if "on_trade" in defined:
        want += [("on_trade", ctx, "fill")]
    assert user.calls == want


def test_listeners_on_the_bus(env):
    user = Recorder()
    start(env, on_order=user.on_order, on_trade=user.on_trade)
    order_listeners = [env.event_bus.listeners(e) for e in ORDER_EVENTS]
    assert all(len(ls) == 1 for ls in order_listeners)
    order_listener = order_listeners[0][0]
    assert all(ls[0] is order_listener for ls in order_listeners)
    trade_listeners = env.event_bus.listeners(EVENT.TRADE)
    assert len(trade_listeners) == 2 and trade_listeners[0] is order_listener


def test_no_functions_adds_nothing(env):
    hooks = SignalHooks(env)
    assert hooks.load_strategy(Event(EVENT.PRE_STRATEGY_RUN)) is None
    assert all(env.event_bus.listeners(e) == [] for e in ORDER_EVENTS + [EVENT.TRADE])


@pytest.mark.parametrize("falsy", [None, False, 0, ""])
def test_a_false_on_order_is_skipped_and_on_trade_still_bound(env, falsy):
    user = Recorder()
    start(env, on_order=falsy, on_trade=user.on_trade)
    run_events(env)
    assert [c[0] for c in user.calls] == ["on_trade"]
    assert len(env.event_bus.listeners(EVENT.TRADE)) == 1


def test_a_true_but_uncallable_on_order_fails_at_the_first_event(env):
    start(env, on_order=5)
    assert all(len(env.event_bus.listeners(e)) == 1 for e in ORDER_EVENTS + [EVENT.TRADE])
    with pytest.raises(TypeError):
        env.event_bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, order="o"))


def test_listener_results_and_errors_reach_the_bus(env):
    def on_order(context, order):
        if order == "bad":
            raise KeyError(order)
        return order == "stop"

    start(env, on_order=on_order)
    later = []
    env.event_bus.add_listener(EVENT.ORDER_PENDING_NEW, lambda e: later.append(e.order))
    for order in ("go", "stop"):
        env.event_bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, order=order))
    assert later == ["go"]                 # True from the user stopped the event on this bus
    with pytest.raises(KeyError):
        env.event_bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, order="bad"))
    with pytest.raises(AttributeError):    # an order event without its order
        env.event_bus.publish_event(Event(EVENT.ORDER_CREATION_PASS))


def test_context_is_read_at_each_call_but_functions_are_fixed_at_load(env):
    user, other = Recorder(), Recorder()
    start(env, on_order=user.on_order, on_trade=user.on_trade)
    env.user_strategy.user_context = new_ctx = object()
    env.user_strategy.scope["on_order"] = other.on_order
    env.event_bus.publish_event(Event(EVENT.TRADE, order="o", trade="t"))
    assert user.calls == [("on_order", new_ctx, "o"), ("on_trade", new_ctx, "t")] and other.calls == []


def test_register_event_twice_calls_each_function_twice(env):
    user = Recorder()
    env.user_strategy.scope.update(on_order=user.on_order, on_trade=user.on_trade)
    hooks = SignalHooks(env)
    hooks.register_event()
    hooks.register_event()
    env.event_bus.publish_event(Event(EVENT.PRE_STRATEGY_RUN))
    env.event_bus.publish_event(Event(EVENT.TRADE, order="o", trade="t"))
    assert [c[0] for c in user.calls] == ["on_order", "on_trade", "on_order", "on_trade"]


def test_register_event_adds_the_subclasss_load_strategy(env):
    seen = []

    class Hooks(SignalHooks):
        def load_strategy(self, event):
            seen.append(event.event_type)

    hooks = Hooks(env)
    assert hooks._env is env and hooks.register_event() is None
    env.event_bus.publish_event(Event(EVENT.PRE_STRATEGY_RUN))
    assert seen == [EVENT.PRE_STRATEGY_RUN]


def test_a_strategy_without_scope_fails_the_publication(env):
    env.user_strategy = object()
    SignalHooks(env).register_event()
    with pytest.raises(AttributeError):
        env.event_bus.publish_event(Event(EVENT.PRE_STRATEGY_RUN))


def test_class_face():
    assert SignalHooks.load_strategy.__doc__ == "加载用户策略内事件函数"
    members = [n for n in vars(SignalHooks) if not n.startswith("__")]
    assert members == ["register", "register_event", "load_strategy"]
    assert SignalHooks.__bases__ == (object,)


@pytest.fixture
def Hooks():
    """A fresh subclass per test, so installed members do not leak."""
    return type("Hooks", (SignalHooks,), {})


@pytest.mark.parametrize("name, member", [(None, "helper"), ("", "helper"), ("alias", "alias")])
def test_register_installs_a_static_function(Hooks, env, name, member):
    def helper(x=1):
        return ("helper", x)

    wrapper = Hooks.register() if name is None else Hooks.register(name=name)
    assert wrapper(func=helper) is helper
    assert getattr(Hooks, member)(2) == ("helper", 2)
    assert getattr(Hooks(env), member)() == ("helper", 1)   # no instance passed
    assert not hasattr(SignalHooks, member)


def test_register_through_an_instance_works_on_its_class(Hooks, env):
    Hooks(env).register("via_instance")(len)
    assert Hooks.via_instance("abc") == 3


def test_one_wrapper_for_several_functions(Hooks):
    named = Hooks.register("slot")
    named(lambda: 1)
    named(lambda: 2)
    assert Hooks.slot() == 2
    unnamed = Hooks.register()
    for fn in (min, max):
        unnamed(fn)
    assert (Hooks.min(1, 2), Hooks.max(1, 2)) == (1, 2)


def test_register_can_replace_an_existing_member(Hooks, env):
    calls = []
    Hooks.register("load_strategy")(lambda event: calls.append(event))
    hooks = Hooks(env)
    hooks.register_event()
    env.event_bus.publish_event(Event(EVENT.PRE_STRATEGY_RUN, x=1))
    assert len(calls) == 1 and calls[0].event_type is EVENT.PRE_STRATEGY_RUN


@pytest.mark.parametrize("name, func, error", [
    (5, len, TypeError),                                   # a true name that is not a text
    (None, functools.partial(len), AttributeError),        # no name of its own
])
def test_register_failures_install_nothing(Hooks, name, func, error):
    before = dict(vars(Hooks))
    with pytest.raises(error):
        Hooks.register(name)(func)
    assert dict(vars(Hooks)) == before
