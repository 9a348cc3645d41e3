#pragma once
// The dry tick replay of engine mode "r4": the saved 1-second bars of a range
// replayed through the tick driver, with the real 1-minute bars before the
// range turned into synthetic ticks so that the driver's state is warm when
// the range begins. No order is sent anywhere.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"
#include "zu225_vavivavu/r2/live/r4_position_engine.hpp"

namespace zu225_vavivavu::r2::live::r4_replay_core {

using engine::bars_1s::Bar1s;
using models::market_data::OhlcBar;

/// The bar's Japan-time minute as YYYYMMDDhhmm00 (seconds always 00).
int64_t bar_minute_i14(const OhlcBar& bar);

/// Four ticks per bar, in bar order: the open at second 0, the high at 30,
/// the low at 45 and the close at 59 of the bar's minute, whatever the bar's
/// direction. Each tick's four prices are that one price (0 when the decimal
/// does not convert).
std::vector<Bar1s> warmup_1m_to_ticks(std::span<const OhlcBar> bars);

/// What a dry tick replay leaves.
struct R4ReplayDryRunOutput {
  std::vector<r4_position_engine::R4Trade> trades;
  std::vector<r4_live_driver::R4EntrySig> accepted_signals;
  std::vector<std::pair<r4_live_driver::R4EntrySig, std::optional<std::string>>> rejected_signals;
  std::string family_name;
  /// 1-minute bars aggregated from the range's seconds.
  uint64_t minute_bars = 0;
  /// Warm-up 1-minute bars used (those before the first second's minute).
  uint64_t warmup_minute_bars = 0;
};

/// The dry replay with the given detector family and gate: the range's
/// seconds folded into minutes, the warm-up minutes before the first second
/// prepended to them for the parents and as synthetic ticks before the
/// seconds, and the driver's replay start set to the first second when any
/// warm-up minute is used. Fails with the driver's construction text.
platform::result::Result<R4ReplayDryRunOutput> run_r4_replay_dry_with_parts(
    const models::strategy_json::StrategySpec& strategy, std::span<const Bar1s> bars_1s,
    std::span<const OhlcBar> warmup_1m,
    std::span<const models::market_data::SessionBoundaryRow> session_rows,
    const std::string& run_label, std::unique_ptr<r4_live_driver::R4FormingFamily> family,
    std::unique_ptr<r4_live_driver::R4EntryGate> gate);

}  // namespace zu225_vavivavu::r2::live::r4_replay_core
