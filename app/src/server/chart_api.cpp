/*
 * Answers one chart request from an in-memory snapshot. build_chart_data turns the request's edges
 * into UTC instants, picks the bar series of the timeframe and has window_of choose a slice with
 * warm-up bars before the shown ones. The slice is copied into parallel columns that feed the line
 * builders, and display_start then separates the warm-up from what is sent. Some indexes count
 * from the start of the series, others from the start of the window, so the two must not be mixed.
 * The route handler parses the body, checks that data is ready, takes the snapshot and serialises
 * the result.
 */
#include "server/chart_api.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/chart_peaks.hpp"
#include "server/chart_series.hpp"
#include "server/run_inputs.hpp"
#include "zu225_vavivavu/chart_daily.hpp"
#include "zu225_vavivavu/chart_ir_range.hpp"
#include "zu225_vavivavu/chart_line_id.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/chart_lines.hpp"
#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/bar_filter.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace kovalin::server {

namespace backtest = zu225_vavivavu::models::backtest;
namespace backtest_v2 = zu225_vavivavu::engine::backtest_v2;
namespace chart_daily = zu225_vavivavu::chart_daily;
namespace chart_ir_range = zu225_vavivavu::chart_ir_range;
namespace chart_line_id = zu225_vavivavu::chart_line_id;
namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace indicators = zu225_vavivavu::engine::indicators;
namespace json = zu225_vavivavu::platform::json;
namespace trading_rules = zu225_vavivavu::models::trading_rules;
using civil_time::DateTime;
using zu225_vavivavu::models::backtest::IndicatorLine;
using zu225_vavivavu::models::backtest::IndicatorPoint;
using zu225_vavivavu::models::backtest::OhlcBarJson;
using zu225_vavivavu::models::backtest::PackedMinute;
using zu225_vavivavu::models::backtest::PbPointJson;

