"""Framework loggers.  Each keeps what it was given, so tests can read it."""


class RecordingLogger:
    def __init__(self, name):
        self.name = name
        self.records = []  # (level, message, kwargs)
        self.files = []

    def _log(self, level, message, *args, **kwargs):
        if args:
            message = message.format(*args) if isinstance(message, str) else message
        self.records.append((level, message, kwargs))

    def debug(self, message, *args, **kwargs):
        self._log("debug", message, *args, **kwargs)

    def info(self, message, *args, **kwargs):
        self._log("info", message, *args, **kwargs)

    def warn(self, message, *args, **kwargs):
        self._log("warning", message, *args, **kwargs)

    warning = warn

    def error(self, message, *args, **kwargs):
        self._log("error", message, *args, **kwargs)

    def critical(self, message, *args, **kwargs):
        self._log("critical", message, *args, **kwargs)

    def exception(self, message, *args, **kwargs):
        self._log("exception", message, *args, **kwargs)

    def messages(self, level=None):
        return [m for (lv, m, _) in self.records if level is None or lv == level]

    def clear(self):
        self.records.clear()


system_log = RecordingLogger("system_log")
user_system_log = RecordingLogger("user_system_log")
user_log = RecordingLogger("user_log")
user_normal_log = RecordingLogger("user_normal_log")
user_detail_log = RecordingLogger("user_detail_log")
std_log = RecordingLogger("std_log")

ALL_LOGGERS = (system_log, user_system_log, user_log, user_normal_log, user_detail_log, std_log)


def log_tofile(logger, filename):
    """Routes the logger to a file as well (the stand-in only remembers it)."""
    logger.files.append(filename)


def clear_all():
    for logger in ALL_LOGGERS:
        logger.clear()
        logger.files.clear()
