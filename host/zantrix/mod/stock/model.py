"""Stand-in for the package's instrument model."""
from enum import Enum


class INSTRUMENT_TYPE(Enum):
    CS = "stock"
    INDX = "INDX"
    ETF = "ETF"
    LOF = "LOF"
    FUND = "FUND"
    CBOND = "Convertible"
    REPO = "Repo"
    FUTURES = "futures"
    COM_FUTURES = "FUTURE"
    BOND_FUTURES = "bond_futures"
    OPTION = "option"


INST_TYPE_IN_STOCK_ACCOUNT = frozenset({
    INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.INDX, INSTRUMENT_TYPE.ETF, INSTRUMENT_TYPE.LOF,
    INSTRUMENT_TYPE.FUND, INSTRUMENT_TYPE.CBOND, INSTRUMENT_TYPE.REPO,
})
INST_TYPE_IN_FUTURE_ACCOUNT = frozenset({INSTRUMENT_TYPE.FUTURES, INSTRUMENT_TYPE.COM_FUTURES,
                                         INSTRUMENT_TYPE.BOND_FUTURES})
INST_TYPE_IN_OPTION_ACCOUNT = frozenset({INSTRUMENT_TYPE.OPTION})


class Instrument:
    """An instrument record.  `type` is the kind text (an INSTRUMENT_TYPE
    value; a member name such as "CS" is taken for its value), `enum_type` the
    member; any other field is given by keyword."""

    def __init__(self, order_book_id, type="stock", symbol=None, **fields):
        self.order_book_id = order_book_id
        member = INSTRUMENT_TYPE[type] if type in INSTRUMENT_TYPE.__members__ else INSTRUMENT_TYPE(type)
        self.type = member.value
        self.enum_type = member
        self.symbol = symbol if symbol is not None else order_book_id
        self.contract_multiplier = fields.pop("contract_multiplier", 1)
        self.underlying_symbol = fields.pop("underlying_symbol", None)
        self.round_lot = fields.pop("round_lot", 100)
        for k, v in fields.items():
            setattr(self, k, v)

    def show_valid_fields(self):
        """The record for display: code, name and listing period."""
        return {"order_book_id": self.order_book_id, "symbol": self.symbol, "type": self.type,
                "start_date": getattr(self, "listed_date", None), "end_date": getattr(self, "de_listed_date", None)}

    def __repr__(self):
        return "Instrument(%s, %s)" % (self.order_book_id, self.type)
