#include "mod/kelpo/modules/vxcelery_utils/scorer_direct.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/cpython_layout.hpp"
#include "core/measures/batch.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_face.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_members.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_pass.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_registry.hpp"
#include "mod/kelpo/modules/vxcelery_utils/scorer_texts.hpp"

namespace zx::scorer::direct {

namespace mb = zx::measures::batch;

namespace {

// The members the 38 calculators reach through the object, besides the
// calculators themselves.
constexpr const char* helpers[] = {"getShouyiList",
                                   "getDeltaShouyiList",
                                   "getBenchMarkRatioList",
                                   "countCalendarDays",
                                   "_HoldingScorer__calculateBetaMeta",
                                   "getRiskFreeRate",
                                   "getMeasureFunction"};

struct member_ref {
  PyObject* name;
  PyObject* own;
};

// Members of the class checked together: each still the class's own and
// none of their names on the instance.  The finding is kept by the version
// tags of what was read, the class and the instance's dict: a tag is never
// reused and changes with every change of its object, so an equal tag is the
// same object unchanged and the finding holds; a missing tag (0) keeps
// nothing.  A class with its own attribute hook may answer any name: it is
// never taken for the plain case.
class member_group {
 public:
  void add(PyObject* name, PyObject* own) { refs_.push_back({name, own}); }

  bool own(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (refs_.empty() || type->tp_getattro != PyObject_GenericGetAttr) return false;
    const unsigned int type_tag = zx::cpython::type_tag(type);
    if (!(type_tag && type_ == type && type_tag_ == type_tag)) {
      type_tag_ = 0;
      for (const member_ref& m : refs_)
        if (zx::cpython::type_lookup(type, m.name) != m.own) return false;
      type_ = type;
      type_tag_ = zx::cpython::type_tag(type);
    }
    PyObject* dict = fields::dict_of(self);
    if (!dict) return true;
    const std::uint64_t tag = zx::cpython::dict_version(dict);
    if (tag && tag == dict_tag_) return true;
    dict_tag_ = 0;
    for (const member_ref& m : refs_) {
      if (PyDict_GetItemWithError(dict, m.name)) return false;
      if (PyErr_Occurred()) {
        PyErr_Clear();  // the call the check stands for meets it
        return false;
      }
    }
    dict_tag_ = tag;
    return true;
  }

 private:
  std::vector<member_ref> refs_;
  PyTypeObject* type_ = nullptr;
  unsigned int type_tag_ = 0;
  std::uint64_t dict_tag_ = 0;  // a tag is of one dict in one state
};

struct own_members {
  member_group all;                        // helpers, then one per calculator
  member_group align;                      // modValueList
  std::array<PyObject*, 38> calculator{};  // the own function of each key's calculator
  std::array<PyObject*, 38> key{};         // the keys in the registry's order
  std::array<PyObject*, 38> reported{};    // the keys in the order reported
  PyObject* result_keys = nullptr;         // a dict of those keys, in that order, to None
  bool ready = false;
};

own_members& own() {
  static own_members o;
  return o;
}

PyObject* own_of(PyObject* dict, PyObject* name) {
  PyObject* f = PyDict_GetItemWithError(dict, name);
  if (!f) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_AttributeError, "no member %U", name);
    throw py::error_already_set();
  }
  return Py_NewRef(f);
}

// The measure table members_are_own() last found binding the object's own
// calculators, in one state (its version tag), and that object.
struct table_seen {
  PyObject* self = nullptr;
  std::uint64_t tag = 0;
};
table_seen& seen() {
  static table_seen s;
  return s;
}

// Every member still the class's own, nothing of that name on the instance,
// and the measure table binding the object's own calculators.
bool members_are_own(py::handle self) {
  own_members& o = own();
  if (!o.ready || !o.all.own(self.ptr())) return false;
  // the table is the object's own: kept for that object only
  table_seen& last = seen();
  py::object table = get(self, ZX_NAME("measure_function"));
  if (!PyDict_CheckExact(table.ptr())) return false;
  const std::uint64_t tag = zx::cpython::dict_version(table.ptr());
  if (tag && last.self == self.ptr() && last.tag == tag) return true;
  last.self = nullptr;
  for (std::size_t i = 0; i < o.key.size(); ++i) {
    PyObject* bound = PyDict_GetItemWithError(table.ptr(), o.key[i]);
    if (!bound || !PyMethod_Check(bound) || PyMethod_GET_SELF(bound) != self.ptr() ||
        PyMethod_GET_FUNCTION(bound) != o.calculator[i])
      return false;
  }
  last.tag = tag;
  last.self = self.ptr();
  return true;
}

