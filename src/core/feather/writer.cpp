/*
 * Writes Arrow IPC files: column arrays become record batch messages, followed by a footer that
 * locates them. write_table cuts the columns into chunks with slice and passes each chunk to
 * file_writer. There collect checks an array and lists its buffers, layout places and perhaps
 * compresses them, and write_message emits metadata and body. The position counter in file_writer
 * gives the block offsets for the footer, so finish must come last. Slices and pieces are mostly
 * views, so the caller's buffers must stay alive until the batch is written.
 */
#include "core/feather/writer.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/feather/codec.hpp"
#include "core/feather/reader.hpp"

namespace zx::feather {

namespace {

constexpr std::uint8_t zeros[8] = {};
constexpr std::int64_t alignment = 8;

// Rounds up without adding to n first, so a large n cannot overflow: 8 bits need 1 byte, 9 need 2.
std::int64_t bitmap_bytes(std::int64_t n) { return n / 8 + (n % 8 != 0); }
// Rounds up to the next multiple of 8: 8 stays 8 and 9 becomes 16.
std::int64_t padded(std::int64_t n) { return (n + alignment - 1) / alignment * alignment; }

[[noreturn]] void bad_input(const std::string& what) { throw error("cannot write Feather file: " + what); }

// Bits [start, start + n) of src, moved to start at bit 0 of dst.
void copy_bits(const std::uint8_t* src, std::int64_t start, std::int64_t n, std::uint8_t* dst) {
  // The loop only ever sets bits, so the target must start cleared. This also leaves the unused
  // bits of the last byte zero.
  std::memset(dst, 0, static_cast<std::size_t>(bitmap_bytes(n)));
  for (std::int64_t i = 0; i < n; ++i)
    if (get_bit(src, start + i)) dst[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
}

}  // namespace

// ------------------------------------------------------------------ sinks

void buffered_sink::write(const std::uint8_t* p, std::size_t n) {
  constexpr std::size_t direct = 1 << 16;
  // Large blocks skip the pending buffer to save a copy. What is already pending has to go out
  // first, or the bytes would reach the output out of order.
  if (n >= direct) {
    flush();
    deliver(p, n);
    return;
  }
  pending_.insert(pending_.end(), p, p + n);
  if (pending_.size() >= direct) flush();
}

// Bytes below the threshold stay pending until this is called. If deliver throws, they are still
// pending, because clearing comes after it.
void buffered_sink::flush() {
  if (pending_.empty()) return;
  deliver(pending_.data(), pending_.size());
  pending_.clear();
}

void fd_sink::deliver(const std::uint8_t* p, std::size_t n) {
  // write may take fewer bytes than asked, so the loop advances by what was taken. A call
  // interrupted by a signal is simply repeated.
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "writing the Feather file");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// ------------------------------------------------------------------ slicing

std::uint8_t* arena::allocate(std::size_t n) {
  // A request for 0 bytes still gets a one-byte block, so the result is a real address.
  blocks_.emplace_back(n ? n : 1);
  return blocks_.back().data();
}

// Counts set bits and subtracts them from length. For start 3 and length 80, bits 3 to 7 are taken
// singly to reach a byte boundary, bits 8 to 71 as one word, and bits 72 to 82 singly again.
std::int64_t count_unset(const std::uint8_t* bits, std::int64_t start, std::int64_t length) {
  std::int64_t set = 0;
  std::int64_t i = start;
  const std::int64_t end = start + length;
  for (; i < end && (i & 7); ++i) set += get_bit(bits, i);
  for (; i + 64 <= end; i += 64) {
    std::uint64_t w;
    // The position is only byte-aligned here, hence the memcpy. The byte order of the word does
    // not affect its popcount.
    std::memcpy(&w, bits + (i >> 3), 8);
    set += std::popcount(w);
  }
  for (; i < end; ++i) set += get_bit(bits, i);
  return length - set;
}

namespace {

buffer_view slice_bits(const buffer_view& b, std::int64_t start, std::int64_t n, arena& mem) {
  if (b.size == 0) return b;
  // A slice that starts on a byte boundary needs no copy: start 16 is a view from byte 2. Bits
  // after the n-th in the last byte are then whatever the source holds. Any other start needs its
  // bits shifted into new memory.
  if (start % 8 == 0) return {b.data + start / 8, bitmap_bytes(n)};
  std::uint8_t* out = mem.allocate(static_cast<std::size_t>(bitmap_bytes(n)));
  copy_bits(b.data, start, n, out);
  return {out, bitmap_bytes(n)};
}

// Offsets [start, start + n] rebased to 0; returns the first original offset.
template <typename T>
std::int64_t rebase(const buffer_view& src, std::int64_t start, std::int64_t n, buffer_view& dst,
                    arena& mem) {
  if (src.size == 0) {  // an empty column may come without offsets
    T* out = reinterpret_cast<T*>(mem.allocate(sizeof(T)));
    *out = 0;
    dst = {reinterpret_cast<std::uint8_t*>(out), sizeof(T)};
    return 0;
  }
  const T first = load<T>(src, start);
  // Offsets that already begin at 0 are used in place, as in the first chunk of a column. The view
  // holds n + 1 entries because the last one marks the end of the last value.
  if (first == 0) {
    dst = {src.data + start * static_cast<std::int64_t>(sizeof(T)),
           (n + 1) * static_cast<std::int64_t>(sizeof(T))};
    return 0;
  }
  auto* out = mem.allocate(static_cast<std::size_t>(n + 1) * sizeof(T));
  for (std::int64_t i = 0; i <= n; ++i) {
    const T v = static_cast<T>(load<T>(src, start + i) - first);
    std::memcpy(out + i * static_cast<std::int64_t>(sizeof(T)), &v, sizeof(T));
  }
  dst = {out, (n + 1) * static_cast<std::int64_t>(sizeof(T))};
  return first;
}

}  // namespace

// Cuts rows [start, start + n) out of a column, recursing into children. The result points into
// the array itself or into mem, so both must outlive it.
array slice(const field& f, const array& a, std::int64_t start, std::int64_t n, arena& mem) {
  array s;
  s.length = n;
  if (f.type.id == type_id::null && !f.dictionary) {
    s.null_count = n;
    return s;
  }
  // The nulls are recounted for the slice. With none in range, validity stays empty, which matches
  // the convention that a null_count of 0 needs no bitmap.
  if (a.null_count > 0 && a.validity.size > 0) {
    s.null_count = count_unset(a.validity.data, start, n);
    if (s.null_count > 0) s.validity = slice_bits(a.validity, start, n, mem);
  }
  // This must come before the switch: for an encoded field, f.type describes the dictionary's
  // values, while the array holds indices of index_type.
  if (f.dictionary) {
    const std::int64_t w = f.dictionary->index_type.bit_width / 8;
    s.values = {a.values.data + start * w, n * w};
    return s;
  }
  const data_type& t = f.type;
  switch (t.id) {
    case type_id::null:
      break;
    case type_id::boolean:
      s.values = slice_bits(a.values, start, n, mem);
      break;
    case type_id::binary:
    case type_id::utf8:
    case type_id::large_binary:
    case type_id::large_utf8:
    case type_id::list:
    case type_id::large_list: {
      const bool large = has_large_offsets(t);
      const std::int64_t first = large ? rebase<std::int64_t>(a.offsets, start, n, s.offsets, mem)
                                       : rebase<std::int32_t>(a.offsets, start, n, s.offsets, mem);
      // Read from the rebased offsets, so last is a length and not an end position. With offsets
      // 0, 3, 5, 9, start 1 and n 2, first is 3, the new offsets are 0, 2, 6 and last is 6, so the
      // child slice or the value bytes start at 3 and run for 6.
      const std::int64_t last = large ? load<std::int64_t>(s.offsets, n) : load<std::int32_t>(s.offsets, n);
      if (t.id == type_id::list || t.id == type_id::large_list)
        s.children.push_back(slice(f.children[0], a.children[0], first, last, mem));
      else
        s.values = {a.values.data + first, last};
      break;
    }
    case type_id::fixed_size_list:
      // byte_width is the list size here: with lists of 3, rows 2 to 5 are child elements 6 to 17.
      s.children.push_back(slice(f.children[0], a.children[0], start * t.byte_width, n * t.byte_width, mem));
      break;
    case type_id::struct_:
      for (std::size_t i = 0; i < f.children.size(); ++i)
        s.children.push_back(slice(f.children[i], a.children[i], start, n, mem));
      break;
    default: {
      const std::int64_t w = fixed_width(t);
      s.values = {a.values.data + start * w, n * w};
      break;
    }
  }
  return s;
}

// ------------------------------------------------------------------ writer

file_writer::file_writer(sink& out, schema s, write_options options)
    : out_(out), schema_(std::move(s)), options_(options) {
  static constexpr std::uint8_t head[8] = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  put(head, 8);
  // The returned block is dropped, since the footer lists only dictionaries and batches and
  // carries the schema itself.
  write_message(encode_schema_message(schema_), {}, 0);
}

// All output goes through here, because pos_ must equal the bytes handed to the sink for the block
// offsets to be right.
void file_writer::put(const std::uint8_t* p, std::size_t n) {
  out_.write(p, n);
  pos_ += static_cast<std::int64_t>(n);
}

block file_writer::write_message(const std::vector<std::uint8_t>& fb, const std::vector<piece>& body,
                                 std::int64_t body_length) {
  block b;
  b.offset = pos_;
  // Padding covers the 8-byte prefix and the metadata together, so the body starts on a multiple
  // of 8. For 20 bytes of metadata, padded(28) is 32, meta_len is 24 and 4 zeros follow;
  // metadata_length then records 32, prefix included.
  const std::int64_t meta_len = padded(8 + static_cast<std::int64_t>(fb.size())) - 8;
  const std::uint32_t prefix[2] = {0xFFFFFFFFu, static_cast<std::uint32_t>(meta_len)};
  put(reinterpret_cast<const std::uint8_t*>(prefix), 8);
  put(fb.data(), fb.size());
  put(zeros, static_cast<std::size_t>(meta_len - static_cast<std::int64_t>(fb.size())));
  b.metadata_length = static_cast<std::int32_t>(8 + meta_len);
  // The padding must match layout, which computed the buffer offsets with the same rounding.
  for (const piece& p : body) {
    put(p.data, static_cast<std::size_t>(p.size));
    put(zeros, static_cast<std::size_t>(padded(p.size) - p.size));
  }
  b.body_length = body_length;
  return b;
}

// Appends one node per array, parent before children, and the buffers in the same walk. A reader
// finds them by position alone, so this order is part of the format. With dictionary_values set,
// an encoded field is written as its values instead of its indices.
void file_writer::collect(const field& f, const array& a, bool dictionary_values, batch_meta& meta,
                          std::vector<piece>& pieces) {
  meta.nodes.push_back({a.length, a.null_count});
  const auto add = [&](const buffer_view& b, std::int64_t size) {
    // An empty buffer is still pushed, with size 0, because leaving it out would shift the buffers
    // after it.
    if (size > 0 && b.size < size) bad_input("column '" + f.name + "' has a buffer shorter than its values");
    pieces.push_back({b.data, size});
  };
  const bool dict = f.dictionary && !dictionary_values;
  if (f.type.id == type_id::null && !dict) return;
  if (a.null_count > 0 && a.validity.size == 0)
    bad_input("column '" + f.name + "' has nulls but no validity bitmap");
  add(a.validity, a.null_count > 0 ? bitmap_bytes(a.length) : 0);
  if (dict) {
    add(a.values, a.length * (f.dictionary->index_type.bit_width / 8));
    return;
  }
  const data_type& t = f.type;
  const auto offsets = [&](bool large) -> std::int64_t {
    // Static because pieces keeps its address after the lambda returns. It stands in for the
    // single offset 0 that an empty column may lack.
    static constexpr std::int64_t zero = 0;
    const std::int64_t w = large ? 8 : 4;
    if (a.offsets.size == 0 && a.length == 0) {
      pieces.push_back({reinterpret_cast<const std::uint8_t*>(&zero), w});
      return 0;
    }
    add(a.offsets, (a.length + 1) * w);
    // Starting at 0 lets the last offset serve as the byte size of the values. slice rebases its
    // offsets to satisfy this.
    if ((large ? load<std::int64_t>(a.offsets, 0) : load<std::int32_t>(a.offsets, 0)) != 0)
      bad_input("column '" + f.name + "' has offsets that do not start at 0");
    return large ? load<std::int64_t>(a.offsets, a.length) : load<std::int32_t>(a.offsets, a.length);
  };
  switch (t.id) {
    case type_id::null:
      break;
    case type_id::boolean:
      add(a.values, bitmap_bytes(a.length));
      break;
    case type_id::binary:
    case type_id::utf8:
    case type_id::large_binary:
    case type_id::large_utf8: {
      const std::int64_t end = offsets(has_large_offsets(t));
      add(a.values, end);
      break;
    }
    case type_id::list:
    case type_id::large_list:
      offsets(has_large_offsets(t));
      // Passing false means that a dictionary-encoded child is written as indices, even inside a
      // dictionary's values.
      collect(f.children[0], a.children.at(0), false, meta, pieces);
      break;
    case type_id::fixed_size_list:
      collect(f.children[0], a.children.at(0), false, meta, pieces);
      break;
    case type_id::struct_:
      for (std::size_t i = 0; i < f.children.size(); ++i)
        collect(f.children[i], a.children.at(i), false, meta, pieces);
      break;
    default:
      add(a.values, a.length * fixed_width(t));
      break;
  }
}

// Gives every piece its place in the body (compressing it first when asked)
// and returns the body length.
std::int64_t file_writer::layout(batch_meta& meta, std::vector<piece>& pieces) {
  meta.compression = options_.compression;
  std::int64_t at = 0;
  if (options_.compression == codec::none) {
    for (const piece& p : pieces) {
      // Sizes are recorded without padding while positions advance with it: pieces of 3 and 10
      // bytes go to 0 and 8, and the body is 24 bytes long.
      meta.buffers.push_back({at, p.size});
      at += padded(p.size);
    }
    return at;
  }
  compressed_.clear();
  std::vector<std::int64_t> starts;
  for (const piece& p : pieces) {
    const std::size_t begin = compressed_.size();
    // Each non-empty compressed buffer begins with its uncompressed length as 8 bytes. An empty
    // one gets no prefix and keeps length 0.
    if (p.size > 0) {
      const std::int64_t n = p.size;
      compressed_.insert(compressed_.end(), reinterpret_cast<const std::uint8_t*>(&n),
                         reinterpret_cast<const std::uint8_t*>(&n) + 8);
      compress(options_.compression, options_.level, p.data, static_cast<std::size_t>(p.size), compressed_);
    }
    const auto len = static_cast<std::int64_t>(compressed_.size() - begin);
    meta.buffers.push_back({at, len});
    starts.push_back(static_cast<std::int64_t>(begin));
    at += padded(len);
  }
  // Pointers are taken only now because compressed_ may move while it grows. They stay good until
  // the next layout call clears it, so the message must be written before that.
  for (std::size_t i = 0; i < pieces.size(); ++i)
    pieces[i] = {compressed_.data() + starts[i], meta.buffers[i].length};
  return at;
}

void file_writer::write_dictionary(std::int64_t id, const array& values, bool is_delta) {
  const field* f = find_dictionary_field(schema_, id);
  if (!f) bad_input("no column uses dictionary " + std::to_string(id));
  batch_meta meta;
  meta.length = values.length;
  std::vector<piece> pieces;
  collect(*f, values, true, meta, pieces);
  const std::int64_t body = layout(meta, pieces);
  dictionaries_.push_back(write_message(encode_dictionary_message(id, meta, body, is_delta), pieces, body));
}

void file_writer::write_batch(std::int64_t length, std::span<const array> columns) {
  if (columns.size() != schema_.fields.size()) bad_input("a record batch needs one array per column");
  batch_meta meta;
  meta.length = length;
  std::vector<piece> pieces;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // The message holds one row count for the whole batch, so columns of unequal length cannot be
    // represented.
    if (columns[i].length != length)
      bad_input("column '" + schema_.fields[i].name + "' differs in length from its batch");
    collect(schema_.fields[i], columns[i], false, meta, pieces);
  }
  const std::int64_t body = layout(meta, pieces);
  batches_.push_back(write_message(encode_batch_message(meta, body), pieces, body));
}

void file_writer::finish() {
  if (finished_) return;
  // Set before writing, so a second call adds nothing, even if this one throws midway.
  finished_ = true;
  static constexpr std::uint32_t eos[2] = {0xFFFFFFFFu, 0};
  put(reinterpret_cast<const std::uint8_t*>(eos), 8);
  const auto footer = encode_footer(schema_, dictionaries_, batches_);
  // The end of the file is read backwards: the magic, then the 4-byte footer size before it, then
  // the footer, whose blocks lead to the messages.
  put(footer.data(), footer.size());
  const auto n = static_cast<std::int32_t>(footer.size());
  put(reinterpret_cast<const std::uint8_t*>(&n), 4);
  static constexpr std::uint8_t tail[6] = {'A', 'R', 'R', 'O', 'W', '1'};
  put(tail, 6);
}

void write_table(sink& out, const schema& s, std::span<const array> columns, std::int64_t num_rows,
                 std::span<const dictionary_input> dictionaries, const write_options& options,
                 std::int64_t chunk_rows) {
  if (chunk_rows <= 0) bad_input("the chunk size must be positive");
  if (columns.size() != s.fields.size()) bad_input("one array per column is needed");
  file_writer w(out, s, options);
  // Dictionaries go out before the batches whose indices refer to them.
  for (const auto& d : dictionaries) w.write_dictionary(d.id, d.values);
  arena mem;
  std::vector<array> cols(columns.size());
  // 10 rows in chunks of 4 give batches of 4, 4 and 2. With no rows the loop is skipped, and the
  // file holds the schema and any dictionaries.
  for (std::int64_t start = 0; start < num_rows; start += chunk_rows) {
    const std::int64_t n = std::min(chunk_rows, num_rows - start);
    // The previous chunk has been written by now, so its copied bitmaps and offsets can go. This
    // keeps the extra memory to about one chunk's worth.
    mem.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) cols[i] = slice(s.fields[i], columns[i], start, n, mem);
    w.write_batch(n, cols);
  }
  w.finish();
}

}  // namespace zx::feather
