// Times between Python and the int64 nanoseconds of src/core.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zx::pytime {

namespace py = pybind11;

// Nanoseconds since the epoch of: an int (taken as nanoseconds already), a
// pandas Timestamp (its value), a datetime (naive: wall clock; aware: UTC, as
// pandas does), a date (midnight), a numpy datetime64.  Anything else is a
// TypeError; a time outside datetime64[ns] raises pandas' OutOfBoundsDatetime.
std::int64_t to_ns(py::handle value);

py::object to_timestamp(std::int64_t ns);  // pandas.Timestamp
py::object to_datetime(std::int64_t ns);   // naive datetime.datetime (microseconds)
py::object to_date(std::int64_t ns);       // datetime.date of that day

std::string to_yyyymmdd(py::handle value);  // "%Y%m%d" of any to_ns() input
// Midnight of an eight-digit "%Y%m%d" text; ValueError on anything else.
std::int64_t from_yyyymmdd(const std::string& text);

}  // namespace zx::pytime
