"""The settings file ~/.qzquant/config.yml and the data paths.

Paths are fixed at import, so import-time behaviour runs in a fresh
interpreter under a temporary HOME (temp_home); confile's operations run in
this process against the home it imported the module under (settings_home).
"""
import os
import pwd

import pytest
import yaml

from zantrix.mod.kelpo import setting

confile = setting.confile


# -- import time: the five paths -------------------------------------------------------------


def test_no_settings_file_gives_the_default_paths_and_creates_nothing(temp_home):
    out = temp_home.python_json(
        "import json\nfrom zantrix.mod.kelpo import setting as s\n"
        "print(json.dumps([s.USER_PATH, s.ROOT_PATH, s.CONF_PATH, s.INFO_PATH, s.DATA_PATH,"
        " s.confile.get('data.path', s.ROOT_PATH), s.confile.path, s.confile.conf]))")
    h = temp_home.home
    assert out == [h, h + "/.qzquant", h + "/.qzquant/config.yml", h + "/.qzquant/qzquant",
                   h + "/.qzquant/qzdata", h + "/.qzquant", h + "/.qzquant/config.yml", {}]
    assert temp_home.listing() == []


@pytest.mark.parametrize("value, info, data", [
    ("/srv/market", "/srv/market/qzquant", "/srv/market/qzdata"),
    ("/srv/market/", "/srv/market/qzquant", "/srv/market/qzdata"),   # no doubled slash
    ("", "qzquant", "qzdata"),                                       # relative to the working directory
    ("~/market", "~/market/qzquant", "~/market/qzdata"),             # used as stored: no expansion
    ("rel/dir", "rel/dir/qzquant", "rel/dir/qzdata"),
    ("数据", "数据/qzquant", "数据/qzdata"),
])
def test_data_path_moves_info_and_data_paths(temp_home, value, info, data):
    temp_home.write_config(yaml.safe_dump({"data": {"path": value}}))
    paths = temp_home.setting_paths()
    assert (paths["INFO_PATH"], paths["DATA_PATH"]) == (info, data)
    assert paths["ROOT_PATH"] == temp_home.root
    assert temp_home.listing() == [".qzquant", ".qzquant/config.yml"]


# The import fails with the error itself, not a wrapping ImportError.
IMPORT_ERROR = """\
import json
try:
    import zantrix.mod.kelpo.setting
    print(json.dumps(None))
except Exception as e:
    print(json.dumps(type(e).__module__ + "." + type(e).__qualname__))
"""


@pytest.mark.parametrize("text, error", [
    ("data:\n", "builtins.TypeError"),                        # data holds no value: the look-up of data.path fails
    ("data: text\n", "builtins.TypeError"),
    ("data:\n  path: 5\n", "builtins.TypeError"),            # present but not a text
    ("data:\n  path:\n", "builtins.TypeError"),
    ("data:\n  path: {a: 1}\n", "builtins.TypeError"),
    ("- a\n- b\n", "builtins.TypeError"),                     # top level is not a mapping
    ("data: [1,\n", "yaml.parser.ParserError"),
    ("a: 1\n---\nb: 2\n", "yaml.composer.ComposerError"),
    ("!!python/object/apply:os.system ['touch pwned']\n", "yaml.constructor.ConstructorError"),
])
def test_a_broken_settings_file_fails_the_import(temp_home, text, error):
    temp_home.write_config(text)
    assert temp_home.python_json(IMPORT_ERROR) == error
    assert not os.path.exists(os.path.join(temp_home.home, "pwned"))


def test_an_empty_document_fails_the_import_with_a_type_error(temp_home):
    temp_home.write_config("# only a comment\n")
    assert temp_home.python_json(IMPORT_ERROR) == "builtins.TypeError"


@pytest.mark.parametrize("home, want", [
    ("{home}//", "{home}"),       # trailing slashes dropped
    ("", "/"),                    # set but empty: the root directory
    (None, "{pw}"),               # unset: the user database
])
def test_home_expansion(temp_home, home, want):
    fill = dict(home=temp_home.home, pw=pwd.getpwuid(os.getuid()).pw_dir.rstrip("/") or "/")
    paths = temp_home.setting_paths(home=None if home is None else home.format(**fill))
    user = want.format(**fill)
    assert paths["USER_PATH"] == user
    assert paths["ROOT_PATH"] == (user.rstrip("/") + "/.qzquant")


