"""Argument checks of strategy-API functions."""
from .exception import QZInvalidArgument


class ArgumentChecker:
    def __init__(self, arg_name):
        self._arg_name = arg_name

    def _is_valid_instrument(self, func_name, value):
        from ..environment import Environment

        env = Environment.get_instance()
        valid = isinstance(value, str) and env is not None and env.data_proxy is not None \
            and env.data_proxy.instruments(value) is not None
        if not valid:
            raise QZInvalidArgument(
                "function {}: invalid {} argument, expect a valid instrument/order_book_id/symbol, got {} (type: {})"
                .format(func_name, self._arg_name, value, type(value)))

    def is_valid_instrument(self):
        return self


def verify_that(arg_name):
    return ArgumentChecker(arg_name)
