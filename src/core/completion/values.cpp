/*
 * Turns slots of the input table into doubles for arithmetic or into fields for the live row.
 * Presence is the sole test for falling back, so a None ends a chain search: the pick functions
 * copy it through, while number and number_first throw on it.
 */
#include "core/completion/values.hpp"

namespace zx::completion {

double inputs::number(int slot, double d) const {
  const value& v = (*this)[slot];
  if (v.k == kind::absent) return d;
  if (v.k != kind::number) throw completion_error("unsupported operand type for arithmetic");
  return v.num;
}

int inputs::first(std::initializer_list<int> chain) const {
  for (int s : chain)
    if (present(s)) return s;
  return -1;
}

field inputs::pick(int slot, double d) const {
  if (!present(slot)) return {field::whole, d, -1};
  return {field::copied, 0, slot};
}

field inputs::pick_or_none(int slot) const {
  if (!present(slot)) return {field::none, 0, -1};
  return {field::copied, 0, slot};
}

field inputs::pick_first(std::initializer_list<int> chain, double d) const {
  const int s = first(chain);
  return s < 0 ? field{field::whole, d, -1} : field{field::copied, 0, s};
}

double inputs::number_first(std::initializer_list<int> chain, double d) const {
  const int s = first(chain);
  // With None in slot 3 and 7 in slot 5, the chain {3, 5} stops at 3 and throws.
  return s < 0 ? d : number(s, d);
}

}  // namespace zx::completion
