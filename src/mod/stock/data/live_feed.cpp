// zantrix.mod.stock.data.live_feed: today's bars of one instrument from the
// real-time quote services, reached through the service client's relay
// operation corvane_request.
//
// The module holds the field tables and time codes of the services, the
// request kinds (stocks, futures, options), the runner LiveFeed and two
// trading-window checks.  Answers are read in src/core/live; this file binds
// the tables, the codes and the free functions.
#include <pybind11/pybind11.h>

#include <chrono>

#include "common/docs.hpp"
#include "common/fastfn.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/pytime.hpp"
#include "common/pyvalue.hpp"
#include "core/live/minute_code.hpp"
#include "core/live/number_text.hpp"
#include "core/live/windows.hpp"
#include "core/time/civil.hpp"
#include "mod/stock/data/live_shared.hpp"

namespace zx::live_feed {

namespace {

// Filled by make_names during the module's initialisation and read through names() afterwards. The
// entries are plain pointers that nothing here releases, so code that uses them takes no reference
// of its own.
names_t g_names;

PyObject* intern(const char* s) { return modattr::intern(s); }

// Sets the Python error first, because error_already_set takes over whatever error is pending when
// it is constructed. Being noreturn, it lets callers such as decode_binary use an optional right
// after the check that calls it.
[[noreturn]] void value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw py::error_already_set();
}

std::string text_of(py::handle v) { return pyvalue::repr(v); }

// ---- time codes ----------------------------------------------------------------

// Case 1: a time text to its minute code.
py::object encode_text(py::handle text) {
  // A lone surrogate reads as no compact time: pandas' parser judges it.
  std::vector<py::object> keep;
  // keep is declared before the view and lives to the end of the function, because the view may
  // point into an object that it holds.
  const std::string_view s = pyvalue::ordered_utf8(text, keep);
  live::minute m;
  // Compact texts are settled without pandas; every other text pays for a Timestamp, whose fields
  // are then copied one by one.
  if (auto quick = live::parse_compact_time(s)) {
    m = live::minute_of(*quick);
  } else {
    // The wall-clock fields as the text gives them (a zone is not converted).
    py::object ts = global("pd").attr("Timestamp")(text);
    // NaT is a singleton, so an identity test finds it. Its fields are NaN, and without this check
    // the integer casts below would fail with a cast error instead of this ValueError.
    if (ts.is(global("pd").attr("NaT"))) value_error("无法编码的时间: " + text_of(text));
    m = {ts.attr("year").cast<int>(), ts.attr("month").cast<unsigned>(), ts.attr("day").cast<unsigned>(),
         ts.attr("hour").cast<unsigned>(), ts.attr("minute").cast<unsigned>()};
  }
  // A minute that the code cannot express is reported by encode as a C++ exception; it becomes a
  // Python ValueError with the same message.
  try {
    return py::int_(live::encode(m));
  } catch (const live::code_error& e) {
    value_error(e.what());
  }
}

// Case 2: a number in binary minute form.
py::object decode_binary(py::handle value) {
  // Takes ints and objects with __index__, such as numpy integers. A float or None raises
  // TypeError here rather than being truncated.
  py::object number = steal(PyNumber_Index(value.ptr()));
  int overflow = 0;
  // A number too large for long long sets overflow and returns -1 with no Python error, so the
  // next check lets it through. It then skips decoding, leaves m empty and ends in the same
  // ValueError as a negative number.
  const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  std::optional<live::minute> m;
  if (!overflow && n >= 0) m = live::decode_binary(static_cast<std::uint64_t>(n));
  if (!m) value_error("不是有效的分钟编码: " + text_of(value));
  return pytime::to_timestamp(live::to_ns(*m));
}

// Case 3: the decimal minute form, as the text of the value.
py::object decode_decimal(py::handle value) {
  py::str text = py::str(value);
  std::vector<py::object> keep;
  const std::string_view s = pyvalue::ordered_utf8(text, keep);
  // The short route needs the digits to be the whole text, so a sign, a decimal point or padding
  // sends the value to the general route. A text of digits alone that does not decode is an error
  // at once and is not tried again below.
  const live::int_read r = live::read_int(s);
  if (r.v == live::verdict::ok && !r.negative && r.digits == s) {
    if (auto m = live::decode_decimal(r.digits)) return pytime::to_timestamp(live::to_ns(*m));
    value_error("不是有效的十进制分钟时间: " + std::string(s));
  }
  // Anything else takes the general route: the year part read as an int, the
  // rest as the timestamp parser reads it.
  const py::ssize_t n = static_cast<py::ssize_t>(py::len(text));
  // The text is cut from its end: the last four characters are hour and minute, the four before
  // them month and day, and the rest the year part. In a ten-character text these are positions 6
  // to 9, 2 to 5 and 0 to 1. With exactly eight characters the year part is empty and int() raises
  // ValueError.
  py::object year = py::int_(text[py::slice(0, n - 8, 1)]) + py::int_(live::fixed_year_old);
  py::object joined =
      py::str("{}{} {}").format(year, text[py::slice(n - 8, n - 4, 1)], text[py::slice(n - 4, n, 1)]);
  return global("pd").attr("Timestamp")(joined);
}

}  // namespace

