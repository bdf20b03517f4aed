/*
 * Walks a futures quote answer once, front to back, with simdjson's on-demand parser and hands the
 * code and the bar cells to a sink as they are met. futures_reader follows the path down to the
 * records of the first "data" element and gives what lies beside it to reader, which parses it
 * through and can copy it out as JSON. Bad syntax throws at once, while a wrong shape travels back
 * up as a shape_fault and is thrown after the last byte is read. Sinks are therefore filled before
 * the answer is judged. row_sink keeps cells per record; column_sink builds columns and gives up
 * by throwing needs_rows when a value does not fit them.
 */
#include "core/live/quote_json.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/live/minute_code.hpp"
#include "core/live/number_text.hpp"

namespace zx::live {

namespace {

namespace od = simdjson::ondemand;

[[noreturn]] void not_json() {
  throw futures_answer_error(futures_answer_error::not_json, "期货行情应答不是JSON");
}

// On-demand parsing reports an error at the step that touches the text, not up front, so each
// accessor's result passes through here before its value is used.
template <class T>
T take(simdjson::simdjson_result<T>&& r) {
  T v;
  if (std::move(r).get(v) != simdjson::SUCCESS) not_json();
  return v;
}

// A key as text.  Most keys hold no escape and are taken as they stand (the
// document's text is checked already); the others are unescaped.
std::string_view key_of(od::field& f) {
  // The view starts just past the opening quote and points into the document's buffer, so it lives
  // no longer than that buffer. The scan has no end test: it relies on the closing quote that
  // simdjson's indexing pass has already required.
  const char* begin = f.key().raw();
  for (const char* p = begin;; ++p) {
    if (*p == '"') return {begin, static_cast<std::size_t>(p - begin)};
    if (*p == '\\') return take(f.unescaped_key());
  }
}

// ---- numbers ---------------------------------------------------------------------
// An integer that fits 64 bits stays one; any other number, a longer integer
// too, is the nearest double and must be finite (so answers have always been
// read: 1e400 and a 400-digit integer are no JSON here).

struct json_number {
  // Tells which one of i, u and d holds the number; the other two stay 0.
  enum kind_t { signed_int, unsigned_int, floating } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  // Integers beyond 2^53 round here: 9007199254740993 becomes 9007199254740992.
  double as_double() const { return kind == signed_int ? double(i) : kind == unsigned_int ? double(u) : d; }
};

json_number read_number(od::value& v) {
  simdjson::ondemand::number n;
  if (v.get_number().get(n) == simdjson::SUCCESS) {
    switch (n.get_number_type()) {
      case od::number_type::signed_integer:
        return {json_number::signed_int, n.get_int64()};
      case od::number_type::unsigned_integer:
        // simdjson gives this type to integers above the signed range, so 5 arrives as signed_int.
        // Callers that want a whole number have to look at both kinds.
        return {json_number::unsigned_int, 0, n.get_uint64()};
      case od::number_type::floating_point_number:
        break;
    }
    return {json_number::floating, 0, 0, n.get_double()};
  }
  // An integer past 64 bits, or no number: the parse as a double checks the
  // syntax and refuses what overflows to infinity.
  return {json_number::floating, 0, 0, take(v.get_double())};
}

// ---- JSON text of a value ------------------------------------------------------------
// What json.loads turns back into the value (big integers as floats).

void put_number(std::string& out, const json_number& n) {
  // The longest texts are 20 characters for a 64-bit integer and 24 for a shortest-form double, so
  // to_chars has room and its error code is not looked at.
  char buf[40];
  std::to_chars_result r;
  if (n.kind == json_number::signed_int) {
    r = std::to_chars(buf, buf + sizeof buf, n.i);
  } else if (n.kind == json_number::unsigned_int) {
    r = std::to_chars(buf, buf + sizeof buf, n.u);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, n.d);
    const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    // 5.0 comes out of to_chars as "5", which would be read back as an integer, so ".0" is added.
    // 1e22 comes out as "1e+22" and stays as it is. Infinity and NaN do not get here, since
    // read_number refuses them.
    if (s.find_first_of(".e") == std::string_view::npos) {  // keep it a float
      out.append(s).append(".0");
      return;
    }
  }
  out.append(buf, r.ptr);
}

void put_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    // char may be signed; without the cast the bytes of a UTF-8 character would compare below 0x20
    // and be escaped one by one. As it is they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out.append("\\u00");
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// ---- reading a value through -------------------------------------------------------
// Every value is read to its end, so that nothing goes unchecked; `out`, when
// given, receives its JSON.  Containers open on a stack of iterators, never by
// recursion; `enclosing` counts the containers around the value.

struct level {
  // Picks the iterator pair in use: o and o_end when true, a and a_end when false. The other pair
  // stays default-constructed and must not be touched.
  bool object = false;
  // False until the loop has looked at the first child. It holds back both the first advance and
  // the first comma.
  bool started = false;
  od::object_iterator o, o_end;
  od::array_iterator a, a_end;
};

// One instance serves many calls: clearing the stack keeps its memory, so passing over many small
// values does not allocate each time. The state belongs to the running call, so consume() must not
// be entered again from within.
class reader {
 public:
  void consume(od::value v, std::size_t enclosing, std::string* out) {
    base_ = enclosing;
    out_ = out;
    stack_.clear();
    visit(v);
    // A scalar is finished by the visit above and leaves the stack empty, so the loop does not run
    // for it.
    while (!stack_.empty()) {
      level& l = stack_.back();
      // The iterator moves on when control is back at this level, that is, after the child pushed
      // above it was popped. All levels share one forward position in the document; advancing
      // right after the visit would pass over a container child unread.
      if (l.started) {
        if (l.object)
          ++l.o;
        else
          ++l.a;
      }
      const bool first = !l.started;
      l.started = true;
      // An empty container ends on its first pass, so [] writes its two brackets and no comma.
      if (l.object ? !(l.o != l.o_end) : !(l.a != l.a_end)) {
        put(l.object ? '}' : ']');
        stack_.pop_back();
        continue;
      }
      if (!first) put(',');
      od::value child;
      if (l.object) {
        // Dereferencing reads the key from the stream, so simdjson allows it once per step; the
        // field is kept in a local for both key and value.
        od::field f = take(*l.o);
        const std::string_view key = key_of(f);
        if (out_) {
          put_string(*out_, key);
          out_->push_back(':');
        }
        child = f.value();
      } else {
        child = take(*l.a);
      }
      visit(child);  // may grow the stack: `l` is not used past here
    }
  }

