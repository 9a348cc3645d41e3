/*
 * Decides whether an entry may go ahead by asking a set of filters in turn. Closed parent bars fed
 * one at a time move the indicator filters, while the higher-timeframe and PB trend filters are
 * built up front from the whole span of minutes and asked by moment. A gate built without
 * conditions holds no filters and passes every entry.
 */
#include "zu225_vavivavu/r2/runtime_detector/r4_filter_gate.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace zu225_vavivavu::r2::runtime_detector::r4_filter_gate {

R4FilterGate R4FilterGate::from_conditions(
    std::optional<std::span<const IndicatorCondition>> conditions) {
  R4FilterGate gate;
  if (conditions) gate.indicator_filters = RuntimeFilterState::build_each_from_conditions(*conditions);
  return gate;
}

R4FilterGate R4FilterGate::from_conditions_with_bars(
    std::optional<std::span<const IndicatorCondition>> conditions,
    std::span<const OhlcBar> minutes, uint32_t timeframe, std::string_view logic) {
  return from_conditions_with_bars_1s(conditions, minutes, timeframe, logic, {});
}

R4FilterGate R4FilterGate::from_conditions_with_bars_1s(
    std::optional<std::span<const IndicatorCondition>> conditions,
    std::span<const OhlcBar> minutes, uint32_t timeframe, std::string_view logic,
    std::span<const Bar1s> seconds) {
  R4FilterGate gate;
  if (!conditions) return gate;
  // A condition written with the strategy's own timeframe would otherwise be
  // taken by no filter and never block.
  std::vector<IndicatorCondition> own(conditions->begin(), conditions->end());
  for (IndicatorCondition& c : own) {
    // With a strategy timeframe of 5, a condition marked 5 loses its mark, while one marked 15
    // keeps it.
    if (c.timeframe && *c.timeframe == timeframe) c.timeframe.reset();
  }
  gate.indicator_filters = RuntimeFilterState::build_each_from_conditions(own);
  // This build reads the untouched conditions, whereas the builds before and after it read the
  // edited copy.
  gate.mtf_filter = MtfFilterRtState::try_build_from_conditions_with_logic(*conditions, minutes,
                                                                           timeframe, logic,
                                                                           seconds);
  gate.pb_trend_filter = PbTrendFilterRtState::try_build_from_conditions_with_logic(
      own, minutes, timeframe, logic, seconds);
  return gate;
}

void R4FilterGate::on_parent_close(double high, double low, double close, double volume,
                                   int64_t bar_time_utc) {
  // Each indicator form gets just the inputs it takes: STC needs the high and low, VWAP also
  // volume and time, and the rest work from the close.
  for (RuntimeFilterState& f : indicator_filters) {
    const auto& form = f.indicator.form;
    if (std::holds_alternative<indicator_rt::StcRtState>(form)) {
      f.on_parent_close_with_hl(high, low, close);
    } else if (std::holds_alternative<indicator_rt::VwapRtState>(form)) {
      f.on_parent_close_full(high, low, close, volume, bar_time_utc);
    } else {
      f.on_parent_close(close);
    }
  }
}

FilterGateVerdict R4FilterGate::evaluate(types::R2Direction direction, int64_t moment,
                                         double entry_price) const {
  const bool buy = direction == types::R2Direction::Long;
  // The first filter to refuse ends the check and its reason is returned, so later filters are not
  // asked. Being const, this judges by the state the last parent close left.
  for (const RuntimeFilterState& f : indicator_filters) {
    indicator_rt::RuntimeFilterEvaluation e = f.evaluate_for(buy);
    if (!e.passed) return {false, std::move(e.reason)};
  }
  if (mtf_filter) {
    FilterGateVerdict v = mtf_filter->evaluate_for(buy, moment, entry_price);
    if (!v.passed) return v;
  }
  if (pb_trend_filter) {
    FilterGateVerdict v = pb_trend_filter->evaluate_for(buy, moment, entry_price);
    if (!v.passed) return v;
  }
  return {true, std::nullopt};
}

}  // namespace zu225_vavivavu::r2::runtime_detector::r4_filter_gate