def test_a_changed_data_path_moves_the_paths_only_in_a_later_process(temp_home):
    temp_home.make_root()
    first = temp_home.python_json(
        "import json\nfrom zantrix.mod.kelpo import setting as s\n"
        "s.confile.set('data.path', '/srv/new')\n"
        "print(json.dumps([s.INFO_PATH, s.confile.get('data.path')]))")
    assert first == [temp_home.root + "/qzquant", "/srv/new"]
    assert temp_home.setting_paths()["INFO_PATH"] == "/srv/new/qzquant"


def test_set_without_the_settings_directory_fails_and_keeps_the_value_in_memory_only(temp_home):
    out = temp_home.python_json(
        "import json\nfrom zantrix.mod.kelpo import setting as s\n"
        "try:\n    s.confile.set('a.b', 1)\nexcept FileNotFoundError as e:\n"
        "    print(json.dumps([e.filename, s.confile.get('a.b')]))")
    assert out == [temp_home.config, 1]
    assert temp_home.listing() == []
    assert temp_home.python_json(
        "import json\nfrom zantrix.mod.kelpo import setting as s\nprint(json.dumps(s.confile.get('a.b')))") is None


# -- confile in this process ------------------------------------------------------------------


GET_TABLE = """\
a:
  b: text
  n: null
  '': {b: deep}
x: 1
'': empty key
1: {k: v}
true: yes
s: plain
"""


@pytest.mark.parametrize("key, default, want", [
    ("x", None, 1),
    ("a.b", None, "text"),
    ("a.n", "d", None),              # present and null: no value, not the default
    ("a.missing", "d", "d"),
    ("missing.b", "d", "d"),         # an absent middle segment walks an empty mapping
    ("missing.b.c", None, None),
    ("", None, "empty key"),
    ("a..b", None, "deep"),
    ("1.k", "d", "d"),               # keys loaded as numbers or booleans are never found
    ("true", "d", "d"),
])
def test_get_walks_dotted_keys(settings_home, key, default, want):
    settings_home.write_config(GET_TABLE)
    assert confile.get(key, default) == want
    assert confile.get(key=key, default=default) == want


@pytest.mark.parametrize("key", ["a.b.c", "x.y", "s.t", "a.n.z"])
def test_get_through_a_value_that_is_not_a_mapping_is_a_type_error(settings_home, key):
    settings_home.write_config(GET_TABLE)
    with pytest.raises(TypeError, match="不是映射"):
        confile.get(key)


def test_set_creates_the_file_with_nested_mappings(settings_home):
    settings_home.make_root()
    assert confile.set("a.b.c", 1) == {"a": {"b": {"c": 1}}}
    assert settings_home.read_config() == b"a:\n  b:\n    c: 1\n"
    assert confile.get("a.b.c") == 1


def test_set_rereads_the_file_and_replaces_the_value(settings_home):
    settings_home.write_config("a:\n  b:\n    c: {deep: 1}\n")
    assert confile.load() == {"a": {"b": {"c": {"deep": 1}}}}
    settings_home.write_config("a:\n  b:\n    c: {deep: 1}\nother: 2\n")   # another writer
    assert confile.set(key="a.b.c", value=1) == {"a": {"b": {"c": 1}}, "other": 2}


def test_set_through_a_text_is_a_type_error_and_changes_nothing(settings_home):
    settings_home.write_config("a:\n  b: text\n")
    before = settings_home.read_config()
    with pytest.raises(TypeError, match="不是映射"):
        confile.set("a.b.c", 1)
    assert settings_home.read_config() == before
    assert confile.conf == {"a": {"b": "text"}}


