#include "common/call_shims.hpp"

#include <pythread.h>

#include <cstdint>
#include <string>

#include "common/callwrap.hpp"
#include "common/modglobal.hpp"
#include "common/with_block.hpp"

namespace zx::call_shims {

namespace {

// A new reference, released on scope exit.
struct owned {
  PyObject* p;
  explicit owned(PyObject* o = nullptr) : p(o) {}
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  ~owned() { Py_XDECREF(p); }
  void reset(PyObject* o) { Py_XSETREF(p, o); }
  explicit operator bool() const { return p != nullptr; }
};

struct names_t {
  PyObject* time;
  PyObject* sleep;
  PyObject* warn;
  PyObject* global_cache;
  PyObject* copy;
  PyObject* retry_text;
  PyObject* result_text;
  PyObject* one;
};

const names_t& names() {
  static const names_t n{modattr::intern("time"),
                         modattr::intern("sleep"),
                         modattr::intern("warn"),
                         modattr::intern("GLOBAL_CACHE"),
                         modattr::intern("copy"),
                         modattr::intern("%s, Retrying in %d seconds..."),
                         modattr::intern("Retrying in %d seconds..."),
                         PyLong_FromLong(1)};
  return n;
}

using with_block::handling;

// The pending error as an exception instance with its traceback; the error
// indicator is cleared.
PyObject* take_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

// What an except clause accepts: an exception class or a tuple of them.
bool catchable(PyObject* spec) {
  if (PyTuple_Check(spec)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(spec); ++i)
      if (!PyExceptionClass_Check(PyTuple_GET_ITEM(spec, i))) return false;
    return true;
  }
  return PyExceptionClass_Check(spec);
}

// Whether the pending error matches `spec` as `except spec:` would; an
// unusable spec fails the way Python's except clause does.
bool pending_matches(PyObject* spec) {
  if (catchable(spec)) return PyErr_ExceptionMatches(spec);
  owned err(take_error());
  handling h(err.p);
  PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
  return false;
}

// mtries > 1, in Python's arithmetic; -1 on error.
int above_one(PyObject* n) {
  if (PyLong_CheckExact(n)) {
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(n, &overflow);
    if (overflow) return overflow > 0;
    if (v == -1 && PyErr_Occurred()) return -1;
    return v > 1;
  }
  return PyObject_RichCompareBool(n, names().one, Py_GT);
}

int sleep_for(PyObject* seconds) {
  PyObject* time_mod = modattr::global(names().time);
  if (!time_mod) return -1;
  owned fn(PyObject_GetAttr(time_mod, names().sleep));
  if (!fn) return -1;
  owned r(PyObject_CallOneArg(fn.p, seconds));
  return r ? 0 : -1;
}

// Logs `text % args` through logger.warn, waits mdelay, then steps the
// counters: mtries -= 1, mdelay *= backoff.
int wait_and_step(PyObject* logger, PyObject* text, PyObject* args, owned& mtries, owned& mdelay,
                  PyObject* backoff) {
  owned message(PyUnicode_Format(text, args));
  if (!message) return -1;
  owned logged(PyObject_CallMethodOneArg(logger, names().warn, message.p));
  if (!logged || sleep_for(mdelay.p) < 0) return -1;
  PyObject* t = PyNumber_Subtract(mtries.p, names().one);
  if (!t) return -1;
  mtries.reset(t);
  PyObject* d = PyNumber_Multiply(mdelay.p, backoff);
  if (!d) return -1;
  mdelay.reset(d);
  return 0;
}

PyObject* retry_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  PyObject* f = callwrap::wrapped(self);
  PyObject* st = callwrap::state(self);
  PyObject* except_check = PyTuple_GET_ITEM(st, 0);
  PyObject* backoff = PyTuple_GET_ITEM(st, 3);
  PyObject* logger = PyTuple_GET_ITEM(st, 4);
  owned mtries(Py_NewRef(PyTuple_GET_ITEM(st, 1)));
  owned mdelay(Py_NewRef(PyTuple_GET_ITEM(st, 2)));
  for (;;) {
    const int more = above_one(mtries.p);
    if (more < 0) return nullptr;
    if (!more) break;
    if (PyObject* r = callwrap::forward(f, args, nargsf, kwnames)) return r;
    if (!pending_matches(except_check)) return nullptr;
    owned err(take_error());
    handling h(err.p);
    owned text(PyObject_Str(err.p));
    owned fmt_args(text ? PyTuple_Pack(2, text.p, mdelay.p) : nullptr);
    if (!fmt_args || wait_and_step(logger, names().retry_text, fmt_args.p, mtries, mdelay, backoff) < 0)
      return nullptr;
  }
  // The last attempt runs outside any error handling.
  return callwrap::forward(f, args, nargsf, kwnames);
}

// result == except_result, the result on the left, taken for its truth.
int equals(PyObject* result, PyObject* except_result) {
  owned eq(PyObject_RichCompare(result, except_result, Py_EQ));
  return eq ? PyObject_IsTrue(eq.p) : -1;
}

