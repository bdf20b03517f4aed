"""Installing: `cmake --install` puts exactly the deliverables into a module
tree that merges with the host's zantrix package, and a build without the
tests needs no GoogleTest."""
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("ZX_BUILD_DIR", os.path.join(ROOT, "build"))
CMAKE = shutil.which("cmake")

pytestmark = pytest.mark.skipif(CMAKE is None or not os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")),
                                reason="needs cmake and a configured build")


def deliverables():
    with open(os.path.join(ROOT, "src", "modules.cmake"), encoding="utf-8") as f:
        return sorted(re.findall(r"^zx_(?:native_)?module\((\S+)", f.read(), flags=re.M))


def installed_modules(prefix):
    out = []
    for dirpath, _, files in os.walk(prefix):
        for name in files:
            rel = os.path.relpath(os.path.join(dirpath, name), prefix)
            out.append(rel)
    return out


def test_install_puts_every_deliverable_and_nothing_else(tmp_path):
    prefix = tmp_path / "site"
    subprocess.run([CMAKE, "--install", BUILD, "--prefix", str(prefix)], check=True, capture_output=True)
    files = installed_modules(prefix)
    assert not [f for f in files if f.endswith("__init__.py")]  # namespace packages only
    assert not [f for f in files if "devprobe" in f]            # the test-only modules stay out
    # hostprobe's terminal-information library lies beside it, at the top
    libraries = [f for f in files if ".cpython" not in f]
    assert len(libraries) == 1 and libraries[0].startswith("lib") and libraries[0].endswith(".so")
    dotted = sorted(f.split(".cpython")[0].replace(os.sep, ".") for f in files if ".cpython" in f)
    assert dotted == deliverables()

    # The installed tree beside the host's own zantrix package (here the
    # stand-ins), without the build tree on the path.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = os.pathsep.join([str(prefix), os.path.join(ROOT, "host")])
    env["HOME"] = str(tmp_path)
    code = ("import zantrix, zantrix.mod.stock.order as o, zantrix.mod.kelpo.setting as s\n"
            "print(zantrix.__version__, o.__file__.startswith(%r), s.ROOT_PATH)" % str(prefix))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["3.0.0", "True", os.path.join(str(tmp_path), ".qzquant")]


def test_a_build_without_tests_needs_no_googletest(tmp_path):
    build = tmp_path / "build"
    gen = ["-G", "Ninja"] if shutil.which("ninja") else []
    proc = subprocess.run([CMAKE, "-S", ROOT, "-B", str(build), *gen, "-DZX_BUILD_TESTS=OFF",
                           "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DZX_PYTHON=/usr/bin/python3"],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "zantrix 0." in proc.stdout  # the project's version
    targets = subprocess.run([CMAKE, "--build", str(build), "--target", "help"], capture_output=True,
                             text=True, check=True).stdout
    assert "zx_core_tests" not in targets and "devprobe" not in targets
    assert "zxm_zantrix_mod_stock_order" in targets
