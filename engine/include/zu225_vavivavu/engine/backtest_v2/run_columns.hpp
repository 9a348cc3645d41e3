#pragma once
// The bars of a run at the strategy's timeframe and their columns, as the
// run makes them from its inputs; for the readers beside the run (the
// optimiser's aligned start, the bar trace, the earlier backtest) that read
// the same columns.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/bar_times.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// The bars of a run at the strategy's timeframe and their columns. The
/// views point into the caller's input (bars at the timeframe, precomputed
/// columns) or into the storage held here; moving keeps them valid, copying
/// is refused. The input must outlive the record.
struct RunColumns {
  std::span<const OhlcBar> bars{};
  std::span<const double> highs{};
  std::span<const double> lows{};
  std::span<const double> opens{};
  std::span<const double> closes{};
  std::span<const double> volumes{};
  /// Empty when the columns were given as packed minutes alone and the run
  /// writes no label per bar: read a bar's time through times().
  std::span<const std::string> datetimes{};
  /// The labels packed YYYYMMDDhhmm; empty when the given columns had none.
  std::span<const int64_t> minutes{};
  /// Every label is the text of its packed minute, so a text can be written
  /// from the minute, 8 bytes per bar, in place of reading the label.
  bool minutes_give_labels = false;
  /// `minutes` strictly ascend, as the caller who gave them knew.
  bool minutes_ascend = false;

  /// The bars the run was given, and how.
  std::span<const OhlcBar> input_bars{};
  bool bars_at_timeframe = false;
  bool precomputed_given = false;

  /// Storage behind the views when they are made here: the bars and all
  /// columns, or only the labels written from given packed minutes.
  std::vector<OhlcBar> aggregated{};
  OwnedColumns computed{};

  /// Every bar's minute, and its label on demand.
  bar_times::BarTimes times() const { return {datetimes, minutes}; }

  RunColumns() = default;
  RunColumns(RunColumns&&) noexcept = default;
  RunColumns& operator=(RunColumns&&) noexcept = default;
  RunColumns(const RunColumns&) = delete;
  RunColumns& operator=(const RunColumns&) = delete;
};

/// With `precomputed`, its columns and `bars` unchanged (labels it lacks are
/// written from its packed minutes); otherwise `bars` unchanged when
/// `bars_at_timeframe`, else aggregated to `timeframe_minutes`, with prices
/// as doubles (0.0 where a price has none), volumes as doubles and each bar's
/// Japan-time text. Copies nothing it is given.
RunColumns make_run_columns(std::span<const OhlcBar> bars, uint32_t timeframe_minutes,
                            bool bars_at_timeframe, const PrecomputedColumns* precomputed);

/// `context`, with the labels its precomputed columns lack written from their
/// packed minutes into `labels`, which must outlive the copy: for callers
/// that run many times over one context, so that no run writes them again.
/// Otherwise `context` unchanged.
BacktestRunContext with_written_labels(const BacktestRunContext& context,
                                       std::vector<std::string>& labels);

/// The 1-minute bars a run reads beside its own (IR levels, session ends,
/// PB-trend events): `bars_1m` when given, else the input bars unless they
/// are already at the timeframe, else none.
std::optional<std::span<const OhlcBar>> source_1m_bars(
    const RunColumns& columns, std::optional<std::span<const OhlcBar>> bars_1m);

}  // namespace zu225_vavivavu::engine::backtest_v2
