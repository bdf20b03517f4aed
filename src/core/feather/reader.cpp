/*
 * Opens an Arrow IPC file and turns its batches into arrays that refer to bytes from a source or
 * to memory the reader owns. The constructors run open, which checks the signatures, decodes the
 * footer, and loads all dictionaries before the record batches, since checking a column's indices
 * needs the full dictionary lengths. For each message a batch_loader walks the schema and takes
 * nodes and buffers in order. Fixed-width values may be left as deferred entries, which
 * copy_values and materialize resolve later through the same source.
 */
#include "core/feather/reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/feather/codec.hpp"

namespace zx::feather {

namespace {

constexpr char magic[] = "ARROW1";
// Leaves out the terminating zero of the literal, which is not part of the file.
constexpr std::size_t magic_size = 6;

// Used for contents that contradict themselves; a file that is cut short or is no Feather file at
// all gets a message of its own in open.
[[noreturn]] void corrupt(const std::string& what) { throw error("corrupt Feather file: " + what); }

// Rounds up to whole bytes: 16 bits take 2 bytes and 17 take 3. Dividing first avoids the overflow
// that adding 7 could cause near the maximum.
std::int64_t bitmap_bytes(std::int64_t n) { return n / 8 + (n % 8 != 0); }

template <typename T>
T read_at(std::span<const std::uint8_t> b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

// Searches depth first, a column before its children, and returns the first match or null. The
// result points into the given vector and is valid only while that stays unchanged.
const field* find_in(const std::vector<field>& fields, std::int64_t id) {
  for (const auto& f : fields) {
    if (f.dictionary && f.dictionary->id == id) return &f;
    if (const field* c = find_in(f.children, id)) return c;
  }
  return nullptr;
}

// Columns may share a dictionary only when their values have one type.
void check_shared_dictionaries(const std::vector<field>& fields, std::vector<const field*>& seen) {
  // Visits the columns in the same order as find_in and compares each dictionary column with all
  // those seen before. Because those that share an id agree in type and children, open may load a
  // dictionary through whichever field it finds first. Names and nullability of the columns
  // themselves may differ.
  for (const auto& f : fields) {
    if (f.dictionary) {
      for (const field* g : seen)
        if (g->dictionary->id == f.dictionary->id && (g->type != f.type || g->children != f.children))
          corrupt("columns '" + g->name + "' and '" + f.name + "' share a dictionary but differ in type");
      seen.push_back(&f);
    }
    check_shared_dictionaries(f.children, seen);
  }
}

// Called on the children of a dictionary column, so the column's own dictionary does not count.
bool has_nested_dictionary(const std::vector<field>& fields) {
  for (const auto& f : fields)
    if (f.dictionary || has_nested_dictionary(f.children)) return true;
  return false;
}

}  // namespace

const field* find_dictionary_field(const schema& s, std::int64_t id) { return find_in(s.fields, id); }

// Turns one record batch (or dictionary batch) message into arrays, checking
// every node and buffer against the schema and the body.
struct batch_loader {
  // One loader serves one message. node_i and buffer_i advance through the message's flat lists as
  // the schema is walked, so a node or buffer taken too often or too rarely would shift everything
  // after it. The reader and the metadata are held by reference and must outlive the loader.
  file_reader& reader;
  const batch_meta& meta;
  std::int64_t body_offset;
  std::int64_t body_size;
  // False for dictionary batches, whose values are always read at once; file_reader::materialize
  // for a column visits only the record batches.
  bool may_defer;
  std::size_t node_i = 0;
  std::size_t buffer_i = 0;

  // The cap of 2^62 leaves room for later sums such as length + 1, and a null count may not exceed
  // the length.
  field_node next_node(const field& f) {
    if (node_i >= meta.nodes.size()) corrupt("record batch has fewer column entries than its schema needs");
    const field_node n = meta.nodes[node_i++];
    if (n.length < 0 || n.length > (std::int64_t{1} << 62) || n.null_count < 0 || n.null_count > n.length)
      corrupt("column '" + f.name + "' has an impossible length or null count");
    return n;
  }

