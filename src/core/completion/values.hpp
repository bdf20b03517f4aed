// The small value model of live bar completion: what a mapping holds under a
// key, as far as the completion rules care.
//
// Rules of the host's mappings: a default applies only when the key is
// absent (a None stays None); a value is true when present, not None and not
// zero, NaN counting as true; arithmetic on None or a non-number fails.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace zx::completion {

enum class kind : std::uint8_t { absent, none, number, other };

struct value {
  kind k = kind::absent;
  double num = 0;
  bool truth = false;  // for `other`: the object's own truth
};

inline bool truthy(const value& v) noexcept {
  switch (v.k) {
    case kind::number:
      return v.num != 0 || std::isnan(v.num);
    case kind::other:
      return v.truth;
    default:
      return false;
  }
}

// A value taken into arithmetic that is None or no number: the row fails.
struct completion_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One field written into the live row: a computed number, a whole-number
// default (an int, as the host's literal default is), None, or the input
// object at `slot` unchanged (so stored kinds and objects carry over), or
// float() of it.
struct field {
  enum source_t : std::uint8_t { computed, whole, none, copied, float_of } source = computed;
  double num = 0;
  int slot = -1;
};

// Reads over an input table indexed by slot.
class inputs {
 public:
  explicit inputs(const std::vector<value>& v) : v_(v) {}
  const value& operator[](int slot) const { return v_.at(static_cast<std::size_t>(slot)); }
  bool present(int slot) const { return (*this)[slot].k != kind::absent; }
  // The number at slot, d when absent.
  double number(int slot, double d) const;
  // The first present slot of the chain, or -1.
  int first(std::initializer_list<int> chain) const;
  // The value at slot as a field, the whole number d when absent.
  field pick(int slot, double d) const;
  field pick_or_none(int slot) const;
  field pick_first(std::initializer_list<int> chain, double d) const;
  double number_first(std::initializer_list<int> chain, double d) const;

 private:
  const std::vector<value>& v_;
};

inline field computed(double x) { return {field::computed, x, -1}; }

}  // namespace zx::completion
