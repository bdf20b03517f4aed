"""Stand-in for the package's stock utilities."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

# Names of the getters passed through update_invalid_nan, in order, so tests
# can see which properties were built over it.
WRAPPED_GETTERS = []


def update_invalid_nan(getter):
    """Returns the getter the property uses; the stand-in passes values on
    unchanged."""
    WRAPPED_GETTERS.append(getattr(getter, "__qualname__", getattr(getter, "__name__", repr(getter))))

    def guarded(self):
        return getter(self)

    guarded.__name__ = getattr(getter, "__name__", "guarded")
    guarded.__doc__ = getattr(getter, "__doc__", None)
    guarded.wrapped_getter = getter
    return guarded
