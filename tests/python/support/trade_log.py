"""A small trade log in the real-time mod's record format (one JSON object
a line, members in the writers' order, ASCII only): the opening records of
two holdings, then fills.  The fixture `trade_log` writes it as
<tmp>/trade_logs and returns the path; `read_trade_log(path)` parses it the
way a statistics host does; `log_host(path)` is such a host."""
import json

import pytest


def opening(i, code, price, amount, value, dt="2024-01-01"):
    return {"asset_code": code, "trade_price": price, "trade_amount": amount, "operation_type": "BUY",
            "cost": None, "trade_value": value, "order_id": str(i), "dt": dt, "commissions": 0,
            "symbol_ty": "INIT"}


def fill(order_id, dt, code, price, amount, commissions, tax=None):
    return {"symbol_ty": "CUSTOM", "dt": dt, "order_id": order_id, "asset_code": code, "trade_price": price,
            "commissions": commissions, "trade_amount": amount, "trade_value": round(amount * price, 2),
            "operation_type": "BUY" if amount > 0 else "SALE", "cost": None if amount > 0 else tax}


RECORDS = [
    opening(0, "000001.XSHE", 9.5, 100, 980.0),
    opening(1, "600000.XSHG", 7.0, 200, 1400.0),
    fill(1, "2024-01-02 09:31:00", "000001.XSHE", 10.0, -100, 1.0, 0.5),
    fill(2, "2024-01-02 10:00:00", "300750.XSHE", 150.0, 10, 5.0),
    fill(3, "2024-01-03 09:31:00", "600000.XSHG", 7.5, -200, 1.5, 1.5),
    fill(4, "2024-01-03 14:55:00", "300750.XSHE", 140.0, -10, 5.0, 1.4),
]


def write_trade_log(path, records=RECORDS):
    with open(path, "w") as f:
        for r in records:
            f.write(json.dumps(r, ensure_ascii=True, separators=(", ", ": ")) + "\n")


def read_trade_log(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def log_host(path, capital_base=10000):
    """A statistics host (StatisticsMixin mixed in) whose get_tradelogs
    parses the trade log at `path` afresh at each call."""
    from zantrix.mod.realtime.statistics import StatisticsMixin

    class LogHost(StatisticsMixin):
        def get_tradelogs(self):
            return read_trade_log(path)

    host = LogHost()
    host.capital_base = capital_base
    return host


@pytest.fixture
def trade_log(tmp_path):
    path = tmp_path / "trade_logs"
    write_trade_log(path)
    return path