// Read-only view of the table; its pointers are usable only after make_names has run.
const names_t& names() { return g_names; }

// Interns each text and stores it in the slot at the same position, then builds the keyword tuples
// from the filled slots. It has to run before anything that calls names().
void make_names() {
  names_t& n = g_names;
  // Paired with slots purely by position, so a new name goes at the same place in both lists.
  // "minute" stands here twice on purpose: the first fills n.minute, used for the attribute, and
  // the second n.minute_text.
  const char* const list[] = {"extra_params",
                              "instrument",
                              "symbol",
                              "data_fix_fn",
                              "start_date",
                              "end_dates",
                              "type",
                              "qz_api",
                              "fields",
                              "fields_id",
                              "symbol_hq",
                              "market_hq",
                              "order_book_id",
                              "corvane_request",
                              "corvane_quota",
                              "handle_minute",
                              "handle_daily",
                              "base",
                              "gen_params",
                              "parse_result",
                              "set_start",
                              "set_end",
                              "info",
                              "warn",
                              "request_daily_data",
                              "request_minute_data",
                              "request_data",
                              "key_format",
                              "request",
                              "logger",
                              "cache_support",
                              "load",
                              "store",
                              "last_symbol_dict",
                              "service",
                              "url",
                              "data",
                              "extra",
                              "ticker",
                              "empty",
                              "hour",
                              "minute",
                              "replace",
                              "strftime",
                              "weekday",
                              "value",
                              "minute",
                              "daily",
                              "stock",
                              "UGFF"};
  PyObject** slots[] = {&n.extra_params,
                        &n.instrument,
                        &n.symbol,
                        &n.data_fix_fn,
                        &n.start_date,
                        &n.end_dates,
                        &n.type,
                        &n.qz_api,
                        &n.fields,
                        &n.fields_id,
                        &n.symbol_hq,
                        &n.market_hq,
                        &n.order_book_id,
                        &n.corvane_request,
                        &n.corvane_quota,
                        &n.handle_minute,
                        &n.handle_daily,
                        &n.base,
                        &n.gen_params,
                        &n.parse_result,
                        &n.set_start,
                        &n.set_end,
                        &n.info,
                        &n.warn,
                        &n.request_daily_data,
                        &n.request_minute_data,
                        &n.request_data,
                        &n.key_format,
                        &n.request,
                        &n.logger,
                        &n.cache_support,
                        &n.load,
                        &n.store,
                        &n.last_symbol_dict,
                        &n.service,
                        &n.url,
                        &n.data,
                        &n.extra,
                        &n.ticker,
                        &n.empty,
                        &n.hour,
                        &n.minute,
                        &n.replace,
                        &n.strftime,
                        &n.weekday,
                        &n.value,
                        &n.minute_text,
                        &n.daily_text,
                        &n.stock_text,
                        &n.ugff};
  // Catches a name added to only one list. It compares lengths only, so two entries swapped in one
  // list would still compile and bind the wrong texts.
  static_assert(std::size(list) == std::size(slots));
  for (std::size_t i = 0; i < std::size(list); ++i) *slots[i] = intern(list[i]);
  // Keyword-name tuples for vectorcall: the values must follow the positional arguments in the
  // same order as the names here. release() leaves the reference with the table, so the tuples are
  // not freed when the temporaries go.
  n.kw_service_url_data =
      py::make_tuple(py::handle(n.service), py::handle(n.url), py::handle(n.data)).release().ptr();
  n.kw_extra = py::make_tuple(py::handle(n.extra)).release().ptr();
  n.kw_last_symbol_dict = py::make_tuple(py::handle(n.last_symbol_dict)).release().ptr();
  n.kw_hour_minute = py::make_tuple(py::handle(n.hour), py::handle(n.minute)).release().ptr();
}

