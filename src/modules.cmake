# One line per deliverable: module path, then its source files.
zx_module(zantrix.mod.stock.trade src/mod/stock/trade.cpp)
zx_module(zantrix.mod.stock.order src/mod/stock/order.cpp)
zx_module(zantrix.mod.stock.decider.tax src/mod/stock/decider/tax.cpp)
zx_module(zantrix.mod.stock.position_model.forward_book src/mod/stock/position_model/forward_book.cpp)
zx_module(zantrix.mod.kelpo.setting src/mod/kelpo/setting.cpp)
zx_module(zantrix.mod.kelpo.utils.recorder src/mod/kelpo/utils/recorder.cpp)
zx_module(zantrix.mod.kelpo.api.facade_common src/mod/kelpo/api/facade_common.cpp)
zx_module(zantrix.mod.kelpo.signal_hooks src/mod/kelpo/signal_hooks.cpp)
