# One line per deliverable: module path, then its source files.
zx_module(zantrix.mod.stock.trade src/mod/stock/trade.cpp)
zx_module(zantrix.mod.stock.order src/mod/stock/order.cpp)
zx_module(zantrix.mod.stock.decider.tax src/mod/stock/decider/tax.cpp)
zx_module(zantrix.mod.stock.position_model.equity_book src/mod/stock/position_model/equity_book.cpp)
