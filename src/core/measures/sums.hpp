// Pairwise summation, as numpy sums: blocks of up to 8 added in order, the
// halves of a longer run added, so the figures agree with numpy's to the
// last bits far more often than a running sum would.  Several series of one
// length are summed side by side: each is summed exactly as alone (the same
// additions in the same order), and the independent chains overlap.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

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

// A run whose tree is summed level by level (below): the nodes at the
// first depth where none holds more than 16 terms, each two blocks of
// `low` or `low` + 1 terms, summed `group` nodes at a time so that their
// chains of additions overlap, then added pairwise up the tree, which is
// the recursion's grouping exactly.  The one term that only some blocks
// have is taken or +0.0: a block's sum starts at +0.0 and so is never -0.0,
// and x + +0.0 is x for every other x (NaN and the infinities too), so the
// padding changes no bit.  Runs whose tree has nodes of 8 terms (one block,
// no halves) are summed by the recursion.
struct tree {
  unsigned depth = 0;
  std::size_t low = 0;  // the shorter blocks' length
};

inline bool tree_of(std::size_t n, std::size_t group, tree& t) {
  if (n <= 16) return false;
  while (((n - 1) >> t.depth) + 1 > 16) ++t.depth;  // ceil(n / 2^depth) > 16
  const std::size_t q = n >> t.depth;
  if (q < 9 || (std::size_t{1} << t.depth) < group) return false;
  t.low = q / 2;
  return true;
}

// The starts of the 2^depth nodes (and n after them), as the recursion
// splits: the left half of a node of s terms holds s / 2.
inline void node_starts(std::size_t n, unsigned depth, std::size_t* starts) {
  const std::size_t count = std::size_t{1} << depth;
  starts[0] = 0;
  starts[count] = n;
  for (std::size_t stride = count; stride > 1; stride /= 2)
    for (std::size_t j = 0; j < count; j += stride)
      starts[j + stride / 2] = starts[j] + (starts[j + stride] - starts[j]) / 2;
}

// Room per thread for a tree's node starts and sums, grown to the largest met.
struct tree_room {
  std::vector<std::size_t> starts;
  std::vector<double> sums;
};
inline tree_room& tree_room_of_thread() {
  thread_local tree_room room;
  return room;
}

// Nodes summed at once: two blocks each, so 2 * G * K chains.
// The two halves of each of G nodes starting at starts[0..G]: where each
// begins, and whether it is one term longer than `low`.
template <std::size_t G>
inline __attribute__((always_inline)) void leaf_halves(const std::size_t* starts, std::size_t low,
                                                       std::size_t* from_a, std::size_t* from_b,
                                                       std::size_t* long_a, std::size_t* long_b) {
#pragma GCC unroll 4
  for (std::size_t g = 0; g < G; ++g) {
    const std::size_t a = starts[g], s = starts[g + 1] - a;
    from_a[g] = a;
    from_b[g] = a + s / 2;
    long_a[g] = s / 2 > low;
    long_b[g] = s - s / 2 > low;
  }
}

template <std::size_t K>
inline constexpr std::size_t group_of = K == 1 ? 4 : (K == 2 ? 2 : 1);

template <std::size_t K, class Term, std::size_t... k>
void tree_sums(std::size_t n, const tree& shape, const Term& term, double* out, std::index_sequence<k...>) {
  constexpr std::size_t G = group_of<K>;
  const std::size_t count = std::size_t{1} << shape.depth, low = shape.low;
  // a tree of up to 256 nodes (runs of up to 4,096 terms) on the stack, a
  // larger one in room kept per thread
  constexpr std::size_t on_stack = 256;
  std::size_t stack_starts[on_stack + 1];
  double stack_sums[on_stack * K];
  std::size_t* starts = stack_starts;
  double* sums = stack_sums;
  if (count > on_stack) {
    tree_room& room = tree_room_of_thread();
    if (room.starts.size() < count + 1) room.starts.resize(count + 1);
    if (room.sums.size() < count * K) room.sums.resize(count * K);
    starts = room.starts.data();
    sums = room.sums.data();
  }
  node_starts(n, shape.depth, starts);
  for (std::size_t j = 0; j < count; j += G) {
    std::size_t from_a[G], from_b[G], long_a[G], long_b[G];
    leaf_halves<G>(starts + j, low, from_a, from_b, long_a, long_b);
    double sa[G][K] = {}, sb[G][K] = {};
    for (std::size_t t = 0; t < low; ++t) {
#pragma GCC unroll 4
      for (std::size_t g = 0; g < G; ++g) {
        ((sa[g][k] += term(from_a[g] + t, std::integral_constant<std::size_t, k>{})), ...);
        ((sb[g][k] += term(from_b[g] + t, std::integral_constant<std::size_t, k>{})), ...);
      }
    }
    // the last term of the longer blocks; the shorter read their own last
    // term again and add +0.0 for it
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) {
      const std::size_t ia = from_a[g] + low - 1 + long_a[g], ib = from_b[g] + low - 1 + long_b[g];
      const std::uint64_t keep_a = -static_cast<std::uint64_t>(long_a[g]);
      const std::uint64_t keep_b = -static_cast<std::uint64_t>(long_b[g]);
      ((sa[g][k] += std::bit_cast<double>(
            std::bit_cast<std::uint64_t>(static_cast<double>(term(ia, std::integral_constant<std::size_t, k>{}))) &
            keep_a)),
       ...);
      ((sb[g][k] += std::bit_cast<double>(
            std::bit_cast<std::uint64_t>(static_cast<double>(term(ib, std::integral_constant<std::size_t, k>{}))) &
            keep_b)),
       ...);
      ((sums[(j + g) * K + k] = sa[g][k] + sb[g][k]), ...);
    }
  }
  for (std::size_t width = count; width > 1; width /= 2)
    for (std::size_t j = 0; j < width / 2; ++j)
      ((sums[j * K + k] = sums[2 * j * K + k] + sums[(2 * j + 1) * K + k]), ...);
  ((out[k] = sums[k]), ...);
}