 private:
  void put(char c) {
    if (out_) out_->push_back(c);
  }

  // Writes a scalar at once but merely opens a container, leaving its children to the loop in
  // consume(). For [1,2] this writes '[', then 1 and 2 on later calls; the comma and ']' come from
  // the loop.
  void visit(od::value& v) {
    switch (take(v.type())) {
      case od::json_type::object: {
        open();
        od::object obj = take(v.get_object());
        level l;
        l.object = true;
        l.o = take(obj.begin());
        l.o_end = take(obj.end());
        stack_.push_back(l);
        put('{');
        return;
      }
      case od::json_type::array: {
        open();
        od::array arr = take(v.get_array());
        level l;
        l.object = false;
        l.a = take(arr.begin());
        l.a_end = take(arr.end());
        stack_.push_back(l);
        put('[');
        return;
      }
      case od::json_type::number: {
        // Read even when nothing is written out: this is what makes 1e400 fail inside a part of
        // the answer that is otherwise ignored. Strings below are unescaped for the same reason.
        const json_number n = read_number(v);
        if (out_) put_number(*out_, n);
        return;
      }
      case od::json_type::string: {
        const std::string_view s = take(v.get_string());
        if (out_) put_string(*out_, s);
        return;
      }
      case od::json_type::boolean: {
        const bool b = take(v.get_bool());
        if (out_) out_->append(b ? "true" : "false");
        return;
      }
      case od::json_type::null:
        // type() goes by the first character, so a word such as nulx also lands in this case and
        // has to be refused here.
        if (!take(v.is_null())) not_json();
        if (out_) out_->append("null");
        return;
    }
    not_json();
  }

  void open() {
    // The 1 stands for the container about to open. For a cell of a record, with 6 containers
    // around it and an empty stack, that container is level 7.
    if (base_ + stack_.size() + 1 > max_nesting) not_json();
  }

