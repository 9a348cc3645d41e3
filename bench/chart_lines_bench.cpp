// Chart lines and PB-trend background bands of a long chart.
//
// - LinesAndBands: build_indicator_lines_inner() and
//   build_pb_trend_bg_segments() for 300,000 chart bars with five
//   conditions: SMA(5, 20), RSI(14), MACD and two direction-aware PB-trend
//   conditions, each with a second-timed event about every seven bars.
//   Goal: under 100 ms on one core.
// - Lines, Bands: the two halves alone.
// - MtfLines: build_mtf_indicator_lines() of an hourly RSI and an hourly
//   PB-trend condition on the same chart bars; MtfLinesColumns the same
//   with the RSI as columns, as a run's context holds it.
// - Reference: the very points of Lines copied in a plain loop from bar
//   indexes found beforehand (a label copy and a value per point, in as
//   many lists), without the point rule, reveal times or PB judgements:
//   what the output record alone costs.
// - LinesAndBandsJson: LinesAndBands and the answer's JSON text of both.
//   Goal: under 100 ms, and within 1.5 times ReferenceJson.
// - ReferenceJson: the very points of Lines written as the answer's JSON
//   in a plain loop from bar indexes found beforehand (label, value and
//   reveal time): what the text alone costs.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/chart_lines.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace bt = zu225_vavivavu::engine::backtest_v2;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace json = zu225_vavivavu::platform::json;
namespace mtf = zu225_vavivavu::engine::indicators::mtf_filter;
using bt::ComputedIndicator;
using bt::IndicatorCondition;
using bt::IndicatorFilterDef;
using bt::PbTrendEvent;
using bt::TimedPbTrendEvents;
using zu225_vavivavu::engine::indicators::IndicatorSeries;

// At one bar a minute this is about 208 days of chart. The labels, closes and indicator series in
// chart() are built to this length, so that one bar index addresses them all.
constexpr size_t kBars = 300'000;
// Spacing in bars between PB events. Starting at bar 3, it gives 42,857 events over the chart.
constexpr size_t kEventEvery = 7;

// The arguments are taken by value and moved in. Passing {} for params yields an empty JSON object
// rather than a missing one.
IndicatorCondition condition(std::string indicator, std::string word, json::Object params) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(word);
  c.params = json::Value(std::move(params));
  return c;
}

// Input shared by the benchmarks. labels and closes run in parallel by bar; filter.conditions,
// computed, columns and events run in parallel by condition, so an entry added to or moved in one
// of these four has to be added or moved in the others.
struct Chart {
  std::vector<std::string> labels;
  std::vector<double> closes;
  IndicatorFilterDef filter;
  std::vector<ComputedIndicator> computed;
  /// The same lines as the run and the chart endpoint hold them.
  std::vector<bt::IndicatorColumns> columns;
  bt::PbEvents1s events;
  mtf::MtfFilterCtx mtf;
  mtf::MtfFilterCtx mtf_columns;
};

// Turns optional values into a plain column of the same length. Bars without a value keep kAbsent
// from the fill, so indexes stay aligned with the chart.
zu225_vavivavu::engine::indicators::IndicatorColumn column_of(const IndicatorSeries& s) {
  zu225_vavivavu::engine::indicators::IndicatorColumn out(
      s.size(), zu225_vavivavu::engine::indicators::kAbsent);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i]) out[i] = *s[i];
  }
  return out;
}

// An optional line that is missing stays missing instead of becoming a column full of kAbsent. The
// return list is positional and puts hist between line3 and line4, so its order has to follow the
// members of IndicatorColumns; the last member is left empty here.
bt::IndicatorColumns columns_of(const ComputedIndicator& c) {
  const auto maybe = [](const std::optional<IndicatorSeries>& s) {
    return s ? std::optional(column_of(*s)) : std::nullopt;
  };
  return {column_of(c.values), maybe(c.line2), maybe(c.line3), maybe(c.hist),
          maybe(c.line4),      maybe(c.line5), maybe(c.line6), std::nullopt};
}

