#pragma once
// The run plan: a backtest request compiled once, at the edge, into what the
// run's stages read. Every default is resolved, every text setting is an
// enumeration, every time of day an integer and the date window a pair of
// packed minutes, so that no loop over bars or trades reads a text of the
// request again.
//
// The plan holds no reference into the request: it stays valid when the
// request is gone. Its copies share the request's lists it compiled (the
// optimiser copies a plan per candidate).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_rules.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/backtest/session_exit.hpp"
#include "zu225_vavivavu/models/backtest/trade_side.hpp"
#include "zu225_vavivavu/models/indicator_condition.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using models::backtest::BacktestRequest;

using models::backtest::TradeSide;

/// What the PB trend-turn entry takes: "with_effective" and "effective_only";
/// any other text, and none, the normal turns. The values are the detector's
/// target codes.
enum class PbTurnTarget : uint8_t { Normal = 0, WithEffective = 1, EffectiveOnly = 2 };

PbTurnTarget pb_turn_target_of(const std::optional<std::string>& target);

/// How an opposite signal ends a trade: any signal, or only one that passes
/// the technical filters ("technical_filtered").
enum class ReverseSignalMode : uint8_t { Any, TechnicalFiltered };

/// A time of day as hour * 100 + minute, read from "HH:MM" as the run reads
/// it (a text under five characters is no time).
using Hhmm = int32_t;

/// A list of the request's compiled once and shared by every copy of the
/// plan, so that copying the plan copies no list; two compare equal when
/// their lists do. Null: the request has none.
template <class T>
struct SharedList {
  std::shared_ptr<const T> list{};

  explicit operator bool() const { return list != nullptr; }
  const T& operator*() const { return *list; }
  const T* operator->() const { return list.get(); }
  const T* get() const { return list.get(); }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    if (a.list == b.list) return true;
    return a.list && b.list && *a.list == *b.list;
  }
};

/// The exit at a session's end, with its condition.
using SessionExitPlan = models::backtest::SessionExitRule;

/// The three values that steer a run: the entry kind, how an entry fills and
/// the bars within which it must fill.
struct EntryMode {
  models::backtest::EntryKind kind = models::backtest::EntryKind::HlbandBreakout;
  models::backtest::EntryFill fill = models::backtest::EntryFill::Intrabar;
  uint64_t expiry = 5;
  friend bool operator==(const EntryMode&, const EntryMode&) = default;
};

/// Without `entry_signal`: kind 1 filled by `entry_method`, expiry 5 (the
/// request's expiry is the newer keys' and is not read). The indicator
/// signal (4) fills at a bar's close at the earliest.
EntryMode entry_mode(const BacktestRequest& request);

/// One request, compiled.
struct RunPlan {
  // Entry.
  models::backtest::EntryKind kind = models::backtest::EntryKind::HlbandBreakout;
  models::backtest::EntryFill fill = models::backtest::EntryFill::Intrabar;
  /// Bars within which an entry must fill.
  uint64_t expiry = 5;
  TradeSide side = TradeSide::Both;
  uint64_t hl_band_length = 0;
  double mintick = 0.0;
  uint32_t timeframe_minutes = 0;

  /// The test period's dates as the request gives them: the warm-up and the
  /// trading start compare them with the bars' labels as text.
  std::optional<std::string> start_date{};
  std::optional<std::string> end_date{};
  /// The test period for entries as packed Japan minutes (YYYYMMDDhhmm):
  /// from the start date's first minute to the end date's last, each none
  /// when the request has no date.
  std::optional<int64_t> first_minute{};
  std::optional<int64_t> last_minute{};

