# One line per deliverable: module path, then its source files.
zx_module(zantrix.mod.kelpo.data._almanac_aids src/mod/kelpo/data/_almanac_aids.cpp)
zx_module(zantrix.mod.stock.data.payout_cache src/mod/stock/data/payout_cache.cpp)
