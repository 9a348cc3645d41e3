#pragma once
// Indicator conditions judged on a higher timeframe than the run's own.

#include <cstdint>
#include <optional>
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

/// The label (opening minute, YYYYMMDDhhmm) of the `timeframe`-minute bar
/// that contains minute `t`: t itself for 1 minute, the session-aligned slot
/// start up to 1439 minutes, the trading day's opening from 1440 on. Nothing
/// for timeframe 0, a t that is not a calendar minute, or a minute outside
/// every slot. Keeps the slot starts of the dates it meets in a cache of the
/// calling thread, emptied when the timeframe changes or it holds more than
/// 4,096 dates.
std::optional<int64_t> tf_bar_open_i12(uint32_t timeframe, int64_t t);

}  // namespace zu225_vavivavu::engine::indicators::mtf_filter
