"""The package's logger module: the framework's loggers, one object under
both paths (zantrix.utils.logger.system_log is qzquant.utils.logger.system_log)."""
from qzquant.utils.logger import std_log, system_log, user_log, user_system_log  # noqa: F401
