"""get_futures_dominate and get_option_code through the real
get_price_future and QuickFeed over the futures root of
support/sample_root.py."""
import pandas as pd
import pytest

from qzquant.utils.exception import QZInvalidArgument
from support.research_desk import clocked_pandas
from support.sample_root import FR_OPTION_DAY


@pytest.fixture
def desk(futures_desk, monkeypatch):
    monkeypatch.setattr(futures_desk, "pd", clocked_pandas("2020-01-16 10:00"))  # today
    return futures_desk


def price_reads(desk, monkeypatch):
    seen = []
    real = desk.get_price_future

    def recording(*args, **kwargs):
        seen.append(args)
        return real(*args, **kwargs)

    monkeypatch.setattr(desk, "get_price_future", recording)
    return seen


@pytest.mark.parametrize("date, ranking", [
    # RB2010 has no bar in the window: its total is 0, so it comes last.
    ("20200108", ["RB2005", "RB2002", "RB2001", "RB2003", "RB2010"]),  # marked first; a tie keeps listing order
    ("20200109", ["RB2002", "RB2001", "RB2005", "RB2003", "RB2010"]),  # two marked: the first listed wins
    ("20200110", ["RB2002", "RB2001", "RB2005", "RB2003", "RB2010"]),  # none marked; a missing volume counts 0
    ("20200111", ["RB2002", "RB2001", "RB2005", "RB2003", "RB2010"]),  # a Saturday moves back to Friday
])
def test_ranking(desk, date, ranking):
    got = [desk.get_futures_dominate("RB", date, seq) for seq in range(6)]
    assert got == ranking + [None]


def test_volume_window_ends_the_day_before(desk, monkeypatch):
    seen = price_reads(desk, monkeypatch)
    desk.get_futures_dominate("RB", "20200110", 1)
    assert seen[0][1:5] == (pd.Timestamp("2020-01-10"), pd.Timestamp("2020-01-10"), "1d",
                            ["trade_date", "main_contract"])
    assert seen[1][1:3] == (pd.Timestamp("2020-01-03"), pd.Timestamp("2020-01-09"))
    assert seen[1][0] == ["RB2001", "RB2002", "RB2003", "RB2005", "RB2010"]  # nothing marked: the whole listing
    seen.clear()
    desk.get_futures_dominate("RB", "20200108", 1)
    assert seen[1][0] == ["RB2001", "RB2002", "RB2003", "RB2010"]  # the listing without the dominant contract
    # A past day is ranked by the volumes that led up to it, not by later ones.
    assert seen[1][1:3] == (pd.Timestamp("2019-12-31"), pd.Timestamp("2020-01-07"))


def test_later_day_reads_no_bar_and_seq_checks(desk, monkeypatch):
    seen = price_reads(desk, monkeypatch)
    assert desk.get_futures_dominate("RB", "20200117", 0) == "RB2002"  # RB2001 expired on the 15th
    assert seen == []
    monkeypatch.setattr(desk, "data_proxy", None)
    with pytest.raises(QZInvalidArgument) as caught:
        desk.get_futures_dominate("RB", "20200110", -1)
    assert str(caught.value) == "seq -1 不合法"
    with pytest.raises(QZInvalidArgument):
        desk.get_futures_dominate("RB", "20200110", "1")


def test_no_contract_gives_none(desk):
    assert desk.get_futures_dominate("XX", "20200110") is None


def test_option_codes(desk):
    got = desk.get_option_code("20200115")
    assert list(got.columns) == ["symbol", "month"] and list(got.index) == list(range(len(got)))
    assert got.values.tolist() == [["OP1", "2"], ["OP2", "45"], ["OP3", None], ["OP4", "2"], ["OP5", "2"],
                                   ["期权八", "9"]]
    # A trading day examines the day before it, where only OP6 has a bar.
    assert desk.get_option_code(FR_OPTION_DAY).values.tolist() == [["OP6", "2"]]
    assert desk.get_option_code(pd.Timestamp("2020-01-15 09:00")).values.tolist() == got.values.tolist()


def test_no_option_at_all(desk, monkeypatch):
    source = desk.data_proxy._data_source
    table = source.instruments_df
    monkeypatch.setitem(source.__dict__, "instruments_df", table[table["type"] != "option"])
    empty = desk.get_option_code("20200115")
    assert empty.empty and list(empty.columns) == ["symbol", "month"]
