"""Text forms of records."""


def _is_property(cls, name):
    for klass in cls.__mro__:
        if name in klass.__dict__:
            return isinstance(klass.__dict__[name], property)
    return False


def properties(obj):
    """A plain mapping of the object's public read-only properties."""
    result = {}
    cls = type(obj)
    for name in dir(cls):
        if name.startswith("_") or not _is_property(cls, name):
            continue
        try:
            result[name] = getattr(obj, name)
        except Exception:  # a property that cannot be read now is left out
            continue
    return result


def property_repr(obj):
    fields = properties(obj)
    return "%s(%s)" % (type(obj).__name__, ", ".join("%s=%r" % (k, fields[k]) for k in sorted(fields)))


def dict_repr(obj):
    return "%s(%s)" % (type(obj).__name__, ", ".join("%s=%r" % kv for kv in sorted(obj.__dict__.items())))
