"""Checks that an exception shows nothing of a secret: neither its text, its
repr, its arguments (repr'd, so a UnicodeError's `object` counts), nor any
exception chained to it."""


def shown(exc):
    """Everything an exception and its chain give away, as one text."""
    parts, seen = [], set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        parts += [str(exc), repr(exc), repr(exc.args), repr(vars(exc)) if hasattr(exc, "__dict__") else ""]
        for name in ("object", "filename", "filename2"):
            parts.append(repr(getattr(exc, name, None)))
        exc = exc.__cause__ or exc.__context__
    return "\n".join(parts)


def assert_hidden(exc, *secrets):
    text = shown(exc)
    for secret in secrets:
        for piece in {secret, repr(secret), secret.encode("utf-8", "surrogatepass").decode("latin-1")}:
            assert piece not in text, "the secret shows in %r" % (exc,)
