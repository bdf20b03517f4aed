// zantrix.mod.stock.data.quick_feed: QuickFeed, the process-wide historical
// data source.  This file builds the class (its members in definition order,
// the singleton and the store table); the operations live in quick_feed/.
#include <pybind11/pybind11.h>

#include "common/docs.hpp"
#include "common/module_init.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"
#include "mod/stock/data/quick_feed/ops.hpp"

namespace py = pybind11;
using namespace zx;
using namespace zx::quick_feed;
using fastarg::opt;

namespace {

// The first column is the key under which init_tables files the store in _frequncy_bars and its
// loader in _frequncy_loader. The second is the name handed to the store's constructor. Names may
// repeat: stock_m and fund_m both pass "minute", each through its own constructor call.
const char* const kBarTable[][2] = {
    {"stock_d", "daily"},           {"stock_m", "minute"},           {"stock_k", "tick"},
    {"futures_d", "daily_futures"}, {"futures_m", "minute_futures"}, {"fund_d", "daily_fund"},
    {"fund_m", "minute"},           {"repo_d", "daily_repo"},        {"repo_m", "minute_repo"},
    {"option_d", "daily_option"},   {"option_m", "minute_option"},
};
// Each name serves twice in init_tables, as the key in _extra_reader and as the argument of
// ExtraBcolzStore, so adding a table takes one entry here.
const char* const kExtraTables[] = {"index_stocks",    "symbol_industry", "concept_stocks",
                                    "industry_stocks", "index_weight",    "mtss",
                                    "money_flow",      "fund_net_value"};

// Returns a reference so that module init can assign the table. The object is null until then, so
// this must be filled before init_tables runs. It is allocated with new and not deleted, because a
// static py::object would drop its reference at process exit, when the interpreter may already be
// gone.
py::object& normalisers() {
  static py::object* table = new py::object();  // "d", "m", "t": made once at load
  return *table;
}

// Builds the table of time converters, each taking one dt and returning a Python int of
// nanoseconds. "d" floors to the day, so 10:30 and 14:00 of one date give the same number, while
// "m" and "t" keep the exact time.
py::object make_normalisers() {
  py::dict out;
  out["d"] = fastfn::function({"normal_d", "", kModule, "时间截断到当天零点的纳秒数"}, {"dt"},
                              [](PyObject* const* a) { return py::int_(floor_day(stamp_ns(a[0]))); });
  py::object exact = fastfn::function({"normal_m", "", kModule, "时间的纳秒数"}, {"dt"},
                                      [](PyObject* const* a) { return py::int_(stamp_ns(a[0])); });
  out["m"] = exact;
  out["t"] = exact;
  // The move hands the dict's own reference to the py::object being returned, with no extra count
  // taken and dropped.
  return std::move(out);
}

void put(py::handle self, PyObject* name, py::handle value) { fields::write(self, name, value); }

}  // namespace

