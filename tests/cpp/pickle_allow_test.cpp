/*
 * Pins which module and name pairs a pickle may refer to. Loading a pickle can import and call
 * what it names, so pickle_admits answers from a list of what is allowed, which depends on the
 * scope. The plain scope takes a few helpers for basic values; the frame scope also takes the
 * types that numpy arrays and pandas frames are rebuilt from.
 */
#include "core/wire/pickle_allow.hpp"

#include <gtest/gtest.h>

using zx::wire::pickle_admits;
using zx::wire::pickle_scope;

TEST(PickleAllow, PlainScopeAdmitsOnlyByteStringAndNumberHelpers) {
  EXPECT_TRUE(pickle_admits(pickle_scope::plain, "_codecs", "encode"));
  EXPECT_TRUE(pickle_admits(pickle_scope::plain, "__builtin__", "bytes"));
  EXPECT_TRUE(pickle_admits(pickle_scope::plain, "builtins", "complex"));
  // The first element is spelled as std::pair because the type of the list is deduced from it; the
  // bare braces after it convert to that type.
  for (auto [m, n] : {std::pair{"numpy", "ndarray"},
                      {"pandas.core.frame", "DataFrame"},
                      {"builtins", "slice"},
                      {"builtins", "eval"},
                      {"os", "system"},
                      {"builtins", "getattr"}})
    EXPECT_FALSE(pickle_admits(pickle_scope::plain, m, n)) << m << "." << n;
}

TEST(PickleAllow, FrameScopeAddsFrameTypes) {
  for (auto [m, n] : {std::pair{"pandas.core.frame", "DataFrame"},
                      {"pandas.core.series", "Series"},
                      {"numpy.core.multiarray", "_reconstruct"},
                      {"numpy", "dtype"},
                      {"pandas.core.indexes.datetimes", "DatetimeIndex"},
                      {"__builtin__", "slice"},
                      {"_codecs", "encode"}})
    EXPECT_TRUE(pickle_admits(pickle_scope::frame, m, n)) << m << "." << n;
}

TEST(PickleAllow, FrameScopeRefusesAnythingElse) {
  // Near misses are listed beside plainly foreign names: a trailing space, an empty half, and a
  // dotted DataFrame.to_csv, which newer pickle protocols would follow to the method. Module and
  // name must each match in full.
  for (auto [m, n] : {std::pair{"builtins", "eval"},
                      {"builtins", "getattr"},
                      {"os", "system"},
                      {"posix", "system"},
                      {"subprocess", "Popen"},
                      {"copyreg", "_reconstructor"},
                      {"pandas.core.frame", "DataFrame.to_csv"},
                      {"pandas.io.pickle", "read_pickle"},
                      {"numpy", "load"},
                      {"pytz", "_p"},
                      {"pandas.core.arrays.categorical", "Categorical"},
                      {"pandas.core.frame", ""},
                      {"", "DataFrame"},
                      {"pandas.core.frame ", "DataFrame"}})
    EXPECT_FALSE(pickle_admits(pickle_scope::frame, m, n)) << m << "." << n;
}

TEST(PickleAllow, NumpyTwoNamesOfTheAdmittedFunctionsOnly) {
  for (auto [m, n] : {std::pair{"numpy._core.multiarray", "_reconstruct"},
                      {"numpy._core.multiarray", "scalar"},
                      {"numpy._core.numeric", "_frombuffer"}})
    EXPECT_TRUE(pickle_admits(pickle_scope::frame, m, n)) << m << "." << n;
  // The module alone does not admit a name: dtype is accepted under numpy, yet refused under
  // numpy._core.multiarray.
  for (auto [m, n] : {std::pair{"numpy._core.multiarray", "fromstring"},
                      {"numpy._core.multiarray", "_vec_string"},
                      {"numpy._core.records", "recarray"},
                      {"numpy._core", "multiarray"},
                      {"numpy._core.multiarray", "dtype"}})
    EXPECT_FALSE(pickle_admits(pickle_scope::frame, m, n)) << m << "." << n;
  // The newer module path must not widen the plain scope.
  EXPECT_FALSE(pickle_admits(pickle_scope::plain, "numpy._core.multiarray", "_reconstruct"));
}
