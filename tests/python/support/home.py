"""Temporary homes for code that reads the per-user settings under ~/.qzquant.

`zantrix.mod.kelpo.setting` fixes its paths (ROOT_PATH, INFO_PATH, ...) when
it is first imported, once per process, and an extension module cannot be
imported afresh.  So there are two ways in:

- `temp_home`: a fresh, empty HOME for one test (also set in os.environ for
  the test).  `temp_home.python(code)` runs code in a new interpreter with that
  HOME and the built modules on the path: that is where import-time behaviour
  is tested.  `temp_home.setting_paths()` imports the module there and returns
  its five path constants.
- `settings_home`: the home under which this test process itself imported the
  module (a temporary directory made at session start, never the user's real
  home).  Before each test its ~/.qzquant is removed and `confile`'s cache is
  cleared, so in-process tests see `setting.ROOT_PATH` and
  `setting.confile.path` inside a clean home.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(os.path.dirname(_HERE))
BUILD = os.environ.get("ZX_BUILD_DIR", os.path.join(ROOT, "build"))
PYTHON = "/usr/bin/python3"
SETTING = "zantrix.mod.kelpo.setting"
PATH_NAMES = ("USER_PATH", "ROOT_PATH", "CONF_PATH", "INFO_PATH", "DATA_PATH")


class TempHome:
    def __init__(self, home):
        self.home = str(home)
        self.root = os.path.join(self.home, ".qzquant")
        self.config = os.path.join(self.root, "config.yml")

    def make_root(self):
        os.makedirs(self.root, exist_ok=True)
        return self.root

    def write_config(self, text):
        self.make_root()
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(text)

    def read_config(self):
        with open(self.config, "rb") as f:
            return f.read()

    def listing(self):
        """Every path below the home, relative to it."""
        out = []
        for dirpath, dirnames, filenames in os.walk(self.home):
            rel = os.path.relpath(dirpath, self.home)
            out += [os.path.normpath(os.path.join(rel, n)) for n in dirnames + filenames]
        return sorted(out)

    def environ(self, home=True, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        env["PYTHONPATH"] = os.pathsep.join([os.path.join(BUILD, "python"), os.path.join(ROOT, "host")])
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        if home is True:
            env["HOME"] = self.home
        elif home is None:
            env.pop("HOME", None)
        else:
            env["HOME"] = home
        env.update(extra)
        return env

    def python(self, code, cwd=None, check=True, home=True):
        """Runs code in a fresh interpreter with this HOME (or `home`: a text,
        or None to unset HOME).  With check, a failure fails the test with the
        child's stderr."""
        proc = subprocess.run([PYTHON, "-c", code], cwd=cwd or self.home, env=self.environ(home),
                              capture_output=True, text=True, timeout=60)
        if check and proc.returncode != 0:
            pytest.fail("child python failed:\n" + proc.stderr)
        return proc

    def python_json(self, code, **kwargs):
        """Runs code that prints one JSON value as its last line; returns it."""
        return json.loads(self.python(code, **kwargs).stdout.strip().splitlines()[-1])

    def setting_paths(self, **kwargs):
        code = ("import json\nfrom zantrix.mod.kelpo import setting as s\n"
                "print(json.dumps({n: getattr(s, n) for n in %r}))" % (PATH_NAMES,))
        return self.python_json(code, **kwargs)


@pytest.fixture
def temp_home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return TempHome(home)


_session = {}


def pytest_sessionstart(session):
    # Import the settings module under a throw-away home before any test can,
    # so this process never reads or writes the user's real ~/.qzquant.
    home = tempfile.mkdtemp(prefix="zx-home-")
    saved = os.environ.get("HOME")
    os.environ["HOME"] = home
    try:
        for path in (os.path.join(BUILD, "python"), os.path.join(ROOT, "host")):
            if path not in sys.path:
                sys.path.insert(0, path)
        __import__(SETTING)
        _session["home"] = TempHome(home)
    except ImportError:
        shutil.rmtree(home, ignore_errors=True)
    finally:
        if saved is None:
            os.environ.pop("HOME", None)
        else:
            os.environ["HOME"] = saved


def pytest_sessionfinish(session, exitstatus):
    if "home" in _session:
        shutil.rmtree(_session["home"].home, ignore_errors=True)


@pytest.fixture
def settings_home():
    if "home" not in _session:
        pytest.skip(SETTING + " is not built")
    home = _session["home"]
    confile = sys.modules[SETTING].confile
    saved_path = confile.path

    def reset():
        shutil.rmtree(home.root, ignore_errors=True)
        confile.conf = None
        confile.path = saved_path

    reset()
    yield home
    reset()
