// Beta, alpha and Treynor; up- and down-market beta and alpha; downside
// risk, Sortino, information ratio and tracking error.  Each day is paired
// with the benchmark change of its own date, looked up in the current
// market_ratio_dict from C++.
#include <algorithm>
#include <vector>

#include "core/measures/kernels.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_members.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_pass.hpp"

namespace zx::scorer::members {

namespace ms = zx::measures;

namespace {

py::object f(double x) { return py::float_(x); }

// table[key], as a Python subscript would find it (KeyError when missing).
py::object lookup(py::handle table, py::handle key) {
  if (PyDict_CheckExact(table.ptr())) {
    PyObject* v = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (!PyErr_Occurred()) {
      PyObject* k = PyTuple_Pack(1, key.ptr());
      PyErr_SetObject(PyExc_KeyError, PyTuple_GET_ITEM(k, 0));
      Py_DECREF(k);
    }
    throw py::error_already_set();
  }
  return steal(PyObject_GetItem(table.ptr(), key.ptr()));
}

// Day i >= 1 of a value list: its return over day i - 1 (strict division)
// and the benchmark's change on its own date.
struct day_moves {
  std::shared_ptr<const pairs> days = std::make_shared<const pairs>();
  std::vector<double> returns;
  std::vector<py::object> changes;  // as the table holds them
  pass::derived* kept = nullptr;    // where the batch keeps them
};

// The changes of a kept value list's days in this table, when they were
// looked up before in the table's present state.
const std::vector<py::object>* kept_changes(const pairs& days, py::handle ratios) {
  const pass::derived* d = pass::derived_of(days);
  const std::uint64_t version = pass::table_version(ratios.ptr());
  if (!d || !version || d->moves_table.ptr() != ratios.ptr() || d->moves_version != version) return nullptr;
  return &d->changes;
}

day_moves moves_of(py::handle self, py::handle vl) {
  day_moves out;
  if (length(vl) < 2) return out;
  out.days = read_pairs(vl);
  py::object ratios = get(self, ZX_NAME("market_ratio_dict"));
  pass::derived* d = pass::derived_of(*out.days);
  if (const auto* kept = kept_changes(*out.days, ratios); kept && d->returns) {
    out.returns = *d->returns;
    out.changes = *kept;
    out.kept = d;
    return out;
  }
  const auto& v = out.days->values;
  for (std::size_t i = 1; i < v.size(); ++i) {
    out.returns.push_back(ms::strict_div((v[i] - v[i - 1]) * 1.0, v[i - 1]));
    out.changes.push_back(lookup(ratios, out.days->dates[i]));
  }
  if (d && pass::table_version(ratios.ptr())) {
    if (!d->returns) d->returns = out.returns;
    d->moves_table = ratios;
    d->moves_version = pass::table_version(ratios.ptr());
    d->changes = out.changes;
    d->change_values.reset();
    out.kept = d;
  }
  return out;
}

// The daily returns of the moves as a new list of floats.
py::list returns_list(const day_moves& d) {
  if (pass::derived_of(*d.days) && d.days->size() >= 2) return pass::series_list(*d.days, true);
  return float_list(d.returns);
}

std::vector<double> as_doubles(const std::vector<py::object>& xs);

// The changes of the moves as floats (read once per batch).
std::vector<double> change_values(const day_moves& d) {
  if (d.kept && d.kept->change_values) return *d.kept->change_values;
  std::vector<double> out = as_doubles(d.changes);
  if (d.kept) d.kept->change_values = out;
  return out;
}

std::vector<double> as_doubles(const std::vector<py::object>& xs) {
  std::vector<double> out;
  out.reserve(xs.size());
  for (const auto& x : xs) out.push_back(as_double(x));
  return out;
}

py::list object_list(const std::vector<py::object>& xs) {
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(xs.size()));
  if (!out) throw py::error_already_set();
  for (std::size_t i = 0; i < xs.size(); ++i)
    PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), xs[i].inc_ref().ptr());
  return py::reinterpret_steal<py::list>(out);
}

py::object beta_meta(py::handle self, py::handle changes, py::handle returns) {
  return call(self, ZX_NAME("_HoldingScorer__calculateBetaMeta"), {changes, returns});
}

bool memo_pair(py::handle md, PyObject* plus, PyObject* minus) {
  return memo_has(md, plus) && memo_has(md, minus);
}

py::object store_pair(py::handle md, PyObject* plus, PyObject* minus, py::handle p, py::handle m) {
  memo_put(md, plus, p);
  memo_put(md, minus, m);
  return ok(py::make_tuple(p, m));
}

