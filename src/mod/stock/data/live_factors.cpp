// Today's adjustment factors (one remote SQL table per date, read through the
// side data vault into `real_factor_cache`) and the ex-rights previous close.
#include <pybind11/pybind11.h>

#include "common/fastfn.hpp"
#include "common/pytime.hpp"
#include "common/pyvalue.hpp"
#include "common/with_block.hpp"
#include "mod/stock/data/live_gate_shared.hpp"

namespace zx::live_gate {

namespace {

using namespace pybind11::literals;

constexpr const char* kFactorSql = "select symbol, factor from last_stock_factor where trade_date = '{}';";

py::object g(const char* n) { return global(name(n)); }

py::object attr_or(py::handle obj, const char* attr, py::handle fallback) {
  return py::getattr(obj, attr, fallback);
}

// Python's `a + b` on the cache's clock readings: the timer, the ttl and the
// retry pause are the host's, of whatever number kind it chose.
py::object plus(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

// with SideHDFVault() as vault: return vault.read(sql); __exit__ gets what
// `with` would pass (None for a missing traceback).
py::object read_through_vault(const py::object& sql) {
  py::object vault = g("SideHDFVault")();
  py::object store;
  auto read = with_block::run(vault, [&](py::object entered) {
    store = entered.attr("path");
    return entered.attr("read")(sql);
  });
  if (!read) return py::none();  // __exit__ suppressed the error
  py::object frame = *read;
  // The vault keeps an empty answer as a file like any other; today's table
  // may still be published, so that file must not answer the next load.
  if (py::len(frame) == 0) {
    py::object key = g("hashlib")
                         .attr("md5")(g("base64").attr("b64encode")(sql.attr("encode")("utf-8")))
                         .attr("hexdigest")();
    py::object path = g("os").attr("path").attr("join")(store, key);
    try {
      g("os").attr("remove")(path);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
  }
  return frame;
}

// Loads the day's table into the cache; false when it brought nothing (empty
// or failed), which is retried after `real_factor_retry_seconds`.
bool load_factors(const py::object& cache, const py::object& today, const py::object& now) {
  try {
    py::object frame = read_through_vault(py::str(kFactorSql).format(today));
    if (frame.is_none() || py::len(frame) == 0) {
      cache.attr("retry_after") = py::make_tuple(today, plus(now, g("real_factor_retry_seconds")));
      return false;
    }
    py::list symbols = frame["symbol"].attr("tolist")();
    const bool has_factor = truthy(frame.attr("columns").attr("__contains__")("factor"));
    py::list factors = has_factor ? py::list(frame["factor"].attr("tolist")()) : py::list();
    py::str pattern("{}-{}");
    for (std::size_t i = 0; i < py::len(symbols); ++i) {
      cache[pattern.format(today, symbols[i])] = has_factor ? py::object(factors[i]) : py::object(py::none());
    }
    cache.attr("date") = today;
    // The marker lasts as long as the day's entries do.
    cache.attr("date_until") = plus(now, cache.attr("ttl"));
    return true;
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    py::dict extra;
    extra["date"] = today;
    extra["reason"] = py::str(e.value());
    e.restore();
    py::error_already_set pending;  // put aside while the record is written
    g("system_log").attr("error")("real_factor_load_fail", "extra"_a = extra);
    cache.attr("retry_after") = py::make_tuple(today, plus(now, g("real_factor_retry_seconds")));
    return false;
  }
}

py::object real_factor(py::handle symbol) {
  py::object cache = g("real_factor_cache");
  py::object today = g("datetime").attr("now")().attr("strftime")("%Y-%m-%d");
  const py::object now = cache.attr("timer")();
  py::object marker = attr_or(cache, "date", py::str(""));
  py::object until = attr_or(cache, "date_until", py::none());
  const bool loaded = marker.equal(today) && (until.is_none() || pyvalue::less(now, until));
  if (!loaded) {
    py::object retry = attr_or(cache, "retry_after", py::none());
    const bool waiting = !retry.is_none() && py::object(py::tuple(retry)[0]).equal(today) &&
                         pyvalue::less(now, py::tuple(retry)[1]);
    if (waiting || !load_factors(cache, today, now)) return py::none();
  }
  py::object value = cache.attr("get")(py::str("{}-{}").format(today, symbol));
  try {
    return py::float_(value);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
  }
  return py::none();
}

// ---- the previous-close function ----------------------------------------------------

// The ex-rights previous close of x, on decimal values, rounded half up to
// hundredths.  self: (amount, dividend_ratio, split_ratio, allotment_price,
// allotment_num, consideration_cash, consideration_num, share_split_num) as
// Decimals.
py::object ex_rights(PyObject* x, PyObject* figures) {
  {
    py::tuple f = py::reinterpret_borrow<py::tuple>(figures);
    py::object decimal = g("decimal");
    py::object ctx = decimal.attr("Context")("prec"_a = 60);
    py::object d = decimal.attr("Decimal")(py::repr(steal(PyNumber_Float(x))));
    auto add = [&](py::object a, py::object b) { return ctx.attr("add")(a, b); };
    auto sub = [&](py::object a, py::object b) { return ctx.attr("subtract")(a, b); };
    auto mul = [&](py::object a, py::object b) { return ctx.attr("multiply")(a, b); };
    auto div = [&](py::object a, py::object b) { return ctx.attr("divide")(a, b); };
    py::object n = sub(add(sub(d, f[0]), mul(f[3], f[4])), f[5]);
    py::object den = add(add(add(f[1], div(decimal.attr("Decimal")(1), f[2])), f[4]), f[6]);
    py::object v = div(div(n, den), f[7]);
    py::object cents = v.attr("quantize")(decimal.attr("Decimal")("0.01"),
                                          "rounding"_a = decimal.attr("ROUND_HALF_UP"), "context"_a = ctx);
    return py::object(py::float_(cents));
  }
}

py::object real_pre_field(py::handle symbol) {
  // Midnight of the clock's day, read as any time is read.
  const std::int64_t t = pytime::to_ns(g("datetime").attr("now")().attr("date")());
  // Looked up now: the data source's module reaches this one at its own load.
  py::object source = py::module_::import("importlib")
                          .attr("import_module")("zantrix.mod.stock.data.quick_feed")
                          .attr("QuickFeed")();
  py::object rows = source.attr("_dividends").attr("get_pre_with_symbol")(symbol, t, t);
  if (py::len(rows) == 0) return g("_identity");
  py::object row = rows[py::int_(0)];
  py::object decimal = g("decimal");
  py::tuple figures(8);
  for (int i = 0; i < 8; ++i)
    figures[static_cast<std::size_t>(i)] =
        decimal.attr("Decimal")(py::repr(py::float_(row[py::int_(i + 1)])));
  return fastfn::function(
      {"_ex_rights", "", kModule}, {"x"},
      [](PyObject* const* a, PyObject* data) { return ex_rights(a[0], data); }, figures);
}

}  // namespace

void add_factors(py::module_& m) {
  py::object cache = g("TTLCache")(10240, 72000);
  cache.attr("date") = py::str("");
  m.attr("real_factor_cache") = cache;
  m.attr("real_factor_retry_seconds") = 60;
  m.attr("_real_factor") = fastfn::function({"_real_factor", "", kModule}, {"symbol"},
                                            [](PyObject* const* a) { return real_factor(a[0]); });
  m.attr("_real_pre_field") = fastfn::function({"_real_pre_field", "", kModule}, {"symbol"},
                                               [](PyObject* const* a) { return real_pre_field(a[0]); });
  m.attr("_identity") = fastfn::function({"_identity", "", kModule}, {"x"}, [](PyObject* const* a) {
    Py_INCREF(a[0]);
    return a[0];
  });
}

}  // namespace zx::live_gate
