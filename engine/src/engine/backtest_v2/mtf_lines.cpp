// Higher-timeframe indicator lines mapped onto the chart's bars.

#include <algorithm>
#include <variant>

#include "chart_parts.hpp"
#include "mtf_context.hpp"
#include "zu225_vavivavu/chart_line_id.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/chart_lines.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

namespace {

using namespace chart_parts;
namespace mtf = indicators::mtf_filter;

// The text opens the name of every line of that timeframe. Only the four listed values have a
// short form: 1440 gives "日足", while 15 gives "15m" and 180 gives "180m".
std::string timeframe_label(uint32_t minutes) {
  switch (minutes) {
    case 60:
      return "1H";
    case 120:
      return "2H";
    case 240:
      return "4H";
    case 1440:
      return "日足";
    default:
      return std::to_string(minutes) + "m";
  }
}

// What every line of one call reads of the chart.
struct Chart {
  // `labels` and `keys` run in step, `keys` being the same bars as packed minutes. `closes` may be
  // shorter, so its readers check the index. The views own nothing and rely on the caller's data
  // outliving the call.
  std::span<const std::string> labels;
  std::vector<int64_t> keys;
  std::span<const double> closes;
  std::optional<std::string_view> visible_start;
  std::optional<std::string_view> end_bound;

  // The end bound is exclusive here; no label equals it anyway.
  bool outside(size_t i) const {
    // Comparing text orders the labels by time as long as they are zero-padded with the year
    // first, as in "%Y-%m-%d %H:%M". An unset bound excludes nothing.
    return (visible_start && labels[i] < *visible_start) || (end_bound && labels[i] >= *end_bound);
  }
};

// Bar i shows the parent before the last one opened at or before it; bars
// inside the first parent show that parent itself.
template <class Line>
std::vector<IndicatorPoint> mapped_points(const Chart& chart, std::span<const int64_t> parent_keys,
                                          const Line& series) {
  if (parent_keys.empty()) return {};
  std::vector<IndicatorPoint> points = point_list(chart.labels.size());
  TimeCursor cursor(parent_keys);
  for (size_t i = 0; i < chart.labels.size(); ++i) {
    if (chart.outside(i)) continue;
    // Parents opened at or before the bar's minute.
    const size_t opened = cursor.count_before(chart.keys[i] + 1);
    // A bar earlier than the first parent has nothing to show and gets no point.
    if (opened == 0) continue;
    const size_t j = opened - 1;
    // Stepping back one parent keeps a value from appearing before its bar has finished. With
    // parents opening at 09:00, 10:00 and 11:00, a bar at 10:15 has two opened, so j is 1 and it
    // shows the 09:00 value; a bar at 09:30 has j 0 and shows the 09:00 value as well.
    const size_t at = j > 0 ? j - 1 : 0;
    // A series shorter than the parents, or a parent without a value, leaves a gap instead of a
    // made-up point.
    if (at < series.size() && present(series[at])) {
      points.push_back({PackedMinute{chart.keys[i]}, value_of(series[at]), {}});
    }
  }
  return points;
}

void add_pb_backgrounds(std::vector<IndicatorLine>& out, const Chart& chart,
                        const IndicatorCondition& condition, std::span<const PbTrendEvent> events,
                        uint32_t timeframe, const std::string& prefix, const std::string& key,
                        uint32_t n) {
  // This return is also what lets `events.front()` be read below.
  if (events.empty()) return;
  const PbSide buy = buy_side(condition);
  const std::optional<PbSide> sell = sell_side(condition);
  // `n` counts from 1, so the first condition takes the first colours, and the palette starts over
  // after its last entry. A zero would wrap the unsigned subtraction.
  const BgColours& colours = kBgPalette[(n - 1) % kBgPalette.size()];
  const std::string p1 = std::to_string(shown_period1(condition));
  const std::string number = std::to_string(n);
  IndicatorLine buy_line{chart_line_id::line_id(key, "bg_buy"),
                         prefix + "PB BG #" + number + " Buy(" + p1 + ")",
                         std::string(colours.buy),
                         {},
                         "background",
                         "background"};
  IndicatorLine sell_line{chart_line_id::line_id(key, "bg_sell"),
                          prefix + "PB BG #" + number + " Sell(" + p1 + ")",
                          std::string(colours.sell),
                          {},
                          "background",
                          "background"};
  // The list's first event is taken as the earliest one, so bars before it have no trend to judge
  // and are skipped.
  const int64_t first_event = events.front().datetime_i;
  buy_line.data = point_list(chart.labels.size());
  // Without a sell side this line stays empty and is dropped at the end, which spares the loop a
  // second variant.
  if (sell) sell_line.data = point_list(chart.labels.size());
  for (size_t i = 0; i < chart.labels.size(); ++i) {
    if (chart.outside(i)) continue;
    const int64_t t = chart.keys[i];
    if (t < first_event) continue;
    // A bar without a close is judged at 0.0 rather than read past the end of `closes`.
    const double price = i < chart.closes.size() ? chart.closes[i] : 0.0;
    // Buy and sell are judged separately on the same bar, so one bar may carry both backgrounds. A
    // bar where the phrase does not hold gets no point; the value 1.0 just marks the ones where it
    // does.
    if (mtf::evaluate_pb_trend_event_in_tf(buy.side, events, std::nullopt,
                                           {true, price, t, t, std::nullopt}, timeframe)) {
      buy_line.data.push_back({PackedMinute{chart.keys[i]}, 1.0, {}});
    }
    if (sell && mtf::evaluate_pb_trend_event_in_tf(sell->side, events, std::nullopt,
                                                   {false, price, t, t, std::nullopt}, timeframe)) {
      sell_line.data.push_back({PackedMinute{chart.keys[i]}, 1.0, {}});
    }
  }
  if (!buy_line.data.empty()) out.push_back(std::move(buy_line));
  if (!sell_line.data.empty()) out.push_back(std::move(sell_line));
}

}  // namespace

