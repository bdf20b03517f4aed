// Sorted-array look-ups over numpy arrays of int64 (_idx) or float64 (_fdx)
// dividers.  These sit on hot paths (one call per bar), so they are plain
// C-API fastcall functions: no pybind11 argument machinery, no copy of the
// array, one binary search in src/core.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "core/almanac/dividers.hpp"
#include "common/module_init.hpp"

namespace py = pybind11;
namespace al = zx::almanac;

namespace {

// Answers ten look-ups over a sorted one-dimensional numpy array through one template, lookup,
// which the ZX_LOOKUP wrappers instantiate for int64 and float64 elements. A call binds its
// arguments, converts the integers, exports the array's buffer, runs the core search and turns the
// outcome into a Python int or an exception. A helper that fails has already set the Python error,
// so its caller only returns. dividers=None is passed to the numpy function held here, which
// module initialisation sets before it adds the functions. Ascending order is the caller's duty,
// as nothing here checks it.
PyObject* g_searchsorted = nullptr;  // numpy.searchsorted, kept for the None case

// ---- arguments ------------------------------------------------------------

// Binds fastcall arguments to the parameter names: all required, by
// position or keyword, each once.
bool bind_args(const char* fname, const char* const* names, int n, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out) {
  // Errors in the words of a Python function of the same parameters.
  if (nargs > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional arguments but %zd %s given", fname, n, nargs,
                 nargs == 1 ? "was" : "were");
    return false;
  }
  // The slots hold borrowed references, and a null slot means not given yet; the duplicate check
  // and the count of missing arguments both rely on that.
  for (int i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (kwnames) {
    // In the fastcall convention the keyword values follow the positional ones in args, and
    // kwnames holds only their names. Keyword k therefore has its value at args[nargs + k].
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      int slot = -1;
      for (int i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
          slot = i;
          break;
        }
      }
      if (slot < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        return false;
      }
      // Catches a parameter given by position and again by keyword: with two positional arguments,
      // minute_val= finds slot 1 already filled.
      if (out[slot]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[slot]);
        return false;
      }
      out[slot] = args[nargs + k];
    }
  }
  int left = 0;
  // Each empty slot adds one. The total is needed before the message is built, since it decides
  // the separators.
  for (int i = 0; i < n; ++i) left += !out[i];
  if (left == 0) return true;
  std::string missing;  // only on the error path
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (out[i]) continue;
    ++count;
    // Two missing names are joined by " and ". With three, as in a previous_bar call without
    // arguments, the second gets ", " and the third ", and ", giving 'dividers', 'minute_val', and
    // 'bar_val'.
    if (count > 1) missing += left > 2 ? (count == left ? ", and " : ", ") : " and ";
    missing += std::string("'") + names[i] + "'";
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", fname, count,
               left == 1 ? "" : "s", missing.c_str());
  return false;
}