namespace zx::quick_feed {

// Fills the bare instance made by singleton_new. The order matters: the loaders need both the
// finished bars and the dividend cache. It must return self, because singleton_new stores whatever
// _init returns as the class's _instance; returning None would make later constructions yield
// None.
py::object init_tables(args a) {
  py::object self = arg(a[0]);
  py::object os = QF_G("os");
  // An INFO_PATH of "/data" with the default path "stock" gives "/data/stock". By the rule of
  // os.path.join, an absolute path argument replaces INFO_PATH altogether.
  py::object path = os.attr("path").attr("join")(QF_AT(QF_G("setting"), "INFO_PATH"), arg(a[1]));
  put(self, ZX_NAME("_path"), path);
  // makedirs also creates missing parent directories, and the check keeps it from raising when the
  // directory is already there from an earlier run.
  if (!os.attr("path").attr("exists")(path).cast<bool>()) os.attr("makedirs")(path);
  put(self, ZX_NAME("_trading_dates"),
      QF_G("TradingDatesStore")(os.attr("path").attr("join")(path, "trading_dates.bcolz")));

  py::dict bars;
  for (const auto& row : kBarTable) {
    // The key is wrapped in std::string because == on two const char* would compare addresses, not
    // text. Only stock_k gets the tick store; the other rows get the bar store.
    py::object cls =
        std::string(row[0]) == "stock_k" ? QF_G("StockTickBcolzStore") : QF_G("StockBarBcolzStore");
    // _instruments_dict is a class-level property, read again for each row. At this point the
    // instance holds only _path and _trading_dates, so whatever the property evaluates here cannot
    // depend on the fields set further down.
    bars[row[0]] = cls(row[1], QF_AT(self, "_instruments_dict"));
  }
  put(self, ZX_NAME("_frequncy_bars"), bars);
  // py::dict() around an object that is already a dict takes a new reference and makes no copy.
  // The instance therefore shares the module's table, and a change made through one is seen
  // through the other.
  put(self, ZX_NAME("_frequncy_dt_normal"), py::dict(normalisers()));
  // One cache object is shared by the _dividends field and by every loader below, so they all work
  // from the same dividend data.
  py::object dividends = QF_G("PayoutCache")();
  put(self, ZX_NAME("_dividends"), dividends);
  py::dict loaders;
  // Iterating over bars gives the loaders exactly the same keys, so a key such as "fund_d" that
  // finds a store also finds the loader wrapped around that store.
  for (auto item : bars) loaders[item.first] = QF_G("HistoryLoader")(item.second, dividends);
  put(self, ZX_NAME("_frequncy_loader"), loaders);
  py::dict readers;
  for (const char* name : kExtraTables) readers[name] = QF_G("ExtraBcolzStore")(name);
  put(self, ZX_NAME("_extra_reader"), readers);
  return self;
}

}  // namespace zx::quick_feed

namespace {

// __new__(cls, *args, **kwargs): the stored instance, or a bare object
// initialised by _init and stored once that succeeded.
PyObject* singleton_new(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  // nargsf may carry a flag bit beside the count, and the macro strips it. The count covers
  // positional arguments only, with cls among them; keyword values follow them in args.
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if (n < 1) {
    PyErr_SetString(PyExc_TypeError, "QuickFeed.__new__(): not enough arguments");
    return nullptr;
  }
  PyObject* cls = args[0];
  if (!PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "QuickFeed.__new__(X): X is not a type object");
    return nullptr;
  }
  // Looks in the class's own dict, not along its bases, so a subclass does not pick up the
  // instance stored on QuickFeed and gets one of its own. On a hit the other arguments are
  // ignored: a second call with a different path still returns the first object. The dict lookup
  // gives a borrowed reference, hence Py_NewRef.
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
  if (PyObject* hit = PyDict_GetItemWithError(dict, ZX_NAME("_instance"))) return Py_NewRef(hit);
  // A null result means either a missing key or a failed lookup. Only the failure stops here; a
  // missing key goes on to build the instance.
  if (PyErr_Occurred()) return nullptr;
  // object's tp_new raises TypeError for extra arguments when a class overrides __new__, so it
  // gets an empty tuple and the real arguments go to _init. Calling that slot directly also avoids
  // coming back into this function.
  static PyObject* const no_args = PyTuple_New(0);
  PyObject* obj = PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), no_args, nullptr);
  if (!obj) return nullptr;
  PyObject* init = PyObject_GetAttr(obj, ZX_NAME("_init"));
  // Skipping cls shifts the array by one and lowers the count by one, which keeps the keyword
  // values aligned. For QuickFeed(path="x"), args is [cls, "x"] with n = 1, so _init receives zero
  // positional arguments and "x" as the value for path.
  PyObject* made = init ? PyObject_Vectorcall(init, args + 1, n - 1, kwnames) : nullptr;
  Py_XDECREF(init);
  // On success made holds its own reference to the instance, so dropping obj leaves it alive. If
  // _init raised, nothing has been stored, and the next construction starts again from the
  // beginning.
  Py_DECREF(obj);
  if (!made) return nullptr;
  // Setting through the type, not by writing into tp_dict, keeps Python's attribute cache for the
  // class correct. The class takes its own reference and the one in made goes to the caller.
  if (PyObject_SetAttr(cls, ZX_NAME("_instance"), made) < 0) {
    Py_DECREF(made);
    return nullptr;
  }
  return made;
}

