// Research functions whose bodies are not built yet: their signatures are
// final, a call raises NotImplementedError.
#include <pybind11/pybind11.h>

#include "common/fastfn.hpp"
#include "mod/stock/inquiry_desk.hpp"

namespace zx::inquiry_desk {

namespace {

using fastarg::opt;

// Follows the CPython error convention: the exception is set first, then null tells the caller to
// raise it. Null with no exception set would surface as a SystemError instead. The arguments are
// never read.
PyObject* pending(PyObject* const*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// Captures nothing, so one constant serves every maker below.
constexpr auto kPending = [](PyObject* const* a) -> PyObject* { return pending(a); };

}  // namespace

// The order of names is the order of the argument array: a body finds fields at a[4] and fq at
// a[6].
py::object make_get_price_future() {
  return fastfn::function({"get_price_future", "", kModule},
                          {"symbol_list", "start_date", "end_date", "fre_step", opt("fields", py::none()),
                           opt("skip_paused", py::bool_(false)), opt("fq", py::none()),
                           opt("bar_count", py::int_(0)), opt("is_panel", py::int_(0))},
                          kPending);
}

// bar_count stands before fq here, the reverse of get_price_future, so positional calls cannot be
// carried over between the two.
py::object make_get_price_stock() {
  return fastfn::function(
      {"get_price_stock", "", kModule},
      {"inst_id_list", "start_date", "end_date", opt("fre_step", py::str("1d")), opt("fields", py::none()),
       opt("bar_count", py::int_(0)), opt("fq", py::str("pre"))},
      kPending);
}

// An omitted end_date becomes the fixed text "20180101", not the current day.
py::object make_get_candle_stick_future() {
  return fastfn::function(
      {"get_candle_stick_future", "", kModule},
      {"securities", opt("end_date", py::str("20180101")), opt("fre_step", py::str("1d")),
       opt("fields", py::none()), opt("skip_paused", py::bool_(false)), opt("fq", py::str("pre")),
       opt("bar_count", py::int_(0)), opt("is_panel", py::bool_(false))},
      kPending);
}

py::object make_get_futures_dominate() {
  return fastfn::function({"get_futures_dominate", "", kModule},
                          {"symbol", opt("date", py::none()), opt("seq", py::int_(0))}, kPending);
}

py::object make_get_dividend_information() {
  return fastfn::function({"get_dividend_information", "", kModule},
                          {"symbol", "start_date", "end_date", opt("fields", py::none())}, kPending);
}

// With no required argument, even a bare call reaches kPending.
py::object make_get_option_code() {
  return fastfn::function({"get_option_code", "", kModule}, {opt("date", py::none())}, kPending);
}

}  // namespace zx::inquiry_desk
