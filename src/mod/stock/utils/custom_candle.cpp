// zantrix.mod.stock.utils.custom_candle: DateTime, a datetime that carries
// the name of the user-defined bar it stands for.
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

py::object base_datetime() { return py::module_::import("datetime").attr("datetime"); }

py::object make_date_time() {
  py::object base = base_datetime();
  pyclass::class_builder b("DateTime", "zantrix.mod.stock.utils.custom_candle", py::make_tuple(base));

  b.def_staticmethod("__new__", [base](py::object cls, py::args args, py::kwargs kwargs) {
    py::object bar_name = kwargs.attr("pop")("bar_name", py::none());
    py::object self = base.attr("__new__")(cls, *args, **kwargs);
    self.attr("bar_name") = bar_name;
    return self;
  });

  // The signature line is for inspect (the doc seen by the host is the text
  // after it, as for any builtin).
  b.def(
      "replace",
      [](py::object self, py::object year, py::object month, py::object day, py::object hour,
         py::object minute, py::object second, py::object microsecond, py::object tzinfo) {
        auto keep = [&](py::object& v, const char* field) {
          if (v.is_none()) v = self.attr(field);
        };
        keep(year, "year");
        keep(month, "month");
        keep(day, "day");
        keep(hour, "hour");
        keep(minute, "minute");
        keep(second, "second");
        keep(microsecond, "microsecond");
        if (tzinfo.ptr() == Py_True) tzinfo = self.attr("tzinfo");
        py::dict kw;
        kw["bar_name"] = self.attr("bar_name");
        return py::type::of(self)(year, month, day, hour, minute, second, microsecond, tzinfo, **kw);
      },
      py::arg("self"), py::arg("year") = py::none(), py::arg("month") = py::none(),
      py::arg("day") = py::none(), py::arg("hour") = py::none(), py::arg("minute") = py::none(),
      py::arg("second") = py::none(), py::arg("microsecond") = py::none(),
      py::arg("tzinfo") = py::bool_(true),
      "replace(self, year=None, month=None, day=None, hour=None, minute=None, second=None, "
      "microsecond=None, tzinfo=True)\n--\n\n"
      "Return a new datetime with new values for the specified fields.");

  b.def_classmethod(
      "make_dt",
      [](py::object cls, py::object dt, py::object delta, py::object bar_name) {
        py::object hour, minute, second;
        if (PyObject_IsTrue(delta.ptr()) == 1) {
          py::list parts(delta.attr("split")(":"));
          const auto n = py::len(parts);
          if (n < 3) {
            errors::raise(PyExc_ValueError,
                          "not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
          }
          if (n > 3) errors::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
          hour = parts[0];
          minute = parts[1];
          second = parts[2];
        } else {
          if (PyErr_Occurred()) throw py::error_already_set();
          hour = dt.attr("hour");
          minute = dt.attr("minute");
          second = dt.attr("second");
        }
        py::dict kw;
        kw["year"] = dt.attr("year");
        kw["month"] = dt.attr("month");
        kw["day"] = dt.attr("day");
        kw["hour"] = py::int_(hour);
        kw["minute"] = py::int_(minute);
        kw["second"] = py::int_(second);
        kw["bar_name"] = bar_name;
        return cls(**kw);
      },
      py::arg("cls"), py::arg("dt"), py::arg("delta") = py::none(), py::arg("bar_name") = py::none(),
      "make_dt(cls, dt, delta=None, bar_name=None)\n--\n\n");
  return b.build();
}

}  // namespace

PYBIND11_MODULE(custom_candle, m) {
  py::options options;
  options.disable_function_signatures();
  m.attr("DateTime") = make_date_time();
}