struct driver_members {
  member_group keys;     // getWhiteMeasureList and the getAllMeaureList it asks
  member_group prepare;  // checkAndPreIndexOk
};
driver_members& driver() {
  static driver_members d;
  return d;
}

// What prepare_seen() found, by version tags (see prepare_known()).  The
// code is held; the code's tables are held by the instance's dict, read
// only while that dict keeps its tag.
struct prepared_state {
  std::uint64_t dict_tag = 0;  // 0: nothing kept
  PyTypeObject* type = nullptr;
  unsigned int type_tag = 0;
  PyObject* code = nullptr;
  std::array<PyObject*, 5> per_code{};
  std::array<std::uint64_t, 5> per_code_tag{};
};
prepared_state& prepared() {
  static prepared_state p;  // trivially destroyed: its reference is never dropped at exit
  return p;
}

bool empty_list_or_tuple(PyObject* o) {
  return (PyList_CheckExact(o) && PyList_GET_SIZE(o) == 0) ||
         (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 0);
}

using texts::same;
constexpr auto date_text = texts::ascii;

bool number(PyObject* v, double& out) {
  if (PyFloat_CheckExact(v)) {
    out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  if (!PyLong_CheckExact(v)) return false;
  out = PyLong_AsDouble(v);
  if (out == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // beyond a double: the general way says so
    return false;
  }
  return true;
}

// The value list: (date, value) tuples, the dates in strictly increasing order.
struct run {
  std::vector<PyObject*> dates;  // borrowed from the list's tuples
  std::vector<double> values;
  // The benchmark's date list when the dates were found to be its days
  // (held by the caller): the tables' keys are its str objects as load
  // files them.
  PyObject* days = nullptr;
  // The dates are the texts of the date list's days, one each, in order:
  // whatever is read of the tables by date is what those days give.
  bool own_days = false;
  // Every date was the one known for its day (see read_run): nothing new
  // to keep of them.
  bool all_known = false;

  // `key` is the date of day i (a str of the same text).
  bool is_day(PyObject* key, std::size_t i) const {
    if (key == dates[i]) return true;
    const auto at = static_cast<Py_ssize_t>(i);
    if (days && at < PyList_GET_SIZE(days) && key == PyList_GET_ITEM(days, at)) return true;
    return texts::same(key, dates[i]);
  }
};

// The run's arrays, kept per thread from one pass to the next (a worker
// reads thousands of runs of one length); a pass begun while another is
// under way (Python code run by a day count) takes room of its own.
class run_room {
 public:
  run_room() : mine_(!busy()) {
    if (mine_) busy() = true;
  }
  ~run_room() {
    if (mine_) busy() = false;
  }
  run_room(const run_room&) = delete;
  run_room& operator=(const run_room&) = delete;
  run& get() {
    if (!mine_) return own_;
    run& r = kept();
    r.days = nullptr;
    r.own_days = false;
    r.all_known = false;
    return r;
  }

 private:
  static bool& busy() {
    thread_local bool b = false;
    return b;
  }
  static run& kept() {
    thread_local run r;
    return r;
  }
  bool mine_;
  run own_;
};

// With `days` (the benchmark's date list), the run's dates must also be
// those days, one each, in order (else `unaligned` is set).  `known` (with
// `days` only) holds, for each day, a date object of an earlier run found to
// be that day, or null: a date that is that same object is the day's text
// (a str never changes), and dates that are each their day's text are in
// order when the days are, as an earlier run showed them to be.  Those are
// the dates a worker's lists share, so they are checked once.
constexpr Py_ssize_t read_ahead = 16;

bool read_run(PyObject* list, run& r, PyObject* days = nullptr, bool* unaligned = nullptr,
              PyObject* const* known = nullptr) {
  if (!PyList_CheckExact(list)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n < 2) return false;
  if (days && (!PyList_CheckExact(days) || PyList_GET_SIZE(days) != n)) {
    *unaligned = true;
    return false;
  }
  r.dates.resize(static_cast<std::size_t>(n));
  r.values.resize(static_cast<std::size_t>(n));
  PyObject** dates = r.dates.data();
  double* values = r.values.data();
  std::string_view before;
  bool before_known = false;  // `before` not yet read: the date before was a known one
  Py_ssize_t known_count = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The pairs and their values lie wherever they were made: asked for
    // ahead of their turn (the pair two steps ahead of its value), so that
    // the reads overlap instead of waiting one after another.
    if (i + 2 * read_ahead < n) __builtin_prefetch(PyList_GET_ITEM(list, i + 2 * read_ahead));
    if (i + read_ahead < n) {
      PyObject* later = PyList_GET_ITEM(list, i + read_ahead);
      if (PyTuple_CheckExact(later) && PyTuple_GET_SIZE(later) == 2) __builtin_prefetch(PyTuple_GET_ITEM(later, 1));
    }
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* date = PyTuple_GET_ITEM(item, 0);
    if (known && date == known[i]) {
      before_known = true;
      ++known_count;
    } else {
      const auto text = date_text(date);
      if (!text) return false;
      if (i > 0) {
        if (before_known) before = *date_text(dates[i - 1]);
        if (!texts::less(before, *text)) return false;
      }
      before = *text;
      before_known = false;
      if (days) {
        PyObject* day = PyList_GET_ITEM(days, i);
        const auto own = day == date ? text : date_text(day);
        if (!own || !texts::equal(*own, *text)) {
          *unaligned = true;
          return false;
        }
      }
    }
    if (!number(PyTuple_GET_ITEM(item, 1), values[i])) return false;
    dates[i] = date;
  }
  r.days = days;
  r.own_days = days != nullptr;
  r.all_known = known && known_count == n;
  return true;
}

