"""Imports the built modules with the host stand-ins on the path, exactly as a
host would, and gives each test a fresh framework state."""
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("ZX_BUILD_DIR", os.path.join(ROOT, "build"))
for path in (os.path.join(BUILD, "python"), os.path.join(ROOT, "host"), os.path.dirname(os.path.abspath(__file__))):
    if path not in sys.path:
        sys.path.insert(0, path)

SHARED = os.path.join(os.path.dirname(ROOT), "shared")

# Shared fixtures (fake servers, temporary homes, ...) live in
# tests/python/support/<name>.py; every such module is a plugin.
_SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support")
pytest_plugins = sorted(
    "support." + name[:-3] for name in os.listdir(_SUPPORT) if name.endswith(".py") and not name.startswith("_"))


@pytest.fixture(autouse=True)
def fresh_framework():
    """Every test starts without an environment, with empty loggers and in
    the global phase."""
    from qzquant.api import api_base
    from qzquant.const import EXECUTION_PHASE
    from qzquant.environment import Environment
    from qzquant.execution_context import ExecutionContext
    from qzquant.utils import logger

    Environment._env = None
    logger.clear_all()
    ExecutionContext.stack.clear()
    ExecutionContext.set_phase(EXECUTION_PHASE.GLOBAL)
    api_base.exported.clear()
    yield
    Environment._env = None


@pytest.fixture
def env():
    """A fresh run environment (standin.new_env) with daily frequency."""
    import standin

    return standin.new_env()


@pytest.fixture
def shared_testdata():
    """../shared/testdata, or a skip where the folder is absent (a user's clone)."""
    path = os.path.join(SHARED, "testdata")
    if not os.path.isdir(path):
        pytest.skip("../shared/testdata is absent in this checkout")
    return path
