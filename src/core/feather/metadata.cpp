/*
 * Translates Arrow IPC metadata between flatbuffer bytes and plain structs, in both directions.
 * Decoding enters at decode_message or decode_footer, which check the version first and then hand
 * sub-tables down to the helpers for schemas, fields, types, batches and blocks. Encoding uses the
 * same slot numbers but works from the inside out: strings, vectors and child tables are finished
 * before the table that refers to them is started. A changed slot, type code or struct size
 * therefore has to change on both sides. No state outlives a call.
 */
#include "core/feather/metadata.hpp"

#include <string>

namespace zx::feather {

namespace {

using fb::table;

// Type codes of the Type union.
enum type_code : std::uint8_t {
  // These numbers are stored in files, so they must not be renumbered. The codes for interval,
  // union and map are listed only so that decode_type can reject them by name; encode_type does
  // not produce them.
  t_null = 1,
  t_int = 2,
  t_floating = 3,
  t_binary = 4,
  t_utf8 = 5,
  t_bool = 6,
  t_decimal = 7,
  t_date = 8,
  t_time = 9,
  t_timestamp = 10,
  t_interval = 11,
  t_list = 12,
  t_struct = 13,
  t_union = 14,
  t_fixed_size_binary = 15,
  t_fixed_size_list = 16,
  t_map = 17,
  t_duration = 18,
  t_large_binary = 19,
  t_large_utf8 = 20,
  t_large_list = 21,
};

// Bounds the recursion of field_decoder::decode. Top-level columns have depth 0, so 65 levels in
// all are accepted.
constexpr int max_nesting = 64;

// Being noreturn lets callers end a branch or a switch case with it, as the date case of
// decode_type does, without a return or break after it.
[[noreturn]] void corrupt(const std::string& what) { throw error("corrupt Feather file: " + what); }

// Reads a vector of key/value tables from the given slot, keeping the file's order. An absent
// vector gives an empty result, and an absent key or value becomes an empty string.
key_values decode_key_values(const table& t, int slot) {
  key_values out;
  auto v = t.vector(slot, 4);
  if (!v) return out;
  out.reserve(v->count);
  for (std::size_t i = 0; i < v->count; ++i) {
    const table kv = t.table_at(*v, i);
    out.emplace_back(std::string(kv.str(0).value_or("")), std::string(kv.str(1).value_or("")));
  }
  return out;
}

// The cast relies on time_unit having the file's numbering, 0 to 3, so the range is checked first;
// unit_code is the inverse.
time_unit decode_time_unit(std::int16_t u) {
  if (u < 0 || u > 3) corrupt("unknown time unit " + std::to_string(u));
  return static_cast<time_unit>(u);
}

// Also decodes the index type of a dictionary. An absent width reads as 0 and is rejected like any
// other odd width, while an absent sign flag means unsigned.
data_type decode_int(const table& t) {
  const std::int32_t bits = t.scalar<std::int32_t>(0, 0);
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64)
    corrupt("integer of " + std::to_string(bits) + " bits");
  return data_type::int_(bits, t.scalar<std::uint8_t>(1, 0) != 0);
}

// Maps a type code and its optional parameter table to a data_type. Types without parameters
// ignore the table. Date, time and duration fall back to defaults when it is absent, and the other
// parameterised types go through need() and fail.
data_type decode_type(std::uint8_t code, const std::optional<table>& tt) {
  // Every type but the empty ones needs its table; an empty table stands in
  // for an absent one.
  const auto need = [&]() -> const table& {
    if (!tt) corrupt("type without its parameters");
    return *tt;
  };
  data_type d;
  switch (code) {
    case t_null:
      return data_type::of(type_id::null);
    case t_bool:
      return data_type::of(type_id::boolean);
    case t_binary:
      return data_type::of(type_id::binary);
    case t_utf8:
      return data_type::of(type_id::utf8);
    case t_large_binary:
      return data_type::of(type_id::large_binary);
    case t_large_utf8:
      return data_type::of(type_id::large_utf8);
    case t_list:
      return data_type::of(type_id::list);
    case t_large_list:
      return data_type::of(type_id::large_list);
    case t_struct:
      return data_type::of(type_id::struct_);
    case t_int:
      return decode_int(need());
    case t_floating: {
      const std::int16_t p = need().scalar<std::int16_t>(0, 0);
      if (p < 0 || p > 2) corrupt("unknown floating-point precision " + std::to_string(p));
      // Each precision step doubles the width: 0 gives 16 bits, 1 gives 32 and 2 gives 64.
      return data_type::float_(16 << p);
    }
    case t_decimal: {
      const table& t = need();
      d.id = type_id::decimal;
      d.precision = t.scalar<std::int32_t>(0, 0);
      d.scale = t.scalar<std::int32_t>(1, 0);
      // An absent width means 128 bits; 256 is the only other width accepted.
      d.bit_width = t.scalar<std::int32_t>(2, 128);
      if (d.bit_width != 128 && d.bit_width != 256)
        throw unsupported("decimal of " + std::to_string(d.bit_width) + " bits");
      return d;
    }
    case t_date: {
      // Unit 1, which gives date64, is the default both for an absent table and for an absent slot
      // within it.
      const std::int16_t u = tt ? tt->scalar<std::int16_t>(0, 1) : 1;
      if (u == 0) return data_type::date32();
      if (u == 1) return data_type::date64();
      corrupt("unknown date unit " + std::to_string(u));
    }
    case t_time: {
      d.id = type_id::time;
      d.unit = decode_time_unit(tt ? tt->scalar<std::int16_t>(0, 1) : 1);
      // The width is stored beside the unit, and the two must agree. With both absent, unit 1 and
      // 32 bits pass. Unit 2 with an absent width also reads as 32 bits, but is rejected because
      // it needs 64.
      d.bit_width = tt ? tt->scalar<std::int32_t>(1, 32) : 32;
      const bool small = d.unit == time_unit::second || d.unit == time_unit::milli;
      if (d.bit_width != (small ? 32 : 64))
        corrupt("time of " + std::to_string(d.bit_width) + " bits for its unit");
      return d;
    }
    case t_timestamp: {
      const table& t = need();
      // The unit defaults to 0 here, not to 1 as for time and duration. An absent timezone becomes
      // an empty string, and encode_type in turn leaves the slot out for an empty one.
      return data_type::timestamp(decode_time_unit(t.scalar<std::int16_t>(0, 0)),
                                  std::string(t.str(1).value_or("")));
    }
    case t_duration:
      d.id = type_id::duration;
      // The file stores no width for durations; they take 64 bits whatever the unit.
      d.bit_width = 64;
      d.unit = decode_time_unit(tt ? tt->scalar<std::int16_t>(0, 1) : 1);
      return d;
    case t_fixed_size_binary:
      d.id = type_id::fixed_size_binary;
      d.byte_width = need().scalar<std::int32_t>(0, 0);
      if (d.byte_width < 0) corrupt("negative byte width");
      return d;
    case t_fixed_size_list:
      d.id = type_id::fixed_size_list;
      // For this type byte_width holds the number of child values per list, not a count of bytes.
      // The batch loader multiplies it by the number of lists.
      d.byte_width = need().scalar<std::int32_t>(0, 0);
      if (d.byte_width < 0) corrupt("negative list size");
      return d;
    case t_interval:
      throw unsupported("the interval type is not supported");
    case t_union:
      throw unsupported("the union type is not supported");
    case t_map:
      throw unsupported("the map type is not supported");
    default:
      throw unsupported("unknown or unsupported column type (code " + std::to_string(code) + ")");
  }
}

// Decodes a column with all its descendants. The budget is shared by the whole schema and counts
// down once per field, because tables that point to the same children could otherwise expand a
// small buffer into a huge tree.
struct field_decoder {
  std::size_t budget;

