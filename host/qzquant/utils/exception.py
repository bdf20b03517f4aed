"""Framework exceptions."""


class QZInvalidArgument(Exception):
    pass


class QZUserError(Exception):
    pass


def patch_user_exc(exc, force=False):
    """Marks the exception as caused by the strategy's input and returns it."""
    exc.user_exc = True
    return exc


def is_user_exc(exc):
    return getattr(exc, "user_exc", False)
