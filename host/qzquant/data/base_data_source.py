"""Base of historical data sources."""


class BaseDataSource:
    def get_all_instruments(self):
        """Every instrument record of the data source's instrument store, in
        file order."""
        return self._instruments.get_all_instruments()
