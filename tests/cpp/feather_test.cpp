/*
 * Checks the Feather writer and reader against each other and the reader alone against damaged
 * input. A sample table is written to memory in several codecs and batch sizes, read back and
 * compared row by row with the vectors it was built from. Other tests cut or alter good files, or
 * assemble a file by hand from chosen metadata so that one rule is broken at a time and the
 * message can be checked. The last test reads through a descriptor with the values left in the
 * file until asked for. Buffers are views into memory owned elsewhere, so the owners have to
 * outlive the arrays and readers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/feather/codec.hpp"
#include "core/feather/flatbuf.hpp"
#include "core/feather/metadata.hpp"
#include "core/feather/reader.hpp"
#include "core/feather/writer.hpp"

using namespace zx::feather;

namespace {

// The view borrows the vector's storage: the vector must stay alive and must not grow while the
// view is in use. The length is in bytes, not elements.
template <typename T>
buffer_view view(const std::vector<T>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), static_cast<std::int64_t>(v.size() * sizeof(T))};
}

// Packs flags lowest bit first, as Arrow bitmaps are: row 9 lands in byte 1, bit 1. The byte count
// is rounded up and the unused high bits of the last byte stay 0.
std::vector<std::uint8_t> bits_of(const std::vector<bool>& b) {
  std::vector<std::uint8_t> out((b.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i]) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return out;
}

// A table of every kind of column, n rows, with nulls.
struct sample {
  // 11 is a multiple of neither 3 nor 8, so those batch sizes leave a shorter last batch.
  static constexpr std::int64_t n = 11;
  std::vector<std::int64_t> ints;
  std::vector<double> doubles;
  std::vector<std::uint8_t> flags, valid;
  std::vector<std::int32_t> offsets;
  std::string text;
  std::vector<std::int64_t> times;
  std::vector<std::int8_t> codes;
  // Three offsets bound two entries of four bytes each, XSHG as code 0 and XSHE as code 1.
  std::vector<std::int32_t> dict_offsets{0, 4, 8};
  std::string dict_text = "XSHGXSHE";
  std::vector<std::int32_t> list_offsets;
  std::vector<std::int16_t> list_values;
  schema s;
  std::vector<array> columns;
  array dict_values;

  // The vectors are filled completely before views of them are taken, because a later push_back
  // could move their storage. The columns point into this object's own members, so a copy would
  // still refer to the original's buffers.
  sample() {
    std::vector<bool> v, f;
    offsets.push_back(0);
    list_offsets.push_back(0);
    for (std::int64_t i = 0; i < n; ++i) {
      // From row 3 on the values exceed 32 bits, and row 0 is negative, so a narrowed or unsigned
      // read would show.
      ints.push_back(i * 1'000'000'007LL - 5);
      doubles.push_back(i / 3.0);
      f.push_back(i % 2);
      v.push_back(i % 4 != 1);
      // Row i holds i % 3 copies of one letter, so empty strings occur regularly. Null rows get
      // their text too, for example "b" in row 1.
      text += std::string(static_cast<std::size_t>(i % 3), static_cast<char>('a' + i));
      offsets.push_back(static_cast<std::int32_t>(text.size()));
      times.push_back(1'700'000'000'000'000'000LL + i);
      codes.push_back(static_cast<std::int8_t>(i % 2));
      for (std::int64_t k = 0; k < i % 3; ++k) list_values.push_back(static_cast<std::int16_t>(i * 10 + k));
      list_offsets.push_back(static_cast<std::int32_t>(list_values.size()));
    }
    flags = bits_of(f);
    valid = bits_of(v);
    const std::int64_t nulls = 3;  // rows 1, 5, 9
    // Adds a field and its array together so that both lists keep the same index. The caller fills
    // in the buffers through the returned pointer, and reaches the field through s.fields.back()
    // until the next call.
    auto col = [&](std::string name, data_type t) {
      field fl;
      fl.name = std::move(name);
      fl.type = std::move(t);
      s.fields.push_back(fl);
      array a;
      a.length = n;
      columns.push_back(a);
      return &columns.back();
    };
    // Eight columns follow; reserving for them keeps the pointers returned by col valid while more
    // are added.
    columns.reserve(8);
    col("i", data_type::int_(64, true))->values = view(ints);
    array* d = col("d", data_type::float_(64));
    d->values = view(doubles);
    d->validity = view(valid);
    d->null_count = nulls;
    col("b", data_type::of(type_id::boolean))->values = view(flags);
    array* t = col("t", data_type::of(type_id::utf8));
    t->offsets = view(offsets);
    t->values = {reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int64_t>(text.size())};
    t->validity = view(valid);
    t->null_count = nulls;
    col("ts", data_type::timestamp(time_unit::nano, "Asia/Shanghai"))->values = view(times);
    array* c = col("c", data_type::of(type_id::utf8));
    // The field keeps the type of the decoded text, while its values buffer holds the int8 codes.
    // The id 0 ties it to the dictionary passed in write.
    s.fields.back().dictionary = dictionary_encoding{0, data_type::int_(8, true), false};
    c->values = view(codes);
    array* l = col("l", data_type::of(type_id::list));
    field item;
    item.name = "item";
    item.type = data_type::int_(16, true);
    s.fields.back().children.push_back(item);
    l->offsets = view(list_offsets);
    array child;
    // The child's length is the total number of list items, 10 here, and not the row count.
    child.length = static_cast<std::int64_t>(list_values.size());
    child.values = view(list_values);
    l->children.push_back(child);
    // A null column has no buffers; its null count equals its length.
    col("nothing", data_type::of(type_id::null))->null_count = n;
    dict_values.length = 2;
    dict_values.offsets = view(dict_offsets);
    dict_values.values = {reinterpret_cast<const std::uint8_t*>(dict_text.data()), 8};
    s.metadata.emplace_back("pandas", "{}");
  }

  // Writes the table in batches of at most chunk rows and returns the file's bytes.
  std::vector<std::uint8_t> write(codec c, std::int64_t chunk) const {
    vector_sink out;
    const dictionary_input dicts[] = {{0, dict_values}};
    write_table(out, s, columns, n, dicts, {c, 0}, chunk);
    return out.data;
  }
};

// Row i spans offsets i to i + 1, both relative to the start of this array's values.
std::string str_at(const array& a, std::int64_t i) {
  const auto b = load<std::int32_t>(a.offsets, i), e = load<std::int32_t>(a.offsets, i + 1);
  return {reinterpret_cast<const char*>(a.values.data + b), static_cast<std::size_t>(e - b)};
}

}  // namespace

TEST(Feather, EveryColumnKindReadsBackInEveryCodecAndChunking) {
  const sample in;
  for (codec c : {codec::none, codec::lz4_frame, codec::zstd}) {
    // Sizes 1 and 3 start batches in the middle of a bitmap byte, 8 starts them on a byte
    // boundary, and 1000 puts the table into a single batch.
    for (std::int64_t chunk : {1, 3, 8, 1000}) {
      const auto bytes = in.write(c, chunk);
      const file_reader r({bytes.data(), bytes.size()});
      ASSERT_EQ(r.schema(), in.s);
      ASSERT_EQ(r.num_rows(), sample::n);
      // The division rounds up: 11 rows in chunks of 3 make 4 batches.
      ASSERT_EQ(static_cast<std::int64_t>(r.batches().size()), (sample::n + chunk - 1) / chunk);
      ASSERT_EQ(r.dictionary(0).length, 2);
      std::int64_t row = 0;
      for (const auto& b : r.batches()) {
        // i restarts with each batch and indexes the arrays read, while row runs on and indexes
        // the source vectors.
        for (std::int64_t i = 0; i < b.length; ++i, ++row) {
          const auto& col = b.columns;
          EXPECT_EQ(load<std::int64_t>(col[0].values, i), in.ints[row]);
          EXPECT_EQ(col[1].is_valid(i), row % 4 != 1);
          // The number under a null is not compared, so the reader and writer are free to leave
          // anything there.
          if (col[1].is_valid(i)) {
            EXPECT_EQ(load<double>(col[1].values, i), in.doubles[row]);
          }
          EXPECT_EQ(get_bit(col[2].values.data, i), row % 2 == 1);
          EXPECT_EQ(col[3].is_valid(i), row % 4 != 1);
          // Text is compared for null rows as well, so their bytes and offsets have to survive.
          EXPECT_EQ(str_at(col[3], i),
                    std::string(static_cast<std::size_t>(row % 3), static_cast<char>('a' + row)));
          EXPECT_EQ(load<std::int64_t>(col[4].values, i), in.times[row]);
          EXPECT_EQ(load<std::int8_t>(col[5].values, i), row % 2);
          // List offsets count items of the batch's own child array, so k - lb is the position
          // within the row.
          const auto lb = load<std::int32_t>(col[6].offsets, i),
                     le = load<std::int32_t>(col[6].offsets, i + 1);
          ASSERT_EQ(le - lb, row % 3);
          for (std::int32_t k = lb; k < le; ++k)
            EXPECT_EQ(load<std::int16_t>(col[6].children[0].values, k), row * 10 + (k - lb));
          EXPECT_EQ(col[7].null_count, b.length);
        }
      }
      EXPECT_EQ(str_at(r.dictionary(0).chunks[0], 1), "XSHE");
    }
  }
}

TEST(Feather, SlicesRebaseOffsetsAndShiftBitmaps) {
  const sample in;
  arena mem;
  // Takes six rows starting at row 3. The arena is passed in for the buffers that cannot simply be
  // borrowed, so it has to outlive the slice.
  const array t = slice(in.s.fields[3], in.columns[3], 3, 6, mem);
  EXPECT_EQ(load<std::int32_t>(t.offsets, 0), 0);
  EXPECT_EQ(t.null_count, 1);  // row 5 of 3..8
  for (std::int64_t i = 0; i < 6; ++i) {
    EXPECT_EQ(t.is_valid(i), (i + 3) % 4 != 1);
    EXPECT_EQ(str_at(t, i), str_at(in.columns[3], i + 3));
  }
  // Row 5 is not on a byte boundary, so the bits have to be shifted for the slice to start at bit
  // 0.
  const array b = slice(in.s.fields[2], in.columns[2], 5, 4, mem);
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(get_bit(b.values.data, i), (i + 5) % 2 == 1);
  EXPECT_EQ(count_unset(in.valid.data(), 0, sample::n), 3);
}

// Builds a table by field number and reads it back, covering absent fields and nested values.
TEST(Feather, FlatbuffersBuiltAreReadBack) {
  fb::builder b;
  const auto name = b.create_string("列名");
  // Strings, vectors and inner tables are finished before the table that refers to them is
  // started, since FlatBuffers does not allow them to be built inside an open one.
  b.start_table();
  b.add_scalar<std::int32_t>(0, 7);
  const auto inner = b.end_table();
  // Both elements refer to the same inner table, so reading element 1 below must also find 7.
  const auto vec = b.create_offset_vector({inner, inner});
  const std::vector<std::int64_t> longs{1, -2, 3};
  const auto lv = b.create_scalar_vector(longs);
  b.start_table();
  b.add_offset(0, name);
  b.add_scalar<std::uint8_t>(1, 1);
  b.add_offset(3, vec);
  b.add_offset(4, lv);
  b.add_scalar<std::int64_t>(5, -9);
  const auto buf = b.finish(b.end_table());
  ASSERT_EQ(buf.size() % 8, 0u);
  const auto t = fb::table::root(buf);
  EXPECT_EQ(t.str(0).value(), "列名");
  EXPECT_EQ(t.scalar<std::uint8_t>(1, 0), 1);
  // Field 2 was skipped between 1 and 3: it is reported as absent and a read returns the caller's
  // default.
  EXPECT_FALSE(t.has(2));
  EXPECT_EQ(t.scalar<std::int16_t>(2, 42), 42);
  const auto v = t.vector(3, 4).value();
  ASSERT_EQ(v.count, 2u);
  EXPECT_EQ(t.table_at(v, 1).scalar<std::int32_t>(0, 0), 7);
  const auto l = t.vector(4, 8).value();
  // Treats the vector as 8-byte structs and reads at offset 0 of element 1, which is -2.
  EXPECT_EQ(t.struct_field<std::int64_t>(l, 1, 8, 0), -2);
  EXPECT_EQ(t.scalar<std::int64_t>(5, 0), -9);
  // Field 9 lies beyond the last one written and must count as absent, not be read out of bounds.
  EXPECT_FALSE(t.sub(9).has_value());
}

TEST(Feather, EveryTruncationThrowsTheLibrarysError) {
  const sample in;
  for (codec c : {codec::none, codec::lz4_frame}) {
    const auto bytes = in.write(c, 4);
    // The full length is left out because that file is good; a prefix that is one byte short must
    // already fail.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      EXPECT_THROW(file_reader({bytes.data(), len}), error) << len;
    }
  }
}

TEST(Feather, EveryByteChangedReadsOrThrowsTheLibrarysError) {
  const sample in;
  for (codec c : {codec::none, codec::zstd}) {
    const auto good = in.write(c, 4);
    for (std::size_t at = 0; at < good.size(); ++at) {
      // The masks flip the lowest bit, the highest bit and the whole byte, giving small steps,
      // sign changes and large jumps.
      for (std::uint8_t x : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
        auto bad = good;
        bad[at] ^= x;
        // Success is accepted as well, since a changed data value can still form a readable file.
        // An exception of another type escapes the catch and fails the test.
        try {
          const file_reader r({bad.data(), bad.size()});
        } catch (const error&) {
        }
      }
    }
  }
}

namespace {

// A file from hand-made metadata: one record batch with the given nodes,
// buffers and body.
std::vector<std::uint8_t> assemble(const schema& s, const batch_meta& m,
                                   const std::vector<std::uint8_t>& body) {
  // The magic is padded to 8 bytes, so the first message starts on an 8-byte boundary.
  std::vector<std::uint8_t> out = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  const auto message = [&](const std::vector<std::uint8_t>& fb, const std::vector<std::uint8_t>& b) {
    // The offset has to be taken before anything is appended, so that the block points at the
    // prefix.
    block blk{static_cast<std::int64_t>(out.size()), 0, static_cast<std::int64_t>(b.size())};
    // A message begins with the continuation marker and the metadata size. The words are copied in
    // host byte order, which matches the format on a little-endian machine.
    const std::uint32_t prefix[2] = {0xFFFFFFFFu, static_cast<std::uint32_t>(fb.size())};
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(prefix),
               reinterpret_cast<const std::uint8_t*>(prefix) + 8);
    out.insert(out.end(), fb.begin(), fb.end());
    // The recorded length includes the 8 prefix bytes, but not the body.
    blk.metadata_length = static_cast<std::int32_t>(8 + fb.size());
    out.insert(out.end(), b.begin(), b.end());
    return blk;
  };
  // The schema message's block is dropped, because the footer carries the schema itself and lists
  // only the record batch.
  message(encode_schema_message(s), {});
  const block rb = message(encode_batch_message(m, static_cast<std::int64_t>(body.size())), body);
  const auto footer = encode_footer(s, {}, {rb});
  out.insert(out.end(), footer.begin(), footer.end());
  // The file ends with the footer, its size in four bytes and the magic, so a reader can find the
  // footer from the end.
  const auto n = static_cast<std::int32_t>(footer.size());
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&n),
             reinterpret_cast<const std::uint8_t*>(&n) + 4);
  for (char ch : std::string("ARROW1")) out.push_back(static_cast<std::uint8_t>(ch));
  return out;
}

schema one_column(data_type t, bool dict = false) {
  schema s;
  field f;
  f.name = "x";
  f.type = std::move(t);
  // The field is marked as dictionary encoded, yet assemble writes no dictionary, so an index has
  // no entry to refer to.
  if (dict) f.dictionary = dictionary_encoding{};
  s.fields.push_back(f);
  return s;
}

// Only the constructor runs, so the faults tested through this helper have to be found on opening.
// Exceptions that are not the library's error pass through and fail the test.
std::string error_of(const std::vector<std::uint8_t>& file) {
  try {
    file_reader r({file.data(), file.size()});
  } catch (const error& e) {
    return e.what();
  }
  return "";
}

std::vector<std::uint8_t> bytes32(std::initializer_list<std::int32_t> v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}

}  // namespace

// Starts from a file that opens without error and breaks one rule per case, so a message can be
// traced to that change.
TEST(Feather, MalformedMetadataAndBuffersAreNamed) {
  const schema text = one_column(data_type::of(type_id::utf8));
  // Puts the text behind the offsets and pads the whole to a multiple of 8 bytes: 16 + 3 becomes
  // 24.
  const auto body = [](std::vector<std::uint8_t> offsets, std::string values) {
    offsets.insert(offsets.end(), values.begin(), values.end());
    while (offsets.size() % 8) offsets.push_back(0);
    return offsets;
  };
  batch_meta m;
  m.length = 2;
  m.nodes = {{2, 0}};
  // No row is null, so the validity buffer is empty. Two rows need three int32 offsets, 12 bytes;
  // the fourth number passed below is padding that brings the text to byte 16.
  m.buffers = {{0, 0}, {0, 12}, {16, 3}};
  const auto ok = body(bytes32({0, 1, 3, 0}), "abc");
  EXPECT_EQ(error_of(assemble(text, m, ok)), "");

  struct bad_case {
    const char* what;
    batch_meta meta;
    std::vector<std::uint8_t> body;
  };
  // Changes a copy of the good metadata, so cases do not affect one another.
  auto with = [&](auto change, std::vector<std::uint8_t> b) {
    batch_meta x = m;
    change(x);
    return std::make_pair(x, b);
  };
  const std::vector<std::pair<std::string, std::pair<batch_meta, std::vector<std::uint8_t>>>> cases = {
      {"lies outside its message body", with(
                                            [](batch_meta& x) {
                                              // 16 + 64 runs past the 24 bytes of the body.
                                              x.buffers[2] = {16, 64};
                                            },
                                            ok)},
      {"lies outside its message body", with(
                                            [](batch_meta& x) {
                                              // A negative start must be refused even though the
                                              // end, -8 + 12 = 4, lies inside the body.
                                              x.buffers[1] = {-8, 12};
                                            },
                                            ok)},
      {"out of order", with([](batch_meta&) {}, body(bytes32({0, 3, 1, 0}), "abc"))},
      {"run past its values", with([](batch_meta&) {}, body(bytes32({0, 1, 4, 0}), "abc"))},
      {"offsets of column 'x' is shorter", with(
                                               [](batch_meta& x) {
                                                 // 8 bytes hold two offsets, but two rows need three.
                                                 x.buffers[1] = {0, 8};
                                               },
                                               ok)},
      {"fewer buffers", with([](batch_meta& x) { x.buffers.pop_back(); }, ok)},
      {"fewer column entries", with([](batch_meta& x) { x.nodes.clear(); }, ok)},
      {"impossible length", with(
                                [](batch_meta& x) {
                                  // Three nulls cannot occur in two rows.
                                  x.nodes[0] = {2, 3};
                                },
                                ok)},
      {"validity bitmap", with(
                              [](batch_meta& x) {
                                // One null is claimed while the validity buffer is empty, so
                                // nothing says which row it is.
                                x.nodes[0] = {2, 1};
                              },
                              ok)},
      {"has 2 values in a batch of 3 rows", with([](batch_meta& x) { x.length = 3; }, ok)},
  };
  for (const auto& [what, c] : cases) {
    const std::string e = error_of(assemble(text, c.first, c.second));
    EXPECT_NE(e.find(what), std::string::npos) << what << " / " << e;
    // A match at position 0 means the message begins with this prefix.
    EXPECT_EQ(e.rfind("corrupt Feather file: ", 0), 0u) << e;
  }
}

TEST(Feather, DictionaryIndicesAndCompressedLengthsAreChecked) {
  // Indices into an absent (empty) dictionary.
  batch_meta m;
  m.length = 2;
  m.nodes = {{2, 0}};
  m.buffers = {{0, 0}, {0, 8}};
  EXPECT_NE(error_of(assemble(one_column(data_type::of(type_id::utf8), true), m, bytes32({0, 0})))
                .find("dictionary entry"),
            std::string::npos);

  // A compressed buffer whose recorded length disagrees with its data.
  const std::vector<std::int64_t> values{1, 2};
  // The first 8 bytes of a compressed buffer hold its uncompressed length; compress adds its
  // output behind them.
  std::vector<std::uint8_t> data(8);
  const std::int64_t claimed = 24;
  std::memcpy(data.data(), &claimed, 8);
  compress(codec::lz4_frame, 0, reinterpret_cast<const std::uint8_t*>(values.data()), 16, data);
  // The length is taken before padding, so the buffer entry covers the prefix and compressed data
  // only.
  const auto len = static_cast<std::int64_t>(data.size());
  while (data.size() % 8) data.push_back(0);
  batch_meta c;
  c.length = 2;
  c.nodes = {{2, 0}};
  c.buffers = {{0, 0}, {0, len}};
  c.compression = codec::lz4_frame;
  // The prefix claims 24 bytes, but the two int64 values decompress to 16.
  EXPECT_NE(error_of(assemble(one_column(data_type::int_(64, true)), c, data)).find("fewer bytes"),
            std::string::npos);
  // Overwriting the prefix leaves the compressed data as it was. A claim of 2^50 bytes has to be
  // refused with its own message, apart from the mismatch above.
  const std::int64_t absurd = std::int64_t{1} << 50;
  std::memcpy(data.data(), &absurd, 8);
  EXPECT_NE(error_of(assemble(one_column(data_type::int_(64, true)), c, data)).find("cannot hold"),
            std::string::npos);
}

TEST(Feather, FilesThatAreNotFeatherOrTooOldSaySo) {
  EXPECT_NE(error_of({'P', 'A', 'R', '1', 0, 0}).find("not a Feather file"), std::string::npos);
  // The opening magic is right, but no room is left for a footer, which is reported as truncation
  // and not as a foreign file.
  EXPECT_NE(error_of({'A', 'R', 'R', 'O', 'W', '1', 0, 0}).find("truncated Feather file"), std::string::npos);
  fb::builder b;
  // The footer holds nothing but the version, so the version must be judged before a schema is
  // looked for.
  b.start_table();
  b.add_scalar<std::int16_t>(0, 1);  // metadata version 2
  const auto footer = b.finish(b.end_table());
  std::vector<std::uint8_t> file = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  file.insert(file.end(), footer.begin(), footer.end());
  const auto n = static_cast<std::int32_t>(footer.size());
  file.insert(file.end(), reinterpret_cast<const std::uint8_t*>(&n),
              reinterpret_cast<const std::uint8_t*>(&n) + 4);
  for (char ch : std::string("ARROW1")) file.push_back(static_cast<std::uint8_t>(ch));
  EXPECT_THROW(file_reader({file.data(), file.size()}), unsupported);
}

// Batches of 4 split the 11 rows into 4, 4 and 3, which gives the row numbers and byte counts used
// below.
TEST(Feather, DeferredValuesComeFromTheFileAndAShrunkFileIsAnError) {
  const sample in;
  for (codec c : {codec::none, codec::lz4_frame}) {
    const auto bytes = in.write(c, 4);
    char path[] = "/tmp/feather_test_XXXXXX";
    // mkstemp replaces the X characters in place, so path has to be a writable array.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // Writing leaves the descriptor's position at the end of the file, so the source cannot rely
    // on reading from the current position.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    fd_source src(fd);
    read_options o;
    o.defer_values = true;
    file_reader r(src, o);
    const array& ints = r.batches()[1].columns[0];
    ASSERT_EQ(ints.values.data, nullptr);  // left in the file
    std::vector<std::int64_t> got(4);
    // 32 bytes are the four int64 values of the second batch, rows 4 to 7. The descriptor has to
    // stay open until the last such copy.
    r.copy_values(ints.values, 32, reinterpret_cast<std::uint8_t*>(got.data()));
    EXPECT_EQ(got, std::vector<std::int64_t>(in.ints.begin() + 4, in.ints.begin() + 8));
    r.materialize(4);
    // Column 4 holds the timestamps; after materialize its values can be read from memory. Row 1
    // of batch 2 is table row 2 * 4 + 1 = 9.
    EXPECT_EQ(load<std::int64_t>(r.batches()[2].columns[4].values, 1), in.times[9]);
    EXPECT_NE(r.batches()[0].columns[3].values.data, nullptr);  // text is read at once
    if (c == codec::none) {
      // The file shrinks after the reader has accepted its layout, so the copy itself has to
      // notice that the bytes are gone. The 24 bytes asked for are the last batch's three int64
      // values.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size() / 2)), 0);
      EXPECT_THROW(
          r.copy_values(r.batches()[2].columns[0].values, 24, reinterpret_cast<std::uint8_t*>(got.data())),
          error);
    }
    ::close(fd);
    ::unlink(path);
  }
}
