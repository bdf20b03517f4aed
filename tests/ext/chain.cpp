// Test-only module: exercises every helper of src/common from Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <numeric>
#include <stdexcept>
#include <string>

#include "common/callwrap.hpp"
#include "common/enums.hpp"
#include "common/errors.hpp"
#include "common/fastfn.hpp"
#include "common/fields.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/ndspan.hpp"
#include "common/pyclass.hpp"
#include "common/pyfront.hpp"
#include "common/pytime.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

// A position-like class on the host's BasePosition, fields in __dict__.
py::object make_probe_position() {
  // The base is imported while this module is being initialised, so importing chain fails if
  // qzquant cannot be imported.
  py::object base = py::module_::import("qzquant.model.base_position").attr("BasePosition");
  pyclass::class_builder b("ProbePosition", "zantrix.devprobe.chain", py::make_tuple(base));
  b.doc("A position built in C++ on a Python base.");
  b.def(
      "__init__",
      [base](py::object self, py::object code, py::object quantity) {
        // The base's own __init__ is called with self passed by hand; going through self would
        // find this override again and recurse.
        base.attr("__init__")(self, code);
        self.attr("_quantity") = quantity;
      },
      py::arg("self"), py::arg("order_book_id"), py::arg("quantity") = 0);
  b.def_property_readonly(
      "quantity", [](py::object self) { return self.attr("_quantity"); }, "the quantity");
  // Returning self lets calls be chained.
  b.def("add", [](py::object self, py::object n) {
    py::object q = self.attr("_quantity");
    self.attr("_quantity") = q.attr("__add__")(n);
    return self;
  });
  // Calling cls rather than a fixed class gives a subclass an instance of its own. The quantity is
  // 1 here, not the default 0.
  b.def_classmethod("__from_create__", [](py::object cls, py::object code) { return cls(code, 1); });
  b.def_staticmethod("kind", []() { return "probe"; });
  return b.build();
}

// The same kind of class through the fast entry points: C-API callables,
// fields by interned name in the instance dict.
py::object make_fast_probe() {
  using fastarg::kwonly;
  using fastarg::opt;
  pyclass::class_builder b("FastProbe", "zantrix.devprobe.chain");
  // The array follows the parameter list, with defaults filled in: a[0] is self, a[1] the code,
  // a[2] the quantity or 0.
  b.method("__init__", {"self", "order_book_id", opt("quantity", py::int_(0))}, [](PyObject* const* a) {
    fields::write(a[0], ZX_NAME("_order_book_id"), a[1]);
    fields::write(a[0], ZX_NAME("_quantity"), a[2]);
  });
  b.field("quantity", "_quantity", "the quantity");
  b.field("order_book_id", "_order_book_id");
  // __init__ does not set _label, so the field exists once the setter has stored it.
  b.property(
      "label", [](PyObject* self) { return fields::get(self, ZX_NAME("_label")); },
      [](PyObject* self, PyObject* v) { fields::write(self, ZX_NAME("_label"), v); }, "a writable label");
  // tag is required although it follows parameters with defaults, which Python allows for
  // keyword-only ones. fill(1, tag="t") adds 1 and returns (None, "", "t").
  b.method(
      "fill", {"self", "trade", opt("price", py::none()), kwonly("note", py::str("")), kwonly("tag")},
      [](PyObject* const* a) -> py::object {
        py::object q = fields::read(a[0], ZX_NAME("_quantity"));
        // PyNumber_Add gives a new reference, and steal takes it over, so no count is added or
        // dropped by hand.
        fields::write(a[0], ZX_NAME("_quantity"), fields::steal(PyNumber_Add(q.ptr(), a[1])));
        return py::make_tuple(py::handle(a[2]), py::handle(a[3]), py::handle(a[4]));
      },
      "Adds trade to the quantity.");
  // x has to be given by position, while y may also be named: only(1, y=2) returns (1, 2).
  b.method(
      "only",
      {fastarg::param("self", fastarg::positional_only), fastarg::param("x", fastarg::positional_only), "y"},
      [](PyObject* const* a) { return py::make_tuple(py::handle(a[1]), py::handle(a[2])); });
  // Keywords that match no parameter are gathered in the last slot, a[3].
  b.method("send", {"self", "symbol", opt("price", py::none()), fastarg::kwargs("kwargs")},
           [](PyObject* const* a) {
             return py::make_tuple(py::handle(a[1]), py::handle(a[2]), py::handle(a[3]));
           });
  // The array lends its references, so the class is borrowed into an owning object before it is
  // called.
  b.classmethod("make", {"cls", "code"}, [](PyObject* const* a) -> py::object {
    return py::reinterpret_borrow<py::object>(a[0])(py::handle(a[1]), 1);
  });
  b.staticmethod("kind", {}, [](PyObject* const*) { return py::str("fast"); });
  // With a quantity of 3 and SCALE at 2 this gives 6; after SCALE is set to 5 on the module, the
  // same object gives 15.
  b.method("scale", {"self"}, [](PyObject* const* a) -> py::object {
    // A module global, looked up at each call.
    return fields::steal(PyNumber_Multiply(fields::read(a[0], ZX_NAME("_quantity")).ptr(),
                                           modattr::global_ref(ZX_NAME("SCALE")).ptr()));
  });
  // The return type is spelled out because the body has no return statement; it would otherwise be
  // deduced as void.
  b.method("boom", {"self"}, [](PyObject* const*) -> py::object { errors::raise(PyExc_KeyError, "k"); });
  // A C++ exception maps as pybind11 maps it.
  b.method("refuse", {"self"}, [](PyObject* const*) -> py::object { throw std::invalid_argument("拒绝"); });
  // Here the body takes ordinary py::object arguments in place of the raw array.
  b.method_of("twice", {"self", "x"}, [](py::object, py::object x) { return x * py::int_(2); });
  return b.build();
}