  // Exits.
  /// Set only for a target above 0.
  std::optional<double> target_profit{};
  std::optional<double> stop_loss{};
  std::optional<double> signal_bar_stop_offset{};
  std::optional<double> trailing_start{};
  std::optional<double> trailing_offset{};
  std::optional<uint64_t> time_expire_bars{};
  std::optional<Hhmm> time_of_day_exit{};
  /// The exit time as the request writes it, which the exit record carries
  /// and the debug texts show: present whenever the request gives one, also
  /// a text that reads as no time (`time_of_day_exit` none).
  std::optional<std::string> time_of_day_exit_text{};
  SessionExitPlan session_exit{};
  std::optional<uint64_t> exit_hl_band_length{};
  bool exit_on_entry_bar = true;
  bool use_reverse_signal = true;
  ReverseSignalMode reverse_signal_mode = ReverseSignalMode::Any;
  /// Two units or more split the position.
  uint64_t units = 1;
  /// The request's split-position settings, with the units' own exit rules;
  /// null without them.
  SharedList<models::backtest::MultiUnitConfig> multi_unit{};

  // The entry kinds' own settings.
  Hhmm ir_start = 900;
  Hhmm ir_end = 930;
  bool pb_enabled = false;
  uint64_t pb_length = 7;
  PbTurnTarget pb_turn_target = PbTurnTarget::Normal;
  bool pb_turn_from_effective = false;
  bool pb_turn_from_trendless = false;
  bool pb_turn_reverse = false;
  uint8_t pullback_confirm_bars = 3;
  double pullback_offset = 0.0;
  uint8_t candle_break_mode = 1;
  uint64_t candle_break_valid_bars = 1;
  bool candle_break_include_doji = false;
  bool candle_break_reverse = false;
  bool candle_break_preserves_structure = false;
  /// Read as the timed-entry detector reads its time: none when it does not
  /// read.
  std::optional<Hhmm> timed_entry_time{};
  bool timed_entry_long = true;

  // Switches.
  bool intrabar_precision = true;
  bool include_chart = false;
  bool debug = false;
  /// Only the trade at this position of the result gets a debug record.
  std::optional<uint64_t> debug_trade_index{};
  bool candle_filters_or = false;

  // The request's lists, which the signal and filter stages read.
  SharedList<models::trading_rules::IndicatorFilterDef> indicator_filters{};
  /// The conditions of `indicator_filters` compiled under the backtest's
  /// defaults, one per condition; none without the filters. Set with them by
  /// set_indicator_filters(), so that the two never disagree.
  SharedList<std::vector<models::indicator_condition::CompiledCondition>> compiled_conditions{};
  SharedList<std::vector<models::backtest::FilterGroupDef>> filter_groups{};
  /// The candle filters the entries pass: `candle_filters`, else the single
  /// `candle_filter`; none without either.
  SharedList<std::vector<models::backtest::CandleFilterDef>> candle_filters{};
  /// The day filters' settings, as their filters take them; each filter is
  /// built only where `day_filters_apply`.
  std::optional<std::string> holiday_filter_mode{};
  SharedList<models::backtest::UsHolidayFilterReq> us_holiday_filter{};
  SharedList<std::vector<uint8_t>> entry_weekday_filter{};

  // What the trade stages read beside the settings above.
  /// Entries by time of day: set only when the request has both a mode and
  /// ranges.
  std::optional<signal::hlband_detector::EntryTimeFilter> entry_time_filter{};
  /// The holiday, US-holiday and weekday filters judge days, so a daily
  /// timeframe has none.
  bool day_filters_apply = true;
  /// Some unit's own exit ends trades at a session's end. The trade's own
  /// session exit is `session_exit`, which the optimiser varies, so the two
  /// are joined only when read (exits_at_session_ends).
  bool unit_exits_at_session_ends = false;
  /// An opposite candle break ends a trade (the break mode 2, reversing).
  bool candle_break_reverse_exit = false;
  /// A split position's later units take an unset exit as off.
  bool multi_unit_unset_is_off = false;

  friend bool operator==(const RunPlan&, const RunPlan&) = default;
};

/// The trade direction as the indicator rules read it: "long" or "short"
/// for one side, none for both.
constexpr std::optional<std::string_view> direction_text_of(TradeSide side) {
  switch (side) {
    case TradeSide::LongOnly:
      return models::backtest::kLongText;
    case TradeSide::ShortOnly:
      return models::backtest::kShortText;
    case TradeSide::Both:
      break;
  }
  return std::nullopt;
}

