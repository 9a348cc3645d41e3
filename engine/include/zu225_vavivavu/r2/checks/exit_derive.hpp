#pragma once
// What an exit reason means for its fill.

#include <optional>
#include <string_view>

namespace zu225_vavivavu::r2::checks::exit_derive {

/// Whether an exit fills at the bar's open: always for "time_of_day" and
/// the next-open session exits, never for "data_end", "time_expire",
/// "immediate_stop" and the session-end exits, else when the exit price is
/// exactly the open.
bool derive_exit_on_open(std::string_view reason, double exit_price, double bar_open);

/// The fill kind of an exit judged on a parent bar ("bar_level_exit",
/// "trailing_bar_level", "bar_close", ...); none on a minute bar or for an
/// unknown reason.
std::optional<std::string_view> derive_exit_fill_kind(std::string_view reason, bool on_parent);

}  // namespace zu225_vavivavu::r2::checks::exit_derive
