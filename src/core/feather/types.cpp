/*
 * Answers questions about a data_type from its id and its width and unit fields, without touching
 * column data. fixed_width, is_var_length and has_large_offsets tell the slicing and writing code
 * which buffer layout a column has, and describe builds the readable name. The functions keep no
 * state, so they can be called in any order.
 */
#include "core/feather/types.hpp"

namespace zx::feather {

int fixed_width(const data_type& t) {
  // The division relies on bit_width being set: int 64 gives 8 and halffloat 16 gives 2, while a
  // type made with data_type::of alone gives 0.
  switch (t.id) {
    case type_id::integer:
    case type_id::floating:
    case type_id::date:
    case type_id::time:
    case type_id::timestamp:
    case type_id::duration:
    case type_id::decimal:
      return t.bit_width / 8;
    case type_id::fixed_size_binary:
      return t.byte_width;
    // Booleans land here because their values are bits. So does fixed_size_list, whose byte_width
    // is an element count and not a width in bytes.
    default:
      return 0;
  }
}

bool is_var_length(const data_type& t) {
  return t.id == type_id::binary || t.id == type_id::utf8 || t.id == type_id::large_binary ||
         t.id == type_id::large_utf8;
}

// True means 64-bit offsets. Callers ask only about types that have offsets, since false covers
// both 32-bit offsets and none at all.
bool has_large_offsets(const data_type& t) {
  return t.id == type_id::large_binary || t.id == type_id::large_utf8 || t.id == type_id::large_list;
}

namespace {
const char* unit_name(time_unit u) {
  switch (u) {
    case time_unit::second:
      return "s";
    case time_unit::milli:
      return "ms";
    case time_unit::micro:
      return "us";
    case time_unit::nano:
      return "ns";
  }
  return "?";
}
}  // namespace

std::string describe(const data_type& t) {
  switch (t.id) {
    case type_id::null:
      return "null";
    case type_id::boolean:
      return "bool";
    case type_id::integer:
      return (t.is_signed ? "int" : "uint") + std::to_string(t.bit_width);
    case type_id::floating:
      return t.bit_width == 16 ? "halffloat" : t.bit_width == 32 ? "float" : "double";
    case type_id::binary:
      return "binary";
    case type_id::utf8:
      return "string";
    case type_id::large_binary:
      return "large_binary";
    case type_id::large_utf8:
      return "large_string";
    case type_id::fixed_size_binary:
      return "fixed_size_binary[" + std::to_string(t.byte_width) + "]";
    case type_id::date:
      return t.dunit == date_unit::day ? "date32[day]" : "date64[ms]";
    case type_id::time:
      return "time" + std::to_string(t.bit_width) + "[" + unit_name(t.unit) + "]";
    case type_id::timestamp:
      // An empty timezone means a naive timestamp, so the tz part is left out.
      return std::string("timestamp[") + unit_name(t.unit) +
             (t.timezone.empty() ? "" : ", tz=" + t.timezone) + "]";
    case type_id::duration:
      return std::string("duration[") + unit_name(t.unit) + "]";
    case type_id::decimal:
      return "decimal" + std::to_string(t.bit_width) + "(" + std::to_string(t.precision) + ", " +
             std::to_string(t.scale) + ")";
    case type_id::list:
      return "list";
    case type_id::large_list:
      return "large_list";
    case type_id::fixed_size_list:
      return "fixed_size_list[" + std::to_string(t.byte_width) + "]";
    case type_id::struct_:
      return "struct";
  }
  return "?";
}

}  // namespace zx::feather
