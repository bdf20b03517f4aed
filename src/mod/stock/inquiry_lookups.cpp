// get_futures_info, get_future_code, get_all_securities, get_tick: look-ups
// through the module's data proxy.
#include <pybind11/pybind11.h>

#include <string>

#include "common/fastfn.hpp"
#include "mod/stock/inquiry_desk.hpp"

using namespace pybind11::literals;

namespace zx::inquiry_desk {

// Both paths end in the same cut to midnight, so "2024-03-05 14:30" becomes 2024-03-05 00:00. Only
// a missing date is moved to an execution day; a given one stays on its calendar day even if
// nothing traded then.
py::object default_day(py::handle date) {
  py::object pd = global("pd");
  py::object day = py::reinterpret_borrow<py::object>(date);
  if (day.is_none()) {
    py::object env = global("Environment").attr("_env");
    py::object ts =
        env.is_none() ? pd.attr("Timestamp").attr("now")() : pd.attr("Timestamp")(env.attr("trading_dt"));
    day = global("data_proxy").attr("previous_execution_day")(ts);
  }
  return pd.attr("Timestamp")(day).attr("normalize")();
}

namespace {

py::object get_futures_info(py::handle symbol, py::handle date) {
  py::object day = default_day(date);
  // The look-up uses the upper-case symbol, so "rb" and "RB" find the same entry.
  py::object info = global("data_proxy").attr("get_futures_info")(symbol.attr("upper")(), day);
  // Any false result, such as None or an empty dict, counts as not found and leads to the error
  // below.
  if (truth(info)) return info;
  // The variety as the caller wrote it, the filled text translated whole.
  py::object text = py::str("找不到 ‘%s’ 品种的信息").attr("__mod__")(symbol);
  PyErr_SetObject(global("QZInvalidArgument").ptr(), global("_")(text).ptr());
  throw py::error_already_set();
}

// The symbol is passed on as written, without the upper-casing done in get_futures_info. The order
// of the result matters: get_futures_dominate falls back on it when there is no volume to rank by.
py::object get_future_code(py::handle underlying_symbol, py::handle date) {
  py::object day = default_day(date);
  return global("data_proxy").attr("get_future_contracts")(underlying_symbol, day);
}

// Filters by type on the raw records first, then by date on the finished frame, which is indexed
// by symbol.
py::object get_all_securities(py::handle ty, py::handle date) {
  py::object pd = global("pd");
  py::object day = default_day(date);
  py::object records = global("data_proxy").attr("_data_source").attr("get_all_instruments")();
  // None and an empty text both switch the type filter off, so records of all types are kept.
  const bool by_type = truth(ty);
  py::list rows;
  for (py::handle r : records) {
    if (by_type) {
      const int same = PyObject_RichCompareBool(r.attr("type").ptr(), ty.ptr(), Py_EQ);
      if (same < 0) throw py::error_already_set();
      if (!same) continue;
    }
    rows.append(r.attr("show_valid_fields")());
  }
  // A frame made from no rows has no symbol column, and set_index would raise on it.
  if (rows.empty()) {
    // No record of that type: the empty list, still indexed by symbol.
    py::list columns;
    for (const char* c : {"symbol", "start_date", "end_date"}) columns.append(c);
    return pd.attr("DataFrame")("columns"_a = columns).attr("set_index")("symbol");
  }
  py::object frame = pd.attr("DataFrame")(rows).attr("set_index")("symbol");
  // Both ends are inclusive: a security whose end_date is the day itself is still listed. If no
  // row passes, the result is empty but keeps its columns.
  py::object listed = frame[py::str("start_date")].attr("__le__")(day).attr("__and__")(
      frame[py::str("end_date")].attr("__ge__")(day));
  return frame[listed];
}

// Reads the ticks code by code and stacks them into one flat table with the code in id_stock.
py::object get_tick(py::handle securities, py::handle start_date, py::handle end_date, py::handle fields) {
  py::object pd = global("pd");
  py::object start = py::reinterpret_borrow<py::object>(start_date);
  py::object end = py::reinterpret_borrow<py::object>(end_date);
  // The dates are converted only when both are given. If either is missing, both go to the proxy
  // exactly as they came.
  if (truth(start) && truth(end)) {
    start = pd.attr("Timestamp")(start);
    end = pd.attr("Timestamp")(end);
  }
  py::object codes = py::reinterpret_borrow<py::object>(securities);
  // The text is wrapped in a tuple first, because making a list straight from it would split the
  // code into characters.
  if (PyUnicode_Check(codes.ptr())) codes = py::list(py::make_tuple(codes));
  // An empty list of codes gives None, since pandas cannot concatenate nothing.
  if (py::len(codes) == 0) return py::none();
  py::object proxy = global("data_proxy");
  py::dict frames;
  // The dict keys become the outer index level in concat, which is how each row learns its code. A
  // code given twice is fetched twice but appears once.
  for (py::handle code : codes)
    frames[code] = proxy.attr("get_ticks")(code, start, end, fields).attr("set_index")("trade_date");
  py::object table = pd.attr("concat")(frames);
  py::list names;
  names.append("id_stock");
  names.append("trade_date");
  // The two index levels need names before reset_index, which turns them into the leading columns
  // id_stock and trade_date.
  table.attr("index").attr("names") = names;
  return table.attr("reset_index")();
}

}  // namespace

py::object make_get_futures_info() {
  return fastfn::function({"get_futures_info", "", kModule}, {"symbol", fastarg::opt("date", py::none())},
                          [](PyObject* const* a) { return get_futures_info(a[0], a[1]); });
}

py::object make_get_future_code() {
  return fastfn::function({"get_future_code", "", kModule},
                          {"underlying_symbol", fastarg::opt("date", py::none())},
                          [](PyObject* const* a) { return get_future_code(a[0], a[1]); });
}

// Both arguments are optional: with neither, the result covers all types on the default day.
py::object make_get_all_securities() {
  return fastfn::function({"get_all_securities", "", kModule},
                          {fastarg::opt("ty", py::none()), fastarg::opt("date", py::none())},
                          [](PyObject* const* a) { return get_all_securities(a[0], a[1]); });
}

// None of the four arguments has a default, so callers must pass fields and both dates, even if a
// date is None.
py::object make_get_tick() {
  return fastfn::function({"get_tick", "", kModule}, {"securities", "start_date", "end_date", "fields"},
                          [](PyObject* const* a) { return get_tick(a[0], a[1], a[2], a[3]); });
}

}  // namespace zx::inquiry_desk
