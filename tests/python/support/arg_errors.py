"""Argument errors compared with Python's own.

`reference(source, name)` runs a class statement (plain Python methods with the
signatures of a C++ class) and returns the class; `argument_error(call)` gives
the text of the TypeError that call raises.  A test makes the same wrong call
on the real object and on the reference and expects the same text: the
function and parameter named as Python names them, and no argument's value.
"""


def reference(source, name):
    namespace = {}
    exec(source, namespace)  # noqa: S102  the test's own class statement
    return namespace[name]


def argument_error(call):
    try:
        call()
    except TypeError as e:
        return str(e)
    raise AssertionError("the call raised no TypeError")