namespace {

constexpr uint32_t kDailyTimeframe = 1440;
constexpr double kTickSize = 5.0;
// The two defaults are applied one by one: a request that sends just the start time is paired with
// the default end.
constexpr std::string_view kDefaultIrStart =
    zu225_vavivavu::models::condition_words::kOpeningRangeStart;
constexpr std::string_view kDefaultIrEnd =
    zu225_vavivavu::models::condition_words::kOpeningRangeEnd;
constexpr std::string_view kHlBandColor = "#9ca3af";
constexpr std::string_view kIrHighColor = "#FF9800";
constexpr std::string_view kIrLowColor = "#2196F3";

/// A chart edge: a Japan-time minute, or a date meaning its start (`from`) or
/// the start of the next day (`to`); anything else is no edge.
std::optional<DateTime> read_edge(const std::optional<std::string>& text, bool is_to) {
  // Both forms are read as Japan time and turned into UTC, the time base of the bars. As a right
  // edge the date 2024-05-10 becomes 2024-05-11 00:00 in Japan, which is 2024-05-10 15:00 UTC; as
  // a left edge it becomes 2024-05-09 15:00 UTC. The right edge is later used as an exclusive
  // bound, so the named day stays inside.
  if (!text) return std::nullopt;
  if (auto minute = civil_time::parse_date_time_minute(*text)) {
    return civil_time::from_unix_seconds(civil_time::unix_seconds_from_jst(*minute));
  }
  if (auto date = civil_time::parse_date(*text)) {
    const civil_time::Date day = is_to ? civil_time::add_days(*date, 1) : *date;
    return civil_time::from_unix_seconds(civil_time::unix_seconds_from_jst(DateTime{day, 0, 0, 0}));
  }
  // An unreadable edge is handled as a missing one when the direction is chosen: without a
  // readable left edge the window loads to the left, and without a readable right edge as well it
  // ends at the newest bar.
  return std::nullopt;
}

// Labels made here are also compared as text further down, which relies on their text order being
// time order.
std::string jst_label(const DateTime& utc) {
  return std::string(civil_time::format_minute_label(
                         civil_time::jst_from_unix_seconds(civil_time::to_unix_seconds(utc)))
                         .view());
}

// Binary search, so the bars must be in ascending time order. The count doubles as the index of
// the first bar at or after t: for bars at 09:00, 09:01 and 09:02 and t at 09:01 it gives 1.
size_t count_before(std::span<const OhlcBar> bars, const DateTime& t) {
  return static_cast<size_t>(
      std::partition_point(bars.begin(), bars.end(),
                           [&](const OhlcBar& b) { return b.datetime < t; }) -
      bars.begin());
}

// A bar that starts exactly at t is counted too: for the same three bars and 09:01 it gives 2.
// Loading to the right uses this so that the shown bars begin strictly after the left edge.
size_t count_at_or_before(std::span<const OhlcBar> bars, const DateTime& t) {
  return static_cast<size_t>(
      std::partition_point(bars.begin(), bars.end(),
                           [&](const OhlcBar& b) { return b.datetime <= t; }) -
      bars.begin());
}

// The same search against Unix seconds, the form in which the visible start arrives.
size_t count_before_ts(std::span<const OhlcBar> bars, int64_t utc_seconds) {
  return static_cast<size_t>(std::partition_point(bars.begin(), bars.end(),
                                                  [&](const OhlcBar& b) {
                                                    return civil_time::to_unix_seconds(b.datetime) <
                                                           utc_seconds;
                                                  }) -
                             bars.begin());
}

/// The per-bar columns of the window, shared by every line family.
struct Columns {
  // Each vector has one entry per window bar, warm-up included, so one index means the same bar in
  // all of them. Views into the labels are handed to the line builders, so nothing may be added
  // once the columns are filled.
  std::vector<double> highs;
  std::vector<double> lows;
  std::vector<double> opens;
  std::vector<double> closes;
  std::vector<double> volumes;
  std::vector<std::string> labels;
};

Columns columns_of(std::span<const OhlcBar> window) {
  Columns c;
  c.highs.reserve(window.size());
  c.lows.reserve(window.size());
  c.opens.reserve(window.size());
  c.closes.reserve(window.size());
  c.volumes.reserve(window.size());
  c.labels.reserve(window.size());
  for (const OhlcBar& bar : window) {
    c.highs.push_back(decimal::to_f64_or_zero(bar.high));
    c.lows.push_back(decimal::to_f64_or_zero(bar.low));
    c.opens.push_back(decimal::to_f64_or_zero(bar.open));
    c.closes.push_back(decimal::to_f64_or_zero(bar.close));
    c.volumes.push_back(static_cast<double>(bar.volume));
    c.labels.push_back(jst_label(bar.datetime));
  }
  return c;
}

// Leaves the data empty; the caller adds the points and then moves the line into the answer.
IndicatorLine price_line(std::string id, std::string name, std::string_view color) {
  IndicatorLine line;
  line.id = std::move(id);
  line.name = std::move(name);
  line.color = std::string(color);
  line.pane = "price";
  line.line_type = "line";
  return line;
}

/// The band of bar i - 1 drawn at bar i, from `first` on.
void append_hlband_lines(std::vector<IndicatorLine>& out, const Columns& c, size_t first,
                         uint32_t timeframe, uint64_t length) {
  // Computed over the whole window, so the warm-up bars count as history for the first shown ones.
  // Bars without a value are skipped below.
  const auto band = zu225_vavivavu::engine::hlband::calc_hlband(c.highs, c.lows, length);
  const std::string key = chart_line_id::hlband_condition_key(timeframe, length);
  const std::string n = std::to_string(length);
  IndicatorLine high =
      price_line(chart_line_id::line_id(key, "high"), "HLBand High(" + n + ")", kHlBandColor);
  IndicatorLine low =
      price_line(chart_line_id::line_id(key, "low"), "HLBand Low(" + n + ")", kHlBandColor);
  // Bar 0 has no predecessor, and starting at 1 also keeps i - 1 from wrapping. With first = 0 the
  // line starts at bar 1; with first = 20 it starts at bar 20, using the value of bar 19.
  for (size_t i = std::max<size_t>(first, 1); i < c.labels.size(); ++i) {
    if (i - 1 < band.upper.size() && band.upper[i - 1]) {
      high.data.push_back(IndicatorPoint{PackedMinute::of(c.labels[i]), *band.upper[i - 1]});
    }
    if (i - 1 < band.lower.size() && band.lower[i - 1]) {
      low.data.push_back(IndicatorPoint{PackedMinute::of(c.labels[i]), *band.lower[i - 1]});
    }
  }
  out.push_back(std::move(high));
  out.push_back(std::move(low));
}

void append_ir_lines(std::vector<IndicatorLine>& out, const Columns& c, size_t first,
                     uint32_t timeframe, std::span<const OhlcBar> ir_bars, std::string_view start,
                     std::string_view end) {
  // The range is worked out from 1-minute bars but laid onto the labels of the chart's own bars,
  // so the result is indexed like the columns. Unlike the HL band, it is drawn without a shift by
  // one bar.
  const indicators::IrSeries ir = indicators::calc_ir(ir_bars, c.labels, start, end);
  const std::string key = chart_line_id::ir_condition_key(timeframe, start, end);
  // This text already contains the IR prefix and is wrapped once more below, so a range from 09:00
  // to 09:15 is named IR High(IR(09:00-09:15)).
  const std::string label = "IR(" + std::string(start) + "-" + std::string(end) + ")";
  IndicatorLine high =
      price_line(chart_line_id::line_id(key, "high"), "IR High(" + label + ")", kIrHighColor);
  IndicatorLine low =
      price_line(chart_line_id::line_id(key, "low"), "IR Low(" + label + ")", kIrLowColor);
  for (size_t i = first; i < c.labels.size(); ++i) {
    if (i < ir.ir_high.size() && ir.ir_high[i]) {
      high.data.push_back(IndicatorPoint{PackedMinute::of(c.labels[i]), *ir.ir_high[i]});
    }
    if (i < ir.ir_low.size() && ir.ir_low[i]) {
      low.data.push_back(IndicatorPoint{PackedMinute::of(c.labels[i]), *ir.ir_low[i]});
    }
  }
  out.push_back(std::move(high));
  out.push_back(std::move(low));
}

std::optional<std::span<const OhlcBar>> ir_input(
    std::span<const OhlcBar> bars_1m, std::span<const OhlcBar> window,
    std::span<const chart_ir_range::IrWindow> periods) {
  // front() and back() below need at least one bar. The result is a view into the 1-minute bars,
  // so it is valid just as long as the snapshot that holds them.
  if (window.empty() || periods.empty()) return std::nullopt;
  const auto range = chart_ir_range::ir_slice_range(bars_1m, window.front().datetime,
                                                    window.back().datetime, periods);
  if (!range) return std::nullopt;
  return bars_1m.subspan(range->lo, range->hi - range->lo);
}

/// Which bars of the series a chart answer takes: `[begin, end)` with the
/// warm-up before the shown ones.
struct ChartWindow {
  size_t begin = 0;
  size_t end = 0;
  /// Loading to the right: the first shown bar, and how many are shown.
  size_t shown_from = 0;
  size_t count_after = 0;
  /// Loading to the left: the first visible bar, counted from `begin`.
  size_t cut_index = 0;
};

ChartWindow window_of(std::span<const OhlcBar> series, const std::optional<DateTime>& from,
                      const std::optional<DateTime>& to, bool loads_right, uint64_t span,
                      uint64_t lookback, bool cut, size_t visible_index) {
  // The caller must set the left edge whenever loads_right is true; it is dereferenced without a
  // check.
  const size_t n = series.size();
  ChartWindow w;
  if (loads_right) {
    // The later of the two wins, so a bar before the visible start is not shown, though it may
    // still serve as warm-up. With n = 1000, shown_from = 600, span = 200 and lookback = 50 the
    // window is [550, 800) and count_after is 200. With the left edge at or past the last bar,
    // shown_from is n and count_after is 0, which leads to the empty answer.
    w.shown_from = std::max(count_at_or_before(series, *from), visible_index);
    w.end = static_cast<size_t>(std::min<uint64_t>(n, w.shown_from + span));
    w.begin = w.shown_from >= lookback ? w.shown_from - static_cast<size_t>(lookback) : 0;
    w.count_after = w.end > w.shown_from ? w.end - w.shown_from : 0;
  } else {
    // Here the span normally includes the warm-up already. With end = 600 and span = 250 the
    // window is [350, 600), and a visible start at index 400 gives a cut_index of 50. A visible
    // start at or beyond the end gives a cut_index no smaller than the window, which the caller
    // turns into the empty answer.
    w.end = to ? count_before(series, *to) : n;
    w.begin = w.end > span ? w.end - static_cast<size_t>(span) : 0;
    if (cut) w.cut_index = visible_index > w.begin ? visible_index - w.begin : 0;
  }
  return w;
}

/// The lines of the conditions on other timeframes. A daily chart leaves
/// out the conditions on timeframes shorter than a day.
void add_mtf_lines(ChartDataResponse& out, const trading_rules::IndicatorFilterDef& filters,
                   std::span<const trading_rules::IndicatorCondition> conditions, uint32_t tf,
                   const TfMap& tf_cache, const Columns& columns, std::span<const OhlcBar> bars_1m,
                   std::string_view first_label) {
  const auto* daily = cached_timeframe(&tf_cache, kDailyTimeframe);
  std::optional<trading_rules::IndicatorFilterDef> without_intraday;
  // The definition is copied just when a daily chart has something to drop; otherwise the
  // request's own one is passed on. Conditions without a timeframe are kept.
  if (tf == kDailyTimeframe && std::ranges::any_of(conditions, [](const auto& c) {
        return c.timeframe && *c.timeframe < kDailyTimeframe;
      })) {
    without_intraday = filters;
    std::erase_if(without_intraday->conditions,
                  [](const auto& c) { return c.timeframe && *c.timeframe < kDailyTimeframe; });
  }
  const trading_rules::IndicatorFilterDef& filter = without_intraday ? *without_intraday : filters;
  out.mtf_indicator_lines = backtest_v2::build_mtf_indicator_lines_for_chart(
      filter, tf, kTickSize,
      {.labels = columns.labels, .closes = columns.closes, .visible_start = first_label},
      {.bars_1m = bars_1m,
       .daily_bars = daily ? std::optional<std::span<const OhlcBar>>(*daily) : std::nullopt,
       .timeframe_cache = &tf_cache});
}

}  // namespace