// table[date] for each date of the run but the first: as floats into `out`, or (no
// `out`) only known to be there.  A dict whose keys are these dates in this
// order (with or without the first) is walked in its order: each date would
// find its own entry.  Else each date is looked up.  False when a date is
// missing or its entry is no float.
bool by_date(PyObject* table, const run& r, std::vector<double>* out) {
  if (!PyDict_CheckExact(table)) return false;
  const std::vector<PyObject*>& dates = r.dates;
  const std::size_t n = dates.size();
  if (out) out->resize(n - 1);
  auto take = [&](std::size_t i, PyObject* v) {
    if (!out) return true;
    if (!PyFloat_CheckExact(v)) return false;
    (*out)[i - 1] = PyFloat_AS_DOUBLE(v);
    return true;
  };
  const auto size = static_cast<std::size_t>(PyDict_GET_SIZE(table));
  if (size == n || size == n - 1) {
    std::size_t i = n - size;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool walked = true;
    while (PyDict_Next(table, &pos, &k, &v)) {
      if (!r.is_day(k, i) || (i > 0 && !take(i, v))) {
        walked = false;
        break;
      }
      ++i;
    }
    if (walked && i == n) return true;
  }
  // Looked up only among exact str keys, whose comparison runs no Python code.
  {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(table, &pos, &k, &v))
      if (!PyUnicode_CheckExact(k)) return false;
  }
  for (std::size_t i = 1; i < n; ++i) {
    PyObject* v = PyDict_GetItemWithError(table, dates[i]);
    if (!v) {
      PyErr_Clear();
      return false;
    }
    if (!take(i, v)) return false;
  }
  return true;
}

// The close of one day, a float.
bool close_of(PyObject* table, PyObject* date, double& close) {
  PyObject* v = PyDict_GetItemWithError(table, date);
  if (!v || !PyFloat_CheckExact(v)) {
    PyErr_Clear();
    return false;
  }
  close = PyFloat_AS_DOUBLE(v);
  return true;
}

// The second members of a list of (date, float) tuples.
bool second_floats(PyObject* list, std::vector<double>& out) {
  if (!PyList_CheckExact(list)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* v = PyTuple_GET_ITEM(item, 1);
    if (!PyFloat_CheckExact(v)) return false;
    out[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(v);
  }
  return true;
}

// One end of the benchmark's close list: a (date, float) tuple.
bool list_end(PyObject* list, Py_ssize_t i, py::object& date, double& close) {
  PyObject* item = PyList_GET_ITEM(list, i);
  if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
  if (!date_text(PyTuple_GET_ITEM(item, 0)) || !PyFloat_CheckExact(PyTuple_GET_ITEM(item, 1))) return false;
  date = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 0));
  close = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(item, 1));
  return true;
}

// What one benchmark's tables give every run of its own days: a worker
// scores many value lists against the same loaded benchmark, so its tables
// are read once, and again only when one of them is another object or has
// changed (a dict's version, a list's items).  Held by strong references,
// so no address is reused while the reading is kept; one benchmark at a
// time (a batch over several codes reads each afresh as it comes round).
class table_reading {
 public:
  // The change list's floats and each day's change by date (days 1..n-1 of
  // the date list), with every day's close known to be filed, and what the
  // benchmark alone gives every run of those days, as the last refresh()
  // read them; false when the tables do not give them (the caller reads
  // them as for any run).  The spans and the market stay valid until the
  // next refresh() (no Python code runs in between where they are used).
  bool given(measures::values& bench_changes, measures::values& changes, const mb::market*& market) const {
    if (!good_) return false;
    bench_changes = bench_changes_;
    changes = changes_;
    market = &market_;
    return true;
  }