// Up-market days: change above the mean of the classified days; the rest down.
void split(const std::vector<double>& changes, std::vector<std::size_t>& up, std::vector<std::size_t>& down) {
  const double mean = ms::mean(changes);
  for (std::size_t i = 0; i < changes.size(); ++i) (changes[i] > mean ? up : down).push_back(i);
}

}  // namespace

SC_MEMBER(calculateBetaMeta) {
  return guarded([&] { return ok(f(ms::beta(doubles(a[0]), doubles(a[1])))); }, true);
}

SC_MEMBER(calculateBeta) {
  return guarded(
      [&]() -> py::object {
        py::handle md = a[1];
        if (memo_has(md, ZX_NAME("beta"))) return ok(memo_get(md, ZX_NAME("beta")));
        const day_moves d = moves_of(self, a[0]);
        auto [flag, beta] = unpack_result(beta_meta(self, object_list(d.changes), returns_list(d)));
        if (!flag) {
          warn(self, "__calculateBetaMeta error");
          return fail("__calculateBetaMeta error");
        }
        return store_ok(md, ZX_NAME("beta"), beta);
      },
      true);
}

SC_MEMBER(calculateAlpha) {
  return guarded([&]() -> py::object {
    py::handle vl = a[0], md = a[2];
    py::object market =
        a[1] == Py_None ? get(self, ZX_NAME("market_price_list")) : py::reinterpret_borrow<py::object>(a[1]);
    if (memo_has(md, ZX_NAME("alpha"))) return ok(memo_get(md, ZX_NAME("alpha")));
    auto [rok, realized] = ask(self, ZX_NAME("calculateAnnualizedReturns"), vl, md);
    if (!rok) {
      warn(self, "calculateAnnualizedReturns error");
      return fail("calculateAnnualizedReturns error");
    }
    auto [mok, market_return] = ask(self, ZX_NAME("calculateAnnualizedReturns"), market, py::none());
    if (!mok) {
      warn(self, "calculateAnnualizedReturns error");
      return fail("calculateAnnualizedReturns error");
    }
    auto [bok, beta] = ask(self, ZX_NAME("calculateBeta"), vl, md);
    if (!bok) return fail("calculateBeta error");
    const double rate = as_double(get(self, ZX_NAME("risk_free_rate")));
    const double d = market_return - rate, p = d * beta, s = rate + p;
    return store_ok(md, ZX_NAME("alpha"), f(realized - s));
  });
}

SC_MEMBER(calculateTreynorRatio) {
  return guarded(
      [&]() -> py::object {
        py::handle vl = a[0], md = a[1];
        if (memo_has(md, ZX_NAME("treynor_ratio"))) return ok(memo_get(md, ZX_NAME("treynor_ratio")));
        auto [rok, realized] = ask(self, ZX_NAME("calculateAnnualizedReturns"), vl, md);
        if (!rok) {
          warn(self, "calculateAnnualizedReturns error");
          return fail("calculateAnnualizedReturns error");
        }
        py::object answer = md.is_none() ? call(self, ZX_NAME("calculateBeta"), {vl})
                                         : call_md(self, ZX_NAME("calculateBeta"), {vl}, md);
        auto [bok, beta] = unpack_result(answer);
        if (!bok) return pair(false, beta);  // beta's own payload
        const double rate = as_double(get(self, ZX_NAME("risk_free_rate")));
        return store_ok(md, ZX_NAME("treynor_ratio"),
                        f(ms::ieee_div((realized - rate) * 1.0, as_double(beta))));
      },
      true);
}

