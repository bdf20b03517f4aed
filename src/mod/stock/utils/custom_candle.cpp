// zantrix.mod.stock.utils.custom_candle: DateTime, a datetime that carries
// the name of the user-defined bar it stands for.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/fields.hpp"
#include "common/module_init.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

// Builds, when the module loads, a Python subclass of datetime whose instances carry a bar_name
// attribute, and publishes it as DateTime. Construction takes bar_name out of the keywords, lets
// the base's own __new__ make the object from the rest, and then writes the name on it. Both
// replace and make_dt finish by calling the class, so their results pass through that same __new__
// and get their name there.
py::object base_datetime() { return py::module_::import("datetime").attr("datetime"); }

py::object make_date_time() {
  py::object base = base_datetime();
  pyclass::class_builder b("DateTime", "zantrix.mod.stock.utils.custom_candle", py::make_tuple(base));

  // __new__(cls, *args, bar_name=None, **kwargs): the base's constructor
  // with everything but bar_name, then the name on the new instance.
  py::object new_fn = fastfn::raw_function(
      b.meta("__new__"),
      [](PyObject* base_new, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) -> PyObject* {
        // No C++ exception may cross this C-style entry point, so the catch-all turns it into a
        // Python error and returns nullptr, the C API's sign of failure.
        try {
          const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
          const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
          PyObject* bar_name = Py_None;
          // The vectorcall array holds the positionals (cls first), then the keyword values in
          // kwnames order, so keyword i is at args[n + i]. For DateTime(2024, 1, 2, hour=9,
          // bar_name="x"), n is 4 and nkw is 2: pass ends as cls, 2024, 1, 2, 9 and names holds
          // only hour.
          std::vector<PyObject*> pass(args, args + n);
          py::list names;
          for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            if (PyUnicode_CompareWithASCIIString(key, "bar_name") == 0) {
              bar_name = args[n + i];
              continue;
            }
            names.append(key);
            pass.push_back(args[n + i]);
          }
          // The count stays n because it covers positionals alone; the kept keyword values follow
          // them in the order of kw.
          py::tuple kw(names);
          py::object self = fields::steal(PyObject_Vectorcall(
              base_new, pass.data(), static_cast<std::size_t>(n), py::len(kw) ? kw.ptr() : nullptr));
          // Written even when the keyword was omitted, as None, so that replace can read the
          // attribute from an instance made here.
          fields::write(self, ZX_NAME("bar_name"), bar_name);
          return self.release().ptr();
        } catch (...) {
          fastfn::translate_exception();
          return nullptr;
        }
      },
      fields::attr(base, ZX_NAME("__new__")),
      namedfn::signature({{"cls"}, {"args", namedfn::var_positional}, {"kwargs", namedfn::var_keyword}}));
  // As a static method, __new__ is not bound on look-up, and cls stays its explicit first
  // argument.
  b.put("__new__", fields::steal(PyStaticMethod_New(new_fn.ptr())));

  using fastarg::opt;
  // None means "keep the current value" for the numeric fields. It cannot mean that for tzinfo,
  // where None asks for a naive datetime, so True is the keep marker there.
  b.method(
      "replace",
      {"self", opt("year", py::none()), opt("month", py::none()), opt("day", py::none()),
       opt("hour", py::none()), opt("minute", py::none()), opt("second", py::none()),
       opt("microsecond", py::none()), opt("tzinfo", py::bool_(true))},
      [](PyObject* const* a) -> py::object {
        py::handle self = a[0];
        static PyObject* const names[] = {ZX_NAME("year"),       ZX_NAME("month"),  ZX_NAME("day"),
                                          ZX_NAME("hour"),       ZX_NAME("minute"), ZX_NAME("second"),
                                          ZX_NAME("microsecond")};
        py::object values[8];
        // The test is identity with None, not truth, so hour=0 is taken as midnight rather than as
        // an omitted hour.
        for (int i = 0; i < 7; ++i)
          values[i] = a[i + 1] == Py_None ? fields::attr(self, names[i])
                                          : py::reinterpret_borrow<py::object>(a[i + 1]);
        values[7] = a[8] == Py_True ? fields::attr(self, ZX_NAME("tzinfo"))
                                    : py::reinterpret_borrow<py::object>(a[8]);
        py::object bar_name = fields::attr(self, ZX_NAME("bar_name"));
        static PyObject* const kw = PyTuple_Pack(1, ZX_NAME("bar_name"));
        // Eight positional values and one keyword value; the call passes 8 as the count, and kw
        // names the ninth. The slots are borrowed, with values and bar_name owning the references
        // until the call returns.
        PyObject* call[9];
        for (int i = 0; i < 8; ++i) call[i] = values[i].ptr();
        call[8] = bar_name.ptr();
        // Calling the object's own type keeps a subclass a subclass, provided its constructor
        // accepts these eight positionals and bar_name.
        return fields::steal(
            PyObject_Vectorcall(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), call, 8, kw));
      },
      "Return a new datetime with new values for the specified fields.");

  // Only the date, and without a delta the hour, minute and second, come from dt; its microseconds
  // and tzinfo are not passed on.
  b.classmethod("make_dt", {"cls", "dt", opt("delta", py::none()), opt("bar_name", py::none())},
                [](PyObject* const* a) -> py::object {
                  py::object cls = py::reinterpret_borrow<py::object>(a[0]);
                  py::object dt = py::reinterpret_borrow<py::object>(a[1]);
                  py::object delta = py::reinterpret_borrow<py::object>(a[2]);
                  py::object hour, minute, second;
                  const int truth = PyObject_IsTrue(delta.ptr());
                  if (truth < 0) throw py::error_already_set();
                  if (truth == 1) {
                    // "09:31:00" gives three parts. "09:31" gives two and raises a ValueError
                    // worded like Python's own failed unpacking.
                    py::list parts(delta.attr("split")(":"));
                    const auto n = py::len(parts);
                    if (n < 3) {
                      errors::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " +
                                                          std::to_string(n) + ")");
                    }
                    if (n > 3) errors::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
                    hour = parts[0];
                    minute = parts[1];
                    second = parts[2];
                  } else {
                    hour = dt.attr("hour");
                    minute = dt.attr("minute");
                    second = dt.attr("second");
                  }
                  py::dict kw;
                  kw["year"] = dt.attr("year");
                  kw["month"] = dt.attr("month");
                  kw["day"] = dt.attr("day");
                  // The parts of a split delta are still text here; int_ converts them as Python's
                  // int() does, so "09" becomes 9 and non-numeric text raises. Range checks are
                  // left to the datetime constructor.
                  kw["hour"] = py::int_(hour);
                  kw["minute"] = py::int_(minute);
                  kw["second"] = py::int_(second);
                  kw["bar_name"] = py::handle(a[3]);
                  return cls(**kw);
                });
  b.doc("自定义 bar 时间：带 bar_name（自定义 bar 的名字）的 datetime。\n"
        "构造参数同 datetime，另可用关键字 bar_name 给出名字。");
  b.docs({{"__new__", "参数同 datetime，关键字 bar_name 为 bar 的名字（默认 None）。"},
          {"make_dt", "dt 当天、时间取 delta（\"时:分:秒\" 文本，省略时取 dt 的时分秒）的 bar 时间，名字为 bar_name。"}});
  return b.build();
}

}  // namespace

ZX_PYMODULE(custom_candle, m) {
  // The setting lasts as long as this object does, so it must stay in scope while the module is
  // being filled.
  py::options options;
  options.disable_function_signatures();
  m.attr("DateTime") = make_date_time();
  m.doc() = "自定义 bar 时间：DateTime 为带 bar_name 的 datetime，make_dt 按名字造出某天的 bar 时间。";
}
