"""Base of historical data sources."""


class BaseDataSource:
    pass