// The same tree over terms that are vectors (GCC's vector extension), each
// lane an independent series: the lane's additions are its series' alone,
// in the same order.  `G` nodes are summed at once.  Inlined into their
// caller, so that a caller built for wider registers sums in them.
#define ZX_LANES_INLINE inline __attribute__((always_inline))
// Vectors pass by value only inlined (above), so no call's ABI is met.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

template <class V>
ZX_LANES_INLINE V keep_if(V x, std::uint64_t keep) {
  using bits = decltype(x == x);  // the integer vector of the same lanes
  bits b;
  std::memcpy(&b, &x, sizeof x);
  b &= static_cast<long long>(keep);
  std::memcpy(&x, &b, sizeof x);
  return x;
}

template <class V, class Term>
ZX_LANES_INLINE V lane_block(std::size_t from, std::size_t n, const Term& term) {
  V s = {};
  for (std::size_t i = from; i < from + n; ++i) s += term(i);
  return s;
}

template <class V, class Term>
V lane_halves(std::size_t from, std::size_t n, const Term& term) {
  if (n <= 8) return lane_block<V>(from, n, term);
  const std::size_t half = n / 2;
  const V a = lane_halves<V>(from, half, term);
  const V b = lane_halves<V>(from + half, n - half, term);
  return a + b;
}

template <class V, std::size_t G, class Term>
ZX_LANES_INLINE V lane_tree_sums(std::size_t n, const tree& shape, const Term& term) {
  const std::size_t count = std::size_t{1} << shape.depth, low = shape.low;
  std::size_t starts[257];
  V sums[256];
  node_starts(n, shape.depth, starts);
  for (std::size_t j = 0; j < count; j += G) {
    std::size_t from_a[G], from_b[G], long_a[G], long_b[G];
    leaf_halves<G>(starts + j, low, from_a, from_b, long_a, long_b);
    V sa[G] = {}, sb[G] = {};
    for (std::size_t t = 0; t < low; ++t) {
#pragma GCC unroll 4
      for (std::size_t g = 0; g < G; ++g) {
        sa[g] += term(from_a[g] + t);
        sb[g] += term(from_b[g] + t);
      }
    }
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) {
      sa[g] += keep_if(term(from_a[g] + low - 1 + long_a[g]), -static_cast<std::uint64_t>(long_a[g]));
      sb[g] += keep_if(term(from_b[g] + low - 1 + long_b[g]), -static_cast<std::uint64_t>(long_b[g]));
      sums[j + g] = sa[g] + sb[g];
    }
  }
  for (std::size_t width = count; width > 1; width /= 2)
    for (std::size_t j = 0; j < width / 2; ++j) sums[j] = sums[2 * j] + sums[2 * j + 1];
  return sums[0];
}

}  // namespace detail

// Lane by lane, the pairwise sum of term(i) over i in [0, n), term(i) a
// vector of series side by side: the tree (up to 256 nodes, runs of up to
// 4,096 terms, on the stack) where it covers the run, the recursion
// otherwise.
inline constexpr std::size_t lane_group = 4;
inline bool lane_tree_of(std::size_t n, detail::tree& shape) {
  return detail::tree_of(n, lane_group, shape) && shape.depth <= 8;
}
template <class V, class Term>
ZX_LANES_INLINE V pairwise_lane_sums(std::size_t n, const Term& term) {
  detail::tree shape;
  if (lane_tree_of(n, shape)) return detail::lane_tree_sums<V, lane_group>(n, shape, term);
  return detail::lane_halves<V>(0, n, term);
}
#pragma GCC diagnostic pop

// out[k] = the pairwise sum of term(i, k) over i in [0, n), for k < K (k
// given as a std::integral_constant).
template <std::size_t K, class Term>
void pairwise_sums(std::size_t n, const Term& term, double (&out)[K]) {
  detail::tree shape;
  if (detail::tree_of(n, detail::group_of<K>, shape))
    return detail::tree_sums<K>(n, shape, term, out, std::make_index_sequence<K>{});
  detail::halves<K>(0, n, term, out);
}

}  // namespace zx::measures
