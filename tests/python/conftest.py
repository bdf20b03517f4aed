"""Gives each test a fresh framework state (the built modules and the host
stand-ins are on the path, as a host has them: see the top-level conftest)."""
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHARED = os.path.join(os.path.dirname(ROOT), "shared")

# The path and the shared fixtures of tests/python/support are set up by the
# repository's top-level conftest.py.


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