// A null result comes with a Python error pending, which is thrown as it stands. The pointer is
// borrowed, so the wrapper takes a reference that keeps the object alive even if the module
// attribute is rebound during use.
py::object global(PyObject* name) {
  PyObject* v = modattr::global(name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

py::object global(const char* name) { return modattr::get(name); }

// Seconds since the epoch. log_feed_end subtracts its started argument from this reading, so
// started has to come from the same clock.
double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The type of the value is tested before the flag: a text is encoded to an integer code even when
// binary is set. For other values the flag picks the binary or the decimal reading, and the result
// is a Timestamp.
py::object convert_dt(py::handle date_obj, bool binary) {
  if (PyUnicode_Check(date_obj.ptr())) return encode_text(date_obj);
  if (binary) return decode_binary(date_obj);
  return decode_decimal(date_obj);
}

// Gives the day as eight digits and drops the time of day, so a datetime of 2024-01-02 09:30
// becomes "20240102". Texts that are not compact times, and values that are not texts, go through
// pandas and raise its errors.
py::object day_code(py::handle value) {
  if (PyUnicode_Check(value.ptr())) {
    std::vector<py::object> keep;
    if (auto ns = live::parse_compact_time(pyvalue::ordered_utf8(value, keep)))
      return py::str(civil::format_yyyymmdd(*ns));
  }
  return global("pd").attr("Timestamp")(value).attr("strftime")("%Y%m%d");
}

// Builds the range text for a request from its start_date and end_dates. Days 2024-01-02 and
// 2024-01-03 give "16384(20240102-20240103)"; the minute form has another prefix and takes its two
// ends from convert_dt.
py::object time_range(py::handle request, bool minute) {
  const names_t& n = names();
  py::object start = get(request, n.start_date), end = get(request, n.end_dates);
  if (minute) {
    return py::str("12289({}-{})").format(convert_dt(start, false), convert_dt(end, false));
  }
  return py::str("16384({}-{})").format(day_code(start), day_code(end));
}

// Walks both sequences in step and stops at the shorter one, as zip does: two fields with the ids
// "5", "1", "7" give "5,1". The contents of fields do not matter, only how many there are. Empty
// input gives an empty text.
py::object joined_ids(py::handle fields, py::handle fields_id) {
  py::list ids;
  py::iterator a = py::iter(fields), b = py::iter(fields_id);
  while (a != py::iterator::sentinel() && b != py::iterator::sentinel()) {
    ids.append(*b);
    ++a;
    ++b;
  }
  return py::str(",").attr("join")(ids);
}

// Prefers the quote-service attributes of the instrument and falls back to order_book_id when
// reading them fails. With market "SH" and symbol "600000" the prefixed form is "SH(600000)". The
// fallback turns "600000.SH" into "600000" and carries no market, whatever with_market says.
py::object trans_kelpo_code(py::handle instrument, bool with_market) {
  const names_t& n = names();
  try {
    if (with_market) {
      // Both values are turned into str first because %U accepts only str objects, while an
      // attribute may hold a number.
      py::str market = py::str(get(instrument, n.market_hq));
      py::str symbol = py::str(get(instrument, n.symbol_hq));
      return steal(PyUnicode_FromFormat("%U(%U)", market.ptr(), symbol.ptr()));
    }
    return get(instrument, n.symbol_hq);
  } catch (py::error_already_set& e) {
    // Errors that ordinary() does not accept are passed on; the others lead to the fallback below.
    if (!ordinary(e)) throw;
  }
  // Stands outside the try block, so an instrument that lacks order_book_id as well raises to the
  // caller.
  return get(instrument, n.order_book_id).attr("split")(".")[py::int_(0)];
}

// Logs the elapsed seconds, the size of the answer and the trade type as one record. The size is
// what sys.getsizeof reports for the answer object in bytes, not a number of rows.
void log_feed_end(double started, py::handle answer, py::handle trade_type) {
  const double used = wall_seconds() - started;
  py::dict extra;
  extra["usetime"] = py::float_(used);
  extra["size"] = global("sys").attr("getsizeof")(answer);
  extra["tradeType"] = trade_type;
  py::object info = get(global("system_log"), names().info);
  py::str message("get_live_feed_end");
  // The first slot is spare: PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to overwrite the
  // entry before the arguments, so the call passes args + 1. One argument is positional, and extra
  // is matched to its keyword by kw_extra.
  PyObject* args[] = {nullptr, message.ptr(), extra.ptr()};
  steal(PyObject_Vectorcall(info.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names().kw_extra));
}

namespace {

// ---- module functions ------------------------------------------------------------

int int_of(py::handle v) {
  // -1 is both a legal result and the error mark, so only a pending Python error tells them apart.
  // The narrowing to int suits the weekday, hour and minute read by window.
  const long r = PyLong_AsLong(v.ptr());
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int>(r);
}

// The check is a template argument, so each window gets its own function and the lambdas that bind
// it need no captured state. now must offer weekday(), where Python counts Monday as 0, and hour
// and minute; they are used as given, with no zone conversion.
template <bool (*check)(int, int, int) noexcept>
py::object window(PyObject* now) {
  const names_t& n = names();
  const int weekday = int_of(steal(PyObject_CallMethodNoArgs(now, n.weekday)));
  const int hour = int_of(get(now, n.hour)), minute = int_of(get(now, n.minute));
  return py::bool_(check(weekday, hour, minute));
}

// The position of a name in each argument list is its index in a[]. Flags pass through truthy, so
// any Python object may be given for them, and _convert_dt without its flag reads numbers in the
// decimal form.
void add_functions(py::module_& m) {
  using fastarg::opt;
  m.attr("_convert_dt") =
      fastfn::function({"_convert_dt", "", kModule}, {"date_obj", opt("binary", py::int_(0))},
                       [](PyObject* const* a) { return convert_dt(a[0], truthy(a[1])); });
  m.attr("trans_kelpo_code") = fastfn::function(
      {"trans_kelpo_code", "", kModule}, {"instrument", opt("with_market", py::bool_(false))},
      [](PyObject* const* a) { return trans_kelpo_code(a[0], truthy(a[1])); });
  m.attr("is_valid_stock_date") =
      fastfn::function({"is_valid_stock_date", "", kModule}, {"now"},
                       [](PyObject* const* a) { return window<live::in_stock_window>(a[0]); });
  m.attr("is_valid_future_date") =
      fastfn::function({"is_valid_future_date", "", kModule}, {"now"},
                       [](PyObject* const* a) { return window<live::in_futures_window>(a[0]); });
}

// Makes a new list on each call, so two module attributes never share one list and a change made
// to one from Python does not reach another.
py::list texts(std::initializer_list<const char*> items) {
  py::list l;
  for (const char* s : items) l.append(py::str(s));
  return l;
}

}  // namespace

}  // namespace zx::live_feed

using namespace zx;
using namespace zx::live_feed;

// A failing import of what the module binds (the client's token file, the
// settings file) reaches the importer as its own error.
ZX_MODULE(live_feed, m) {
  // Keeps pybind11 from adding generated signatures to docstrings for as long as this object
  // lives, which is until the end of the initialisation.
  py::options options;
  options.disable_function_signatures();
  // Comes first because the bring calls below name no module and rely on this binding; make_names
  // follows so that the names exist before the classes are built.
  modattr::bind(m);
  make_names();
  // The attribute names matter: the code above looks up "sys" and "pd" by these names whenever it
  // runs, so renaming one breaks log_feed_end or the time conversions at the call, not at import.
  for (const char* name : {"json", "sys"}) m.attr(name) = py::module_::import(name);
  m.attr("pd") = py::module_::import("pandas");
  m.attr("np") = py::module_::import("numpy");
  // system_log has to be bound under this name, since log_feed_end looks it up at each call.
  modattr::bring("qzquant.utils.logger", "system_log");
  modattr::bring("zantrix.mod.kelpo.utils.callwire", "qz_api");
  modattr::bring("zantrix.utils.exception", "APIException");

  // Copies for Python readers. decode_decimal uses the C++ constant itself, so assigning to these
  // attributes does not change how times are decoded.
  m.attr("FIXED_YEAR") = live::fixed_year;
  m.attr("FIXED_YEAR_OLD") = live::fixed_year_old;
  // Each name list belongs with the id list after it, position by position: here "ticker" goes
  // with "5", "close" with "11" and "turnover" with "19". A field is added or removed at the same
  // place in both.
  m.attr("STOCK_FIELDS_REMOTE") =
      texts({"ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"});
  m.attr("STOCK_FIELDS_REMOTE_ID") = texts({"5", "1", "7", "8", "9", "11", "13", "19"});
  m.attr("FUTURE_FIELDS_REMOTE") = texts({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                          "out_size", "in_size", "deal_cnt", "open_interest"});
  // The ids are not in ascending order: "19" comes before "14" because turnover comes before
  // out_size. Sorting this list would attach values to the wrong names.
  m.attr("FUTURE_FIELDS_ID") = texts({"1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"});
  m.attr("FUTURE_DAILY_REMOTE") = texts({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                         "open_interest", "settle", "avg_price"});
  // The daily table drops the size and deal counts and ends with open_interest "65", settle "72"
  // and avg_price "54".
  m.attr("FUTURE_DAILY_REMOTE_ID") = texts({"1", "7", "8", "9", "11", "13", "19", "65", "72", "54"});
  m.attr("OPTION_FIELDS_REMOTE") =
      texts({"trade_date", "open", "high", "low", "close", "volume", "volume_num", "turnover", "settle"});
  // Id "18" is called volume_num here but deal_cnt in the futures minute table, so names cannot be
  // carried over from one table to the other by id.
  m.attr("OPTION_FIELDS_REMOTE_ID") = texts({"1", "7", "8", "9", "11", "13", "18", "19", "72"});

  add_functions(m);

  // Built before the stock, future and option requests because each of them is made from it.
  py::object base = make_base_request();
  m.attr("BaseDataRequest") = base;
  m.attr("StockBaseDataRequest") = make_stock_request(base);
  m.attr("LiveFeed") = make_live_feed();
  m.attr("FutureBaseDataRequest") = make_future_request(base);
  m.attr("OptionBaseDataRequest") = make_option_request(base);

  // Texts for help(); the base request keeps its own class text.
  const char* init_text = "instrument 为合约记录；extra_params 为附加参数，data_fix_fn 为补全实时 bar 的函数。";
  // The texts are attached by name, so this comes after the functions and classes have been set on
  // the module.
  docs::apply(m, {{"trans_kelpo_code", "合约 instrument 的行情代码；with_market 为真时带市场前缀。"},
                  {"is_valid_stock_date", "时刻 now 是否在股票的实时行情时段内。"},
                  {"is_valid_future_date", "时刻 now 是否在期货的实时行情时段内。"}});
  docs::apply(m.attr("BaseDataRequest"),
              {{"__init__", init_text},
               {"set_start", "设置请求的开始时间 start。"},
               {"set_end", "设置请求的结束时间 end。"},
               {"handle_daily", "按日 bar 取数；由各类请求实现，这里报 NotImplementedError。"},
               {"handle_minute", "按分钟 bar 取数；由各类请求实现，这里报 NotImplementedError。"}});
  // The classes are fetched back from the module because only base was kept in a variable.
  py::object stock = m.attr("StockBaseDataRequest");
  docs::set(stock, "股票的实时行情请求：经 SDK 服务中转向股票行情服务取当天的分钟或日 bar（XML 应答）。");
  docs::apply(stock, {{"__init__", init_text},
                      {"handle_minute", "按频率字母 freq（\"m\" 为分钟，其余为日）取开始到结束时间的 bar，返回 DataFrame。"},
                      {"handle_daily", "取日 bar：handle_minute(\"d\")。"}});
  py::object feed = m.attr("LiveFeed");
  docs::set(feed, "实时行情请求的执行者：切分时间范围、调用请求的取数操作并重试，记录日志。");
  docs::apply(feed, {{"__init__", "logger 为日志对象，request 为实时行情请求。"},
                     {"get_live_feed", "start 至 end 的实时 bar（date_type 为 \"minute\" 或 \"daily\"），返回 DataFrame。"},
                     {"request_daily_data", "请求的日 bar：request.handle_daily()。"},
                     {"request_minute_data", "请求的分钟 bar：request.handle_minute()。"},
                     {"request_data", "按 type（\"daily\" 或 \"minute\"）取数，失败时重试，第三次失败后报错。"},
                     {"get_cache_data", "缓存中 key 的数据（股票请求总是 None）。"},
                     {"set_cache_data", "把非空的 data 存入缓存 key。"},
                     {"transfer_data", "实时 DataFrame raw_data 的 JSON 字节（trade_date 写成 \"%Y%m%d%H%M%S\" 文本）。"}});
  py::object future = m.attr("FutureBaseDataRequest");
  docs::set(future, "期货的实时行情请求：经 SDK 服务中转向期货行情服务取当天的分钟或日 bar（JSON 应答）。");
  docs::apply(future, {{"__init__", "instrument 为合约记录，extra_params 为附加参数，其余关键字参数原样保留。"},
                       {"handle_minute", "取分钟 bar：corvane_quota(\"m\", 分钟请求参数)。"},
                       {"handle_daily", "取日 bar：corvane_quota(\"d\", 日请求参数)。"},
                       {"corvane_quota", "按 freq（\"m\" 为分钟，其余为日）发送请求参数 params，返回结果行的 DataFrame。"}});
  py::object option = m.attr("OptionBaseDataRequest");
  docs::set(option, "期权的实时行情请求：经 SDK 服务中转向期权行情服务取当天的分钟或日 bar（XML 应答）。");
  docs::apply(option, {{"__init__", init_text},
                       {"gen_params", "fre_type（\"minute\" 或 \"daily\"）的请求参数；其他文本为空字典。"},
                       {"parse_result", "应答字节 return_data 的结果行 DataFrame。"},
                       {"base", "发送关键字参数组成的请求，记录日志，返回 parse_result 的结果。"},
                       {"handle_daily", "取日 bar：base(**gen_params(\"daily\"))。"},
                       {"handle_minute", "取分钟 bar：base(**gen_params(\"minute\"))。"}});
  m.doc() =
      "当天实时行情的请求：股票、期货、期权的分钟与日 bar，经 SDK 服务中转取自行情服务。\n\n"
      "StockBaseDataRequest、FutureBaseDataRequest、OptionBaseDataRequest 为各类请求，LiveFeed 执行请求并重试。";
}
