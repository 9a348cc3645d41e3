#pragma once
// The exit settings of one trade or unit with their texts read: what the exit
// walks and the trade builders read per trade and per minute. Made once per
// run (or per unit of a split position) from TradeExitParams, the settings'
// record as the request and the replay carry it.

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/models/backtest/exit_reason.hpp"
#include "zu225_vavivavu/models/backtest/session_exit.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using models::backtest::ExitReason;
using models::backtest::SessionExitRule;

/// A stop price and the reason a stop exit at it reports (StopLoss or
/// SignalBarStop).
struct ExitStop {
  double price = 0.0;
  ExitReason reason = ExitReason::StopLoss;
  friend bool operator==(const ExitStop&, const ExitStop&) = default;
};

/// The stop of a trade entered at `entry_price` from a stop distance and a
/// signal-bar offset, as TradeExitParams::compute_stop_price_with_reason()
/// promises it.
std::optional<ExitStop> stop_price_of(bool is_long, double entry_price,
                                      std::optional<double> stop_loss,
                                      std::optional<double> signal_bar_stop_offset,
                                      double signal_bar_high, double signal_bar_low);

/// TradeExitParams without its texts: the same distances, the time of day
/// as hour * 100 + minute and the session exit as enumerations.
struct ExitRules {
  std::optional<double> target_profit{};
  std::optional<double> stop_loss{};
  std::optional<double> signal_bar_stop_offset{};
  std::optional<double> trailing_start{};
  std::optional<double> trailing_offset{};
  std::optional<uint64_t> time_expire_bars{};
  /// None without a time-of-day exit, and for a text under five characters.
  std::optional<int32_t> time_of_day_exit{};
  SessionExitRule session_exit{};
  double mintick = 0.0;

  /// The trailing stop needs both its start and its offset.
  bool trails() const { return trailing_start.has_value() && trailing_offset.has_value(); }

  /// TradeExitParams::compute_stop_price_with_reason() with the reason as
  /// an enumeration.
  std::optional<ExitStop> stop_of(bool is_long, double entry_price, double signal_bar_high,
                                  double signal_bar_low) const;

  friend bool operator==(const ExitRules&, const ExitRules&) = default;
};

/// The rules of `params`; a unit's rules are those of params.for_unit().
ExitRules exit_rules_of(const TradeExitParams& params);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
