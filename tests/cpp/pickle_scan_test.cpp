#include "core/wire/pickle_scan.hpp"

#include <gtest/gtest.h>

#include <string>

using zx::wire::pickle_scan;
using zx::wire::scan_pickle;
using kind = zx::wire::scanned_value::kind;

namespace {

std::string bytes(const char* s, std::size_t n) { return std::string(s, n); }
#define STREAM(lit) bytes(lit, sizeof(lit) - 1)

// pickle.dumps(numpy.dtype("f8"), 2)
const std::string kDtype = STREAM(
    "\x80\x02"
    "cnumpy\ndtype\nq\x00X\x02\x00\x00\x00"
    "f8q\x01\x89\x88\x87q\x02Rq\x03(K\x03X\x01\x00\x00\x00<q\x04"
    "NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tq\x05"
    "b.");

}  // namespace

TEST(PickleScan, PlainDataHasNoDataTypes) {
  // pickle.dumps([1, "a", (2, None)], 4)
  const pickle_scan s =
      scan_pickle(STREAM("\x80\x04\x95\x10\x00\x00\x00\x00\x00\x00\x00]\x94(K\x01\x8c\x01"
                         "a\x94K\x02N\x86\x94"
                         "e."));
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(s.dtypes.empty());
}

TEST(PickleScan, ADataTypeAndItsStateAreFollowed) {
  const pickle_scan s = scan_pickle(kDtype);
  ASSERT_EQ(s.error, "");
  ASSERT_EQ(s.dtypes.size(), 1u);
  ASSERT_TRUE(s.dtypes[0].built);
  const auto& args = s.nodes[s.dtypes[0].args];
  ASSERT_EQ(args.k, kind::tuple);
  const auto a = s.items_of(args);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(s.nodes[a[0]].text, "f8");
  EXPECT_EQ(s.nodes[a[1]].k, kind::boolean);
  const auto state = s.items_of(s.nodes[s.dtypes[0].state]);
  ASSERT_EQ(state.size(), 8u);
  EXPECT_EQ(s.nodes[state[0]].number, 3);
  EXPECT_EQ(s.nodes[state[1]].text, "<");
  EXPECT_EQ(s.nodes[state[2]].k, kind::none);
  EXPECT_EQ(s.nodes[state[5]].number, -1);
}

TEST(PickleScan, ASecondBuildThroughTheMemoIsRefused) {
  std::string twice = kDtype.substr(0, kDtype.size() - 1);  // without STOP
  // POP, GET 3 (the data type), a state, BUILD again
  twice += STREAM("0h\x03(K\x03X\x01\x00\x00\x00>NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb.");
  EXPECT_NE(scan_pickle(twice).error, "");
}

TEST(PickleScan, StackGlobalAndMemoizeCountLikePickle) {
  // PUT 7 fills one slot, so MEMOIZE stores the next value at 1, not 8.
  const pickle_scan s =
      scan_pickle(STREAM("\x80\x04"
                         "\x8c\x05numpyq\x07\x94\x8c\x05"
                         "dtype\x94\x93)Rh\x01"
                         "0."));
  EXPECT_EQ(s.error, "");
  ASSERT_EQ(s.dtypes.size(), 1u);
  EXPECT_EQ(s.items_of(s.nodes[s.dtypes[0].args]).size(), 0u);
}

TEST(PickleScan, InstAndOldByteStringsAreFollowed) {
  // numpy.dtype reached as INST, state bytes written as _codecs.encode
  const pickle_scan s =
      scan_pickle(STREAM("(X\x02\x00\x00\x00M8inumpy\ndtype\n"
                         "(K\x04"
                         "c_codecs\nencode\nX\x02\x00\x00\x00nsX\x06\x00\x00\x00latin1\x86Rtb."));
  ASSERT_EQ(s.error, "");
  ASSERT_EQ(s.dtypes.size(), 1u);
  const auto state = s.items_of(s.nodes[s.dtypes[0].state]);
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(s.nodes[state[1]].k, kind::bytes);
  EXPECT_EQ(s.nodes[state[1]].text, "ns");
}

TEST(PickleScan, RefusesWhatItCannotFollow) {
  for (const std::string& bad : {
           STREAM("cnumpy\nndarray\n)R."),  // an array over raw bytes
           STREAM("\x80\x04\x8c\x05numpy\x8c\x07ndarray\x93)\x81."), STREAM("(cnumpy\nndarray\nK\x01o."),
           STREAM("P1\n."),      // persistent ids
           STREAM("\x82\x01."),  // extension registry
           STREAM("\x97."),      // out-of-band buffer
           STREAM("K\x01"),      // no STOP
           STREAM("X\xff\x00\x00\x00"
                  "ab."),     // length past the end
           STREAM("h\x05."),  // memo hole
           STREAM("(K\x01K\x02"
                  "0000."),                    // popping through a mark
           STREAM("\x80\x04K\x01K\x02\x93."),  // STACK_GLOBAL of numbers
           STREAM("\xff."),                    // no such opcode
       })
    EXPECT_NE(scan_pickle(bad).error, "") << testing::PrintToString(bad);
}

TEST(PickleScan, AnyObjectTakesOneStateAndViewsNone) {
  // a plain object built twice through the memo
  EXPECT_NE(scan_pickle(STREAM("cpandas.core.frame\nDataFrame\n)\x81q\x00}b0h\x00}b.")).error, "");
  EXPECT_EQ(scan_pickle(STREAM("cpandas.core.frame\nDataFrame\n)\x81q\x00}b.")).error, "");
  // a view of another array's memory is never given a state
  EXPECT_NE(scan_pickle(STREAM("cnumpy._core.numeric\n_frombuffer\n)R}b.")).error, "");
}
