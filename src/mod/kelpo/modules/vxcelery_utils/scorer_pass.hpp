// The conversions of one batch, kept while it runs.  Every calculator reads
// the value list and the benchmark tables it is handed; within a batch those
// are the same few lists, so each is read into C++ once and the reading is
// reused for as long as the list is unchanged (the same list object holding
// the same pair objects, checked at each use; a pair is an immutable tuple
// and its value a float or an int, whose reading runs no Python code).
// Lists of another make are read afresh at every use, as outside a batch.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zx::scorer {
struct pairs;
}

namespace zx::scorer::pass {

namespace py = pybind11;

// Open while a batch runs (nested batches share the outer one's readings).
class scope {
 public:
  scope();
  ~scope();
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;
};

// What is derived from one kept value list, made on first use.
struct derived {
  std::optional<std::vector<double>> returns;
  py::object returns_list;  // kept private: callers get copies
  std::optional<std::vector<double>> diffs;
  py::object diffs_list;
  // Each day's benchmark change by its date (days 1..n-1), for one change
  // table in one state.
  py::object moves_table;
  std::uint64_t moves_version = 0;
  std::vector<py::object> changes;
  std::optional<std::vector<double>> change_values;  // their floats, once read
};

// The kept reading of `list`, or null.
std::shared_ptr<const pairs> find(PyObject* list);
// Keeps a reading of `list` when a batch runs and the list qualifies.
void keep(PyObject* list, const std::shared_ptr<const pairs>& read);
// True when a batch runs and would keep a reading of `list`.
bool keepable(PyObject* list);
// The derived readings of a kept value list (null when `p` is not kept).
derived* derived_of(const pairs& p);

// The same for a list of floats (a memoised daily series).
const std::vector<double>* find_numbers(PyObject* list);
void keep_numbers(PyObject* list, const std::vector<double>& values);

// The state of a change table: only a dict has one (else 0: never kept).
std::uint64_t table_version(PyObject* table);

// A new list holding the items of `list` (a private kept list handed out).
py::list copy_of(py::handle list);

// The daily returns (ratio) or differences of a value list as a new list of
// floats, made once per kept list; `p` is the list's reading.
py::list series_list(const pairs& p, bool ratio);

// True when every date is a str and each comes after the one before (so no
// date repeats): the order a run's days have.
bool strictly_increasing(const std::vector<py::object>& dates, std::size_t from = 0);
// True when the first members of the pairs of `pair_list` are the texts of
// `texts` (a list of as many str), and the texts strictly increase.
bool same_ordered_texts(PyObject* pair_list, PyObject* texts);

}  // namespace zx::scorer::pass
