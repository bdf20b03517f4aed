// Test-only module: the Feather library from Python, before any deliverable
// uses it.  read_feather / write_feather are the pandas face; _dump shows a
// file's decoded columns as buffers, for checks against Arrow's own files.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/errors.hpp"
#include "common/feather_frame.hpp"
#include "core/feather/reader.hpp"
#include "core/feather/writer.hpp"

#include <algorithm>
#include <cstring>

namespace py = pybind11;
using namespace zx;

namespace {

// The switch has no default, which lets a compiler warn when a new unit is added without a text.
// The empty text is reached just for a value outside the enum.
const char* unit_text(feather::time_unit u) {
  switch (u) {
    case feather::time_unit::second:
      return "SECOND";
    case feather::time_unit::milli:
      return "MILLISECOND";
    case feather::time_unit::micro:
      return "MICROSECOND";
    case feather::time_unit::nano:
      return "NANOSECOND";
  }
  return "";
}

// The type in the form of Arrow's integration JSON files.
py::dict type_dict(const feather::data_type& t) {
  using feather::type_id;
  // Besides the name, an entry holds just the parameters its type has. Child types are not listed
  // here; field_dict adds them, since they belong to the field.
  py::dict d;
  switch (t.id) {
    case type_id::null:
      d["name"] = "null";
      break;
    case type_id::boolean:
      d["name"] = "bool";
      break;
    case type_id::integer:
      d["name"] = "int";
      d["isSigned"] = t.is_signed;
      d["bitWidth"] = t.bit_width;
      break;
    case type_id::floating:
      d["name"] = "floatingpoint";
      // Width 16 is HALF and 32 is SINGLE; other widths are given as DOUBLE.
      d["precision"] = t.bit_width == 16 ? "HALF" : t.bit_width == 32 ? "SINGLE" : "DOUBLE";
      break;
    case type_id::binary:
      d["name"] = "binary";
      break;
    case type_id::utf8:
      d["name"] = "utf8";
      break;
    case type_id::large_binary:
      d["name"] = "largebinary";
      break;
    case type_id::large_utf8:
      d["name"] = "largeutf8";
      break;
    case type_id::fixed_size_binary:
      d["name"] = "fixedsizebinary";
      d["byteWidth"] = t.byte_width;
      break;
    case type_id::date:
      d["name"] = "date";
      d["unit"] = t.dunit == feather::date_unit::day ? "DAY" : "MILLISECOND";
      break;
    case type_id::time:
      d["name"] = "time";
      d["unit"] = unit_text(t.unit);
      d["bitWidth"] = t.bit_width;
      break;
    case type_id::timestamp:
      d["name"] = "timestamp";
      d["unit"] = unit_text(t.unit);
      // The key is left out for a timestamp without a zone, so a test can tell the two kinds apart
      // by its presence.
      if (!t.timezone.empty()) d["timezone"] = t.timezone;
      break;
    case type_id::duration:
      d["name"] = "duration";
      d["unit"] = unit_text(t.unit);
      break;
    case type_id::decimal:
      d["name"] = "decimal";
      d["precision"] = t.precision;
      d["scale"] = t.scale;
      d["bitWidth"] = t.bit_width;
      break;
    case type_id::list:
      d["name"] = "list";
      break;
    case type_id::large_list:
      d["name"] = "largelist";
      break;
    case type_id::fixed_size_list:
      d["name"] = "fixedsizelist";
      // byte_width does double duty: for a fixed-size list it holds the number of items, so lists
      // of three have 3 here whatever the item's size.
      d["listSize"] = t.byte_width;
      break;
    case type_id::struct_:
      d["name"] = "struct";
      break;
  }
  return d;
}

// A list of pairs, not one dict, keeps the order and any repeated key.
py::list kv_list(const feather::key_values& kvs) {
  py::list out;
  for (const auto& [k, v] : kvs) {
    py::dict d;
    // Decoding is strict: bytes that are not UTF-8 raise UnicodeDecodeError.
    d["key"] = py::bytes(k).attr("decode")("utf-8");
    d["value"] = py::bytes(v).attr("decode")("utf-8");
    out.append(d);
  }
  return out;
}

// Calls itself for the children, so nesting of any depth comes out as nested dicts. A
// dictionary-encoded field shows two types: that of its values under "type" and that of its
// indexes under "indexType".
py::dict field_dict(const feather::field& f) {
  py::dict d;
  d["name"] = py::bytes(f.name).attr("decode")("utf-8");
  d["nullable"] = f.nullable;
  d["type"] = type_dict(f.type);
  py::list kids;
  for (const auto& c : f.children) kids.append(field_dict(c));
  d["children"] = kids;
  if (f.dictionary) {
    py::dict e;
    e["id"] = f.dictionary->id;
    e["indexType"] = type_dict(f.dictionary->index_type);
    e["isOrdered"] = f.dictionary->ordered;
    d["dictionary"] = e;
  }
  if (!f.metadata.empty()) d["metadata"] = kv_list(f.metadata);
  return d;
}

py::object buf(const feather::buffer_view& b) {
  // A missing buffer gives None and a present one of size zero gives empty bytes, so the two stay
  // distinct. The bytes are a copy and do not depend on the file's memory.
  if (!b.data) return py::none();
  return py::bytes(reinterpret_cast<const char*>(b.data), static_cast<std::size_t>(b.size));
}

// Buffers are shown raw, with validity as its packed bits, and children are dumped by recursion.
py::dict array_dict(const feather::array& a) {
  py::dict d;
  d["length"] = a.length;
  d["null_count"] = a.null_count;
  d["validity"] = buf(a.validity);
  d["offsets"] = buf(a.offsets);
  d["values"] = buf(a.values);
  py::list kids;
  for (const auto& c : a.children) kids.append(array_dict(c));
  d["children"] = kids;
  return d;
}

py::dict dump(py::bytes data) {
  // The view points into the Python bytes. The parameter holds them for the whole call, so the
  // reader's input stays valid.
  const std::string_view s = data;
  try {
    feather::file_reader r({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    py::dict out;
    py::dict schema;
    py::list fields;
    for (const auto& f : r.schema().fields) fields.append(field_dict(f));
    schema["fields"] = fields;
    if (!r.schema().metadata.empty()) schema["metadata"] = kv_list(r.schema().metadata);
    out["schema"] = schema;
    py::list batches;
    for (const auto& b : r.batches()) {
      py::dict bd;
      bd["length"] = b.length;
      py::list cols;
      for (const auto& c : b.columns) cols.append(array_dict(c));
      bd["columns"] = cols;
      batches.append(bd);
    }
    out["batches"] = batches;
    py::dict dicts;
    // A dictionary-encoded field may sit at any depth, so the schema tree is walked with a stack
    // of pointers into the reader's schema. The visiting order does not matter, as results are
    // stored by id.
    std::vector<const feather::field*> stack;
    for (const auto& f : r.schema().fields) stack.push_back(&f);
    while (!stack.empty()) {
      const feather::field* f = stack.back();
      stack.pop_back();
      for (const auto& c : f->children) stack.push_back(&c);
      if (!f->dictionary) continue;
      py::list chunks;
      for (const auto& c : r.dictionary(f->dictionary->id).chunks) chunks.append(array_dict(c));
      // Fields that share an id write the same chunks under the same key, so the repeat changes
      // nothing.
      dicts[py::int_(f->dictionary->id)] = chunks;
    }
    out["dictionaries"] = dicts;
    return out;
  } catch (const feather::unsupported& e) {
    // This handler stands before the one for the general error, so that an unsupported feature is
    // told apart from a bad file.
    errors::raise(PyExc_NotImplementedError, e.what());
  } catch (const feather::error& e) {
    errors::raise(PyExc_ValueError, e.what());
  }
}

// The span borrows from data, so the bytes object must outlive it.
std::span<const std::uint8_t> bytes_of(const py::bytes& data) {
  const std::string_view s = data;
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// How a file is laid out: each block with its nodes and buffers, and what
// follows the last message.
py::dict layout(py::bytes data) {
  const auto file = bytes_of(data);
  const std::size_t size = file.size();
  std::int32_t footer_len;
  // An Arrow file ends with the footer, its 4-byte length and the 6-byte magic, hence 10. With
  // 1000 bytes and a footer of 200, the length is at 990 and the footer starts at 790. The input
  // has to be a complete file. memcpy is used because the position need not be aligned.
  std::memcpy(&footer_len, file.data() + size - 10, 4);
  const std::size_t footer_at = size - 10 - static_cast<std::size_t>(footer_len);
  const auto footer = feather::decode_footer(file.subspan(footer_at, static_cast<std::size_t>(footer_len)));
  const auto blocks = [&](const std::vector<feather::block>& bs) {
    py::list out;
    for (const auto& b : bs) {
      std::uint32_t len;
      // A block opens with a 4-byte continuation marker and a 4-byte metadata length, and the
      // message follows. For a block at offset 8, the length is at 12 and the message at 16.
      std::memcpy(&len, file.data() + b.offset + 4, 4);
      const auto m = feather::decode_message(file.subspan(static_cast<std::size_t>(b.offset) + 8, len));
      py::list nodes, buffers;
      for (const auto& n : m.batch.nodes) nodes.append(py::make_tuple(n.length, n.null_count));
      // These offsets count from the start of the message's body, not of the file.
      for (const auto& x : m.batch.buffers) buffers.append(py::make_tuple(x.offset, x.length));
      py::dict d;
      d["offset"] = b.offset;
      d["metadata_length"] = b.metadata_length;
      d["body_length"] = b.body_length;
      // The body length is stored in the footer's block and again in the message; giving both lets
      // a test compare them.
      d["message_body_length"] = m.body_length;
      d["version"] = m.version;
      d["length"] = m.batch.length;
      d["nodes"] = nodes;
      d["buffers"] = buffers;
      d["compression"] = static_cast<int>(m.batch.compression);
      out.append(d);
    }
    return out;
  };
  py::dict out;
  out["version"] = footer.version;
  out["dictionaries"] = blocks(footer.dictionaries);
  out["batches"] = blocks(footer.record_batches);
  // The opening magic is 6 bytes, padded to 8.
  out["head"] = py::bytes(reinterpret_cast<const char*>(file.data()), 8);
  // The 8 bytes just ahead of the footer are where an end-of-stream mark goes, a continuation
  // marker and a zero length.
  out["before_footer"] = py::bytes(reinterpret_cast<const char*>(file.data() + footer_at - 8), 8);
  out["footer_at"] = footer_at;
  return out;
}

// Reads a file and writes the same columns back, batch for batch.
py::bytes rewrite(py::bytes data, int compression) {
  try {
    feather::file_reader r(bytes_of(data));
    feather::vector_sink out;
    // The codec is given by its enum number, the same number layout reports under "compression".
    feather::file_writer w(out, r.schema(), {static_cast<feather::codec>(compression), 0});
    // Slices may take memory from this arena, so it lives until the writer has finished.
    feather::arena mem;
    std::vector<const feather::field*> stack;
    for (const auto& f : r.schema().fields) stack.push_back(&f);
    std::vector<const feather::field*> dict_fields;
    while (!stack.empty()) {
      const feather::field* f = stack.back();
      stack.pop_back();
      if (f->dictionary) dict_fields.push_back(f);
      for (const auto& c : f->children) stack.push_back(&c);
    }
    // The stack walk yields no useful order, so sorting by id fixes the order of the output.
    // Dictionaries are written ahead of the batches whose indexes refer to them.
    std::sort(dict_fields.begin(), dict_fields.end(),
              [](auto* a, auto* b) { return a->dictionary->id < b->dictionary->id; });
    for (const auto* f : dict_fields) {
      // A chunk holds the values themselves, while the field describes indexes into them. The copy
      // without its dictionary makes slice treat the chunk by its value type.
      feather::field values = *f;
      values.dictionary.reset();
      for (const auto& c : r.dictionary(f->dictionary->id).chunks)
        w.write_dictionary(f->dictionary->id, feather::slice(values, c, 0, c.length, mem));
    }
    for (const auto& b : r.batches()) {
      std::vector<feather::array> cols;
      // Columns and top-level fields match by position. The slice runs from 0 over the full
      // length, so no row is dropped.
      for (std::size_t i = 0; i < b.columns.size(); ++i)
        cols.push_back(feather::slice(r.schema().fields[i], b.columns[i], 0, b.length, mem));
      w.write_batch(b.length, cols);
    }
    // Must come before the sink is read, since the file is complete only once finish has run.
    w.finish();
    return py::bytes(reinterpret_cast<const char*>(out.data.data()), out.data.size());
  } catch (const feather::error& e) {
    errors::raise(PyExc_ValueError, e.what());
  }
}

}  // namespace

PYBIND11_MODULE(feather, m) {
  m.def(
      "read_feather",
      [](py::object source, py::object columns) { return feather_frame::read_feather(source, columns); },
      py::arg("source"), py::arg("columns") = py::none());
  // The three options pass through the same settings call as in to_bytes, so None is resolved
  // alike for a file and for bytes.
  m.def(
      "write_feather",
      [](py::object df, py::object dest, py::object compression, py::object level, py::object chunksize) {
        feather_frame::write_feather(df, dest, feather_frame::settings(compression, level, chunksize));
      },
      py::arg("df"), py::arg("dest"), py::arg("compression") = py::none(),
      py::arg("compression_level") = py::none(), py::arg("chunksize") = py::none());
  m.def(
      "to_bytes",
      [](py::object df, py::object compression, py::object level, py::object chunksize) {
        return feather_frame::to_bytes(df, feather_frame::settings(compression, level, chunksize));
      },
      py::arg("df"), py::arg("compression") = py::none(), py::arg("compression_level") = py::none(),
      py::arg("chunksize") = py::none());
  m.def("_dump", &dump, py::arg("data"));
  m.def("_layout", &layout, py::arg("data"));
  m.def("_rewrite", &rewrite, py::arg("data"), py::arg("compression") = 0);
}