ChartDataResponse build_chart_data(const ChartDataRequest& request, const DataSnapshot& snapshot,
                                   const Bars1sSource* bars_1s) {
  ChartDataResponse out;
  const uint64_t limit = std::min(request.limit, kChartMaxLimit);
  const uint32_t tf = request.timeframe_minutes;

  // A snapshot without caches is read through these empty ones, so the code below needs no null
  // test at each use.
  static const Bars1mCache kNoBars;
  static const TfMap kNoTimeframes;
  const Bars1mCache& cache = snapshot.bars_1m ? *snapshot.bars_1m : kNoBars;
  const TfMap& tf_cache = snapshot.tf_cache ? *snapshot.tf_cache : kNoTimeframes;
  const std::span<const OhlcBar> bars_1m(cache.bars);
  // Filled in before any early return, so even an answer without bars can tell how far the data
  // reaches.
  if (!bars_1m.empty()) {
    const auto end = zu225_vavivavu::models::bar_filter::data_end(
        std::span<const DateTime>(&bars_1m.back().datetime, 1));
    if (end) out.data_end_datetime = jst_label(*end);
  }

  const std::span<const trading_rules::IndicatorCondition> conditions =
      request.indicator_filters ? std::span(request.indicator_filters->conditions)
                                : std::span<const trading_rules::IndicatorCondition>();
  // A negative look-back is raised to 0 before the cast; as an unsigned number it would become
  // huge and make limit + lookback wrap around.
  const auto lookback = static_cast<uint64_t>(
      std::max<int64_t>(trading_rules::chart_indicator_lookback_bars(conditions), 0));

  const std::optional<DateTime> to = read_edge(request.to, true);
  const std::optional<DateTime> from = read_edge(request.from, false);
  const bool loads_right = from && !to;
  // Loading to the right shows bars after `from`; they need no warm-up of
  // their own unless a `to` was sent, however unreadable.
  const bool span_without_lookback = request.from.has_value() && !request.to.has_value();
  const uint64_t span = span_without_lookback ? limit : limit + lookback;

  // Kept in a named variable because the series is a view obtained from it and is read until near
  // the end of the function.
  const TfSeries series_source = select_tf_source(bars_1m, tf_cache, tf);
  const std::span<const OhlcBar> series = series_source.bars();
  const size_t n = series.size();

  // Without a visible start nothing is cut and visible_index is 0. Otherwise it is the index of
  // the first bar that may be shown.
  const std::optional<int64_t> cut_ts =
      zu225_vavivavu::models::visible_range::VisibleStart::cut_ts(snapshot.visible_start);
  const size_t visible_index = cut_ts ? count_before_ts(series, *cut_ts) : 0;

  const ChartWindow w =
      window_of(series, from, to, loads_right, span, lookback, cut_ts.has_value(), visible_index);
  const size_t begin = w.begin;
  const size_t end = w.end;
  const size_t shown_from = w.shown_from;
  const size_t count_after = w.count_after;
  const size_t cut_index = w.cut_index;
  // A copy, not a view: the daily cut below works on the window itself, while the series comes
  // from the shared snapshot.
  std::vector<OhlcBar> window(series.begin() + static_cast<ptrdiff_t>(begin),
                              series.begin() + static_cast<ptrdiff_t>(std::max(begin, end)));

  // Kept as a flag because the peak search builds its own series and has to apply the same cut to
  // it.
  const bool daily_cut = tf == kDailyTimeframe && !loads_right && request.cut_at_to && to;
  if (daily_cut) chart_daily::cut_last_daily_bar(window, bars_1m, *to);

  // A limit of 0 would show no bar at all: the empty answer says so.
  if (limit == 0 || cut_index >= window.size() || (loads_right && count_after == 0)) return out;

  // Going right, a full page counts as a sign of more: with a limit of 100, 100 bars give true,
  // while 40 give false because the series ended. Going left, a readable right edge is taken to
  // mean that newer bars exist.
  out.has_more_right = loads_right ? count_after >= limit : to.has_value();
  const Columns columns = columns_of(window);

  size_t display_start = 0;
  if (loads_right) {
    // The number of warm-up bars before the first shown one; for the window [550, 800) shown from
    // 600 it is 50.
    display_start = shown_from - begin;
    out.has_more = true;
  } else {
    // The newest bars up to the limit are shown and older ones serve as warm-up, unless the
    // visible start cuts later. With a limit of 200, 250 bars in the window and a cut_index of 60,
    // newest is 50 and display_start is 60.
    const size_t newest = window.size() > limit ? window.size() - static_cast<size_t>(limit) : 0;
    display_start = std::max(newest, cut_index);
    // Older bars are reported when the window reached its full span and, with a visible start,
    // when the first shown bar lies after it. The sum turns a window position back into a series
    // index: 350 + 50 is 400, so a visible start at 400 reports nothing older.
    out.has_more = window.size() >= span && (!cut_ts || begin + display_start > visible_index);
  }
  // The early return above keeps display_start inside the window. The view points into the
  // columns, which must outlive its uses below.
  const std::string_view first_label = columns.labels[display_start];

  std::optional<std::span<const OhlcBar>> ir_bars;
  const std::string_view ir_start = request.ir_start ? *request.ir_start : kDefaultIrStart;
  const std::string_view ir_end = request.ir_end ? *request.ir_end : kDefaultIrEnd;
  const backtest::EntryKind signal = backtest::entry_kind_of(
      request.entry_signal.value_or(backtest::code_of(backtest::EntryKind::HlbandBreakout)));
  // A 1-minute chart may rely on the default times, timeframes from 2 to 1439 minutes need both
  // times in the request, and a daily chart gets no such lines.
  if (backtest::trades_opening_range(signal) &&
      (tf == 1 || (tf >= 2 && tf <= 1439 && request.ir_start && request.ir_end))) {
    const chart_ir_range::IrWindow period{std::string(ir_start), std::string(ir_end)};
    ir_bars = ir_input(bars_1m, window, std::span(&period, 1));
  }

  if (request.indicator_filters) {
    // The conditions bring their own opening ranges, separate from the one of the entry signal
    // above.
    const auto periods = chart_ir_range::ir_windows_of(conditions);
    const auto condition_ir_bars =
        tf < kDailyTimeframe ? ir_input(bars_1m, window, periods) : std::nullopt;
    const auto computed = indicators::filter::compute_indicator_columns(
        conditions, columns.closes, columns.highs, columns.lows, condition_ir_bars, columns.labels,
        std::span<const double>(columns.volumes));
    const backtest_v2::PbEvents1s events =
        backtest_v2::build_pb_bg_events_1s_for_chart(conditions, window, bars_1m, bars_1s, tf);
    out.pb_trend_background_segments = backtest_v2::build_pb_trend_bg_segments(
        conditions, computed, columns.labels, columns.closes, events, tf, display_start);
    // This assigns the whole list. The HL band and opening-range lines are appended, so they have
    // to come later or they would be lost.
    out.indicator_lines = backtest_v2::build_indicator_lines_inner(
        &*request.indicator_filters, computed,
        {.labels = columns.labels, .closes = columns.closes, .visible_start = first_label}, tf,
        events);
  }
  if (request.hl_band_length && *request.hl_band_length != 0) {
    append_hlband_lines(out.indicator_lines, columns, display_start, tf, *request.hl_band_length);
  }
  if (ir_bars) {
    append_ir_lines(out.indicator_lines, columns, display_start, tf, *ir_bars, ir_start, ir_end);
  }

  // Gets the labels of the whole window. Without a left edge in the request the search range
  // starts at the first warm-up label, so points may lie before the first shown bar.
  out.peaks_bottoms_confirmed =
      compute_chart_peaks_bottoms(request, columns.labels, snapshot, bars_1s, daily_cut, to);
  if (cut_ts && visible_index < n) {
    const std::string visible_label = jst_label(series[visible_index].datetime);
    std::erase_if(out.peaks_bottoms_confirmed,
                  [&](const auto& p) { return p.datetime_jst < visible_label; });
  }

  const std::span<const OhlcBar> shown = std::span(window).subspan(display_start);
  out.bars.reserve(shown.size());
  for (size_t i = display_start; i < window.size(); ++i) {
    out.bars.push_back(OhlcBarJson{columns.labels[i], columns.opens[i], columns.highs[i],
                                   columns.lows[i], columns.closes[i]});
  }
  if (tf == kDailyTimeframe) out.trade_dates = chart_daily::trade_dates(shown);
  // front() and back() are valid because at least one bar is shown once this point is reached.
  out.earliest_datetime = out.bars.front().datetime_jst;
  out.latest_datetime = out.bars.back().datetime_jst;

  // A shorter form of the confirmed list, without confirmation and reveal times. It is built after
  // the visible-start cut so that both lists hold the same points.
  out.peaks_bottoms.reserve(out.peaks_bottoms_confirmed.size());
  for (const auto& p : out.peaks_bottoms_confirmed) {
    out.peaks_bottoms.push_back(PbPointJson{p.datetime_jst, p.price, p.pb_type});
  }

  if (request.indicator_filters) {
    add_mtf_lines(out, *request.indicator_filters, conditions, tf, tf_cache, columns, bars_1m,
                  first_label);
  }
  return out;
}

Response chart_data_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<ChartDataRequest>(request);
  if (!body) return std::move(body.error());
  // A body that cannot be read is answered first, whether or not the data is ready.
  if (auto refused = require_data_ready(state)) return json_response(*refused);
  const DataSnapshot snapshot = read_data_snapshot(state);
  // A handle of its own, so the source outlives the request whatever swaps.
  const std::shared_ptr<const Bars1sSource> bars_1s = state.bars_1s;
  return json_response(200, json::to_text(build_chart_data(*body, snapshot, bars_1s.get())));
}

void add_chart_routes(Router& router, const LocalAppState& state) {
  // The closure keeps its own copy of the state, so the reference passed in need not outlive this
  // call.
  router.add(Method::Post, "/api/chart/data", Group::B,
             [state](Request& req) -> Reply { return chart_data_handler(state, req); });
}

}  // namespace kovalin::server
