// The trading windows of the stock and futures markets, Monday to Friday,
// bounds inclusive, wall clock.
#pragma once

namespace zx::live {

// weekday 0 = Monday .. 6 = Sunday.
bool in_stock_window(int weekday, int hour, int minute) noexcept;
bool in_futures_window(int weekday, int hour, int minute) noexcept;

}  // namespace zx::live
