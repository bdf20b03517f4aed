"""Framework events and the event bus."""
from enum import Enum


class EVENT(Enum):
    POST_SYSTEM_INIT = "post_system_init"
    POST_USER_INIT = "post_user_init"
    PRE_STRATEGY_RUN = "pre_strategy_run"
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    POST_BEFORE_TRADING = "post_before_trading"
    PRE_BAR = "pre_bar"
    BAR = "bar"
    POST_BAR = "post_bar"
    PRE_AFTER_TRADING = "pre_after_trading"
    AFTER_TRADING = "after_trading"
    POST_AFTER_TRADING = "post_after_trading"
    PRE_SETTLEMENT = "pre_settlement"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"
    ORDER_PENDING_NEW = "order_pending_new"
    ORDER_CREATION_PASS = "order_creation_pass"
    ORDER_CREATION_REJECT = "order_creation_reject"
    ORDER_PENDING_CANCEL = "order_pending_cancel"
    ORDER_CANCELLATION_PASS = "order_cancellation_pass"
    ORDER_CANCELLATION_REJECT = "order_cancellation_reject"
    ORDER_UNSOLICITED_UPDATE = "order_unsolicited_update"
    TRADE = "trade"


class Event:
    def __init__(self, event_type, **kwargs):
        self.__dict__ = kwargs
        self.event_type = event_type

    def __repr__(self):
        return "Event(%s)" % ", ".join("%s=%r" % kv for kv in self.__dict__.items())


class EventBus:
    """Listeners of one event type are called in the order they were added;
    a listener that returns True stops the event there."""

    def __init__(self):
        self._listeners = {}

    def add_listener(self, event_type, listener):
        self._listeners.setdefault(event_type, []).append(listener)

    def prepend_listener(self, event_type, listener):
        self._listeners.setdefault(event_type, []).insert(0, listener)

    def listeners(self, event_type):
        return list(self._listeners.get(event_type, ()))

    def publish_event(self, event):
        for listener in self._listeners.get(event.event_type, ()):
            if listener(event):
                break
