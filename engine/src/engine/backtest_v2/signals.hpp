#pragma once
// The signal stage of a run: the bands and levels the entry kind reads and
// the detector of the entry kind. Internal to the engine.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// Per bar the opening range a bar is judged against, as the IR break
/// detector resolves it: `ir_end` that does not read counts as 09:30, a
/// label without a space gets none, a time that does not read is minute 0.
std::pair<indicators::IndicatorSeries, indicators::IndicatorSeries> build_ir_level_arrays(
    std::span<const std::string> labels, const IrLevelsByDate& levels, uint16_t bar_minutes,
    std::string_view ir_end);

/// The trade-journal candidates placed on the 1-minute bars, one per
/// candidate in order: a minute without a bar keeps the all-ones minute
/// index and signal bar. Empty without candidates or without intrabar data.
std::vector<JournalEntrySignal> trade_journal_candidates(const JournalEntries* candidates,
                                                         const IntrabarData* intrabar);

/// The bands and levels the plan's entry kind reads, each only when it
/// needs it: the HL band (not for kinds 3, 4, 5, 6, 13 and 15), peaks and
/// bottoms (kinds 5, 15 and 16, and any kind with `pb_enabled`), IR levels
/// by date (kinds 3 and 13, from the 1-minute source bars).
struct SignalSeries {
  std::optional<HlBandColumns> hl_band{};
  std::optional<PbResult> peaks_bottoms{};
  std::optional<IrLevelsByDate> ir_levels{};
};

SignalSeries signal_series(const RunPlan& plan, std::span<const double> highs,
                           std::span<const double> lows,
                           std::optional<std::span<const OhlcBar>> source_1m);

/// Detector signals paired with their trigger seconds (up to the shorter
/// list), placed on the 1-minute bar of each trigger's minute; a signal whose
/// minute has no bar is dropped.
std::vector<JournalEntrySignal> locate_signals_on_minutes(std::span<const EntrySignal> signals,
                                                          std::span<const int64_t> trigger_times,
                                                          const IntrabarData& intrabar);

/// The entry signals of a run, with the records of their own that some
/// kinds keep beside them for the trade builders.
struct EntrySignals {
  std::vector<EntrySignal> signals{};
  /// Kind 7.
  std::optional<std::vector<TimedEntrySignal>> timed{};
  /// Kind 17, and kind 16 with intrabar data.
  std::optional<std::vector<JournalEntrySignal>> located{};
  /// Kind 16: the covered and skipped parent bars from the start bar on,
  /// as the result lists them and with every skipped range.
  std::optional<PbTrendTurnCoverage> pb_coverage{};
  std::optional<signal::pb_trend_turn_detector::Coverage> pb_turn_counts{};
  /// Kind 4: the conditions and the columns its detector judged, for the
  /// debug texts and the shared data; a reader that needs the record makes
  /// it of them.
  std::optional<
      std::pair<models::trading_rules::IndicatorFilterDef, std::vector<IndicatorColumns>>>
      indicator_series{};
};

/// What the detectors read besides the plan and the bar columns.
struct DetectInputs {
  const SignalSeries* series = nullptr;
  const IntrabarData* intrabar = nullptr;
  /// The run's trading start text (warm-up start or `start_date`).
  std::optional<std::string_view> trade_start{};
  std::optional<std::span<const OhlcBar>> source_1m{};
  std::optional<std::span<const OhlcBar>> bars_1m{};
  const Bars1sSource* source_1s = nullptr;
  const MtfFilterCtx* mtf = nullptr;
  /// Without a band in `series`, the HL-band breakout detector works the
  /// band out from the bars as it tests them, the same signals as over the
  /// band's columns; otherwise such a run has no signals.
  bool band_from_bars = false;
  /// The journal kind's candidates, which are attached to the request after
  /// it is compiled and so are no part of the plan.
  const JournalEntries* journal_candidates = nullptr;
};

/// The detector of the plan's entry kind over the run's bars.
EntrySignals detect_entry_signals(const RunPlan& plan, const RunColumns& columns,
                                  const DetectInputs& in);

namespace detail {

/// signal_series() with the HL band's columns made or not, whatever the
/// entry kind.
SignalSeries signal_series_of(const RunPlan& plan, std::span<const double> highs,
                              std::span<const double> lows,
                              std::optional<std::span<const OhlcBar>> source_1m, bool hl_band);

}  // namespace detail

}  // namespace zu225_vavivavu::engine::backtest_v2
