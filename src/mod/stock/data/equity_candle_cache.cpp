// zantrix.mod.stock.data.equity_candle_cache: the bar store that tops stored
// rows up with today's live rows, the tick store, and the session clamps.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "common/docs.hpp"
#include "common/fields.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"
#include "common/pytime.hpp"
#include "common/pyvalue.hpp"

namespace py = pybind11;
using namespace zx;
using namespace pybind11::literals;
using fastarg::opt;

namespace {

// Serves stored bar rows and tick frames through two Python classes built on store base classes,
// and moves a time onto a trading session. A bar request reads the stored rows first; if it
// reaches into today and those rows stop before midnight, the live source is asked to continue
// them, and the columns are cut last. The constructor leaves fre and instrument_dict on the
// instance, and the live step reads both, so it must have run before. Times are int64 nanoseconds
// until they become text for the live request.
constexpr const char* kModule = "zantrix.mod.stock.data.equity_candle_cache";
constexpr std::int64_t kSecond = 1'000'000'000LL;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kDay = 86'400 * kSecond;
using args = PyObject* const*;

py::object arg(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
py::object g(PyObject* name) { return py::reinterpret_borrow<py::object>(modattr::global_ref(name)); }
#define G(text) g(ZX_NAME(text))
#define AT(obj, text) fields::attr(obj, ZX_NAME(text))

// C++ remainders take the sign of the dividend, so a time before 1970 needs one more day taken
// off: -1 gives r = -1 and the result -kDay, not 0.
std::int64_t floor_day(std::int64_t ns) {
  std::int64_t r = ns % kDay;
  return r < 0 ? ns - r - kDay : ns - r;
}

// ---- session clamps -------------------------------------------------------------------

struct session {
  // Both bounds belong to the session.
  py::object start, end;
};

// Seconds and microseconds of now carry over into the bound, so sessions are judged by the minute:
// at 11:30:45 the 11:30 end becomes 11:30:45 and now still lies inside.
py::object at_clock(py::handle now, int hour, int minute) {
  return now.attr("replace")("hour"_a = hour, "minute"_a = minute);
}

// `a <= b`, `a < b` as Python compares them (a NotImplemented answer tries
// the other side rather than counting as true)
using pyvalue::less_equal;
using pyvalue::less;

// The end of the session before `index` (for the first: the last end, a day back).
py::object last_end(const std::vector<session>& table, std::size_t index) {
  if (index == 0) return table.back().end - G("timedelta")("days"_a = 1);
  return table[index - 1].end;
}

// Needs the sessions in ascending order without overlap, because the first start later than now
// ends the search. With the stock table, 12:00 is past the first session and before 13:01, giving
// 11:30; 08:00 precedes the first, giving 15:00 of the day before; 16:00 passes both and gives
// 15:00.
py::object clamp(py::handle now, const std::vector<session>& table) {
  py::object result = py::none();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (less_equal(table[i].start, now) && less_equal(now, table[i].end))
      return py::reinterpret_borrow<py::object>(now);
    if (less(now, table[i].start)) return last_end(table, i);
    result = table[i].end;
  }
  // Reached when now is later than every end; None comes back just for an empty table.
  return result;
}

py::object valid_stock_date(py::handle now) {
  std::vector<session> t{{at_clock(now, 9, 31), at_clock(now, 11, 30)},
                         {at_clock(now, 13, 1), at_clock(now, 15, 0)}};
  return clamp(now, t);
}

py::object valid_future_date(py::handle now) {
  // The night session ends on the next calendar day, so its end is built from now plus one day.
  py::object next = py::reinterpret_borrow<py::object>(now) + G("timedelta")("days"_a = 1);
  std::vector<session> t{{at_clock(now, 9, 1), at_clock(now, 10, 14)},
                         {at_clock(now, 10, 30), at_clock(now, 11, 30)},
                         {at_clock(now, 13, 1), at_clock(now, 15, 0)},
                         {at_clock(now, 21, 1), at_clock(next, 2, 0)}};
  // At 01:00 the clamp takes the branch before the first session: tomorrow 02:00 less one day is
  // today 02:00, which is later than now, so now itself is returned below. At 05:00 the same 02:00
  // is already past and stands as the answer.
  py::object result = clamp(now, t);
  // Before 02:00 `now` lies in the night session begun the evening before:
  // the clamp never answers a moment later than `now`.
  if (less(now, result)) return py::reinterpret_borrow<py::object>(now);
  return result;
}

// ---- the bar store -------------------------------------------------------------------

std::int64_t today_midnight() { return floor_day(pytime::to_ns(G("datetime").attr("now")())); }

// The text stops at whole seconds; any fraction is dropped.
std::string clock_text(std::int64_t ns) {
  return pytime::to_timestamp(ns).attr("strftime")("%Y%m%d %H:%M:%S").cast<std::string>();
}

py::object get_real_bars(py::handle self, py::handle code, py::handle last_data, py::handle end_dt,
                         py::handle normal_dt) {
  py::object instrument = AT(self, "instrument_dict").attr("get")(code, py::none());
  // A code missing from the dictionary gets its stored rows back unchanged, with no live request.
  if (instrument.is_none()) return py::reinterpret_borrow<py::object>(last_data);
  const std::int64_t end = G("pd").attr("Timestamp")(end_dt).attr("value").cast<std::int64_t>();
  const std::int64_t normal = G("pd").attr("Timestamp")(normal_dt).attr("value").cast<std::int64_t>();
  py::object kind = AT(instrument, "enum_type");
  py::object types = G("INSTRUMENT_TYPE");
  bool futures = false;
  for (PyObject* member : {ZX_NAME("FUTURES"), ZX_NAME("COM_FUTURES"), ZX_NAME("BOND_FUTURES")})
    futures = futures || pyvalue::equal(kind, fields::attr(types, member));
  const bool daily = AT(self, "fre").equal(py::str("1d"));
  // Daily futures bars start at normal_dt, futures minute bars a full day earlier, which takes in
  // the previous evening's session. Everything else starts at 09:30, that is 540 + 30 minutes
  // after midnight.
  std::int64_t start = futures ? (daily ? normal : normal - kDay) : normal + 9 * 60 * kMinute + 30 * kMinute;
  py::array rows = py::reinterpret_borrow<py::object>(last_data);
  if (py::len(rows) > 0) {
    const double last = py::float_(py::reinterpret_borrow<py::object>(last_data)[py::make_tuple(-1, 0)]);
    // Column 0 of the last row is its time in nanoseconds. One second is the smallest step that
    // survives clock_text: a last row at 10:05:00 moves the start to 10:05:01, so that row is not
    // requested twice. The max keeps old rows from pulling the start back before the opening.
    start = std::max(start, static_cast<std::int64_t>(last) + kSecond);
  }
  return G("quotation_get_remote")(instrument, clock_text(start), clock_text(end), last_data, AT(self, "fre"),
                                   AT(self, "fields"));
}

py::object get_bars(args a) {
  py::object self = arg(a[0]), code = arg(a[1]), fields_wanted = arg(a[3]);
  // Called through the instance, as are get_real_bars and slice_fields, so a Python subclass can
  // override each step.
  py::object rows = fields::attr(self, ZX_NAME("_get_bars_base"))(code);
  const std::int64_t today = today_midnight();
  // The request's time on the bar-time scale: ints (numpy's too) are
  // nanoseconds; anything else as pandas builds a timestamp from it.
  const std::int64_t dt = PyLong_Check(a[2])
                              ? pytime::to_ns(a[2])
                              : G("pd").attr("Timestamp")(arg(a[2])).attr("value").cast<std::int64_t>();
  // A request for an earlier day is answered from the store alone.
  if (dt >= today) {
    const bool empty = py::len(rows) == 0;
    bool before = empty;
    // One stored row at or after today's midnight is enough to skip the live request.
    if (!empty) before = static_cast<double>(today) > py::float_(rows[py::make_tuple(-1, 0)]).cast<double>();
    if (before)
      rows = fields::attr(self, ZX_NAME("get_real_bars"))(code, rows, arg(a[2]), pytime::to_timestamp(today));
  }
  // Cutting columns comes last because get_real_bars needs the time in column 0. None or an empty
  // list keeps all columns.
  if (!fields_wanted.is_none() && py::len(fields_wanted) > 0)
    return fields::attr(self, ZX_NAME("slice_fields"))(rows, fields_wanted);
  return rows;
}

py::object make_bar_store() {
  pyclass::class_builder b("StockBarBcolzStore", kModule, py::make_tuple(G("BarBcolzStore")));
  b.doc("行情数据通用读取方式，缓存方式为硬盘");
  b.method("__init__", {"self", "bar_type", "instrument_dict"}, [](args a) {
    G("BarBcolzStore").attr("__init__")(arg(a[0]), arg(a[1]));
    // For a string bar_type this is a substring test, so a name such as "stock_daily" selects 1d.
    const bool daily = PySequence_Contains(a[1], py::str("daily").ptr()) == 1;
    fields::write(a[0], ZX_NAME("fre"), py::str(daily ? "1d" : "1m"));
    fields::write(a[0], ZX_NAME("instrument_dict"), a[2]);
  });
  b.method("get_bars", {"self", "order_book_id", "dt", opt("fields", py::none())},
           [](args a) { return get_bars(a); });
  b.method("get_real_bars", {"self", "order_book_id", "last_data", "end_dt", "normal_dt"},
           [](args a) { return get_real_bars(a[0], a[1], a[2], a[3], a[4]); });
  b.docs({{"__init__", "bar_type 为存储名（含 \"daily\" 时为日 bar，否则为分钟 bar），instrument_dict 为合约字典的视图。"},
          {"get_bars", "代码 order_book_id 截至 dt 的已存 bar 行（二维数组，列按 fields），需要时接上当天的实时行。"},
          {"get_real_bars", "在已存 bar 行 last_data 之后接上当天到 end_dt 为止的实时行；normal_dt 为今天零点。"}});
  return b.build();
}

// ---- the tick store ------------------------------------------------------------------

py::object get_ticks(args a) {
  py::object self = arg(a[0]), code = arg(a[1]), wanted = arg(a[4]), bar_count = arg(a[5]);
  py::object pd = G("pd");
  py::object end = pd.attr("Timestamp")(arg(a[3]));
  // A new list: the caller's is never changed.
  py::object source =
      (PyList_Check(wanted.ptr()) && py::len(wanted) > 0) ? wanted : py::object(AT(self, "fields"));
  // The copy matters because trade_date may be inserted below, and the source can be the caller's
  // list or the instance's own fields. Anything but a non-empty list, a tuple included, falls back
  // to those fields.
  PyObject* copy = PySequence_List(source.ptr());
  if (!copy) throw py::error_already_set();
  py::list names = py::reinterpret_steal<py::list>(copy);
  if (!names.contains("trade_date")) names.insert(0, py::str("trade_date"));
  py::object answer;
  // A true bar_count counts back from the end and leaves start_date unread; zero or None selects
  // the date range.
  if (PyObject_IsTrue(bar_count.ptr()) == 1)
    answer = fields::attr(self, ZX_NAME("history_bars"))(code, names, bar_count, end.attr("value"));
  else
    answer = fields::attr(self, ZX_NAME("date_range_bars"))(
        code, names, pd.attr("Timestamp")(arg(a[2])).attr("value"), end.attr("value"));
  answer = py::dict(answer);
  // The view reinterprets the same eight bytes without scaling, so the column must already hold
  // nanoseconds since 1970; the int64 cast first guarantees the width.
  answer["trade_date"] =
      G("np").attr("asarray")(answer["trade_date"]).attr("astype")("int64").attr("view")("datetime64[ns]");
  // The columns in the effective list's order (a dict in that order builds
  // the frame without pandas' reindexing step).
  py::dict ordered;
  // A name listed twice yields one column, since the dict keeps a key once, at its first position.
  for (py::handle name : names) ordered[name] = answer[name];
  return pd.attr("DataFrame")(ordered);
}

py::object make_tick_store() {
  pyclass::class_builder b("StockTickBcolzStore", kModule, py::make_tuple(G("ExtraBcolzStore")));
  b.method("__init__", {"self", "bar_type", "instrument_dict"}, [](args a) {
    G("ExtraBcolzStore").attr("__init__")(arg(a[0]), arg(a[1]));
    fields::write(a[0], ZX_NAME("instrument_dict"), a[2]);
  });
  b.method("get_ticks",
           {"self", "order_book_id", "start_date", "end_date", opt("fields", py::none()),
            opt("bar_count", py::int_(0))},
           [](args a) { return get_ticks(a); });
  b.doc("股票 tick 数据的读取。");
  b.docs({{"__init__", "bar_type 为存储名，instrument_dict 为合约字典的视图。"},
          {"get_ticks", "代码 order_book_id 在 start_date 至 end_date 的 tick（bar_count 为真时取截至 end_date 的\n"
                        "最近 bar_count 条），DataFrame 的列按 fields，总含 trade_date。"}});
  return b.build();
}

}  // namespace

