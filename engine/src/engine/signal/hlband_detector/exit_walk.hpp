#pragma once
// The exit walk's answer as views, for the builders that keep their trades
// compact and copy a text only for a trade the result keeps. Internal to the
// engine.

#include <cstdint>
#include <optional>
#include <string_view>

#include "minute_range.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_resolution.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_rules.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector::detail {

/// resolve_trade_exit()'s answer without copies. The fill kind is one of the
/// walk's constant texts; the exit minute holds the 1-minute label, or views
/// the session time or `in.entry_text` it came from, so it lives as long as
/// the inputs do.
struct ExitView {
  double exit_price = 0.0;
  uint64_t exit_bar_index = 0;
  bool target_reached = false;
  bool exit_on_open = false;
  ExitReason exit_reason = ExitReason::DataEnd;
  std::string_view exit_fill_kind;
  std::optional<MinuteText> exit_datetime;
};

/// The same walk as resolve_trade_exit(), with the same requirements.
ExitView resolve_trade_exit_view(const TradeExitInputs& in);

/// Which level check_stop_target_4h() found reached.
enum class BarLevel : uint8_t { Target, Band, Stop };

struct BarLevelHit {
  double price = 0.0;
  bool target_reached = false;
  BarLevel level = BarLevel::Stop;
};

/// check_stop_target_4h() with the level reached in place of its reason;
/// `bar.stop_reason` is not read.
std::optional<BarLevelHit> bar_level_hit(const BarLevelCheck& bar);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector::detail
