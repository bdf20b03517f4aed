"""The native terminal-information binding.  The module is copied beside a
variant of the terminal-information library into a temporary directory and
imported in a child interpreter: that also shows that it finds the library
through its run path ($ORIGIN) alone."""
import glob
import json
import os
import shutil
import socket
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("ZX_BUILD_DIR", os.path.join(os.path.dirname(os.path.dirname(HERE)), "build"))
LIBRARY = "libctpsysinfo.so"


def module_file():
    found = glob.glob(os.path.join(BUILD, "python", "hostprobe.*.so"))
    if not found or not os.path.exists(os.path.join(BUILD, "python", LIBRARY)):
        pytest.skip("hostprobe is built against another terminal-information library")
    return found[0]


def run_beside(tmp_path, library, code):
    shutil.copy(module_file(), tmp_path)
    if library:
        shutil.copy(library, tmp_path / LIBRARY)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": str(tmp_path)}
    # a sanitizer build (./dev asan) needs its runtimes in the child too
    env.update({k: os.environ[k] for k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS") if k in os.environ})
    return subprocess.run(["/usr/bin/python3", "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)


def info_with(tmp_path, variant):
    lib = os.path.join(BUILD, "tests", "ctp_variants", variant, LIBRARY)
    proc = run_beside(tmp_path, lib, "import hostprobe, json; print(json.dumps(list(hostprobe.get_system_info())))")
    assert proc.returncode == 0, proc.stderr
    return bytes(json.loads(proc.stdout))


@pytest.mark.parametrize("variant,want", [
    ("nothing", b""),
    ("split", b"abc"),
    ("full343", b"x" * 343),
    ("full344", b"y" * 344),   # no zero byte at all: the whole buffer, never past it
    ("length", b"344"),        # the length variable holds the buffer's size
])
def test_result_ends_at_the_first_zero_byte(tmp_path, variant, want):
    assert info_with(tmp_path, variant) == want


@pytest.mark.parametrize("variant,text", [
    ("throws", "CTP_GetSystemInfo raised a C++ exception: collection failed \\xff\\xfe"),
    ("throws_other", "CTP_GetSystemInfo raised a C++ exception"),
])
def test_an_exception_of_the_vendor_library_is_a_runtime_error(tmp_path, variant, text):
    """Thrown through the interpreter, a C++ exception ends the process; the
    caller gets a RuntimeError instead, every time, and nothing of the
    buffer the library left half-written."""
    lib = os.path.join(BUILD, "tests", "ctp_variants", variant, LIBRARY)
    proc = run_beside(tmp_path, lib, (
        "import hostprobe, json\n"
        "got = []\n"
        "for _ in range(3):\n"
        "    try:\n"
        "        got.append(['returned', list(hostprobe.get_system_info())])\n"
        "    except Exception as e:\n"
        "        got.append([type(e).__name__, str(e)])\n"
        "print(json.dumps(got))\n"))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [["RuntimeError", text]] * 3


def test_module_alone_cannot_load(tmp_path):
    proc = run_beside(tmp_path, None, "import hostprobe")
    assert proc.returncode != 0
    assert LIBRARY in proc.stderr


def test_stand_in_text_and_documentation():
    module_file()
    import hostprobe

    assert hostprobe.__doc__ == "pybind11 bind for ctp hostprobe"
    assert hostprobe.get_system_info.__doc__ == "CTP_GetSystemInfo"
    info = hostprobe.get_system_info()
    assert type(info) is bytes and b"\x00" not in info and 0 < len(info) < 344
    u = os.uname()
    assert info.decode() == "host=%s;sys=%s;rel=%s;mach=%s" % (socket.gethostname(), u.sysname, u.release, u.machine)
    with pytest.raises(TypeError):
        hostprobe.get_system_info(1)
