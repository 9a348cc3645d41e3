#pragma once
// What the batch pipeline works out before it trades, kept for an
// event-driven replay so that it takes the batch run's decisions without
// recomputing them: the signals, the reverse-signal schedule, the sessions,
// the parent-bar columns and the filter inputs. Built once per replay and
// then shared read-only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/replay/reverse_schedule.hpp"

namespace zu225_vavivavu::replay::prebuilt {

using engine::indicators::filter::BarIndexByDatetime;
using engine::indicators::filter::ComputedIndicator;
using engine::indicators::mtf_filter::MtfFilterCtx;
using engine::indicators::mtf_filter::PbTrendEvent;
using engine::intrabar::SessionBoundaries;
using engine::signal::EntrySignal;
using models::market_data::SessionBoundaryRow;
using models::trading_rules::IndicatorCondition;
using reverse_schedule::ReverseSchedule;

struct V2PrebuiltData {
  /// In the pipeline detector's order.
  std::vector<EntrySignal> signals{};
  ReverseSchedule reverse_schedule{};
  /// The rows given, empty when none were.
  std::vector<SessionBoundaryRow> session_boundaries{};
  /// Parent-bar times YYYYMMDDhhmm.
  std::vector<int64_t> parent_datetimes_i{};
  std::vector<double> parent_closes{};
  /// Built from `session_boundaries`; none without rows.
  std::optional<SessionBoundaries> session_boundaries_helper{};
  /// The higher-timeframe providers split by timeframe (minutes); a
  /// timeframe has a key only in the maps of the provider kinds it holds.
  std::map<uint32_t, std::vector<PbTrendEvent>> pb_trend_events_by_tf{};
  std::map<uint32_t, std::vector<ComputedIndicator>> indicator_computed_by_tf{};
  std::optional<MtfFilterCtx> mtf_filter_ctx{};
  /// The conditions judged on parent bars, joined by `filter_logic`.
  std::vector<IndicatorCondition> parent_conditions{};
  /// In step with `parent_conditions`, compiled.
  std::vector<engine::indicators::filter::CompiledCondition> parent_compiled{};
  std::string filter_logic{};
  /// One series per condition.
  std::vector<ComputedIndicator> filter_computed{};
  /// Parent index of each "%Y-%m-%d %H:%M" parent time.
  BarIndexByDatetime filter_datetime_to_idx{};
  /// A condition names "pb_trend".
  bool filter_has_pb_trend = false;
  /// Per condition; none for conditions of other indicators.
  std::vector<std::optional<std::vector<PbTrendEvent>>> filter_pb_events{};
  std::vector<double> parent_highs{};
  std::vector<double> parent_lows{};
  /// "%Y-%m-%d %H:%M", as the pipeline writes them.
  std::vector<std::string> parent_datetimes{};

  /// Every list and map empty, nothing present, no filter logic, and a
  /// schedule that is off (execution code 1).
  static V2PrebuiltData empty();
};

/// The summary the replay drivers quote: the counts of the lists, the keys
/// of the two timeframe maps, the filter logic and which options are set.
std::string debug_text(const V2PrebuiltData& data);

}  // namespace zu225_vavivavu::replay::prebuilt