  // Records where the bytes of a buffer can be found later and returns a view that has a size but
  // no data, only an index into deferred_. For compressed data the offset is -1 and compressed
  // points to the packed bytes; otherwise the bytes are read from offset.
  buffer_view defer(std::int64_t offset, const std::uint8_t* compressed, std::int64_t stored,
                    std::int64_t size, codec c) {
    reader.deferred_.push_back({offset, compressed, stored, size, c});
    buffer_view v;
    v.size = size;
    v.deferred = static_cast<std::int64_t>(reader.deferred_.size() - 1);
    return v;
  }

  // The next buffer of the batch; deferrable ones (fixed-width values) are
  // left unread when the reader was asked to.
  buffer_view next_buffer(const field& f, bool deferrable = false) {
    if (buffer_i >= meta.buffers.size()) corrupt("record batch has fewer buffers than its columns need");
    const buffer_spec s = meta.buffers[buffer_i++];
    // The length is compared with what is left after the offset, since adding the two could
    // overflow. With a body of 1000 bytes, an offset of 960 allows at most 40.
    if (s.offset < 0 || s.length < 0 || s.offset > body_size || s.length > body_size - s.offset)
      corrupt("a buffer of column '" + f.name + "' lies outside its message body");
    const bool later = deferrable && may_defer && reader.options_.defer_values;
    const std::int64_t at = body_offset + s.offset;
    source& src = *reader.src_;
    // An empty buffer carries no length prefix even in a compressed batch, so it has to be handled
    // before the prefix is read.
    if (meta.compression == codec::none || s.length == 0) {
      if (later && s.length > 0) return defer(at, nullptr, s.length, s.length, codec::none);
      return {src.read(at, s.length), s.length};
    }
    if (s.length < 8)
      corrupt("a compressed buffer of column '" + f.name + "' is shorter than its length prefix");
    // A compressed buffer starts with its uncompressed length in 8 bytes. A stored length of 108
    // therefore means 100 bytes of data after the prefix.
    std::int64_t n;
    std::memcpy(&n, src.read(at, 8), 8);
    if (n == -1) {  // stored uncompressed
      if (later) return defer(at + 8, nullptr, s.length - 8, s.length - 8, codec::none);
      return {src.read(at + 8, s.length - 8), s.length - 8};
    }
    if (n < 0) corrupt("a compressed buffer of column '" + f.name + "' records a negative length");
    const std::uint8_t* packed = src.read(at + 8, s.length - 8);
    // Tested before any memory is set aside for the result, so a small buffer cannot claim a huge
    // length.
    if (n > decompressed_bound(meta.compression, packed, static_cast<std::size_t>(s.length - 8)))
      corrupt("a compressed buffer of column '" + f.name + "' records a length its data cannot hold");
    // Deferred buffers count against the limit too, so it is enforced when the file is opened and
    // not at a later read. Their packed bytes have already been read by now; only the
    // decompression is put off.
    reader.count_decompressed(n);
    if (later) return defer(-1, packed, s.length - 8, n, meta.compression);
    std::uint8_t* out = reader.allocate(n);
    decompress(meta.compression, packed, static_cast<std::size_t>(s.length - 8), out,
               static_cast<std::size_t>(n));
    return {out, n};
  }

  // Buffers may be longer than needed, for instance through padding, but not shorter. Only the
  // size is looked at, so this works for deferred views as well.
  void need(const field& f, const buffer_view& b, std::int64_t bytes, const char* what) {
    if (b.size < bytes) corrupt(std::string(what) + " of column '" + f.name + "' is shorter than its values");
  }

  // Multiplies a count by a width and fails instead of overflowing. A width of 0 gives 0 and must
  // not reach the division.
  std::int64_t times(const field& f, std::int64_t n, std::int64_t w) {
    if (w != 0 && n > std::numeric_limits<std::int64_t>::max() / w)
      corrupt("column '" + f.name + "' is too long");
    return n * w;
  }