// A plain py::class_ type given fast members after the fact.
struct counter {
  // Both fast members below reach this one value through a reference to the C++ object, so count
  // shows what bump added.
  long n = 0;
};

void add_counter(py::module_& m) {
  py::class_<counter> cls(m, "Counter");
  cls.def(py::init<>());
  cls.attr("bump") = fastfn::function({"bump", "Counter.bump", "zantrix.devprobe.chain"},
                                      {"self", fastarg::opt("by", py::int_(1))}, [](PyObject* const* a) {
                                        // The cast throws when self is not a Counter, as it can be
                                        // when the function is called through the class.
                                        counter& c = py::cast<counter&>(py::handle(a[0]));
                                        c.n += PyLong_AsLong(a[1]);
                                        return py::int_(c.n);
                                      });
  cls.attr("count") =
      fastfn::getter({"count", "Counter.count", "zantrix.devprobe.chain", "the count"},
                     [](PyObject* self) { return py::int_(py::cast<counter&>(py::handle(self)).n); });
}

// A vectorcall wrapper that adds 1 to whatever the wrapped function returns.
PyObject* plus_one(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  // The flags and keyword names go through untouched, so the wrapped callable sees the call just
  // as it was made.
  PyObject* r = callwrap::forward(callwrap::wrapped(self), args, nargsf, kwnames);
  // Null means a Python error is already set; returning null hands it to the caller.
  if (!r) return nullptr;
  PyObject* one = PyLong_FromLong(1);
  // The sum is null with an error set if r cannot take an int. Both operands are released before
  // returning, so that path leaks nothing.
  PyObject* s = PyNumber_Add(r, one);
  Py_DECREF(one);
  Py_DECREF(r);
  return s;
}

}  // namespace

