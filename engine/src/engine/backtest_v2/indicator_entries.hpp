#pragma once
// Indicator-signal entries (entry kind 4) judged on columns alone.
// Internal to the engine.

#include <optional>
#include <span>
#include <string>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// The signals of the indicator entry kind with the series they were judged
/// on, one per condition of `indicator_filters`, in order.
struct Signal4Detection {
  std::vector<EntrySignal> signals{};
  std::vector<ComputedIndicator> computed{};
  /// The same series as columns, in step with `computed`: what was judged.
  std::vector<IndicatorColumns> columns{};
};

/// The parent bars an indicator-signal detection judges, as columns all of
/// one length, and what it reads besides: the 1-minute bars of the opening
/// range's conditions, the intrabar data of the bars' closing minutes and
/// the higher-timeframe context; each absent when empty or null.
struct Signal4Bars {
  std::span<const double> closes{};
  std::span<const double> highs{};
  std::span<const double> lows{};
  std::span<const std::string> datetimes{};
  std::span<const double> volumes{};
  std::optional<std::span<const OhlcBar>> ir_bars{};
  const IntrabarData* intrabar = nullptr;
  const MtfFilterCtx* mtf = nullptr;
};

/// Computes every condition over the parent columns and
/// detects with the plain detector, or with the filter groups (the request's,
/// else one group of all conditions under `logic`) when there are groups or
/// a condition on another timeframe, judged by `mtf` at each bar's closing
/// minute. A signal at a bar where an own-timeframe condition still lacks
/// data is dropped when some condition is on another timeframe, else kept
/// only when every group passes without the lacking conditions. None
/// without `indicator_filters`.
std::optional<Signal4Detection> detect_signal4(const BacktestRequest& request,
                                               const Signal4Bars& bars);

/// Where a trade's entry was judged: its signal bar, that bar's close and
/// closing minute YYYYMMDDhhmm; `bar_index` equal to the parent count means
/// no bar.
struct TradeJudgePoint {
  uint64_t bar_index = 0;
  double price = 0.0;
  int64_t time = 0;
  friend bool operator==(const TradeJudgePoint&, const TradeJudgePoint&) = default;
};

/// The entries a run's trades were made from and the parents they lie on:
/// `closes` and `datetimes` hold `parent_count` bars; `timed`, `located` and
/// `intrabar` may be null.
struct JudgedEntries {
  uint64_t parent_count = 0;
  std::span<const EntrySignal> signals{};
  const std::vector<TimedEntrySignal>* timed = nullptr;
  const std::vector<JournalEntrySignal>* located = nullptr;
  std::span<const double> closes{};
  std::span<const std::string> datetimes{};
  const IntrabarData* intrabar = nullptr;
};

/// The signal bar of the record `source_signal_index` names, in `timed` when
/// given, else in `located` when given, else in `signals`; without one
/// inside the parents, (parent count, the entry price, the minute of
/// `entry_datetime`, or of `entry_bar_datetime` when that is shorter than
/// 16 characters).
TradeJudgePoint trade_judge_point(const models::backtest::TradeDetail& trade,
                                  const JudgedEntries& entries);

/// A "%Y-%m-%d %H:%M" text moved on by `minutes` of calendar time, as
/// YYYYMMDDhhmmss; the int64 maximum for any other text.
int64_t add_tf_minutes_i14(std::string_view datetime, uint32_t minutes);

namespace detail {

/// detect_signal4() of the plan without the record of the series: the
/// signals and the columns they were judged on, `computed` left empty for
/// the reader that needs it to make.
std::optional<Signal4Detection> detect_signal4_on_columns(const RunPlan& plan,
                                                          const Signal4Bars& bars);

}  // namespace detail

}  // namespace zu225_vavivavu::engine::backtest_v2