// Turns the chart's labels into minutes once, then walks timeframes and their conditions. An event
// provider becomes PB backgrounds, a series provider becomes one line per output of the indicator,
// and a line without points is left out. Returns an empty list for a null context.
std::vector<IndicatorLine> build_mtf_indicator_lines(const MtfFilterCtx* mtf_ctx,
                                                     std::span<const std::string> labels,
                                                     std::optional<std::string_view> visible_start,
                                                     std::optional<std::string_view> end_date,
                                                     std::span<const double> closes) {
  std::vector<IndicatorLine> out;
  if (mtf_ctx == nullptr) return out;
  // Owns the text that `chart.end_bound` views, so it has to live as long as `chart`.
  const std::optional<std::string> bound = end_bound_of(end_date);
  Chart chart{labels,
              {},
              closes,
              visible_start,
              bound ? std::optional<std::string_view>(*bound) : std::nullopt};
  chart.keys.reserve(labels.size());
  for (const std::string& label : labels) chart.keys.push_back(intrabar::datetime_to_i64(label));

  // Runs on across timeframes rather than restarting in each, so two PB conditions on 1H and 4H
  // are named #1 and #2 and take successive palette colours.
  uint32_t pb_count = 0;
  for (const MtfTimeframeData& entry : mtf_ctx->timeframes) {
    const std::string prefix = timeframe_label(entry.timeframe) + " ";
    // Conditions and providers are paired by index; the smaller count guards against a context
    // whose lists differ in length.
    const size_t pairs = std::min(entry.conditions.size(), entry.providers.size());
    for (size_t c = 0; c < pairs; ++c) {
      const IndicatorCondition& condition = entry.conditions[c];
      const std::string key = chart_line_id::condition_key(condition, entry.timeframe);
      if (const auto* events =
              std::get_if<mtf::MtfValueProvider::Events>(&entry.providers[c].data)) {
        // Skipped before the counter moves, so such a condition uses up no number.
        if (condition.indicator != kPbTrend) continue;
        ++pb_count;
        add_pb_backgrounds(out, chart, condition, events->events, entry.timeframe, prefix, key,
                           pb_count);
        continue;
      }
      const auto& series = std::get<mtf::MtfValueProvider::Series>(entry.providers[c].data);
      const std::string pane = pane_of(condition.indicator);
      // Points are mapped inside the callback because each spec merely points at its series. The
      // callback is generic, so one body serves whichever form the provider keeps its lines in.
      mtf::with_lines(series, [&](const auto& lines) {
        for (const auto& spec : series_lines(condition, lines, prefix, false, true)) {
          std::vector<IndicatorPoint> points = mapped_points(chart, series.times, *spec.series);
          if (points.empty()) continue;
          out.push_back({chart_line_id::line_id(key, spec.line), spec.name,
                         std::string(spec.colour), std::move(points), pane,
                         std::string(spec.line_type)});
        }
      });
    }
  }
  return out;
}

std::vector<IndicatorLine> build_mtf_indicator_lines_for_chart(
    const IndicatorFilterDef& filter, uint32_t timeframe, double tick_size, const ChartBars& chart,
    const HigherTimeframeSources& sources) {
  // A bare request carries just the filter, timeframe and tick size, so the context is built by
  // the same code as for a run.
  BacktestRequest request;
  request.indicator_filters = filter;
  request.timeframe_minutes = timeframe;
  request.mintick = tick_size;
  const std::optional<MtfFilterCtx> ctx = build_mtf_filter_ctx(
      request, sources.bars_1m, sources.daily_bars, sources.all_bars_1m, sources.timeframe_cache);
  // Without a context the null pointer yields an empty list. `ctx` must stay alive through the
  // call, as the lines are read from it there; the returned points are their own copies.
  return build_mtf_indicator_lines(ctx ? &*ctx : nullptr, chart.labels, chart.visible_start,
                                   chart.end_date, chart.closes);
}

}  // namespace zu225_vavivavu::engine::backtest_v2
