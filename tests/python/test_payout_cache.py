"""The corporate-action cache, used as the historical data source, live bar
completion and the research API use it, reading its tables through the side
data vault from the fake SDK service."""
import base64
import collections
import datetime
import functools
import importlib
import os
import sys
import threading

import cachetools
import numpy as np
import pandas as pd
import pytest

from zantrix.utils.exception import APIException

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from pandas_payout import SOURCES, pandas_matrix  # noqa: E402

DAY = 86_400 * 10**9


def ns(text):
    return pd.Timestamp(text).value


# ---- the tables behind the vault ----------------------------------------------------

@pytest.fixture
def service(sql_tables):
    """The module's service client on the fake service, which answers the
    vault from the shared tables (support/sql_tables.py), and the vault's
    files under this test's own data root.  The cache reads through the real
    SideHDFVault."""
    sql_tables.module = importlib.import_module("zantrix.mod.stock.data.payout_cache")
    return sql_tables


@pytest.fixture
def vault(service, monkeypatch):
    """As `service`, with the cache's SideHDFVault recording what is read
    through it."""
    return service.record_reads(service.module, monkeypatch)


@pytest.fixture
def clock(vault, monkeypatch):
    """A settable clock under every TTLCache the cache makes."""
    now = [1000.0]
    monkeypatch.setattr(vault.module, "TTLCache", functools.partial(cachetools.TTLCache, timer=lambda: now[0]))
    return now


def frame(rows, columns):
    return pd.DataFrame(rows, columns=columns)


# ---- one code with a cash dividend, a bonus share and an allotment ----------

A, B = "600000.SH", "000001.SZ"


def corporate_actions():
    """ex_date as the service keeps it in the whole tables (date-times)."""
    d = pd.Timestamp
    return {
        "splits": frame([[A, d("2021-03-01"), 2.0]], ["symbol", "ex_date", "split_ratio"]),
        "dividends": frame(
            [[A, d("2019-07-01"), 0.5, d("2019-07-05")], [B, d("2020-06-01"), 0.1, d("2020-06-05")],
             [A, d("2020-06-01"), 0.3, d("2020-06-08")]],
            ["symbol", "ex_date", "amount", "pay_date"]),
        "stock_dividends": frame([[A, d("2020-06-01"), 0.2, d("2020-06-08")]],
                                 ["symbol", "ex_date", "dividend_ratio", "pay_date"]),
        "allotment": frame([[A, d("2020-09-15"), 8.5, 0.3]], ["symbol", "ex_date", "allotment_price", "allotment_num"]),
        "consideration": frame([], ["symbol", "ex_date", "consideration_cash", "consideration_num"]).astype(
            {"ex_date": "datetime64[ns]"}),
        "share_split": frame([], ["symbol", "ex_date", "share_split_num"]).astype({"ex_date": "datetime64[ns]"}),
    }


# Worked by hand from the tables above: one row per ex-date of A, neutral
# values (1 for split_ratio and share_split_num, else 0) where no table has
# the key.
A_ROWS = np.array([
    [ns("2019-07-01"), 0.5, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0],
    [ns("2020-06-01"), 0.3, 0.2, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0],
    [ns("2020-09-15"), 0.0, 0.0, 1.0, 8.5, 0.3, 0.0, 0.0, 1.0],
    [ns("2021-03-01"), 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0, 1.0],
])


@pytest.fixture
def cache(vault):
    vault.tables.update(corporate_actions())
    return vault.module.PayoutCache()


# ---- the module and the cache frame ---------------------------------------------


def test_module_surface(vault):
    pc = vault.module
    assert pc.Dividend._fields == ("symbol", "amount", "pay_date", "ex_date")
    assert pc.StockDividend._fields == ("symbol", "dividend_ratio", "pay_date", "ex_date")
    assert pc.Splits._fields == ("symbol", "split_ratio")
    assert pc.PayoutCache.__bases__ == (object,)
    methods = [k for k in vars(pc.PayoutCache) if not k.startswith("__") or k == "__init__"]
    assert methods == [
        "__init__", "_set_carrays", "_get_adjust_data", "_get_adjust_dict", "_get_combination_data",
        "_get_pre_data", "get_splits_with_ex_date", "get_dividends_with_ex_date",
        "get_stock_dividends_with_ex_date", "get_combination_with_date", "get_pre_with_symbol"]
    assert pc.PayoutCache._get_pre_data.__doc__ == "获取组装全复权数据"
    assert pc.PayoutCache.get_pre_with_symbol.__doc__ == "获取单支股票某段时间内的分红送转信息"
    assert pc.ensure_divider_fdx.__module__ == "zantrix.mod.kelpo.data._almanac_aids"


