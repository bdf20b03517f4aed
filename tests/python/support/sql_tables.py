"""The service's SQL tables behind the side data vault, for every test that
reads remote SQL results through it (corporate actions, today's factors).

Fixture `sql_tables`: the real side data vault with its files under the
test's own data root (`tables.store`), the process's service client on the
fake SDK service, and a `Tables` answering the vault's remote operation:
- `tables.tables` maps a table name to its frame;
- `reads` records every SQL text a module read through the vault (after
  `tables.record_reads(module)`, which gives that module a recording
  SideHDFVault), `fetches` those the service was asked for (no file yet);
- `fail`, when set, is raised by the service (a failed request);
- `fake` is the fake SDK service itself.

SQL texts answered: "select * from T ORDER BY ex_date|date ASC", the
ex-date picks "select symbol, ex_date, a, b from T where ex_date IS NOT NULL
ORDER BY ex_date ASC", and "select symbol, factor from T where trade_date =
'D';" (the rows of T whose trade_date is D)."""
import base64
import os
import re

import pytest

FULL = re.compile(r"select \* from (\w+) ORDER BY (?:ex_date|date) ASC")
PICK = re.compile(r"select symbol, ex_date, (.+) from (\w+) where ex_date IS NOT NULL ORDER BY ex_date ASC")
BY_DAY = re.compile(r"select symbol, factor from (\w+) where trade_date = '([^']*)';")


class Tables:
    def __init__(self):
        self.tables = {}
        self.reads = []
        self.fetches = []
        self.fail = None
        self.store = None

    def answer(self, call):
        sql = base64.b64decode(call.kwargs["sql"]).decode("utf-8")
        self.fetches.append(sql)
        if self.fail is not None:
            raise self.fail
        m = FULL.fullmatch(sql)
        if m:
            return self.tables[m.group(1)]
        m = PICK.fullmatch(sql)
        if m:
            t = self.tables[m.group(2)]
            t = t[t["ex_date"].notna()]
            return t[["symbol", "ex_date"] + m.group(1).split(", ")].reset_index(drop=True)
        m = BY_DAY.fullmatch(sql)
        if m:
            t = self.tables[m.group(1)]
            t = t[t["trade_date"] == m.group(2)]
            return t[[c for c in ("symbol", "factor") if c in t.columns]].reset_index(drop=True)
        raise AssertionError("unexpected SQL: " + sql)

    def record_reads(self, module, monkeypatch):
        from zantrix.mod.kelpo.data.side_hdf_vault import SideHDFVault

        tables = self

        class RecordingVault(SideHDFVault):
            def read(self, sql):
                tables.reads.append(sql)
                return super().read(sql)

        monkeypatch.setattr(module, "SideHDFVault", RecordingVault)
        self.module = module
        return self


@pytest.fixture
def sql_tables(fake_sdk, settings_home, monkeypatch, tmp_path):
    from zantrix.mod.kelpo import setting
    from zantrix.mod.kelpo.utils.callwire import qz_api

    tables = Tables()
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "qzquant"))
    fake_sdk.attach(qz_api, monkeypatch)
    fake_sdk.answer_with("side_hdf_vault", tables.answer, format="pickle")
    tables.store = os.path.join(str(tmp_path / "qzquant"), "extra_store.h5")
    tables.fake = fake_sdk
    return tables
