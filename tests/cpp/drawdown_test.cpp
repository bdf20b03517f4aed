#include "core/drawdown/drawdown.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace zx::drawdown;

namespace {

struct row {
  std::vector<double> values;
  std::size_t dd_start, dd_end, period_start, period_end;
};

const double nan_ = NAN;

}  // namespace

TEST(Drawdown, Table) {
  const row rows[] = {
      {{100, 120, 90, 110, 130, 125}, 1, 2, 1, 3},  // worked example
      {{1.0}, 0, 0, 0, 0},                          // one row
      {{5, 5, 5, 5}, 3, 3, 0, 3},                   // constant: no fall, one long level
      {{1, 2, 3, 4}, 3, 3, 0, 0},                   // rising: each level one row
      {{10, 5, 10, 5}, 0, 1, 0, 3},                 // equal troughs: the first; a peak reached twice
      {{10, 8, 12, 11, 13}, 0, 1, 0, 1},            // equal periods: the earlier
      {{10, 10, 8}, 0, 2, 0, 2},                    // first of two equal peaks
      {{10, 0, 5}, 0, 1, 0, 2},                     // a zero is the deepest trough
      {{nan_, 10, nan_, 5, 12}, 1, 3, 1, 3},        // NaN rows are skipped
      {{nan_, nan_}, 1, 1, 1, 1},                   // nothing to measure
      {{0, 0, 0}, 2, 2, 0, 2},                      // zero over zero is no fall
      {{-1, -2, -3}, 2, 2, 0, 2},                   // negative values neither crash nor hang
  };
  for (const row& r : rows) {
    const stretch dd = deepest(r.values);
    const stretch p = longest_period(r.values);
    EXPECT_EQ(dd.start, r.dd_start) << "values[0]=" << r.values[0] << " n=" << r.values.size();
    EXPECT_EQ(dd.end, r.dd_end) << "values[0]=" << r.values[0] << " n=" << r.values.size();
    EXPECT_EQ(p.start, r.period_start) << "values[0]=" << r.values[0] << " n=" << r.values.size();
    EXPECT_EQ(p.end, r.period_end) << "values[0]=" << r.values[0] << " n=" << r.values.size();
  }
}