  // Brings the reading up to date with the tables; true when it gives
  // them (then known_dates() is for `days`).
  bool refresh(PyObject* days, PyObject* ratio_list, PyObject* ratios, PyObject* prices) {
    if (!holds(days, ratio_list, ratios, prices)) fill(days, ratio_list, ratios, prices);
    return good_;
  }

  // The tables last read give the reading (see given()).
  bool good() const { return good_; }

  // The reading is of these very tables as they stand.
  bool holds(PyObject* days, PyObject* ratio_list, PyObject* ratios, PyObject* prices) const {
    return filled_ && PyList_CheckExact(days) && PyList_CheckExact(ratio_list) && same_list(days_, days) &&
           same_list(ratio_list_, ratio_list) && same_dict(ratios_, ratios) && same_dict(prices_, prices);
  }

  // For each day of the date list, a date object of a run found to be that
  // day, or null (see read_run).
  PyObject* const* known_dates() const { return known_.data(); }

  // Keeps the dates of a run found to be the days, each held.
  void know(const std::vector<PyObject*>& dates) {
    if (!good_ || dates.size() != known_.size()) return;
    for (std::size_t i = 0; i < dates.size(); ++i)
      if (known_[i] != dates[i]) {
        Py_INCREF(dates[i]);
        Py_XDECREF(known_[i]);
        known_[i] = dates[i];
      }
  }

 private:
  struct kept {
    PyObject* object = nullptr;
    std::uint64_t version = 0;
    std::vector<PyObject*> items;  // a list's items as they stood
  };

  static bool same_list(const kept& k, PyObject* list) {
    const auto n = static_cast<std::size_t>(PyList_GET_SIZE(list));
    return k.object == list && k.items.size() == n &&
           (n == 0 || std::memcmp(PySequence_Fast_ITEMS(list), k.items.data(), n * sizeof(PyObject*)) == 0);
  }
  static bool same_dict(const kept& k, PyObject* dict) {
    return k.object == dict && k.version == pass::table_version(dict) && k.version != 0;
  }

  static void release(kept& k) {
    for (PyObject* o : k.items) Py_DECREF(o);
    Py_XDECREF(k.object);
    k = kept();
  }
  static void take(kept& k, PyObject* o) {
    k.object = Py_NewRef(o);
    if (PyList_CheckExact(o)) {
      const Py_ssize_t n = PyList_GET_SIZE(o);
      k.items.assign(PySequence_Fast_ITEMS(o), PySequence_Fast_ITEMS(o) + n);
      for (PyObject* item : k.items) Py_INCREF(item);
    } else {
      k.version = pass::table_version(o);
    }
  }

  void fill(PyObject* days, PyObject* ratio_list, PyObject* ratios, PyObject* prices) {
    for (kept* k : {&days_, &ratio_list_, &ratios_, &prices_}) release(*k);
    for (PyObject* o : known_) Py_XDECREF(o);
    known_.clear();
    filled_ = good_ = false;
    if (!PyList_CheckExact(days) || !PyList_CheckExact(ratio_list) || !PyDict_CheckExact(ratios) ||
        !PyDict_CheckExact(prices) || PyList_GET_SIZE(days) < 2)
      return;
    // the tables read as for a run of exactly these days
    run r;
    const Py_ssize_t n = PyList_GET_SIZE(days);
    std::string_view before;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* day = PyList_GET_ITEM(days, i);
      const auto text = date_text(day);
      if (!text || (i > 0 && !texts::less(before, *text))) return;
      before = *text;
      r.dates.push_back(day);
    }
    r.days = days;
    good_ = second_floats(ratio_list, bench_changes_) && bench_changes_.size() == r.dates.size() - 1 &&
            by_date(ratios, r, &changes_) && by_date(prices, r, nullptr);
    if (good_) {
      mb::read_market(bench_changes_, changes_, market_);
      known_.assign(r.dates.size(), nullptr);
    }
    take(days_, days);
    take(ratio_list_, ratio_list);
    take(ratios_, ratios);
    take(prices_, prices);
    filled_ = true;
  }

  kept days_, ratio_list_, ratios_, prices_;
  bool filled_ = false, good_ = false;
  std::vector<double> bench_changes_, changes_;
  mb::market market_;
  std::vector<PyObject*> known_;  // held
};

