// hostprobe: the terminal information that the CTP collection library
// gathers, as bytes.  The library's result and length are not used: the
// text ends at the first zero byte of the buffer, and never past it.
#include <pybind11/pybind11.h>

#include <cstring>

#include "ctp_sysinfo.h"

namespace py = pybind11;

namespace {

constexpr int kBufferSize = 344;

// The GIL stays held: the vendor library is not known to be thread-safe,
// so calls from several threads run one after another.
PyObject* get_system_info(PyObject*, PyObject*) {
  char buffer[kBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  int length = kBufferSize;
  (void)CTP_GetSystemInfo(buffer, length);
  return PyBytes_FromStringAndSize(buffer, static_cast<Py_ssize_t>(strnlen(buffer, sizeof buffer)));
}

PyMethodDef methods[] = {
    {"get_system_info", get_system_info, METH_NOARGS, "get_system_info()\n--\n\nCTP_GetSystemInfo"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PYBIND11_MODULE(hostprobe, m) {
  m.doc() = "pybind11 bind for ctp hostprobe";
  if (PyModule_AddFunctions(m.ptr(), methods) < 0) throw py::error_already_set();
}