def test_written_file_is_sorted_ascii_block_yaml_that_reads_back(settings_home):
    settings_home.make_root()
    confile.set("zeta", "中文 text")
    confile.set("alpha.list", [1, "2", {"k": []}, True, None, 1.5])
    confile.set("alpha.empty", {})
    confile.set("mid", "yes")
    raw = settings_home.read_config()
    raw.decode("ascii")
    assert raw == (b"alpha:\n  empty: {}\n  list:\n  - 1\n  - '2'\n  - k: []\n  - true\n  - null\n  - 1.5\n"
                   b"mid: 'yes'\nzeta: \"\\u4E2D\\u6587 text\"\n")
    assert yaml.safe_load(raw) == confile.conf
    assert confile.load(force=True)["zeta"] == "中文 text"


@pytest.mark.parametrize("value", [object(), 1j, {"k": [object()]}])
def test_a_value_that_cannot_be_written_leaves_file_and_settings_as_they_were(settings_home, value):
    settings_home.write_config("keep: 1\na: {b: 2}\n")
    before = settings_home.read_config()
    for key in ("new.deeper.key", "a.b", "a.c", "keep"):
        with pytest.raises(yaml.representer.RepresenterError):
            confile.set(key, value)
        assert settings_home.read_config() == before
        assert confile.conf == {"keep": 1, "a": {"b": 2}}
    assert sorted(os.listdir(settings_home.root)) == ["config.yml"]


def test_an_empty_document_loads_as_no_value_and_is_read_again_each_time(settings_home):
    settings_home.write_config("# nothing here\n")
    assert confile.load() is None
    with pytest.raises(TypeError):
        confile.get("a")
    with pytest.raises(TypeError):
        confile.set("a", 1)
    assert settings_home.read_config() == b"# nothing here\n"
    settings_home.write_config("a: 1\n")
    assert confile.load() == {"a": 1}


def test_a_missing_file_is_cached_as_empty_until_a_forced_load(settings_home):
    assert confile.load() == {}
    assert settings_home.listing() == []
    settings_home.write_config("a: 1\n")       # another process creates it
    assert confile.load() == {} and confile.get("a", "d") == "d"
    assert confile.load(True) == {"a": 1}
    settings_home.write_config("a: 2\n")
    assert confile.set("b", 3) == {"a": 2, "b": 3}


def test_an_unreadable_settings_path_raises_the_read_error(settings_home):
    os.makedirs(settings_home.config)
    for call in (confile.load, lambda: confile.get("a"), lambda: confile.set("a", 1)):
        confile.conf = None
        with pytest.raises(IsADirectoryError):
            call()


def test_broken_yaml_raises_the_parse_error(settings_home):
    settings_home.write_config("a: [1,\n")
    with pytest.raises(yaml.YAMLError):
        confile.load()
    assert confile.conf is None


def test_a_non_text_key_is_a_type_error(settings_home):
    with pytest.raises(TypeError, match="str"):
        confile.get(1)


def test_a_stale_temporary_of_the_settings_file_is_removed_at_the_next_write(settings_home):
    """A process killed while set() wrote leaves `.config.yml.tmp<pid>-<n>`;
    the next successful write removes it, and only it: never the temporary
    of a live writer, this process's own, or any other name."""
    import subprocess
    import sys

    settings_home.make_root()
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    live = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(30)"])
    try:
        names = {
            ".config.yml.tmp%d-123456789" % dead.pid: False,      # stale: removed
            ".config.yml.tmp%d-42" % live.pid: True,              # another writer, still running
            ".config.yml.tmp%d-7" % os.getpid(): True,            # this process's own
            ".config.yml.tmp%d-x" % dead.pid: True,               # not our pattern
            ".config.yml.tmpnotes": True,
            ".other.yml.tmp%d-1" % dead.pid: True,                # another file's
            "config.yml.tmp%d-1" % dead.pid: True,
        }
        for name in names:
            with open(os.path.join(settings_home.root, name), "w") as f:
                f.write("partial")
        confile.set("a", 1)
        left = set(os.listdir(settings_home.root))
        assert left == {"config.yml"} | {n for n, stays in names.items() if stays}
        assert settings_home.read_config() == b"a: 1\n"
    finally:
        live.kill()
        live.wait()