  std::vector<level> stack_;
  std::size_t base_ = 0;
  std::string* out_ = nullptr;
};

// ---- the answer's shape --------------------------------------------------------------

enum class shape_fault { none, result, data, code, table, record };

// All shape faults share one reason code; the part named in the message is what tells them apart.
[[noreturn]] void throw_shape(shape_fault f) {
  const char* what = "";
  switch (f) {
    case shape_fault::result:
      what = "\"result\".\"data\"";
      break;
    case shape_fault::data:
      what = "\"data\"的首个元素";
      break;
    case shape_fault::code:
      what = "合约代码(\"4\")";
      break;
    case shape_fault::table:
      what = "K线表(\"table\")";
      break;
    case shape_fault::record:
      what = "K线记录(须为对象)";
      break;
    case shape_fault::none:
      break;
  }
  throw futures_answer_error(futures_answer_error::shape, std::string("期货行情应答缺少") + what);
}

// Depths of the answer's parts: the document is 1, "result" 2, "data" 3, its
// first element 4, "table" 5, a record 6.
constexpr std::size_t record_depth = 6;

// Where the cells of the bars go.  `Sink` provides:
//   reset()                       a new "table": forget the bars so far
//   code(kind, text)              the code ("4")
//   begin_record() / end_record()
//   number(field, double), time(field, ns), none(field, is_time),
//   later(field, is_time, text, text_is_json)
//   unknown(id)                   an id outside the table: the answer fails here
template <class Sink>
class futures_reader {
 public:
  // ids and sink are held by reference and must outlive the reader.
  futures_reader(const std::vector<std::string>& ids, json_time reading, Sink& sink)
      : ids_(ids), reading_(reading), sink_(sink), predicted_(16, 0) {
    // Id "5" is skipped and id "1" is the bar time wherever the table
    // holds them.
    skipped_ = time_ = ids.size() + 1;
    // The default set above is size + 1 because find() answers size for an unknown id. With 12 ids
    // and no "1" among them, time_ is 13 and an unknown key, at 12, is not mistaken for the time.
    // Counting down lets the lowest position win if an id is listed twice, which is also the one
    // find() settles on.
    for (std::size_t p = ids.size(); p-- > 0;) {
      if (ids[p] == "5") skipped_ = p;
      if (ids[p] == "1") time_ = p;
    }
  }

  void read(std::string_view text) {
    // A byte order mark before the document is passed over.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // simdjson reads a little past the end of its input, hence the padded copy. Keys and strings
    // handed to the sink point into this copy or the parser's buffers, so a sink must copy what it
    // keeps.
    const simdjson::padded_string padded(text.data(), text.size());
    od::parser& parser = thread_parser();
    od::document doc = take(parser.iterate(padded));
    const od::json_type root = take(doc.type());
    bool error_seen = false, error_null = false, result_seen = false;
    std::string error_json;
    shape_fault fault = shape_fault::none;
    if (root == od::json_type::object) {
      od::object obj = take(doc.get_object());
      for (auto it = take(obj.begin()), end = take(obj.end()); it != end; ++it) {
        od::field f = take(*it);
        const std::string_view key = key_of(f);
        od::value v = f.value();
        if (key == "error") {
          error_seen = true;
          // A repeated "error" replaces the earlier one; without the clear the two JSON texts
          // would run together.
          error_json.clear();
          error_null = take(v.type()) == od::json_type::null;
          through_.consume(v, 1, error_null ? nullptr : &error_json);
        } else if (key == "result") {
          result_seen = true;
          // The last "result" decides the fault. Bars of an earlier one cannot pass for its own:
          // if the new one has no table a fault is set, and if it has one the sink is reset.
          fault = read_result(v);
        } else {
          through_.consume(v, 1, nullptr);
        }
      }
    } else if (root == od::json_type::array) {
      through_.consume(take(doc.get_value()), 0, nullptr);
    } else {
      read_root_scalar(doc, root);
    }
    // Nothing may follow the document.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) not_json();
    // Must follow the last use of doc, which reads from the parser's buffers. error_json is a
    // string of its own and remains valid.
    release(parser, text.size());

    // The order of these tests is the order of precedence: a missing "error" key comes before a
    // reported error, and a reported error before any fault of shape, even when bars were read.
    if (!error_seen) throw futures_answer_error(futures_answer_error::no_error_key, "期货行情应答缺少\"error\"");
    if (!error_null)
      throw futures_answer_error(futures_answer_error::reported, "期货行情服务报错: " + error_json, error_json);
    if (!result_seen) throw_shape(shape_fault::result);
    if (fault != shape_fault::none) throw_shape(fault);
  }

