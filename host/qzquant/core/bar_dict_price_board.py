"""Base of price boards that read the current bar dictionary."""
from ..environment import Environment


class BarDictPriceBoard:
    def __init__(self):
        self._env = Environment.get_instance()

    @property
    def _bar_dict(self):
        return self._env.bar_dict
