"""The framework's mod loader, in small: a mod is built without arguments,
started once with the environment and its configuration, and torn down at
the end of the run.  Events reach the mods' listeners through the
environment's event bus.

    mod = standin.load_mod(env, RealtimeTradeMod, persist_path=str(tmp_path), signal_mode=True,
                           trade_api=api)
    standin.publish(env, EVENT.POST_USER_INIT)
    standin.publish(env, EVENT.TRADE, trade=trade)
    standin.tear_down_mods(env, "EXIT_SUCCESS")
"""
from qzquant.environment import Config
from qzquant.events import Event


def load_mod(env, mod_class, name=None, **settings):
    """Builds the mod, keeps it in env.mod_dict under `name` (the class name
    by default) and starts it with a configuration holding `settings` as
    attributes (a setting left out is missing, as in the framework)."""
    mod = mod_class()
    env.mod_dict[name or mod_class.__name__] = mod
    mod.start_up(env, Config(settings))
    return mod


def publish(env, event_type, **contents):
    """Delivers one event to the listeners on the environment's event bus."""
    env.event_bus.publish_event(Event(event_type, **contents))


def tear_down_mods(env, code, exception=None):
    """Ends every loaded mod, the last loaded first."""
    for mod in reversed(list(env.mod_dict.values())):
        mod.tear_down(code, exception)