// Bars below warmup stay empty, as an indicator has no value until it has seen enough bars; with n
// at or below warmup the whole series is empty. period divides the sine's argument in radians, so
// a full cycle takes about 6.28 times as many bars: 30 gives roughly 188.
IndicatorSeries wave(size_t n, double period, double amplitude, double base, size_t warmup) {
  IndicatorSeries s(n);
  for (size_t i = warmup; i < n; ++i) {
    s[i] = base + amplitude * std::sin(static_cast<double>(i) / period);
  }
  return s;
}

// A PB-trend series whose wave turns every 40 bars.
ComputedIndicator pb_series(size_t n) {
  ComputedIndicator c;
  c.values = IndicatorSeries(n);
  c.line2 = IndicatorSeries(n);
  c.line3 = IndicatorSeries(n);
  c.line4 = IndicatorSeries(n);
  c.line5 = IndicatorSeries(n);
  c.line6 = IndicatorSeries(n);
  // The first 20 bars stay empty as warm-up. Bars 20 to 39 are then up, 40 to 79 down, 80 to 119
  // up, and so on.
  for (size_t i = 20; i < n; ++i) {
    const bool up = (i / 40) % 2 == 0;
    c.values[i] = up ? 0.5 : -0.5;
    (*c.line2)[i] = up ? 1.0 : 0.0;
    (*c.line3)[i] = up ? 0.0 : -1.0;
    (*c.line4)[i] = up ? 1.0 : -1.0;
    (*c.line5)[i] = 38'100.0;
    (*c.line6)[i] = 37'900.0;
  }
  return c;
}

// Places an event on bar offset and on each kEventEvery-th bar after it. events and times get one
// entry per step, so they match by index and ascend with the labels. Offsets 3 and 5 put the first
// three events before bar 20, where pb_series() has no values yet.
TimedPbTrendEvents events_of(std::span<const std::string> labels, size_t offset) {
  TimedPbTrendEvents e;
  for (size_t i = offset; i < labels.size(); i += kEventEvery) {
    PbTrendEvent ev;
    ev.datetime_i = zu225_vavivavu::engine::intrabar::datetime_to_i64(labels[i]);
    // The same 40-bar rhythm as pb_series(), so an event agrees with the wave of its bar: bar 38
    // gives 38 / 40 = 0, up, and bar 45 gives 1, down.
    ev.wave_down = (i / 40) % 2 == 1;
    ev.trend = ev.wave_down ? -1.0 : 1.0;
    ev.peak_dir = ev.wave_down ? 0.0 : 1.0;
    ev.bottom_dir = ev.wave_down ? -1.0 : 0.0;
    ev.price = 38'000.0;
    ev.last_peak = 38'100.0;
    ev.last_bottom = 37'900.0;
    e.events.push_back(ev);
    // Multiplying by 100 makes room for two digits of seconds behind the minute, and 17 fills
    // them. The event on bar 3, minute 08:48, is thus timed 08:48:17, inside its bar and not on
    // its edge.
    e.times.push_back(ev.datetime_i * 100 + 17);
  }
  return e;
}

