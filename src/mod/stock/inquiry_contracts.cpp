// get_futures_dominate, get_option_code and get_dividend_information.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "common/fastfn.hpp"
#include "mod/stock/inquiry_desk.hpp"

using namespace pybind11::literals;

namespace zx::inquiry_desk {

namespace {

using fastarg::opt;

// Ranks the contracts listed on the date and returns the one at position seq: first the contract
// marked as main in that day's bar, then the rest by volume over the preceding trading days. The
// get_future_code, get_price_future and get_trade_days calls go through global, so they reach
// whatever the module holds under those names, argument checks included.
py::object get_futures_dominate(py::handle symbol, py::handle date_arg, py::handle seq) {
  py::object pd = global("pd");
  // Checked before anything is read.
  if (PyObject_RichCompareBool(seq.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
    py::object text = py::str("seq {} 不合法").attr("format")(seq);
    PyErr_SetObject(global("QZInvalidArgument").ptr(), global("_")(text).ptr());
    throw py::error_already_set();
  }
  // A seq that cannot be compared with an integer makes the comparison return -1 with a Python
  // error set. That is not 1, so the branch above is skipped and the error is raised here.
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object ts = pd.attr("Timestamp");
  py::object proxy = global("data_proxy");
  py::object date = py::reinterpret_borrow<py::object>(date_arg);
  if (date.is_none()) {
    py::object env = global("Environment").attr("_env");
    py::object ref = env.is_none() ? ts.attr("now")() : ts(env.attr("trading_dt"));
    date = proxy.attr("previous_execution_day")(ref).attr("normalize")();
  }
  // A given date and a defaulted one both pass through here, so the listing, the mark and the
  // volume window below all hang on the same adjusted day.
  date = proxy.attr("ensure_execution_day")(ts(date), -1);
  py::object today = ts.attr("today")().attr("normalize")();
  py::list listing(global("get_future_code")(symbol, date));
  // A seq at or past the end of the ranking gives None instead of an index error, so an empty
  // ranking gives None even for seq 0.
  const auto pick = [&](py::handle ranked) -> py::object {
    if (PyObject_RichCompareBool(seq.ptr(), py::int_(py::len(ranked)).ptr(), Py_LT) == 1) return ranked[seq];
    return py::none();
  };
  // A date after today is answered from the listing order alone, with no bars read: seq 0 is then
  // the first contract that get_future_code returned.
  if (PyObject_RichCompareBool(date.ptr(), today.ptr(), Py_GT) == 1) return pick(listing);
  py::list ranking;
  py::object get_price_future = global("get_price_future");
  py::list marker_fields;
  marker_fields.append("trade_date");
  marker_fields.append("main_contract");
  py::object marked = get_price_future(listing, date, date, "1d", marker_fields);
  // The first contract whose mark is above zero takes rank 0 and leaves the listing, so the volume
  // ranking cannot add it a second time. With A, B, C listed, B marked, and volumes of 10 for A
  // and 30 for C, the ranking is B, C, A and seq 1 gives C. When no contract is marked, volume
  // alone decides.
  for (auto item : py::reinterpret_borrow<py::dict>(marked)) {
    py::object frame = py::reinterpret_borrow<py::object>(item.second);
    if (py::len(frame) == 0) continue;
    py::object first = frame[py::str("main_contract")].attr("iloc")[py::int_(0)];
    if (PyObject_RichCompareBool(first.ptr(), py::int_(0).ptr(), Py_GT) == 1) {
      ranking.append(item.first);
      listing.attr("remove")(item.first);
      break;
    }
  }
  // The volume window ends on the trading day before `date`.
  py::object before = date.attr("__sub__")(pd.attr("Timedelta")("days"_a = 1));
  // The count of 5 ends one calendar day before the date, so the date's own volume never
  // influences its ranking.
  py::object window = global("get_trade_days")("end_date"_a = before, "count"_a = 5);
  // With no earlier trading days there is no volume to compare, so the unmarked contracts follow
  // in listing order.
  if (py::len(window) == 0) {
    for (py::handle code : listing) ranking.append(code);
    return pick(ranking);
  }
  py::list volume_fields;
  volume_fields.append("trade_date");
  volume_fields.append("volume");
  py::object volumes =
      get_price_future(listing, window[py::int_(0)], window[py::int_(-1)], "1d", volume_fields);
  std::vector<py::object> codes;
  std::vector<double> totals;
  for (auto item : py::reinterpret_borrow<py::dict>(volumes)) {
    codes.push_back(py::reinterpret_borrow<py::object>(item.first));
    py::object frame = py::reinterpret_borrow<py::object>(item.second);
    // Missing volumes count as none traded.
    totals.push_back(py::len(frame) ? frame[py::str("volume")].attr("sum")().cast<double>() : 0.0);
  }
  std::vector<std::size_t> order(codes.size());
  std::iota(order.begin(), order.end(), 0);
  // Positions are sorted instead of the codes, which keeps codes and totals aligned. Totals of 10,
  // 30, 30 give the order 1, 2, 0: the stable sort leaves equal volumes in the order the price
  // look-up returned them.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return totals[x] > totals[y]; });
  for (std::size_t k : order) ranking.append(codes[k]);
  return pick(ranking);
}

// Lists the options that traded on the trading day before the given moment, one row each with the
// symbol and the month digits taken from the instrument's name.
py::object get_option_code(py::handle date) {
  py::object pd = global("pd");
  py::object ts = pd.attr("Timestamp");
  py::object dt;
  if (!date.is_none()) {
    dt = ts(date);
  } else {
    py::object env = global("Environment").attr("_env");
    // Unlike default_day, this keeps the time of day and leaves the step back to
    // get_pre_trade_date.
    dt = env.is_none() ? ts.attr("now")() : ts(env.attr("trading_dt"));
  }
  py::object source = global("data_proxy").attr("_data_source");
  py::object pre_trade_day = source.attr("get_pre_trade_date")(dt);
  py::list columns;
  columns.append("symbol");
  columns.append("month");
  py::list rows;
  // Without a previous trading day the result is an empty frame that still has both columns, so
  // callers can select them either way.
  if (pre_trade_day.is_none()) return pd.attr("DataFrame")(rows, "columns"_a = columns);
  py::object table = source.attr("instruments_df");
  py::object options = table[table[py::str("type")].attr("__eq__")("option")];
  py::object records = source.attr("instrument_dict");
  // The captured digits are those between two letters, the second one followed by more digits. For
  // "50ETFC2403M2500" the first letter run backs off to "ETF", so that C comes before the captured
  // "2403" and M2500 closes the match.
  py::object pattern = global("re").attr("compile")(R"(^\d+[a-z,A-Z]+[\d]*[a-z,A-Z]([\d]+)[a-z,A-Z]\d+)");
  py::object day_ns = pre_trade_day.attr("value");
  // Both lists come from the same filtered table, so position k means the same option in each.
  py::object ids = options[py::str("order_book_id")].attr("tolist")();
  py::object symbols = options[py::str("symbol")].attr("tolist")();
  for (std::size_t k = 0; k < py::len(ids); ++k) {
    // The dictionary is keyed by order_book_id: an option whose symbol
    // differs from its code is still found.
    py::object instrument = records[ids[py::int_(k)]];
    py::object bar = source.attr("get_bar")(instrument, pre_trade_day, "1d");
    if (bar.is_none()) continue;
    py::object when = bar.attr("get")("date");
    // The bar's date is compared as integer nanoseconds. A bar from any other day is dropped, so
    // an older bar does not count as trading on the day asked about.
    if (PyObject_RichCompareBool(when.ptr(), day_ns.ptr(), Py_EQ) != 1) continue;
    py::object volume = bar.attr("get")("volume");
    if (volume.is_none() || PyObject_RichCompareBool(volume.ptr(), py::int_(0).ptr(), Py_EQ) == 1) continue;
    py::object found = pattern.attr("match")(instrument.attr("name"));
    // A name that does not fit the pattern keeps its row, with None as the month.
    rows.append(py::make_tuple(symbols[py::int_(k)],
                               found.is_none() ? py::object(py::none()) : found.attr("group")(1)));
  }
  return pd.attr("DataFrame")(rows, "columns"_a = columns);
}

constexpr const char* kPayoutColumns[] = {
    "ex_date",         "amount",        "dividend_ratio",     "split_ratio",
    "allotment_price", "allotment_num", "consideration_cash", "consideration_num",
    "share_split_num"};

// Builds one frame per code, gives each the same (ex_date, symbol) index, then joins them and cuts
// the result to the symbol and the requested fields, indexed by ex_date alone.
py::object get_dividend_information(py::handle symbol, py::handle start_date, py::handle end_date,
                                    py::handle fields_arg) {
  py::object pd = global("pd");
  py::list codes;
  if (PyUnicode_Check(symbol.ptr()))
    codes.append(symbol);
  else
    codes = py::list(py::reinterpret_borrow<py::object>(symbol));
  py::list fields;
  if (fields_arg.is_none()) {
    for (const char* f : {"cash_dividends", "give_stock", "transfer_stock"}) fields.append(f);
  } else {
    fields = py::list(py::reinterpret_borrow<py::object>(fields_arg));
  }
  // The cache is queried with integer nanoseconds, the same unit in which ex_date is converted
  // back below.
  py::object start = pd.attr("Timestamp")(start_date).attr("value");
  py::object end = pd.attr("Timestamp")(end_date).attr("value");
  py::list nine;
  for (const char* c : kPayoutColumns) nine.append(c);
  // The renaming happens before the fields are selected, so callers must ask for cash_dividends,
  // not amount. Columns without an entry here, such as allotment_price, are requested under their
  // stored names.
  py::dict renames;
  renames["amount"] = "cash_dividends";
  renames["dividend_ratio"] = "give_stock";
  renames["split_ratio"] = "transfer_stock";
  py::list keys;
  keys.append("ex_date");
  keys.append("symbol");
  py::object cache = global("data_proxy").attr("_dividends");
  py::list frames;
  for (py::handle code : codes) {
    py::object rows = cache.attr("get_pre_with_symbol")(code, start, end);
    py::object frame = pd.attr("DataFrame")(rows, "columns"_a = nine);
    // A code without payouts still needs the symbol and ex_date columns, because set_index below
    // would fail on a frame lacking them.
    if (py::len(frame) == 0) {
      py::list cols;
      cols.append("symbol");
      for (py::handle c : nine) cols.append(c);
      frame = pd.attr("DataFrame")("columns"_a = cols);
    } else {
      frame[py::str("symbol")] = code;
      frame[py::str("ex_date")] = pd.attr("to_datetime")(frame[py::str("ex_date")].attr("astype")("int64"));
      py::object r = frame[py::str("split_ratio")];
      // Computes (1 - r) / r from the stored ratio: 0.5 becomes 1.0 and 0.8 becomes 0.25. Only
      // this column is converted; dividend_ratio is just renamed.
      frame[py::str("split_ratio")] = r.attr("__rsub__")(1).attr("__truediv__")(r);
    }
    frame = frame.attr("rename")("columns"_a = renames).attr("set_index")(keys);
    frames.append(frame);
  }
  py::list wanted;
  wanted.append("symbol");
  for (py::handle f : fields) wanted.append(f);
  // This happens only when no codes were given. pandas refuses to concatenate an empty list, so
  // the empty result is built by hand with the usual columns and index.
  if (frames.empty()) {
    py::list cols;
    cols.append("ex_date");
    for (py::handle c : wanted) cols.append(c);
    return pd.attr("DataFrame")("columns"_a = cols).attr("set_index")("ex_date");
  }
  py::object table = pd.attr("concat")(frames);
  // The symbol sits in the second index level after the join. It is copied back to a column before
  // the selection, and the index is cut down to ex_date afterwards.
  table[py::str("symbol")] = table.attr("index").attr("get_level_values")(1);
  table = table[wanted];
  table.attr("index") = table.attr("index").attr("get_level_values")(0);
  return table;
}

}  // namespace

// The positions in the lambda follow the argument list above it, so the two must change together.
// The default seq of 0 asks for the top-ranked contract.
py::object make_get_futures_dominate() {
  return fastfn::function({"get_futures_dominate", "", kModule},
                          {"symbol", opt("date", py::none()), opt("seq", py::int_(0))},
                          [](PyObject* const* a) { return get_futures_dominate(a[0], a[1], a[2]); });
}

py::object make_get_option_code() {
  return fastfn::function({"get_option_code", "", kModule}, {opt("date", py::none())},
                          [](PyObject* const* a) { return get_option_code(a[0]); });
}

py::object make_get_dividend_information() {
  return fastfn::function(
      {"get_dividend_information", "", kModule},
      {"symbol", "start_date", "end_date", opt("fields", py::none())},
      [](PyObject* const* a) { return get_dividend_information(a[0], a[1], a[2], a[3]); });
}

}  // namespace zx::inquiry_desk
