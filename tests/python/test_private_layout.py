"""CPython's private layout and functions are named in one header only.

src/common/cpython_layout.hpp is the one place that reads the interpreter's
own structures (inline values, dictionary keys, version tags) or calls its
private functions; the generic build compiles its fast paths out.  A name of
that kind anywhere else in the C++ sources would escape that switch and
could stop a build on another CPython."""
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEADER = os.path.join("src", "common", "cpython_layout.hpp")
PRIVATE = re.compile(
    r"\b_Py[A-Z]\w*"  # private functions and types (_PyType_Lookup, _PyDictValues_...)
    r"|\bPy_BUILD_CORE\b|internal/pycore_"  # the interpreter's own headers
    r"|\bDK_[A-Z_]+|\bdk_[a-z]+\b|\bma_version_tag\b|\bht_cached_keys\b"  # dict internals
    r"|\btp_version_tag\b|\bPy_TPFLAGS_(?:MANAGED_DICT|VALID_VERSION_TAG)\b")


def sources():
    for top in ("src", "host", os.path.join("tests", "ext")):
        for folder, _, names in os.walk(os.path.join(ROOT, top)):
            for name in names:
                if name.endswith((".cpp", ".hpp", ".h", ".c")):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, ROOT), path


def test_only_the_layout_header_names_private_cpython():
    found = []
    for rel, path in sources():
        if rel == HEADER:
            continue
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                found += ["%s:%d: %s" % (rel, number, m.group(0)) for m in PRIVATE.finditer(line)]
    assert found == []


@pytest.mark.parametrize("line, named", [
    ("PyObject* f = _PyType_Lookup(tp, name);", True),
    ("  tag = tp->tp_version_tag;", True),
    ("#include <internal/pycore_dict.h>", True),
    ("n = DK_SIZE(keys);", True),
    ("if (PyDict_GET_SIZE(d) == 0)", False),
    ("zx::cpython::type_lookup(tp, name)", False),
])
def test_the_pattern_tells_private_names(line, named):
    assert bool(PRIVATE.search(line)) is named


def test_the_header_is_there_and_switchable():
    with open(os.path.join(ROOT, HEADER), encoding="utf-8") as f:
        text = f.read()
    assert PRIVATE.search(text)
    assert "ZX_GENERIC_ATTRS" in text
