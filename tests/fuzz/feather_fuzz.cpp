// libFuzzer target for the Feather reader (./dev fuzz; not part of the test
// run).  Any input either reads or throws feather::error; whatever reads is
// walked to its last byte and written back, and the copy must read again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/feather/reader.hpp"
#include "core/feather/writer.hpp"

using namespace zx::feather;

namespace {

// Volatile, so the store has to happen; without it the optimiser could drop the sums, and with
// them the reads that the walk exists to make.
volatile std::uint64_t sink_value;

std::uint64_t touch(const buffer_view& b) {
  std::uint64_t s = 0;
  for (std::int64_t i = 0; i < b.size; ++i) s += b.data[i];
  return s;
}

// Reads the three buffers whole, then goes through them again by the array's own length and
// offsets, so that metadata at odds with its buffers leads to a bad read a sanitizer can catch.
std::uint64_t walk(const field& f, const array& a) {
  std::uint64_t s = touch(a.validity) + touch(a.offsets) + touch(a.values);
  for (std::int64_t i = 0; i < a.length && a.null_count > 0 && a.validity.size > 0; ++i) s += a.is_valid(i);
  // A dictionary field holds indices here, not offsets. Otherwise n elements take n + 1 offsets:
  // with 0, 3, 5, element 1 is bytes 3 and 4.
  if (is_var_length(f.type) && !f.dictionary && a.length > 0) {
    const bool large = has_large_offsets(f.type);
    for (std::int64_t i = 0; i < a.length; ++i) {
      const std::int64_t b = large ? load<std::int64_t>(a.offsets, i) : load<std::int32_t>(a.offsets, i);
      const std::int64_t e =
          large ? load<std::int64_t>(a.offsets, i + 1) : load<std::int32_t>(a.offsets, i + 1);
      for (std::int64_t j = b; j < e; ++j) s += a.values.data[j];
    }
  }
  for (std::size_t k = 0; k < a.children.size() && k < f.children.size(); ++k)
    s += walk(f.children[k], a.children[k]);
  return s;
}

// Parents come before their children. The pointers lead into fs, which must outlive out, and a
// dictionary id shared by two fields appears twice.
void collect_dictionary_fields(const std::vector<field>& fs, std::vector<const field*>& out) {
  for (const auto& f : fs) {
    if (f.dictionary) out.push_back(&f);
    collect_dictionary_fields(f.children, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_options options;
  options.max_decompressed = 64 << 20;
  std::vector<std::uint8_t> copy;
  try {
    file_reader r({data, size}, options);
    std::uint64_t s = 0;
    std::vector<const field*> dict_fields;
    collect_dictionary_fields(r.schema().fields, dict_fields);
    for (const field* f : dict_fields) {
      // With the dictionary cleared, walk takes the chunks as plain values and follows their
      // offsets too.
      field values = *f;
      values.dictionary.reset();
      for (const auto& c : r.dictionary(f->dictionary->id).chunks) s += walk(values, c);
    }
    for (const auto& b : r.batches())
      for (std::size_t i = 0; i < b.columns.size(); ++i) s += walk(r.schema().fields[i], b.columns[i]);
    sink_value = s;

    vector_sink out;
    file_writer w(out, r.schema(), {codec::lz4_frame, 0});
    arena mem;
    std::vector<std::int64_t> written;
    for (const field* f : dict_fields) {
      // Fields may share a dictionary, so each id is written once: ids 3, 3, 5 write 3, then 5.
      bool seen = false;
      for (auto id : written) seen |= id == f->dictionary->id;
      if (seen) continue;
      written.push_back(f->dictionary->id);
      field values = *f;
      values.dictionary.reset();
      bool first = true;
      for (const auto& c : r.dictionary(f->dictionary->id).chunks) {
        // The last argument is false for an id's first chunk and true for later ones.
        w.write_dictionary(f->dictionary->id, slice(values, c, 0, c.length, mem), !first);
        first = false;
      }
    }
    for (const auto& b : r.batches()) {
      std::vector<array> cols;
      for (std::size_t i = 0; i < b.columns.size(); ++i)
        cols.push_back(slice(r.schema().fields[i], b.columns[i], 0, b.length, mem));
      w.write_batch(b.length, cols);
    }
    w.finish();
    copy = std::move(out.data);
  } catch (const error&) {
    // An error while writing also ends here, so the code below runs only with a finished copy.
    return 0;
  }
  // The same file with its fixed-width values left in place, then fetched.
  try {
    memory_source src({data, size});
    options.defer_values = true;
    file_reader r(src, options);
    std::uint64_t s = 0;
    std::vector<std::uint8_t> scratch;
    for (std::size_t i = 0; i < r.schema().fields.size(); ++i) {
      for (const auto& b : r.batches()) {
        const buffer_view& v = b.columns[i].values;
        scratch.resize(static_cast<std::size_t>(v.size));
        // Fetch before materialize, while the column is still deferred; walk reads the buffers
        // directly and so comes after it.
        r.copy_values(v, v.size, scratch.data());
        for (auto x : scratch) s += x;
      }
      r.materialize(i);
      for (const auto& b : r.batches()) s += walk(r.schema().fields[i], b.columns[i]);
    }
    sink_value = s;
  } catch (const error&) {
  }
  options.defer_values = false;
  // What we wrote from a file we read must read back.
  try {
    file_reader again({copy.data(), copy.size()}, options);
  } catch (const error&) {
    // Returning would hide the failure; libFuzzer reports an abort as a crash and keeps the input.
    std::abort();
  }
  return 0;
}
