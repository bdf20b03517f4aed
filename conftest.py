"""Top-level pytest set-up, so that `pytest` from the repository root and
`./dev test` (which names tests/python) collect the same way: the built
modules, the host stand-ins and tests/python go on the path, and every
shared fixture module in tests/python/support is a plugin (pytest takes
plugins only from the top-level conftest)."""
import os
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("ZX_BUILD_DIR", os.path.join(ROOT, "build"))
TESTS = os.path.join(ROOT, "tests", "python")
for path in (os.path.join(BUILD, "python"), os.path.join(ROOT, "host"), TESTS):
    if path not in sys.path:
        sys.path.insert(0, path)

_SUPPORT = os.path.join(TESTS, "support")
pytest_plugins = sorted(
    "support." + name[:-3] for name in os.listdir(_SUPPORT) if name.endswith(".py") and not name.startswith("_"))
