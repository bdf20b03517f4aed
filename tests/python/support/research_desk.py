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
