// zantrix.mod.stock.inquiry_desk: the research data API.  Its import brings
// the outside names in a fixed order, builds the one data proxy around the
// process-wide QuickFeed, defines the functions (argument checks applied
// through the package's `accepts`) and sets __all__.
#include <pybind11/pybind11.h>

#include "common/docs.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "mod/stock/inquiry_desk.hpp"

namespace zx::inquiry_desk {

py::object global(const char* name) { return modattr::get(name); }

// Python's truth test can itself raise, as it does for a DataFrame. That error is passed on
// instead of being read as true or false.
bool truth(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Texts are parsed to find an offset, while objects are judged by having both utcoffset and
// tzinfo. None, plain dates and other values without those attributes pass through untouched.
void refuse_zoned(py::handle value, const char* arg) {
  if (value.is_none()) return;
  py::object zone;
  if (PyUnicode_Check(value.ptr())) {
    // A text may carry an offset ("...+08:00", "...Z"); one that does not
    // parse is left to the code that reads it, with that code's error.
    PyObject* ts = PyObject_CallOneArg(global("pd").attr("Timestamp").ptr(), value.ptr());
    if (!ts) {
      // The parse error has to be cleared before returning, or later Python calls would run with
      // an exception still pending.
      PyErr_Clear();
      return;
    }
    zone = py::reinterpret_steal<py::object>(ts).attr("tzinfo");
  } else if (PyObject_HasAttrString(value.ptr(), "utcoffset") && PyObject_HasAttrString(value.ptr(), "tzinfo")) {
    if (py::getattr(value, "tzinfo").is_none()) return;
    // An object can carry a tzinfo and still report no offset. Python treats such a time as naive,
    // and so does the test below, because zone is then None.
    zone = value.attr("utcoffset")();
  } else {
    return;
  }
  if (zone.is_none()) return;
  // The stores keep naive Beijing wall-clock times: a zoned time would be
  // compared on another clock and silently answer nothing.
  py::object text = py::str("{} 不能带时区, 请传入不带时区的北京时间: {!r}").attr("format")(arg, value);
  PyErr_SetObject(global("QZInvalidArgument").ptr(), text.ptr());
  throw py::error_already_set();
}

namespace {

// Copies one name from another module onto this one, under a different name if `as` is given. The
// functions later find it through global.
void bring(py::module_& m, const char* module, const char* name, const char* as = nullptr) {
  m.attr(as ? as : name) = py::module_::import(module).attr(name);
}

// accepts(spec, ...)(fn), the wrapper bound under the function's name.
void define(py::module_& m, const char* name, py::object fn, py::tuple specs) {
  // Without specs the function is bound bare, so its arguments reach it unchecked.
  if (specs.empty()) {
    m.attr(name) = fn;
    return;
  }
  // The wrapper replaces the plain function on the module, so calls from other functions through
  // global("get_price_future") are checked as well. accepts is read from the module and must have
  // been brought in first.
  py::object check = m.attr("accepts")(*specs);
  m.attr(name) = check(fn);
}

// Makes a new validator for each date argument, and needs DateValidator to be on the module
// already.
py::object date_check(py::module_& m) { return m.attr("DateValidator")(); }

}  // namespace

// Sets the module up in dependency order: the binding that global relies on, the imported names,
// the shared proxy, the functions, and last __all__ and the docs. Moving a define above the
// accepts or DateValidator imports would make the module fail to load.
void init(py::module_& m) {
  modattr::bind(m);
  m.attr("re") = py::module_::import("re");
  m.attr("six") = py::module_::import("six");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("datetime") = py::module_::import("datetime");
  m.attr("np") = py::module_::import("numpy");
  // Loads NumPy's C function table during import, so pybind11's array types find it ready in later
  // calls.
  py::detail::npy_api::get();
  bring(m, "zantrix.mod.stock.data.data_proxy", "DataProxy");
  bring(m, "zantrix.mod.stock.data.quick_feed", "QuickFeed");
  keep_own_trading_date(m.attr("QuickFeed"));
  bring(m, "qzquant.utils.exception", "QZInvalidArgument");
  bring(m, "zantrix.mod.kelpo.utils.compat", "pd_Panel");
  bring(m, "zantrix.mod.kelpo.utils.pyvalid", "accepts");
  bring(m, "zantrix.mod.kelpo.utils.pyvalid", "DateValidator");
  bring(m, "zantrix.mod.kelpo.research.inquiry_desk", "get_price");
  bring(m, "zantrix.mod.kelpo.research.inquiry_desk", "get_trade_days");
  bring(m, "zantrix.mod.stock.utils.const", "FUTURES_DAILY_FIELDS");
  bring(m, "zantrix.mod.stock.utils.const", "FUTURES_MINUTE_FIELDS");
  bring(m, "qzquant.environment", "Environment");
  // The translator is bound as `_`, the name under which the error paths of get_futures_info and
  // get_futures_dominate look it up.
  bring(m, "zantrix.mod.stock.utils.i18n", "gettext", "_");
  // Built once per import and shared: the look-ups fetch it by name at each call, so replacing
  // this attribute redirects them all to the new proxy.
  m.attr("data_proxy") = m.attr("DataProxy")(m.attr("QuickFeed")());

  // The built-in type objects belong to the interpreter, so they are borrowed, which adds a
  // reference instead of taking over one that is not ours.
  py::object str = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::object list = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
  py::object integer = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
  // This pair is for arguments that take either a single code or a list of codes, such as the
  // symbol of get_dividend_information.
  py::tuple codes = py::make_tuple(str, list);

  define(m, "get_price_future", make_get_price_future(),
         py::make_tuple(codes, date_check(m), date_check(m), str));
  define(m, "get_price_stock", make_get_price_stock(), py::tuple());
  define(m, "get_candle_stick_future", make_get_candle_stick_future(), py::tuple());
  define(m, "operate_index", make_operate_index(), py::tuple());
  define(m, "minute_step_process", make_minute_step_process(), py::tuple());
  define(m, "get_trade_minutes", make_get_trade_minutes(), py::tuple());
  define(m, "day_step_process", make_day_step_process(), py::tuple());
  define(m, "generate_pd_data", make_generate_pd_data(), py::tuple());
  define(m, "get_wek_interval", make_get_wek_interval(), py::tuple());
  define(m, "get_mon_interval", make_get_mon_interval(), py::tuple());
  define(m, "get_yea_interval", make_get_yea_interval(), py::tuple());
  define(m, "get_future_code", make_get_future_code(), py::make_tuple(str, date_check(m)));
  define(m, "get_futures_info", make_get_futures_info(), py::make_tuple(str, date_check(m)));
  // The specs stand in argument order: symbol, date, seq. The integer spec says nothing about
  // sign, so the function itself rejects a negative seq.
  define(m, "get_futures_dominate", make_get_futures_dominate(), py::make_tuple(str, date_check(m), integer));
  define(m, "get_all_securities", make_get_all_securities(), py::make_tuple(str, date_check(m)));
  // The fields spec is a list, while the function's own default is None, which selects the three
  // standard payout columns.
  define(m, "get_dividend_information", make_get_dividend_information(),
         py::make_tuple(codes, date_check(m), date_check(m), list));
  define(m, "get_option_code", make_get_option_code(), py::tuple());
  define(m, "get_tick", make_get_tick(), py::make_tuple(codes, date_check(m), date_check(m), list));

  // Only these names come with a star import. Helpers such as operate_index and get_price_stock
  // are bound on the module too, but have to be asked for by name.
  py::list all;
  for (const char* name :
       {"get_price_future", "get_candle_stick_future", "get_futures_dominate", "get_futures_info",
        "get_future_code", "get_all_securities", "get_dividend_information", "get_option_code", "get_tick"})
    all.append(name);
  m.attr("__all__") = all;

  // Runs after the define calls, when the names in this table already exist on the module. A newly
  // defined function needs its own entry here to be described.
  docs::apply(m, {
      {"get_price_future",
       "期货行情：合约 symbol_list（一个或多个）在 start_date 至 end_date 的 bar，步长 fre_step（\"1d\"、\"5m\" 等），\n"
       "字段 fields，复权方式 fq；bar_count 为真时取截至 end_date 的最近 bar_count 根。\n"
       "一个合约返回 DataFrame，多个返回以代码为键的字典。"},
      {"get_price_stock", "股票或指数行情：以代码为键的 DataFrame 字典；fields 必须给出，复权方式 fq 默认前复权。"},
      {"get_candle_stick_future",
       "截至 end_date 的最近 bar_count 根 K 线，步长 fre_step 为 1、5、15、30、60 分钟（\"5m\" 等）、\n"
       "n 天（\"3d\" 等）或 \"week\"、\"month\"、\"year\"；一个代码返回 DataFrame，多个返回字典。"},
      {"operate_index", "把多分钟 bar 的结果 result_frame 换上研究代码看到的时间标签（截至 end_dt），前向填充。"},
      {"minute_step_process", "由 1 分钟 bar 合成多分钟 bar（步长 step），供 get_candle_stick_future 使用。"},
      {"get_trade_minutes", "代码 symbol 最近 count 根 1 分钟 bar 的时间（给出 start_date 时取该区间）。"},
      {"day_step_process", "由日 bar 按日期窗口 date_list（新的在前）合成多日、周、月、年 bar。"},
      {"generate_pd_data", "一个窗口的 bar orgin_data 合成的一行 DataFrame（以窗口最后一根 bar 的时间为索引，列为 show_fields）。"},
      {"get_wek_interval", "截至 dtstr 的最近 n 个周窗口（每个为起止日期）。"},
      {"get_mon_interval", "截至 dtstr 的最近 n 个月窗口（每个为起止日期）。"},
      {"get_yea_interval", "截至 dtstr 的最近 n 个年窗口（每个为起止日期）。"},
      {"get_future_code", "期货品种 underlying_symbol 在 date（默认上一交易日）上市交易的合约列表。"},
      {"get_futures_info", "期货合约或品种 symbol 在 date 的合约信息。"},
      {"get_futures_dominate", "期货品种 symbol 在 date 的主力合约；seq 为 1 时取次主力。"},
      {"get_all_securities", "类型 ty 的全部证券在 date 的列表（DataFrame）。"},
      {"get_dividend_information", "代码 symbol 在 start_date 至 end_date 的分红送转信息，列为 fields。"},
      {"get_option_code", "date 之前最后一个交易日有交易的期权合约，及由合约名得出的月份代码。"},
      {"get_tick", "代码 securities 在 start_date 至 end_date 的 tick 数据，列为 fields。"},
  });
  m.doc() =
      "研究数据 API：价格、K 线、tick、证券列表、期货与期权查询、分红信息，都以 DataFrame 返回。\n\n"
      "主要入口：get_price_future、get_candle_stick_future、get_futures_dominate、get_futures_info、\n"
      "get_future_code、get_all_securities、get_dividend_information、get_option_code、get_tick；\n"
      "数据经 data_proxy（包装 QuickFeed()）读取。";
}

}  // namespace zx::inquiry_desk

// The import entry point hands the fresh module to init, which does the whole setup.
ZX_MODULE(inquiry_desk, m) { zx::inquiry_desk::init(m); }
