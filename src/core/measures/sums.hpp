// Pairwise summation, as numpy sums: blocks of up to 8 added in order, the
// halves of a longer run added, so the figures agree with numpy's to the
// last bits far more often than a running sum would.  Several series of one
// length are summed side by side: each is summed exactly as alone (the same
// additions in the same order), and the independent chains overlap.
#pragma once

#include <cstddef>
#include <utility>

namespace zx::measures {

namespace detail {

// The series index reaches the term as a constant, so each term is its own
// straight-line code.
template <std::size_t K, class Term, std::size_t... k>
inline void block_sums(std::size_t from, std::size_t n, const Term& term, double* out,
                       std::index_sequence<k...>) {
  double s[K] = {};
  for (std::size_t i = from; i < from + n; ++i)
    ((s[k] += term(i, std::integral_constant<std::size_t, k>{})), ...);
  ((out[k] = s[k]), ...);
}

template <std::size_t K, class Term>
inline void block_sums(std::size_t from, std::size_t n, const Term& term, double* out) {
  block_sums<K>(from, n, term, out, std::make_index_sequence<K>{});
}

template <std::size_t K, class Term>
void halves(std::size_t from, std::size_t n, const Term& term, double* out) {
  if (n <= 8) return block_sums<K>(from, n, term, out);
  const std::size_t half = n / 2;
  double a[K], b[K];
  if (n <= 16) {  // two blocks, spelled out to spare the calls
    block_sums<K>(from, half, term, a);
    block_sums<K>(from + half, n - half, term, b);
  } else {
    halves<K>(from, half, term, a);
    halves<K>(from + half, n - half, term, b);
  }
  for (std::size_t k = 0; k < K; ++k) out[k] = a[k] + b[k];
}

}  // namespace detail

// out[k] = the pairwise sum of term(i, k) over i in [0, n), for k < K (k
// given as a std::integral_constant).
template <std::size_t K, class Term>
void pairwise_sums(std::size_t n, const Term& term, double (&out)[K]) {
  detail::halves<K>(0, n, term, out);
}

}  // namespace zx::measures