// The readings of the last few benchmarks met: a batch over several codes
// makes each current in turn, and each is read once, not at every turn.
// The one of the tables given, or else the one least recently used, read
// afresh.
class table_readings {
 public:
  table_reading& of(PyObject* days, PyObject* ratio_list, PyObject* ratios, PyObject* prices) {
    ++clock_;
    slot* oldest = &slots_[0];
    for (slot& s : slots_) {
      if (s.reading.holds(days, ratio_list, ratios, prices)) {
        s.used = clock_;
        return s.reading;
      }
      if (s.used < oldest->used) oldest = &s;
    }
    oldest->used = clock_;
    oldest->reading.refresh(days, ratio_list, ratios, prices);
    return oldest->reading;
  }

 private:
  struct slot {
    table_reading reading;
    std::uint64_t used = 0;
  };
  std::array<slot, 8> slots_;
  std::uint64_t clock_ = 0;
};

// Lives as long as the interpreter (never destroyed: its references would
// outlive it).
table_readings& readings() {
  static auto* t = new table_readings();
  return *t;
}

// The pairs read of countCalendarDays's table in one state (its version
// tag): a worker measures run after run of the same days, so the same few
// pairs are looked up again and again.  Kept only where every key of the
// table is a tuple of two str, so that a look-up runs no Python code and its
// answer follows from the pair's texts alone; held, so no address is reused
// while kept.
class counts_reading {
 public:
  // table[(start, end)] of an exact dict (borrowed, held by the table or by
  // the reading), or null when the table lacks the pair.
  PyObject* find(PyObject* table, PyObject* start, PyObject* end) {
    const std::uint64_t tag = zx::cpython::dict_version(table);
    if (!tag || tag != tag_) refill(table, tag);
    for (const pair& p : pairs_)
      if (same(p.start, start) && same(p.end, end)) return p.answer;
    PyObject* key = PyTuple_Pack(2, start, end);
    if (!key) throw py::error_already_set();
    PyObject* answer = PyDict_GetItemWithError(table, key);
    Py_DECREF(key);
    if (!answer) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return nullptr;
    }
    if (tag_ && pairs_.size() < most) pairs_.push_back({Py_NewRef(start), Py_NewRef(end), Py_NewRef(answer)});
    return answer;
  }

 private:
  struct pair {
    PyObject *start, *end, *answer;
  };
  static constexpr std::size_t most = 64;

  void refill(PyObject* table, std::uint64_t tag) {
    for (const pair& p : pairs_) {
      Py_DECREF(p.start);
      Py_DECREF(p.end);
      Py_DECREF(p.answer);
    }
    pairs_.clear();
    tag_ = 0;
    if (!tag) return;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(table, &pos, &k, &v))
      if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) != 2 ||
          !PyUnicode_CheckExact(PyTuple_GET_ITEM(k, 0)) || !PyUnicode_CheckExact(PyTuple_GET_ITEM(k, 1)))
        return;
    tag_ = tag;
  }

  std::uint64_t tag_ = 0;  // 0: nothing kept
  std::vector<pair> pairs_;
};

// Lives as long as the interpreter (never destroyed: its references would
// outlive it).
counts_reading& counts_read() {
  static auto* c = new counts_reading();
  return *c;
}

// The day counts, asked as countCalendarDays answers them: a pair it has
// counted before is read from its table (which is all such a call does
// besides setting calendarDays), a new pair is asked of it.
class day_counts {
 public:
  explicit day_counts(py::handle self) : self_(self) { read_table(); }

  // The table is one countCalendarDays can read as we do.
  bool readable() const { return table_.is_none() || PyDict_CheckExact(table_.ptr()); }

  // The count of (start, end), or false when countCalendarDays fails.
  bool count(const py::object& start, const py::object& end, double& days) {
    if (const entry* k = known(start, end)) {
      days = k->days;
      return true;
    }
    py::object answer;
    if (PyDict_CheckExact(table_.ptr()))
      if (PyObject* kept = counts_read().find(table_.ptr(), start.ptr(), end.ptr()))
        answer = py::reinterpret_borrow<py::object>(kept);
    if (!answer) {
      auto [flag, n] = unpack_result(call(self_, ZX_NAME("countCalendarDays"), {start, end}));
      read_table();  // the call may have made it
      if (!flag) return false;
      answer = n;
    }
    if (!number(answer.ptr(), days)) return false;
    if (size_ < known_.size()) known_[size_++] = {start, end, days, answer};
    return true;
  }