PyObject* retry_on_result_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  PyObject* f = callwrap::wrapped(self);
  PyObject* st = callwrap::state(self);
  PyObject* except_result = PyTuple_GET_ITEM(st, 0);
  PyObject* except_return = PyTuple_GET_ITEM(st, 1);
  PyObject* backoff = PyTuple_GET_ITEM(st, 4);
  PyObject* logger = PyTuple_GET_ITEM(st, 5);
  owned mtries(Py_NewRef(PyTuple_GET_ITEM(st, 2)));
  owned mdelay(Py_NewRef(PyTuple_GET_ITEM(st, 3)));
  for (;;) {
    const int more = above_one(mtries.p);
    if (more < 0) return nullptr;
    if (!more) break;
    owned result(callwrap::forward(f, args, nargsf, kwnames));
    if (!result) return nullptr;
    const int failed = equals(result.p, except_result);
    if (failed < 0) return nullptr;
    if (!failed) return Py_NewRef(result.p);
    owned fmt_args(PyTuple_Pack(1, mdelay.p));
    if (!fmt_args || wait_and_step(logger, names().result_text, fmt_args.p, mtries, mdelay, backoff) < 0)
      return nullptr;
  }
  PyObject* result = callwrap::forward(f, args, nargsf, kwnames);
  if (!result || except_return == Py_None) return result;
  const int failed = equals(result, except_result);
  if (failed == 0) return result;
  Py_DECREF(result);
  return failed < 0 ? nullptr : Py_NewRef(except_return);
}

// The lock around each look-up and each store of GLOBAL_CACHE: the table
// (cachetools' LRUCache, Python code) is not safe for threads, and a thread
// switch inside it corrupts its order.  The wrapped function runs outside
// it.  Reentrant, since dropping an entry can run a __del__ that calls a
// memoised function on the same thread; waiting releases the GIL.
class cache_lock {
 public:
  cache_lock() : s_(state()) {
    const unsigned long me = PyThread_get_thread_ident();
    if (s_.depth > 0 && s_.owner == me) {
      ++s_.depth;
      return;
    }
    if (!PyThread_acquire_lock(s_.lock, NOWAIT_LOCK)) {
      Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(s_.lock, WAIT_LOCK);
      Py_END_ALLOW_THREADS
    }
    s_.owner = me;
    s_.depth = 1;
  }
  ~cache_lock() {
    if (--s_.depth == 0) {
      s_.owner = 0;
      PyThread_release_lock(s_.lock);
    }
  }
  cache_lock(const cache_lock&) = delete;
  cache_lock& operator=(const cache_lock&) = delete;

 private:
  // Read and written only with the GIL held.
  struct shared {
    PyThread_type_lock lock = PyThread_allocate_lock();
    unsigned long owner = 0;
    int depth = 0;
  };
  static shared& state() {
    static shared s;
    return s;
  }
  shared& s_;
};

PyObject* global_cache_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  owned pos(PyTuple_New(n));
  owned kw(PyDict_New());
  if (!pos || !kw) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(pos.p, i, Py_NewRef(args[i]));
  if (kwnames) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
      if (PyDict_SetItem(kw.p, PyTuple_GET_ITEM(kwnames, i), args[n + i]) < 0) return nullptr;
  }
  // "{0}-{1}-{2}": the function's own key prefix, str(args), str(kwargs)
  owned key(PyUnicode_FromFormat("%U-%S-%S", callwrap::state(self), pos.p, kw.p));
  if (!key) return nullptr;
  PyObject* cache_ref = modattr::global(names().global_cache);
  if (!cache_ref) return nullptr;
  owned cache(Py_NewRef(cache_ref));
  {
    cache_lock held;
    if (PyObject* hit = PyObject_GetItem(cache.p, key.p)) return hit;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
    PyErr_Clear();
  }
  owned value(callwrap::forward(callwrap::wrapped(self), args, nargsf, kwnames));
  if (!value) return nullptr;
  // Stored and read back under one hold, so no other thread evicts the
  // entry in between.
  cache_lock held;
  if (PyObject_SetItem(cache.p, key.p, value.p) < 0) return nullptr;
  return PyObject_GetItem(cache.p, key.p);
}

PyObject* copy_val_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  owned result(callwrap::forward(callwrap::wrapped(self), args, nargsf, kwnames));
  if (!result) return nullptr;
  PyObject* copy = modattr::global(names().copy);
  if (!copy) return nullptr;
  Py_INCREF(copy);
  PyObject* r = PyObject_CallOneArg(copy, result.p);
  Py_DECREF(copy);
  return r;
}

// The key prefix of one wrapped function: its module and qualified name,
// and a serial number, so that two functions of one name (or a function
// redefined under its old name) never share entries.
py::str key_prefix(py::handle f) {
  static std::uint64_t serial = 0;
  py::object module = py::getattr(f, "__module__", py::none());
  py::object name = py::getattr(f, "__qualname__", py::none());
  if (name.is_none()) name = py::getattr(f, "__name__", py::none());
  if (name.is_none()) name = py::repr(f);
  return py::str("{}.{}#{}").format(module, name, ++serial);
}

}  // namespace

py::object retry(py::object f, py::tuple settings) {
  names();
  return callwrap::make(std::move(f), retry_call, std::move(settings));
}

py::object retry_on_result(py::object f, py::tuple settings) {
  names();
  return callwrap::make(std::move(f), retry_on_result_call, std::move(settings));
}

py::object global_cache(py::object f) {
  names();
  py::str prefix = key_prefix(f);
  return callwrap::make(std::move(f), global_cache_call, std::move(prefix));
}

py::object copy_val(py::object f) {
  names();
  return callwrap::make(std::move(f), copy_val_call);
}

}  // namespace zx::call_shims
