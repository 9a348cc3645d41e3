#pragma once
// Every filter condition of a strategy behind one question the
// second-by-second replay asks before an entry: the indicator conditions on
// the strategy's own parents, those on other timeframes, and the PB-trend
// conditions on the own timeframe. The first filter that blocks answers;
// across filters the conditions always combine as "and".

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/r2/runtime_detector/indicator_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/mtf_filter_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_trend_filter_rt.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::runtime_detector::r4_filter_gate {

using indicator_rt::RuntimeFilterState;
using mtf_filter_rt::Bar1s;
using mtf_filter_rt::FilterGateVerdict;
using mtf_filter_rt::IndicatorCondition;
using mtf_filter_rt::MtfFilterRtState;
using mtf_filter_rt::OhlcBar;
using pb_trend_filter_rt::PbTrendFilterRtState;

struct R4FilterGate {
  /// In condition order.
  std::vector<RuntimeFilterState> indicator_filters;
  std::optional<MtfFilterRtState> mtf_filter;
  std::optional<PbTrendFilterRtState> pb_trend_filter;

  /// The indicator filters alone; no list gives an empty gate.
  static R4FilterGate from_conditions(std::optional<std::span<const IndicatorCondition>> conditions);
  /// from_conditions_with_bars_1s() without 1-second bars.
  static R4FilterGate from_conditions_with_bars(
      std::optional<std::span<const IndicatorCondition>> conditions,
      std::span<const OhlcBar> minutes, uint32_t timeframe, std::string_view logic);
  /// All three filters from the same conditions, the run's 1-minute bars
  /// (warm-up included) and 1-second bars. A condition whose timeframe is
  /// the strategy's own is judged as one without a timeframe.
  static R4FilterGate from_conditions_with_bars_1s(
      std::optional<std::span<const IndicatorCondition>> conditions,
      std::span<const OhlcBar> minutes, uint32_t timeframe, std::string_view logic,
      std::span<const Bar1s> seconds);

  /// One confirmed parent for the indicator filters; `bar_time_utc` is its
  /// start, seconds since 1970 UTC.
  void on_parent_close(double high, double low, double close, double volume,
                       int64_t bar_time_utc);

  /// An entry in `direction` at `moment` (YYYYMMDDhhmmss, Japan time) and
  /// `entry_price`. Allocates only when blocked.
  FilterGateVerdict evaluate(types::R2Direction direction, int64_t moment,
                             double entry_price) const;
};

}  // namespace zu225_vavivavu::r2::runtime_detector::r4_filter_gate