  // Builds one field and recurses into its children. Depth and budget are tested before anything
  // is read, so a hostile or damaged tree stops early.
  field decode(const table& t, int depth) {
    if (depth > max_nesting) corrupt("columns nested too deeply");
    if (budget == 0) corrupt("too many fields for the size of the metadata");
    --budget;
    field f;
    f.name = std::string(t.str(0).value_or(""));
    f.nullable = t.scalar<std::uint8_t>(1, 0) != 0;
    // A flatbuffers union takes two slots: the type code in slot 2 and the table it describes in
    // slot 3.
    f.type = decode_type(t.scalar<std::uint8_t>(2, 0), t.sub(3));
    // For a dictionary column f.type stays the type of the values, while the integer type of the
    // stored indices is kept in index_type. If the file names no index type, the default of
    // dictionary_encoding stands.
    if (auto d = t.sub(4)) {
      dictionary_encoding e;
      e.id = d->scalar<std::int64_t>(0, 0);
      if (auto it = d->sub(1)) e.index_type = decode_int(*it);
      e.ordered = d->scalar<std::uint8_t>(2, 0) != 0;
      if (d->scalar<std::int16_t>(3, 0) != 0) throw unsupported("unknown dictionary kind");
      f.dictionary = e;
    }
    if (auto v = t.vector(5, 4)) {
      f.children.reserve(v->count);
      for (std::size_t i = 0; i < v->count; ++i) f.children.push_back(decode(t.table_at(*v, i), depth + 1));
    }
    // The number of children the type calls for. A struct may have any number, so it is compared
    // with its own count and passes. Lists need exactly one, which lets the batch loader use
    // children[0] without a test, and every other type must have none.
    const std::size_t want = [&]() -> std::size_t {
      switch (f.type.id) {
        case type_id::list:
        case type_id::large_list:
        case type_id::fixed_size_list:
          return 1;
        case type_id::struct_:
          return f.children.size();
        default:
          return 0;
      }
    }();
    if (f.children.size() != want)
      corrupt("column '" + f.name + "' of type " + describe(f.type) + " has " +
              std::to_string(f.children.size()) + " child columns");
    f.metadata = decode_key_values(t, 6);
    return f;
  }
};

// Decodes a schema table found in a buffer of size bytes. The byte order is tested first, since
// the loader reads values in the order they are stored.
schema decode_schema(const table& t, std::size_t size) {
  if (t.scalar<std::int16_t>(0, 0) != 0) throw unsupported("big-endian Feather files are not supported");
  schema s;
  // Each entry of a field vector takes a 4-byte offset, so the buffer size limits how many fields
  // are plausible, with 16 to spare for tiny buffers. A buffer of 1000 bytes allows 250 + 16 = 266
  // fields over all levels.
  field_decoder dec{size / 4 + 16};
  if (auto v = t.vector(1, 4)) {
    s.fields.reserve(v->count);
    for (std::size_t i = 0; i < v->count; ++i) s.fields.push_back(dec.decode(t.table_at(*v, i), 0));
  }
  s.metadata = decode_key_values(t, 2);
  return s;
}

// Decodes the description of a batch: its row count, column nodes, buffer positions and codec.
// Only the row count is range-checked here; nodes and buffers are checked by the batch loader,
// which knows the schema and the body size.
batch_meta decode_batch(const table& t) {
  batch_meta b;
  b.length = t.scalar<std::int64_t>(0, 0);
  if (b.length < 0) corrupt("negative record batch length");
  if (auto v = t.vector(1, 16)) {
    b.nodes.resize(v->count);
    // A node is a 16-byte struct stored inline, with the length at byte 0 and the null count at
    // byte 8. The buffers below have the same shape, with offset and length.
    for (std::size_t i = 0; i < v->count; ++i)
      b.nodes[i] = {t.struct_field<std::int64_t>(*v, i, 16, 0), t.struct_field<std::int64_t>(*v, i, 16, 8)};
  }
  if (auto v = t.vector(2, 16)) {
    b.buffers.resize(v->count);
    for (std::size_t i = 0; i < v->count; ++i)
      b.buffers[i] = {t.struct_field<std::int64_t>(*v, i, 16, 0), t.struct_field<std::int64_t>(*v, i, 16, 8)};
  }
  // No compression table means the buffers are stored plain, so compression keeps its default of
  // none.
  if (auto c = t.sub(3)) {
    const std::int8_t k = c->scalar<std::int8_t>(0, 0);
    if (k == 0)
      b.compression = codec::lz4_frame;
    else if (k == 1)
      b.compression = codec::zstd;
    else
      throw unsupported("unknown body compression codec " + std::to_string(k));
    if (c->scalar<std::int8_t>(1, 0) != 0) throw unsupported("unknown body compression method");
  }
  // An empty vector is accepted, since it describes no variadic buffers.
  if (auto v = t.vector(4, 8); v && v->count)
    throw unsupported("variadic buffers (view types) are not supported");
  return b;
}

// Reads footer blocks, inline structs of 24 bytes: an 8-byte offset, a 4-byte metadata length at
// byte 8, 4 bytes of padding, and the body length at byte 16. An absent vector gives no blocks.
std::vector<block> decode_blocks(const table& t, int slot) {
  std::vector<block> out;
  if (auto v = t.vector(slot, 24)) {
    out.resize(v->count);
    for (std::size_t i = 0; i < v->count; ++i)
      out[i] = {t.struct_field<std::int64_t>(*v, i, 24, 0), t.struct_field<std::int32_t>(*v, i, 24, 8),
                t.struct_field<std::int64_t>(*v, i, 24, 16)};
  }
  return out;
}

// Accepts stored values 3 and 4 only. Stored values start at 0 for V1, so the messages add one: a
// stored 2 is reported as version 3.
void check_version(std::int16_t v) {
  if (v < metadata_v4)
    throw unsupported("Arrow metadata version " + std::to_string(v + 1) + " (before 1.0) is not supported");
  if (v > metadata_v5)
    throw unsupported("Arrow metadata version " + std::to_string(v + 1) + " is newer than this library");
}

// ------------------------------------------------------------------ encoding

using fb::builder;

// Writes the pairs as a vector of tables. Both strings of a pair are created before its table is
// started, because flatbuffers does not allow another object to be built inside an open table.
builder::ref encode_key_values(builder& b, const key_values& kvs) {
  std::vector<builder::ref> items;
  for (const auto& [k, v] : kvs) {
    const auto kr = b.create_string(k);
    const auto vr = b.create_string(v);
    b.start_table();
    b.add_offset(0, kr);
    b.add_offset(1, vr);
    items.push_back(b.end_table());
  }
  return b.create_offset_vector(items);
}

std::int16_t unit_code(time_unit u) { return static_cast<std::int16_t>(u); }

// Shared by integer columns and dictionary index types; it opens and closes its own table, so no
// other table may be open when it is called.
builder::ref encode_int(builder& b, int bits, bool is_signed) {
  b.start_table();
  b.add_scalar<std::int32_t>(0, bits);
  b.add_scalar<std::uint8_t>(1, is_signed ? 1 : 0);
  return b.end_table();
}

// Returns the union code together with its table. A table is written even for types without
// parameters, where it stays empty, so the union's value slot can always be filled.
std::pair<std::uint8_t, builder::ref> encode_type(builder& b, const data_type& t) {
  std::optional<builder::ref> tz;
  // The string has to exist before start_table below, so it is made here and only referred to in
  // the timestamp case.
  if (t.id == type_id::timestamp && !t.timezone.empty()) tz = b.create_string(t.timezone);
  // Integers leave before start_table because encode_int starts a table of its own.
  if (t.id == type_id::integer) return {t_int, encode_int(b, t.bit_width, t.is_signed)};
  b.start_table();
  std::uint8_t code = 0;
  switch (t.id) {
    case type_id::null:
      code = t_null;
      break;
    case type_id::boolean:
      code = t_bool;
      break;
    case type_id::binary:
      code = t_binary;
      break;
    case type_id::utf8:
      code = t_utf8;
      break;
    case type_id::large_binary:
      code = t_large_binary;
      break;
    case type_id::large_utf8:
      code = t_large_utf8;
      break;
    case type_id::list:
      code = t_list;
      break;
    case type_id::large_list:
      code = t_large_list;
      break;
    case type_id::struct_:
      code = t_struct;
      break;
    // Integers have already returned above; the case only completes the switch.
    case type_id::integer:
      break;
    case type_id::floating:
      code = t_floating;
      // The inverse of 16 << p in decode_type: 16 bits give 0, 32 give 1, and any other width is
      // written as 2.
      b.add_scalar<std::int16_t>(0, t.bit_width == 16 ? 0 : t.bit_width == 32 ? 1 : 2);
      break;
    case type_id::decimal:
      code = t_decimal;
      b.add_scalar<std::int32_t>(0, t.precision);
      b.add_scalar<std::int32_t>(1, t.scale);
      b.add_scalar<std::int32_t>(2, t.bit_width);
      break;
    case type_id::date:
      code = t_date;
      b.add_scalar<std::int16_t>(0, t.dunit == date_unit::day ? 0 : 1);
      break;
    case type_id::time:
      code = t_time;
      b.add_scalar<std::int16_t>(0, unit_code(t.unit));
      b.add_scalar<std::int32_t>(1, t.bit_width);
      break;
    case type_id::timestamp:
      code = t_timestamp;
      b.add_scalar<std::int16_t>(0, unit_code(t.unit));
      if (tz) b.add_offset(1, *tz);
      break;
    case type_id::duration:
      code = t_duration;
      b.add_scalar<std::int16_t>(0, unit_code(t.unit));
      break;
    case type_id::fixed_size_binary:
      code = t_fixed_size_binary;
      b.add_scalar<std::int32_t>(0, t.byte_width);
      break;
    case type_id::fixed_size_list:
      code = t_fixed_size_list;
      b.add_scalar<std::int32_t>(0, t.byte_width);
      break;
  }
  return {code, b.end_table()};
}

// Writes a field depth first. The name, type, dictionary, children and metadata are all finished
// before the field's own table is started; moving any of them below start_table would nest objects
// under construction.
builder::ref encode_field(builder& b, const field& f) {
  const auto name = b.create_string(f.name);
  const auto [code, type] = encode_type(b, f.type);
  std::optional<builder::ref> dict;
  if (f.dictionary) {
    const auto it = encode_int(b, f.dictionary->index_type.bit_width, f.dictionary->index_type.is_signed);
    b.start_table();
    b.add_scalar<std::int64_t>(0, f.dictionary->id);
    b.add_offset(1, it);
    b.add_scalar<std::uint8_t>(2, f.dictionary->ordered ? 1 : 0);
    // Kind 0 is the only dictionary kind that field_decoder accepts.
    b.add_scalar<std::int16_t>(3, 0);
    dict = b.end_table();
  }
  std::vector<builder::ref> kids;
  for (const auto& c : f.children) kids.push_back(encode_field(b, c));
  // Written even when there are no children, unlike the dictionary and metadata slots, which are
  // left out when unused.
  const auto children = b.create_offset_vector(kids);
  std::optional<builder::ref> meta;
  if (!f.metadata.empty()) meta = encode_key_values(b, f.metadata);
  b.start_table();
  b.add_offset(0, name);
  b.add_scalar<std::uint8_t>(1, f.nullable ? 1 : 0);
  b.add_scalar<std::uint8_t>(2, code);
  b.add_offset(3, type);
  if (dict) b.add_offset(4, *dict);
  b.add_offset(5, children);
  if (meta) b.add_offset(6, *meta);
  return b.end_table();
}

// Used both for schema messages and for the footer, so the two copies of a schema in a file are
// encoded alike.
builder::ref encode_schema(builder& b, const schema& s) {
  std::vector<builder::ref> fields;
  for (const auto& f : s.fields) fields.push_back(encode_field(b, f));
  const auto fv = b.create_offset_vector(fields);
  std::optional<builder::ref> meta;
  if (!s.metadata.empty()) meta = encode_key_values(b, s.metadata);
  b.start_table();
  b.add_scalar<std::int16_t>(0, 0);  // little-endian
  b.add_offset(1, fv);
  if (meta) b.add_offset(2, *meta);
  return b.end_table();
}

// The counterpart of decode_batch. The codec slot is left out for uncompressed batches, which is
// how the decoder recognises them.
builder::ref encode_batch(builder& b, const batch_meta& m) {
  // Nodes and buffers are flattened into pairs of 64-bit integers, which gives the 16-byte structs
  // of the format. Two nodes of 100 rows with 3 and 0 nulls become 100, 3, 100, 0, passed on as 2
  // elements of 16 bytes aligned to 8.
  std::vector<std::int64_t> nodes;
  for (const auto& n : m.nodes) nodes.insert(nodes.end(), {n.length, n.null_count});
  std::vector<std::int64_t> bufs;
  for (const auto& x : m.buffers) bufs.insert(bufs.end(), {x.offset, x.length});
  const auto nv = b.create_struct_vector(nodes.data(), m.nodes.size(), 16, 8);
  const auto bv = b.create_struct_vector(bufs.data(), m.buffers.size(), 16, 8);
  std::optional<builder::ref> comp;
  if (m.compression != codec::none) {
    b.start_table();
    b.add_scalar<std::int8_t>(0, m.compression == codec::lz4_frame ? 0 : 1);
    b.add_scalar<std::int8_t>(1, 0);
    comp = b.end_table();
  }
  b.start_table();
  b.add_scalar<std::int64_t>(0, m.length);
  b.add_offset(1, nv);
  b.add_offset(2, bv);
  if (comp) b.add_offset(3, *comp);
  return b.end_table();
}

// Wraps a finished header table in the outer message and returns the complete buffer. The kind
// must match the table behind header, because a reader has only that code to tell what the table
// is.
std::vector<std::uint8_t> encode_message(builder& b, header_kind kind, builder::ref header,
                                         std::int64_t body_length) {
  b.start_table();
  b.add_scalar<std::int16_t>(0, metadata_v5);
  b.add_scalar<std::uint8_t>(1, static_cast<std::uint8_t>(kind));
  b.add_offset(2, header);
  b.add_scalar<std::int64_t>(3, body_length);
  return b.finish(b.end_table());
}

}  // namespace

