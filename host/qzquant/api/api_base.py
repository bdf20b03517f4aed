"""Strategy-API plumbing."""
import functools

exported = {}


def export_as_api(func):
    exported[func.__name__] = func
    return func


def decorate_api_exc(func):
    @functools.wraps(func)
    def api_exc_wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return api_exc_wrapper
