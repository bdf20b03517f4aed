// The instrument catalogue: the instrument store, the dictionary by code, the
// catalogue frame and the look-ups over it.
#include "common/errors.hpp"
#include "mod/stock/data/quick_feed/ops.hpp"

namespace zx::quick_feed {

// Builds a new store on each call; nothing is cached here.
py::object instruments_store(args a) {
  py::object path = QF_G("os").attr("path").attr("join")(QF_AT(arg(a[0]), "_path"), "instruments.pk");
  return QF_G("InstrumentStore")(path, QF_G("Instrument"), "stock");
}

py::object instrument_dict(args a) {
  py::dict out;
  // The method is looked up on self, so an override in a subclass supplies the records here as
  // well.
  for (py::handle record : fields::attr(a[0], ZX_NAME("get_all_instruments"))())
    out[QF_AT(record, "order_book_id")] = record;  // a later record of a code replaces an earlier one
  return std::move(out);
}

// The date 2200-01-01 is handed back unchanged; another date is replaced by the trading day before
// it, or by None when the calendar has no earlier day.
py::object get_de_list_date(args a) {
  py::object day = arg(a[1]);
  if (day.equal(QF_G("pd").attr("Timestamp")("2200-01-01 00:00:00"))) return day;
  return fields::attr(a[0], ZX_NAME("get_pre_trade_date"))(day);
}

py::object instruments_df(args a) {
  // One column per instance attribute, in order of first occurrence; a record
  // without it has None there (pandas then types each column by its values).
  py::list records(QF_AT(arg(a[0]), "_instruments").attr("get_all_instruments")());
  py::dict columns;
  const py::ssize_t n = static_cast<py::ssize_t>(records.size());
  for (py::ssize_t i = 0; i < n; ++i) {
    py::dict attrs = py::reinterpret_borrow<py::object>(records[i]).attr("__dict__");
    for (auto item : attrs) {
      if (!columns.contains(item.first)) {
        py::list blank;
        // Each new column starts with n Nones, so all columns have equal length whichever record
        // introduces them. With three records and an attribute found only on the second, the
        // column ends as [None, x, None].
        for (py::ssize_t k = 0; k < n; ++k) blank.append(py::none());
        columns[item.first] = blank;
      }
      // This is a second reference to the list held in `columns`, not a copy, so the write below
      // lands in the stored column.
      py::list col = columns[item.first];
      col[static_cast<std::size_t>(i)] = item.second;
    }
  }
  py::object pd = QF_G("pd");
  py::dict series;
  for (auto item : columns) series[item.first] = pd.attr("Series")(item.second);
  // The explicit index keeps one row per record even when the records have no attributes and there
  // are no columns.
  return pd.attr("DataFrame")(series, py::arg("index") = pd.attr("RangeIndex")(n));
}

py::object date_instryments(args a) {
  py::object df = QF_AT(arg(a[0]), "instruments_df");
  py::object date = arg(a[1]);
  // Both bounds are inclusive: an instrument is kept on its listing day and on its de-listing day.
  py::object mask =
      df["listed_date"].attr("__le__")(date).attr("__and__")(df["de_listed_date"].attr("__ge__")(date));
  return df[mask];
}

py::object normalize_instryment(args a) {
  py::object code = arg(a[1]), ty = arg(a[2]);
  // The first run of digits is taken together with letters directly before it: "600000.XSHG" gives
  // "600000", and "SH600000" is kept whole.
  py::object match = py::module_::import("re").attr("search")(R"([a-z,A-Z]*\d+)", code);
  if (match.is_none())
    errors::raise(PyExc_ValueError, "代码 " + py::repr(code).cast<std::string>() + " 中没有数字, 无法规范化");
  py::object core = match.attr("group")();
  py::object df = QF_AT(arg(a[0]), "instruments_df");
  py::object type = df["type"];
  // Without a requested type, futures and indices are left out, so a digit run shared with one of
  // them cannot select it.
  py::object keep = ty.is_none() ? type.attr("__ne__")("FUTURE").attr("__and__")(type.attr("__ne__")("INDX"))
                                 : type.attr("__eq__")(ty);
  for (py::handle candidate : df["order_book_id"][keep].attr("tolist")()) {
    // The core needs only to occur somewhere in the candidate, so "600000" finds "600000.XSHG".
    // The first hit in frame order wins, and with no hit the code goes back as it came.
    if (PyUnicode_Check(candidate.ptr()) && PySequence_Contains(candidate.ptr(), core.ptr()) == 1)
      return py::reinterpret_borrow<py::object>(candidate);
  }
  return code;
}

py::object get_futures_info(args a) {
  py::object symbol = arg(a[1]);
  for (py::handle record : fields::attr(a[0], ZX_NAME("get_all_instruments"))()) {
    // Records without the attribute read as None and are passed over instead of raising.
    py::object variety = py::getattr(record, "futures_variety_code", py::none());
    if (!variety.equal(symbol)) continue;
    py::dict out;
    out["symbol"] = variety;
    out["name"] = QF_AT(record, "futures_variety_name");
    out["commission"] = QF_AT(record, "transaction_fee");
    out["margin_rate"] = QF_AT(record, "margin");
    out["contract_multiplier"] = QF_AT(record, "contract_multiplier");
    out["exchange"] = QF_AT(record, "exchange");
    out["unit"] = QF_AT(record, "min_price_change");
    // Returning inside the loop makes the first matching contract speak for the whole variety;
    // later ones are not read.
    return std::move(out);
  }
  return py::none();
}

}  // namespace zx::quick_feed
