"""The package's exception module."""


class APIException(Exception):
    pass


class TradeException(Exception):
    pass


class OrderException(Exception):
    pass