// Built once, by whichever benchmark asks first, and shared read-only afterwards. The benchmarks
// call it ahead of their timed loops, which keeps this costly set-up out of the measurements.
const Chart& chart() {
  static const Chart c = [] {
    Chart out;
    // Consecutive minutes, so every label is a real time.
    const int64_t start = ct::unix_seconds_from_jst(ct::DateTime{{2023, 1, 4}, 8, 45, 0});
    out.labels.reserve(kBars);
    for (size_t i = 0; i < kBars; ++i) {
      const ct::DateTime t = ct::jst_from_unix_seconds(start + static_cast<int64_t>(i) * 60);
      out.labels.push_back(ct::format_date_time_minute(t));
      out.closes.push_back(38'000.0 + 100.0 * std::sin(static_cast<double>(i) / 30.0));
    }
    json::Object sma;
    sma.emplace("period1", json::Value(uint64_t{5}));
    sma.emplace("period2", json::Value(uint64_t{20}));
    json::Object rsi;
    rsi.emplace("period1", json::Value(uint64_t{14}));
    out.filter.conditions = {condition("sma", "above", sma), condition("rsi", "above_value", rsi),
                             condition("macd", "above", {}),
                             condition("pb_trend", "line4_above_value", {}),
                             condition("pb_trend", "uptrend_effective", {})};
    // Conditions 3 and 4 are the two PB-trend ones, the same positions that receive event lists in
    // out.events below.
    out.filter.conditions[3].direction_aware = true;
    out.filter.conditions[4].direction_aware = true;

    // The lines are synthetic waves, not computed from closes; just their warm-ups follow the
    // periods. A mean of 5 closes first exists at index 4 and one of 20 at index 19.
    ComputedIndicator s;
    s.values = wave(kBars, 30.0, 100.0, 38'000.0, 4);
    s.line2 = wave(kBars, 50.0, 80.0, 38'000.0, 19);
    ComputedIndicator r;
    r.values = wave(kBars, 20.0, 30.0, 50.0, 14);
    ComputedIndicator m;
    m.values = wave(kBars, 40.0, 20.0, 0.0, 25);
    m.line2 = wave(kBars, 45.0, 15.0, 0.0, 33);
    m.hist = wave(kBars, 35.0, 5.0, 0.0, 33);
    // The order has to be that of filter.conditions, since lines are matched to conditions by
    // position.
    out.computed = {s, r, m, pb_series(kBars), pb_series(kBars)};
    for (const ComputedIndicator& lines : out.computed) out.columns.push_back(columns_of(lines));
    // One slot per condition: the three that have no events hold nullopt, so that the two lists
    // stay at positions 3 and 4. Their different offsets keep the two conditions' events from
    // falling on the same bars.
    out.events = {std::nullopt, std::nullopt, std::nullopt, events_of(out.labels, 3),
                  events_of(out.labels, 5)};

    // Hourly parents over the same span.
    mtf::MtfTimeframeData hourly;
    hourly.timeframe = 60;
    // Copied from the chart's own conditions, so that the parameters, and for the PB condition
    // direction_aware, carry over; the timeframe is what changes.
    IndicatorCondition hourly_rsi = out.filter.conditions[1];
    hourly_rsi.timeframe = 60;
    IndicatorCondition hourly_pb = out.filter.conditions[4];
    hourly_pb.timeframe = 60;
    hourly.conditions = {hourly_rsi, hourly_pb};
    hourly.compiled = zu225_vavivavu::models::indicator_condition::compile_all(
        hourly.conditions, zu225_vavivavu::models::indicator_condition::Defaults::Backtest);
    mtf::MtfValueProvider::Series series;
    // Takes each 60th label as a parent's time, which makes 5,000 parents. As the chart starts at
    // 08:45, they stand at 08:45, 09:45 and so on.
    for (size_t i = 0; i < kBars; i += 60) {
      series.times.push_back(zu225_vavivavu::engine::intrabar::datetime_to_i64(out.labels[i]));
    }
    series.computed.values = wave(series.times.size(), 10.0, 30.0, 50.0, 14);
    mtf::MtfValueProvider::Events events;
    // Takes the events and drops their second-exact times. They lie on chart minutes, 7 apart from
    // 09:15 on, not on the hourly parents.
    events.events = events_of(out.labels, 30).events;
    // Providers follow the order of hourly.conditions: the series for the RSI, the events for
    // PB-trend. Both are copied in, which lets series be changed and used again below.
    hourly.providers = {{series}, {events}};
    out.mtf.timeframes = {hourly};
    // The same context as a run builds it: the series as columns.
    series.columns = columns_of(series.computed);
    // Has to come after columns_of(), which reads these values. The context stored in out.mtf
    // holds its own copy of hourly, so emptying the series here and replacing the providers leaves
    // that one as it was.
    series.computed = {};
    hourly.providers = {{series}, {events}};
    out.mtf_columns.timeframes = {hourly};
    return out;
  }();
  return c;
}

void lines(benchmark::State& state) {
  const Chart& c = chart();
  size_t points = 0;
  for (auto _ : state) {
    const std::vector<bt::IndicatorLine> out = bt::build_indicator_lines_inner(
        &c.filter, c.columns, {.labels = c.labels, .closes = c.closes}, 1, c.events);
    // Reset in each iteration, so the counter reports the points of one build and not a sum that
    // grows with the iteration count.
    points = 0;
    for (const bt::IndicatorLine& l : out) points += l.data.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["points"] = static_cast<double>(points);
}

void bands(benchmark::State& state) {
  const Chart& c = chart();
  size_t count = 0;
  for (auto _ : state) {
    const std::vector<bt::PbTrendBgSegment> out = bt::build_pb_trend_bg_segments(
        c.filter.conditions, c.columns, c.labels, c.closes, c.events, 1, 0);
    count = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bands"] = static_cast<double>(count);
}

void lines_and_bands(benchmark::State& state) {
  const Chart& c = chart();
  for (auto _ : state) {
    const std::vector<bt::IndicatorLine> out = bt::build_indicator_lines_inner(
        &c.filter, c.columns, {.labels = c.labels, .closes = c.closes}, 1, c.events);
    const std::vector<bt::PbTrendBgSegment> segments = bt::build_pb_trend_bg_segments(
        c.filter.conditions, c.columns, c.labels, c.closes, c.events, 1, 0);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(segments.data());
  }
}

// Shared by both MTF benchmarks, so that the form of the RSI series in ctx is the sole difference
// between their times.
void time_mtf_lines(benchmark::State& state, const mtf::MtfFilterCtx& ctx) {
  const Chart& c = chart();
  size_t points = 0;
  for (auto _ : state) {
    const std::vector<bt::IndicatorLine> out =
        bt::build_mtf_indicator_lines(&ctx, c.labels, std::nullopt, std::nullopt, c.closes);
    points = 0;
    for (const bt::IndicatorLine& l : out) points += l.data.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["points"] = static_cast<double>(points);
}

void mtf_lines(benchmark::State& state) { time_mtf_lines(state, chart().mtf); }
void mtf_lines_columns(benchmark::State& state) { time_mtf_lines(state, chart().mtf_columns); }

void reference(benchmark::State& state) {
  const Chart& c = chart();
  // The bars and values of every line Lines draws, found once.
  const std::vector<bt::IndicatorLine> drawn = bt::build_indicator_lines_inner(
      &c.filter, c.columns, {.labels = c.labels, .closes = c.closes}, 1, c.events);
  // One list per drawn line, holding the bar index and value of its points. Finding them here,
  // ahead of the timed loop, leaves just the copying to be measured.
  std::vector<std::vector<std::pair<size_t, double>>> wanted;
  for (const bt::IndicatorLine& l : drawn) {
    std::vector<std::pair<size_t, double>> at;
    // The cursor starts again for each line and then moves forward, so a line costs one pass over
    // the labels. This relies on points in ascending time whose labels all occur in the chart. It
    // stays on a match, so a second point on the same bar would find it too.
    size_t i = 0;
    for (const bt::IndicatorPoint& p : l.data) {
      while (c.labels[i] != p.datetime_jst) ++i;
      at.emplace_back(i, p.value);
    }
    wanted.push_back(std::move(at));
  }
  for (auto _ : state) {
    // Created inside the loop so that allocating and freeing the records count as part of the
    // cost. The exact reserves below keep regrowth out of it.
    std::vector<std::vector<bt::IndicatorPoint>> out;
    out.reserve(wanted.size());
    for (const auto& at : wanted) {
      std::vector<bt::IndicatorPoint> points;
      points.reserve(at.size());
      for (const auto& [i, v] : at) {
        points.push_back({bt::PackedMinute::of(c.labels[i]), v, std::nullopt});
      }
      out.push_back(std::move(points));
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void lines_and_bands_json(benchmark::State& state) {
  const Chart& c = chart();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::vector<bt::IndicatorLine> out = bt::build_indicator_lines_inner(
        &c.filter, c.columns, {.labels = c.labels, .closes = c.closes}, 1, c.events);
    const std::vector<bt::PbTrendBgSegment> segments = bt::build_pb_trend_bg_segments(
        c.filter.conditions, c.columns, c.labels, c.closes, c.events, 1, 0);
    std::string text = json::to_text(out);
    // Appends to the same string, so the two JSON arrays stand back to back and bytes covers both.
    json::append_text(text, segments);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void reference_json(benchmark::State& state) {
  const Chart& c = chart();
  // Unlike the pairs in reference(), this keeps the reveal time, because it is part of the text to
  // be written.
  struct At {
    size_t bar;
    double value;
    std::optional<int64_t> reveal;
  };
  const std::vector<bt::IndicatorLine> drawn = bt::build_indicator_lines_inner(
      &c.filter, c.columns, {.labels = c.labels, .closes = c.closes}, 1, c.events);
  std::vector<std::vector<At>> wanted;
  for (const bt::IndicatorLine& l : drawn) {
    std::vector<At> at;
    size_t i = 0;
    for (const bt::IndicatorPoint& p : l.data) {
      while (c.labels[i] != p.datetime_jst) ++i;
      at.push_back({i, p.value, p.reveal_at_i14});
    }
    wanted.push_back(std::move(at));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    char number[32];
    text += '[';
    for (size_t l = 0; l < wanted.size(); ++l) {
      if (l != 0) text += ',';
      text += R"({"id":)";
      // wanted has one entry for each line of drawn, empty ones included, so l addresses both.
      json::append_quoted(text, drawn[l].id);
      text += R"(,"data":[)";
      for (size_t k = 0; k < wanted[l].size(); ++k) {
        const At& a = wanted[l][k];
        text += k == 0 ? R"({"datetime_jst":")" : R"(,{"datetime_jst":")";
        text += c.labels[a.bar];
        text += R"(","value":)";
        // format_double() writes into the buffer, and its result tells append() how much of it to
        // take. The buffer is reused for each point, which avoids a temporary string per value.
        text.append(number, json::format_double(a.value, number));
        // A point without a reveal time leaves the key out instead of writing null.
        if (a.reveal) {
          text += R"(,"reveal_at_i14":)";
          text += std::to_string(*a.reveal);
        }
        text += '}';
      }
      text += "]}";
    }
    text += ']';
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Name() supplies the names used in the notes at the top, and milliseconds let results be read
// directly against the goals there.
BENCHMARK(lines_and_bands_json)->Name("LinesAndBandsJson")->Unit(benchmark::kMillisecond);
BENCHMARK(reference_json)->Name("ReferenceJson")->Unit(benchmark::kMillisecond);
BENCHMARK(lines_and_bands)->Name("LinesAndBands")->Unit(benchmark::kMillisecond);
BENCHMARK(lines)->Name("Lines")->Unit(benchmark::kMillisecond);
BENCHMARK(bands)->Name("Bands")->Unit(benchmark::kMillisecond);
BENCHMARK(mtf_lines)->Name("MtfLines")->Unit(benchmark::kMillisecond);
BENCHMARK(mtf_lines_columns)->Name("MtfLinesColumns")->Unit(benchmark::kMillisecond);
BENCHMARK(reference)->Name("Reference")->Unit(benchmark::kMillisecond);

}  // namespace