// Decodes one message and fills only the members that belong to its kind. An absent kind reads as
// 0 and ends in the default case.
message_meta decode_message(std::span<const std::uint8_t> buf) {
  const table m = table::root(buf);
  message_meta out;
  out.version = m.scalar<std::int16_t>(0, 0);
  // Checked before the header is touched, so a version with another layout is not misread.
  check_version(out.version);
  out.kind = static_cast<header_kind>(m.scalar<std::uint8_t>(1, 0));
  out.body_length = m.scalar<std::int64_t>(3, 0);
  if (out.body_length < 0) corrupt("negative message body length");
  // May be absent; each supported kind rejects that itself, while an unsupported kind is reported
  // as such either way.
  const auto h = m.sub(2);
  switch (out.kind) {
    case header_kind::schema:
      if (!h) corrupt("schema message without its schema");
      out.schema_header = decode_schema(*h, buf.size());
      break;
    case header_kind::record_batch:
      if (!h) corrupt("record batch message without its header");
      out.batch = decode_batch(*h);
      break;
    case header_kind::dictionary_batch: {
      if (!h) corrupt("dictionary message without its header");
      out.dictionary_id = h->scalar<std::int64_t>(0, 0);
      // A dictionary batch wraps an ordinary record batch whose single column holds the
      // dictionary's values.
      const auto data = h->sub(1);
      if (!data) corrupt("dictionary message without its data");
      out.batch = decode_batch(*data);
      out.is_delta = h->scalar<std::uint8_t>(2, 0) != 0;
      break;
    }
    default:
      throw unsupported("message of unsupported kind " + std::to_string(static_cast<int>(out.kind)));
  }
  return out;
}

