#pragma once
// Indicator conditions judged on a higher timeframe than the run's own.

#include <cstdint>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::engine::indicators::mtf_filter {

/// Where the values of one higher-timeframe condition come from.
struct MtfValueProvider {
  /// An indicator computed over the timeframe's bars.
  struct Series {
    /// Label (bar open) of each bar as YYYYMMDDhhmm, Japan time, ascending.
    std::vector<int64_t> times;
    filter::ComputedIndicator computed;
  };
  /// The PB-trend events of a "pb_trend" condition, in time order.
  struct Events {
    std::vector<mtf_pb_events::PbTrendEvent> events;
  };
  std::variant<Series, Events> data;
};

/// One higher timeframe with its conditions and, in step with them, one
/// provider per condition; where the two lists differ in length only the
/// shorter length counts.
struct MtfTimeframeData {
  std::vector<models::trading_rules::IndicatorCondition> conditions;
  std::vector<MtfValueProvider> providers;
  /// Minutes per bar.
  uint32_t timeframe = 0;
};

/// The higher-timeframe filter context of a run.
struct MtfFilterCtx {
  std::vector<MtfTimeframeData> timeframes;
};

}  // namespace zu225_vavivavu::engine::indicators::mtf_filter
