#include "mod/kelpo/modules/vxcelery_utils/scorer_pass.hpp"

#include <cstring>
#include <string_view>

#include "common/cpython_layout.hpp"
#include "core/measures/kernels.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_face.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_texts.hpp"

namespace zx::scorer::pass {

namespace {

// The items of a list as they stand, each held so that no address is reused
// while the reading is kept.
struct snapshot {
  py::object list;
  std::vector<PyObject*> items;

  explicit snapshot(PyObject* l) : list(py::reinterpret_borrow<py::object>(l)) {
    const Py_ssize_t n = PyList_GET_SIZE(l);
    items.assign(PySequence_Fast_ITEMS(l), PySequence_Fast_ITEMS(l) + n);
    for (PyObject* o : items) Py_INCREF(o);
  }
  snapshot(snapshot&& o) noexcept : list(std::move(o.list)), items(std::move(o.items)) {}
  snapshot& operator=(snapshot&& o) noexcept {
    release();
    list = std::move(o.list);
    items = std::move(o.items);
    return *this;
  }
  ~snapshot() { release(); }
  void release() {
    for (PyObject* o : items) Py_DECREF(o);
    items.clear();
  }
  bool holds(PyObject* l) const {
    if (l != list.ptr() || PyList_GET_SIZE(l) != static_cast<Py_ssize_t>(items.size())) return false;
    return items.empty() ||
           std::memcmp(PySequence_Fast_ITEMS(l), items.data(), items.size() * sizeof(PyObject*)) == 0;
  }
};

struct pairs_entry {
  snapshot seen;
  std::shared_ptr<const pairs> read;
  derived more;
};

struct numbers_entry {
  snapshot seen;
  std::vector<double> values;
};

// Enough for a batch over several benchmarks; beyond it lists are read afresh.
constexpr std::size_t most = 32;

struct state {
  int depth = 0;
  // Held by pointer: a derived reading handed out stays put as others are kept.
  std::vector<std::unique_ptr<pairs_entry>> pairs;
  std::vector<std::unique_ptr<numbers_entry>> numbers;
};

// Per thread: another thread may run its own batch while this one waits in
// a Python call.
thread_local state current;

bool value_qualifies(PyObject* v) { return PyFloat_CheckExact(v) || PyLong_CheckExact(v); }

bool pairs_qualify(PyObject* list) {
  if (!PyList_CheckExact(list)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2 ||
        !value_qualifies(PyTuple_GET_ITEM(item, 1)))
      return false;
  }
  return true;
}

bool numbers_qualify(PyObject* list) {
  if (!PyList_CheckExact(list)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!PyFloat_CheckExact(PyList_GET_ITEM(list, i))) return false;
  return true;
}

}  // namespace

scope::scope() { ++current.depth; }

scope::~scope() {
  if (--current.depth > 0) return;
  current.pairs.clear();
  current.numbers.clear();
}

std::shared_ptr<const pairs> find(PyObject* list) {
  if (current.depth == 0) return nullptr;
  for (auto& e : current.pairs)
    if (e->seen.holds(list)) return e->read;
  return nullptr;
}

void keep(PyObject* list, const std::shared_ptr<const pairs>& read) {
  if (current.depth == 0 || current.pairs.size() >= most || !pairs_qualify(list)) return;
  for (auto& e : current.pairs)
    if (e->seen.list.ptr() == list) {
      // the list changed since: its old reading goes
      e->seen = snapshot(list);
      e->read = read;
      e->more = derived();
      return;
    }
  current.pairs.push_back(std::make_unique<pairs_entry>(pairs_entry{snapshot(list), read, derived()}));
}

bool keepable(PyObject* list) {
  return current.depth > 0 && (find(list) || (current.pairs.size() < most && pairs_qualify(list)));
}

derived* derived_of(const pairs& p) {
  for (auto& e : current.pairs)
    if (e->read.get() == &p) return &e->more;
  return nullptr;
}

const std::vector<double>* find_numbers(PyObject* list) {
  if (current.depth == 0) return nullptr;
  for (auto& e : current.numbers)
    if (e->seen.holds(list)) return &e->values;
  return nullptr;
}

void keep_numbers(PyObject* list, const std::vector<double>& values) {
  if (current.depth == 0 || current.numbers.size() >= most || !numbers_qualify(list)) return;
  for (auto& e : current.numbers)
    if (e->seen.list.ptr() == list) {
      e->seen = snapshot(list);
      e->values = values;
      return;
    }
  current.numbers.push_back(std::make_unique<numbers_entry>(numbers_entry{snapshot(list), values}));
}

std::uint64_t table_version(PyObject* table) {
  // Changes with every change of the dict, and differs between dicts.
  return zx::cpython::dict_version(table);
}

py::list copy_of(py::handle list) {
  return py::reinterpret_steal<py::list>(steal(PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX)).release());
}

py::list series_list(const pairs& p, bool ratio) {
  derived* d = derived_of(p);
  if (!d) return float_list(ratio ? measures::daily_returns(p.values) : measures::daily_diffs(p.values));
  auto& values = ratio ? d->returns : d->diffs;
  py::object& list = ratio ? d->returns_list : d->diffs_list;
  if (!list) {
    if (!values) values = ratio ? measures::daily_returns(p.values) : measures::daily_diffs(p.values);
    list = float_list(*values);
  }
  py::list out = copy_of(list);
  keep_numbers(out.ptr(), *values);
  return out;
}

namespace {
// The text of an exact str, or nothing (another object, or a text that
// UTF-8 cannot hold: such dates take the general way).  A date is ASCII
// text, read in place.
inline std::optional<std::string_view> text_of(PyObject* s) {
  if (!PyUnicode_CheckExact(s)) return std::nullopt;
  if (auto t = texts::ascii(s)) return t;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(p, static_cast<std::size_t>(n));
}
}  // namespace

// UTF-8 keeps the order of code points, the order in which Python compares str.
bool strictly_increasing(const std::vector<py::object>& dates, std::size_t from) {
  std::string_view before;
  for (std::size_t i = from; i < dates.size(); ++i) {
    auto t = text_of(dates[i].ptr());
    if (!t || (i > from && !texts::less(before, *t))) return false;
    before = *t;
  }
  return true;
}

bool same_ordered_texts(PyObject* pair_list, PyObject* texts) {
  const Py_ssize_t n = PyList_GET_SIZE(texts);
  std::string_view before;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(pair_list, i);
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) < 1) return false;
    auto t = text_of(PyList_GET_ITEM(texts, i));
    if (!t || (i > 0 && !texts::less(before, *t))) return false;
    PyObject* date = PyTuple_GET_ITEM(item, 0);
    if (date != PyList_GET_ITEM(texts, i)) {
      auto d = text_of(date);
      if (!d || !texts::equal(*d, *t)) return false;
    }
    before = *t;
  }
  return true;
}

}  // namespace zx::scorer::pass
