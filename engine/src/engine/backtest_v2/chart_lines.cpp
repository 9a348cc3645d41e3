// The indicator lines of the chart's own timeframe, and the PB-trend
// backgrounds drawn bar by bar from the conditions' series.

#include <algorithm>

#include "chart_parts.hpp"
#include "zu225_vavivavu/chart_line_id.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/chart_lines.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

namespace {

using namespace chart_parts;

// Compares labels as text, both bounds inclusive, and an absent bound excludes nothing. A shorter
// text sorts before a longer one that begins with it: "2024-01-05" as a start keeps "2024-01-05
// 09:00", but as an end it would drop it. That is why lines_of passes its end date through
// end_bound_of before it gets here.
bool outside(std::string_view label, const std::optional<std::string_view>& visible_start,
             const std::optional<std::string_view>& end_bound) {
  return (visible_start && label < *visible_start) || (end_bound && label > *end_bound);
}

double close_at(std::span<const double> closes, size_t i) {
  return i < closes.size() ? closes[i] : 0.0;
}

// The second from which bar i's background may be shown: the latest event
// before the next bar begins, when that lies inside bar i, else the bar's
// own start. Every event counts for the last bar.
int64_t reveal_time(std::span<const int64_t> minutes, size_t i, std::span<const int64_t> times,
                    TimeCursor& cursor) {
  // Two more digits bring the bar's packed minute to the scale of the event times: 202401050900
  // becomes 20240105090000.
  const int64_t start = minutes[i] * 100;
  const size_t before =
      i + 1 < minutes.size() ? cursor.count_before(minutes[i + 1] * 100) : times.size();
  // Without this return, times[before - 1] would index below the first event.
  if (before == 0) return start;
  const int64_t latest = times[before - 1];
  // With bars at 09:00 and 09:05 and events at 08:59:30 and 09:02:15, the 09:00 bar gets 09:02:15.
  // With the 08:59:30 event alone, the latest lies before the bar, so 09:00:00 is returned.
  return latest >= start ? latest : start;
}

// The "bg_buy" and "bg_sell" lines of the n-th PB-trend condition.
template <class Lines>
void add_pb_backgrounds(std::vector<IndicatorLine>& out, const IndicatorCondition& condition,
                        const Lines& computed, const std::string& key, uint32_t n,
                        std::span<const std::string> labels, std::span<const int64_t> minutes,
                        std::span<const double> closes,
                        std::optional<std::string_view> visible_start,
                        std::optional<std::string_view> end_bound,
                        const TimedPbTrendEvents* events) {
  const PbSide buy = buy_side(condition);
  // A condition may have no sell side; its sell line then stays empty and is dropped at the end.
  const std::optional<PbSide> sell = sell_side(condition);
  const std::span<const int64_t> times =
      events != nullptr ? std::span<const int64_t>(events->times) : std::span<const int64_t>();
  // n counts from 1 and the colours repeat once the palette is used up: with three entries, n = 4
  // takes the first again. An n of 0 would wrap around in the subtraction.
  const BgColours& colours = kBgPalette[(n - 1) % kBgPalette.size()];
  const std::string p1 = std::to_string(shown_period1(condition));
  const std::string number = std::to_string(n);

  IndicatorLine buy_line{chart_line_id::line_id(key, "bg_buy"),
                         "PB BG #" + number + " Buy(" + p1 + ")",
                         std::string(colours.buy),
                         {},
                         "background",
                         "background"};
  IndicatorLine sell_line{chart_line_id::line_id(key, "bg_sell"),
                          "PB BG #" + number + " Sell(" + p1 + ")",
                          std::string(colours.sell),
                          {},
                          "background",
                          "background"};
  const size_t bars = std::min(labels.size(), computed.values.size());
  buy_line.data = point_list(bars);
  if (sell) sell_line.data = point_list(bars);
  // One cursor serves the whole loop, so its questions come in rising bar order, though skipped
  // bars ask none.
  TimeCursor cursor(times);
  for (size_t i = 0; i < bars; ++i) {
    if (!present(computed.values[i]) || outside(labels[i], visible_start, end_bound)) continue;
    const double price = close_at(closes, i);
    std::optional<int64_t> reveal;
    if (events != nullptr) reveal = reveal_time(minutes, i, times, cursor);
    // The two sides are tested independently, so one bar can enter both lines. A bar that meets
    // neither gets no point at all, not a zero.
    if (indicators::filter::evaluate_pb_trend_with_price(buy.side, computed, i, i, true, price)) {
      buy_line.data.push_back({PackedMinute{minutes[i]}, 1.0, reveal});
    }
    if (sell && indicators::filter::evaluate_pb_trend_with_price(sell->side, computed, i, i, false,
                                                                 price)) {
      sell_line.data.push_back({PackedMinute{minutes[i]}, 1.0, reveal});
    }
  }
  // A side that never held leaves no line, so one condition adds zero, one or two lines to the
  // output.
  if (!buy_line.data.empty()) out.push_back(std::move(buy_line));
  if (!sell_line.data.empty()) out.push_back(std::move(sell_line));
}

// The points of one series, with the labels' minutes parsed beforehand.
template <class Element>
std::vector<IndicatorPoint> line_points(std::span<const Element> series,
                                        std::span<const std::string> labels,
                                        std::span<const int64_t> minutes,
                                        std::optional<std::string_view> visible_start,
                                        std::optional<std::string_view> end_bound) {
  // The minutes are indexed alongside the labels, so the caller must supply at least this many of
  // them.
  const size_t n = std::min(series.size(), labels.size());
  std::vector<IndicatorPoint> points = point_list(n);
  for (size_t i = 0; i < n; ++i) {
    if (!present(series[i]) || outside(labels[i], visible_start, end_bound)) continue;
    points.push_back({PackedMinute{minutes[i]}, value_of(series[i]), std::nullopt});
  }
  return points;
}

// One body for both forms of computed values, row records and columns; the overloads below differ
// only in which they pass. The result follows the order of the filter's conditions.
template <class Lines>
std::vector<IndicatorLine> lines_of(
    const IndicatorFilterDef* filter, std::span<const Lines> computed,
    std::span<const std::string> labels, std::optional<std::string_view> visible_start,
    std::optional<std::string_view> end_date, uint32_t timeframe, std::span<const double> closes,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s) {
  std::vector<IndicatorLine> out;
  // Holds the text that end_bound views, so it has to live as long as the loop below.
  const std::optional<std::string> bound = end_bound_of(end_date);
  const std::optional<std::string_view> end_bound =
      bound ? std::optional<std::string_view>(*bound) : std::nullopt;
  if (filter == nullptr) return out;
  const std::vector<int64_t> minutes = minutes_of(labels);

  // Conditions and computed values are paired by position, so a surplus on either side is ignored.
  const size_t pairs = std::min(filter->conditions.size(), computed.size());
  size_t k = 0;
  uint32_t pb_count = 0;
  for (size_t c = 0; c < pairs; ++c) {
    const IndicatorCondition& condition = filter->conditions[c];
    // A condition without a timeframe counts as the chart's own.
    if (condition.timeframe && *condition.timeframe != timeframe) continue;
    // Counts only the conditions drawn on this chart, and events_1s is indexed by it, not by c. On
    // a 5-minute chart, conditions of 5, 60 and no timeframe have c = 0, 1, 2, but the first and
    // third get ordinals 0 and 1.
    const size_t ordinal = k++;
    const std::string key = chart_line_id::condition_key(condition, timeframe);
    if (condition.indicator == kPbTrend) {
      // Numbers the PB-trend conditions among themselves, for their titles and colours, whatever
      // other indicators stand between them.
      ++pb_count;
      const TimedPbTrendEvents* events = nullptr;
      // A missing slot, an empty slot and a slot without times all leave the pointer null, and the
      // backgrounds then carry no reveal time.
      if (ordinal < events_1s.size() && events_1s[ordinal] && !events_1s[ordinal]->times.empty()) {
        events = &*events_1s[ordinal];
      }
      add_pb_backgrounds(out, condition, computed[c], key, pb_count, labels, minutes, closes,
                         visible_start, end_bound, events);
      continue;
    }
    const std::string pane = pane_of(condition.indicator);
    // The flag alternates with the ordinal, so PB-trend conditions shift it too, although they
    // never reach this call.
    for (const auto& spec : series_lines(condition, computed[c], "", ordinal % 2 == 1, false)) {
      std::vector<IndicatorPoint> points = line_points(std::span(*spec.series), labels, minutes,
                                                       visible_start, end_bound);
      if (points.empty()) continue;
      out.push_back({chart_line_id::line_id(key, spec.line), spec.name, std::string(spec.colour),
                     std::move(points), pane, std::string(spec.line_type)});
    }
  }
  return out;
}

}  // namespace

