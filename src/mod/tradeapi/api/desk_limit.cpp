// rate_limit: wrappers that let an API operation run at most `calls` times
// per `period` seconds through a limiter of the rate-limit utility module.
// Each caller chooses, by keyword, to fail at the limit (raise_on_limit) or
// to wait for its turn (sleep_on_limit).  The limiter's raise_on_limit is
// one setting shared by every caller, so the wrapper holds a lock of the
// operation from writing it until the call returns: a concurrent call with
// the other choice cannot change this call's outcome.
#include <vector>

#include "common/callwrap.hpp"
#include "mod/tradeapi/api/desk_shared.hpp"

namespace zx::desk {

namespace {

PyObject* s_raise_on_limit = nullptr;
PyObject* s_sleep_on_limit = nullptr;

PyObject* limited_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  try {
    py::handle f = callwrap::wrapped(self);
    py::tuple state = py::reinterpret_borrow<py::tuple>(callwrap::state(self));
    py::object limiter = state[0];
    py::object lock = state[1];

    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    std::vector<PyObject*> call_args(args, args + nargs);
    py::object raise_on_limit = py::bool_(true);
    py::object sleep_on_limit = py::bool_(false);
    py::list names;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = args[nargs + k];
      if (PyUnicode_Compare(key, s_raise_on_limit) == 0) {
        raise_on_limit = py::reinterpret_borrow<py::object>(value);
      } else if (PyUnicode_Compare(key, s_sleep_on_limit) == 0) {
        sleep_on_limit = py::reinterpret_borrow<py::object>(value);
      } else {
        names.append(py::handle(key));
        call_args.push_back(value);
      }
    }
    py::tuple kw(names);

    lock.attr("acquire")();
    py::object result;
    try {
      limiter.attr("raise_on_limit") = raise_on_limit;
      py::object call = limiter(f);
      if (truthy(sleep_on_limit)) call = g("sleep_and_retry")(call);
      PyObject* r = PyObject_Vectorcall(call.ptr(), call_args.data(), static_cast<std::size_t>(nargs),
                                        py::len(names) == 0 ? nullptr : kw.ptr());
      if (!r) throw py::error_already_set();
      result = py::reinterpret_steal<py::object>(r);
    } catch (...) {
      lock.attr("release")();
      throw;
    }
    lock.attr("release")();
    return result.release().ptr();
  } catch (...) {
    fastfn::translate_exception();
    return nullptr;
  }
}

py::object wrap_operation(py::object f, py::object calls, py::object period, py::object raise_message) {
  using namespace pybind11::literals;
  py::object limiter = g("limits")("calls"_a = calls, "period"_a = period, "raise_message"_a = raise_message);
  py::object lock = g("threading").attr("Lock")();
  py::object func = callwrap::make(f, limited_call, py::make_tuple(limiter, lock), /*copy_metadata=*/false);
  return g("wraps")(f)(func);
}

}  // namespace

void define_rate_limit(py::module_& m) {
  using fastarg::opt;
  s_raise_on_limit = modattr::intern("raise_on_limit");
  s_sleep_on_limit = modattr::intern("sleep_on_limit");
  // rate_limit(...) gives _rate_limit, which holds the three settings.
  m.attr("rate_limit") = fastfn::function(
      {"rate_limit", "", kModule},
      {opt("calls", py::int_(1)), opt("period", py::int_(3)), opt("raise_message", py::none())},
      [](PyObject* const* a) {
        return fastfn::function(
            {"_rate_limit", "rate_limit.<locals>._rate_limit", kModule}, {"f"},
            [](PyObject* const* f, PyObject* settings) {
              return wrap_operation(arg(f, 0),
                                    py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(settings, 0)),
                                    py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(settings, 1)),
                                    py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(settings, 2)));
            },
            py::make_tuple(arg(a, 0), arg(a, 1), arg(a, 2)));
      });
}

}  // namespace zx::desk