  // Offsets of a var-length or list column: present, non-decreasing, within
  // [0, limit].
  void check_offsets(const field& f, const array& a, bool large, std::int64_t limit) {
    // A column without rows may leave its offsets out altogether.
    if (a.length == 0 && a.offsets.size == 0) return;
    const std::int64_t w = large ? 8 : 4;
    // There is one offset more than there are values, as each value lies between two neighbours.
    // For three values, 0, 3, 3, 7 passes with a limit of 7, the second value being empty; 0, 5,
    // 4, 7 fails at the 4.
    need(f, a.offsets, times(f, a.length + 1, w), "the offsets");
    std::int64_t prev = 0;
    for (std::int64_t i = 0; i <= a.length; ++i) {
      const std::int64_t o = large ? load<std::int64_t>(a.offsets, i) : load<std::int32_t>(a.offsets, i);
      if (o < prev || (i == 0 && o < 0)) corrupt("the offsets of column '" + f.name + "' are out of order");
      prev = o;
    }
    // The offsets do not decrease, so testing the last one covers them all.
    if (prev > limit) corrupt("the offsets of column '" + f.name + "' run past its values");
  }

  template <typename T>
  void check_indices(const field& f, const array& a, std::int64_t dict_length) {
    for (std::int64_t i = 0; i < a.length; ++i) {
      // The index stored in a null slot may be anything, so it is not checked.
      if (!a.is_valid(i)) continue;
      const T v = load<T>(a.values, i);
      // Negative values are caught first, which makes the unsigned comparison right for signed
      // types and for 64-bit unsigned ones alike.
      if (v < 0 || static_cast<std::uint64_t>(v) >= static_cast<std::uint64_t>(dict_length))
        corrupt("column '" + f.name + "' refers to a dictionary entry that does not exist");
    }
  }