/// Gives the plan `filters` and their compiled conditions; every change of
/// the plan's indicator filters goes through here.
void set_indicator_filters(RunPlan& plan, models::trading_rules::IndicatorFilterDef filters);

/// The plan's compiled conditions, empty without indicator filters.
std::span<const models::indicator_condition::CompiledCondition> compiled_conditions(
    const RunPlan& plan);

/// An "HH:MM" text of a time of day, as the opening range's readers take it.
std::string hhmm_text(Hhmm time);

/// The trade's exit or some unit's ends trades at a session's end, so the run
/// needs the session ends.
inline bool exits_at_session_ends(const RunPlan& plan) {
  return plan.session_exit.any() || plan.unit_exits_at_session_ends;
}

/// The entry kinds whose signals are breaks of the HL band, found by the
/// HL-band detector: the HL-band and signal-bar breakouts (1 and 2) and
/// every code without a name.
constexpr bool breaks_hl_band(models::backtest::EntryKind kind) {
  using models::backtest::EntryKind;
  switch (kind) {
    case EntryKind::IrBreakout:
    case EntryKind::IndicatorSignal:
    case EntryKind::HlbandCloseBreak:
    case EntryKind::CandleBreak:
    case EntryKind::TimedEntry:
    case EntryKind::HlbandPullback:
    case EntryKind::IrPullback:
    case EntryKind::SignalBarPullback:
    case EntryKind::PbTrendTurn:
    case EntryKind::JournalEntries:
      return false;
    case EntryKind::HlbandBreakout:
    case EntryKind::SignalBarBreak:
      break;
  }
  return true;
}

/// Whether an opposite signal ends a trade when the request does not say:
/// for every kind but the candle break, the timed entry and the journal's
/// entries.
constexpr bool reverses_on_opposite_signal_by_default(models::backtest::EntryKind kind) {
  using models::backtest::EntryKind;
  return kind != EntryKind::CandleBreak && kind != EntryKind::TimedEntry &&
         kind != EntryKind::JournalEntries;
}

/// The entry kinds that read the opening range (3 and 13).
constexpr bool reads_opening_range(models::backtest::EntryKind kind) {
  return kind == models::backtest::EntryKind::IrBreakout ||
         kind == models::backtest::EntryKind::IrPullback;
}

/// A date "%Y-%m-%d" as the plan bounds a test period: its first minute, and
/// a minute past every minute of the day; none without a date.
std::optional<int64_t> first_minute_of(const std::optional<std::string>& date);
std::optional<int64_t> last_minute_of(const std::optional<std::string>& date);

/// The exits of the trade (and of a split position's first unit) as the exit
/// walks read them: what exit_rules_of() makes of the request's exit record.
signal::hlband_detector::ExitRules exit_rules_of(const RunPlan& plan);

/// The exit record of the trade as the trade builders and the split
/// position's units read it: the plan's exit settings, the session exit's
/// texts as the words its enumerations read (an unknown word as none), the
/// exit time as the request wrote it and the split-position settings.
signal::hlband_detector::TradeExitParams trade_exit_params(const RunPlan& plan);

/// The plan's test period holds packed minute `minute` (YYYYMMDDhhmm): the
/// minute form of comparing a label with the request's date texts.
constexpr bool in_test_period(int64_t minute, const RunPlan& plan) {
  if (plan.first_minute && minute < *plan.first_minute) return false;
  return !plan.last_minute || minute <= *plan.last_minute;
}

/// The plan of a request the caller has validated (validate_backtest_params);
/// it cannot fail, and reads every value as the run always has.
RunPlan plan_of(const BacktestRequest& request);

/// Validates the request and compiles it; a request the validation refuses
/// is refused with its message.
platform::result::Result<RunPlan> compile_run_plan(const BacktestRequest& request);

}  // namespace zu225_vavivavu::engine::backtest_v2
