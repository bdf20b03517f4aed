# One line per deliverable: module path, then its source files.
zx_module(zantrix.mod.stock.trade src/mod/stock/trade.cpp)
zx_module(zantrix.mod.stock.order src/mod/stock/order.cpp)
zx_module(zantrix.mod.stock.decider.tax src/mod/stock/decider/tax.cpp)
zx_module(zantrix.mod.kelpo.utils.callwire src/mod/kelpo/utils/callwire.cpp)