// Python calls __init__ after every QuickFeed(...), even when __new__ returned the stored
// instance. Without this no-op the lookup would go on to BaseDataSource and run its __init__ on
// the live object each time.
PyObject* no_init(PyObject*, PyObject* const*, std::size_t, PyObject*) { Py_RETURN_NONE; }

// Needs the base class and the three decorators to be module attributes already, so it must run
// after the imports in the module init.
py::object build_class() {
  pyclass::class_builder b("QuickFeed", kModule, py::make_tuple(QF_G("BaseDataSource")));
  // Covers both decorator forms. With an argument it calls deco(arg)(fn), as in
  // ttllazyval(28800)(fn); with an empty py::object() it calls deco(fn). The test is for a null
  // handle, not Python truth, so py::int_(0) would still count as an argument.
  auto wrap = [&](const char* wrapper, py::object arg, py::object fn) {
    py::object deco = modattr::get(wrapper);
    return arg ? deco(arg)(fn) : deco(fn);
  };
  auto fn = [&](const char* name, auto body) { return fastfn::function(b.meta(name), {"self"}, body); };

  // The constructor is a per-call path (callers construct QuickFeed to reach
  // the one instance): C functions taking any arguments.
  using namedfn::param;
  py::object new_fn = fastfn::raw_function(b.meta("__new__", "进程内唯一的 QuickFeed，首次使用时建立。"),
                                           singleton_new, py::object(),
                                           namedfn::signature({param{"cls"}, param{"args", namedfn::var_positional},
                                                               param{"kwargs", namedfn::var_keyword}}));
  // Python turns __new__ into a static method by itself only when it is a plain Python function.
  // This one is a C function, so it is wrapped by hand, and cls arrives as args[0].
  b.put("__new__", py::module_::import("builtins").attr("staticmethod")(new_fn));
  b.put("__init__", fastfn::raw_function(b.meta("__init__", "接受任意参数，什么也不做。"), no_init,
                                         py::object(),
                                         namedfn::signature({param{"self"}, param{"args", namedfn::var_positional},
                                                             param{"kwargs", namedfn::var_keyword}})));
  // Arguments given to QuickFeed(...) end up here, but only on the construction that creates the
  // instance. The order of names fixes the indices the body reads: self is a[0] and path is a[1],
  // and the methods below follow the same layout.
  b.method("_init", {"self", opt("path", py::str("stock"))}, [](args a) { return init_tables(a); });
  b.put("_instruments",
        wrap("ttllazyval", py::int_(28800), fn("_instruments", [](args a) { return instruments_store(a); })));
  b.put("instrument_dict", wrap("ttllazyval", py::int_(28800),
                                fn("instrument_dict", [](args a) { return instrument_dict(a); })));
  // The getter reads instrument_dict through the instance whenever it runs, so it goes through
  // that property's own wrapper and does not hold on to a dict itself.
  b.put("_instruments_dict", wrap("activedictval", py::object(), fn("_instruments_dict", [](args a) {
                                    return QF_AT(arg(a[0]), "instrument_dict");
                                  })));
  b.method("_get_de_list_date", {"self", "trading_date"}, [](args a) { return get_de_list_date(a); });
  b.method("_convert_int", {"self", "target_dict", "target_mapping"}, [](args a) { return convert_int(a); });
  b.method("_convert_percentage", {"self", "target_dict", "target_mapping"},
           [](args a) { return convert_percentage(a); });
  b.put("instruments_df",
        wrap("lazy_property", py::object(), fn("instruments_df", [](args a) { return instruments_df(a); })));
  b.method("date_instryments", {"self", "date"}, [](args a) { return date_instryments(a); });
  b.method("normalize_instryment", {"self", "order_book_id", opt("ty", py::none())},
           [](args a) { return normalize_instryment(a); });
  b.method("get_bar", {"self", "instrument", "dt", "frequency"}, [](args a) { return get_bar(a); });
  b.method(
      "get_offset_bars", {"self", "order_book_id", "index_dt", "frequency", opt("offset", py::int_(0))},
      [](args a) { return get_offset_bars(a); },
      "获取偏移的bar数据\n\n:param order_book_id:\n:param index_dt: 基准的时间\n:param frequency: 时间频率\n"
      ":param offset: 偏移\n:return:");
  b.method("get_futures_info", {"self", "symbol", "symbol_date"}, [](args a) { return get_futures_info(a); });
  // The five kinds named in this method's docstring are the same words that prefix the keys of
  // kBarTable, such as "futures" in futures_d.
  b.method("get_symbol_type_rough", {"self", "order_book_id"}, [](args a) { return kind_of(a[0], a[1]); });
  // py::str applies Python's str() to a date_type that is not already a string, so None would
  // arrive as the text "None" and not as a missing value.
  b.method("_convert_to_type_bar_obj", {"self", "order_book_id", "date_type"},
           [](args a) { return bar_store(a[0], a[1], py::str(arg(a[2]))); });
  b.method("_covert_to_type_loader_obj", {"self", "order_book_id", "date_type"},
           [](args a) { return loader(a[0], a[1], py::str(arg(a[2]))); });
  b.method("history_window",
           {"self", "symbol", "end_dt", "bar_count", "frequency", "fields", "skip_paused", "fq",
            opt("start_dt", py::none()), opt("fq_date", py::none()), opt("df", py::bool_(true))},
           [](args a) { return history_window(a); });
  // The positional order differs from history_window: there end_dt comes before bar_count, here dt
  // comes after fields. Positional calls cannot be moved from one to the other unchanged.
  b.method("history_bars",
           {"self", "instrument", "bar_count", "frequency", "fields", "dt",
            opt("skip_suspended", py::bool_(false)), opt("include_now", py::bool_(false)),
            opt("adjust_type", py::none()), opt("adjust_orig", py::none())},
           [](args a) { return history_bars(a); });
  b.method("date_range_bars",
           {"self", "instrument", "start_date", "end_date", "frequency", "fields",
            opt("skip_suspended", py::bool_(false)), opt("include_now", py::bool_(false)),
            opt("adjust_type", py::none()), opt("adjust_orig", py::none())},
           [](args a) { return date_range_bars(a); });
  b.method("extra_bar", {"self", "table", "order_book_id", "dt"}, [](args a) { return extra_bar(a); });
  b.method("extra_bars", {"self", "table", "order_book_id", opt("fields", py::none())},
           [](args a) { return extra_bars(a); });
  b.method("extra_history_bars", {"self", "table", "order_book_id", "fields", "length", "end_date"},
           [](args a) { return extra_history_bars(a); });
  b.method("extra_date_range_bars", {"self", "table", "order_book_id", "fields", "start_date", "end_date"},
           [](args a) { return extra_date_range_bars(a); });
  b.method("get_trading_calendar", {"self"}, [](args a) { return get_trading_calendar(a); });
  b.method("get_trading_minutes_for",
           {"self", "instrument", "trading_dt", opt("fill_miss", py::bool_(false))},
           [](args a) { return get_trading_minutes_for(a); });
  b.method("get_pre_trade_date", {"self", "trading_dt"}, [](args a) { return get_pre_trade_date(a); });
  b.method("get_after_trade_date", {"self", "trading_dt"}, [](args a) { return get_after_trade_date(a); });
  b.method("get_trading_date", {"self", "trading_dt"}, [](args a) { return get_trading_date(a); });
  b.put("trading_calendar_nano", wrap("lazy_property", py::object(), fn("trading_calendar_nano", [](args a) {
                                        return trading_calendar_nano(a);
                                      })));
  b.method("available_data_range", {"self", "frequency"}, [](args a) { return available_data_range(a); });
  b.method("get_dividend", {"self", "order_book_id", "dt"}, [](args a) { return get_dividend(a); });
  b.method("get_split", {"self", "order_book_id", "dt"}, [](args a) { return get_split(a); });
  b.method("is_suspended", {"self", "order_book_id", "trading_dates"},
           [](args a) { return is_suspended(a); });
  b.method("is_st", {"self", "order_book_id", "trading_dates"}, [](args a) { return is_st(a); });
  b.method("get_settle_price", {"self", "instrument", "date"}, [](args a) { return get_settle_price(a); });
  b.method("get_close_price", {"self", "instrument", "trade_date"},
           [](args a) { return get_close_price(a); });
  b.method("get_pre_close_price", {"self", "instrument", "trade_date"},
           [](args a) { return get_pre_close_price(a); });
  b.method("get_pre_settle_price", {"self", "instrument", "trade_date"},
           [](args a) { return get_pre_settle_price(a); });
  b.method("get_margin_info", {"self", "instrument"}, [](args a) { return get_margin_info(a); });
  b.method("is_live_feed", {"self", "end_dt"}, [](args a) { return is_live_feed(a); });
  b.method("get_ticks", {"self", "instrument", "start_dt", "end_dt", "fields"},
           [](args a) { return get_ticks(a); });
  b.method(
      "get_merge_ticks", {"self", "order_book_id_list", "trading_date", opt("last_dt", py::none())},
      [](args a) { return get_merge_ticks(a); },
      "获取合并的 ticks\n\n:param order_book_id_list: 合约名列表\n:param trading_date: 交易日\n"
      ":param last_dt: 仅返回 last_dt 之后的时间\n:return: DataFrame");
  b.method("history_ticks", {"self", "instrument", "bar_count", "fields", "dt"},
           [](args a) { return history_ticks(a); });
  b.doc("进程内唯一的历史数据源：按合约类型与频率把请求分到各个 bar、tick 存储，提供日历、价格、\n"
        "停牌与 ST 标志、分红与拆分；QuickFeed(...) 总是返回同一个对象。");
  // Entries are matched by method name, so the keys must repeat the registered spelling, as in
  // date_instryments. get_offset_bars and get_merge_ticks are absent because they carry their text
  // where they are defined.
  b.docs({
      {"date_instryments", "上市期间包含 date 的合约（instruments_df 的行）。"},
      {"normalize_instryment", "按合约表规范化的代码 order_book_id（ty 为合约类型，可省略）。"},
      {"get_bar", "合约 instrument 在 dt、频率 frequency 的一根 bar（取自对应的存储）。"},
      {"get_futures_info", "期货品种 symbol 在 symbol_date 的品种信息，没有时为 None。"},
      {"get_symbol_type_rough", "代码的大类：\"futures\"、\"option\"、\"fund\"、\"repo\" 或 \"stock\"。"},
      {"history_window", "代码 symbol 截至 end_dt 的 bar_count 根（或自 start_dt 起的）复权 bar；df 为真时返回 DataFrame。"},
      {"history_bars", "合约截至 dt 的最近 bar_count 根 bar（框架的数据源接口）。"},
      {"date_range_bars", "合约在 start_date 至 end_date 的 bar（框架的数据源接口）。"},
      {"extra_bar", "附加表 table 中代码在 dt 的一行。"},
      {"extra_bars", "附加表 table 中代码的全部行，列为 fields（None 为全部）。"},
      {"extra_history_bars", "附加表 table 中代码截至 end_date 的最近 length 行。"},
      {"extra_date_range_bars", "附加表 table 中代码在 start_date 至 end_date 的行。"},
      {"get_trading_calendar", "全部交易日。"},
      {"get_trading_minutes_for", "合约在 trading_dt 所属交易日的分钟时间集合（含前一晚的夜盘）。"},
      {"get_pre_trade_date", "trading_dt 之前的上一个交易日（零点时间戳），没有时为 None。"},
      {"get_after_trade_date", "trading_dt 之后的下一个交易日（零点时间戳），没有时为 None。"},
      {"get_trading_date", "时刻 trading_dt 所属的交易日（20:00 之后属于下一交易日）。"},
      {"available_data_range", "可用数据的日期范围：2005 年 1 月 1 日至今年 12 月 31 日。"},
      {"get_dividend", "代码在除权日 dt 的现金分红记录，没有时为 None。"},
      {"get_split", "代码在除权日 dt 的股份拆分倍数，没有时为 None。"},
      {"is_suspended", "代码在各交易日 trading_dates 的停牌标志（元组）。"},
      {"is_st", "代码在交易日 trading_dates 的 ST 标志。"},
      {"get_settle_price", "合约在 date 的结算价，没有 bar 时为 NaN。"},
      {"get_close_price", "合约在 trade_date 的收盘价（没有时取之前的交易日），都没有时为 NaN。"},
      {"get_pre_close_price", "合约上一交易日的收盘价。"},
      {"get_pre_settle_price", "合约上一交易日的结算价。"},
      {"get_margin_info", "合约的保证金类型与多空保证金率。"},
      {"is_live_feed", "当前时刻是否晚于 end_dt（需要实时行情）。"},
      {"get_ticks", "合约在 start_dt 至 end_dt 的 tick，列为 fields。"},
      {"history_ticks", "合约截至 dt 的最近 bar_count 条 tick，列为 fields。"},
  });
  return b.build();
}

}  // namespace

