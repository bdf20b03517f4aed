# One line per deliverable: module path, then its source files.
zx_module(zantrix.mod.stock.position_model.equity_book src/mod/stock/position_model/equity_book.cpp)