 private:
  // One parser per thread keeps its buffers for the next answer, unless the
  // answer was a large one.
  static od::parser& thread_parser() {
    thread_local od::parser parser;
    return parser;
  }
  static void release(od::parser& parser, std::size_t size) {
    // The limit is 4194304 bytes, 4 MiB. Assigning a fresh parser frees the grown buffers that the
    // thread would otherwise keep.
    if (size > (std::size_t{1} << 22)) parser = od::parser{};
  }

  // simdjson does not hand out a scalar document as a value, so reader cannot take it and the
  // document's own accessors are used. A well-formed scalar such as 5 passes here and then fails
  // in read() for want of an "error" key.
  static void read_root_scalar(od::document& doc, od::json_type type) {
    switch (type) {
      case od::json_type::number:
        (void)take(doc.get_double());
        return;
      case od::json_type::string:
        (void)take(doc.get_string());
        return;
      case od::json_type::boolean:
        (void)take(doc.get_bool());
        return;
      case od::json_type::null:
        if (!take(doc.is_null())) not_json();
        return;
      default:
        not_json();
    }
  }

  // Returns its verdict instead of throwing, so that read() goes on to check the rest of the
  // document and can still find an "error" key behind "result".
  shape_fault read_result(od::value& v) {
    if (take(v.type()) != od::json_type::object) {
      through_.consume(v, 1, nullptr);
      return shape_fault::result;
    }
    od::object obj = take(v.get_object());
    bool data_seen = false;
    shape_fault fault = shape_fault::none;
    for (auto it = take(obj.begin()), end = take(obj.end()); it != end; ++it) {
      od::field f = take(*it);
      const std::string_view key = key_of(f);
      od::value child = f.value();
      if (key == "data") {
        data_seen = true;
        fault = read_data(child);
      } else {
        through_.consume(child, 2, nullptr);
      }
    }
    return data_seen ? fault : shape_fault::result;
  }

  shape_fault read_data(od::value& v) {
    if (take(v.type()) != od::json_type::array) {
      through_.consume(v, 2, nullptr);
      return shape_fault::data;
    }
    od::array arr = take(v.get_array());
    shape_fault fault = shape_fault::data;  // an empty list
    bool first = true;
    for (auto it = take(arr.begin()), end = take(arr.end()); it != end; ++it) {
      od::value element = take(*it);
      // For [5, {...}] the fault stays at data: a later object does not stand in for a first
      // element of another type.
      if (first && take(element.type()) == od::json_type::object) {
        fault = read_first(element);
      } else {
        through_.consume(element, 3, nullptr);
      }
      first = false;
    }
    return fault;
  }

  shape_fault read_first(od::value& v) {
    od::object obj = take(v.get_object());
    bool code_seen = false, table_seen = false, table_is_list = false;
    shape_fault fault = shape_fault::none;
    for (auto it = take(obj.begin()), end = take(obj.end()); it != end; ++it) {
      od::field f = take(*it);
      const std::string_view key = key_of(f);
      od::value child = f.value();
      if (key == "4") {
        code_seen = true;
        if (take(child.type()) == od::json_type::string) {
          sink_.code(code_value::text, take(child.get_string()));
        } else {
          // A code that is no string is kept as JSON text: the number 600519 becomes "600519" with
          // kind json, which keeps it apart from the string of the same digits.
          std::string json;
          through_.consume(child, 4, &json);
          sink_.code(code_value::json, json);
        }
      } else if (key == "table") {
        table_seen = true;
        // Done before the type is looked at, so a repeated "table" drops the earlier bars even
        // when the new one is no list.
        sink_.reset();
        table_is_list = take(child.type()) == od::json_type::array;
        if (table_is_list)
          fault = read_table(child);
        else
          through_.consume(child, 4, nullptr);
      } else {
        through_.consume(child, 4, nullptr);
      }
    }
    // With several parts wrong, the code is reported before the table, and the table before a bad
    // record.
    if (!code_seen) return shape_fault::code;
    if (!table_seen || !table_is_list) return shape_fault::table;
    return fault;
  }

