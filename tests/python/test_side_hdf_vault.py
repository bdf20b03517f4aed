"""The side data vault against the fake SDK service: the file key and path,
the read-then-fetch order, the errors, and writes that leave a complete file
or nothing."""
import base64
import hashlib
import json
import os
import subprocess
import threading
import time

import numpy as np
import pandas as pd
import pytest

from support.arg_errors import argument_error, reference

from zantrix.devprobe import feather
from zantrix.utils.exception import APIException

OP = "side_hdf_vault"
NOT_LOGGED_IN = "账号未登录, 请先登录!"
SQL = "select * from splits ORDER BY ex_date ASC"


def b64(sql):
    return base64.b64encode(sql.encode("utf-8")).decode("ascii")


def key_of(sql):
    return hashlib.md5(b64(sql).encode("ascii")).hexdigest()


def sample(rows=3):
    """What a corporate-action table holds: codes, dates, amounts, flags, gaps."""
    frame = pd.DataFrame({
        "symbol": ["600000.SH", "000001.SZ", None],
        "ex_date": pd.to_datetime(["2020-06-01", "2021-03-01", None]),
        "amount": [0.5, np.nan, 1.25],
        "shares": np.array([10, 20, 30], dtype=np.int64),
        "flag": [True, False, True],
        "note": ["现金分红", "送股", ""],
    })
    return pd.concat([frame] * (rows // 3 or 1), ignore_index=True) if rows > 3 else frame


def entries(directory):
    return sorted(os.listdir(directory)) if os.path.isdir(directory) else None


@pytest.fixture
def mod():
    from zantrix.mod.kelpo.data import side_hdf_vault

    return side_hdf_vault


@pytest.fixture
def info(settings_home, monkeypatch, tmp_path):
    """INFO_PATH moved under the test's directory; its parents do not exist yet."""
    from zantrix.mod.kelpo import setting

    path = str(tmp_path / "data" / "qzquant")
    monkeypatch.setattr(setting, "INFO_PATH", path)
    return path


@pytest.fixture
def service(fake_sdk, info, monkeypatch):
    from zantrix.mod.kelpo.utils.callwire import qz_api

    fake_sdk.attach(qz_api, monkeypatch)
    fake_sdk.qz_api = qz_api
    return fake_sdk


@pytest.fixture
def store(info):
    return os.path.join(info, "extra_store.h5")


# ---- the module and the object ----------------------------------------------------


def test_module_and_class(mod, info, fake_sdk):
    from zantrix.mod.kelpo import setting
    from zantrix.mod.kelpo.utils import callwire

    cls = mod.SideHDFVault
    assert cls.__bases__ == (object,) and cls.__module__ == "zantrix.mod.kelpo.data.side_hdf_vault"
    assert cls.__doc__ == "\n    根据sql获取数据，将pg里面的基本信息存储为hdf文件\n    "
    assert [k for k in vars(cls) if k in ("__init__", "__enter__", "__exit__", "read")] == [
        "__init__", "__enter__", "__exit__", "read"]
    assert mod.qz_api is callwire.qz_api and mod.setting is setting
    vault = cls()
    # the path is fixed from INFO_PATH at construction; nothing is touched
    assert vars(vault) == {"path": os.path.join(info, "extra_store.h5")}
    assert not os.path.exists(os.path.dirname(info)) and fake_sdk.calls() == []
    with pytest.raises(TypeError):
        cls("extra")


def test_enter_makes_the_directory_with_its_parents(mod, store):
    vault = mod.SideHDFVault()
    with vault as entered:
        assert entered is vault and os.path.isdir(store)
    with mod.SideHDFVault() as again:  # an existing directory is no error
        assert entries(again.path) == []


def test_enter_with_a_file_in_the_way_fails_before_the_body(mod, store):
    os.makedirs(os.path.dirname(store))
    open(store, "w").close()
    ran = []
    with pytest.raises(FileExistsError):
        with mod.SideHDFVault():
            ran.append(1)
    assert ran == [] and os.path.isfile(store)


def test_exit_passes_every_exception_on(mod, info):
    vault = mod.SideHDFVault()
    error = LookupError("raised in the block")
    with pytest.raises(LookupError) as caught:
        with vault:
            raise error
    assert caught.value is error
    assert vault.__exit__(LookupError, error, None) is None
    assert vault.__exit__(exc_type=None, exc_val=None, exc_tb=None) is None
    with pytest.raises(TypeError):
        vault.__exit__(None, None)


# ---- the file key, the miss and the hit -----------------------------------------------


@pytest.mark.parametrize("sql", [
    SQL,
    "select * from dividends where symbol = '平安银行' ORDER BY ex_date ASC",  # UTF-8 before Base64
    "select * from adj_factor where date = '20240105'",
    "",
])
def test_a_miss_fetches_once_and_stores_under_the_key(service, mod, store, sql):
    served = sample()
    service.answer(OP, served, format="pickle")
    with mod.SideHDFVault() as vault:
        got = vault.read(sql)
    assert got.equals(served) and list(got.dtypes) == list(served.dtypes)
    (call,) = service.calls(OP)
    assert call.kwargs == {"sql": b64(sql)} and type(call.kwargs["sql"]) is str
    assert entries(store) == [key_of(sql)]
    with open(os.path.join(store, key_of(sql)), "rb") as f:
        assert feather.read_feather(f).equals(served)


def test_the_key_is_the_md5_of_the_base64_text(service, mod, store):
    # fixed values: directories written before must keep their names
    service.answer(OP, sample(), format="pickle")
    with mod.SideHDFVault() as vault:
        vault.read(SQL)
        vault.read("SELECT 1")
    assert service.calls(OP)[0].kwargs["sql"] == "c2VsZWN0ICogZnJvbSBzcGxpdHMgT1JERVIgQlkgZXhfZGF0ZSBBU0M="
    assert service.calls(OP)[1].kwargs["sql"] == "U0VMRUNUIDE="
    assert entries(store) == sorted(["5e7503f0d4a2d9adbdffdc5b4c520a38", "5d79b1fb312d079876f93941c0495719"])


def test_a_hit_reads_the_file_without_a_request(service, mod, store):
    served = sample()
    service.answer(OP, served, format="pickle")
    with mod.SideHDFVault() as vault:
        vault.read(SQL)
        again = vault.read(sql=SQL)
    with mod.SideHDFVault() as fresh:
        third = fresh.read(SQL)
    assert len(service.calls(OP)) == 1
    for got in (again, third):
        assert got.equals(served) and list(got.dtypes) == list(served.dtypes)
    assert again is not third  # read from the file each time

    # what is stored is an Arrow IPC file as pyarrow writes it by default: LZ4 bodies
    with open(os.path.join(store, key_of(SQL)), "rb") as f:
        data = f.read()
    assert data[:6] == b"ARROW1" and {b["compression"] for b in feather._layout(data)["batches"]} == {1}

    # removed by hand: fetched and written again
    os.remove(os.path.join(store, key_of(SQL)))
    with mod.SideHDFVault() as vault:
        assert vault.read(SQL).equals(served)
    assert len(service.calls(OP)) == 2 and entries(store) == [key_of(SQL)]


def test_texts_differing_in_any_character_are_separate(service, mod, store):
    service.answer(OP, sample(), format="pickle")
    texts = [SQL, SQL + " ", SQL.lower(), SQL + ";"]
    with mod.SideHDFVault() as vault:
        for sql in texts * 2:
            vault.read(sql)
    assert [c.kwargs["sql"] for c in service.calls(OP)] == [b64(s) for s in texts]
    assert entries(store) == sorted(key_of(s) for s in texts)


def test_an_empty_result_is_stored_like_any_other(service, mod, store):
    empty = sample().iloc[0:0].reset_index(drop=True)
    service.answer(OP, empty, format="pickle")
    with mod.SideHDFVault() as vault:
        first = vault.read(SQL)
        second = vault.read(SQL)
    assert len(service.calls(OP)) == 1 and entries(store) == [key_of(SQL)]
    for got in (first, second):
        assert len(got) == 0 and list(got.columns) == list(empty.columns)
    assert list(second.dtypes) == list(empty.dtypes)


def test_another_process_reads_the_file_without_the_service(service, mod, info, temp_home):
    service.answer(OP, sample(), format="pickle")
    with mod.SideHDFVault() as vault:
        vault.read(SQL)
    # a child with no login: a fetch would fail, so only a file read can succeed
    temp_home.write_config("data:\n  path: %s\n" % os.path.dirname(info))
    got = temp_home.python_json(
        "import json\nfrom zantrix.mod.kelpo.data.side_hdf_vault import SideHDFVault\n"
        "with SideHDFVault() as v:\n    df = v.read(%r)\n"
        "print(json.dumps(df['symbol'].tolist()))" % SQL)
    assert got == sample()["symbol"].tolist() and len(service.calls(OP)) == 1


# ---- failures ------------------------------------------------------------------------


@pytest.mark.parametrize("sql,kind", [(b"select 1", AttributeError), (None, AttributeError), (7, AttributeError),
                                      ("select '\udc80'", UnicodeEncodeError)])
def test_a_text_that_is_not_sql_text_fails_first(service, mod, store, sql, kind):
    with mod.SideHDFVault() as vault:
        with pytest.raises(kind):
            vault.read(sql)
    assert service.calls() == [] and entries(store) == []


@pytest.mark.parametrize("make_bad,kind", [
    (lambda p: open(p, "wb").write(b"not a feather file at all"), ValueError),
    (lambda p: open(p, "wb").close(), ValueError),  # empty: never taken for a result
    (os.mkdir, IsADirectoryError),
])
def test_an_unreadable_result_file_is_not_a_miss(service, mod, store, make_bad, kind):
    path = os.path.join(store, key_of(SQL))
    os.makedirs(store)
    make_bad(path)
    before = entries(store)
    content = open(path, "rb").read() if os.path.isfile(path) else None
    with mod.SideHDFVault() as vault:
        for _ in range(2):
            with pytest.raises(kind):
                vault.read(SQL)
    assert service.calls() == [] and entries(store) == before
    if content is not None:
        assert open(path, "rb").read() == content


def _service_fails(fake, frame):
    fake.fail(OP, 500, "服务内部错误")


def _not_logged_in(fake, frame):
    fake.qz_api._refresh_token = None
    fake.answer(OP, frame, format="pickle")


def _complex_column(fake, frame):
    fake.answer(OP, pd.DataFrame({"z": [1 + 2j]}), format="pickle")


def _not_a_frame(fake, frame):
    fake.answer(OP, [["600000.SH", 1.0]])


@pytest.mark.parametrize("make_failure,kind,text,requests", [
    (_service_fails, APIException, "服务内部错误", 1),
    (_not_logged_in, APIException, NOT_LOGGED_IN, 0),
    (_complex_column, TypeError, "complex128", 1),
    (_not_a_frame, TypeError, "not list", 1),
])
def test_a_failed_fetch_or_write_leaves_nothing_and_is_asked_again(service, mod, store, make_failure, kind,
                                                                  text, requests):
    served = sample()
    make_failure(service, served)
    with mod.SideHDFVault() as vault:
        with pytest.raises(kind, match=text):
            vault.read(SQL)
        assert len(service.calls(OP)) == requests and entries(store) == []
        service.qz_api._refresh_token = service.issue_token()
        service.answer(OP, served, format="pickle")
        assert vault.read(SQL).equals(served)
    assert len(service.calls(OP)) == requests + 1 and entries(store) == [key_of(SQL)]


def test_a_vault_never_entered_fetches_then_fails_to_write(service, mod, store):
    service.answer(OP, sample(), format="pickle")
    with pytest.raises(FileNotFoundError) as caught:
        mod.SideHDFVault().read(SQL)
    assert caught.value.filename == os.path.join(store, key_of(SQL))
    assert len(service.calls(OP)) == 1 and not os.path.exists(store)


def test_simultaneous_first_reads_both_fetch_and_store_one_whole_file(service, mod, store):
    served = sample(30_000)
    both_in = threading.Barrier(2, timeout=20)

    def answer(call):
        both_in.wait()  # neither answer goes out before both requests came in
        return served

    service.answer_with(OP, answer, format="pickle")
    os.makedirs(store)
    results, errors = [], []

    def work():
        try:
            with mod.SideHDFVault() as vault:
                results.append(vault.read(SQL))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and len(results) == 2 and len(service.calls(OP)) == 2
    assert all(r.equals(served) for r in results)
    assert entries(store) == [key_of(SQL)]
    with mod.SideHDFVault() as vault:
        assert vault.read(SQL).equals(served)
    assert len(service.calls(OP)) == 2


# A write cut short by the file-size limit, in a child process (the limit is
# per process).  With "older", another writer's complete file lands on the
# result path while the child waits for its answer.
_CHILD = """
import errno, json, resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
from zantrix.mod.kelpo.data.side_hdf_vault import SideHDFVault
from zantrix.mod.kelpo.utils.callwire import qz_api
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, hard))
out = {}
with SideHDFVault() as vault:
    try:
        vault.read(%(sql)r)
    except OSError as e:
        out["errno"] = errno.errorcode.get(e.errno)
        out["filename"] = e.filename
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    out["then"] = vault.read(%(sql)r)["shares"].tolist()[:3]
print(json.dumps(out))
"""


@pytest.mark.parametrize("older", [False, True])
def test_a_write_cut_short_leaves_no_partial_file(fake_sdk, temp_home, older):
    big = pd.DataFrame({"value": np.random.default_rng(5).random(200_000), "shares": np.arange(200_000)})
    old = pd.DataFrame({"shares": [7, 8, 9]})
    store = os.path.join(temp_home.root, "qzquant", "extra_store.h5")
    target = os.path.join(store, key_of(SQL))
    released = threading.Event()

    def answer(call):
        released.wait(20)
        return big

    fake_sdk.answer_with(OP, answer, format="pickle")
    with open(os.path.join(temp_home.make_root(), "auth"), "w") as f:
        f.write(fake_sdk.issue_token())
    child = subprocess.Popen(["/usr/bin/python3", "-c", _CHILD % {"sql": SQL}], cwd=temp_home.home,
                             env=temp_home.environ(ZANTRIX_URL=fake_sdk.url), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not fake_sdk.calls(OP) and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.01)
        if older:
            feather.write_feather(old, target)
            old_bytes = open(target, "rb").read()
        released.set()
        stdout, stderr = child.communicate(timeout=60)
    finally:
        released.set()
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, stderr
    out = json.loads(stdout.strip().splitlines()[-1])
    assert out["errno"] == "EFBIG" and out["filename"] == target
    if older:
        # the other writer's file is intact and is what the next read gets
        assert open(target, "rb").read() == old_bytes
        assert out["then"] == [7, 8, 9] and len(fake_sdk.calls(OP)) == 1
    else:
        # nothing was left at the result path, so the next read fetched again
        assert out["then"] == [0, 1, 2] and len(fake_sdk.calls(OP)) == 2
        assert feather.read_feather(target).equals(big)
    assert entries(store) == [key_of(SQL)]  # no temporary left behind


PYTHON_VAULT = reference("""
class SideHDFVault:
    def __init__(self): pass
    def __enter__(self): pass
    def __exit__(self, exc_type, exc_val, exc_tb): pass
    def read(self, sql): pass
""", "SideHDFVault")


@pytest.mark.parametrize("call", [
    lambda V, v: V("secret"),
    lambda V, v: V(path="secret"),
    lambda V, v: V.read(),
    lambda V, v: v.read(),
    lambda V, v: v.read("select 1", "secret"),
    lambda V, v: v.read(sq="secret"),
    lambda V, v: v.read("secret", sql="secret"),
    lambda V, v: v.__enter__("secret"),
    lambda V, v: v.__exit__(None, None),
    lambda V, v: v.__exit__(None, None, None, "secret"),
    lambda V, v: v.__exit__(None, None, exc_tp="secret"),
])
def test_argument_errors_are_pythons_and_show_no_value(mod, info, call):
    got = argument_error(lambda: call(mod.SideHDFVault, mod.SideHDFVault()))
    assert got == argument_error(lambda: call(PYTHON_VAULT, PYTHON_VAULT()))
    assert "secret" not in got
