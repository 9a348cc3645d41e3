#pragma once
// What the trade builders of a run read: one record for the single-position
// builder, the independent builder and the resolvers of split positions, so
// that a run hands all of them the same inputs and none is copied into
// another's shape.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/bar_times.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_rules.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/gate.hpp"
#include "zu225_vavivavu/engine/signal/timed_entry_detector.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/trade_side.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using bars_1s::Bars1sSource;
using hlband::HlBandColumns;
using hlband::HlBandValues;
using intrabar::SessionBoundaries;
using models::backtest::EntryFill;
using models::backtest::EntryKind;
using models::market_calendar::UsHolidayEntryFilter;
using timed_entry_detector::TimedEntrySignal;

/// One trade-journal row placed on the run's bars.
struct JournalEntrySignal {
  /// The 1-minute bar of the entry in the IntrabarData columns.
  uint64_t minute_index = 0;
  /// The journal's entry moment, YYYYMMDDhhmmss.
  int64_t entry_time_i14 = 0;
  /// Its signal bar, side and entry price (`trigger_price`).
  EntrySignal signal;
  /// The row is known only to the minute.
  bool minute_only = false;
  friend bool operator==(const JournalEntrySignal&, const JournalEntrySignal&) = default;
};

/// One entry's judgement by the gate, made ahead of the runs that read it.
enum class GateVerdict : uint8_t {
  /// The signal makes no entry of its own whose judgement could be reused.
  Unjudged,
  Passes,
  Fails,
};

/// The contexts of the technical-filter gate, handed to it unchanged; every
/// pointer may be null.
struct GateContexts : GateFilters {
  /// The single-position builder's verdicts by signal position, judged once
  /// for runs that differ only in their exit settings (gate_verdicts_of());
  /// empty: each entry is judged when it reaches the gate.
  std::span<const GateVerdict> verdicts{};
};

struct BarLevelBlocks;

/// Everything a run's trade builders read. Views and pointers are borrowed
/// for the call and must outlive it; a null pointer is an absent input.
struct TradeInputs {
  /// The run's signals in bar order: the entries unless `timed_entries` or
  /// `journal_entries` is given, and always the list reverse signals come from.
  std::span<const EntrySignal> signals{};
  /// Kind 7: when given, the independent builder's signal count and each
  /// record's signal come from it.
  const std::vector<TimedEntrySignal>* timed_entries = nullptr;
  /// Kinds 16 and 17: when given without timed entries, the independent
  /// builder's signal count and each record's signal come from it; with
  /// timed entries only the minute, the time and the flag of the row with
  /// the same index are used.
  const std::vector<JournalEntrySignal>* journal_entries = nullptr;

  /// The parent bars of the strategy's timeframe, one entry per bar in each
  /// column; labels Japan time "%Y-%m-%d %H:%M".
  std::span<const double> highs{};
  std::span<const double> lows{};
  std::span<const double> opens{};
  std::span<const double> closes{};
  /// May be empty when `bar_minutes` give the labels: the builders then
  /// write the label of a bar only where a trade names it. The indicator
  /// filter, the filter groups and debug texts read labels.
  std::span<const std::string> datetimes{};
  /// Each bar's minute YYYYMMDDhhmm, or empty: then a bar's minute is read
  /// from its label where it is needed.
  std::span<const int64_t> bar_minutes{};
  /// `bar_minutes` never falls from a bar to the next: the order of two bars
  /// then orders their minutes, and a trade need not read them.
  bool bar_minutes_ascending = false;
  /// Every label is the text of its `bar_minutes`: the trades' texts are then
  /// written from the minutes, which is cheaper than reading labels.
  bool bar_minutes_give_labels = false;
  /// The bars' minutes, and their labels on demand.
  bar_times::BarTimes times() const { return {datetimes, bar_minutes}; }

  const TradeExitParams* exit_params = nullptr;  // required
  /// The rules of `exit_params`, read once where the inputs are made; null:
  /// each builder reads them once per call.
  const ExitRules* exit_rules = nullptr;
  /// The run's 1-minute bars per parent bar; required by the independent
  /// builder and the 1-minute resolver, none on the parent-bar paths.
  const IntrabarData* intrabar = nullptr;

  /// The entry kind (`entry_signal`): the opening-range break, the
  /// indicator, the candle break, the timed entry and the trade-journal
  /// verification have paths of their own; any other kind, named or not,
  /// takes the general path.
  EntryKind entry_signal = EntryKind::HlbandBreakout;
  /// How the entry fills; the signal-bar break on the reverse side takes the
  /// other side of the signal.
  EntryFill entry_execution = EntryFill::Intrabar;
  /// Bars after the signal bar within which a signal-bar break must fill.
  uint64_t entry_expiry = 5;

  const SessionBoundaries* sessions = nullptr;
  const EntryTimeFilter* time_filter = nullptr;
  const HolidayEntryFilter* holiday_filter = nullptr;
  const UsHolidayEntryFilter* us_holiday_filter = nullptr;
  const WeekdayEntryFilter* weekday_filter = nullptr;
  GateContexts gate{};

  const HlBandValues* exit_band = nullptr;
  /// bar_level_blocks() of the price columns for the exit walks, or null.
  const BarLevelBlocks* level_blocks = nullptr;
  /// The entry band, read only for the debug record.
  const HlBandColumns* entry_band = nullptr;

  /// The sides the run takes.
  models::backtest::TradeSide side = models::backtest::TradeSide::Both;
  /// The test period as packed minutes YYYYMMDDhhmm: entries before the
  /// first or after the last are dropped; none bounds nothing.
  std::optional<int64_t> first_minute{};
  std::optional<int64_t> last_minute{};
  /// The end of the opening range as hour * 100 + minute.
  int32_t ir_end = 930;

  /// The next opposite signal closes the position (and, one position at a
  /// time, opens the next one).
  bool use_reverse_signal = false;
  /// Entry kind 6: the reverse level is the high (long reverse) or low
  /// (short reverse) of the bar before the reverse bar.
  bool candle_break_reverse = false;
  double mintick = 5.0;

  /// Build a debug record, for every trade or only for the trade at
  /// `debug_trade_index` in the result.
  bool debug = false;
  std::optional<uint64_t> debug_trade_index{};

  const Bars1sSource* bars_1s = nullptr;
};

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