ZX_MODULE(equity_candle_cache, m) {
  py::options options;
  options.disable_function_signatures();
  // Has to precede the bring calls and every G look-up, which work on the module bound here.
  modattr::bind(m);
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  modattr::bring("datetime", "datetime");
  modattr::bring("datetime", "timedelta");
  modattr::bring("zantrix.mod.kelpo.data.bar_bcolz_store", "BarBcolzStore");
  modattr::bring("zantrix.mod.kelpo.data.extra_bcolz_store", "ExtraBcolzStore");
  modattr::bring("zantrix.mod.stock.model", "INSTRUMENT_TYPE");
  modattr::bring("zantrix.mod.stock.data.live_gate", "quotation_get_remote");
  m.attr("get_valid_stock_date") = fastfn::function({"get_valid_stock_date", "", kModule}, {"now"},
                                                    [](args a) { return valid_stock_date(a[0]); });
  m.attr("get_valid_future_date") = fastfn::function({"get_valid_future_date", "", kModule}, {"now"},
                                                     [](args a) { return valid_future_date(a[0]); });
  // Building either class reads its base from the module's globals at once, so the bring calls
  // above must come first.
  m.attr("StockBarBcolzStore") = make_bar_store();
  m.attr("StockTickBcolzStore") = make_tick_store();
  docs::apply(m, {{"get_valid_stock_date", "把时刻 now 落到股票交易时段上：时段内原样返回，否则取此前最近一个时段的结束时刻。"},
                  {"get_valid_future_date", "把时刻 now 落到期货交易时段上：时段内原样返回，否则取此前最近一个时段的结束时刻。"}});
  m.doc() =
      "股票等的 bar 存储与 tick 存储。\n\n"
      "StockBarBcolzStore 读取日或分钟 bar 并接上当天的实时行，StockTickBcolzStore 读取 tick；\n"
      "get_valid_stock_date、get_valid_future_date 把时刻落到交易时段上。";
}