  // The records in order, up to the first one that ends the reading (no
  // object, an unknown id); the rest is read through.
  shape_fault read_table(od::value& v) {
    od::array arr = take(v.get_array());
    shape_fault fault = shape_fault::none;
    bool ended = false;
    for (auto it = take(arr.begin()), end = take(arr.end()); it != end; ++it) {
      od::value record = take(*it);
      if (ended) {
        through_.consume(record, record_depth - 1, nullptr);
      } else if (take(record.type()) != od::json_type::object) {
        through_.consume(record, record_depth - 1, nullptr);
        fault = shape_fault::record;
        ended = true;
      } else {
        // An unknown id ends the reading but sets no fault: the sink has been told, and row_sink
        // returns it in answer::failure with the bars completed before it.
        ended = !read_record(record);
      }
    }
    return fault;
  }

  // False after an unknown id.
  bool read_record(od::value& v) {
    od::object obj = take(v.get_object());
    sink_.begin_record();
    bool known = true;
    std::size_t k = 0;
    // k also counts keys that are skipped, so it stays the key's place in the record, as find()
    // expects.
    for (auto it = take(obj.begin()), end = take(obj.end()); it != end; ++it, ++k) {
      od::field f = take(*it);
      const std::string_view id = key_of(f);
      od::value value = f.value();
      if (!known) {
        through_.consume(value, record_depth, nullptr);
        continue;
      }
      const std::size_t field = find(id, k);
      // Id "5" is skipped whether or not the table lists it: listed, find() gives skipped_;
      // unlisted, it gives ids_.size(). This has to come before the unknown-id test, which would
      // otherwise end the reading.
      if (field == skipped_ || (field == ids_.size() && id == "5")) {
        through_.consume(value, record_depth, nullptr);
        continue;
      }
      if (field == ids_.size()) {
        known = false;
        sink_.unknown(id);
        through_.consume(value, record_depth, nullptr);
        continue;
      }
      if (field == time_)
        read_time(field, value);
      else
        read_cell(field, value);
    }
    // A record with an unknown id is not ended, so its cells do not become a bar.
    if (known) sink_.end_record();
    return known;
  }

  // The id's position in the table; records mostly repeat their key order,
  // so the position the k-th key had last time is tried first.
  std::size_t find(std::string_view id, std::size_t k) {
    if (k < predicted_.size()) {
      const std::size_t p = predicted_[k];
      // The guess is compared with the id before it is used, so a changed key order costs a scan
      // and not a wrong field. The bound covers an empty id table, where the initial guess 0 is
      // out of range.
      if (p < ids_.size() && same(ids_[p], id)) return p;
    }
    std::size_t p = 0;
    while (p < ids_.size() && !same(ids_[p], id)) ++p;
    // Misses are not stored, and keys past the 16th have no slot and are scanned for each time.
    if (k < predicted_.size() && p < ids_.size()) predicted_[k] = p;
    return p;
  }

