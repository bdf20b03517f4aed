# One line per deliverable: module path, then its source files.
zx_module(zantrix.mod.stock.bar src/mod/stock/bar.cpp src/mod/stock/bar_object.cpp src/mod/stock/bar_map.cpp)
zx_module(zantrix.mod.stock.utils.custom_candle src/mod/stock/utils/custom_candle.cpp)
zx_module(zantrix.mod.stock.data.equity_quote_board src/mod/stock/data/equity_quote_board.cpp)
