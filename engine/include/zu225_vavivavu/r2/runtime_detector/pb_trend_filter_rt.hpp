#pragma once
// "pb_trend" filter conditions on the strategy's own timeframe, judged at
// replay time on the PB-trend event in force, from events computed once over
// the whole run. Beside the multi-timeframe filter's words it judges a change
// of break direction since the current bar opened.
//
// Times are Japan time: a minute as YYYYMMDDhhmm ("i12"), a second as
// YYYYMMDDhhmmss ("i14").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/indicator_condition.hpp"
#include "zu225_vavivavu/r2/runtime_detector/mtf_filter_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pb_trend_filter_rt {

using models::indicator_condition::ConditionSide;
using mtf_filter_rt::Bar1s;
using mtf_filter_rt::FilterGateVerdict;
using mtf_filter_rt::IndicatorCondition;
using mtf_filter_rt::OhlcBar;
using mtf_filter_rt::PbTrendEvent;
using mtf_filter_rt::SecondEvents;

struct PbTrendCond {
  /// The sides judged for a buy and a sell, compiled under the replay's
  /// defaults. Only the word and `threshold` (the level as written) are
  /// read: this filter's defaults depend on the word judged and apply when
  /// judged. A side without a word (a record not made by the build) passes.
  ConditionSide buy;
  ConditionSide sell;
  std::vector<PbTrendEvent> minute_events;
  /// "pb_trend({period1})".
  std::string label;
  std::optional<SecondEvents> second_events;

  const ConditionSide& side(bool is_buy) const { return is_buy ? buy : sell; }
};

struct PbTrendFilterRtState {
  /// Start of each bar of the strategy's timeframe, i12, ascending.
  std::vector<int64_t> bar_times;
  std::vector<PbTrendCond> conditions;
  uint32_t timeframe = 0;
  /// The logic text was "or" in any case.
  bool or_logic = false;

  /// The "pb_trend" conditions without a timeframe, over `minutes` (the
  /// run's 1-minute bars, warm-up included) aggregated to `timeframe`, and
  /// `seconds` when not empty. None when no condition is taken or the
  /// aggregation yields no bar.
  static std::optional<PbTrendFilterRtState> try_build_from_conditions_with_logic(
      std::span<const IndicatorCondition> conditions, std::span<const OhlcBar> minutes,
      uint32_t timeframe, std::string_view logic, std::span<const Bar1s> seconds = {});

  /// An entry on the buy or sell side at `moment` (i14) and `entry_price`.
  /// Allocates only when blocked.
  FilterGateVerdict evaluate_for(bool buy, int64_t moment, double entry_price) const;
};

/// Whether a condition name is judged by this filter ("uptrend" and
/// "downtrend" are not).
bool is_scope_condition_pb_trend(std::string_view condition);
/// The sell mirror; "above_value" for any other text.
std::string_view invert_pb_trend_condition(std::string_view condition);

}  // namespace zu225_vavivavu::r2::runtime_detector::pb_trend_filter_rt