PYBIND11_MODULE(chain, m) {
  // Comes first because scale and greet look up their globals through modattr, which needs to know
  // the module.
  modattr::bind(m);
  m.attr("ProbePosition") = make_probe_position();
  m.attr("SCALE") = 2;
  add_counter(m);
  m.attr("FastProbe") = make_fast_probe();
  // The body returns PyNumber_Add's new reference as it is, null included when the addition fails.
  // With b left out, fast_add(2) is 3.
  m.attr("fast_add") = fastfn::function({"fast_add", "", "zantrix.devprobe.chain", "Adds two numbers."},
                                        {"a", fastarg::opt("b", py::int_(1))},
                                        [](PyObject* const* a) { return PyNumber_Add(a[0], a[1]); });

  // An Enum built through the same class builder: members in order.
  {
    py::object Enum = py::module_::import("enum").attr("Enum");
    pyclass::class_builder b("COLOR", "zantrix.devprobe.chain", py::make_tuple(Enum));
    // The members have to be put before build: Enum turns names into members while the class is
    // being created, and a name set afterwards would be a plain attribute.
    b.put("RED", py::str("r")).put("GREEN", py::str("g")).put("BLUE", py::str("b"));
    m.attr("COLOR") = b.build();
  }

  m.def("plus_one", [](py::object f) { return callwrap::make(f, plus_one); });
  m.def("logged", [](py::object f) {
    // The state list is made anew for each call of logged, so two wrappers do not share their
    // records. The count is appended before the call, so a call that raises is recorded too; w(1,
    // 2, k=3) appends 2, as keywords are not counted.
    return callwrap::make(
        f,
        [](py::handle wrapped, py::handle state, py::args args, py::kwargs kw) {
          py::reinterpret_borrow<py::list>(state).append(py::len(args));
          return wrapped(*args, **kw);
        },
        py::list());
  });
  m.def("calls_of", [](py::object w) {
    // The check comes before state, which is handed a bare pointer.
    if (!callwrap::is_wrapper(w)) errors::raise(PyExc_TypeError, "not a wrapper");
    return py::reinterpret_borrow<py::object>(callwrap::state(w.ptr()));
  });

  m.def("raise_kind", [](py::object kind, std::string text) { errors::raise(kind, text); });
  // The key is put in a 1-tuple as the exception's arguments. It so stays an object instead of
  // text, and a key that is itself a tuple is not spread over several arguments.
  m.def("raise_key", [](py::object key) { errors::raise_with(PyExc_KeyError, py::make_tuple(key)); });
  m.def("raise_from", [](std::string text) {
    // The inner error is really thrown and caught, so that a live exception object can be handed
    // on as the cause.
    try {
      errors::raise(PyExc_ZeroDivisionError, "inner");
    } catch (py::error_already_set& e) {
      errors::raise_from(PyExc_ValueError, text, e.value());
    }
  });
  // Calls f; a KeyError from it is re-raised unchanged, anything else becomes
  // RuntimeError("other").
  m.def("reraise_key", [](py::object f) {
    try {
      return f();
    } catch (py::error_already_set& e) {
      // A bare throw passes on the same exception object, so its value and traceback survive.
      if (errors::is(e, PyExc_KeyError)) throw;
      errors::raise(PyExc_RuntimeError, "other");
    }
  });

  m.def("member", [](py::object cls, std::string name) { return enums::member(cls, name); });
  m.def("name_of", [](py::object member) { return enums::name_of(member); });
  m.def("same", [](py::object a, py::object b) { return enums::same(a, b); });

  // A function bound the pybind11 way, given its Python face, and a C-API
  // body that casts an argument to C++: both refuse a wrong value in
  // Python's words.
  m.attr("typed_scale") = pyfront::front(
      py::cpp_function([](int n, double f) { return n * f; }, py::arg("n"), py::arg("f") = 1.0,
                       "Scales n by f."),
      {"typed_scale", "", "zantrix.devprobe.chain"});
  m.attr("cast_count") = fastfn::function({"cast_count", "", "zantrix.devprobe.chain"}, {"n"},
                                          [](PyObject* const* a) { return py::int_(py::handle(a[0]).cast<int>() + 1); });
  m.attr("cast_text") = fastfn::function({"cast_text", "", "zantrix.devprobe.chain"}, {"s"}, [](PyObject* const* a) {
    return py::str(py::handle(a[0]).cast<std::string>() + "!");
  });

  m.def("to_ns", [](py::object v) { return pytime::to_ns(v); });
  m.def("to_timestamp", &pytime::to_timestamp);
  m.def("to_datetime", &pytime::to_datetime);
  m.def("to_date", &pytime::to_date);
  m.def("to_yyyymmdd", [](py::object v) { return pytime::to_yyyymmdd(v); });
  m.def("from_yyyymmdd", &pytime::from_yyyymmdd);

  // py::array takes an ndarray of any element type without converting it, so it is left to the
  // view to deal with the type asked for.
  m.def("sum_f64", [](py::array a) {
    auto s = ndspan::view<double>(a);
    return std::accumulate(s.begin(), s.end(), 0.0);
  });
  m.def("first_i64", [](py::array a) {
    auto s = ndspan::view<std::int64_t>(a);
    // The test for empty comes first, since s[0] does not exist then; -1 stands in for it.
    return s.empty() ? std::int64_t{-1} : s[0];
  });
  m.def("double_in_place", [](py::array a) {
    // Writes go to the array's own memory, so the caller sees the change and nothing is returned.
    for (double& x : ndspan::mutable_view<double>(a)) x *= 2;
  });
  // A module global looked up at each call: replacing it takes effect.
  m.attr("greeting") = py::str("hello");
  m.def("greet", []() { return modattr::get("greeting"); });
}