  // calendarDays as the last count leaves it: the run's own.
  void settle(const py::object& start, const py::object& end) {
    if (const entry* k = known(start, end)) set(self_, ZX_NAME("calendarDays"), k->answer);
  }

 private:
  struct entry {
    py::object start, end;
    double days = 0.0;
    py::object answer;
  };

  const entry* known(const py::object& start, const py::object& end) const {
    for (std::size_t i = 0; i < size_; ++i)
      if (same(known_[i].start.ptr(), start.ptr()) && same(known_[i].end.ptr(), end.ptr())) return &known_[i];
    return nullptr;
  }

  // As countCalendarDays reads it (a missing one is none).
  void read_table() {
    if (PyObject* t = fields::lookup(self_.ptr(), ZX_NAME("_HoldingScorer__calendar_counts"))) {
      table_ = py::reinterpret_steal<py::object>(t);
      return;
    }
    PyErr_Clear();
    table_ = py::none();
  }

  py::handle self_;
  py::object table_;
  // a pass asks at most four pairs: the run's, the closes', each side's
  std::array<entry, 4> known_;
  std::size_t size_ = 0;
};

// A new reference.
PyObject* reported(double x) {
  if (std::isnan(x) || std::isinf(x)) return Py_NewRef(Py_None);
  PyObject* f = PyFloat_FromDouble(measures::round4(x));
  if (!f) throw py::error_already_set();
  return f;
}

// modValueList would hand the list back as it is: its own (reading two
// fields), the benchmark's tables in use, and the list's days the
// benchmark's (checked as the list is read).
bool alignment_is_plain(py::handle self) {
  return own().align.own(self.ptr()) && get(self, ZX_NAME("calculate_no_index")).ptr() == Py_False;
}

