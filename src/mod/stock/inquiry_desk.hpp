// The research data API module, split by job: each file makes the callables
// of a few research functions; inquiry_desk.cpp imports, builds the data
// proxy and binds them in order.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace zx::inquiry_desk {

namespace py = pybind11;

inline constexpr const char* kModule = "zantrix.mod.stock.inquiry_desk";

// A module global, looked up at each call (a monkeypatch takes effect).
py::object global(const char* name);
bool truth(py::handle v);
// Raises QZInvalidArgument naming `arg` when value is a time with a zone (a
// zoned datetime or Timestamp, a text with an offset).
void refuse_zoned(py::handle value, const char* arg);

// Date windows.
py::object make_get_wek_interval();
py::object make_get_mon_interval();
py::object make_get_yea_interval();

// Minute bar relabelling.
py::object make_operate_index();
py::object operate_index(py::handle frame, py::handle end_dt, bool oneminute);
// Whether `fn` is the module's own operate_index (not a replacement).
bool is_own_operate_index(py::handle fn);
// operate_index(DataFrame(values, index=DatetimeIndex(times, name=name),
// columns=columns), end_dt) without making that frame: `values` (rows x
// columns) a fresh array of the caller's, `times` naive and strictly
// ascending, at least one.
py::object operate_index_rows(py::array values, const py::array_t<std::int64_t>& times, py::handle columns,
                              py::handle name, py::handle end_dt);

// Window and minute-step candles.
py::object make_generate_pd_data();
py::object make_day_step_process();
py::object make_get_trade_minutes();
py::object make_minute_step_process();
py::object get_trade_minutes(py::handle symbol, py::handle start_date, py::handle end_date, py::handle count);
py::object day_step_process(py::handle frequency, py::handle date_list, py::handle securities,
                            py::handle fields, py::handle skip_paused, py::handle fq, py::handle bar_count,
                            py::handle is_panel);
py::object interval(int span, py::handle dtstr, py::handle n);

}  // namespace zx::inquiry_desk

namespace zx::inquiry_desk {

// The day a look-up without a date asks about: the execution day before the
// run's trading time (or now, in research), at midnight; a given date cut to
// midnight.
py::object default_day(py::handle date);

py::object make_get_futures_info();
py::object make_get_future_code();
py::object make_get_all_securities();
py::object make_get_tick();

// Price look-ups, dominant contract, options, dividends, candlesticks.
py::object make_get_price_future();
// Keeps the feed class's own get_trading_date (at load, before any
// replacement), so a call reaching it unchanged is recognised.
void keep_own_trading_date(py::handle feed_class);
py::object make_get_price_stock();
py::object make_get_candle_stick_future();
py::object make_get_futures_dominate();
py::object make_get_dividend_information();
py::object make_get_option_code();

}  // namespace zx::inquiry_desk
