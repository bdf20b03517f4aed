"""Base of the position classes."""
from ..environment import Environment


class BasePosition:
    NaN = float("nan")

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id
        self._env = Environment.get_instance()
        self._instrument = None
        if self._env is not None and self._env.data_proxy is not None:
            self._instrument = self._env.get_instrument(order_book_id)
        self._last_price = self.NaN

    @property
    def order_book_id(self):
        return self._order_book_id
