#pragma once
// Multi-unit exits
//
// A position split into units (the exit settings' `multi_unit` with two
// units or more) is first built as one trade with one exit; these resolvers
// then give every unit its own exit, each from the entry with its own exit
// settings, HL band and reverse switch, and rewrite the trade from its units:
// the unit that exits on the latest parent bar decides the exit (the later
// unit on a tie), the profit is the units' sum and `unit_results` lists every
// unit in order.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/trade_inputs.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using models::backtest::MultiUnitConfig;
using models::backtest::UnitExitResult;

/// The exit band and reverse switch of every unit, settled once per call.
struct UnitBandAndReverse {
  /// One per unit: its exit band length, none for no band.
  std::vector<std::optional<uint64_t>> band_lengths{};
  /// Every length some unit uses, each computed once, except the base
  /// length when the caller holds its band already.
  std::map<uint64_t, HlBandValues> bands{};
  /// One per unit: whether a reverse signal closes it.
  std::vector<bool> reverse_flags{};
};

/// The run's own exit band and reverse switch, which the units start from:
/// the band's length (none for no band) and whether the caller holds that
/// band already, and `unset_is_off`, which turns a rule's unset field off
/// instead of giving it the run's.
struct UnitBase {
  std::optional<uint64_t> band_length{};
  bool band_given = false;
  bool reverse = true;
  bool unset_is_off = false;
};

/// Unit 0 and a unit without a rule take the base length and flag; a rule's
/// unset field takes them too, or is off with `unset_is_off`. `highs` and
/// `lows` are the parent bars'.
UnitBandAndReverse resolve_unit_band_and_reverse(const MultiUnitConfig& config, uint64_t num_units,
                                                 std::span<const double> highs,
                                                 std::span<const double> lows,
                                                 const UnitBase& base);

/// What the two resolvers read besides the trades: the run's trade inputs,
/// of which they read the exit settings (with their `multi_unit`; required),
/// the signals (entries and reverse signals), the parent columns (opens on
/// parent bars only), the reverse-signal use, the exit band, the session
/// ends, the 1-second source (which refines the entry minute on the 1-minute
/// path), the entry kind and execution, on parent bars the candle-break
/// reverse flag and, for the opening-range break, `ir_end`.
struct MultiUnitExitInputs : signal::hlband_detector::TradeInputs {
  /// The request's `exit_hl_band_length`, whose band is `exit_band` when the
  /// run made it.
  std::optional<uint64_t> exit_hl_band_length{};
  /// One flag per signal: only a flagged signal reverses a unit. Read on the
  /// 1-minute path only; none admits every signal.
  const std::vector<bool>* reverse_mask = nullptr;
  bool unset_is_off = false;
};

/// Resolves every unit minute by minute over `intrabar`, the run's 1-minute
/// bars under its parent bars. Does nothing unless the exit settings split
/// the position; a trade whose entry bar is no parent label, or that entered
/// before the first minute, keeps what it had.
void resolve_multi_unit_exits(std::span<TradeDetail> trades, const IntrabarData& intrabar,
                              const MultiUnitExitInputs& in);

/// The same on parent bars, for runs without 1-minute bars: each unit's exit
/// is the single-trade exit walk with the unit's settings. A trade without
/// a signal of its own side on its entry bar keeps what it had.
void resolve_multi_unit_exits_intrabar_none(std::span<TradeDetail> trades,
                                            const MultiUnitExitInputs& in);

}  // namespace zu225_vavivavu::engine::backtest_v2
