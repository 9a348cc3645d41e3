#pragma once
// The exit walk's answer as views, for the builders that keep their trades
// compact and copy a text only for a trade the result keeps. Internal to the
// engine.

#include <cstdint>
#include <optional>
#include <string_view>

#include "zu225_vavivavu/engine/signal/hlband_detector/exit_resolution.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector::detail {

/// resolve_trade_exit()'s answer without copies. The reason and the fill
/// kind are the walk's constant texts; the exit minute views the 1-minute
/// label, the session time or `in.entry_text` it came from, so it lives as
/// long as the inputs do.
struct ExitView {
  double exit_price = 0.0;
  uint64_t exit_bar_index = 0;
  bool target_reached = false;
  bool exit_on_open = false;
  std::string_view exit_reason;
  std::string_view exit_fill_kind;
  std::optional<std::string_view> exit_datetime;
};

/// The same walk as resolve_trade_exit(), with the same requirements.
ExitView resolve_trade_exit_view(const TradeExitInputs& in);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector::detail