// Takes the end bound ready for comparison, whereas lines_of derives it from an end date. Only the
// labels that have a value in the series are parsed.
std::vector<IndicatorPoint> filter_line_data(std::span<const std::optional<double>> series,
                                             std::span<const std::string> labels,
                                             std::optional<std::string_view> visible_start,
                                             std::optional<std::string_view> end_bound) {
  const size_t n = std::min(series.size(), labels.size());
  return line_points(series, labels, minutes_of(labels.first(n)), visible_start, end_bound);
}

std::vector<IndicatorLine> build_indicator_lines_inner(
    const IndicatorFilterDef* filter, std::span<const ComputedIndicator> computed,
    const ChartBars& chart, uint32_t timeframe,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s) {
  return lines_of(filter, computed, chart.labels, chart.visible_start, chart.end_date, timeframe,
                  chart.closes, events_1s);
}

std::vector<IndicatorLine> build_indicator_lines_inner(
    const IndicatorFilterDef* filter, std::span<const IndicatorColumns> columns,
    const ChartBars& chart, uint32_t timeframe,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s) {
  return lines_of(filter, columns, chart.labels, chart.visible_start, chart.end_date, timeframe,
                  chart.closes, events_1s);
}

// Passes no 1-second events, so PB-trend backgrounds built this way have no reveal times.
std::vector<IndicatorLine> build_indicator_lines(
    const IndicatorFilterDef* filter, std::span<const ComputedIndicator> computed,
    std::span<const std::string> labels, std::optional<std::string_view> visible_start,
    std::optional<std::string_view> end_date, uint32_t timeframe, std::span<const double> closes) {
  return build_indicator_lines_inner(filter, computed, {labels, closes, visible_start, end_date},
                                     timeframe, {});
}

}  // namespace zu225_vavivavu::engine::backtest_v2