py::object measure_pass(py::handle self, py::handle value_list, bool* unaligned) {
  if (!members_are_own(self)) return {};
  py::object days;
  if (unaligned) {
    if (!alignment_is_plain(self)) {
      *unaligned = true;
      return {};
    }
    days = get(self, ZX_NAME("date_list"));
  }
  // Every field first: from the reading of the run on, no Python code runs
  // until the day counts (the run's dates are borrowed from its tuples).
  py::object ratio_list = get(self, ZX_NAME("market_ratio_list"));
  py::object ratios = get(self, ZX_NAME("market_ratio_dict"));
  py::object prices = get(self, ZX_NAME("market_price_dict"));
  py::object price_list = get(self, ZX_NAME("market_price_list"));
  py::object rate = get(self, ZX_NAME("risk_free_rate"));
  // The benchmark's kept reading first (no Python code runs in reading it):
  // the dates of runs met before are known from it.
  table_reading* kept =
      days ? &readings().of(days.ptr(), ratio_list.ptr(), ratios.ptr(), prices.ptr()) : nullptr;
  const bool kept_tables = kept && kept->good();
  run_room room;
  run& r = room.get();
  if (!read_run(value_list.ptr(), r, days.ptr(), unaligned, kept_tables ? kept->known_dates() : nullptr))
    return {};
  const std::size_t n = r.values.size();
  mb::inputs in;
  in.run = r.values;
  std::vector<double> bench_changes, changes;
  const mb::market* market = nullptr;
  // a kept reading is used in place: no Python code runs from here to begin()
  if (kept_tables && r.own_days && kept->given(in.bench_changes, in.changes, market)) {
    if (!r.all_known) kept->know(r.dates);
  } else {
    market = nullptr;
    if (!second_floats(ratio_list.ptr(), bench_changes) || bench_changes.size() != n - 1) return {};
    // every day's close is looked up, but only the closes that end a side are read
    if (!by_date(ratios.ptr(), r, &changes) || !by_date(prices.ptr(), r, nullptr)) return {};
    in.bench_changes = bench_changes;
    in.changes = changes;
  }
  if (!PyList_CheckExact(price_list.ptr()) || PyList_GET_SIZE(price_list.ptr()) < 2) return {};
  py::object price_start, price_end;
  if (!list_end(price_list.ptr(), 0, price_start, in.price_first) ||
      !list_end(price_list.ptr(), PyList_GET_SIZE(price_list.ptr()) - 1, price_end, in.price_last))
    return {};
  // a close list whose days do not go forward has no day count
  if (!texts::less(*date_text(price_start.ptr()), *date_text(price_end.ptr()))) return {};
  if (!number(rate.ptr(), in.rate)) return {};

  mb::part part = market ? mb::begin(in, *market) : mb::begin(in);
  auto date = [&](std::size_t i) { return py::reinterpret_borrow<py::object>(r.dates[i]); };
  py::object side_ends[2][2];
  for (int s = 0; s < 2; ++s) {
    mb::side& side = part.sides[s];
    if (!side.dated()) continue;
    double open = 0.0, close = 0.0;
    if (!close_of(prices.ptr(), r.dates[side.first], open) ||
        !close_of(prices.ptr(), r.dates[side.last], close))
      return {};
    side.bench_yield = mb::yield_over(open, close);
    side_ends[s][0] = date(side.first);
    side_ends[s][1] = date(side.last);
  }
  const py::object run_start = date(0), run_end = date(n - 1);

  // The counts in the order the measures first ask them, each annualisation
  // checked as soon as its count is known.  (Asking one may run Python code:
  // only the dates held above are used from here on.)
  day_counts counts(self);
  if (!counts.readable()) return {};
  mb::annuals a;
  if (!counts.count(run_start, run_end, a.run_days)) return {};
  a.run = mb::annual(part.yield, a.run_days);
  if (!counts.count(price_start, price_end, a.market_days)) return {};
  a.market = mb::annual(part.market_yield, a.market_days);
  for (int s = 0; s < 2; ++s) {
    const mb::side& side = part.sides[s];
    if (!side.dated()) continue;
    double side_days = 0.0;
    if (!counts.count(side_ends[s][0], side_ends[s][1], side_days)) return {};
    a.side_run[s] = mb::annual(side.run_yield, side_days);
    a.side_market[s] = mb::annual(side.bench_yield, side_days);
  }
  const std::array<double, 38> figures = mb::finish(part, a);

  // A copy of a dict of the 38 keys in their order, each then given its
  // figure: one table made at its full size, where 38 insertions would grow
  // it three times; the figures put in its entries' places where it lets.
  const own_members& o = own();
  py::dict result = py::reinterpret_steal<py::dict>(PyDict_Copy(o.result_keys));
  if (!result) throw py::error_already_set();
  struct held {
    std::array<PyObject*, 38> v{};
    bool taken = false;
    ~held() {
      if (!taken)
        for (PyObject* x : v) Py_XDECREF(x);
    }
  } values;
  for (std::size_t i = 0; i < figures.size(); ++i) values.v[i] = reported(figures[i]);
  if (zx::cpython::replace_values_in_order(result.ptr(), values.v.data(),
                                           static_cast<Py_ssize_t>(values.v.size()))) {
    values.taken = true;
  } else {
    for (std::size_t i = 0; i < values.v.size(); ++i)
      if (PyDict_SetItem(result.ptr(), o.reported[i], values.v[i]) < 0) throw py::error_already_set();
  }
  counts.settle(run_start, run_end);
  return result;
}

}  // namespace

void remember(py::handle cls) {
  own_members& o = own();
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  for (const char* name : helpers) {
    PyObject* interned = fields::intern(name);
    o.all.add(interned, own_of(dict, interned));
  }
  for (std::size_t i = 0; i < registry::rows.size(); ++i) {
    PyObject* name = fields::intern(registry::rows[i].calculator);
    o.calculator[i] = own_of(dict, name);
    o.key[i] = fields::intern(registry::rows[i].key);
    o.all.add(name, o.calculator[i]);
  }
  for (std::size_t i = 0; i < mb::order.size(); ++i) o.reported[i] = fields::intern(mb::order[i]);
  py::dict keys;
  for (PyObject* key : o.reported)
    if (PyDict_SetItem(keys.ptr(), key, Py_None) < 0) throw py::error_already_set();
  PyObject* before = o.result_keys;
  o.result_keys = keys.release().ptr();
  Py_XDECREF(before);
  PyObject* align = fields::intern("modValueList");
  o.align.add(align, own_of(dict, align));
  driver_members& d = driver();
  for (const char* name : {"getWhiteMeasureList", "getAllMeaureList"}) {
    PyObject* interned = fields::intern(name);
    d.keys.add(interned, own_of(dict, interned));
  }
  PyObject* prepare = fields::intern("checkAndPreIndexOk");
  d.prepare.add(prepare, own_of(dict, prepare));
  o.ready = true;
}