// The footer carries its own schema and the positions of all blocks. The blocks are returned as
// stored; file_reader::read_message checks them against the file.
footer_meta decode_footer(std::span<const std::uint8_t> buf) {
  const table f = table::root(buf);
  footer_meta out;
  out.version = f.scalar<std::int16_t>(0, 0);
  check_version(out.version);
  const auto s = f.sub(1);
  if (!s) corrupt("footer without a schema");
  out.file_schema = decode_schema(*s, buf.size());
  out.dictionaries = decode_blocks(f, 2);
  out.record_batches = decode_blocks(f, 3);
  return out;
}

std::vector<std::uint8_t> encode_schema_message(const schema& s) {
  builder b;
  const auto h = encode_schema(b, s);
  // A schema message has no body, hence the length of 0.
  return encode_message(b, header_kind::schema, h, 0);
}

std::vector<std::uint8_t> encode_batch_message(const batch_meta& m, std::int64_t body_length) {
  builder b;
  const auto h = encode_batch(b, m);
  return encode_message(b, header_kind::record_batch, h, body_length);
}

// The batch table is finished first, then the dictionary table that refers to it, then the message
// around both.
std::vector<std::uint8_t> encode_dictionary_message(std::int64_t id, const batch_meta& m,
                                                    std::int64_t body_length, bool is_delta) {
  builder b;
  const auto data = encode_batch(b, m);
  b.start_table();
  b.add_scalar<std::int64_t>(0, id);
  b.add_offset(1, data);
  b.add_scalar<std::uint8_t>(2, is_delta ? 1 : 0);
  const auto h = b.end_table();
  return encode_message(b, header_kind::dictionary_batch, h, body_length);
}