@pytest.mark.parametrize("args,kwargs,size", [((), {}, 10), ((3,), {}, 3), ((), {"symbol_cache_size": 3}, 3)])
def test_capacity_and_entry_life(vault, args, kwargs, size):
    c = vault.module.PayoutCache(*args, **kwargs)
    assert isinstance(c._carrays, cachetools.TTLCache)
    assert (c._carrays.maxsize, c._carrays.ttl) == (size, 10800)
    assert type(c._clock) is type(threading.Lock())
    assert len(c._carrays) == 0 and vault.reads == []


def test_raw_table_is_read_once_with_ex_date_in_nanoseconds(cache, vault):
    splits = cache._get_adjust_data("splits")
    assert vault.reads == ["select * from splits ORDER BY ex_date ASC"]
    assert splits["ex_date"].dtype == np.int64
    assert splits["ex_date"].tolist() == [ns("2021-03-01")]
    assert list(splits.columns) == ["symbol", "ex_date", "split_ratio"]
    assert cache._carrays["pd_splits"] is splits
    assert cache._get_adjust_data(data_table="splits") is splits
    assert len(vault.reads) == 1
    assert not cache._clock.locked()


def test_entry_expires_after_its_life(clock, cache, vault):
    first = cache._get_adjust_data("splits")
    clock[0] += 10799
    assert cache._get_adjust_data("splits") is first  # a look-up does not extend the life
    clock[0] += 1
    second = cache._get_adjust_data("splits")
    assert second is not first and len(vault.reads) == 2
    assert cache._carrays["pd_splits"] is second
    # the vault answered the second read from its file
    assert vault.fetches == ["select * from splits ORDER BY ex_date ASC"]


def test_least_recently_used_entry_is_dropped(vault):
    vault.tables.update(corporate_actions())
    c = vault.module.PayoutCache(2)
    splits = c._get_adjust_data("splits")
    c._get_adjust_data("dividends")
    assert c._get_adjust_data("splits") is splits  # splits now most recent
    c._get_adjust_data("allotment")  # drops dividends
    assert set(c._carrays) == {"pd_splits", "pd_allotment"}
    c._get_adjust_data("dividends")
    assert vault.reads.count("select * from dividends ORDER BY ex_date ASC") == 2
    assert vault.fetches.count("select * from dividends ORDER BY ex_date ASC") == 1


def test_set_carrays_returns_the_value_and_replaces(vault):
    c = vault.module.PayoutCache()
    value = object()
    assert c._set_carrays("k", value) is value
    other = [1]
    assert c._set_carrays(key="k", value=other) is other and c._carrays["k"] is other
    assert not c._clock.locked()


@pytest.mark.parametrize(
    "make_failure,kind,fetches",
    [
        # the service's failure reaches the cache as the client's exception
        (lambda v: setattr(v, "fail", ConnectionError("service down")), APIException, 2),
        # a table the vault stored but the cache cannot use: read again from the file
        (lambda v: v.tables.update(splits=frame([["x", 1.0]], ["symbol", "split_ratio"])), KeyError, 1),
        (lambda v: v.tables.update(splits=frame([["x", float("nan"), 1.0]], ["symbol", "ex_date", "split_ratio"])),
         ValueError, 1),
    ],
)
def test_failed_read_stores_nothing(vault, make_failure, kind, fetches):
    c = vault.module.PayoutCache()
    vault.tables.update(corporate_actions())
    make_failure(vault)
    with pytest.raises(kind):
        c._get_adjust_data("splits")
    assert len(c._carrays) == 0 and not c._clock.locked()
    with pytest.raises(kind):
        c._get_adjust_data("splits")
    assert len(vault.reads) == 2  # a failure is not remembered
    assert len(vault.fetches) == fetches


# ---- failures behind the real vault ---------------------------------------------------
# No Python layer between the cache and the vault here: an error raised in C
# code has no traceback, which is exactly what reached the vault's __exit__.

