"""Stand-in instrument store.  "instruments.pk" holds JSON (whatever its
name): a list of records, each a mapping of attribute to value; dates are
texts and become timestamps.  Nothing is unpickled."""
import json

import pandas as pd

DATE_FIELDS = ("listed_date", "de_listed_date", "maturity_date")


class InstrumentStore:
    def __init__(self, path, instrument_class, market="stock"):
        with open(path, encoding="utf-8") as f:
            raw = json.load(f)
        self._records = []
        for item in raw:
            fields = dict(item)
            for k in DATE_FIELDS:
                if isinstance(fields.get(k), str):
                    fields[k] = pd.Timestamp(fields[k])
            self._records.append(instrument_class(**fields))

    def get_all_instruments(self):
        return list(self._records)