// Writes the footer that decode_footer reads: schema, dictionary blocks and record batch blocks in
// slots 1 to 3. The block vectors are built before the footer table is started.
std::vector<std::uint8_t> encode_footer(const schema& s, const std::vector<block>& dictionaries,
                                        const std::vector<block>& batches) {
  builder b;
  const auto sr = encode_schema(b, s);
  const auto blocks = [&](const std::vector<block>& v) {
    // Members are copied one by one into zeroed memory, so bytes 12 to 15 of each struct, the
    // padding, are written as zeros whatever the layout of block in memory.
    std::vector<std::uint8_t> raw(v.size() * 24, 0);
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::memcpy(raw.data() + 24 * i, &v[i].offset, 8);
      std::memcpy(raw.data() + 24 * i + 8, &v[i].metadata_length, 4);
      std::memcpy(raw.data() + 24 * i + 16, &v[i].body_length, 8);
    }
    return b.create_struct_vector(raw.data(), v.size(), 24, 8);
  };
  const auto dv = blocks(dictionaries);
  const auto rv = blocks(batches);
  b.start_table();
  b.add_scalar<std::int16_t>(0, metadata_v5);
  b.add_offset(1, sr);
  b.add_offset(2, dv);
  b.add_offset(3, rv);
  return b.finish(b.end_table());
}

}  // namespace zx::feather
