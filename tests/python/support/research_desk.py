"""The research module `zantrix.mod.stock.inquiry_desk` for its tests: it
builds its data proxy around QuickFeed() when first imported, so it is
imported once over the sample data root; the outside research stand-in's
filed bars are cleared around each test that asks for them."""
import importlib

import pytest


@pytest.fixture
def research_desk(sample_root):
    """The research module, imported over the sample data root."""
    return importlib.import_module("zantrix.mod.stock.inquiry_desk")


@pytest.fixture
def filed_bars():
    """The outside research stand-in with no filed bars and its default calendar."""
    from zantrix.mod.kelpo.research import inquiry_desk as outside

    outside.clear_bars()
    outside.set_trade_days(None)
    yield outside
    outside.clear_bars()
    outside.set_trade_days(None)


def clocked_pandas(now):
    """pandas as the research module sees it, with a clock that reads `now`
    (Timestamp.now and Timestamp.today): monkeypatch it over the module's
    `pd`."""
    import pandas as pd

    moment = pd.Timestamp(now)

    class Clock(pd.Timestamp):
        @classmethod
        def now(cls, tz=None):
            return moment

        @classmethod
        def today(cls, tz=None):
            return moment

    class ClockedPandas:
        Timestamp = Clock

        def __getattr__(self, name):
            return getattr(pd, name)

    return ClockedPandas()
