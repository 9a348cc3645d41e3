#pragma once
// Chart lines, higher-timeframe lines and PB-trend background bands of a
// strategy's conditions, for the chart beside the run.
//
// Labels are the chart bars' Japan-time texts "%Y-%m-%d %H:%M", oldest
// first; every computed series is aligned with them and never longer.
// Closes may be shorter than the labels (a missing close reads as 0.0). A
// visible start is compared with the labels as text; an end date
// "%Y-%m-%d" keeps every label of that date and drops every later one.
// Nothing here fails: kinds without lines, missing parameters and absent
// series give fewer lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// Per condition, its PB-trend events timed to the second; absent when it
/// has none.
using PbEvents1s = std::vector<std::optional<TimedPbTrendEvents>>;

/// The points of one series: every present value whose label is neither
/// before `visible_start` nor after `end_bound`, without reveal times.
std::vector<IndicatorPoint> filter_line_data(std::span<const std::optional<double>> series,
                                             std::span<const std::string> labels,
                                             std::optional<std::string_view> visible_start,
                                             std::optional<std::string_view> end_bound);

/// The chart bars lines are drawn over, and which of them are shown: from
/// `visible_start`, through `end_date`, each unbounded when absent.
struct ChartBars {
  std::span<const std::string> labels{};
  std::span<const double> closes{};
  std::optional<std::string_view> visible_start{};
  std::optional<std::string_view> end_date{};
};

/// The lines of the chart-timeframe conditions of `filter` (no timeframe, or
/// `timeframe`), `computed` in step with its conditions; empty without a
/// filter. `events_1s` holds one entry per chart-timeframe condition in
/// order (may be empty); a PB-trend condition with events gives its
/// background points the second from which they may be shown.
std::vector<IndicatorLine> build_indicator_lines_inner(
    const IndicatorFilterDef* filter, std::span<const ComputedIndicator> computed,
    const ChartBars& chart, uint32_t timeframe,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s);
/// The same lines drawn from the conditions' columns.
std::vector<IndicatorLine> build_indicator_lines_inner(
    const IndicatorFilterDef* filter, std::span<const IndicatorColumns> columns,
    const ChartBars& chart, uint32_t timeframe,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s);

/// build_indicator_lines_inner() without second-timed events: no point has
/// a reveal time.
std::vector<IndicatorLine> build_indicator_lines(
    const IndicatorFilterDef* filter, std::span<const ComputedIndicator> computed,
    std::span<const std::string> labels, std::optional<std::string_view> visible_start,
    std::optional<std::string_view> end_date, uint32_t timeframe, std::span<const double> closes);

/// The lines of every condition of `mtf` mapped onto the chart bars: a bar
/// shows the higher-timeframe bar before the one it lies in (the first one
/// inside the first), PB-trend conditions their event state as background.
/// Empty without a context. `mtf` is only read.
std::vector<IndicatorLine> build_mtf_indicator_lines(const MtfFilterCtx* mtf,
                                                     std::span<const std::string> labels,
                                                     std::optional<std::string_view> visible_start,
                                                     std::optional<std::string_view> end_date,
                                                     std::span<const double> closes);

/// The bars a higher-timeframe context is made from, as a run holds them:
/// the 1-minute bars of the range, one bar per trading day, every loaded
/// 1-minute bar and ready bars per timeframe; each absent when not given.
struct HigherTimeframeSources {
  std::optional<std::span<const OhlcBar>> bars_1m{};
  std::optional<std::span<const OhlcBar>> daily_bars{};
  std::optional<std::span<const OhlcBar>> all_bars_1m{};
  const TimeframeBarCache* timeframe_cache = nullptr;
};

/// build_mtf_indicator_lines() on the context build_mtf_filter_ctx() makes
/// of `filter` on a `timeframe`-minute strategy with tick size `tick_size`
/// from `sources`.
std::vector<IndicatorLine> build_mtf_indicator_lines_for_chart(
    const IndicatorFilterDef& filter, uint32_t timeframe, double tick_size, const ChartBars& chart,
    const HigherTimeframeSources& sources);

/// One entry per chart-timeframe condition (no timeframe, or `timeframe`),
/// in order: the second-timed events of a "pb_trend" condition stepped on
/// `parents` (the chart's bars) and `bars_1m`; absent for the others, and
/// for all without a 1-second source or bars there, or on charts of a day
/// or more.
PbEvents1s build_pb_bg_events_1s_for_chart(std::span<const IndicatorCondition> conditions,
                                           std::span<const OhlcBar> parents,
                                           std::span<const OhlcBar> bars_1m,
                                           const Bars1sSource* source_1s, uint32_t timeframe);

/// The background bands of the chart-timeframe "pb_trend" conditions that
/// have events (`events_1s` as build_pb_bg_events_1s_for_chart() gives
/// them), from bar `first_visible` on. Bands of one condition never overlap
/// and touch where the state changes.
std::vector<PbTrendBgSegment> build_pb_trend_bg_segments(
    std::span<const IndicatorCondition> conditions, std::span<const ComputedIndicator> computed,
    std::span<const std::string> labels, std::span<const double> closes,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s, uint32_t timeframe,
    size_t first_visible);
/// The same bands judged on the conditions' columns.
std::vector<PbTrendBgSegment> build_pb_trend_bg_segments(
    std::span<const IndicatorCondition> conditions, std::span<const IndicatorColumns> columns,
    std::span<const std::string> labels, std::span<const double> closes,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s, uint32_t timeframe,
    size_t first_visible);

}  // namespace zu225_vavivavu::engine::backtest_v2
