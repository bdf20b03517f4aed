/*
 * Reads and writes flatbuffers through plain byte offsets. On the reading side, constructing a
 * table validates its vtable and extent once, field_pos maps a slot to a position inside that
 * extent, and deref follows references to strings, vectors and further tables. The builder grows
 * its data toward lower addresses and names each object by its distance from the end. Children
 * must therefore be finished before start_table, and the table that refers to them comes after.
 */
#include "core/feather/flatbuf.hpp"

#include <algorithm>

namespace zx::feather::fb {

namespace {

[[noreturn]] void bad(const char* what) {
  throw error(std::string("corrupt Feather file: malformed metadata (") + what + ")");
}

template <typename T>
T get(std::span<const std::uint8_t> b, std::size_t at) {
  // Testing at first keeps the subtraction from wrapping. The memcpy below allows reads at any
  // alignment.
  if (at > b.size() || sizeof(T) > b.size() - at) bad("read past the end");
  T v;
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

}  // namespace

table table::root(std::span<const std::uint8_t> buf) {
  const std::uint32_t off = get<std::uint32_t>(buf, 0);
  return table(buf, off);
}

table::table(std::span<const std::uint8_t> buf, std::size_t pos) : buf_(buf), pos_(pos) {
  const std::int32_t soff = get<std::int32_t>(buf_, pos_);
  // The first word of a table is a signed distance, so the vtable may lie before or after the
  // table.
  const std::int64_t vt = static_cast<std::int64_t>(pos_) - soff;
  if (vt < 0 || static_cast<std::uint64_t>(vt) >= buf_.size()) bad("vtable outside the buffer");
  vtable_ = static_cast<std::size_t>(vt);
  vtable_size_ = get<std::uint16_t>(buf_, vtable_);
  table_size_ = get<std::uint16_t>(buf_, vtable_ + 2);
  if (vtable_size_ < 4 || (vtable_size_ & 1) || vtable_size_ > buf_.size() - vtable_) bad("bad vtable size");
  // Together with the check in field_pos this keeps each field inside the buffer, which is why
  // scalar() can copy without a check of its own.
  if (table_size_ < 4 || table_size_ > buf_.size() - pos_) bad("bad table size");
}

std::size_t table::field_pos(int slot, std::size_t size) const {
  // The vtable opens with two 16-bit sizes, then holds one 16-bit entry per slot: slot 2 is at
  // byte 8. A vtable too short for the slot means the field is absent, just like a zero entry.
  const std::size_t vo = 4 + 2 * static_cast<std::size_t>(slot);
  if (vo + 2 > vtable_size_) return 0;
  const std::uint16_t fo = get<std::uint16_t>(buf_, vtable_ + vo);
  if (fo == 0) return 0;
  if (fo < 4 || size > table_size_ || fo > table_size_ - size) bad("field outside its table");
  // Never 0 for a present field, because fo is at least 4; callers rely on 0 meaning absent.
  return pos_ + fo;
}

std::size_t table::deref(std::size_t at) const {
  const std::uint32_t off = get<std::uint32_t>(buf_, at);
  if (off == 0 || off >= buf_.size() - at) bad("reference outside the buffer");
  return at + off;
}

std::optional<table> table::sub(int slot) const {
  const std::size_t p = field_pos(slot, 4);
  if (!p) return std::nullopt;
  return table(buf_, deref(p));
}

std::string_view table::string_from(std::size_t at) const {
  const std::uint32_t len = get<std::uint32_t>(buf_, at);
  // get has already proved that 4 bytes exist at this position, so the subtraction cannot wrap.
  // The returned view points into the buffer and is valid as long as the buffer is.
  if (len > buf_.size() - at - 4) bad("string outside the buffer");
  return {reinterpret_cast<const char*>(buf_.data() + at + 4), len};
}

std::optional<std::string_view> table::str(int slot) const {
  const std::size_t p = field_pos(slot, 4);
  if (!p) return std::nullopt;
  return string_from(deref(p));
}

std::optional<table::vec> table::vector(int slot, std::size_t elem_size) const {
  const std::size_t p = field_pos(slot, 4);
  if (!p) return std::nullopt;
  const std::size_t at = deref(p);
  const std::uint32_t n = get<std::uint32_t>(buf_, at);
  // Dividing the remaining bytes avoids the overflow that count times elem_size could cause;
  // elem_size must not be 0. struct_field relies on this check, so it needs the same elem_size and
  // an index below count.
  if ((buf_.size() - at - 4) / elem_size < n) bad("vector outside the buffer");
  return vec{at + 4, n};
}

table table::table_at(const vec& v, std::size_t i) const { return table(buf_, deref(v.pos + 4 * i)); }

std::string_view table::string_at(const vec& v, std::size_t i) const {
  return string_from(deref(v.pos + 4 * i));
}

// ---------------------------------------------------------------- builder

void builder::reserve(std::size_t n) {
  if (head_ >= n) return;
  const std::size_t used = data_.size() - head_;
  std::size_t cap = data_.size() * 2;
  while (cap - used < n) cap *= 2;
  std::vector<std::uint8_t> grown(cap);
  // Used bytes are copied to the tail of the larger block. Refs count from the end, so they
  // survive the move.
  std::memcpy(grown.data() + cap - used, data_.data() + head_, used);
  data_.swap(grown);
  head_ = cap - used;
}

void builder::push(const void* p, std::size_t n) {
  if (n == 0) return;
  reserve(n);
  head_ -= n;
  std::memcpy(data_.data() + head_, p, n);
}

void builder::pad(std::size_t n) {
  reserve(n);
  head_ -= n;
  std::memset(data_.data() + head_, 0, n);
}

void builder::align(std::size_t a) {
  min_align_ = std::max(min_align_, a);
  // Alignment is measured from the end of the buffer; finish makes the total size a multiple of
  // the largest alignment seen, which turns it into alignment from the start.
  pad((a - size() % a) % a);
}

void builder::pre_align(std::size_t len, std::size_t a) {
  min_align_ = std::max(min_align_, a);
  pad((a - (size() + len) % a) % a);
}

std::uint32_t builder::refer(ref r) {
  align(4);
  // The 4 is the offset word itself, which the caller must push next: at size 12, a reference to
  // an object at 8 is 12 + 4 - 8 = 8 bytes forward.
  return size() + 4 - r;
}

builder::ref builder::create_string(std::string_view s) {
  // Padding goes in before the text so that the length word lands aligned directly in front of it.
  // In an empty builder "abc" takes 3 bytes, a terminating zero and the length, 8 in all.
  pre_align(s.size() + 1, 4);
  pad(1);
  push(s.data(), s.size());
  const std::uint32_t n = static_cast<std::uint32_t>(s.size());
  push(&n, 4);
  return size();
}

builder::ref builder::create_offset_vector(const std::vector<ref>& items) {
  pre_align(items.size() * 4, 4);
  // Pushed last to first, since each push lands in front of the previous one.
  for (std::size_t i = items.size(); i-- > 0;) {
    const std::uint32_t v = refer(items[i]);
    push(&v, 4);
  }
  const std::uint32_t n = static_cast<std::uint32_t>(items.size());
  push(&n, 4);
  return size();
}

builder::ref builder::create_struct_vector(const void* data, std::size_t count, std::size_t elem_size,
                                           std::size_t a) {
  pre_align(count * elem_size, 4);
  // The first call aligns the count word, this one the elements, which may need more, such as 8
  // for 64-bit values.
  pre_align(count * elem_size, a);
  push(data, count * elem_size);
  const std::uint32_t n = static_cast<std::uint32_t>(count);
  push(&n, 4);
  return size();
}

void builder::start_table() {
  fields_.clear();
  // There is one field list and one start mark, so tables cannot be nested while being built.
  table_start_ = size();
}

void builder::track(int slot) { fields_.emplace_back(slot, size()); }

void builder::add_offset(int slot, ref r) {
  const std::uint32_t v = refer(r);
  push(&v, 4);
  track(slot);
}

builder::ref builder::end_table() {
  align(4);
  const std::int32_t placeholder = 0;
  // Reserves the table's first word; its value is known only once the vtable has been written in
  // front of it.
  push(&placeholder, 4);
  const std::uint32_t table_ref = size();
  int max_slot = -1;
  for (auto& [slot, at] : fields_) max_slot = std::max(max_slot, slot);
  std::vector<std::uint16_t> vt(static_cast<std::size_t>(max_slot + 1), 0);
  // Both values are distances from the end, so their difference is the field's offset in the
  // table. A single 4-byte field in slot 0 of an empty builder has at = 4 and table_ref = 8,
  // giving entry 4. Slots without a field keep 0.
  for (auto& [slot, at] : fields_)
    vt[static_cast<std::size_t>(slot)] = static_cast<std::uint16_t>(table_ref - at);
  for (std::size_t i = vt.size(); i-- > 0;) push(&vt[i], 2);
  const std::uint16_t object_size = static_cast<std::uint16_t>(table_ref - table_start_);
  const std::uint16_t vt_size = static_cast<std::uint16_t>(4 + 2 * vt.size());
  push(&object_size, 2);
  push(&vt_size, 2);
  const std::uint32_t vt_ref = size();
  // The table's first word: signed distance back from the table to its vtable.
  const std::int32_t soff = static_cast<std::int32_t>(vt_ref) - static_cast<std::int32_t>(table_ref);
  // In that example the vtable takes 6 bytes, so vt_ref is 14 and the stored distance 6.
  std::memcpy(data_.data() + head_ + (size() - table_ref), &soff, 4);
  fields_.clear();
  return table_ref;
}

std::vector<std::uint8_t> builder::finish(ref root) {
  // Pads so that the root offset pushed last completes the alignment. From size 14, 6 bytes bring
  // it to 20; the offset is 20 + 4 - 8 = 16 and the finished buffer has 24 bytes.
  pre_align(4, std::max<std::size_t>(min_align_, 8));
  const std::uint32_t v = refer(root);
  push(&v, 4);
  return {data_.begin() + static_cast<std::ptrdiff_t>(head_), data_.end()};
}

}  // namespace zx::feather::fb