  // Loads one column with its children, taking nodes and buffers in the order the format lays them
  // out: the parent's node, its validity bitmap, its own buffers, then the children. A dictionary
  // column normally holds indices; as_dictionary_values makes the same field describe the values
  // of the dictionary itself.
  array load_array(const field& f, bool as_dictionary_values = false) {
    const field_node n = next_node(f);
    array a;
    a.length = n.length;
    a.null_count = n.null_count;
    // A null column has a node but no buffers, not even a validity bitmap, so it must return
    // before next_buffer is called. The stored null count is replaced by the length.
    if (f.type.id == type_id::null && (!f.dictionary || as_dictionary_values)) {
      a.null_count = a.length;
      return a;
    }
    // The bitmap has to be taken from the list even if there are no nulls, or the next buffer
    // would be mistaken for it. Without nulls its content is dropped, so it may be empty.
    a.validity = next_buffer(f);
    if (a.null_count > 0)
      need(f, a.validity, bitmap_bytes(a.length), "the validity bitmap");
    else
      a.validity = {};

    if (f.dictionary && !as_dictionary_values) {
      const data_type& it = f.dictionary->index_type;
      a.values = next_buffer(f);
      need(f, a.values, times(f, a.length, it.bit_width / 8), "the dictionary indices");
      // The total over all chunks, as open loads every dictionary first. An id without a
      // dictionary gives a length of 0, so a column passes only if it has no valid entries.
      const std::int64_t dl = reader.dictionary(f.dictionary->id).length;
      switch (it.bit_width) {
        case 8:
          it.is_signed ? check_indices<std::int8_t>(f, a, dl) : check_indices<std::uint8_t>(f, a, dl);
          break;
        case 16:
          it.is_signed ? check_indices<std::int16_t>(f, a, dl) : check_indices<std::uint16_t>(f, a, dl);
          break;
        case 32:
          it.is_signed ? check_indices<std::int32_t>(f, a, dl) : check_indices<std::uint32_t>(f, a, dl);
          break;
        default:
          it.is_signed ? check_indices<std::int64_t>(f, a, dl) : check_indices<std::uint64_t>(f, a, dl);
          break;
      }
      return a;
    }

    const data_type& t = f.type;
    switch (t.id) {
      case type_id::null:
        break;
      case type_id::boolean:
        a.values = next_buffer(f);
        need(f, a.values, bitmap_bytes(a.length), "the values");
        break;
      case type_id::binary:
      case type_id::utf8:
      case type_id::large_binary:
      case type_id::large_utf8:
        a.offsets = next_buffer(f);
        a.values = next_buffer(f);
        check_offsets(f, a, has_large_offsets(t), a.values.size);
        break;
      case type_id::list:
      case type_id::large_list:
        a.offsets = next_buffer(f);
        // The offsets can be checked only once the child is loaded, because its length is their
        // limit. The metadata decoder has made sure that there is exactly one child.
        a.children.push_back(load_array(f.children[0]));
        check_offsets(f, a, has_large_offsets(t), a.children[0].length);
        break;
      case type_id::fixed_size_list:
        a.children.push_back(load_array(f.children[0]));
        // Ten lists of three need at least 30 child values; more are accepted.
        if (a.children[0].length < times(f, a.length, t.byte_width))
          corrupt("the child values of column '" + f.name + "' are fewer than its lists need");
        break;
      case type_id::struct_:
        for (const auto& c : f.children) {
          a.children.push_back(load_array(c));
          // Children may be longer than the struct, but each row needs an entry in each of them.
          if (a.children.back().length < a.length)
            corrupt("the child column '" + c.name + "' of '" + f.name + "' is shorter than its parent");
        }
        break;
      default:
        // The only buffers that may be deferred. Offsets and indices are examined during loading,
        // so they have to be in memory.
        a.values = next_buffer(f, true);
        need(f, a.values, times(f, a.length, fixed_width(t)), "the values");
        break;
    }
    return a;
  }
};

// Does no range check of its own: the range must already be known to lie within the bytes. An
// empty copy is skipped, as its pointers may be null.
void memory_source::read_into(std::int64_t offset, std::int64_t n, std::uint8_t* dest) {
  if (n > 0) std::memcpy(dest, bytes_.data() + offset, static_cast<std::size_t>(n));
}

fd_source::fd_source(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw std::system_error(errno, std::generic_category(), "reading the Feather file");
  // The size is taken once, and all later range checks rely on it; read_into reports a file that
  // shrinks afterwards.
  size_ = static_cast<std::int64_t>(st.st_size);
}

void fd_source::read_into(std::int64_t offset, std::int64_t n, std::uint8_t* dest) {
  std::int64_t done = 0;
  // pread may return fewer bytes than asked for or be interrupted by a signal, so it is repeated
  // from where it stopped. It takes an explicit offset and leaves the descriptor's file position
  // alone.
  while (done < n) {
    const ssize_t r =
        ::pread(fd_, dest + done, static_cast<std::size_t>(n - done), static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::system_error(errno, std::generic_category(), "reading the Feather file");
    if (r == 0) throw error("truncated Feather file: it became shorter while it was read");
    done += r;
  }
}

// Each call allocates a new block that owned_ keeps, so the pointer stays valid after later reads:
// growing owned_ moves the owners, not the blocks.
const std::uint8_t* fd_source::read(std::int64_t offset, std::int64_t n) {
  owned_.emplace_back(new std::uint8_t[static_cast<std::size_t>(n > 0 ? n : 1)]);
  read_into(offset, n, owned_.back().get());
  return owned_.back().get();
}

// src_ takes its pointer from own_source_, and members are initialised in the order of their
// declaration, so own_source_ must be declared before src_.
file_reader::file_reader(std::span<const std::uint8_t> file, read_options options)
    : own_source_(std::make_unique<memory_source>(file)), src_(own_source_.get()) {
  open(options);
}

// Keeps only a pointer to the source, which must outlive the reader because deferred values are
// read from it later.
file_reader::file_reader(source& src, read_options options) : src_(&src) { open(options); }

// Runs once from a constructor. Any failure throws, so no partly loaded reader comes into being.
void file_reader::open(read_options options) {
  options_ = options;
  const std::int64_t size = src_->size();
  if (size < static_cast<std::int64_t>(magic_size) ||
      std::memcmp(src_->read(0, magic_size), magic, magic_size) != 0)
    throw error("not a Feather file: the Arrow file signature is missing at its start");
  if (size < static_cast<std::int64_t>(8 + 4 + magic_size + 8))
    throw error("truncated Feather file: too short to hold a footer");
  // The file ends with the footer, its length in 4 bytes and the 6-byte signature. In a file of
  // 1000 bytes the footer ends at 990, and a length of 200 puts its start at 790.
  const std::uint8_t* tail = src_->read(size - magic_size - 4, magic_size + 4);
  if (std::memcmp(tail + 4, magic, magic_size) != 0)
    throw error("truncated Feather file: the Arrow file signature is missing at its end");
  std::int32_t footer_len;
  std::memcpy(&footer_len, tail, 4);
  const std::int64_t footer_end = size - static_cast<std::int64_t>(magic_size) - 4;
  // The footer must begin at byte 8 or later, behind the signature and its padding.
  if (footer_len <= 0 || footer_len > footer_end - 8)
    corrupt("the footer length " + std::to_string(footer_len) + " does not fit the file");
  const std::int64_t footer_start = footer_end - footer_len;
  const footer_meta footer =
      decode_footer({src_->read(footer_start, footer_len), static_cast<std::size_t>(footer_len)});
  schema_ = footer.file_schema;
  std::vector<const field*> dictionary_fields;
  check_shared_dictionaries(schema_.fields, dictionary_fields);

  for (const block& b : footer.dictionaries) {
    message_view m = read_message(b, footer_start);
    if (m.meta.kind != header_kind::dictionary_batch)
      corrupt("a dictionary block holds another kind of message");
    const field* f = find_dictionary_field(schema_, m.meta.dictionary_id);
    if (!f) corrupt("a dictionary with id " + std::to_string(m.meta.dictionary_id) + " that no column uses");
    if (has_nested_dictionary(f->children))
      throw unsupported("dictionaries inside dictionaries are not supported");
    // The dictionary's values are loaded as the single column of their batch.
    batch_loader loader{*this, m.meta.batch, m.body_offset, m.meta.body_length, false};
    array values = loader.load_array(*f, true);
    if (values.length != m.meta.batch.length) corrupt("a dictionary's length differs from its batch length");
    auto it = dictionaries_.begin();
    while (it != dictionaries_.end() && it->first != m.meta.dictionary_id) ++it;
    if (it == dictionaries_.end()) {
      // The first message for an id creates the entry. Later ones must be deltas and add a chunk,
      // so 100 values followed by a delta of 20 make indices up to 119 valid.
      dictionaries_.emplace_back(m.meta.dictionary_id, dictionary_values{});
      // emplace_back may have moved the entries, which makes the old iterator unusable.
      it = dictionaries_.end() - 1;
    } else if (!m.meta.is_delta) {
      throw unsupported("dictionary replacement is not supported in Feather files");
    }
    it->second.length += values.length;
    it->second.chunks.push_back(std::move(values));
  }

  batches_.reserve(footer.record_batches.size());
  for (const block& b : footer.record_batches) {
    message_view m = read_message(b, footer_start);
    if (m.meta.kind != header_kind::record_batch)
      corrupt("a record batch block holds another kind of message");
    // One loader is used for all columns of the batch, since each continues in the node and buffer
    // lists where the one before stopped.
    batch_loader loader{*this, m.meta.batch, m.body_offset, m.meta.body_length, true};
    record_batch rb;
    rb.length = m.meta.batch.length;
    rb.columns.reserve(schema_.fields.size());
    for (const auto& f : schema_.fields) {
      rb.columns.push_back(loader.load_array(f));
      if (rb.columns.back().length != rb.length)
        corrupt("column '" + f.name + "' has " + std::to_string(rb.columns.back().length) +
                " values in a batch of " + std::to_string(rb.length) + " rows");
    }
    // Compares with the room that is left, because the sum itself could overflow.
    if (rb.length > std::numeric_limits<std::int64_t>::max() - num_rows_) corrupt("too many rows");
    num_rows_ += rb.length;
    batches_.push_back(std::move(rb));
  }
}

// Reads the metadata of one block and finds where its body starts. The caller passes the start of
// the footer as size, so no block may reach into the footer. With 790 as size, a block at 8 with
// 200 bytes of metadata leaves at most 582 for the body.
file_reader::message_view file_reader::read_message(const block& b, std::int64_t size) {
  if (b.offset < 8 || b.offset >= size || b.metadata_length < 8 || b.body_length < 0 ||
      b.metadata_length > size - b.offset || b.body_length > size - b.offset - b.metadata_length)
    corrupt("a block lies outside the file");
  const std::uint8_t* head = src_->read(b.offset, b.metadata_length);
  std::uint32_t len;
  std::memcpy(&len, head, 4);
  std::size_t fb_at = 4;
  // Without the marker the first 4 bytes are the length itself. The block check guarantees at
  // least 8 bytes of metadata, so both reads stay inside it.
  if (len == 0xFFFFFFFFu) {  // continuation marker, then the length
    std::memcpy(&len, head + 4, 4);
    fb_at = 8;
  }
  // With the marker, 200 bytes of block metadata leave room for a flatbuffer of at most 192.
  if (len == 0 || len > static_cast<std::uint32_t>(b.metadata_length) ||
      fb_at + len > static_cast<std::size_t>(b.metadata_length))
    corrupt("a message's metadata does not fit its block");
  message_view m;
  m.meta = decode_message({head + fb_at, len});
  if (m.meta.body_length > b.body_length) corrupt("a message's body is longer than its block");
  m.body_offset = b.offset + b.metadata_length;
  return m;
}

// Keeps a running total for the whole file. It never passes the limit, so the subtraction cannot
// go negative and a huge n cannot overflow a sum.
void file_reader::count_decompressed(std::int64_t n) {
  if (n > options_.max_decompressed - decompressed_)
    throw error("Feather file decompresses to more than the allowed " +
                std::to_string(options_.max_decompressed) + " bytes");
  decompressed_ += n;
}

// The reader keeps the block in owned_, so views may point to it without owning it. The bytes are
// not initialised.
std::uint8_t* file_reader::allocate(std::int64_t n) {
  owned_.emplace_back(new std::uint8_t[static_cast<std::size_t>(n > 0 ? n : 1)]);
  return owned_.back().get();
}

// Copies the first n bytes of a buffer whether it is in memory or deferred. The view itself stays
// as it is, so each call on a deferred buffer reads or decompresses again; materialize avoids
// that.
void file_reader::copy_values(const buffer_view& b, std::int64_t n, std::uint8_t* dest) {
  if (n <= 0) return;
  if (n > b.size) throw error("a buffer is shorter than the bytes asked of it");
  if (b.deferred < 0) {
    std::memcpy(dest, b.data, static_cast<std::size_t>(n));
    return;
  }
  const deferred_buffer& d = deferred_[static_cast<std::size_t>(b.deferred)];
  if (d.compression == codec::none) {
    src_->read_into(d.offset, n, dest);
  } else if (n == d.size) {
    decompress(d.compression, d.compressed, static_cast<std::size_t>(d.stored), dest,
               static_cast<std::size_t>(d.size));
  } else {
    // Decompression yields the whole buffer, so a shorter request goes through a temporary one of
    // full size.
    std::vector<std::uint8_t> tmp(static_cast<std::size_t>(d.size));
    decompress(d.compression, d.compressed, static_cast<std::size_t>(d.stored), tmp.data(), tmp.size());
    std::memcpy(dest, tmp.data(), static_cast<std::size_t>(n));
  }
}

// Brings the deferred buffers of an array and its children into memory owned by the reader.
// Resetting deferred to -1 marks a view as present, so a second call does no work.
void file_reader::materialize(array& a) {
  for (buffer_view* b : {&a.validity, &a.offsets, &a.values}) {
    if (b->deferred < 0) continue;
    std::uint8_t* out = allocate(b->size);
    copy_values(*b, b->size, out);
    b->data = out;
    b->deferred = -1;
  }
  for (auto& c : a.children) materialize(c);
}

// Applies to one top-level column in every batch; a column number out of range throws
// std::out_of_range when there is a batch to look in.
void file_reader::materialize(std::size_t column) {
  for (auto& b : batches_) materialize(b.columns.at(column));
}

// An unknown id gives a shared empty dictionary instead of an error; load_array relies on its
// length of 0 to reject indices.
const dictionary_values& file_reader::dictionary(std::int64_t id) const {
  static const dictionary_values empty;
  for (const auto& [k, v] : dictionaries_)
    if (k == id) return v;
  return empty;
}

}  // namespace zx::feather
