// Shared parts of zantrix.mod.stock.data.quick_feed: module globals looked up
// at each call, time conversions, and the operations' bodies by area.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>

#include "common/fields.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"

namespace zx::quick_feed {

namespace py = pybind11;

constexpr const char* kModule = "zantrix.mod.stock.data.quick_feed";
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kDay = 86'400'000'000'000LL;
constexpr std::int64_t kMinute = 60'000'000'000LL;

inline py::object arg(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
// A module global (one dict probe: a monkeypatch takes effect).
inline py::object g(PyObject* name) { return py::reinterpret_borrow<py::object>(modattr::global_ref(name)); }
#define QF_G(text) ::zx::quick_feed::g(ZX_NAME(text))
// self.<name>, read afresh.
inline py::object at(py::handle self, PyObject* name) { return fields::attr(self, name); }
#define QF_AT(self, text) ::zx::quick_feed::at(self, ZX_NAME(text))

inline std::int64_t floor_day(std::int64_t ns) {
  if (ns == kNaT) return ns;
  std::int64_t r = ns % kDay;
  return r < 0 ? ns - r - kDay : ns - r;
}

// Nanoseconds of anything a timestamp is built from; none (not a time) is
// the smallest int64.
std::int64_t stamp_ns(py::handle value);
py::object timestamp(std::int64_t ns);  // pandas.Timestamp
py::object bare_not_implemented();      // raises NotImplementedError()

// Routing (the two look-ups answer none for a missing key).
py::object kind_of(py::handle self, py::handle order_book_id);
py::object bar_store(py::handle self, py::handle order_book_id, py::handle letter);
py::object loader(py::handle self, py::handle order_book_id, py::handle letter);
py::object letter_of(py::handle frequency);
py::object count_of(py::handle frequency);

// Calendar searches over the calendar's int64 view; nullopt-like: has=false.
struct day_hit {
  bool has = false;
  std::int64_t ns = 0;
};
day_hit pre_trade_day(py::handle self, std::int64_t ns);
day_hit after_trade_day(py::handle self, std::int64_t ns);

}  // namespace zx::quick_feed
