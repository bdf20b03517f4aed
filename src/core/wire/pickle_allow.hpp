// What a pickle from a remote peer may name.
//
// Unpickling runs whatever callable the stream names, so answers of the SDK
// service are unpickled against an allow-list: plain data everywhere, and in
// payloads also the pandas and numpy types a data frame is rebuilt from.
#pragma once

#include <string_view>

namespace zx::wire {

enum class pickle_scope {
  plain,  // text, bytes, numbers, booleans, none, lists, tuples, mappings
  frame,  // plain data, plus data frames, series, indexes, arrays, dtypes, scalars, timestamps
};

// Module names as other writers spell them (Python 2's builtins, numpy 2's
// numpy._core), mapped to the names the allow-list uses.
std::string_view canonical_module(std::string_view module);

// True when a stream unpickled in `scope` may name module.name (module as
// written in the stream; it is canonicalised here).
bool pickle_admits(pickle_scope scope, std::string_view module, std::string_view name);

}  // namespace zx::wire