  static bool same(const std::string& a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  // float(value): numbers and bools convert, numeric texts as float() reads
  // them; null and containers do not.
  void read_cell(std::size_t field, od::value& v) {
    switch (take(v.type())) {
      case od::json_type::number:
        return sink_.number(field, read_number(v).as_double());
      case od::json_type::boolean:
        return sink_.number(field, take(v.get_bool()) ? 1.0 : 0.0);
      case od::json_type::string: {
        const std::string_view s = take(v.get_string());
        const float_read r = read_float(s);
        if (r.v == verdict::ok) return sink_.number(field, r.value);
        // Text that read_float cannot settle is passed on unchanged for a later reader; text it
        // refuses becomes an empty cell.
        if (r.v == verdict::undecided) return sink_.later(field, false, s, false);
        return sink_.none(field, false);
      }
      default:
        through_.consume(v, record_depth, nullptr);
        return sink_.none(field, false);
    }
  }

  void read_time(std::size_t field, od::value& v) {
    const od::json_type type = take(v.type());
    if (reading_ == json_time::binary) {
      // Only whole numbers are minute codes.
      std::optional<minute> m;
      // A fraction or exponent makes the number floating, and that kind, like a negative integer,
      // leaves m empty: the cell is then none, not an error.
      if (type == od::json_type::number) {
        const json_number n = read_number(v);
        if (n.kind == json_number::unsigned_int) m = decode_binary(n.u);
        if (n.kind == json_number::signed_int && n.i >= 0) m = decode_binary(static_cast<std::uint64_t>(n.i));
      } else {
        through_.consume(v, record_depth, nullptr);
      }
      if (m) return sink_.time(field, to_ns(*m));
      return sink_.none(field, true);
    }
    // The decimal text of the value.
    std::string_view text;
    // Room for 20 characters, the longest being 18446744073709551615 and -9223372036854775808.
    char digits[24];
    std::string json;
    if (type == od::json_type::string) {
      text = take(v.get_string());
    } else if (type == od::json_type::number) {
      const json_number n = read_number(v);
      // A floating time is not parsed as a compact time: 20240105.0 goes on as the JSON text
      // "20240105.0", while the integer 20240105 is turned into digits and treated like a string.
      if (n.kind == json_number::floating) {
        put_number(json, n);
        return sink_.later(field, true, json, true);
      }
      const auto r = n.kind == json_number::signed_int ? std::to_chars(digits, digits + sizeof digits, n.i)
                                                       : std::to_chars(digits, digits + sizeof digits, n.u);
      text = std::string_view(digits, static_cast<std::size_t>(r.ptr - digits));
    } else {
      // null, bools and containers go on as their JSON text, so the later reader sees the value
      // and not just a gap.
      through_.consume(v, record_depth, &json);
      return sink_.later(field, true, json, true);
    }
    if (auto ns = parse_compact_time(text)) return sink_.time(field, *ns);
    sink_.later(field, true, text, false);
  }

  const std::vector<std::string>& ids_;
  json_time reading_;
  Sink& sink_;
  reader through_;
  // Lives as long as the reader, so what one record teaches serves the next ones.
  std::vector<std::size_t> predicted_;
  std::size_t skipped_, time_;
};

// ---- sinks ---------------------------------------------------------------------------

// Bars as lists of cells, in each record's key order; a key that repeats
// keeps its first place.
class row_sink {
 public:
  // place_ maps a field to its cell in the current record, npos meaning none yet; used_ lists the
  // fields set there.
  explicit row_sink(std::size_t fields) : place_(fields, npos) {}

  answer out;

  void reset() {
    out.bars.clear();
    // A failure belongs to the table it arose in, so a repeated "table" withdraws it along with
    // the bars.
    out.failure.clear();
  }
  void code(code_value::kind_t kind, std::string_view text) {
    // Replaces instead of appending, which keeps a single code, the last, at codes[0].
    out.codes.assign(1, code_value{kind, std::string(text)});
  }
  void begin_record() {
    bar_.cells.clear();
    // Undoes just the entries the last record set, so the cost follows the record's size and not
    // the id table's.
    for (std::size_t f : used_) place_[f] = npos;
    used_.clear();
  }
  // Copied, not moved, so bar_ keeps its memory for the next record.
  void end_record() { out.bars.push_back(bar_); }
  void unknown(std::string_view id) { out.failure = "行情应答含未知字段编号: " + std::string(id); }

  void number(std::size_t field, double v) {
    cell& c = at(field, false);
    c.kind = cell_kind::number;
    c.number = v;
  }
  void time(std::size_t field, std::int64_t ns) {
    cell& c = at(field, true);
    c.kind = cell_kind::time;
    c.ns = ns;
  }
  void none(std::size_t field, bool is_time) { at(field, is_time).kind = cell_kind::none; }
  void later(std::size_t field, bool is_time, std::string_view text, bool is_json) {
    cell& c = at(field, is_time);
    c.kind = cell_kind::later;
    c.text.assign(text);
    c.text_is_json = is_json;
  }

 private:
  static constexpr std::size_t npos = ~std::size_t{0};

  cell& at(std::size_t field, bool is_time) {
    if (place_[field] == npos) {
      place_[field] = bar_.cells.size();
      used_.push_back(field);
      bar_.cells.emplace_back();
    }
    cell& c = bar_.cells[place_[field]];
    // Wipes a repeated field's cell while its place stays: {"7":"x","8":2,"7":3} gives cells 7 and
    // 8 in that order, with 7 holding 3 and nothing left of "x".
    c = cell{};
    c.field = field;
    c.is_time = is_time;
    return c;
  }

