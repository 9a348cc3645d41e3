#pragma once
// The technical-filter gate of the trade builders: whether an entry
// candidate passes the strategy's filter groups or, without groups, its
// indicator, higher-timeframe and candle filters; and why not, in the run's
// entry diagnostics.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu225_vavivavu/engine/bar_columns.hpp"
#include "zu225_vavivavu/engine/filter_groups.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using filter_groups::FilterGroupsCtx;
using indicators::filter::IndicatorFilterCtx;
using indicators::mtf_filter::MtfFilterCtx;
using indicators::mtf_filter::TimeframeEvents1s;
using models::backtest::CandleFilterDef;
using models::backtest::EntryDiagnostics;
using platform::civil_time::MinuteLabel;

/// Receives one debug line of the trade builders, without its line end.
using DebugLineSink = void (*)(std::string_view line);

/// Replaces, for the whole process, where debug lines go (null: standard
/// error, the default) and returns the sink before. Tests capture the lines
/// with it; set it before the runs that write and restore it after them.
DebugLineSink set_debug_line_sink(DebugLineSink sink);

/// Writes one line to the current sink; on standard error the line and its
/// line end go out in one write.
void write_debug_line(std::string_view line);

/// The filters the gate asks; every context may be null and every list
/// empty. `events_1s` holds, per timeframe entry of `mtf_filter`, its
/// 1-second PB-trend events.
struct GateFilters {
  const IndicatorFilterCtx* indicator_filter = nullptr;
  const MtfFilterCtx* mtf_filter = nullptr;
  std::span<const TimeframeEvents1s> events_1s{};
  std::span<const CandleFilterDef> candle_filters{};
  bool candle_logic_is_or = false;
  const FilterGroupsCtx* filter_groups = nullptr;
};

/// Where an entry is judged: its bar, the minute YYYYMMDDhhmm, its side, its
/// price and, when judged on 1-second data, its second YYYYMMDDhhmmss.
struct GateMoment {
  uint64_t bar_index = 0;
  int64_t minute = 0;
  bool is_buy = true;
  double price = 0.0;
  std::optional<int64_t> now_1s{};
};

/// Whether the entry judged at `at` passes the technical filters. The filter
/// groups, when given, replace the other filters; otherwise the indicator
/// filter, the higher-timeframe filter and the candle filters (all, or one
/// with `candle_logic_is_or`) are asked in that order, the first failure
/// ending the judgement. With `debug_label` each indicator-filter judgement
/// is written as a debug line. With `diagnostics` a failure is booked there:
/// as lacking data when only conditions without a value yet failed, else as
/// a rejection of the failing stage with its ledger row and per-condition
/// misses. A pass books nothing; without diagnostics the gate allocates only
/// what the contexts' own judgements do. The columns of `prices` and
/// `datetimes` (may be empty) have equal length and hold `at.bar_index`; a
/// bar outside `datetimes`, where the groups or the indicator filter need its
/// label, stops the process.
bool technical_filters_pass(const GateFilters& filters, const bar_columns::PriceColumns& prices,
                            std::span<const std::string> datetimes, const GateMoment& at,
                            std::optional<std::string_view> debug_label,
                            EntryDiagnostics* diagnostics);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