// The order is binding: bind the module, bring in the names, fill the normaliser table, then build
// the class. The names set here are the strings this file asks for through QF_G and modattr::get,
// so renaming one means changing both places.
ZX_MODULE(quick_feed, m) {
  // The setting lasts as long as this object is in scope, so it covers the whole module init and
  // is restored on return.
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);
  for (const char* name : {"os", "re"}) m.attr(name) = py::module_::import(name);
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  modattr::bring("datetime", "datetime");
  m.attr("setting") = py::module_::import("zantrix.mod.kelpo.setting");
  // wrap looks these three up by name while the class is being built, so they must be in place
  // before build_class.
  for (const char* name : {"lazy_property", "ttllazyval", "activedictval"})
    modattr::bring("zantrix.mod.kelpo.utils.shim_kit", name);
  modattr::bring("qzquant.data.base_data_source", "BaseDataSource");
  modattr::bring("zantrix.mod.kelpo.data.instrument_store", "InstrumentStore");
  modattr::bring("zantrix.mod.kelpo.data.trading_dates_store", "TradingDatesStore");
  modattr::bring("zantrix.mod.kelpo.data.extra_bcolz_store", "ExtraBcolzStore");
  modattr::bring("zantrix.mod.stock.data.history_loader", "HistoryLoader");
  modattr::bring("zantrix.mod.kelpo.data._calendar_adapter", "ensure_divider_fdx");
  modattr::bring("zantrix.mod.stock.data.payout_cache", "PayoutCache");
  for (const char* name :
       {"Instrument", "INSTRUMENT_TYPE", "INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"})
    modattr::bring("zantrix.mod.stock.model", name);
  // init_tables picks between these two by name for each row of kBarTable.
  for (const char* name : {"StockBarBcolzStore", "StockTickBcolzStore"})
    modattr::bring("zantrix.mod.stock.data.equity_candle_cache", name);
  // Assigns through the returned reference, before the class is published, so no instance can be
  // created while the table is still null.
  normalisers() = make_normalisers();
  // Importing the module only creates the class. Directories and stores are set up by _init at the
  // first QuickFeed(...) call, so errors from them appear there and not at import.
  m.attr("QuickFeed") = build_class();
  m.doc() =
      "历史数据源 QuickFeed：把 bar、tick、日历、价格、停牌与 ST、分红与拆分的请求分到各个存储，\n"
      "当天的数据由实时 bar 补全。";
}
