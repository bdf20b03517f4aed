#include "core/wire/pickle_allow.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace zx::wire {

namespace {

using entry = std::pair<std::string_view, std::string_view>;

// Protocols 0 to 2 spell byte strings as _codecs.encode(text, "latin1") and
// the empty one as bytes(); the binding admits only those exact calls.
constexpr std::array<entry, 3> kPlain{{
    {"_codecs", "encode"},
    {"builtins", "bytes"},
    {"builtins", "complex"},
}};

constexpr std::array<entry, 24> kFrame{{
    // numpy arrays, dtypes and scalars
    {"numpy", "ndarray"},
    {"numpy", "dtype"},
    {"numpy.core.multiarray", "_reconstruct"},
    {"numpy.core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},
    // frames and series with their block managers
    {"pandas.core.frame", "DataFrame"},
    {"pandas.core.series", "Series"},
    {"pandas.core.internals.managers", "BlockManager"},
    {"pandas.core.internals.managers", "SingleBlockManager"},
    {"pandas._libs.internals", "_unpickle_block"},
    {"builtins", "slice"},  // block placements
    // indexes
    {"pandas.core.indexes.base", "Index"},
    {"pandas.core.indexes.base", "_new_Index"},
    {"pandas.core.indexes.range", "RangeIndex"},
    {"pandas.core.indexes.numeric", "Int64Index"},
    {"pandas.core.indexes.numeric", "UInt64Index"},
    {"pandas.core.indexes.numeric", "Float64Index"},
    {"pandas.core.indexes.multi", "MultiIndex"},
    {"pandas.core.indexes.datetimes", "DatetimeIndex"},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex"},
    // time-zone-naive timestamps, scalar and as arrays
    {"pandas.core.arrays.datetimes", "DatetimeArray"},
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"},
    {"pandas._libs.tslibs.nattype", "__nat_unpickle"},
}};

template <std::size_t N>
bool listed(const std::array<entry, N>& list, std::string_view module, std::string_view name) {
  return std::find(list.begin(), list.end(), entry{module, name}) != list.end();
}

}  // namespace

std::string_view canonical_module(std::string_view module) {
  if (module == "__builtin__") return "builtins";
  // numpy 2 writes its core under numpy._core: the same functions.
  if (module == "numpy._core.multiarray") return "numpy.core.multiarray";
  if (module == "numpy._core.numeric") return "numpy.core.numeric";
  return module;
}

bool pickle_admits(pickle_scope scope, std::string_view module, std::string_view name) {
  module = canonical_module(module);
  if (listed(kPlain, module, name)) return true;
  return scope == pickle_scope::frame && listed(kFrame, module, name);
}

}  // namespace zx::wire