SC_MEMBER(calculateDualBeta) {
  return guarded(
      [&]() -> py::object {
        py::handle md = a[1];
        PyObject *plus = ZX_NAME("beta+"), *minus = ZX_NAME("beta-");
        if (memo_pair(md, plus, minus)) return ok(py::make_tuple(memo_get(md, plus), memo_get(md, minus)));
        const day_moves d = moves_of(self, a[0]);
        const auto& dates = d.days->dates;
        const std::vector<double> changes = change_values(d);
        // The return recorded by date: a repeated date reads its last day.
        // Days in date order repeat none, so each reads its own.
        std::vector<py::object> returns;
        if (pass::strictly_increasing(dates, 1)) {
          py::list own = returns_list(d);
          for (py::handle r : own) returns.push_back(py::reinterpret_borrow<py::object>(r));
        } else {
          py::dict return_by_date;
          for (std::size_t i = 0; i < d.returns.size(); ++i) return_by_date[dates[i + 1]] = f(d.returns[i]);
          for (std::size_t i = 0; i < d.returns.size(); ++i) returns.push_back(return_by_date[dates[i + 1]]);
        }
        std::vector<std::size_t> up, down;
        split(changes, up, down);
        py::object side_beta[2];
        int s = 0;
        for (const auto* side : {&up, &down}) {
          std::vector<py::object> cs, rs;
          cs.reserve(side->size());
          rs.reserve(side->size());
          for (std::size_t i : *side) {
            // a float change stands for itself; another number as its float
            PyObject* c = d.changes[i].ptr();
            cs.push_back(PyFloat_CheckExact(c) ? d.changes[i] : f(changes[i]));
            rs.push_back(returns[i]);
          }
          py::list c = object_list(cs), r = object_list(rs);
          auto [flag, beta] = unpack_result(beta_meta(self, c, r));
          if (!flag) {
            warn(self, "calculateBetaMeta error");
            return fail_none();
          }
          side_beta[s++] = beta;
        }
        return store_pair(md, plus, minus, side_beta[0], side_beta[1]);
      },
      true);
}

namespace {

// The run's days split by the benchmark's move (up first), each side in date
// order, handed out side by side as (date, value) and (date, close) lists.
class alpha_sides {
 public:
  alpha_sides(py::handle vl, py::handle ratios, py::handle prices) : ratios_(ratios), prices_(prices) {
    if (pass::keepable(vl.ptr())) {
      try {
        days_ = read_pairs(vl);
      } catch (py::error_already_set&) {
        days_ = nullptr;  // a value beyond a double: the general way, which never reads one
      }
    }
    // A kept value list in date order: each side is already in date order
    // and each day its own pair.
    ordered_ = days_ && pass::strictly_increasing(days_->dates, 1);
    std::vector<double> changes;
    if (ordered_) {
      const std::vector<py::object>* kept = kept_changes(*days_, ratios);
      for (std::size_t i = 1; i < days_->size(); ++i) {
        dates_.push_back(days_->dates[i]);
        change_objects_.push_back(kept ? (*kept)[i - 1] : lookup(ratios, days_->dates[i]));
        changes.push_back(as_double(change_objects_.back()));
      }
      version_ = pass::table_version(ratios.ptr());
    } else {
      // Any sequence of pairs, dates in any order, a repeat read by its last day.
      const std::size_t n = length(vl);
      for (std::size_t i = 1; i < n; ++i) {
        auto [date, value] = unpack2(item(vl, static_cast<Py_ssize_t>(i)));
        value_by_date_[date] = value;
        changes.push_back(as_double(lookup(ratios, date)));
        dates_.push_back(date);
      }
    }
    split(changes, side_[0], side_[1]);
  }

  // (run, bench) of side s.
  std::pair<py::list, py::list> side(int s) {
    std::vector<std::size_t>& days = side_[s];
    if (!ordered_) {
      bool failed = false;
      auto by_date = [&](std::size_t x, std::size_t y) {
        if (failed) return false;
        const int lt = PyObject_RichCompareBool(dates_[x].ptr(), dates_[y].ptr(), Py_LT);
        if (lt < 0) failed = true;
        return lt == 1;
      };
      std::stable_sort(days.begin(), days.end(), by_date);
      if (failed) throw py::error_already_set();
    }
    std::vector<py::object> run, bench;
    run.reserve(days.size());
    bench.reserve(days.size());
    for (std::size_t i : days) {
      const py::object& date = dates_[i];
      run.push_back(ordered_ ? days_->items[i + 1] : py::make_tuple(date, value_by_date_[date]));
      bench.push_back(
          py::reinterpret_steal<py::object>(PyTuple_Pack(2, date.ptr(), lookup(prices_, date).ptr())));
    }
    py::list run_list = object_list(run);
    if (ordered_) keep_side(run_list, days);
    return {run_list, object_list(bench)};
  }

 private:
  // calculateAlpha reads the side's days and asks their changes by date:
  // both are known here, and kept for the batch.
  void keep_side(py::handle run_list, const std::vector<std::size_t>& days) {
    // only while the table stands as its changes were read
    const std::uint64_t version = pass::table_version(ratios_.ptr());
    if (!version || version != version_ || days.size() < 2) return;
    auto read = std::make_shared<pairs>();
    for (std::size_t i : days) {
      read->items.push_back(days_->items[i + 1]);
      read->dates.push_back(days_->dates[i + 1]);
      read->values.push_back(days_->values[i + 1]);
    }
    std::vector<double> returns;
    try {
      returns = ms::daily_returns(read->values);
    } catch (const ms::zero_division&) {
      return;  // the general way meets the zero where it meets it
    }
    pass::keep(run_list.ptr(), read);
    pass::derived* d = pass::derived_of(*read);
    if (!d) return;
    d->returns = std::move(returns);
    d->moves_table = py::reinterpret_borrow<py::object>(ratios_);
    d->moves_version = version;
    for (std::size_t j = 1; j < days.size(); ++j) d->changes.push_back(change_objects_[days[j]]);
  }

