// A read-only view of a bytes-like argument (bytes, bytearray, memoryview,
// ...) for C-API functions.  Text is refused with the TypeError that
// Python's own bytes functions raise, never encoded on the caller's behalf.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace zx::bytes_view {

class view {
 public:
  view() = default;
  view(const view&) = delete;
  view& operator=(const view&) = delete;
  ~view() {
    if (held_) PyBuffer_Release(&buf_);
  }

  // False with TypeError set when o is not bytes-like.
  bool open(PyObject* o) {
    if (PyBytes_Check(o)) {
      data_ = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
      size_ = static_cast<std::size_t>(PyBytes_GET_SIZE(o));
      return true;
    }
    if (PyObject_GetBuffer(o, &buf_, PyBUF_SIMPLE) < 0) return false;
    held_ = true;
    data_ = static_cast<const std::uint8_t*>(buf_.buf);
    size_ = static_cast<std::size_t>(buf_.len);
    return true;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  Py_buffer buf_{};
  bool held_ = false;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zx::bytes_view