bool all_keys(py::handle chosen, py::handle black) {
  const own_members& o = own();
  if (!empty_list_or_tuple(black.ptr())) return false;
  PyObject* c = chosen.ptr();
  if (!o.ready || !PyList_CheckExact(c) || PyList_GET_SIZE(c) != static_cast<Py_ssize_t>(o.key.size()))
    return false;
  for (std::size_t i = 0; i < o.key.size(); ++i) {
    PyObject* k = PyList_GET_ITEM(c, static_cast<Py_ssize_t>(i));
    if (!same(k, o.key[i])) return false;
  }
  return true;
}

bool default_keys(py::handle self, py::handle white, py::handle black, py::object& chosen) {
  const own_members& o = own();
  if (!o.ready || !empty_list_or_tuple(white.ptr()) || !empty_list_or_tuple(black.ptr())) return false;
  if (!driver().keys.own(self.ptr())) return false;
  // as getAllMeaureList reads it: the object's own field
  PyObject* list = fields::own(self.ptr(), ZX_NAME("measure_list"));
  if (!list) {
    PyErr_Clear();
    return false;
  }
  if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) != static_cast<Py_ssize_t>(o.key.size()))
    return false;
  bool interned = true;
  for (std::size_t i = 0; i < o.key.size(); ++i) {
    PyObject* k = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    if (k == o.key[i]) continue;
    if (!same(k, o.key[i])) return false;
    interned = false;
  }
  if (!interned) chosen = pass::copy_of(list);
  return true;
}

py::list key_list() {
  const own_members& o = own();
  py::list keys(o.key.size());
  for (std::size_t i = 0; i < o.key.size(); ++i)
    PyList_SET_ITEM(keys.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(o.key[i]));
  return keys;
}

bool prepare_is_own(py::handle self) { return own().ready && driver().prepare.own(self.ptr()); }

bool prepare_known(py::handle self, py::handle code) {
  const prepared_state& p = prepared();
  if (!p.dict_tag || code.ptr() != p.code) return false;
  PyTypeObject* type = Py_TYPE(self.ptr());
  if (type != p.type || zx::cpython::type_tag(type) != p.type_tag) return false;
  PyObject* dict = fields::dict_of(self.ptr());
  if (!dict || zx::cpython::dict_version(dict) != p.dict_tag) return false;
  for (std::size_t i = 0; i < p.per_code.size(); ++i)
    if (zx::cpython::dict_version(p.per_code[i]) != p.per_code_tag[i]) return false;
  return true;
}

void prepare_seen(py::handle self, py::handle code) {
  prepared_state& p = prepared();
  p.dict_tag = 0;
  Py_CLEAR(p.code);
  PyObject* c = code.ptr();
  PyTypeObject* type = Py_TYPE(self.ptr());
  const unsigned int type_tag = zx::cpython::type_tag(type);
  if (!PyUnicode_CheckExact(c) || !type_tag || type->tp_setattro != PyObject_GenericSetAttr) return;
  PyObject* dict = fields::dict_of(self.ptr());
  const std::uint64_t dict_tag = dict ? zx::cpython::dict_version(dict) : 0;
  if (!dict_tag) return;
  const auto& twins = members::twin_tables();
  static_assert(std::tuple_size_v<std::decay_t<decltype(twins)>> == std::tuple_size_v<decltype(p.per_code)>);
  for (std::size_t i = 0; i < twins.size(); ++i) {
    // stored as a plain dict entry: no data descriptor of that name
    PyObject* descr = zx::cpython::type_lookup(type, twins[i].current);
    if (descr && Py_TYPE(descr)->tp_descr_set) return;
    PyObject* per_code = PyDict_GetItemWithError(dict, twins[i].per_code);
    PyObject* current = per_code ? PyDict_GetItemWithError(dict, twins[i].current) : nullptr;
    if (!current || !zx::cpython::str_keys_only(per_code)) {
      PyErr_Clear();
      return;
    }
    if (PyDict_GetItemWithError(per_code, c) != current) return;  // (str keys: no error)
    p.per_code[i] = per_code;
    p.per_code_tag[i] = zx::cpython::dict_version(per_code);
    if (!p.per_code_tag[i]) return;
  }
  p.type = type;
  p.type_tag = type_tag;
  p.code = Py_NewRef(c);
  p.dict_tag = dict_tag;
}

py::object measure(py::handle self, py::handle value_list, bool* unaligned) {
  try {
    return measure_pass(self, value_list, unaligned);
  } catch (py::error_already_set&) {
    return {};  // the general way meets the error where it arises
  } catch (const measures::zero_division&) {
  } catch (const measures::empty_series&) {
  } catch (const measures::length_mismatch&) {
  } catch (const measures::power_overflow&) {
  }
  return {};
}

}  // namespace zx::scorer::direct
