#pragma once
// Filter conditions on other timeframes than the strategy's, judged at replay
// time from series computed once over the whole run.
//
// Asked at a moment, the filter reads per timeframe only what was known then:
// the value of the last bar of that timeframe that had closed, or the last
// PB-trend event stamped at or before the moment. Nothing here fails: a
// condition that cannot be judged is left out when built, and a lookup that
// finds nothing lets the entry pass.
//
// Times are Japan time: a minute as YYYYMMDDhhmm ("i12"), a second as
// YYYYMMDDhhmmss ("i14").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/models/indicator_condition.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::r2::runtime_detector::mtf_filter_rt {

using engine::bars_1s::Bar1s;
using engine::indicators::mtf_pb_events::PbTrendEvent;
using models::indicator_condition::ConditionSide;
using models::market_data::OhlcBar;
using models::trading_rules::IndicatorCondition;

/// Passed, or blocked with a one-line reason.
struct FilterGateVerdict {
  bool passed = true;
  /// Only when blocked.
  std::optional<std::string> reason;
  friend bool operator==(const FilterGateVerdict&, const FilterGateVerdict&) = default;
};

/// PB-trend events timed with 1-second bars, with the second of each.
struct SecondEvents {
  std::vector<PbTrendEvent> events;
  std::vector<int64_t> times;
};

/// One accepted condition with its series or events.
struct MtfConditionFixedData {
  /// The sides judged for a buy and a sell, compiled under the replay's
  /// higher-timeframe defaults: the word, the level (a sell without its own
  /// `threshold2` shares the buy's) and the cross lookback. A side without
  /// a word (a record not made by the build) passes.
  ConditionSide buy;
  ConditionSide sell;
  /// One per aggregated bar; empty for a "pb_trend" condition.
  std::vector<std::optional<double>> values;
  /// The series with the parameters used, e.g. "rsi(14)", "macd(14,26,9)".
  std::string label;
  /// Present exactly for a "pb_trend" condition.
  std::optional<std::vector<PbTrendEvent>> minute_events;
  /// Present when 1-second bars gave at least one event.
  std::optional<SecondEvents> second_events;

  const ConditionSide& side(bool is_buy) const { return is_buy ? buy : sell; }
};

/// The conditions of one timeframe.
struct MtfTimeframeData {
  /// Exactly "or": one passing condition suffices; any other text: all must.
  std::string logic;
  std::vector<MtfConditionFixedData> conditions;
  /// Start of each aggregated bar, i12, ascending.
  std::vector<int64_t> bar_times;
  uint32_t timeframe = 0;
};

struct MtfFilterRtState {
  /// Ascending timeframe; never empty in a built state.
  std::vector<MtfTimeframeData> timeframes;

  /// The conditions set on a timeframe below 1440 minutes other than
  /// `strategy_timeframe`, over `minutes` (the run's 1-minute bars, time
  /// order, warm-up included) and, for "pb_trend", `seconds` when not empty.
  /// None when no timeframe keeps a condition.
  static std::optional<MtfFilterRtState> try_build_from_conditions_with_logic(
      std::span<const IndicatorCondition> conditions, std::span<const OhlcBar> minutes,
      uint32_t strategy_timeframe, std::string_view logic, std::span<const Bar1s> seconds = {});
  /// Logic "and", no 1-second bars.
  static std::optional<MtfFilterRtState> try_build_from_conditions(
      std::span<const IndicatorCondition> conditions, std::span<const OhlcBar> minutes,
      uint32_t strategy_timeframe);

  /// An entry on the buy or sell side at `moment` (i14) and `entry_price`:
  /// the first timeframe that blocks gives the verdict. Allocates only when
  /// blocked.
  FilterGateVerdict evaluate_for(bool buy, int64_t moment, double entry_price) const;
};

/// The i12 of a UTC date-time seen in Japan time.
int64_t datetime_jst_to_i12(const platform::civil_time::DateTime& utc);

/// The sell mirror of an indicator condition; "above_value" for any other text.
std::string_view invert_scope_condition(std::string_view condition);
/// Whether a "pb_trend" condition name is judged here.
bool is_scope_condition_pb_trend(std::string_view condition);
/// The sell mirror of a "pb_trend" condition ("uptrend" and "downtrend" are
/// their own); "above_value" for any other text.
std::string_view invert_scope_condition_pb_trend(std::string_view condition);

/// What a PB-trend event says at an entry price: the trend, peak and bottom
/// directions, turned by a buy above the latest peak or a sell below the
/// latest bottom.
struct AdjustedPbTrend {
  double trend = 0.0;
  double peak_dir = 0.0;
  double bottom_dir = 0.0;
};
AdjustedPbTrend adjust_pb_trend(const PbTrendEvent& event, bool buy, double entry_price);

/// The event in force at `moment` (i14): by the second times when they are
/// one per event, else by the events' minutes against moment / 100.
std::optional<size_t> second_event_at(const SecondEvents& events, int64_t moment);
/// The last minute event stamped at or before `minute` (i12).
std::optional<size_t> minute_event_at(std::span<const PbTrendEvent> events, int64_t minute);

}  // namespace zu225_vavivavu::r2::runtime_detector::mtf_filter_rt
