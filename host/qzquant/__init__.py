"""Stand-in for the host trading framework.

Only what the system's modules call of the framework is here, behaving as the
system expects of it.  Tests set a run up through the helpers in
``standin`` (a fresh Environment, instruments, bars, a broker, a portfolio).
"""
__version__ = "0.0-standin"

from .api.api_base import export_as_api  # noqa: E402,F401  (strategy functions published by name)