ENTRY_POINTS = {
    "_get_adjust_data": (lambda c: c._get_adjust_data("splits"), "select * from splits ORDER BY ex_date ASC"),
    "get_splits_with_ex_date": (
        lambda c: c.get_splits_with_ex_date(A, datetime.date(2021, 3, 1)),
        "select symbol, ex_date, split_ratio from splits where ex_date IS NOT NULL ORDER BY ex_date ASC"),
    "get_combination_with_date": (lambda c: c.get_combination_with_date(pd.Timestamp("2020-01-02")),
                                  "select * from stock_combination ORDER BY date ASC"),
    "get_pre_with_symbol": (lambda c: c.get_pre_with_symbol(A, 0, ns("2030-01-01")),
                            "select * from splits ORDER BY ex_date ASC"),
}


def file_key(sql):
    import hashlib
    return hashlib.md5(base64.b64encode(sql.encode("utf-8"))).hexdigest()


def corrupt_file(service, sql):
    os.makedirs(service.store, exist_ok=True)
    with open(os.path.join(service.store, file_key(sql)), "wb") as f:
        f.write(b"ARROW1\0\0 not a Feather file")


FAILURES = {
    "status 500": lambda s, sql: s.fake.fail("side_hdf_vault", 500),
    "404 with an empty body": lambda s, sql: s.fake.answer_raw("side_hdf_vault", b"", status=404),
    "error body not UTF-8": lambda s, sql: s.fake.fail("side_hdf_vault", 502, text="服务错误", encoding="gbk"),
    "envelope not a pickle": lambda s, sql: s.fake.answer_raw("side_hdf_vault", b"garbage"),
    "forbidden class": lambda s, sql: s.fake.answer("side_hdf_vault", collections.OrderedDict(a=1),
                                                   format="pickle"),
    "corrupt result file": corrupt_file,
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("failure", FAILURES)
def test_vault_failure_reaches_the_caller_as_itself(service, failure, entry):
    from zantrix.mod.kelpo.data.side_hdf_vault import SideHDFVault

    call, sql = ENTRY_POINTS[entry]
    assert service.module.SideHDFVault is SideHDFVault  # the real vault, nothing in between
    FAILURES[failure](service, sql)
    with pytest.raises(Exception) as direct:
        with SideHDFVault() as v:
            v.read(sql)
    files = sorted(os.listdir(service.store))
    c = service.module.PayoutCache()
    with pytest.raises(type(direct.value)) as through:
        call(c)
    assert type(through.value) is type(direct.value)
    assert str(through.value) == str(direct.value)
    assert "Unable to" not in str(through.value)
    assert len(c._carrays) == 0 and not c._clock.locked()
    assert sorted(os.listdir(service.store)) == files  # nothing written either


def test_vault_exit_sees_the_error_with_none_for_a_missing_traceback(service, monkeypatch):
    """__exit__ gets (class, instance, traceback or None) as in a with
    statement; its own error carries the read's as context, and a true answer
    leaves the cache no frame."""
    from zantrix.mod.kelpo.data.side_hdf_vault import SideHDFVault

    seen = []

    class Watching(SideHDFVault):
        def __exit__(self, kind, value, tb):
            seen.append((kind, value, tb, sys.exc_info()[1]))
            return self.answer

    Watching.answer = None
    monkeypatch.setattr(service.module, "SideHDFVault", Watching)
    service.fake.fail("side_hdf_vault", 500)
    c = service.module.PayoutCache()
    with pytest.raises(APIException) as e:
        c._get_adjust_data("splits")
    kind, value, tb, handled = seen[-1]
    assert kind is APIException and value is e.value and handled is e.value
    assert tb is None or tb is value.__traceback__

    Watching.answer = True
    with pytest.raises(UnboundLocalError, match="__exit__") as e:
        c._get_adjust_data("splits")
    assert len(c._carrays) == 0

    def failing_exit(self, *exc):
        raise OSError("exit failed")

    Watching.__exit__ = failing_exit
    with pytest.raises(OSError, match="exit failed") as e:
        c._get_adjust_data("splits")
    assert isinstance(e.value.__context__, APIException)
    assert len(c._carrays) == 0


def test_empty_table_is_cached(vault):
    vault.tables["splits"] = frame([], ["symbol", "ex_date", "split_ratio"])
    c = vault.module.PayoutCache()
    empty = c._get_adjust_data("splits")
    assert len(empty) == 0 and c._get_adjust_data("splits") is empty and len(vault.reads) == 1


# ---- ex-date look-ups ---------------------------------------------------------------


@pytest.fixture
def ex_cache(vault):
    """Tables as the ex-date queries get them: times in int nanoseconds."""
    vault.tables.update(
        splits=frame([[A, ns("2021-03-01"), 2.0], [B, ns("2019-12-31 16:00"), 1.5]], ["symbol", "ex_date", "split_ratio"]),
        dividends=frame(
            [[A, ns("2020-06-01"), 0.3, ns("2020-06-08")], [B, ns("2020-06-01"), 0.1, float("nan")],
             [A, ns("2020-06-01"), 0.35, ns("2020-06-09")], [B, None, 9.0, ns("2020-01-01")]],
            ["symbol", "ex_date", "amount", "pay_date"]),
        stock_dividends=frame([[A, ns("2020-06-01"), 0.2, ns("2020-06-08")]],
                              ["symbol", "ex_date", "dividend_ratio", "pay_date"]),
    )
    return vault.module.PayoutCache()


def test_ex_date_records(ex_cache, vault):
    pc = vault.module
    d = datetime.date
    assert ex_cache.get_splits_with_ex_date(A, d(2021, 3, 1)) == pc.Splits(A, 2.0)
    # a later row of one key replaces an earlier one
    assert ex_cache.get_dividends_with_ex_date(symbol=A, dt=d(2020, 6, 1)) == pc.Dividend(A, 0.35, d(2020, 6, 9), d(2020, 6, 1))
    record = ex_cache.get_stock_dividends_with_ex_date(A, d(2020, 6, 1))
    assert type(record) is pc.StockDividend and record == (A, 0.2, d(2020, 6, 8), d(2020, 6, 1))
    assert type(record.dividend_ratio) is float
    assert vault.reads == [
        "select symbol, ex_date, split_ratio from splits where ex_date IS NOT NULL ORDER BY ex_date ASC",
        "select symbol, ex_date, amount, pay_date from dividends where ex_date IS NOT NULL ORDER BY ex_date ASC",
        "select symbol, ex_date, dividend_ratio, pay_date from stock_dividends where ex_date IS NOT NULL ORDER BY ex_date ASC",
    ]
    ex_cache.get_splits_with_ex_date(B, d(2020, 1, 1))
    assert len(vault.reads) == 3


@pytest.mark.parametrize(
    "symbol,dt",
    [
        (A, datetime.datetime(2021, 3, 1)),  # a date-time never matches a date key
        (A, pd.Timestamp("2021-03-01")),
        (A, datetime.date(2021, 3, 2)),
        ("999999.SH", datetime.date(2021, 3, 1)),
        (A, [2021, 3, 1]),  # not hashable: none, not an error
    ],
)
def test_ex_date_misses_give_none(ex_cache, symbol, dt):
    assert ex_cache.get_splits_with_ex_date(symbol, dt) is None


def test_raw_frame_and_dictionary_are_two_entries(ex_cache):
    raw = ex_cache._get_adjust_data("stock_dividends")
    ex_cache.get_stock_dividends_with_ex_date(A, datetime.date(2020, 6, 1))
    assert ex_cache._carrays["pd_stock_dividends"] is raw
    assert isinstance(ex_cache._carrays["stock_dividends"], dict)


def test_ex_date_conversions(ex_cache):
    # 2019-12-31 16:00 stays on 2019-12-31: no time-zone shift
    assert ex_cache.get_splits_with_ex_date(B, datetime.date(2019, 12, 31)).split_ratio == 1.5
    # a NaN pay date gives NaT
    assert ex_cache.get_dividends_with_ex_date(B, datetime.date(2020, 6, 1)).pay_date is pd.NaT


@pytest.mark.parametrize(
    "value",
    [ns("2020-01-01"), ns("2020-01-01") - 1, ns("2020-01-01") + 1, ns("2020-01-01") - 50, ns("2019-12-31 23:59:59.999999999"),
     -3_600 * 10**9, 0, ns("2262-04-01"), ns("1678-01-02"), 1.5e18 + 0.5, 7],
)
def test_ex_dates_fall_on_the_day_pandas_gives(vault, value):
    vault.tables["splits"] = frame([[A, value, 1.0]], ["symbol", "ex_date", "split_ratio"]).astype({"ex_date": object})
    want = pd.Timestamp(value / 1e9, unit="s").date()
    pc = vault.module
    assert list(pc.PayoutCache()._get_adjust_dict("splits", "split_ratio", pc.Splits)) == [(A, want)]


def test_adjust_dict_is_cached_by_table_name(ex_cache, vault):
    pc = vault.module
    d = ex_cache._get_adjust_dict("stock_dividends", "dividend_ratio, pay_date")
    assert d[(A, datetime.date(2020, 6, 1))].__class__ is pc.StockDividend  # the default record type
    assert ex_cache._get_adjust_dict("stock_dividends", "anything", pc.Dividend) is d
    assert len(vault.reads) == 1


def test_adjust_dict_row_forms(vault):
    pc = vault.module
    Seven = __import__("collections").namedtuple("Seven", "symbol ex a b value c e")
    vault.tables["wide"] = frame(
        [[A, ns("2020-06-01"), "2020-06-03", None, 1.5, ns("2020-06-04"), None, 0]],
        ["symbol", "ex_date", "a", "b", "value", "c", "e", "f"])
    c = pc.PayoutCache()
    d = c._get_adjust_dict("wide", "a, b, value, c, e", Seven)
    day = datetime.date
    assert d == {(A, day(2020, 6, 1)): Seven(A, day(2020, 6, 1), day(2020, 6, 3), day(2020, 6, 3), 1.5,
                                             day(2020, 6, 4), day(2020, 6, 3))}
    # five values: read as the four-value form
    d5 = pc.PayoutCache()._get_adjust_dict("wide", "value, c, f", pc.Dividend)
    assert d5 == {(A, day(2020, 6, 1)): pc.Dividend(A, 1.5, day(2020, 6, 4), day(2020, 6, 1))}


def test_adjust_dict_bad_row_fails_and_stores_nothing(vault):
    vault.tables["splits"] = frame([[A, ns("2020-06-01"), None]], ["symbol", "ex_date", "split_ratio"])
    c = vault.module.PayoutCache()
    with pytest.raises(TypeError):
        c.get_splits_with_ex_date(A, datetime.date(2020, 6, 1))
    assert len(c._carrays) == 0 and not c._clock.locked()


def test_empty_table_gives_empty_dictionary(vault):
    vault.tables["splits"] = frame([], ["symbol", "ex_date", "split_ratio"])
    c = vault.module.PayoutCache()
    assert c.get_splits_with_ex_date(A, datetime.date(2020, 6, 1)) is None
    assert c._carrays["splits"] == {}


# ---- code combinations ---------------------------------------------------------------


def test_combinations_of_a_date(vault):
    vault.tables["stock_combination"] = frame(
        [["2020-01-02", "600001.SH", "600000.SH", 0.5, "x"], ["2020-03-01", "600002.SH", "600000.SH", 1.2, "y"],
         ["2020-03-01", "600003.SH", "600009.SH", 0.8, "z"]],
        ["date", "symbol_src", "symbol_dst", "ratio", "note"])
    c = vault.module.PayoutCache()
    rows = c.get_combination_with_date(pd.Timestamp("2020-03-01"))
    assert vault.reads == ["select * from stock_combination ORDER BY date ASC"]
    assert list(rows.columns) == ["symbol_src", "symbol_dst", "ratio"]
    assert rows.index.tolist() == [1, 2] and rows["symbol_src"].tolist() == ["600002.SH", "600003.SH"]
    assert c._get_combination_data()["date"].tolist() == [ns("2020-01-02"), ns("2020-03-01"), ns("2020-03-01")]
    assert c._carrays["pd_stock_combination"] is c._get_combination_data()
    # exact nanoseconds: the same day at another time matches nothing
    none = c.get_combination_with_date(pd.Timestamp("2020-03-01 09:30"))
    assert none.empty and list(none.columns) == ["symbol_src", "symbol_dst", "ratio"]
    assert len(vault.reads) == 1
    with pytest.raises(AttributeError):
        c.get_combination_with_date("2020-03-01")  # no nanosecond value


# ---- the price-adjustment matrix ---------------------------------------------------


def test_matrix_by_hand(cache, vault):
    indices, nd = cache._get_pre_data()
    assert nd.dtype == np.float64 and nd.shape == (5, 9)
    assert sorted(indices) == [B, A]
    assert indices[B].tolist() == [0] and indices[A].tolist() == [1, 2, 3, 4]
    assert indices[A].dtype == np.int64
    np.testing.assert_array_equal(nd[indices[A]], A_ROWS)
    assert [r.split(" from ")[1] for r in vault.reads] == [
        "splits ORDER BY ex_date ASC", "dividends ORDER BY ex_date ASC", "stock_dividends ORDER BY ex_date ASC",
        "allotment ORDER BY ex_date ASC", "consideration ORDER BY ex_date ASC", "share_split ORDER BY ex_date ASC"]
    assert cache._get_pre_data() is cache._carrays["pre_data"]
    assert len(vault.reads) == 6


@pytest.mark.parametrize(
    "start,end,rows",
    [
        ("2020-06-01", "2020-06-01", [1]),  # on an ex-date: that row
        ("2020-06-02", "2020-06-02", []),  # a day without one
        ("2000-01-01", "2030-01-01", [0, 1, 2, 3]),  # around all of them
        ("2019-07-01", "2020-09-15", [0, 1, 2]),  # both ends included
        ("2020-06-02", "2021-03-01", [2, 3]),
        ("2021-03-02", "2030-01-01", []),  # after the last
        ("2021-01-01", "2020-01-01", []),  # start after end
    ],
)
def test_rows_of_a_code_between_two_times(cache, start, end, rows):
    got = cache.get_pre_with_symbol(A, ns(start), ns(end))
    assert got.dtype == np.float64 and got.shape == (len(rows), 9)
    np.testing.assert_array_equal(got, A_ROWS[rows])


def test_code_without_actions_gives_empty_rows(cache):
    got = cache.get_pre_with_symbol(symbol="000002.SZ", start=0, end=ns("2030-01-01"))
    assert got.shape == (0, 9) and got.dtype == np.float64


def test_returned_rows_are_the_callers_own(cache):
    got = cache.get_pre_with_symbol(A, 0, ns("2030-01-01"))
    got[:] = -1
    np.testing.assert_array_equal(cache.get_pre_with_symbol(A, 0, ns("2030-01-01")), A_ROWS)


def test_matrix_keeps_first_row_of_a_key_and_fills_empty_cells(vault):
    t = corporate_actions()
    t["splits"] = frame([[B, ns("2020-06-01"), None], [B, ns("2020-06-01"), 3.0]], ["symbol", "ex_date", "split_ratio"])
    t["share_split"] = frame([[B, ns("2020-06-01"), float("nan")]], ["symbol", "ex_date", "share_split_num"])
    vault.tables.update(t)
    rows = vault.module.PayoutCache().get_pre_with_symbol(B, ns("2020-06-01"), ns("2020-06-01"))
    # the first split row (empty) wins over the second; empty cells are neutral
    np.testing.assert_array_equal(rows, [[ns("2020-06-01"), 0.1, 0, 1, 0, 0, 0, 0, 1]])


@pytest.mark.parametrize(
    "table,drop",
    [("dividends", "pay_date"), ("stock_dividends", "pay_date"), ("allotment", "allotment_num"), ("splits", "symbol")],
)
def test_table_without_a_required_column_is_an_error(vault, table, drop):
    t = corporate_actions()
    t[table] = t[table].drop(columns=drop)
    vault.tables.update(t)
    c = vault.module.PayoutCache()
    with pytest.raises(KeyError):
        c._get_pre_data()
    # not the answer of a code without actions: the failure reaches the caller
    with pytest.raises(KeyError):
        c.get_pre_with_symbol(A, 0, ns("2030-01-01"))
    assert "pre_data" not in c._carrays and not c._clock.locked()


def test_matrix_matches_pandas_on_random_tables(vault):
    rng = np.random.default_rng(3)
    codes = np.array([f"{i:06d}.SZ" for i in range(40)] + ["中文.SH"], dtype=object)
    tables = {}
    for name, cols in SOURCES:
        n = 300
        ex = np.sort(rng.integers(0, 60, n)) * DAY  # many repeated keys
        data = {"symbol": codes[rng.integers(0, len(codes), n)], "ex_date": ex}
        for col in cols:
            v = rng.random(n)
            v[rng.random(n) < 0.2] = np.nan
            data[col] = v
        if name in ("dividends", "stock_dividends"):
            data["pay_date"] = ex
        tables[name] = pd.DataFrame(data)
    vault.tables.update({k: v.copy() for k, v in tables.items()})
    indices, nd = vault.module.PayoutCache()._get_pre_data()
    ref_indices, ref_nd = pandas_matrix(tables)
    np.testing.assert_array_equal(nd, ref_nd)
    assert list(indices) == list(ref_indices)
    for k in indices:
        np.testing.assert_array_equal(indices[k], ref_indices[k])


def test_concurrent_first_requests(cache, vault):
    results, errors = [], []

    def work():
        try:
            results.append(cache.get_pre_with_symbol(A, 0, ns("2030-01-01")))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(results) == 8
    for r in results:
        np.testing.assert_array_equal(r, A_ROWS)
    assert not cache._clock.locked()
    # however many threads fetched a table, the vault holds one whole file of it
    assert len(os.listdir(vault.store)) == 6 and len(vault.fetches) >= 6
