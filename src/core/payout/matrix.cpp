#include "core/payout/matrix.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zx::payout {

namespace {

struct key {
  std::int64_t code;
  std::int64_t ex;
  friend bool operator<(const key& a, const key& b) noexcept {
    return a.code != b.code ? a.code < b.code : a.ex < b.ex;
  }
  friend bool operator==(const key&, const key&) = default;
};

// Codes are dense integers, so rows are put in code order by a stable
// counting sort; tables arrive ascending by ex-date, so each code's rows are
// then mostly in order already and are sorted only where they are not.
std::vector<std::uint32_t> by_code(std::span<const std::int64_t> code, std::size_t codes) {
  std::vector<std::uint32_t> start(codes + 1, 0);
  for (std::int64_t c : code)
    if (c >= 0) ++start[static_cast<std::size_t>(c) + 1];
  for (std::size_t c = 0; c < codes; ++c) start[c + 1] += start[c];
  std::vector<std::uint32_t> rows(start[codes]);
  for (std::size_t i = 0; i < code.size(); ++i)
    if (code[i] >= 0) rows[start[static_cast<std::size_t>(code[i])]++] = static_cast<std::uint32_t>(i);
  return rows;
}

// Rows of one table that carry a code, sorted by key; of equal keys only
// the first delivered stays.
std::vector<std::uint32_t> first_rows(const source_table& t, std::size_t codes) {
  std::vector<std::uint32_t> rows = by_code(t.code, codes);
  auto ex_less = [&t](std::uint32_t a, std::uint32_t b) { return t.ex_date[a] < t.ex_date[b]; };
  for (std::size_t b = 0; b < rows.size();) {
    std::size_t e = b + 1;
    while (e < rows.size() && t.code[rows[e]] == t.code[rows[b]]) ++e;
    if (!std::is_sorted(rows.begin() + b, rows.begin() + e, ex_less))
      std::stable_sort(rows.begin() + b, rows.begin() + e, ex_less);  // equal keys keep delivery order
    b = e;
  }
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [&](std::uint32_t a, std::uint32_t b) {
                           return t.code[a] == t.code[b] && t.ex_date[a] == t.ex_date[b];
                         }),
             rows.end());
  return rows;
}

void check(const source_table& t) {
  if (t.ex_date.size() != t.code.size()) throw std::invalid_argument("ex_date and symbol differ in length");
  for (const auto& [col, v] : t.values) {
    if (col < 1 || col >= matrix_columns) throw std::invalid_argument("value column out of range");
    if (v.size() != t.code.size()) throw std::invalid_argument("a value column differs in length");
  }
}

}  // namespace

matrix build_matrix(std::span<const source_table> tables) {
  std::size_t codes = 0;
  for (const source_table& t : tables) {
    check(t);
    for (std::int64_t c : t.code) codes = std::max(codes, static_cast<std::size_t>(c + 1));
  }
  std::vector<std::vector<std::uint32_t>> firsts;
  firsts.reserve(tables.size());
  for (const source_table& t : tables) firsts.push_back(first_rows(t, codes));

  // The union of the keys, in order: ex-dates gathered per code, then
  // sorted and made unique within each code.
  std::vector<std::size_t> start(codes + 1, 0);
  for (std::size_t ti = 0; ti < tables.size(); ++ti)
    for (std::uint32_t r : firsts[ti]) ++start[static_cast<std::size_t>(tables[ti].code[r]) + 1];
  for (std::size_t c = 0; c < codes; ++c) start[c + 1] += start[c];
  std::vector<std::int64_t> ex(start[codes]);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t ti = 0; ti < tables.size(); ++ti)
      for (std::uint32_t r : firsts[ti])
        ex[fill[static_cast<std::size_t>(tables[ti].code[r])]++] = tables[ti].ex_date[r];
  }
  std::vector<key> keys;
  keys.reserve(ex.size());
  for (std::size_t c = 0; c < codes; ++c) {
    auto b = ex.begin() + static_cast<std::ptrdiff_t>(start[c]),
         e = ex.begin() + static_cast<std::ptrdiff_t>(start[c + 1]);
    std::sort(b, e);
    for (auto it = b; it != e; ++it)
      if (it == b || *it != *(it - 1)) keys.push_back({static_cast<std::int64_t>(c), *it});
  }

  matrix m;
  const std::size_t n = keys.size();
  m.cells.resize(n * matrix_columns);
  m.row_code.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    double* row = &m.cells[i * matrix_columns];
    std::copy(neutral_row.begin(), neutral_row.end(), row);
    row[0] = static_cast<double>(keys[i].ex);
    m.row_code[i] = keys[i].code;
  }

  // Each table's sorted keys are a subsequence of the union: one forward walk.
  for (std::size_t ti = 0; ti < tables.size(); ++ti) {
    const source_table& t = tables[ti];
    std::size_t i = 0;
    for (std::uint32_t r : firsts[ti]) {
      const key k{t.code[r], t.ex_date[r]};
      while (keys[i] < k) ++i;
      double* row = &m.cells[i * matrix_columns];
      for (const auto& [col, v] : t.values) {
        const double x = v[r];
        if (!std::isnan(x)) row[col] = x;
      }
    }
  }
  return m;
}

}  // namespace zx::payout
