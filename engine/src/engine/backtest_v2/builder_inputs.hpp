#pragma once
// The trade builders' inputs of a run, filled in one place from the parts
// that the full run and the shared data each keep in records of their own.
// Internal to the engine.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/plan.hpp"
#include "zu225_vavivavu/engine/bar_columns.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/trade_inputs.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// What a run's trade builders read besides the plan's settings and the exit
/// side, as views of the records that hold it; they must outlive the inputs
/// made of them. A null pointer is an absent part.
struct TradeInputParts {
  /// The entries: the signals, and the timed entries or journal rows of the
  /// kinds that have them.
  std::span<const EntrySignal> signals{};
  const std::vector<TimedEntrySignal>* timed_entries = nullptr;
  const std::vector<signal::hlband_detector::JournalEntrySignal>* journal_entries = nullptr;
  /// The bars of the strategy's timeframe, as TradeInputs describes them.
  bar_columns::PriceColumns prices{};
  std::span<const std::string> datetimes{};
  std::span<const int64_t> bar_minutes{};
  bool bar_minutes_ascending = false;
  bool bar_minutes_give_labels = false;
  const IntrabarData* intrabar = nullptr;
  /// The entry's kind, execution and expiry.
  models::backtest::EntryKind entry_signal = models::backtest::EntryKind::HlbandBreakout;
  models::backtest::EntryFill entry_execution = models::backtest::EntryFill::Intrabar;
  uint64_t entry_expiry = 5;
  const SessionBoundaries* sessions = nullptr;
  const EntryTimeFilter* time_filter = nullptr;
  const HolidayEntryFilter* holiday_filter = nullptr;
  const UsHolidayEntryFilter* us_holiday_filter = nullptr;
  const WeekdayEntryFilter* weekday_filter = nullptr;
  signal::hlband_detector::GateContexts gate{};
  const HlBandColumns* entry_band = nullptr;
  /// The run's trading start, "YYYY-MM-DD" or a longer text; the test
  /// period starts at its first minute.
  const std::optional<std::string>* trade_start = nullptr;
  bool use_reverse_signal = true;
  bool candle_break_reverse = false;
  double mintick = 5.0;
  const Bars1sSource* bars_1s = nullptr;
};

/// The inputs of `parts`, with the side, the test period's end and the
/// opening range's end of `plan`. The exit side and the debug settings are
/// left unset: each caller points them to its own.
signal::hlband_detector::TradeInputs trade_inputs_of(const RunPlan& plan,
                                                     const TradeInputParts& parts);

}  // namespace zu225_vavivavu::engine::backtest_v2
