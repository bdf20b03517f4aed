// The operations of QuickFeed, by area; a[0] is self, then the parameters.
#pragma once

#include "mod/stock/data/quick_feed/shared.hpp"

namespace zx::quick_feed {

using args = PyObject* const*;

// singleton and store table
py::object init_tables(args a);

// bars and history windows
py::object convert_int(args a);
// Like convert_int, it returns the very object it was given, with its values replaced.
py::object convert_percentage(args a);
py::object get_bar(args a);
py::object get_offset_bars(args a);
py::object history_window(args a);
py::object history_bars(args a);
py::object date_range_bars(args a);

// prices and flags
py::object is_suspended(args a);
// Answers None, not False, when the bar has no such entry.
py::object is_st(args a);
py::object get_settle_price(args a);
py::object get_close_price(args a);
py::object get_pre_close_price(args a);
// Differs from get_settle_price in that a failed read falls back to the previous trading day.
py::object get_pre_settle_price(args a);
py::object get_margin_info(args a);
py::object is_live_feed(args a);
py::object get_split(args a);
py::object get_dividend(args a);

// calendar
py::object get_trading_calendar(args a);
py::object trading_calendar_nano(args a);
py::object available_data_range(args a);
// Raises ValueError when the calendar has no fitting day, whereas the two look-ups below answer
// None at its ends.
py::object get_trading_date(args a);
py::object get_pre_trade_date(args a);
py::object get_after_trade_date(args a);
py::object get_trading_minutes_for(args a);

// catalogue
py::object instruments_store(args a);
py::object instrument_dict(args a);
py::object get_de_list_date(args a);
// Builds the frame anew on each call; date_instryments and normalize_instryment read the attribute
// of the same name on self, without calling it.
py::object instruments_df(args a);
py::object date_instryments(args a);
py::object normalize_instryment(args a);
py::object get_futures_info(args a);

// extra tables and ticks
py::object extra_bar(args a);
py::object extra_bars(args a);
py::object extra_history_bars(args a);
py::object extra_date_range_bars(args a);
py::object get_ticks(args a);
py::object get_merge_ticks(args a);
py::object history_ticks(args a);

}  // namespace zx::quick_feed
