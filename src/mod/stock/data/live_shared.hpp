// What the files of zantrix.mod.stock.data.live_feed share: interned names,
// small C-API helpers, the time codes and the reading of answers into frames.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "common/capi.hpp"
#include "core/live/quote_answer.hpp"
#include "core/live/quote_json.hpp"

namespace zx::live_feed {

namespace py = pybind11;

inline constexpr const char* kModule = "zantrix.mod.stock.data.live_feed";

// Interned names, made once at module load.
struct names_t {
  PyObject *extra_params, *instrument, *symbol, *data_fix_fn, *start_date, *end_dates, *type, *qz_api,
      *fields, *fields_id, *symbol_hq, *market_hq, *order_book_id, *corvane_request, *corvane_quota,
      *handle_minute, *handle_daily, *base, *gen_params, *parse_result, *set_start, *set_end, *info, *warn,
      *request_daily_data, *request_minute_data, *request_data, *key_format, *request, *logger,
      *cache_support, *load, *store, *last_symbol_dict, *service, *url, *data, *extra, *ticker, *empty, *hour,
      *minute, *replace, *strftime, *weekday, *value, *minute_text, *daily_text, *stock_text, *ugff;
  PyObject *kw_service_url_data, *kw_extra, *kw_last_symbol_dict, *kw_hour_minute;
};
const names_t& names();
void make_names();

using capi::entry;
using capi::equals;
using capi::get;
using capi::ordinary;
using capi::set;
using capi::steal;
using capi::truthy;

// The module global `name`, one probe of the module dict.
py::object global(PyObject* name);
py::object global(const char* name);

// ---- time codes ----------------------------------------------------------------
// _convert_dt(date_obj, binary)
py::object convert_dt(py::handle date_obj, bool binary);
// The day code ("%Y%m%d") of a text read as a timestamp.
py::object day_code(py::handle value);
// "{freq}({start}-{end})" of the request's range: minute codes for "12289",
// day codes for "16384".
py::object time_range(py::handle request, bool minute);
// The ids of (field, id) pairs joined by ",".
py::object joined_ids(py::handle fields, py::handle fields_id);
py::object trans_kelpo_code(py::handle instrument, bool with_market);

// ---- answers ---------------------------------------------------------------------
enum class completion { none, with_previous, row_only };
enum class later_reading { decimal_minute, general, by_length, json_general };

// The result rows of a read answer as a frame: live rows named from `fields`,
// times boxed, each passed through data_fix_fn as `how` says.
py::object rows_frame(const live::answer& a, py::handle fields, later_reading reading, py::handle data_fix_fn,
                      completion how);

// The frame of an answer read into columns (no completion); nullopt where
// only the rows give the frame pandas makes (read the answer as rows then).
std::optional<py::object> columns_frame(const live::answer_columns& a, py::handle fields);

// The text ids of a field-id list; an entry that is not a text matches
// nothing.
std::vector<std::string> id_list(py::handle fields_id);

// Reads the GB2312 XML answer of the stock and option services.
py::object read_xml_answer(py::handle answer, py::handle fields, py::handle fields_id, int reading,
                           py::handle data_fix_fn);

// Logs "get_live_feed_end" after a relay call.
void log_feed_end(double started, py::handle answer, py::handle trade_type);
double wall_seconds();

// Class factories, in the module's order.
py::object make_base_request();
py::object make_stock_request(py::handle base);
py::object make_future_request(py::handle base);
py::object make_option_request(py::handle base);
py::object make_live_feed();

}  // namespace zx::live_feed