  py::handle ratios_, prices_;
  std::vector<py::object> change_objects_;
  std::uint64_t version_ = 0;
  std::shared_ptr<const pairs> days_;
  bool ordered_ = false;
  std::vector<py::object> dates_;
  py::dict value_by_date_;
  std::vector<std::size_t> side_[2];
};

}  // namespace

SC_MEMBER(calculateDualAlpha) {
  return guarded([&]() -> py::object {
    py::handle vl = a[0], md = a[1];
    PyObject *plus = ZX_NAME("alpha+"), *minus = ZX_NAME("alpha-");
    if (memo_pair(md, plus, minus)) return ok(py::make_tuple(memo_get(md, plus), memo_get(md, minus)));
    py::object ratios = get(self, ZX_NAME("market_ratio_dict"));
    py::object prices = get(self, ZX_NAME("market_price_dict"));
    alpha_sides sides(vl, ratios, prices);
    py::object side_alpha[2];
    for (int s = 0; s < 2; ++s) {
      auto [run, bench] = sides.side(s);
      auto [flag, alpha] =
          unpack_result(call_kw(self, ZX_NAME("calculateAlpha"), {},
                                {{ZX_NAME("value_list"), run}, {ZX_NAME("market_value_list"), bench}}));
      if (!flag) {
        warn(self, s == 0 ? "calculateAlpha plus error" : "calculateAlpha minus error");
        return fail_none();
      }
      side_alpha[s] = alpha;
    }
    return store_pair(md, plus, minus, side_alpha[0], side_alpha[1]);
  });
}

SC_MEMBER(calculateDownsideRisk) {
  return guarded([&]() -> py::object {
    py::handle md = a[1];
    if (memo_has(md, ZX_NAME("downside_risk"))) return ok(memo_get(md, ZX_NAME("downside_risk")));
    const day_moves d = moves_of(self, a[0]);
    return store_ok(md, ZX_NAME("downside_risk"), f(ms::downside_risk(d.returns, change_values(d))));
  });
}

SC_MEMBER(calculateSortino) {
  return guarded([&]() -> py::object {
    py::handle vl = a[0], md = a[1];
    if (memo_has(md, ZX_NAME("sortino"))) return ok(memo_get(md, ZX_NAME("sortino")));
    auto [aok, annual] = ask(self, ZX_NAME("calculateAnnualizedReturns"), vl, md);
    if (!aok) return fail("getAnnualYield error");
    auto [rok, rate] =
        unpack_result(call(self, ZX_NAME("getRiskFreeRate"), {member(vl, 0, 0), member(vl, -1, 0)}));
    if (!rok) warn(self, "getRiskFreeRate error");
    auto [dok, downside] = ask(self, ZX_NAME("calculateDownsideRisk"), vl, md);
    if (!dok) return fail("getdownside_risk error");
    return store_ok(md, ZX_NAME("sortino"), f(ms::strict_div(annual - as_double(rate), downside)));
  });
}

namespace {

// The excess series by date, then the day count (its flag only).
py::object over_excess(py::handle self, PyObject* const* a, PyObject* key, bool ratio) {
  return guarded([&]() -> py::object {
    py::handle vl = a[0], md = a[1];
    if (memo_has(md, key)) return ok(memo_get(md, key));
    const day_moves d = moves_of(self, vl);
    const std::vector<double> excess = ms::subtract(d.returns, change_values(d));
    if (!days_of(self, vl).first) return fail("no trading days");
    const double spread = ms::population_std(excess) * ms::sqrt_trading_year;
    const double value = ratio ? ms::ieee_div(ms::mean(excess) * ms::trading_year, spread) : spread;
    return store_ok(md, key, f(value));
  });
}

}  // namespace

SC_MEMBER(calculateInformationRatio) { return over_excess(self, a, ZX_NAME("information_ratio"), true); }
SC_MEMBER(calculateTrackingError) { return over_excess(self, a, ZX_NAME("tracking_error"), false); }

}  // namespace zx::scorer::members
