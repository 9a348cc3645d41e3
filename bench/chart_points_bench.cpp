// Writing a chart's points: the JSON text of five indicator lines of
// 50,000 points each, every point a packed minute, a value and, on every
// third point, the second from which the replay may show it.
//
// - PointsJson: json::to_text() of the lines, as an answer writes them.
// - ReferenceJson: the very same text written in a plain loop (the label of
//   each minute, the value, the reveal time), checked byte for byte against
//   PointsJson's before it is timed: what the text alone costs.
// Goal: PointsJson within ReferenceJson's time: a point's minute is written
// straight into the text, as the plain loop writes it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zu225_vavivavu/models/backtest/chart.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace {

namespace bt = zu225_vavivavu::models::backtest;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace json = zu225_vavivavu::platform::json;
namespace pt = zu225_vavivavu::platform::packed_time;

constexpr size_t kLines = 5;
constexpr size_t kPoints = 50'000;

const std::vector<bt::IndicatorLine>& lines() {
  static const std::vector<bt::IndicatorLine> out = [] {
    const int64_t start = ct::unix_seconds_from_jst(ct::DateTime{{2023, 1, 4}, 8, 45, 0});
    std::vector<int64_t> minutes;
    minutes.reserve(kPoints);
    for (size_t i = 0; i < kPoints; ++i) {
      const ct::DateTime t = ct::jst_from_unix_seconds(start + static_cast<int64_t>(i) * 60);
      minutes.push_back(pt::pack_i12(pt::fields_of(t)));
    }
    std::vector<bt::IndicatorLine> made;
    for (size_t l = 0; l < kLines; ++l) {
      bt::IndicatorLine line;
      line.id = "line_" + std::to_string(l);
      line.name = "SMA(" + std::to_string(5 * (l + 1)) + ")";
      line.color = "#2962FF";
      line.data.reserve(kPoints);
      for (size_t i = 0; i < kPoints; ++i) {
        bt::IndicatorPoint p;
        p.datetime_jst = {minutes[i]};
        p.value = 38'000.0 + 100.0 * std::sin(static_cast<double>(i + 7 * l) / 30.0);
        if (i % 3 == 0) p.reveal_at_i14 = minutes[i] * 100 + 17;
        line.data.push_back(p);
      }
      made.push_back(std::move(line));
    }
    return made;
  }();
  return out;
}

std::string reference_text(const std::vector<bt::IndicatorLine>& ls) {
  std::string text;
  char buf[32];
  text += '[';
  for (size_t l = 0; l < ls.size(); ++l) {
    const bt::IndicatorLine& line = ls[l];
    if (l != 0) text += ',';
    text += R"({"id":)";
    json::append_quoted(text, line.id);
    text += R"(,"name":)";
    json::append_quoted(text, line.name);
    text += R"(,"color":)";
    json::append_quoted(text, line.color);
    text += R"(,"data":[)";
    for (size_t k = 0; k < line.data.size(); ++k) {
      const bt::IndicatorPoint& p = line.data[k];
      text += k == 0 ? R"({"datetime_jst":")" : R"(,{"datetime_jst":")";
      pt::write_minute_label(p.datetime_jst.i12, buf);
      text.append(buf, 16);
      text += R"(","value":)";
      text.append(buf, json::format_double(p.value, buf));
      if (p.reveal_at_i14) {
        text += R"(,"reveal_at_i14":)";
        text += std::to_string(*p.reveal_at_i14);
      }
      text += '}';
    }
    text += R"(],"pane":)";
    json::append_quoted(text, line.pane);
    text += R"(,"line_type":)";
    json::append_quoted(text, line.line_type);
    text += '}';
  }
  text += ']';
  return text;
}

void points_json(benchmark::State& state) {
  const std::vector<bt::IndicatorLine>& ls = lines();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = json::to_text(ls);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines * kPoints));
}

void reference_json(benchmark::State& state) {
  const std::vector<bt::IndicatorLine>& ls = lines();
  if (reference_text(ls) != json::to_text(ls)) {
    state.SkipWithError("the reference text differs from the answer's");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = reference_text(ls);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines * kPoints));
}

BENCHMARK(points_json)->Name("PointsJson")->Unit(benchmark::kMillisecond);
BENCHMARK(reference_json)->Name("ReferenceJson")->Unit(benchmark::kMillisecond);

}  // namespace
