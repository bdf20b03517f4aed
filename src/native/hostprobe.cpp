// hostprobe: the terminal information that the CTP collection library
// gathers, as bytes.  The library's result and length are not used: the
// text ends at the first zero byte of the buffer, and never past it.
#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <string>

#include "ctp_sysinfo.h"

namespace py = pybind11;

namespace {

constexpr int kBufferSize = 344;
constexpr const char* kVendorThrew = "CTP_GetSystemInfo raised a C++ exception";

// A C++ exception must not cross into the interpreter (that ends the
// process): it becomes a RuntimeError naming the call.  The vendor's own
// text may be in any encoding; what is not UTF-8 comes out escaped.
PyObject* vendor_failed(const char* what) {
  if (!what) {
    PyErr_SetString(PyExc_RuntimeError, kVendorThrew);
    return nullptr;
  }
  PyObject* text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "backslashreplace");
  if (!text) return nullptr;
  PyErr_Format(PyExc_RuntimeError, "%s: %U", kVendorThrew, text);
  Py_DECREF(text);
  return nullptr;
}

// The GIL stays held: the vendor library is not known to be thread-safe,
// so calls from several threads run one after another.
PyObject* get_system_info(PyObject*, PyObject*) {
  char buffer[kBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  int length = kBufferSize;
  try {
    (void)CTP_GetSystemInfo(buffer, length);
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being cancelled must go on unwinding
  } catch (const std::exception& e) {
    return vendor_failed(e.what());
  } catch (...) {
    return vendor_failed(nullptr);
  }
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