  // The 0 is the index into out.codes, so each bar refers to the answer's one code.
  bar bar_{0, {}};
  std::vector<std::size_t> place_, used_;
};

// What only rows carry: the column reading gives way to the row reading.
struct needs_rows {};

class column_sink {
 public:
  explicit column_sink(std::size_t fields) : column_of_(fields, npos) {}

  answer_columns out;

  void reset() {
    out.rows = 0;
    out.columns.clear();
    // Must go together with the clearing of the columns; a stale position would index into an
    // empty list.
    std::fill(column_of_.begin(), column_of_.end(), npos);
  }
  void code(code_value::kind_t kind, std::string_view text) {
    if (kind != code_value::text) throw needs_rows{};
    out.code.assign(text);
  }
  void begin_record() {}
  // Columns whose key this record lacked are left short; slot() or finish() fills them up later.
  void end_record() { ++out.rows; }
  void unknown(std::string_view) { throw needs_rows{}; }

  void number(std::size_t field, double v) {
    answer_columns::column& c = slot(field, false);
    c.numbers.back() = v;
    c.has_value = true;
  }
  void time(std::size_t field, std::int64_t ns) {
    answer_columns::column& c = slot(field, true);
    c.ns.back() = ns;
    c.has_value = true;
  }
  void none(std::size_t field, bool is_time) {
    answer_columns::column& c = slot(field, is_time);
    // The cell is written even though slot() starts a new one as missing: a repeated key may
    // already have put a value there.
    if (is_time)
      c.ns.back() = nat;
    else
      c.numbers.back() = nan;
  }
  void later(std::size_t, bool, std::string_view, bool) { throw needs_rows{}; }

  // Call once after a completed read. With 3 rows, a column last seen in the second record holds 2
  // cells and gets a missing third.
  void finish() {
    for (answer_columns::column& c : out.columns) {
      if (c.is_time)
        c.ns.resize(out.rows, nat);
      else
        c.numbers.resize(out.rows, nan);
    }
  }

 private:
  static constexpr std::size_t npos = ~std::size_t{0};
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  static constexpr std::int64_t nat = std::numeric_limits<std::int64_t>::min();

  // The column's cell of the current record, with the rows before it filled
  // (a key that repeats finds its cell there already).
  answer_columns::column& slot(std::size_t field, bool is_time) {
    if (column_of_[field] == npos) {
      column_of_[field] = out.columns.size();
      out.columns.push_back({field, is_time, false, {}, {}});
    }
    // The reference lasts until the next new column, since push_back may move the list.
    answer_columns::column& c = out.columns[column_of_[field]];
    if (c.is_time)
      extend(c.ns, nat);
    else
      extend(c.numbers, nan);
    return c;
  }

  template <class T>
  void extend(std::vector<T>& v, T missing) {
    // With 2 rows done, a column first seen in the third record has size 0: it is filled to 2 and
    // the push makes 3. If the key repeats there, the size is already rows + 1 and the cell is
    // reused.
    if (v.size() == out.rows + 1) return;
    if (v.size() < out.rows) v.resize(out.rows, missing);
    v.push_back(missing);
  }

  std::vector<std::size_t> column_of_;
};

}  // namespace

// An unknown id comes back in answer::failure, while bad JSON, a reported error and a wrong shape
// leave as futures_answer_error.
answer read_futures_json(std::string_view text, const std::vector<std::string>& ids, json_time reading) {
  row_sink sink(ids.size());
  futures_reader<row_sink>(ids, reading, sink).read(text);
  return std::move(sink.out);
}

std::optional<answer_columns> read_futures_columns(std::string_view text, const std::vector<std::string>& ids,
                                                   json_time reading) {
  column_sink sink(ids.size());
  // needs_rows can cut the walk short before a fault further on is seen. The caller's second
  // reading with read_futures_json starts from the beginning and reports it.
  try {
    futures_reader<column_sink>(ids, reading, sink).read(text);
  } catch (const needs_rows&) {
    return std::nullopt;
  }
  sink.finish();
  // A member of a local is not moved implicitly on return, so without std::move the columns would
  // be copied.
  return std::move(sink.out);
}

}  // namespace zx::live