// The host's integer conversion (a float truncates), refusing what has no
// integer form (texts included) and what does not fit the range.
bool to_integer(PyObject* o, const char* name, long long lo, long long hi, const char* range,
                long long& out) {
  PyObject* num;
  if (PyLong_Check(o)) {
    // An int is used as it is but gains a reference, so that both branches own num and the single
    // release below fits either.
    num = o;
    Py_INCREF(num);
  } else {
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    // Checked before PyNumber_Long because that call would also parse text: the string "12" has
    // neither slot and is refused here, while 2.9 passes and becomes 2.
    if (!nb || (!nb->nb_int && !nb->nb_index)) {
      PyErr_Format(PyExc_TypeError, "an integer is required for '%s' (got type %s)", name,
                   Py_TYPE(o)->tp_name);
      return false;
    }
    num = PyNumber_Long(o);
    if (!num) return false;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
  Py_DECREF(num);
  // -1 is also a valid value, so only a pending exception makes it a failure. A number too large
  // for long long sets overflow without an exception and is caught by the next test.
  if (v == -1 && PyErr_Occurred()) return false;
  // For a 32-bit parameter, 2147483648 fits long long but exceeds INT32_MAX, so it ends here as an
  // OverflowError and is not wrapped round.
  if (overflow || v < lo || v > hi) {
    PyErr_Format(PyExc_OverflowError, "'%s' is out of the %s range", name, range);
    return false;
  }
  out = v;
  return true;
}

bool to_i64(PyObject* o, const char* name, std::int64_t& out) {
  long long v;
  if (!to_integer(o, name, INT64_MIN, INT64_MAX, "signed 64-bit", v)) return false;
  out = v;
  return true;
}

bool to_i32(PyObject* o, const char* name, std::int32_t& out) {
  long long v;
  if (!to_integer(o, name, INT32_MIN, INT32_MAX, "signed 32-bit", v)) return false;
  // Cannot lose bits, since to_integer has already held the value to the 32-bit range.
  out = static_cast<std::int32_t>(v);
  return true;
}

// A buffer export of the dividers, held until the search ends: while it is
// held numpy refuses to resize or free the array's memory.
class held_buffer {
 public:
  held_buffer() = default;
  // Copying is ruled out because two holders of one view would release it twice.
  held_buffer(const held_buffer&) = delete;
  held_buffer& operator=(const held_buffer&) = delete;
  ~held_buffer() {
    // Only a view that was really obtained may be released; after a failed or absent take there is
    // nothing to give back.
    if (held_) PyBuffer_Release(&view_);
  }
  bool take(PyObject* o) {
    // Strides are requested but neither contiguity nor write access, so a slice such as a[::2] and
    // a read-only array are both accepted.
    held_ = PyObject_GetBuffer(o, &view_, PyBUF_STRIDES) == 0;
    return held_;
  }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// dividers: a one-dimensional numpy array of exactly T in native order,
// read in place.  None passes here and fails in numpy's search, as a typed
// buffer argument that allows None would.  Taken only after every other
// argument is converted: a conversion runs Python code (__index__, __int__)
// that may resize the array.
enum class arr_state { ok, none, error };

// Tests the object type, the dimension and the element type before it takes the buffer. out is
// filled only when ok is returned, and it points into the array's own memory, so it must not be
// used after held is gone.
template <typename T>
arr_state to_dividers(PyObject* o, held_buffer& held, al::strided<T>& out) {
  if (o == Py_None) return arr_state::none;
  const auto& api = py::detail::npy_api::get();
  if (!api.PyArray_Check_(o)) {
    PyErr_Format(PyExc_TypeError, "Argument 'dividers' has incorrect type (expected numpy.ndarray, got %s)",
                 Py_TYPE(o)->tp_name);
    return arr_state::error;
  }
  const auto* arr = py::detail::array_proxy(o);
  const auto* descr = py::detail::array_descriptor_proxy(arr->descr);
  constexpr char kind = std::is_floating_point_v<T> ? 'f' : 'i';
  constexpr const char* wanted = std::is_floating_point_v<T> ? "float64" : "int64";
  if (arr->nd != 1) {
    PyErr_Format(PyExc_ValueError, "'dividers' must be one-dimensional (got %d dimensions)", arr->nd);
    return arr_state::error;
  }
  // Kind and size are both needed: float32 has the right kind but 4 bytes, uint64 has 8 bytes but
  // another kind. '>' is numpy's mark for big-endian elements, which would be misread when taken
  // straight from memory.
  if (descr->kind != kind || descr->elsize != static_cast<int>(sizeof(T)) || descr->byteorder == '>') {
    PyErr_Format(PyExc_ValueError, "'dividers' must be an array of %s in native byte order (got %R)", wanted,
                 arr->descr);
    return arr_state::error;
  }
  if (!held.take(o)) return arr_state::error;
  const Py_buffer& v = held.view();
  // The stride is counted in bytes, hence the char pointer: every second element of an int64 array
  // gives a stride of 16.
  out.data = static_cast<const char*>(v.buf);
  out.stride = v.strides[0];
  out.size = v.shape[0];
  return arr_state::ok;
}

// numpy's own error for dividers=None.
PyObject* search_none(PyObject* value, bool right) {
  PyObject* kw = nullptr;
  PyObject* args = PyTuple_Pack(2, Py_None, value);
  if (!args) return nullptr;
  if (right) {
    // Built only for the right side, because numpy searches from the left when no side is named.
    kw = Py_BuildValue("{s:s}", "side", "right");
    if (!kw) {
      Py_DECREF(args);
      return nullptr;
    }
  }
  // This path never yields an index. An exception from numpy is passed on as it is; if numpy does
  // return something, the result is dropped and a ValueError is raised in its place.
  PyObject* r = PyObject_Call(g_searchsorted, args, kw);
  Py_DECREF(args);
  Py_XDECREF(kw);
  if (!r) return nullptr;
  Py_DECREF(r);
  PyErr_SetString(PyExc_ValueError, "'dividers' is None");
  return nullptr;
}

// Only ok gives a number. overflow leaves the switch and reaches the raise at the end, which also
// closes the path for the compiler.
PyObject* result(al::outcome o) {
  switch (o.state) {
    case al::status::ok:
      return PyLong_FromLong(o.index);
    case al::status::no_earlier:
      PyErr_SetString(PyExc_ValueError, "Cannot go earlier in calendar!");
      return nullptr;
    case al::status::overflow:
      break;
  }
  PyErr_SetString(PyExc_OverflowError, "the index does not fit a signed 32-bit integer");
  return nullptr;
}

// ---- the ten functions ----------------------------------------------------

enum class op { get, next, previous, previous_bar, ensure };

// Has to agree with the length of the name table that lookup picks for the same operation.
template <op Op>
constexpr int arity() {
  return Op == op::previous_bar ? 3 : Op == op::ensure ? 4 : 2;
}

// Used only to ask numpy for the matching side when dividers is None. For dividers 10, 20, 30 and
// the value 20, the right side gives 2 and the left side 1; by their doc texts, get and next count
// an equal divider as passed, and the previous searches do not.
template <op Op>
constexpr bool right_side() {
  return Op == op::get || Op == op::next || Op == op::ensure;
}

// The order of the names fixes both the positional order and the slot numbers used below: a[0] is
// the array, a[1] the value, a[2] and a[3] the extra arguments.
template <typename T, op Op>
PyObject* lookup(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names2[] = {"dividers", "minute_val"};
  static const char* const names3[] = {"dividers", "minute_val", "bar_val"};
  static const char* const names4[] = {"dividers", "minute_val", "offset", "match_plus"};
  const char* const* names = Op == op::previous_bar ? names3 : Op == op::ensure ? names4 : names2;
  constexpr int n = arity<Op>();
  // Sized for the largest arity; only the first n slots are filled, so a[2] and a[3] are read just
  // for the operations that declare them.
  PyObject* a[4];
  if (!bind_args(fname, names, n, args, nargs, kwnames, a)) return nullptr;

  std::int64_t v;
  // The value is an int64 for the float64 arrays too, so 15.7 is searched as 15.
  if (!to_i64(a[1], "minute_val", v)) return nullptr;
  std::int64_t bar = 0;
  std::int32_t offset = 0, match_plus = 0;
  if constexpr (Op == op::previous_bar) {
    if (!to_i64(a[2], "bar_val", bar)) return nullptr;
  }
  if constexpr (Op == op::ensure) {
    if (!to_i32(a[2], "offset", offset) || !to_i32(a[3], "match_plus", match_plus)) return nullptr;
  }
  // Lives until lookup returns, so the search below reads the array while its export is still
  // held.
  held_buffer held;
  al::strided<T> div;
  const arr_state st = to_dividers<T>(a[0], held, div);
  if (st == arr_state::error) return nullptr;
  // numpy gets the caller's original object, not the converted integer.
  if (st == arr_state::none) return search_none(a[1], right_side<Op>());

  if constexpr (Op == op::get) return result(al::get_divider(div, v));
  if constexpr (Op == op::next) return result(al::next_divider(div, v));
  if constexpr (Op == op::previous) return result(al::previous_divider(div, v));
  if constexpr (Op == op::previous_bar) return result(al::previous_bar(div, v, bar));
  if constexpr (Op == op::ensure) return result(al::ensure_divider(div, v, offset, match_plus));
}

#define ZX_LOOKUP(fname, T, OP)                                                            \
  PyObject* fname(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    return lookup<T, OP>(#fname, args, nargs, kwnames);                                    \
  }

// The macro uses one name both for the C++ function and in its error messages, so the two cannot
// drift apart.
ZX_LOOKUP(get_divider_idx, std::int64_t, op::get)
ZX_LOOKUP(get_divider_fdx, double, op::get)
ZX_LOOKUP(next_divider_idx, std::int64_t, op::next)
ZX_LOOKUP(next_divider_fdx, double, op::next)
ZX_LOOKUP(previous_divider_idx, std::int64_t, op::previous)
ZX_LOOKUP(previous_divider_fdx, double, op::previous)
ZX_LOOKUP(previous_bar_idx, std::int64_t, op::previous_bar)
ZX_LOOKUP(previous_bar_fdx, double, op::previous_bar)
ZX_LOOKUP(ensure_divider_idx, std::int64_t, op::ensure)
ZX_LOOKUP(ensure_divider_fdx, double, op::ensure)
#undef ZX_LOOKUP

#define ZX_DEF(fname, params, doc)                                                 \
  {                                                                                \
#fname, reinterpret_cast < PyCFunction>(reinterpret_cast <void (*)()>(fname)), \
        METH_FASTCALL | METH_KEYWORDS, #fname "(" params ")\n--\n\n" doc           \
  }

#define ZX_INT " dividers 为升序 int64 数组。"
#define ZX_FLOAT " dividers 为升序 float64 数组。"
#define ZX_GET "最后一个不大于 minute_val 的分界点下标，没有时为 -1。"
#define ZX_NEXT "第一个大于 minute_val 的分界点下标，没有时为数组长度。"
#define ZX_PREVIOUS "最后一个小于 minute_val 的分界点下标。"
#define ZX_PREVIOUS_BAR "最后一个小于 minute_val 的分界点下标；该分界点距 minute_val 不足 bar_val 时再减一。"
#define ZX_ENSURE "从 minute_val 处按 offset（恰好落在分界点上时按 match_plus）移动后的下标，不小于 0。"

PyMethodDef g_methods[] = {
    ZX_DEF(get_divider_idx, "dividers, minute_val", ZX_GET ZX_INT),
    ZX_DEF(get_divider_fdx, "dividers, minute_val", ZX_GET ZX_FLOAT),
    ZX_DEF(next_divider_idx, "dividers, minute_val", ZX_NEXT ZX_INT),
    ZX_DEF(next_divider_fdx, "dividers, minute_val", ZX_NEXT ZX_FLOAT),
    ZX_DEF(previous_divider_idx, "dividers, minute_val", ZX_PREVIOUS ZX_INT),
    ZX_DEF(previous_divider_fdx, "dividers, minute_val", ZX_PREVIOUS ZX_FLOAT),
    ZX_DEF(previous_bar_idx, "dividers, minute_val, bar_val", ZX_PREVIOUS_BAR ZX_INT),
    ZX_DEF(previous_bar_fdx, "dividers, minute_val, bar_val", ZX_PREVIOUS_BAR ZX_FLOAT),
    ZX_DEF(ensure_divider_idx, "dividers, minute_val, offset, match_plus", ZX_ENSURE ZX_INT),
    ZX_DEF(ensure_divider_fdx, "dividers, minute_val, offset, match_plus", ZX_ENSURE ZX_FLOAT),
    {nullptr, nullptr, 0, nullptr},
};
#undef ZX_DEF
#undef ZX_INT
#undef ZX_FLOAT
#undef ZX_GET
#undef ZX_NEXT
#undef ZX_PREVIOUS
#undef ZX_PREVIOUS_BAR
#undef ZX_ENSURE

}  // namespace

ZX_PYMODULE(_almanac_aids, m) {
  py::module_ np = py::module_::import("numpy");
  py::detail::npy_api::get();  // numpy's array core, or an ImportError now
  py::object searchsorted = np.attr("searchsorted");
  // The extra reference is never given back, so the pointer stays valid even if Python code
  // rebinds the module's searchsorted attribute.
  g_searchsorted = searchsorted.inc_ref().ptr();  // lives as long as the process
  m.attr("searchsorted") = searchsorted;
  // The function objects keep pointers into the method table, so it has to be static. The call
  // adds to a module that already exists and reports failure by a negative result with the error
  // set.
  if (PyModule_AddFunctions(m.ptr(), g_methods) < 0) throw py::error_already_set();
  m.doc() =
      "有序分界点数组上的查找（日历的 bar 时间、某代码的除权日）。\n\n"
      "每种查找有 _idx（int64 数组）和 _fdx（float64 数组）两个版本：get_divider、next_divider、\n"
      "previous_divider、previous_bar、ensure_divider，二分查找用 numpy 的 searchsorted。";
}
