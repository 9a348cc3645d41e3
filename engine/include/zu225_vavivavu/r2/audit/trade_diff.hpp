#pragma once
// Trade-by-trade comparison of the tick driver's trades with the batch
// backtest's trades of the same strategy document.
//
// Trades are paired by entry key: (direction in lower case, entry price in
// thousandths, entry time). Pairing is one to one and keeps list order: of
// several trades sharing a key, the first one not yet taken is taken. Every
// pair is then either accepted (exact, gap_open, reason_coincidence) or gives
// one unexpected line.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/backtest/result.hpp"
#include "zu225_vavivavu/r2/live/r4_position_engine.hpp"

namespace zu225_vavivavu::r2::audit::trade_diff {

using models::backtest::TradeDetail;
using r2::live::r4_position_engine::R4Trade;
using r2::types::R2Direction;

/// The condensed form of either comparison.
struct Summary {
  /// The first lines of `unexpected`, at most the limit given.
  std::vector<std::string> first_unexpected;
  /// exact + gap_open + reason_coincidence.
  uint64_t accepted = 0;
  uint64_t gap_open = 0;
  uint64_t reason_coincidence = 0;
  uint64_t v2_only = 0;
  uint64_t r4_only = 0;
  /// All unexpected lines, not only the ones kept.
  uint64_t unexpected_count = 0;
  /// True for the projection comparison.
  bool projection = false;

  bool operator==(const Summary&) const = default;
};

/// Every tick-driver trade looked up among all independent backtest trades.
struct TradeClass {
  /// One line per unexpected difference, in tick-driver trade order.
  std::vector<std::string> unexpected;
  uint64_t matched = 0;
  /// Same exit minute, exit prices within 1e-6, equal reasons.
  uint64_t exact = 0;
  /// Same exit minute and reason, exit prices 1e-6 or more apart.
  uint64_t gap_open = 0;
  /// Same exit minute and price; "reverse_signal" on one side against a
  /// checker exit on the other.
  uint64_t reason_coincidence = 0;
  /// Backtest trades that no tick-driver trade took.
  uint64_t v2_only = 0;
  /// Tick-driver trades without a backtest trade of their key; each also
  /// gives an "R4_ONLY" line.
  uint64_t r4_only = 0;

  /// `r4_only` of the summary is always 0: those trades are already lines.
  Summary summary(size_t line_limit) const;

  bool operator==(const TradeClass&) const = default;
};

/// Every backtest trade of the single-position projection looked up among
/// the tick-driver trades.
struct TradeClassProj {
  /// One line per unexpected difference, in backtest trade order.
  std::vector<std::string> unexpected;
  uint64_t exact = 0;
  uint64_t gap_open = 0;
  uint64_t reason_coincidence = 0;
  /// Backtest trades without a tick-driver trade of their key (no line).
  uint64_t v2_only = 0;
  /// Tick-driver trades that no backtest trade took.
  uint64_t r4_only = 0;

  Summary summary(size_t line_limit) const;

  bool operator==(const TradeClassProj&) const = default;
};

/// "target", "trailing", "stop_loss", "hlband_reverse" or "signal_bar_stop":
/// the exits the tick driver's exit checker makes itself.
bool is_checker_exit(std::string_view reason);

/// The entry price times 1000, rounded half away from zero; NaN gives 0 and
/// a value outside the 64-bit range the nearest end of it.
int64_t price_thousandths(double price);

TradeClass classify_trades(std::span<const TradeDetail> v2_trades,
                           std::span<const R4Trade> r4_trades);

TradeClassProj classify_trades_proj(std::span<const TradeDetail> v2_projection_trades,
                                    std::span<const R4Trade> r4_trades);

}  // namespace zu225_vavivavu::r2::audit::trade_diff
