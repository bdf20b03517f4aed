#include "mod/tradeapi/api/forwards_shared.hpp"

namespace zx::desk {

void add_forwards_queries(pyclass::class_builder&) {}

}  // namespace zx::desk
