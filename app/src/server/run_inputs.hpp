#pragma once
// What the run endpoints (backtest, optimisation, walk-forward, chart data,
// bar trace) share before they hand work to the engine: the request's Japan
// dates as bar-time bounds, the visible-start check, the 1-second refusal
// text, and the cut of the loaded bars to a tested period with its
// look-back, with the session rows, daily bars and timeframe bars it needs.
//
// A period of dates is the half-open range of bar times from 00:00 Japan
// time of its first date to 00:00 Japan time of the day after its last;
// every bound is found by binary search over time-ordered bars.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local_state.hpp"
#include "server/error_response.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/visible_range.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::server {

using local_state::SessionList;
using local_state::TfMap;
using zu225_vavivavu::engine::backtest_v2::PrecomputedColumns;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::civil_time::DateTime;

/// The UTC instant of 00:00 Japan time of the "%Y-%m-%d" date `text` moved
/// by `day_offset` days; nothing when `text` is no such date.
std::optional<DateTime> parse_date_jst(std::string_view text, int64_t day_offset);

/// Refuses (400 {"error": "<date> より前は検証できません"}) a start or end
/// date before the visible start while the warm-up block is hidden; an
/// absent or blank `start_date` is then set to the visible start date.
std::optional<ErrorResponse> check_visible_dates(const local_state::LocalAppState& state,
                                                 std::optional<std::string>& start_date,
                                                 const std::optional<std::string>& end_date);
/// The same against a visible start the caller already holds.
std::optional<ErrorResponse> check_visible_dates(
    const std::optional<zu225_vavivavu::models::visible_range::VisibleStart>& visible,
    std::optional<std::string>& start_date, const std::optional<std::string>& end_date);

/// Why a feature that needs 1-second bars cannot run: `label` followed by
/// the hint to fetch them (`use_1s_bar` on, so the file is missing) or to
/// switch 1-second precision on.
std::string missing_1s_bars_message(std::string_view label, bool use_1s_bar);

/// The cached bars of `timeframe_minutes`, or null when `tf_cache` is null or
/// holds none. Valid while the map lives.
const std::vector<OhlcBar>* cached_timeframe(const TfMap* tf_cache, uint32_t timeframe_minutes);

/// The number of bars that start before `instant`: the position of the first
/// one at or after it.
size_t bars_before(std::span<const OhlcBar> bars, const DateTime& instant);

/// Bar positions [first, end) of a series.
struct BarRange {
  size_t first = 0;
  size_t end = 0;

  bool empty() const { return first >= end; }
};

/// The bars from `from` (inclusive; the first bar without it) up to `to`
/// (exclusive; past the last bar without it).
BarRange bar_range(std::span<const OhlcBar> bars, const std::optional<DateTime>& from,
                   const std::optional<DateTime>& to);

/// The bars a run of the request's period needs: from `start_date` less
/// `lookback_days` to the end of `end_date`. A date that does not read sets
/// no bound on its side.
BarRange tested_range(std::span<const OhlcBar> bars, const BacktestRequest& request,
                      int64_t lookback_days);

/// The entry kind the run uses: `entry_signal`, the HL-band breakout when
/// absent.
zu225_vavivavu::models::backtest::EntryKind entry_kind(const BacktestRequest& request);
/// The request's indicator conditions; empty without `indicator_filters`.
std::span<const zu225_vavivavu::models::trading_rules::IndicatorCondition> indicator_conditions(
    const BacktestRequest& request);
/// entry_lookback_days() of the request.
int64_t lookback_days_of(const BacktestRequest& request);

/// The session rows that overlap the non-empty `range`: those ending at or
/// after its first bar and starting at most 120 s after its last bar's start,
/// in stored order; nothing when none does.
std::optional<SessionList> sessions_for_range(const SessionList& sessions,
                                              std::span<const OhlcBar> bars, BarRange range);

/// Daily bars when a condition of the request works on the daily timeframe:
/// the cached daily series, else `all_bars` aggregated to days; otherwise
/// nothing.
std::optional<std::vector<OhlcBar>> daily_bars_for(const BacktestRequest& request,
                                                   const TfMap* tf_cache,
                                                   std::span<const OhlcBar> all_bars);

/// The bars a run at `timeframe_minutes` is handed. They are views into the
/// 1-minute cache or the timeframe caches, which a published handle never
/// sees changed, so the run shares them instead of copying them; the caller
/// keeps its handles to both while the run uses them.
struct RunBars {
  std::span<const OhlcBar> bars;
  /// The bars are finished bars of the timeframe, not 1-minute bars.
  bool pre_aggregated = false;
  /// The cache's derived columns of the range, as views of the cache;
  /// timeframe 1 only. Without labels of its own width the run is handed the
  /// packed minutes alone and writes a text only where it needs one.
  std::optional<PrecomputedColumns> columns;
  /// The label texts `columns` view when the cache has wide labels.
  std::vector<std::string> labels;

  RunBars() = default;
  RunBars(RunBars&&) noexcept = default;
  RunBars& operator=(RunBars&&) noexcept = default;
  RunBars(const RunBars&) = delete;
  RunBars& operator=(const RunBars&) = delete;
};

/// Timeframe 1: the 1-minute bars of the non-empty `range` with their
/// columns. A timeframe the caches hold: its cached bars from the range's
/// first bar up to before its last bar's start plus 120 s, pre-aggregated.
/// Otherwise: the 1-minute bars of the range.
RunBars run_bars(const Bars1mCache& cache, BarRange range, uint32_t timeframe_minutes,
                 const TfMap* tf_cache);

}  // namespace kovalin::server
